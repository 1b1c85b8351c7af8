#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/focus.h"
#include "harness/harness.h"
#include "harness/process.h"

namespace {

using namespace testing_zz;
using namespace std::chrono_literals;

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
  int display = 90 + getpid() % 50;
  std::string disp = ":" + std::to_string(display);
  Child xvfb("/usr/bin/Xvfb", {disp, "-nolisten", "tcp", "-screen", "0", "1600x1000x24"});
  std::string sock = "/tmp/.X11-unix/X" + std::to_string(display);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(sock); }, 5s, 50ms)) << xvfb.stderrText();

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
  xvfb.signal(SIGTERM);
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
