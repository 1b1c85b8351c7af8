// A request is decided from its request line and headers before a byte of
// its body is read: one that will not be served is answered at once, its
// connection closed, without "100 Continue". A peer that takes no byte of
// an answer, or sends no byte of its request, is dropped after the peer
// time-out, so clients that never read hold the connection cap no longer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "core/middleware.h"
#include "harness/harness.h"
#include "harness/process.h"
#include "harness/socket.h"
#include "harness/text.h"

namespace {

using namespace testing_zz;
using namespace std::chrono_literals;

// Handlers that ran, for requests that must never reach one.
std::atomic<int> ranHandlers{0};

// More than the socket buffers on both sides hold.
constexpr size_t kBigPage = 8u << 20;

class Admission : public ::testing::Test {
 protected:
  static void routes(App&, Router& r) {
    auto ran = [](Req& q, Res& s) {
      ++ranHandlers;
      s.set_content("ran error=" + q.bodyError(), "text/plain");
    };
    r.handle("POST /test/private", ran);
    r.handle("GET /test/get", ran);
    r.handle("POST /test/public", ran, {.kind = Router::Kind::Changes, .access = Router::Access::Public});
    r.handle("POST /test/settings", ran, {.right = "settings", .kind = Router::Kind::Changes});
    r.handle("POST /test/page", ran, {.body = Router::BodyErrors::Page});
    r.handle("GET /test/big", [](Req& q, Res& s) {
      const size_t size = q.hasQuery("size") ? std::stoul(q.query("size")) : kBigPage;
      s.set_content_provider(size, "text/plain", [](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string part(std::min<size_t>(length, 64 << 10), static_cast<char>('a' + offset % 26));
        return sink.write(part.data(), part.size());
      });
    });
  }
  void SetUp() override {
    Client c(server);
    c.signInAs(server.addUser("clerk", "journal"));
    cookie_ = "Cookie: " + std::string(kSessionCookie) + "=" + c.cookie(kSessionCookie) + "\r\n";
    ranHandlers = 0;
  }
  std::string log() const { return readFile(server.dataDir() + "/zazaviruvuz.log"); }

