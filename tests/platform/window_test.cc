#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/focus.h"
#include "harness/harness.h"
#include "harness/process.h"
#include "harness/text.h"
#include "platform/window_module.h"

namespace {

using namespace testing_zz;
using namespace std::chrono_literals;

// Started with these variables, this test program is a window and nothing
// else: the window module beside the executable, a profile folder and a
// page, until it is ended. So a test can close a window and open another
// on the same profile, as a restart of the program does.
constexpr const char* kWindowUrlEnv = "ZZ_WINDOW_TEST_URL";
constexpr const char* kWindowProfileEnv = "ZZ_WINDOW_TEST_PROFILE";

[[maybe_unused]] const bool kRunsAsWindow = [] {
  const char* url = std::getenv(kWindowUrlEnv);
  const char* profile = std::getenv(kWindowProfileEnv);
  if (!url || !profile) return false;
  const std::string module = std::filesystem::path(ZZ_BINARY).parent_path() / platform::kWindowModule;
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = handle ? reinterpret_cast<ZzWindowEntry>(::dlsym(handle, platform::kWindowEntry)) : nullptr;
  const ZzWindowApi* api = entry ? entry() : nullptr;
  if (!api || api->init()) ::_exit(2);
  if (!api->create("window test", profile)) ::_exit(3);
  api->run(url);
  ::_exit(0);
}();

// A virtual display of the test's own: a number whose lock file names this
// Xvfb, so a server of another test on the same number is never taken for it.
std::unique_ptr<Child> startXvfb(const std::string& screen, std::string& disp) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int display = 90 + static_cast<int>((getpid() + attempt * 37) % 400);
    const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
    if (std::filesystem::exists(lock)) continue;
    auto xvfb = std::make_unique<Child>(
        "/usr/bin/Xvfb", std::vector<std::string>{":" + std::to_string(display), "-nolisten", "tcp", "-screen", "0", screen});
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(display);
    auto ours = [&] {
      std::string pid = readFile(lock);
      return std::filesystem::exists(sock) && std::atoi(pid.c_str()) == xvfb->pid();
    };
    waitUntil([&] { return !xvfb->running() || ours(); }, 5s, 50ms);
    if (xvfb->running() && ours()) {
      disp = ":" + std::to_string(display);
      return xvfb;
    }
  }
  return nullptr;
}

int focusStatus(int port, const std::string& go, const std::string& key) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(scaled(2s));
  auto r = c.Get("/focus?go=" + go, {{kFocusKeyHeader, key}});
  return r ? r->status : -1;
}

// The own window under a virtual display: it comes up, takes the focus
// function (so /focus with the key from the data folder answers 200, and a
// second start hands over to it and ends), and closing ends the program.
TEST(Window, OpensUnderXvfbAndAnswersFocus) {
#ifndef ZZ_HAVE_WEBKIT
  GTEST_SKIP() << "built without WebKitGTK";
#else
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  std::string disp;
  std::unique_ptr<Child> xvfb = startXvfb("1600x1000x24", disp);
  ASSERT_TRUE(xvfb) << "no virtual display could be started";

  TempDir dir;
  int port = freePort();
  Child app(ZZ_BINARY, {"-data", dir.path(), "-addr", "127.0.0.1:" + std::to_string(port)},
            {"DISPLAY=" + disp, "WAYLAND_DISPLAY=", "PATH=/nonexistent",
             "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
             "LIBGL_ALWAYS_SOFTWARE=1"});
  const std::string keyFile = focusKeyPath(dir.path(), Mode::Main);
  int status = -1;
  waitUntil(
      [&] {
        status = focusStatus(port, "%2Flogin", readFocusKey(keyFile));
        return status == 200 || !app.running();
      },
      30s, 100ms);
  EXPECT_EQ(status, 200) << readFile(dir.path() + "/zazaviruvuz.log") << app.stderrText();
  EXPECT_EQ(focusStatus(port, "%2Flogin", "0123"), 403);
  Child second(ZZ_BINARY, {"-data", dir.path(), "-addr", "127.0.0.1:" + std::to_string(port)},
               {"DISPLAY=" + disp, "WAYLAND_DISPLAY=", "PATH=/nonexistent"});
  EXPECT_EQ(second.wait(30s), 0) << second.stderrText();
  EXPECT_TRUE(app.running()) << "the second start took over instead of handing over";
  std::string log = readFile(dir.path() + "/zazaviruvuz.log");
  EXPECT_EQ(log.find("WebView2 не найден"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/webview2"));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(15s), 0);
  xvfb->signal(SIGTERM);
#endif
}

// The window keeps its cookies on disk: a cookie with a lifetime (the
// sign-in's device token) is sent again by the next window on the same
// profile, as after a restart of the program; a cookie without one (the
// session's) ends with the window. The profile is the program's user's
// alone.
TEST(Window, CookiesWithALifetimeOutliveTheWindow) {
#ifndef ZZ_HAVE_WEBKIT
  GTEST_SKIP() << "built without WebKitGTK";
#else
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  std::string disp;
  std::unique_ptr<Child> xvfb = startXvfb("1280x800x24", disp);
  ASSERT_TRUE(xvfb) << "no virtual display could be started";

  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu: the Cookie header of each visit to /seen
  bool set = false;               // guarded by mu
  httplib::Server site;
  site.Get("/set", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "kept=1; Max-Age=3600; Path=/; HttpOnly; SameSite=Strict");
    res.headers.emplace("Set-Cookie", "session=1; Path=/; HttpOnly");
    res.set_content("<html><body>set</body></html>", "text/html");
    std::lock_guard lock(mu);
    set = true;
  });
  site.Get("/seen", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<html><body>seen</body></html>", "text/html");
    std::lock_guard lock(mu);
    seen.push_back(req.get_header_value("Cookie"));
  });
  const int port = site.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { site.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  TempDir dir;
  const std::string profile = dir.path() + "/webview2";
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  auto window = [&](const std::string& page) {
    return std::make_unique<Child>(self, std::vector<std::string>{},
                                   std::vector<std::string>{"DISPLAY=" + disp, "WAYLAND_DISPLAY=",
                                                            std::string(kWindowUrlEnv) + "=" + base + page,
                                                            std::string(kWindowProfileEnv) + "=" + profile,
                                                            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                                                            "WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1"});
  };
  auto first = window("/set");
  const std::string store = profile + "/cookies.sqlite";
  EXPECT_TRUE(waitUntil(
      [&] {
        std::lock_guard lock(mu);
        return set && has(readFile(store), "kept");
      },
      30s, 100ms))
      << first->stderrText();
  first->signal(SIGTERM);
  EXPECT_TRUE(first->wait(15s).has_value());
  EXPECT_EQ(std::filesystem::status(profile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  auto second = window("/seen");
  EXPECT_TRUE(waitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !seen.empty();
      },
      30s, 100ms))
      << second->stderrText();
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(has(seen.front(), "kept=1")) << seen.front();
    EXPECT_FALSE(has(seen.front(), "session=1")) << seen.front();
  }
  second->signal(SIGTERM);
  second->wait(15s);
  site.stop();
  serving.join();
  xvfb->signal(SIGTERM);
