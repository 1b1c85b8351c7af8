// The window module: a WebKitGTK web view in a GTK window. Built as a
// shared object that the program loads when it opens its window (see
// platform/window_module.h); it uses nothing of the program itself.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/window_module.h"

namespace {

// The cookie store in the profile folder (SQLite).
constexpr const char* kCookieFile = "cookies.sqlite";

struct Window {
  GtkWidget* win = nullptr;  // main thread only
  WebKitWebView* view = nullptr;
};
Window window;

struct FocusTask {
  std::string url;
};

gboolean runFocus(gpointer data) {
  auto* task = static_cast<FocusTask*>(data);
  if (window.win) {
    GdkWindow* gdk = gtk_widget_get_window(window.win);
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED))
      gtk_window_deiconify(GTK_WINDOW(window.win));
    gtk_window_present(GTK_WINDOW(window.win));
    if (!task->url.empty()) webkit_web_view_load_uri(window.view, task->url.c_str());
  }
  delete task;
  return G_SOURCE_REMOVE;
}

void onDestroy(GtkWidget*, gpointer) {
  window.win = nullptr;
  gtk_main_quit();
}

const char* init() {
  if (!gtk_init_check(nullptr, nullptr)) return "GTK не запускается";
  return nullptr;
}

int create(const char* title, const char* profile) {
  // The profile keeps the sign-in's cookies: the program's user's alone.
  ::mkdir(profile, 0700);
  ::chmod(profile, 0700);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", profile, "base-cache-directory", profile, nullptr);
  if (!data) return 0;
  // Without a store on disk WebKit keeps cookies in memory: the device
  // token of the sign-in, which has a lifetime, would end with the window.
  // The session's cookie, which has none, still ends with it.
  const std::string cookies = std::string(profile) + "/" + kCookieFile;
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!ctx) return 0;
  window.win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window.win) {
    g_object_unref(ctx);
    return 0;
  }
  gtk_window_set_title(GTK_WINDOW(window.win), title);
  gtk_window_set_default_size(GTK_WINDOW(window.win), 1280, 800);
  gtk_window_set_position(GTK_WINDOW(window.win), GTK_WIN_POS_CENTER);
  window.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
  g_object_unref(ctx);
  WebKitSettings* settings = webkit_web_view_get_settings(window.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window.win), GTK_WIDGET(window.view));
  return 1;
}

void run(const char* url) {
  g_signal_connect(window.win, "destroy", G_CALLBACK(onDestroy), nullptr);
  webkit_web_view_load_uri(window.view, url);
  gtk_window_maximize(GTK_WINDOW(window.win));
  gtk_widget_show_all(window.win);
  gtk_widget_grab_focus(GTK_WIDGET(window.view));
  gtk_main();
}

// GTK belongs to the main thread; other threads hand it the work.
void focus(const char* url) { g_idle_add(runFocus, new FocusTask{url ? url : ""}); }

const ZzWindowApi kApi = {platform::kWindowApiVersion, init, create, run, focus};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZzWindowApi* zz_window_api() { return &kApi; }
