// Workbook bombs against the real program: each small upload whose sheet
// unpacks to hundreds of megabytes is refused, and the server's resident
// memory stays under 200 MiB (where the old reader took 3 GB), the bomb of
// shared copies under what the reader may hold.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/process.h"
#include "import/workbook.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_zz;
using namespace workbook_test;

const std::string kPassword = "bomb-secret";

// VmHWM of the process, in MiB; 0 when it cannot be read.
double peakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// Under AddressSanitizer every block carries red zones and shadow memory and
// freed blocks wait in a quarantine: the server starts near 100 MiB and holds
// about one and a half times what it holds plainly. Such a build allows for
// that, and still catches a reader that holds the unpacked sheet.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

double bound(double plainMiB, double startMiB) {
  return kAddressSanitizer ? startMiB + 1.5 * plainMiB : plainMiB;
}

TEST(WorkbookMemory, BombsAreRefusedWithTheServersPeakMemoryLow) {
  TempDir dir;
  const int port = freePort();
  Child program(ZZ_BINARY, {"-nobrowser", "-data", dir.path(), "-addr", "127.0.0.1:" + std::to_string(port)},
                {"PATH=/nonexistent", "DISPLAY=", "WAYLAND_DISPLAY=", "ZAZAVIRUVUZ_ADMIN_PASSWORD=" + kPassword});
  ASSERT_TRUE(waitForText(dir.path() + "/zazaviruvuz.log", "(данные:", 60s))
      << testing_zz::readFile(dir.path() + "/zazaviruvuz.log");

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(300);
  c.set_write_timeout(60);
  auto signIn = c.Post("/login", "login=admin&password=" + kPassword, "application/x-www-form-urlencoded");
  ASSERT_TRUE(signIn);
  ASSERT_EQ(signIn->status, 302);
  std::string cookie = signIn->get_header_value("Set-Cookie");
  const httplib::Headers headers = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  const double start = peakMiB(program.pid());
  std::printf("server at start: peak %.0f MiB\n", start);

  for (const Bomb& bomb : workbookBombs()) {
    const std::string bytes = bomb.bytes();
    auto r = c.Post("/import/excel", headers,
                    httplib::MultipartFormDataItems{{"file", bytes, "bomb.xlsx", "application/octet-stream"},
                                                    {"stock", "1", "", ""}});
    ASSERT_TRUE(r) << bomb.what;
    EXPECT_EQ(r->status, 200) << bomb.what;
    EXPECT_NE(r->body.find("Импорт остановлен, ничего не записано: "), std::string::npos) << bomb.what;
    EXPECT_NE(r->body.find(bomb.refusal), std::string::npos) << bomb.what << "\n" << r->body;
    const double peak = peakMiB(program.pid());
    std::printf("%-40s upload %4zu KB   server peak %4.0f MiB\n", bomb.what, bytes.size() >> 10, peak);
    EXPECT_GT(peak, 0) << bomb.what;
    EXPECT_LT(peak, bound(bomb.peakMiB, start)) << bomb.what;
  }
  program.signal(SIGTERM);
  EXPECT_TRUE(program.wait(30s));
}

}  // namespace
