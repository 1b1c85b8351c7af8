// The real program's memory, run as a child process so that what it holds
// is its own: uploads refused from their headers take none of it, and what
// readers that stopped reading a report held comes back once they are
// dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/middleware.h"
#include "core/session_token.h"
#include "harness/harness.h"
#include "harness/memory.h"
#include "harness/process.h"
#include "harness/socket.h"
#include "harness/text.h"

namespace {

using namespace testing_zz;
using namespace std::chrono_literals;

// The program on a fresh data folder, without a window, a browser or the
// vendor's update service; `env` adds to its environment, and `launcher`
// (a command and its arguments) starts it when given.
class RunningProgram {
 public:
  explicit RunningProgram(std::vector<std::string> env = {}, std::vector<std::string> launcher = {}) {
    env.insert(env.end(), {"PATH=/nonexistent", "DISPLAY=", "WAYLAND_DISPLAY=",
                           "ZAZAVIRUVUZ_UPDATE_URL=http://127.0.0.1:1/manifest.json"});
    std::vector<std::string> args = {"-nobrowser", "-data", dir_.path(), "-addr", "127.0.0.1:" + std::to_string(port_)};
    std::string exe = ZZ_BINARY;
    if (!launcher.empty()) {
      args.insert(args.begin(), exe);
      args.insert(args.begin(), launcher.begin() + 1, launcher.end());
      exe = launcher.front();
    }
    child_ = std::make_unique<Child>(exe, args, env);
  }
  bool started() { return waitForText(dir_.path() + "/zazaviruvuz.log", "(данные:", 60s); }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  long residentMB() const { return residentKB(child_->pid()) / 1024; }
  long ownMB() const { return ownKB(child_->pid()) / 1024; }
  std::string log() const { return readFile(dir_.path() + "/zazaviruvuz.log"); }
  // Statements on the program's database beside it; false when one fails.
  bool exec(const std::vector<std::string>& sql) { return execOn(dir_.path() + "/point.db", sql); }

 private:
  TempDir dir_;
  int port_ = freePort();
  std::unique_ptr<Child> child_;
};

// The status of the first answer on the socket; 0 when none came.
int answerStatus(int fd) {
  std::string got = receiveUntil(fd, "\r\n\r\n");
  return got.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(got.substr(9, 3)) : 0;
}

// Twenty workbooks of 63 MB sent without a session and stalled near their
// end were once read into memory whole before the sign-in was asked
// (about 130 MB each, held for an hour).
TEST(ProgramMemory, StalledUploadsWithoutASessionTakeNoMemory) {
  RunningProgram p;
  ASSERT_TRUE(p.started()) << p.log();
  constexpr size_t kDeclared = 63u << 20;
  const std::string head = "POST /import/excel HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                           std::to_string(kDeclared) + "\r\n\r\n";
  const std::string body = head +
                           "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xlsx\"\r\n\r\n" +
                           std::string(kDeclared - (1 << 20), 'x');
  int warm = connectTo(p.port());
  ASSERT_GE(warm, 0);
  receiveTimeout(warm, scaled(30s));
  sendWhatFits(warm, body);
  EXPECT_EQ(answerStatus(warm), 302);
  ::close(warm);
  const long before = p.residentMB();

  std::vector<int> stalled;
  size_t sent = 0;
  for (int i = 0; i < 20; ++i) {
    int fd = connectTo(p.port());
    ASSERT_GE(fd, 0);
    receiveTimeout(fd, scaled(30s));
    sent += sendWhatFits(fd, body);
    stalled.push_back(fd);
  }
  for (int fd : stalled) EXPECT_EQ(answerStatus(fd), 302);
  const long held = p.residentMB();
  for (int fd : stalled) ::close(fd);
  // The sanitizers' own bookkeeping of twenty threads comes on top.
  const long allowed = sanitizedBuild() ? 64 : 16;
  EXPECT_LE(held - before, allowed) << before << " MB before, " << held << " MB with " << sent / (1 << 20)
                               << " MB sent";
}

// What a stranger sends before any sign-in is never held: a body declared
// on a GET, a head of endless headers, a sign-in form of megabytes. Each
// was once read into memory whole (a GET's body as the next request line).
TEST(ProgramMemory, AStrangersBodiesAndHeadsTakeNoMemory) {
  RunningProgram p;
  ASSERT_TRUE(p.started()) << p.log();
  constexpr size_t kSent = 8u << 20;
  const std::string get = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string bigHeaders = get, tinyHeaders = get;
  while (bigHeaders.size() < kSent)
    bigHeaders += "X-" + std::to_string(bigHeaders.size()) + ": " + std::string(8000, 'v') + "\r\n";
  while (tinyHeaders.size() < kSent) tinyHeaders += "a: b\r\n";
  struct Case {
    const char* name;
    std::string sent;
    int connections;
    int status;
  };
  const Case cases[] = {
      {"a 40 MB body declared on a GET",
       get + "Expect: 100-continue\r\nContent-Length: 41943040\r\n\r\n" + std::string(kSent, 'x'), 8, 400},
      {"headers of 8,000 bytes without end", bigHeaders, 8, 431},
      {"tiny headers without end", tinyHeaders, 8, 431},
      {"a sign-in form of 9 MB",
       "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 9437184\r\n\r\nlogin=" + std::string(kSent, 'x'),
       50, 413},
  };
  // The sanitizers' own bookkeeping of the threads comes on top.
  const long allowed = sanitizedBuild() ? 64 : 16;
  for (const Case& c : cases) {
    const long before = p.residentMB();
    std::vector<int> open;
    size_t sent = 0;
    for (int i = 0; i < c.connections; ++i) {
      int fd = connectTo(p.port());
      ASSERT_GE(fd, 0) << c.name;
      sent += sendWhatFits(fd, c.sent);
      open.push_back(fd);
    }
    const long held = p.residentMB();
    for (int fd : open) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      receiveTimeout(fd, scaled(30s));
      EXPECT_EQ(answerStatus(fd), c.status) << c.name;
      ::close(fd);
    }
    EXPECT_LE(held - before, allowed) << c.name << ": " << before << " MB before, " << held << " MB with "
                                      << sent / (1 << 20) << " MB sent";
  }
}

