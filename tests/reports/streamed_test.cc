// Report pages leave as they render (a chunked answer): the page arrives
// whole, HEAD sends none of it, and a reader that goes away mid-page
// stops the rendering without an error or a stuck connection. A report is
// bounded by its records, not by the template's output limit, and one that
// must stop early says so at its end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/middleware.h"
#include "reports/stock.h"
#include "harness/harness.h"
#include "harness/process.h"
#include "harness/socket.h"
#include "harness/text.h"

namespace {

using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

constexpr int kListedGoods = 20000;  // a price list of about 3 MB, more than the socket buffers

// Goods "Товар 00001" … in stock, made in one statement.
void fillListedGoods(TestServer& srv, int count = kListedGoods) {
  srv.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO goods(uuid, tenant_id, name, price, qty) "
      "SELECT 'g-' || i, 1, printf('Товар %05d', i), 1000 + i, 1000 FROM n",
      {count});
}

// What the socket holds up to the end of the headers, and any bytes after them.
struct AnswerHead {
  std::string headers;
  std::string after;
};
AnswerHead readAnswerHead(int fd) {
  AnswerHead h;
  char buf[4096];
  while (h.headers.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    h.headers.append(buf, static_cast<size_t>(n));
  }
  size_t end = h.headers.find("\r\n\r\n");
  if (end != std::string::npos) {
    h.after = h.headers.substr(end + 4);
    h.headers.resize(end + 4);
  }
  return h;
}

// A connection to the server whose reads give up, rather than hang the
// test, when no answer comes.
int connectWithTimeout(int port) {
  int fd = testing_zz::connectTo(port);
  if (fd < 0) return fd;
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(testing_zz::scaled(std::chrono::seconds(30)));
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string rawRequest(const std::string& method, const std::string& path, const std::string& token) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + kSessionCookie + "=" + token +
         "\r\n\r\n";
}

class StreamedReports : public ::testing::Test {
 protected:
  StreamedReports() {
    fillListedGoods(srv_);
    client_.signInAs(srv_.addUser("viewer", "reports"));
    token_ = client_.cookie(kSessionCookie);
  }
  std::string log() const { return testing_zz::readFile(srv_.dataDir() + "/zazaviruvuz.log"); }

  TestServer srv_;
  Client client_{srv_};
  std::string token_;
};

TEST_F(StreamedReports, ThePageArrivesWholeInParts) {
  Reply r = client_.get("/reports/pricelist");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.header("Content-Length"), "");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_GT(r.body.size(), 2u << 20);
  EXPECT_TRUE(testing_zz::has(r.body, "Товар 00001"));
  EXPECT_TRUE(testing_zz::has(r.body, "Позиций: " + std::to_string(kListedGoods)));
  EXPECT_LT(r.body.find("Товар 09999"), r.body.find("Товар 10000"));
  EXPECT_NE(r.body.find("</html>", r.body.size() - 16), std::string::npos);
}

TEST_F(StreamedReports, HeadSendsNoBodyAndTheConnectionGoesOn) {
  int fd = connectWithTimeout(srv_.port());
  ASSERT_GE(fd, 0);
  const std::string both =
      rawRequest("HEAD", "/reports/invlist", token_) + rawRequest("GET", "/static/app.css", token_);
  ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  AnswerHead head = readAnswerHead(fd);
  EXPECT_EQ(head.headers.rfind("HTTP/1.1 200", 0), 0u) << head.headers;
  // The next bytes are the second answer, not a body of the first.
  std::string next = head.after;
  char buf[64];
  while (next.size() < 12) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    next.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next.substr(0, 40);
  ::close(fd);
}

