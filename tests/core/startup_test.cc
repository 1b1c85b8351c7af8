#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "app/flags.h"
#include "core/db.h"
#include "core/schema.h"
#include "core/upgrade.h"
#include "harness/harness.h"
#include "harness/process.h"

namespace {

using namespace testing_zz;
using namespace std::chrono_literals;

// No browser can be found: a test must never open a window on this machine.
const std::vector<std::string> kNoBrowser = {"PATH=/nonexistent", "DISPLAY=", "WAYLAND_DISPLAY="};

std::string addrOf(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string logOf(const TempDir& dir) { return readFile(dir.path() + "/zazaviruvuz.log"); }

bool waitStarted(const TempDir& dir) {
  return waitForText(dir.path() + "/zazaviruvuz.log", "(данные: ");
}

int focusStatus(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(scaled(2s));
  c.set_read_timeout(scaled(5s));
  auto r = c.Get("/focus");
  return r ? r->status : -1;
}

TEST(Flags, ParsedLikeGoFlags) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string addr;
    bool addrSet, nobrowser, admin;
    std::string open;
  };
  const Case cases[] = {
      {{}, -1, "127.0.0.1:8787", false, false, false, "/"},
      {{"-addr", "0.0.0.0:9000"}, -1, "0.0.0.0:9000", true, false, false, "/"},
      {{"--addr=127.0.0.1:8787"}, -1, "127.0.0.1:8787", true, false, false, "/"},
      {{"-nobrowser", "-open", "/newdoc/sale"}, -1, "127.0.0.1:8787", false, true, false, "/newdoc/sale"},
      {{"--admin", "-nobrowser=false"}, -1, "127.0.0.1:8787", false, false, true, "/"},
      {{"-admin=true", "rest", "-nobrowser"}, -1, "127.0.0.1:8787", false, false, true, "/"},
      {{"-unknown"}, 2, "", false, false, false, ""},
      {{"-addr"}, 2, "", false, false, false, ""},
      {{"-admin=maybe"}, 2, "", false, false, false, ""},
      {{"-h"}, 0, "", false, false, false, ""},
  };
  for (const Case& c : cases) {
    FlagParse p = parseFlags("zazaviruvuz", c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.exitCode, c.exit) << label;
    if (c.exit >= 0) continue;
    EXPECT_EQ(p.flags.addr, c.addr) << label;
    EXPECT_EQ(p.flags.addrSet, c.addrSet) << label;
    EXPECT_EQ(p.flags.nobrowser, c.nobrowser) << label;
    EXPECT_EQ(p.flags.admin, c.admin) << label;
    EXPECT_EQ(p.flags.open, c.open) << label;
  }
}

TEST(Flags, UndefinedFlagPrintsTheListWithHelpTexts) {
  FlagParse p = parseFlags("zazaviruvuz", {"-x"});
  EXPECT_EQ(p.exitCode, 2);
  EXPECT_NE(p.message.find("flag provided but not defined: -x"), std::string::npos);
  for (const char* text : {"  -addr string\n    \tадрес HTTP-сервера (0.0.0.0:8787 — доступ с других ПК точки) "
                           "(default \"127.0.0.1:8787\")",
                           "  -nobrowser\n    \tне открывать окно программы и браузер при запуске (только сервер)\n",
                           "-open string", "-data string", "-browser\n", "-admin\n",
                           "  -browser\n    \tоткрыть окном Chromium (--app), а без него браузером по "
                           "умолчанию (xdg-open), вместо своего окна WebKitGTK\n"}) {
    EXPECT_NE(p.message.find(text), std::string::npos) << text;
  }
  for (const char* windows : {"Edge", "WebView2"}) {
    EXPECT_EQ(p.message.find(windows), std::string::npos) << windows;
  }
}

TEST(Startup, UndefinedFlagEndsWithStatusTwo) {
  Child c(ZZ_BINARY, {"-bogus"}, kNoBrowser);
  EXPECT_EQ(c.wait(10s), 2);
  EXPECT_NE(c.stderrText().find("Usage of"), std::string::npos);
}

