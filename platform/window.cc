// The program's own window: a WebKitGTK web view, when the build has it and a
// display is there; otherwise the browser.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/desktop.h"

#ifdef ZZ_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

extern char** environ;

namespace platform {

namespace {

std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

// Starts a program with an argument vector and reaps it in the background.
bool spawnDetached(const std::vector<std::string>& argv, std::string& err) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    err = std::strerror(rc);
    return false;
  }
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

bool haveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

#ifdef ZZ_HAVE_WEBKIT

struct Window {
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  std::string base;
};

struct FocusTask {
  Window* w;
  std::string page;
};

gboolean runFocus(gpointer data) {
  auto* task = static_cast<FocusTask*>(data);
  Window* w = task->w;
  if (w->win) {
    GdkWindow* gdk = gtk_widget_get_window(w->win);
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED))
      gtk_window_deiconify(GTK_WINDOW(w->win));
    gtk_window_present(GTK_WINDOW(w->win));
    if (!task->page.empty()) webkit_web_view_load_uri(w->view, (w->base + task->page).c_str());
  }
  delete task;
  return G_SOURCE_REMOVE;
}

void onDestroy(GtkWidget*, gpointer data) {
  static_cast<Window*>(data)->win = nullptr;
  gtk_main_quit();
}

bool createWindow(Window& w, const std::string& title, const std::string& profile) {
  ::mkdir(profile.c_str(), 0755);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", profile.c_str(), "base-cache-directory", profile.c_str(), nullptr);
  if (!data) return false;
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!ctx) return false;
  w.win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!w.win) return false;
  gtk_window_set_title(GTK_WINDOW(w.win), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.win), 1280, 800);
  gtk_window_set_position(GTK_WINDOW(w.win), GTK_WIN_POS_CENTER);
  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
  g_object_unref(ctx);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(w.win), GTK_WIDGET(w.view));
  return true;
}

#endif

}  // namespace

bool nativeWindowAvailable() {
#ifdef ZZ_HAVE_WEBKIT
  if (!haveDisplay()) {
    logLine("WebView2 не найден, открываю в браузере:", "нет дисплея");
    return false;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    logLine("WebView2 не найден, открываю в браузере:", "GTK не запускается");
    return false;
  }
  return true;
#else
  logLine("WebView2 не найден, открываю в браузере:", "программа собрана без WebKitGTK");
  return false;
#endif
}

bool installWebView2() { return false; }

void runNativeWindow(const std::string& title, const std::string& base, const std::string& page,
                     const std::string& dataDir, const std::function<void(FocusFn)>& setFocus) {
#ifdef ZZ_HAVE_WEBKIT
  static Window w;
  w.base = base;
  if (!createWindow(w, title, dataDir + "/webview2")) {
    const char* local = std::getenv("LOCALAPPDATA");
    std::string dir = std::string(local && *local ? local : ".") + "/ZazavirUvuz";
    ::mkdir(dir.c_str(), 0755);
    dir += "/webview2";
    logLine("WebView2: окно не создалось, пробую папку", dir);
    if (!createWindow(w, title, dir)) {
      logLine("WebView2: окно не создалось, открываю в браузере");
      openBrowser(base + page);
      for (;;) pause();
    }
  }
  g_signal_connect(w.win, "destroy", G_CALLBACK(onDestroy), &w);
  setFocus([](const std::string& p) { g_idle_add(runFocus, new FocusTask{&w, p}); });
  webkit_web_view_load_uri(w.view, (base + page).c_str());
  gtk_window_maximize(GTK_WINDOW(w.win));
  gtk_widget_show_all(w.win);
  gtk_widget_grab_focus(GTK_WIDGET(w.view));
  gtk_main();
#else
  (void)title;
  (void)dataDir;
  (void)setFocus;
  openBrowser(base + page);
  for (;;) pause();
#endif
}

void openBrowser(const std::string& url) {
  std::string err;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    std::string exe = findInPath(name);
    if (exe.empty()) continue;
    if (spawnDetached({exe, "--app=" + url, "--new-window"}, err)) return;
    logLine("браузер:", err);
    return;
  }
  if (!spawnDetached({"xdg-open", url}, err)) logLine("браузер:", err);
}

}  // namespace platform