// At an open-file limit far below what the default cap would need, the cap
// follows the limit: new clients are answered, not left waiting for a
// descriptor the program does not have.
TEST(ProgramMemory, AtALowFileLimitNewClientsAreStillAnswered) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (::access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << prlimit;
  RunningProgram p({}, {prlimit, "--nofile=70"});
  ASSERT_TRUE(p.started()) << p.log();
  std::vector<int> idle;
  for (int i = 0; i < 80; ++i) {
    int fd = connectTo(p.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  int fd = connectTo(p.port());
  ASSERT_GE(fd, 0);
  receiveTimeout(fd, scaled(10s));
  const std::string login = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, login.data(), login.size(), MSG_NOSIGNAL);
  EXPECT_EQ(answerStatus(fd), 200) << p.log();
  ::close(fd);
  for (int i : idle) ::close(i);
}

// Fifty readers of a 3 MB price list that stop reading hold a batch of its
// rows, their statements and their threads until the time-out drops them;
// then the memory comes back.
TEST(ProgramMemory, StuckReadersOfAReportGiveTheirMemoryBack) {
  if (sanitizedBuild()) {
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in its quarantine: what stays resident is "
                    "its choice, not the program's";
  }
  const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(scaled(3s));
  RunningProgram p({"ZAZAVIRUVUZ_PEER_TIMEOUT=" + std::to_string(timeout.count())});
  ASSERT_TRUE(p.started()) << p.log();
  const std::string token = "stuck-reader-session";
  ASSERT_TRUE(p.exec({"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                      "INSERT INTO goods(uuid, tenant_id, name, price, qty) "
                      "SELECT 'g-' || i, 1, printf('Товар %05d', i), 1000 + i, 1000 FROM n",
                      "INSERT INTO sessions(token, user_id) SELECT '" + sessionDigest(token) +
                          "', id FROM users WHERE login = 'admin'"}));
  const std::string get = "GET /reports/pricelist HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                          std::string(kSessionCookie) + "=" + token + "\r\n\r\n";
  // One whole reading first: what the page leaves behind by itself.
  {
    int fd = connectTo(p.port());
    ASSERT_GE(fd, 0);
    receiveTimeout(fd, scaled(60s));
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    std::string page = receiveUntil(fd, "</html>");
    ASSERT_TRUE(has(page, "Позиций: 20000")) << page.substr(0, 300);
    ::close(fd);
  }
  // The warm-up's connection thread ends with its connection.
  int threads = threadCount(p.pid());
  waitUntil([&] {
    int now = threadCount(p.pid());
    return std::exchange(threads, now) == now;
  }, 5s, 200ms);
  const long before = p.residentMB(), ownBefore = p.ownMB();

  std::vector<int> stuck;
  for (int i = 0; i < 50; ++i) {
    int fd = connectSmall(p.port(), 4096);
    ASSERT_GE(fd, 0);
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    stuck.push_back(fd);
  }
  long peak = 0;
  auto watch = [&](auto done) {
    return waitUntil([&] {
      peak = std::max(peak, p.residentMB());
      return done();
    }, 120s, 50ms);
  };
  // On a loaded machine the first may be dropped before the last begins;
  // most of them are held at once all the same.
  int most = 0;
  EXPECT_TRUE(watch([&] {
    most = std::max(most, threadCount(p.pid()));
    return most >= threads + 40;
  })) << threads << " threads before, " << most << " at most";
  EXPECT_TRUE(watch([&] { return threadCount(p.pid()) <= threads; })) << "all fifty dropped";
  const long after = p.residentMB(), ownAfter = p.ownMB();
  for (int fd : stuck) ::close(fd);
  // The program's own memory: the readers kept for threads to come map
  // the database, each mapping counting the file's pages again.
  EXPECT_LE(ownAfter - ownBefore, 100) << ownBefore << " MB own before, " << ownAfter << " MB after; resident "
                                       << before << " MB before, " << peak << " MB at the peak, " << after
                                       << " MB after";
  // And the program serves on.
  int fd = connectTo(p.port());
  ASSERT_GE(fd, 0);
  receiveTimeout(fd, scaled(30s));
  const std::string login = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, login.data(), login.size(), MSG_NOSIGNAL);
  EXPECT_EQ(answerStatus(fd), 200);
  ::close(fd);
}