TEST(Startup, CreatesTheDatabaseLogsAndEndsCleanlyOnSignal) {
  TempDir dir;
  int port = freePort();
  Child c(ZZ_BINARY, {"-nobrowser", "-data", dir.path(), "-addr", addrOf(port)}, kNoBrowser);
  ASSERT_TRUE(waitStarted(dir)) << logOf(dir);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Selvant Магазин 0\.8\.22: http://127\.0\.0\.1:)" +
                  std::to_string(port) + R"(  \(данные: )" + dir.path() + R"(\)\n)");
  EXPECT_TRUE(std::regex_search(logOf(dir), line)) << logOf(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/attachments"));
  EXPECT_EQ(focusStatus(port), 204);  // no window: the answer has no body

  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(30s), 0);
  auto db = db::DB::open(dir.path() + "/point.db");
  ASSERT_TRUE(db);
  // The 26 tables of the shop, the category counts, the goods search
  // index (two tables, a full-text table and the three it keeps its index
  // in), the shifts' figures and the counterparties' search words (two),
  // without SQLite's own.
  EXPECT_EQ(*(*db)->scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                           "AND name NOT LIKE 'sqlite_%'"),
            36);
  EXPECT_EQ(*(*db)->scalar("SELECT count(*) FROM tenants"), 1);
  // The start took the planner's statistics of what the first-start data filled.
  EXPECT_GT(*(*db)->scalar("SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'roles'"), 0);
}

// The soft limit of open files, and the hard one, of a running process.
std::pair<std::string, std::string> fileLimits(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {"?", "??"};
}

// A stop on a signal ends with status 0 and one closing line, however it
// meets the server: at once after the start, with connections open, with a
// request waiting for its body.
TEST(Startup, SignalEndsCleanlyWhateverTheServerIsDoing) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    int port = freePort();
    Child c(ZZ_BINARY, {"-nobrowser", "-data", dir.path(), "-addr", addrOf(port)}, kNoBrowser);
    ASSERT_TRUE(waitStarted(dir)) << logOf(dir);
    auto [soft, hard] = fileLimits(c.pid());
    EXPECT_EQ(soft, hard) << "the soft file limit is raised at start";
    std::vector<int> open;
    if (round > 0) {
      for (int i = 0; i < 5; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (round == 2) {
          std::string part = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nlogin=";
          ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        }
        open.push_back(fd);
      }
    }
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(30s), 0) << "round " << round << "\n" << logOf(dir);
    std::string log = logOf(dir);
    const std::string end = "сигнал 15 — выход";
    size_t first = log.find(end);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("— выход", first + end.size()), std::string::npos) << log;
    for (int fd : open) ::close(fd);
  }
}

TEST(Startup, BrokenDataFolderEndsWithStatusOne) {
  TempDir dir;
  std::string file = dir.path() + "/plainfile";
  { std::ofstream(file) << "x"; }
  Child c(ZZ_BINARY, {"-nobrowser", "-data", file}, kNoBrowser);
  EXPECT_EQ(c.wait(10s), 1);
  EXPECT_NE(c.stderrText().find("mkdir"), std::string::npos);
}

TEST(Startup, DamagedDatabaseIsReportedAsBase) {
  TempDir dir;
  { std::ofstream(dir.path() + "/point.db") << std::string(4096, 'x'); }
  Child c(ZZ_BINARY, {"-nobrowser", "-data", dir.path(), "-addr", addrOf(freePort())}, kNoBrowser);
  EXPECT_EQ(c.wait(10s), 1);
  EXPECT_NE(logOf(dir).find(" база: "), std::string::npos) << logOf(dir);
}