  TestServer server{Mode::Main, routes};
  std::string cookie_;
};

// The first answer on a connection to which only `head` was sent, and
// whether the server closed the connection after it.
struct FirstAnswer {
  std::string head;  // up to the blank line
  bool closed = false;
};
FirstAnswer answerToHead(int port, const std::string& head) {
  FirstAnswer a;
  int fd = connectTo(port);
  if (fd < 0) return a;
  receiveTimeout(fd, scaled(30s));
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // Nothing more comes: a server that waited for the body would find it
  // cut short and answer 400.
  ::shutdown(fd, SHUT_WR);
  std::string got = receiveUntil(fd, "\r\n\r\n");
  a.head = got.substr(0, got.find("\r\n\r\n"));
  // Whatever body follows, then the end.
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  a.closed = n == 0 || (n < 0 && errno == ECONNRESET);
  ::close(fd);
  return a;
}

TEST_F(Admission, ARequestThatWillNotBeServedIsAnsweredBeforeItsBody) {
  const std::string multipart = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string self = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    bool signedIn;
    std::string path;
    std::string headers;
    int status;
    std::string inHead;  // a line the answer's head holds
    bool ran;
  };
  const Case cases[] = {
      {"a 63 MB workbook without a session", false, "/import/excel", multipart + "Content-Length: 66060288\r\n",
       302, "Location: /login", false},
      {"a form without a session", false, "/test/private", form + "Content-Length: 5000\r\n", 302,
       "Location: /login", false},
      {"no such page", true, "/test/nothing", form + "Content-Length: 5000\r\n", 404, "", false},
      {"a path of another method", true, "/goods", form + "Content-Length: 5000\r\n", 405, "", false},
      {"without the page's right", true, "/test/settings", form + "Content-Length: 5000\r\n", 403,
       "Cache-Control: no-store", false},
      {"from another site", true, "/test/private",
       form + "Origin: http://evil.example\r\nContent-Length: 5000\r\n", 403, "", false},
      {"a form over the form limit", true, "/test/private", form + "Content-Length: 20000000\r\n", 413, "",
       false},
      {"an upload over the limit on a page that takes none", true, "/test/private",
       multipart + "Content-Length: 20000000\r\n", 413, "", false},
      // The page says it in its own words, with nothing of the body.
      {"an upload over the upload limit", true, "/test/page", multipart + "Content-Length: 9000000000000\r\n",
       200, "", true},
  };
  for (const Case& c : cases) {
    ranHandlers = 0;
    std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: " + self + "\r\n" + (c.signedIn ? cookie_ : "") +
                       "Expect: 100-continue\r\n" + c.headers + "\r\n";
    FirstAnswer a = answerToHead(server.port(), head);
    EXPECT_EQ(a.head.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << "\n" << a.head;
    if (!c.inHead.empty()) {
      EXPECT_TRUE(has(a.head, "\r\n" + c.inHead)) << c.name << "\n" << a.head;
    }
    EXPECT_TRUE(has(a.head, "\r\nConnection: close")) << c.name << "\n" << a.head;
    EXPECT_TRUE(a.closed) << c.name;
    EXPECT_EQ(ranHandlers.load() > 0, c.ran) << c.name;
  }
  // A Host that is no name of this machine is refused as before, body unread.
  ranHandlers = 0;
  FirstAnswer foreign = answerToHead(
      server.port(), "POST /test/private HTTP/1.1\r\nHost: evil.example\r\n" + cookie_ + form +
                         "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(foreign.head.rfind("HTTP/1.1 403 ", 0), 0u) << foreign.head;
  EXPECT_EQ(ranHandlers.load(), 0);
}

// A page that is served still gets its body, and "100 Continue" first.
TEST_F(Admission, ASignedInUploadIsInvitedAndRead) {
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  receiveTimeout(fd, scaled(30s));
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nabc\r\n--XyZ--\r\n";
  const std::string head = "POST /test/page HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ +
                           "Content-Type: multipart/form-data; boundary=XyZ\r\nExpect: 100-continue\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  EXPECT_EQ(receiveUntil(fd, "\r\n\r\n").rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
  ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(has(receiveUntil(fd, "ran error="), "HTTP/1.1 200 OK"));
  ::close(fd);
  EXPECT_EQ(ranHandlers.load(), 1);
}

// Whether a new client is answered: false when the server closed it unanswered.
bool newClientAnswered(int port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  receiveTimeout(fd, scaled(10s));
  const std::string get = "GET /focus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  std::string got = receiveUntil(fd, "\r\n\r\n");
  ::close(fd);
  return got.rfind("HTTP/1.1 204", 0) == 0;
}

// Clients that pipeline requests without a session and never read fill
// the cap while their answers wait to be written; once the time-out has
// passed they are dropped and new clients are served again. (At this cap
// one address may hold all of it.)
TEST_F(Admission, ClientsThatNeverReadHoldTheCapOnlyUntilTheTimeOut) {
  const size_t cap = Server::kMinAddressShare;
  server.httpServer().setMaxConnections(cap);
  // The peer time-out alone: under the rate they would make room sooner.
  server.httpServer().setRateWindow(10min);
  std::string pipelined;
  // Their answers are far more than the socket buffers hold, the requests
  // far less.
  for (int i = 0; i < 100; ++i) {
    pipelined += "GET /static/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n\r\n";
  }
  // The full cap must be seen before the first stuck client's time-out
  // passes; a machine too loaded to fill it in half the time-out tries again
  // with a longer one (it applies to connections made after it is set).
  for (std::chrono::milliseconds timeout = scaled(4s);; timeout *= 2) {
    server.httpServer().setPeerTimeout(timeout);
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> stuck;
    for (size_t i = 0; i < cap; ++i) {
      int fd = connectSmall(server.port(), 4096);
      ASSERT_GE(fd, 0);
      sendWhatFits(fd, pipelined);
      stuck.push_back(fd);
    }
    // Every one of them has answers waiting that nobody takes, and the
    // server is stuck writing to all of them: each runs its answer, and
    // what waits at the clients has stopped growing (a connection between
    // two requests counts as idle and makes room). New connections are
    // then closed.
    std::vector<int> last;
    auto lastChange = std::chrono::steady_clock::now();
    auto full = [&] {
      std::vector<int> pending(stuck.size(), 0);
      for (size_t i = 0; i < stuck.size(); ++i) {
        if (::ioctl(stuck[i], FIONREAD, &pending[i]) != 0) pending[i] = 0;
      }
      const bool busy = server.httpServer().busyConnections() == cap &&
                        std::ranges::find(pending, 0) == pending.end();
      if (!busy || pending != last) {
        last = busy ? pending : std::vector<int>{};
        lastChange = std::chrono::steady_clock::now();
        return false;
      }
      return std::chrono::steady_clock::now() - lastChange >= 300ms;
    };
    auto inTime = [&] { return std::chrono::steady_clock::now() - start < timeout / 2; };
    bool filled = false;
    waitUntil([&] { return (filled = full()) || !inTime(); }, 60s);
    if (!filled || !inTime()) {
      ASSERT_LT(timeout, scaled(64s)) << "the cap never filled in time";
      for (int fd : stuck) ::close(fd);
      ASSERT_TRUE(waitUntil([&] { return server.httpServer().openConnections() == 0; }, 60s));
      continue;
    }
    EXPECT_FALSE(newClientAnswered(server.port()));
    EXPECT_TRUE(waitForText(server.dataDir() + "/zazaviruvuz.log",
                            "сервер: все " + std::to_string(cap) + " соединений заняты"))
        << log();
    EXPECT_TRUE(waitUntil([&] { return newClientAnswered(server.port()); }, 30s + timeout));
    EXPECT_EQ(count(log(), "соединений заняты"), 1u) << "once a minute at most\n" << log();
    for (int fd : stuck) ::close(fd);
    break;
  }
}

// The time-out bounds a pause, not an answer: a client that reads a large
// page a little at a time, for far longer than the time-out, gets all of
// it; one that stops reading is dropped.
TEST_F(Admission, ASteadyReaderGetsAllOfALargePageAndAStoppedOneIsDropped) {
  // A loaded machine may hold the reader back for a while; its pace still
  // makes the page take five times the time-out. Not scaled for the
  // sanitizers: the stopped client's kernel still takes a few bytes now and
  // then while it packs its queue, and a time-out much longer than that
  // rhythm would never see the client as stopped while the other reads.
  server.httpServer().setPeerTimeout(2s);
  const std::string get = "GET /test/big HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ + "\r\n";
  int stopped = connectSmall(server.port(), 4096);
  int steady = connectSmall(server.port(), 16384);
  ASSERT_GE(stopped, 0);
  ASSERT_GE(steady, 0);
  receiveTimeout(stopped, scaled(30s));
  receiveTimeout(steady, scaled(30s));
  ::send(stopped, get.data(), get.size(), MSG_NOSIGNAL);
  ::send(steady, get.data(), get.size(), MSG_NOSIGNAL);
  std::string got = receiveUntil(steady, "\r\n\r\n");
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  size_t body = got.size() - (got.find("\r\n\r\n") + 4);
  char buf[16384];
  auto start = std::chrono::steady_clock::now();
  while (body < kBigPage) {
    std::this_thread::sleep_for(10ms);  // the reader's own pace: 8 KB at a time
    ssize_t n = ::recv(steady, buf, 8192, 0);
    if (n <= 0) break;
    body += static_cast<size_t>(n);
  }
  EXPECT_EQ(body, kBigPage) << "after " << (std::chrono::steady_clock::now() - start) / 1ms << " ms";
  // The other one, having read nothing, was closed with most of the page unsent.
  size_t stoppedGot = 0;  // its head too
  ssize_t n;
  while ((n = ::recv(stopped, buf, sizeof buf, 0)) > 0) stoppedGot += static_cast<size_t>(n);
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "closed, not timed out";
  EXPECT_LT(stoppedGot, kBigPage);
  ::close(stopped);
  ::close(steady);
}

// A client that stops in the middle of its request, or of its body, is
// dropped after the time-out; the handler never runs.
TEST_F(Admission, APeerThatStopsSendingIsDropped) {
  server.httpServer().setPeerTimeout(scaled(500ms));
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  for (const std::string& partial :
       {std::string("GET /focus HTTP/1.1\r\nHost: 127."),
        "POST /test/private HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ + form + "Content-Length: 100\r\n\r\na=1"}) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    receiveTimeout(fd, scaled(30s));
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    std::string got = receiveUntil(fd, "\r\n\r\n");
    EXPECT_FALSE(has(got, "HTTP/1.1 200")) << partial;
    char b;
    ssize_t n = ::recv(fd, &b, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << partial;
    ::close(fd);
  }
  EXPECT_EQ(ranHandlers.load(), 0);
}

// A method that takes no body (GET, HEAD, OPTIONS) but declares one is
// refused at once, its body unread and without "100 Continue"; a method no
// route serves is answered so before the library reads on, whatever it
// declares.
TEST_F(Admission, ABodyOnAMethodThatTakesNoneIsRefusedUnread) {
  const std::string self = "127.0.0.1:" + std::to_string(server.port());
  const std::string declared[] = {
      "Content-Length: 41943040\r\n",
      "Transfer-Encoding: chunked\r\n",
      "Content-Length: abc\r\n",
      "Content-Length: 0\r\nContent-Length: 7\r\n",
  };
  for (const char* method : {"GET", "HEAD", "OPTIONS", "TRACE", "CONNECT", "BREW"}) {
    for (const std::string& body : declared) {
      ranHandlers = 0;
      FirstAnswer a = answerToHead(server.port(), std::string(method) + " /test/get HTTP/1.1\r\nHost: " + self +
                                                      "\r\n" + cookie_ + "Expect: 100-continue\r\n" + body + "\r\n");
      const std::string name = std::string(method) + " with " + body;
      EXPECT_EQ(a.head.rfind("HTTP/1.1 400 ", 0), 0u) << name << a.head;
      EXPECT_TRUE(has(a.head, "\r\nConnection: close")) << name << a.head;
      EXPECT_TRUE(a.closed) << name;
      EXPECT_EQ(ranHandlers.load(), 0) << name;
    }
  }
  // Without a body, or with an empty one, the page is served as ever.
  for (const std::string& none : {std::string(), std::string("Content-Length: 0\r\n")}) {
    ranHandlers = 0;
    FirstAnswer a = answerToHead(server.port(), "GET /test/get HTTP/1.1\r\nHost: " + self + "\r\n" + cookie_ + none +
                                                    "Connection: close\r\n\r\n");
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200 ", 0), 0u) << none << a.head;
    EXPECT_EQ(ranHandlers.load(), 1) << none;
  }
}

// `n` header lines of about `size` bytes each.
std::string headerLines(size_t n, size_t size) {
  std::string h;
  for (size_t i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
  return h;
}

// The request line and headers are bounded in bytes and in number: past
// either the request is answered 431 at once and its connection closed.
TEST_F(Admission, AHeadPastItsBoundsIsAnswered431) {
  const std::string get = "GET /focus HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"100 headers", get + headerLines(Server::kMaxHeaders - 1, 10) + "\r\n", 204},
      {"101 headers", get + headerLines(Server::kMaxHeaders, 10) + "\r\n", 431},
      {"101 headers ended by bare line feeds", get + "X: y\n" + headerLines(Server::kMaxHeaders - 1, 10) + "\r\n",
       431},
      {"just under the bytes", get + headerLines(8, 7900) + "\r\n", 204},
      {"over the bytes", get + headerLines(9, 7900) + "\r\n", 431},
      {"a request line over the bytes", "GET /" + std::string(Server::kMaxHeadBytes, 'a') + " HTTP/1.1\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    FirstAnswer a = answerToHead(server.port(), c.head);
    EXPECT_EQ(a.head.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << "\n"
                                                                                 << a.head.substr(0, 200);
    if (c.status == 431) {
      EXPECT_TRUE(has(a.head, "\r\nConnection: close")) << c.name;
      EXPECT_TRUE(a.closed) << c.name;
    }
  }
  // A head that never ends is answered once it passes the bound, not
  // waited for.
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  sendWhatFits(fd, get + headerLines(250, 8000));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  receiveTimeout(fd, scaled(30s));
  std::string got = receiveUntil(fd, "\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got.substr(0, 200);
  ::close(fd);
}

// A route that needs no sign-in (the sign-in page's form) takes a small
// body, with a session or without; a signed-in form keeps the form limit.
TEST_F(Admission, AFormWithoutASignInTakesASmallBody) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* name;
    std::string path;
    bool signedIn;
    size_t size;
    int status;
  };
  const Case cases[] = {
      {"a public form at its limit", "/test/public", false, 16 << 10, 200},
      {"a public form over it", "/test/public", false, (16 << 10) + 1, 413},
      {"the same with a session", "/test/public", true, (16 << 10) + 1, 413},
      {"a signed-in form far over it", "/test/private", true, 1 << 20, 200},
  };
  for (const Case& c : cases) {
    ranHandlers = 0;
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    receiveTimeout(fd, scaled(30s));
    const std::string body = "a=" + std::string(c.size - 2, 'x');
    const std::string request = "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (c.signedIn ? cookie_ : "") +
                                form + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t sent = sendWhatFits(fd, request);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string got = receiveUntil(fd, "\r\n\r\n");
    ::close(fd);
    if (c.status == 200) {
      EXPECT_EQ(sent, request.size()) << c.name;
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << "\n" << got;
    EXPECT_EQ(ranHandlers.load(), c.status == 200 ? 1 : 0) << c.name;
  }
}

// The administration tool's sign-in takes a small body as well.
TEST(AdminAdmission, ItsSignInTakesASmallBody) {
  TestServer tool(Mode::Admin);
  for (size_t size : {size_t{1000}, size_t{20000}}) {
    const std::string body = "password=" + std::string(size, 'x');
    FirstAnswer a = answerToHead(tool.port(), "POST /admintool/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Content-Type: application/x-www-form-urlencoded\r\n"
                                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(a.head.rfind(size > (16 << 10) ? "HTTP/1.1 413 " : "HTTP/1.1 302 ", 0), 0u) << size << "\n" << a.head;
  }
}

// Whether the server has closed or reset the connection, seen without
// taking what it still holds for the client.
bool closedByServer(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP));
}

// Clients that take their answers slower than the minimum rate (never, or
// a few bytes now and then) fill the cap; a new client is answered all the
// same once they have been under the rate for a while, and each of them is
// dropped after a window, while the peer time-out would wait far longer.
TEST_F(Admission, SlowReadersMakeRoomForNewClients) {
  const size_t cap = 8;
  // waitUntil scales its limits itself.
  const auto window = 2s;
  server.httpServer().setMaxConnections(cap);
  server.httpServer().setRateWindow(scaled(window));
  server.httpServer().setPeerTimeout(10min);
  std::string pipelined;
  for (int i = 0; i < 100; ++i) {
    pipelined += "GET /static/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n\r\n";
  }
  std::vector<int> slow;
  for (size_t i = 0; i < cap; ++i) {
    int fd = connectSmall(server.port(), 4096);
    ASSERT_GE(fd, 0);
    sendWhatFits(fd, pipelined);
    slow.push_back(fd);
  }
  // Half of them take a few bytes now and then, a quarter of the minimum
  // rate: never silent for long.
  auto last = std::chrono::steady_clock::now();
  auto trickle = [&] {
    if (std::chrono::steady_clock::now() - last < 250ms) return;
    last = std::chrono::steady_clock::now();
    char buf[64];
    for (size_t i = 0; i < slow.size(); i += 2) (void)::recv(slow[i], buf, sizeof buf, MSG_DONTWAIT);
  };
  // Every one of them is stuck writing: a connection between two of its
  // requests would count as idle and make room by itself.
  auto busySince = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] {
    if (server.httpServer().busyConnections() < cap) busySince = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - busySince >= 300ms;
  }, 30s));
  EXPECT_TRUE(waitUntil([&] {
    trickle();
    return newClientAnswered(server.port());
  }, 3 * window));
  // The server holds none of them any more (the one closed to make room
  // went first).
  EXPECT_TRUE(waitUntil([&] {
    trickle();
    return server.httpServer().openConnections() == 0;
  }, 3 * window + 5s)) << server.httpServer().openConnections() << " still open";
  for (int fd : slow) ::close(fd);
}

// The rate bounds a pace, not a size: a client that reads a large page
// steadily on a slow link gets all of it over many windows; one that takes
// only a few bytes now and then is dropped, though never silent for the
// peer time-out.
TEST_F(Admission, ASteadyReaderOnASlowLinkGetsAllOfALargePage) {
  const auto window = 1s;  // as waitUntil scales it
  server.httpServer().setRateWindow(scaled(window));
  server.httpServer().setPeerTimeout(10min);
  // The page is many times what the buffers on the way hold.
  server.httpServer().setSendBuffer(16 << 10);
  constexpr size_t kPage = 256 << 10;
  constexpr size_t kPace = 64 << 10;  // bytes a second
  const std::string get = "GET /test/big?size=" + std::to_string(kPage) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          cookie_ + "\r\n";
  int trickling = connectSmall(server.port(), 4096);
  int steady = connectSmall(server.port(), 16384);
  ASSERT_GE(trickling, 0);
  ASSERT_GE(steady, 0);
  receiveTimeout(steady, scaled(30s));
  ::send(trickling, get.data(), get.size(), MSG_NOSIGNAL);
  ::send(steady, get.data(), get.size(), MSG_NOSIGNAL);
  std::string got = receiveUntil(steady, "\r\n\r\n");
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  size_t body = got.size() - (got.find("\r\n\r\n") + 4);
  bool tricklerDropped = false;
  const auto start = std::chrono::steady_clock::now();
  char buf[4096];
  while (body < kPage) {
    // The reader's own pace: a slice of the link every 20 ms.
    std::this_thread::sleep_for(20ms);
    const size_t slice = kPace / 50;
    ssize_t n = ::recv(steady, buf, std::min(slice, sizeof buf), 0);
    if (n <= 0) break;
    body += static_cast<size_t>(n);
    char few[8];
    if (!tricklerDropped) {
      ssize_t t = ::recv(trickling, few, sizeof few, MSG_DONTWAIT);
      tricklerDropped = t == 0 || (t < 0 && errno == ECONNRESET);
    }
  }
  EXPECT_EQ(body, kPage) << "after " << (std::chrono::steady_clock::now() - start) / 1ms << " ms";
  EXPECT_TRUE(tricklerDropped || waitUntil([&] { return closedByServer(trickling); }, 3 * window));
  ::close(trickling);
  ::close(steady);
}

// Clients from `addresses` source addresses (127.0.0.2 on) that each
// pipeline `request` a hundred times and take their answers at `pace`
// bytes a second, connecting again a moment after they are dropped, until
// the object goes.
class PipeliningReaders {
 public:
  PipeliningReaders(int port, size_t clients, int addresses, const std::string& request, size_t pace)
      : port_(port), addresses_(addresses), pace_(pace), fds_(clients, -1), answered_(clients, false) {
    for (int i = 0; i < 100; ++i) pipelined_ += request;
    thread_ = std::thread([this] { run(); });
  }
  // The clients whose connection has begun to bring them an answer.
  size_t reading() const { return reading_.load(); }
  ~PipeliningReaders() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  static constexpr auto kTick = 100ms;
  void run() {
    for (int tick = 0; !stop_; ++tick) {
      const auto next = std::chrono::steady_clock::now() + kTick;
      for (size_t i = 0; i < fds_.size(); ++i) {
        int& fd = fds_[i];
        if (fd < 0) {
          // A dropped client comes back, though not every tick.
          if (tick % 5 != 0) continue;
          const std::string source = "127.0.0." + std::to_string(2 + i % static_cast<size_t>(addresses_));
          fd = connectFrom(source.c_str(), port_, 4096);
          if (fd >= 0) sendWhatFits(fd, pipelined_);
          continue;
        }
        char buf[4096];
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, pace_ / 10), MSG_DONTWAIT);
        if (n > 0 && !answered_[i]) {
          answered_[i] = true;
          ++reading_;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fd);
          fd = -1;
          if (answered_[i]) --reading_;
          answered_[i] = false;
        }
      }
      std::this_thread::sleep_until(next);  // the clients' own pace
    }
  }

  int port_;
  int addresses_;
  size_t pace_;
  std::string pipelined_;
  std::vector<int> fds_;  // touched by the thread alone until it ends
  std::vector<bool> answered_;  // likewise
  std::atomic<size_t> reading_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Readers that take their answers at 2 KB/s, above the minimum rate (a
// rate floor always has a just-above), hold only what their addresses'
// shares allow: from one address a quarter of the cap, and from four all
// of it, and then a new client from another address takes a connection of
// the address that holds the most. Each probe is answered at once, and a
// client reading a large page steadily from an address of its own gets all
// of it meanwhile.
TEST_F(Admission, ReadersAboveTheRateFromAFewAddressesLeaveRoomForOthers) {
  // Neither the time-out nor the rate drops them while the probes run.
  server.httpServer().setPeerTimeout(10min);
  const std::string app = "GET /static/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n\r\n";
  constexpr size_t kPage = 2u << 20;
  const std::string big = "GET /test/big?size=" + std::to_string(kPage) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          cookie_ + "Connection: close\r\n\r\n";
  struct Case {
    size_t cap;
    size_t readers;
    int addresses;
  };
  const Case cases[] = {{52, 64, 1}, {52, 64, 4}, {244, 250, 1}, {244, 250, 4}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.readers) + " readers from " + std::to_string(c.addresses) +
                             " addresses at a cap of " + std::to_string(c.cap);
    server.httpServer().setMaxConnections(c.cap);
    const size_t share = std::min(std::max(c.cap / Server::kAddressShare, Server::kMinAddressShare), c.cap);
    const size_t held = std::min(c.cap, share * static_cast<size_t>(c.addresses));
    {
      PipeliningReaders readers(server.port(), c.readers, c.addresses, app, 2048);
      // The held connections have their answers under way: one whose first
      // answer is still being made is a handler at work, never cut. (A
      // client the server dropped may still be reading what it was sent.)
      ASSERT_TRUE(waitUntil(
          [&] { return server.httpServer().openConnections() == held && readers.reading() >= held; }, 60s))
          << name << ": " << server.httpServer().openConnections() << " open, " << readers.reading() << " reading";

      int steady = connectFrom("127.0.0.100", server.port(), 16384);
      ASSERT_GE(steady, 0) << name;
      receiveTimeout(steady, scaled(30s));
      ::send(steady, big.data(), big.size(), MSG_NOSIGNAL);
      size_t body = 0;
      std::thread reader([&] {
        std::string head = receiveUntil(steady, "\r\n\r\n");
        if (head.rfind("HTTP/1.1 200", 0) != 0) return;
        body = head.size() - (head.find("\r\n\r\n") + 4);
        char buf[4096];
        while (body < kPage) {
          std::this_thread::sleep_for(10ms);  // the reader's own pace: under 400 KB/s
          ssize_t n = ::recv(steady, buf, sizeof buf, 0);
          if (n <= 0) break;
          body += static_cast<size_t>(n);
        }
      });
      for (int probe = 0; probe < 5; ++probe) {
        int fd = connectFrom("127.0.0.200", server.port());
        ASSERT_GE(fd, 0) << name;
        receiveTimeout(fd, scaled(2s));
        const std::string get = "GET /focus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
        std::string got = receiveUntil(fd, "\r\n\r\n");
        ::close(fd);
        EXPECT_EQ(got.rfind("HTTP/1.1 204", 0), 0u) << name << ", probe " << probe << ": " << got.substr(0, 60);
      }
      reader.join();
      ::close(steady);
      EXPECT_EQ(body, kPage) << name;
    }
    ASSERT_TRUE(waitUntil([&] { return server.httpServer().openConnections() == 0; }, 30s)) << name;
  }
}

