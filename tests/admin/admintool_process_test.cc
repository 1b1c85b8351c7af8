// The tool as its own process beside the main program, on one data folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/admintool.h"
#include "core/db.h"
#include "harness/harness.h"
#include "harness/process.h"
#include "platform/desktop.h"

namespace {

using namespace std::chrono_literals;
using testing_zz::Child;
using testing_zz::TempDir;

// The main program's admin password, set through quietEnv and used to log in as "admin" there.
const std::string kMainPassword = "main-secret";

// The programs run without a window or a browser.
std::vector<std::string> quietEnv(std::vector<std::string> more = {}) {
  // PATH points at a folder that does not exist and both display variables are empty; the caller's
  // extra entries are appended after these.
  std::vector<std::string> env = {"PATH=/nonexistent", "DISPLAY=", "WAYLAND_DISPLAY=",
                                  "ZAZAVIRUVUZ_ADMIN_PASSWORD=" + kMainPassword};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

std::string addrOf(int port) { return "127.0.0.1:" + std::to_string(port); }

// One browser of one of the programs: keeps the cookies it is given.
class Browser {
 public:
  // One connection per request, with a read timeout stretched by testing_zz::scaled for slow
  // builds.
  explicit Browser(int port) : cli_("127.0.0.1", port) {
    cli_.set_keep_alive(false);
    cli_.set_read_timeout(testing_zz::scaled(60s));
  }
  // Status and Location of a form post; -1 when nothing answered.
  std::pair<int, std::string> post(const std::string& path, const testing_zz::Fields& fields) {
    // Builds an application/x-www-form-urlencoded body with each key and value escaped and the
    // pairs joined by "&".
    std::string body;
    for (const auto& [k, v] : fields) {
      if (!body.empty()) body += '&';
      body += queryEscape(k) + "=" + queryEscape(v);
    }
    return keep(cli_.Post(path, headers(), body, "application/x-www-form-urlencoded"));
  }
  std::pair<int, std::string> get(const std::string& path) { return keep(cli_.Get(path, headers())); }

 private:
  httplib::Headers headers() const {
    // The Cookie header is sent only once a cookie has been received.
    return cookie_.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie_}};
  }
  std::pair<int, std::string> keep(const httplib::Result& r) {
    // Keeps only the part of Set-Cookie before the first ';', which is the name=value pair without
    // its attributes. A later Set-Cookie replaces it, so the client holds one cookie at a time.
    if (!r) return {-1, ""};
    if (r->has_header("Set-Cookie")) {
      std::string c = r->get_header_value("Set-Cookie");
      cookie_ = c.substr(0, c.find(';'));
    }
    return {r->status, r->get_header_value("Location")};
  }
  httplib::Client cli_;
  std::string cookie_;
};

bool answers(int port, const std::string& path, int status, std::chrono::milliseconds within) {
  // Polls every 50 ms with a fresh client until the path returns exactly that status or the time
  // runs out. A refused connection just counts as another miss.
  return testing_zz::waitUntil(
      [&] {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(testing_zz::scaled(1s));
        auto r = c.Get(path);
        return r && r->status == status;
      },
      within, 50ms);
}