TEST(Startup, HandsOverToAWindowlessCopyByEndingIt) {
  TempDir first, second;
  int port = freePort();
  Child a(ZZ_BINARY, {"-nobrowser", "-data", first.path(), "-addr", addrOf(port)}, kNoBrowser);
  ASSERT_TRUE(waitStarted(first));
  // The new copy finds the port taken, the running copy has no window (204),
  // so it ends that copy and takes the port.
  Child b(ZZ_BINARY, {"-browser", "-data", second.path(), "-addr", addrOf(port)}, kNoBrowser);
  EXPECT_EQ(a.wait(15s), 0);
  ASSERT_TRUE(waitStarted(second)) << logOf(second);
  std::string log = logOf(second);
  EXPECT_NE(log.find("порт занят, открываю уже запущенную программу: "), std::string::npos) << log;
  EXPECT_NE(log.find("закрываю копию без окна, pid " + std::to_string(a.pid())), std::string::npos) << log;
  EXPECT_EQ(focusStatus(port), 204);
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait(10s), 0);
}

TEST(Startup, LeavesAForeignPortHolderAlone) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  TempDir dir;
  Child c(ZZ_BINARY, {"-browser", "-data", dir.path(), "-addr", addrOf(port)}, kNoBrowser);
  EXPECT_EQ(c.wait(15s), 0);
  std::string log = logOf(dir);
  EXPECT_NE(log.find("порт " + addrOf(port) + " занят чужой программой:"), std::string::npos) << log;
  // The browser it would open on the running copy: there is no display here.
  EXPECT_NE(log.find("нет дисплея, браузер не открываю — откройте в браузере http://" + addrOf(port)),
            std::string::npos)
      << log;
  // Our socket still listens.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(probe);
  ::close(fd);
}

TEST(Startup, NobrowserWithThePortTakenOnlyLogs) {
  TempDir first, second;
  int port = freePort();
  Child a(ZZ_BINARY, {"-nobrowser", "-data", first.path(), "-addr", addrOf(port)}, kNoBrowser);
  ASSERT_TRUE(waitStarted(first));
  Child b(ZZ_BINARY, {"-nobrowser", "-data", second.path(), "-addr", addrOf(port)}, kNoBrowser);
  EXPECT_EQ(b.wait(10s), 0);
  EXPECT_TRUE(a.running());
  EXPECT_NE(logOf(second).find("порт занят"), std::string::npos);
  EXPECT_EQ(logOf(second).find("закрываю копию"), std::string::npos);
}

