// The program's window lives in a module of its own, "zazaviruvuz-window.so"
// beside the executable, that alone links WebKitGTK and GTK: the program
// loads it only when it opens a window, so a server started with
// -nobrowser or -browser never maps those libraries.
//
// The module exports one C function, kWindowEntry, that returns the table
// below. Strings are UTF-8; the module keeps no pointer it was given.
#pragma once

extern "C" {

struct ZzWindowApi {
  int version;  // kWindowApiVersion
  // Starts GTK; null when a window can be shown, else why not.
  const char* (*init)();
  // Creates the window (title, 1280 × 800, centred) with its browser
  // profile in `profile`; 0 when it cannot be created.
  int (*create)(const char* title, const char* profile);
  // Opens the URL, maximises and shows the window, and runs until it is
  // closed. Call on the thread that called init.
  void (*run)(const char* url);
  // From any thread while run() runs: brings the window to the front and,
  // when the URL is not empty, opens it.
  void (*focus)(const char* url);
};

typedef const ZzWindowApi* (*ZzWindowEntry)();

}

namespace platform {
inline constexpr int kWindowApiVersion = 1;
inline constexpr const char* kWindowModule = "zazaviruvuz-window.so";
inline constexpr const char* kWindowEntry = "zz_window_api";
}  // namespace platform