TEST_F(StreamedReports, AReaderThatGoesAwayStopsThePage) {
  for (int i = 0; i < 3; ++i) {
    int fd = connectWithTimeout(srv_.port());
    ASSERT_GE(fd, 0);
    const std::string get = rawRequest("GET", "/reports/pricelist", token_);
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    AnswerHead head = readAnswerHead(fd);
    ASSERT_EQ(head.headers.rfind("HTTP/1.1 200", 0), 0u) << head.headers;
    // Gone with most of the page unread: a reset, so the server's next write fails.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  // The server answers as before, the connections it wrote to are closed,
  // and nothing was logged as a failed page.
  Reply r = client_.get("/reports/cash");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(
      testing_zz::waitUntil([&] { return srv_.httpServer().openConnections() <= 1; }, std::chrono::seconds(10)));
  EXPECT_FALSE(testing_zz::has(log(), "шаблон")) << log();
}

// Limits far below the reports: what a page may write or do between two
// of its records.
tpl::Limits smallLimits() {
  tpl::Limits l;
  l.output = 16u << 10;
  l.steps = 20000;
  return l;
}

constexpr int kLimitedGoods = 2500;  // lists of about 300 KB, 18 times the limit

// A shop whose template limits are far below its reports.
class LimitedReports : public ::testing::Test {
 protected:
  explicit LimitedReports(const std::function<void(App&, Router&)>& routes = {}) : srv_(Mode::Main, routes) {
    fillListedGoods(srv_, kLimitedGoods);
    client_.signInAs(srv_.addUser("viewer", "reports"));
    srv_.app().streamPart = 4096;
    srv_.app().tpl->setLimits(smallLimits());
  }
  std::string log() const { return testing_zz::readFile(srv_.dataDir() + "/zazaviruvuz.log"); }

  TestServer srv_;
  Client client_{srv_};
};

TEST_F(LimitedReports, AReportLargerThanTheOutputLimitEndsWhole) {
  struct Case {
    const char* path;
    std::string last;  // the page's own last words
  };
  const Case cases[] = {
      {"/reports/pricelist", "Позиций: " + std::to_string(kLimitedGoods)},
      {"/reports/pricelist?print=1", "Товар 0" + std::to_string(kLimitedGoods)},
      {"/reports/invlist", "Позиций: " + std::to_string(kLimitedGoods)},
      {"/reports/minost?run=1&min=1000000", std::string("Всего:")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = client_.get(c.path);
    ASSERT_EQ(r.status, 200);
    EXPECT_GT(r.body.size(), 10 * smallLimits().output);
    EXPECT_TRUE(testing_zz::has(r.body, c.last));
    EXPECT_FALSE(testing_zz::has(r.body, "отчёт прерван"));
    EXPECT_NE(r.body.find("</html>", r.body.size() - 16), std::string::npos) << r.body.substr(r.body.size() - 200);
  }
  EXPECT_FALSE(testing_zz::has(log(), "шаблон")) << log();
  EXPECT_FALSE(testing_zz::has(log(), "прерван")) << log();
}

// The price list over a statement that fails at its 1000th row, long after
// the answer has begun: the overflow of abs() is an error of the step.
constexpr const char* kFailingList =
    "SELECT g.id, g.name, g.label_text, NULL, g.condition, NULL, g.barcode, g.qty, "
    "CASE WHEN g.id > (SELECT min(id) FROM goods) + 998 THEN abs(-9223372036854775807 - 1 + g.qty - g.qty) "
    "ELSE g.price END, g.service FROM goods g ORDER BY g.id";

void failingList(App& app, Router& r) {
  r.handle("GET /test/failing-list", [&app](Req& req, Res& res) {
    GoodsListPage page;
    if (Status st = page.List.open(app.db, kFailingList, {}); !st) return app.fail(res, req, "список", st.err());
    app.stream(res, req, "pricelist.html", std::move(page), {.Title = "Список"});
  });
}

class CutReports : public LimitedReports {
 protected:
  CutReports() : LimitedReports(failingList) {}
};

// A stream that has to stop, the answer begun as a success: its last bytes
// close the table and say why, and the log names the cause.
TEST_F(CutReports, AReportThatStopsSaysSoAtItsEnd) {
  struct Case {
    const char* name;
    const char* path;
    const char* fixture;
    const char* shown;
    const char* logged;
  };
  const Case cases[] = {
      {"a read that fails", "/test/failing-list", "SELECT 1",
       "отчёт прерван: не удалось прочитать данные (integer overflow)", "integer overflow"},
      // One name longer than what a record may write.
      {"a record past the limit", "/reports/pricelist",
       "UPDATE goods SET name = name || replace(hex(zeroblob(10000)), '0', 'я') WHERE name = 'Товар 01500'",
       "отчёт прерван: страница вышла за пределы", "output too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.exec(c.fixture);
    Reply r = client_.get(c.path);
    ASSERT_EQ(r.status, 200);
    const size_t cut = r.body.find("</select></table>\n<p class=\"err big\">");
    ASSERT_NE(cut, std::string::npos) << r.body.substr(r.body.size() - std::min<size_t>(r.body.size(), 400));
    // What came before is whole rows, and the page ends after the words.
    EXPECT_EQ(r.body.rfind("</tr>", cut), cut - 5) << r.body.substr(cut - std::min<size_t>(cut, 300), 300);
    EXPECT_TRUE(testing_zz::has(r.body.substr(cut), c.shown)) << r.body.substr(cut);
    EXPECT_EQ(r.body.substr(r.body.size() - 8), "</html>\n");
    EXPECT_TRUE(testing_zz::has(log(), "отчёт прерван:")) << log();
    EXPECT_TRUE(testing_zz::has(log(), c.logged)) << log();
  }
}

}  // namespace