bool canBind(int port) {
  // Binds a loopback socket to the port and closes it straight away; success means nothing holds
  // the port. SO_REUSEADDR lets a port whose closed connections linger still count as free.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A process that is not our child: gone once it has no entry or is a zombie.
bool gone(pid_t pid) {
  // The state letter comes two characters after the last ")"; rfind is used because the command
  // name itself may contain ")". A missing entry counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The session id (field 6 of /proc/PID/stat).
long sessionOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // After the state letter come the parent pid, the process group and then the session id, read in
  // that order.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, sid = 0;
  rest >> state >> ppid >> pgrp >> sid;
  return sid;
}

// Ends a process we did not start as our child.
void stopForeign(pid_t pid) {
  // A pid of 0 or less is ignored, which lets the test's Stop guard be disarmed. Otherwise it
  // sends SIGTERM, then SIGKILL if the process has not gone within 5 s.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!testing_zz::waitUntil([&] { return gone(pid); }, 5s, 25ms)) ::kill(pid, SIGKILL);
}

std::string logOf(const TempDir& dir) { return testing_zz::readFile(dir.path() + "/zazaviruvuz.log"); }

bool started(const TempDir& dir) {
  // Waits up to 60 s for the text "(данные:" to appear in the log file in the data folder.
  return testing_zz::waitForText(dir.path() + "/zazaviruvuz.log", "(данные:", 60s);
}

TEST(ToolProcess, SettingsPageStartsTheToolAsItsOwnProcess) {
  TempDir dir;
  // Two separate free ports: the main program's address comes from -addr, and the tool's address
  // reaches it through the kAdminToolAddrEnv variable.
  const int mainPort = testing_zz::freePort();
  const int toolPort = testing_zz::freePort();
  Child main(ZZ_BINARY, {"-nobrowser", "-data", dir.path(), "-addr", addrOf(mainPort)},
             quietEnv({std::string(kAdminToolAddrEnv) + "=" + addrOf(toolPort)}));
  ASSERT_TRUE(started(dir)) << logOf(dir);
  ASSERT_TRUE(answers(mainPort, "/login", 200, 60s));
  Browser staff(mainPort);
  ASSERT_EQ(staff.post("/login", {{"login", "admin"}, {"password", kMainPassword}}).first, 302);

  auto opened = staff.get("/admintool/open");
  EXPECT_EQ(opened.first, 302);
  EXPECT_EQ(opened.second, "/settings");
  ASSERT_TRUE(answers(toolPort, "/focus", 204, 60s)) << logOf(dir);
  // The tool is not a Child of this test, so its pid is found as the owner of its port.
  pid_t tool = platform::portOwner(toolPort);
  ASSERT_GT(tool, 0);
  // Stops the tool when the test returns early on a failed assertion; pid is set to 0 once the
  // test has stopped it itself.
  struct Stop {
    pid_t pid;
    ~Stop() { stopForeign(pid); }
  } stop{tool};
  // A process leading its own session has a session id equal to its pid.
  EXPECT_EQ(sessionOf(tool), tool) << "a session of its own";
  EXPECT_TRUE(answers(toolPort, "/admintool", 302, 10s)) << "the tool's own pages, behind its password";

  // The tool holds nothing of the main program: once that ends, its port is
  // free although the tool still runs.
  main.signal(SIGTERM);
  // The main program must exit with status 0 before its port is checked.
  EXPECT_EQ(main.wait(30s), 0);
  EXPECT_TRUE(canBind(mainPort));
  EXPECT_TRUE(answers(toolPort, "/focus", 204, 10s));
  stopForeign(tool);
  EXPECT_TRUE(gone(tool));
  stop.pid = 0;
}

// The tool's sessions end when it exits; another start of the tool that
// finds its port taken and leaves ends none of them.
TEST(ToolProcess, TheToolsSessionsEndWhenItExits) {
  TempDir dir;
  const int port = testing_zz::freePort();
  const std::vector<std::string> args = {"-admin", "-nobrowser", "-data", dir.path(), "-addr", addrOf(port)};
  Child tool(ZZ_BINARY, args, quietEnv());
  ASSERT_TRUE(answers(port, "/admintool/login", 200, 60s)) << logOf(dir);
  Browser admin(port);
  // initialAdminPassword() is the tool's password on a fresh data folder; a successful login
  // redirects to /admintool.
  ASSERT_EQ(admin.post("/admintool/login", {{"password", initialAdminPassword()}}).second, "/admintool");
  ASSERT_EQ(admin.get("/admintool").first, 200);

  // Same arguments and the same port as the running tool; this second start must exit on its own
  // with status 0.
  Child again(ZZ_BINARY, args, quietEnv());
  EXPECT_EQ(again.wait(60s), 0);
  EXPECT_EQ(admin.get("/admintool").first, 200) << "the running tool's session stays";

  tool.signal(SIGTERM);
  EXPECT_EQ(tool.wait(30s), 0);
  // The database is opened directly from point.db in the data folder after the tool exits; no row
  // with user_id 0 may remain in sessions.
  auto db = db::DB::open(dir.path() + "/point.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(*(*db)->scalar("SELECT count(*) FROM sessions WHERE user_id = 0"), 0);
  (*db)->close();
}

TEST(ToolProcess, BothProgramsWriteTheSameFileAtOnce) {
  TempDir dir;
  const int mainPort = testing_zz::freePort();
  const int toolPort = testing_zz::freePort();
  Child main(ZZ_BINARY, {"-nobrowser", "-data", dir.path(), "-addr", addrOf(mainPort)}, quietEnv());
  ASSERT_TRUE(started(dir)) << logOf(dir);
  Child tool(ZZ_BINARY, {"-admin", "-nobrowser", "-data", dir.path(), "-addr", addrOf(toolPort)},
             quietEnv());
  // Start-up is slow in a sanitizer build under a full test run.
  ASSERT_TRUE(answers(mainPort, "/login", 200, 60s));
  ASSERT_TRUE(answers(toolPort, "/admintool/login", 200, 60s)) << logOf(dir);

  Browser staff(mainPort);
  ASSERT_EQ(staff.post("/login", {{"login", "admin"}, {"password", kMainPassword}}).first, 302);
  Browser admin(toolPort);
  ASSERT_EQ(admin.post("/admintool/login", {{"password", initialAdminPassword()}}).second, "/admintool");
  int64_t role = 0;
  {
    auto db = db::DB::open(dir.path() + "/point.db");
    ASSERT_TRUE(db);
    // The admin's role id, reused for every user the main side creates.
    role = *(*db)->scalar("SELECT role_id FROM users WHERE login = 'admin'");
  }

  // Both sides write to one database file at the same time from two threads and two processes, for
  // 25 rounds each.
  constexpr int kRounds = 25;
  std::atomic<int> mainBad{0}, toolBad{0};
  std::thread mainSide([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto r = staff.post("/users/save", {{"id", "0"}, {"login", "m" + std::to_string(i)}, {"name", "M"},
                                          {"password", "p"}, {"role_id", std::to_string(role)}, {"active", "1"}});
      // A save counts as good only when it redirects to the expected page; any other Location, or
      // no answer at all, counts as bad.
      if (r.second != "/users") ++mainBad;
      auto s = staff.post("/settings/opts", {{"col_group", i % 2 ? "1" : "0"}, {"ret", "/settings"}});
      if (s.second != "/settings") ++mainBad;
    }
  });
  std::thread toolSide([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto r = admin.post("/admintool/user/save", {{"login", "t" + std::to_string(i)}, {"password", "p"},
                                                   {"password2", "p"}, {"p_sale", "1"}, {"active", "1"}});
      // An error here is a redirect carrying an e= query parameter, or any status other than 302.
      if (r.second.find("&e=") != std::string::npos || r.second.find("?e=") != std::string::npos ||
          r.first != 302)
        ++toolBad;
      auto d = admin.post("/admintool/config/desks", {{"desks", "Касса " + std::to_string(i)}});
      if (d.second != "/admintool/config?tab=desks") ++toolBad;
    }
  });
  mainSide.join();
  toolSide.join();
  EXPECT_EQ(mainBad, 0);
  EXPECT_EQ(toolBad, 0);

  auto db = db::DB::open(dir.path() + "/point.db");
  ASSERT_TRUE(db);
  // Every write from both sides must have arrived: 25 users for each prefix, one private role
  // named "— t…" per tool user, and the desks setting holding the last value written.
  EXPECT_EQ(*(*db)->scalar("SELECT count(*) FROM users WHERE login LIKE 'm%'"), kRounds);
  EXPECT_EQ(*(*db)->scalar("SELECT count(*) FROM users WHERE login LIKE 't%'"), kRounds);
  EXPECT_EQ(*(*db)->scalar("SELECT count(*) FROM roles WHERE private = 1 AND name LIKE '— t%'"), kRounds);
  EXPECT_EQ(*(*db)->scalar("SELECT count(*) FROM settings WHERE tenant_id = 1 AND key = 'cash_desks' "
                           "AND value = ?",
                           {"Касса " + std::to_string(kRounds - 1)}),
            1);
  (*db)->close();
  std::string log = logOf(dir);
  // Contention between the two programs must never show up as a locked or busy database error in
  // the shared log.
  EXPECT_EQ(log.find("database is locked"), std::string::npos) << log;
  EXPECT_EQ(log.find("database is busy"), std::string::npos) << log;
  main.signal(SIGTERM);
  tool.signal(SIGTERM);
  EXPECT_EQ(main.wait(30s), 0);
  EXPECT_EQ(tool.wait(30s), 0);
}

}  // namespace