// The status of a request sent whole on a connection of its own, its
// answer's head read; 0 when none came.
int statusOf(int port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return 0;
  receiveTimeout(fd, scaled(30s));
  sendWhatFits(fd, request);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string got = receiveUntil(fd, "\r\n\r\n");
  ::close(fd);
  return got.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(got.substr(9, 3)) : 0;
}

// The requests in flight share one memory budget: a body is taken out of it
// before a byte is read, a streamed answer while its reader takes it; past
// the budget a new request is answered 503 at once, a body that does not
// fit in what is left is refused unread, and what was held comes back with
// the request that held it.
TEST_F(Admission, PastTheMemoryBudgetNewRequestsAreAnswered503) {
  struct Restore {
    ~Restore() { RequestMemory::setBudget(0); }
  } restore;
  constexpr size_t kBudget = 1 << 20;
  RequestMemory::setBudget(kBudget);
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  auto post = [&](size_t size) {
    const std::string body = "a=" + std::string(size - 2, 'x');
    return "POST /test/private HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ + form +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string focus = "GET /focus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // A request gives its share back once its thread is done with it, which
  // may be just after its client has read the answer.
  auto given = [] { return waitUntil([] { return RequestMemory::used() == 0; }, 30s); };
  ASSERT_TRUE(given()) << RequestMemory::used();  // the sign-in's
  EXPECT_EQ(statusOf(server.port(), post(kBudget)), 200);
  EXPECT_EQ(ranHandlers.exchange(0), 1);
  EXPECT_TRUE(given()) << RequestMemory::used();
  // One byte past what is left: refused from its head, never invited.
  FirstAnswer over = answerToHead(server.port(), "POST /test/private HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ +
                                                     form + "Expect: 100-continue\r\nContent-Length: " +
                                                     std::to_string(kBudget + 1) + "\r\n\r\n");
  EXPECT_EQ(over.head.rfind("HTTP/1.1 503 ", 0), 0u) << over.head;
  EXPECT_TRUE(over.closed);
  {
    auto held = RequestMemory::take(kBudget / 2);
    EXPECT_EQ(statusOf(server.port(), post(kBudget / 2 + 1)), 503);
    EXPECT_EQ(statusOf(server.port(), post(kBudget / 2)), 200);
    auto rest = RequestMemory::take(kBudget / 2);
    EXPECT_EQ(statusOf(server.port(), focus), 503);
  }
  EXPECT_TRUE(given()) << RequestMemory::used();
  EXPECT_EQ(statusOf(server.port(), focus), 204);
  EXPECT_EQ(ranHandlers.load(), 1);

  // A report read by a client that takes nothing holds a share while it waits.
  RequestMemory::setBudget(RequestMemory::kStreamed);
  server.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
              "INSERT INTO goods(uuid, tenant_id, name, price, qty) "
              "SELECT 'g-' || i, 1, printf('Товар %05d', i), 1000 + i, 1000 FROM n");
  Client reports(server);
  reports.signInAs(server.addUser("reader", "reports"));
  const std::string get = "GET /reports/pricelist HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                          std::string(kSessionCookie) + "=" + reports.cookie(kSessionCookie) + "\r\n\r\n";
  int slow = connectSmall(server.port(), 4096);
  ASSERT_GE(slow, 0);
  ::send(slow, get.data(), get.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(waitUntil([] { return RequestMemory::used() >= RequestMemory::kStreamed; }, 30s));
  EXPECT_EQ(statusOf(server.port(), focus), 503);
  ::close(slow);
  EXPECT_TRUE(waitUntil([] { return RequestMemory::used() == 0; }, 30s)) << RequestMemory::used();
  EXPECT_EQ(statusOf(server.port(), focus), 204);
}

// The deadline bounds one answer whatever its pace: a reader that keeps
// well above the rate but would need longer than the deadline for the
// page is dropped once the deadline has passed.
TEST_F(Admission, AnAnswerNotTakenWithinItsDeadlineIsDropped) {
  server.httpServer().setRateWindow(scaled(1s));
  server.httpServer().setPeerTimeout(10min);
  server.httpServer().setSendBuffer(16 << 10);
  const auto deadline = scaled(2s);
  server.httpServer().setAnswerDeadline(deadline);
  constexpr size_t kPage = 4u << 20;  // a minute at the reader's pace
  const std::string get = "GET /test/big?size=" + std::to_string(kPage) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          cookie_ + "\r\n";
  int fd = connectSmall(server.port(), 16384);
  ASSERT_GE(fd, 0);
  receiveTimeout(fd, scaled(30s));
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  const auto start = std::chrono::steady_clock::now();
  size_t got = 0;
  char buf[4096];
  ssize_t n;
  // 64 KB/s: sixty-four times the minimum rate.
  while ((n = ::recv(fd, buf, 1280, 0)) > 0) {
    got += static_cast<size_t>(n);
    std::this_thread::sleep_for(20ms);  // the reader's own pace
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_LT(got, kPage);
  EXPECT_GE(took, deadline) << got << " bytes";
}

// With the descriptor table full, a connection that cannot be accepted is
// closed at once (not left waiting) and the log says so once a minute.
TEST_F(Admission, AConnectionThatCannotBeAcceptedIsClosedAndLogged) {
  ASSERT_TRUE(waitUntil([&] { return server.httpServer().openConnections() == 0; }, 10s));
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit: the server can open no
  // new one.
  int next = ::dup(0);
  ASSERT_GE(next, 0);
  ::close(next);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<bool> closed;
  for (int fd : clients) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    receiveTimeout(fd, scaled(10s));
    char b;
    ssize_t n = connected ? ::recv(fd, &b, 1, 0) : -1;
    closed.push_back(n == 0 || (n < 0 && errno == ECONNRESET));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : clients) ::close(fd);
  for (size_t i = 0; i < closed.size(); ++i) EXPECT_TRUE(closed[i]) << i;
  EXPECT_TRUE(waitForText(server.dataDir() + "/zazaviruvuz.log", "сервер: соединение не принято")) << log();
  EXPECT_EQ(count(log(), "соединение не принято"), 1u) << log();
  EXPECT_TRUE(newClientAnswered(server.port()));
}

}  // namespace