#endif
}

// A server without a window never loads the window's libraries: they come
// with the window module, which only opening a window loads.
TEST(Window, NoBrowserRunsWithoutTheWindowLibraries) {
  TempDir dir;
  int port = freePort();
  // A display is there, so only the flag keeps the window away.
  Child app(ZZ_BINARY, {"-nobrowser", "-data", dir.path(), "-addr", "127.0.0.1:" + std::to_string(port)},
            {"DISPLAY=:0"});
  int status = -1;
  waitUntil(
      [&] {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(scaled(2s));
        auto r = c.Get("/login?pw=1");
        status = r ? r->status : -1;
        return status == 200 || !app.running();
      },
      30s, 100ms);
  ASSERT_EQ(status, 200) << app.stderrText();
  std::string maps = readFile("/proc/" + std::to_string(app.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3",
                          "zazaviruvuz-window"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped";
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(15s), 0);
}

// A stand-in browser in a folder of its own: records how it was started.
std::string fakeBrowsers(const std::string& dir, const std::string& mark) {
  const std::string bin = dir + "/bin";
  std::filesystem::create_directories(bin);
  for (const char* name : {"chromium", "xdg-open"}) {
    std::string path = bin + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f, "#!/bin/sh\necho \"%s $*\" >> '%s'\n", name, mark.c_str());
    std::fclose(f);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  return bin;
}

// Without a display no browser could show anything (and Chromium run as root
// would only fill the output with its refusal): none is started, and the log
// says where the program is.
TEST(Browser, WithoutADisplayNoneStartsAndTheLogGivesTheAddress) {
  TempDir dir;
  const std::string mark = dir.path() + "/started";
  const std::string bin = fakeBrowsers(dir.path(), mark);
  int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Child app(ZZ_BINARY, {"-data", dir.path(), "-addr", "127.0.0.1:" + std::to_string(port)},
            {"DISPLAY=", "WAYLAND_DISPLAY=", "PATH=" + bin + ":/usr/bin:/bin"});
  const std::string log = dir.path() + "/zazaviruvuz.log";
  EXPECT_TRUE(waitForText(log, "нет дисплея, браузер не открываю — откройте в браузере " + base))
      << readFile(log) << app.stderrText();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(15s), 0);
  EXPECT_FALSE(std::filesystem::exists(mark)) << readFile(mark);
  EXPECT_EQ(app.stderrText().find("no-sandbox"), std::string::npos);
}

// With a display: Chromium's application window, except as root, where
// Chromium refuses to run with its sandbox and the desktop's browser opens
// the page instead.
TEST(Browser, WithADisplayChromiumOpensTheAppWindowUnlessRunAsRoot) {
  TempDir dir;
  const std::string mark = dir.path() + "/started";
  const std::string bin = fakeBrowsers(dir.path(), mark);
  int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Child app(ZZ_BINARY,
            {"-browser", "-data", dir.path(), "-addr", "127.0.0.1:" + std::to_string(port)},
            {"DISPLAY=:77", "WAYLAND_DISPLAY=", "PATH=" + bin + ":/usr/bin:/bin"});
  ASSERT_TRUE(waitForText(mark, base)) << readFile(dir.path() + "/zazaviruvuz.log");
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(15s), 0);
  const std::string expected = geteuid() == 0 ? "xdg-open " + base + "\n"
                                              : "chromium --app=" + base + " --new-window\n";
  EXPECT_EQ(readFile(mark), expected);
}

}  // namespace
