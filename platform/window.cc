// The program's own window: a WebKitGTK web view from the window module,
// when the module loads and a display is there; otherwise the browser.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/log.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/window_module.h"

namespace platform {

namespace {

// Texts written to the log.
constexpr const char* kNoWindow = "WebView2 не найден, открываю в браузере:";
constexpr const char* kNoDisplay = "нет дисплея";
constexpr const char* kNotBuilt = "программа собрана без WebKitGTK";
constexpr const char* kOldModule = "модуль окна другой версии";
constexpr const char* kRetry = "WebView2: окно не создалось, пробую папку";
constexpr const char* kGiveUp = "WebView2: окно не создалось, открываю в браузере";
constexpr const char* kNoBrowser = "нет дисплея, браузер не открываю — откройте в браузере";

// The folder of our executable, where the window module lies beside it.
std::string exeDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Loads the module once; null (with the reason) when it cannot be loaded.
// The module stays loaded for the life of the process.
const ZzWindowApi* windowModule(std::string& why) {
#ifndef ZZ_HAVE_WEBKIT
  why = kNotBuilt;
  return nullptr;
#else
  void* handle = ::dlopen((exeDir() + "/" + kWindowModule).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = ::dlerror();
    why = err ? err : kWindowModule;
    return nullptr;
  }
  auto entry = reinterpret_cast<ZzWindowEntry>(::dlsym(handle, kWindowEntry));
  const ZzWindowApi* api = entry ? entry() : nullptr;
  if (!api || api->version != kWindowApiVersion) {
    why = kOldModule;
    return nullptr;
  }
  return api;
#endif
}

// Set by nativeWindowAvailable on the main thread, before any window runs.
const ZzWindowApi* ready = nullptr;

}  // namespace

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

bool nativeWindowAvailable() {
  if (!hasDisplay()) {
    logLine(kNoWindow, kNoDisplay);
    return false;
  }
  std::string why;
  const ZzWindowApi* api = windowModule(why);
  if (api) {
    if (const char* failed = api->init()) {
      why = failed;
      api = nullptr;
    }
  }
  if (!api) {
    logLine(kNoWindow, why);
    return false;
  }
  ready = api;
  return true;
}

bool installWebView2() { return false; }

void runNativeWindow(const std::string& title, const std::string& base, const std::string& page,
                     const std::string& dataDir, const std::function<void(FocusFn)>& setFocus) {
  const ZzWindowApi* api = ready;
  bool created = api && api->create(title.c_str(), (dataDir + "/webview2").c_str());
  if (api && !created) {
    const char* local = std::getenv("LOCALAPPDATA");
    std::string dir = std::string(local && *local ? local : ".") + "/ZazavirUvuz";
    ::mkdir(dir.c_str(), 0755);
    dir += "/webview2";
    logLine(kRetry, dir);
    created = api->create(title.c_str(), dir.c_str());
  }
  if (!created) {
    if (api) logLine(kGiveUp);
    openBrowser(base + page);
    for (;;) pause();
  }
  setFocus([api, base](const std::string& p) { api->focus(p.empty() ? "" : (base + p).c_str()); });
  api->run((base + page).c_str());
}

void openBrowser(const std::string& url) {
  // Without a display no browser can show the page: Chromium only fails with
  // its complaints, and xdg-open falls back to a text browser that nobody
  // sees. The address is what the user needs.
  if (!hasDisplay()) return logLine(kNoBrowser, url);
  // Chromium as root starts only with its sandbox turned off, and the sandbox
  // is what keeps a page away from the rest of the system; as root the
  // desktop's own browser (xdg-open) opens the page instead.
  if (::geteuid() != 0) {
    for (const char* name :
         {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
      std::string exe = findProgram(name);
      if (exe.empty()) continue;
      if (Status st = startDetached({exe, "--app=" + url, "--new-window"}); !st) {
        logLine("браузер:", st.error());
      }
      return;
    }
  }
  if (Status st = startDetached({"xdg-open", url}); !st) logLine("браузер:", st.error());
}

}  // namespace platform