// Prepares a data folder whose database holds the listening settings.
void presetListen(const TempDir& dir, const std::string& host, const std::string& port) {
  auto db = db::DB::open(dir.path() + "/point.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->migrate());
  for (auto [k, v] : {std::pair{"listen_host", host}, std::pair{"listen_port", port}}) {
    ASSERT_TRUE((*db)->exec("INSERT INTO settings(tenant_id, key, value) VALUES (0, ?, ?)", {k, v}));
  }
}

TEST(Startup, ListeningAddressFromSettings) {
  int port = freePort();
  struct Case {
    const char* name;
    std::string host, port;
    std::vector<std::string> extra;
    std::string base;  // expected in the start line
  };
  int other = freePort();
  const Case cases[] = {
      {"both settings", "127.0.0.1", std::to_string(port), {}, "http://" + addrOf(port) + "  "},
      {"all interfaces", "0.0.0.0", std::to_string(port), {}, "http://" + addrOf(port) + "  "},
      {"addr named wins", "127.0.0.1", std::to_string(port), {"-addr", addrOf(other)},
       "http://" + addrOf(other) + "  "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    presetListen(dir, c.host, c.port);
    std::vector<std::string> args = {"-nobrowser", "-data", dir.path()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Child p(ZZ_BINARY, args, kNoBrowser);
    ASSERT_TRUE(waitStarted(dir)) << c.name << logOf(dir);
    EXPECT_NE(logOf(dir).find(c.base), std::string::npos) << c.name << logOf(dir);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
  }
}

TEST(Startup, OneListeningSettingAloneKeepsTheDefault) {
  TempDir dir;
  presetListen(dir, "127.0.0.1", "");
  Child p(ZZ_BINARY, {"-nobrowser", "-data", dir.path()}, kNoBrowser);
  ASSERT_TRUE(waitForText(dir.path() + "/zazaviruvuz.log", "127.0.0.1:8787")) << logOf(dir);
  p.signal(SIGTERM);
  p.wait(10s);
}

TEST(Startup, AdminModeTakesItsOwnPortAndTitle) {
  TempDir dir;
  Child p(ZZ_BINARY, {"-admin", "-nobrowser", "-data", dir.path(), "-addr", "127.0.0.1:8787"}, kNoBrowser);
  ASSERT_TRUE(waitForText(dir.path() + "/zazaviruvuz.log", "8788")) << logOf(dir);
  std::string log = logOf(dir);
  if (log.find("порт занят") == std::string::npos) {
    EXPECT_NE(log.find("Selvant Магазин 0.8.22 — Администрирование: http://127.0.0.1:8788  (данные: "),
              std::string::npos)
        << log;
  }
  p.signal(SIGTERM);
  p.wait(10s);
}

// The data folder belongs to the program's own user: whatever mask the
// program is started with, and whatever modes an earlier version left.
class ModeMask {
 public:
  explicit ModeMask(mode_t m) : old_(::umask(m)) {}
  ~ModeMask() { ::umask(old_); }

 private:
  mode_t old_;
};

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What an earlier version left with the usual mask: folders 0755, files
// 0644, the database, its log, a copy and a scan; and a file of the user's
// own beside them.
void layOutOldFolder(const std::string& data) {
  ModeMask usual(022);
  std::filesystem::create_directories(data + "/attachments/1/2");
  std::filesystem::create_directories(data + "/backups");
  {
    auto db = db::DB::open(data + "/point.db");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->migrate());
  }
  writeText(data + "/zazaviruvuz.log", "2024/01/01 10:00:00 прежняя версия\n");
  std::filesystem::copy_file(data + "/point.db", data + "/backups/point-2020-01-01.db");
  writeText(data + "/attachments/1/2/scan.jpg", "jpeg");
  writeText(data + "/notes.txt", "мои заметки");
}

std::string localToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

int entryMode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Every file and folder under `data` with a mode other than its user's
// alone (0700 folders, 0600 files; 0700 for an executable), but `mine`.
std::map<std::string, int> openToOthers(const std::string& data, const std::string& mine) {
  std::map<std::string, int> out;
  if ((entryMode(data) & 077) != 0) out[data] = entryMode(data);
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    const std::string p = e.path().string();
    if (p == mine) continue;
    if ((entryMode(p) & 077) != 0) out[p] = entryMode(p);
  }
  return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A signed-in browser of the running program.
class SignedInBrowser {
 public:
  explicit SignedInBrowser(int port) : cli_("127.0.0.1", port) { cli_.set_read_timeout(testing_zz::scaled(60s)); }
  int signIn() {
    auto r = cli_.Post("/login", "login=admin&password=admin", "application/x-www-form-urlencoded");
    if (!r) return -1;
    std::string c = r->get_header_value("Set-Cookie");
    cookie_ = c.substr(0, c.find(';'));
    return r->status;
  }
  httplib::Result get(const std::string& path) { return cli_.Get(path, {{"Cookie", cookie_}}); }

 private:
  httplib::Client cli_;
  std::string cookie_;
};

constexpr const char* kClosedLine = "папка данных закрыта для других пользователей: ";

TEST(DataFolder, EverythingTheProgramWritesIsItsUsersAloneWhateverTheMask) {
  struct Case {
    const char* name;
    bool old;
    size_t closedLines;  // at the first start; none at the next
  };
  const Case cases[] = {
      {"a new folder", false, 0},
      {"an earlier version's folder, 0755 and 0644", true, 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string data = dir.path() + "/data";
    if (c.old) layOutOldFolder(data);
    const std::string mine = data + "/notes.txt";
    const std::string log = data + "/zazaviruvuz.log";
    // The most open mask there is.
    ModeMask open(0);

    int port = testing_zz::freePort();
    {
      Child main(ZZ_BINARY, {"-nobrowser", "-data", data, "-addr", addrOf(port)}, kNoBrowser);
      ASSERT_TRUE(testing_zz::waitForText(log, "(данные: ")) << c.name << testing_zz::readFile(log);
      // After the day's copy and a copy sent as a download.
      ASSERT_TRUE(testing_zz::waitForText(log, "резервная копия: point-" + localToday() + ".db"))
          << c.name << testing_zz::readFile(log);
      SignedInBrowser boss(port);
      ASSERT_EQ(boss.signIn(), 302) << c.name;
      auto copy = boss.get("/backup/now");
      ASSERT_TRUE(copy) << c.name;
      EXPECT_EQ(copy->status, 200) << c.name;
      EXPECT_GT(copy->body.size(), 4096u) << c.name;

      for (const char* made : {"", "/point.db", "/point.db-wal", "/point.db-shm", "/zazaviruvuz.log", "/focus.key",
                               "/attachments", "/backups", "/tmp"}) {
        EXPECT_TRUE(std::filesystem::exists(data + made)) << c.name << ": " << made;
      }
      EXPECT_TRUE(std::filesystem::exists(data + "/backups/point-" + localToday() + ".db")) << c.name;
      EXPECT_EQ(openToOthers(data, mine), (std::map<std::string, int>{})) << c.name;
      EXPECT_EQ(entryMode(data + "/point.db"), 0600) << c.name;
      EXPECT_EQ(entryMode(data), 0700) << c.name;

      main.signal(SIGTERM);
      EXPECT_EQ(main.wait(30s), 0) << c.name;
    }
    EXPECT_EQ(occurrences(testing_zz::readFile(log), kClosedLine), c.closedLines) << c.name << testing_zz::readFile(log);

    // The administration tool writes there too; and a folder once closed is
    // not reported again.
    {
      Child tool(ZZ_BINARY, {"-admin", "-nobrowser", "-data", data, "-addr", addrOf(testing_zz::freePort())}, kNoBrowser);
      ASSERT_TRUE(testing_zz::waitForText(log, "Администрирование: ")) << c.name << testing_zz::readFile(log);
      EXPECT_TRUE(std::filesystem::exists(data + "/admintool-focus.key")) << c.name;
      EXPECT_EQ(openToOthers(data, mine), (std::map<std::string, int>{})) << c.name;
      tool.signal(SIGTERM);
      EXPECT_EQ(tool.wait(30s), 0) << c.name;
    }
    EXPECT_EQ(occurrences(testing_zz::readFile(log), kClosedLine), c.closedLines) << c.name;
    if (c.old) {
      // A file the program does not write keeps the mode its user gave it.
      EXPECT_EQ(entryMode(mine), 0644) << c.name;
    }
  }
}


// An earlier version's database: the first schema alone, so that nearly
// every step has something to do.
void layOutFirstSchema(const std::string& data) {
  std::filesystem::create_directories(data);
  auto db = db::DB::open(data + "/point.db");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->execScript(db::upgradeSteps()[0].sql));
}

// The step the log says has started last, as "N из M: name".
std::string startedStep(const std::string& log) {
  static const std::regex started(R"(обновление базы: шаг (\d+) из (\d+) (\S+) начат\n)");
  std::string step;
  for (std::sregex_iterator m(log.begin(), log.end(), started), end; m != end; ++m)
    step = (*m)[1].str() + " из " + (*m)[2].str() + ": " + (*m)[3].str();
  return step;
}

TEST(Startup, AnUpgradeAnswersEveryPageWithHowFarItIsAndASecondStartLeavesItAlone) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  layOutFirstSchema(data);
  const std::string log = data + "/zazaviruvuz.log";
  // The upgrade holds at each step that writes while this file is there.
  const std::string hold = dir.path() + "/hold";
  writeText(hold, "");
  std::vector<std::string> env = kNoBrowser;
  env.push_back(std::string(db::kUpgradeHoldEnv) + "=" + hold);
  const int port = freePort();
  Child first(ZZ_BINARY, {"-nobrowser", "-data", data, "-addr", addrOf(port)}, env);
  ASSERT_TRUE(waitForText(log, " начат\n")) << readFile(log);
  const std::string step = startedStep(readFile(log));
  ASSERT_FALSE(step.empty()) << readFile(log);

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(scaled(10s));
  struct Ask {
    const char* method;
    const char* path;
    int status;
    bool page;  // the upgrade's page
  };
  const Ask asks[] = {
      {"GET", "/", 503, true},
      {"GET", "/goods?q=nokia", 503, true},
      {"POST", "/login", 503, true},  // a form is not read, nor acted on
      {"HEAD", "/stock", 503, false},
      {"GET", "/static/app.css", 200, false},
      {"GET", "/focus", 503, false},  // no window: busy, not to be ended
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(std::string(a.method) + " " + a.path);
    httplib::Request r;
    r.method = a.method;
    r.path = a.path;
    if (r.method == "POST") {
      r.set_header("Content-Type", "application/x-www-form-urlencoded");
      r.body = "login=admin&password=admin";
    }
    auto res = c.send(r);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, a.status);
    if (a.status == 503) {
      EXPECT_EQ(res->get_header_value("Retry-After"), "2");
    }
    if (a.page) {
      EXPECT_NE(res->body.find("<h1>База обновляется…</h1>"), std::string::npos) << res->body;
      EXPECT_NE(res->body.find("<meta http-equiv=\"refresh\" content=\"2\">"), std::string::npos) << res->body;
      EXPECT_NE(res->body.find("Шаг " + step + " — идёт "), std::string::npos) << res->body;
    }
  }

  // A second start finds the address taken by a copy that upgrades: it
  // opens that copy's page (here there is no browser to open) and ends,
  // and neither upgrades beside it nor ends it.
  Child second(ZZ_BINARY, {"-browser", "-data", data, "-addr", addrOf(port)}, env);
  EXPECT_EQ(second.wait(30s), 0);
  EXPECT_TRUE(first.running());
  std::string during = readFile(log);
  EXPECT_NE(during.find("запущенная программа обновляет базу, открываю её страницу"), std::string::npos) << during;
  EXPECT_EQ(occurrences(during, "обновление базы: начато"), 1u) << during;
  EXPECT_EQ(during.find("миграция:"), std::string::npos) << during;
  EXPECT_EQ(during.find("закрываю копию без окна"), std::string::npos) << during;

  // The administration tool started meanwhile on the same folder waits for
  // that upgrade instead of running one beside it.
  const int toolPort = freePort();
  Child tool(ZZ_BINARY, {"-admin", "-nobrowser", "-data", data, "-addr", addrOf(toolPort)}, env);
  httplib::Client t("127.0.0.1", toolPort);
  t.set_read_timeout(scaled(10s));
  ASSERT_TRUE(waitUntil(
      [&] {
        auto r = t.Get("/admintool/login");
        return r && r->status == 503 && r->body.find("эта ждёт её") != std::string::npos;
      },
      scaled(15s), 20ms))
      << readFile(log);
  EXPECT_EQ(occurrences(readFile(log), "обновление базы: начато"), 1u);

  // Let go, the upgrade ends and the program's own pages answer, the tool's
  // too, which finds nothing left to do.
  std::filesystem::remove(hold);
  ASSERT_TRUE(waitForText(log, "(данные: ")) << readFile(log);
  auto login = c.Get("/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  ASSERT_TRUE(waitForText(log, "Администрирование: ")) << readFile(log);
  auto toolLogin = t.Get("/admintool/login");
  ASSERT_TRUE(toolLogin);
  EXPECT_EQ(toolLogin->status, 200);
  const std::string after = readFile(log);
  EXPECT_EQ(occurrences(after, "обновление базы: начато"), 1u) << after;
  EXPECT_EQ(occurrences(after, "обновление базы: закончено за "), 1u) << after;
  for (Child* p : {&tool, &first}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(30s), 0);
  }
}

}  // namespace