// What a request in flight may hold together with the others, in MB: the
// budget, and the threads' own stacks and bookkeeping on top.
long budgetMB() { return static_cast<long>(RequestMemory::kBudget >> 20) + 32; }

// A seller with no right to others' documents, signed in by a session
// row, and the administrator's draft beside; the seller's session token.
std::string sellerBesideADraft(RunningProgram& p, int64_t& draft) {
  const std::string token = "seller-session";
  EXPECT_TRUE(p.exec({"INSERT INTO roles(id, tenant_id, name, perms) VALUES (90, 1, 'Продавец', 'sale')",
                      "INSERT INTO users(id, tenant_id, point_id, login, name, pass_hash, role_id) "
                      "VALUES (90, 1, 1, 'seller', 'Продавец', '', 90)",
                      "INSERT INTO sessions(token, user_id) VALUES ('" + sessionDigest(token) + "', 90)",
                      "INSERT INTO documents(id, uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, "
                      "settlement) SELECT 900, 'd-admin', 1, 1, 'sale', 900, '2024-05-01', 'draft', id, 'cash' "
                      "FROM users WHERE login = 'admin'"}));
  draft = 900;
  return token;
}

// A signed-in user of no rights sends 9.9 MB forms to another user's draft
// on a hundred connections: each is refused from its head, and what the
// program holds stays within the budget.
TEST(ProgramMemory, FormsToAnotherUsersDraftStayWithinTheBudget) {
  RunningProgram p;
  ASSERT_TRUE(p.started()) << p.log();
  int64_t draft = 0;
  const std::string token = sellerBesideADraft(p, draft);
  // 9.9 MB of a form declared at the form limit: a server that read it
  // would hold it all while it waits for the rest.
  constexpr size_t kDeclared = 10u << 20, kSent = 10380902;
  const std::string request = "POST /docs/" + std::to_string(draft) + "/head HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Cookie: " + std::string(kSessionCookie) + "=" + token +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(kDeclared) + "\r\n\r\ncomment=" + std::string(kSent - 8, 'x');
  const long before = p.ownMB();
  std::vector<int> open;
  size_t sent = 0;
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo(p.port());
    ASSERT_GE(fd, 0);
    sent += sendWhatFits(fd, request);
    open.push_back(fd);
  }
  const long held = p.ownMB();
  for (int fd : open) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    receiveTimeout(fd, scaled(30s));
    EXPECT_EQ(answerStatus(fd), 403);
    ::close(fd);
  }
  EXPECT_LE(held - before, budgetMB()) << before << " MB own before, " << held << " MB with " << sent / (1 << 20)
                                       << " MB sent";
}

// A hundred readers of the 30,000-row price list that take nothing of it
// hold a batch of rows, a reader and a part each: together no more than
// the budget, the rest answered 503 at once.
TEST(ProgramMemory, SlowReadersOfAReportStayWithinTheBudget) {
  if (sanitizedBuild()) GTEST_SKIP() << "the sanitizers' allocator decides what stays resident";
  RunningProgram p;
  ASSERT_TRUE(p.started()) << p.log();
  const std::string token = "price-list-reader";
  ASSERT_TRUE(p.exec({"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
                      "INSERT INTO goods(uuid, tenant_id, name, price, qty) "
                      "SELECT 'g-' || i, 1, printf('Товар с длинным названием %05d', i), 1000 + i, 1000 FROM n",
                      "INSERT INTO sessions(token, user_id) SELECT '" + sessionDigest(token) +
                          "', id FROM users WHERE login = 'admin'"}));
  const std::string get = "GET /reports/pricelist HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                          std::string(kSessionCookie) + "=" + token + "\r\n\r\n";
  const long before = p.ownMB();
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    int fd = connectSmall(p.port(), 4096);
    ASSERT_GE(fd, 0);
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // Every one is answered: a page under way, or 503.
  long peak = 0;
  size_t refused = 0;
  for (int fd : slow) {
    receiveTimeout(fd, scaled(30s));
    int status = answerStatus(fd);
    EXPECT_TRUE(status == 200 || status == 503) << status;
    refused += status == 503 ? 1 : 0;
    peak = std::max(peak, p.ownMB());
  }
  for (int fd : slow) ::close(fd);
  EXPECT_GT(refused, 0u);
  EXPECT_LE(peak - before, budgetMB()) << before << " MB own before, " << peak << " MB at the peak, " << refused
                                       << " of 100 refused";
}

}  // namespace
