// The desktop around the server: the program's own window, the browser, and
// the process that holds our port.
#pragma once

#include <functional>
#include <string>

namespace platform {

// The file name of our executable, as the process list shows it.
constexpr const char* kExeName = "zazaviruvuz";

// Whether a graphical session is there to show a window or a dialog on
// (X11 or Wayland).
bool hasDisplay();

// Whether the own window can be shown: built with WebKitGTK and a display is
// there. Logs the reason when not.
bool nativeWindowAvailable();
// The Windows build installs its browser control here; on Linux there is
// nothing to install, so this only answers whether the window is available.
bool installWebView2();

using FocusFn = std::function<void(const std::string& page)>;
// Creates the window (title, 1280 × 800, centred, then maximised) on the
// calling thread, hands its focus function to `setFocus`, opens base + page and
// runs until the window is closed. When the window cannot be created even
// with the second profile folder, opens the browser and never returns.
void runNativeWindow(const std::string& title, const std::string& base, const std::string& page,
                     const std::string& dataDir, const std::function<void(FocusFn)>& setFocus);

// Opens a URL in a browser application window, else the default browser;
// does not wait.
void openBrowser(const std::string& url);

// Ends a copy of this program that listens on the address's port; false when
// nothing listens there or the holder is another program (logged).
bool killPortOwner(const std::string& address);

// The process listening on a TCP port, 0 when none is found.
int portOwner(int port);

}  // namespace platform
