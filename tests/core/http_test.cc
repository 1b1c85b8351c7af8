#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/http.h"
#include "core/middleware.h"
#include "harness/harness.h"
#include "harness/socket.h"
#include "harness/process.h"
#include "harness/text.h"

namespace {

using namespace testing_zz;
using namespace std::chrono_literals;

// Runs the router on a request built by hand; answers "pattern|params".
struct Routed {
  int status;
  std::string body;
};

Routed route(const Router& r, const std::string& method, const std::string& target) {
  httplib::Request raw;
  raw.method = method;
  raw.target = target;
  raw.path = target.substr(0, target.find('?'));
  Req req(raw, Body{});
  Res res;
  r.serve(req, res);
  return {res.status == -1 ? 200 : res.status, res.body};  // the server fills in 200 later
}

Router sampleRouter() {
  Router r;
  auto named = [](std::string name) {
    return [name](Req& q, Res& s) {
      std::string body = name;
      for (const char* p : {"id", "table", "line", "name"}) {
        if (!q.param(p).empty()) body += std::string("|") + p + "=" + q.param(p);
      }
      s.set_content(body, "text/plain");
    };
  };
  for (const char* p : {"GET /{$}", "GET /static/", "GET /goods", "GET /goods/new", "GET /goods/{id}",
                        "POST /goods/save", "GET /goods/export", "POST /goods/{id}/toggle",
                        "GET /refs/{table}", "POST /refs/{table}/save",
                        "POST /docs/{id}/line/{line}/delete", "GET /docs/{id}", "GET /a/{$}", "/any"}) {
    r.handle(p, named(p));
  }
  return r;
}

TEST(Router, MostSpecificPatternWins) {
  Router r = sampleRouter();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "GET /{$}"},
      {"GET", "/goods", 200, "GET /goods"},
      {"GET", "/goods/new", 200, "GET /goods/new"},
      {"GET", "/goods/export", 200, "GET /goods/export"},
      {"GET", "/goods/42", 200, "GET /goods/{id}|id=42"},
      {"GET", "/goods/42?x=1", 200, "GET /goods/{id}|id=42"},
      {"HEAD", "/goods/42", 200, "GET /goods/{id}|id=42"},
      {"POST", "/goods/7/toggle", 200, "POST /goods/{id}/toggle|id=7"},
      {"POST", "/goods/save", 200, "POST /goods/save"},
      {"GET", "/refs/units", 200, "GET /refs/{table}|table=units"},
      {"POST", "/refs/units/save", 200, "POST /refs/{table}/save|table=units"},
      {"POST", "/docs/3/line/9/delete", 200, "POST /docs/{id}/line/{line}/delete|id=3|line=9"},
      {"GET", "/static/app.css", 200, "GET /static/"},
      {"GET", "/static/icons/sale.png", 200, "GET /static/"},
      {"GET", "/a/", 200, "GET /a/{$}"},
      {"DELETE", "/any", 200, "/any"},
      // Unknown paths and wrong methods
      {"GET", "/a", 404, "404 page not found\n"},
      {"GET", "/a/b", 404, "404 page not found\n"},
      {"GET", "/goods/", 404, "404 page not found\n"},
      {"GET", "/goods/42/toggle", 405, "Method Not Allowed\n"},
      {"POST", "/goods", 405, "Method Not Allowed\n"},
      {"POST", "/", 405, "Method Not Allowed\n"},
      {"GET", "/nothing/here", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Routed got = route(r, c.method, c.target);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
  }
}

TEST(Http, QueryEscapingAndTargets) {
  EXPECT_EQ(queryEscape("/docs/5?x=1"), "%2Fdocs%2F5%3Fx%3D1");
  EXPECT_EQ(queryEscape("a b&ц"), "a+b%26%D1%86");
  EXPECT_EQ(unescape("a+b%26%D1%86%zz", true), "a b&ц%zz");
  struct Case {
    const char* target;
    bool safe;
  };
  for (const Case& c : {Case{"/goods", true}, Case{"/goods?x=1", true}, Case{"/", true},
                        Case{"", false}, Case{"//evil.example", false}, Case{"/\\evil.example", false},
                        Case{"http://evil.example", false}, Case{"goods", false},
                        Case{"/goods\r\nSet-Cookie: x", false}}) {
    EXPECT_EQ(safeTarget(c.target), c.safe) << c.target;
  }
  EXPECT_EQ(withField("/goods", "msg", "ok да"), "/goods?msg=ok+%D0%B4%D0%B0");
  EXPECT_EQ(withField("/goods?x=1", "msg", "a"), "/goods?x=1&msg=a");
}

TEST(Http, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  for (const Case& c : {Case{"127.0.0.1:8787", true}, Case{"localhost:8787", true}, Case{"LOCALHOST", true},
                        Case{"127.1.2.3", true}, Case{"[::1]:8787", true}, Case{"", true},
                        Case{"evil.example:8787", false}, Case{"192.168.0.5:8787", false},
                        Case{"127.0.0.1.evil.example", false}}) {
    EXPECT_EQ(loopbackHost(c.host), c.loopback) << c.host;
  }
  EXPECT_TRUE(isLoopbackListen("127.0.0.1:8787"));
  EXPECT_FALSE(isLoopbackListen("0.0.0.0:8787"));
  EXPECT_FALSE(isLoopbackListen(":8787"));
}

TEST(Http, BaseAddress) {
  EXPECT_EQ(baseAddress("127.0.0.1:8787"), "http://127.0.0.1:8787");
  EXPECT_EQ(baseAddress("0.0.0.0:9000"), "http://127.0.0.1:9000");
  EXPECT_EQ(baseAddress(":9000"), "http://127.0.0.1:9000");
  EXPECT_EQ(baseAddress("[::]:9000"), "http://127.0.0.1:9000");
  EXPECT_EQ(baseAddress("192.168.1.2:8787"), "http://192.168.1.2:8787");
}

// Handlers that ran, for requests that must never reach one.
std::atomic<int> handled{0};

// A server with a few test routes: one that waits, one that echoes the upload.
class Frame : public ::testing::Test {
 protected:
  static void routes(App& app, Router& r) {
    r.handle("POST /test/count", [](Req& q, Res& s) {
      ++handled;
      s.set_content("fields=" + std::to_string(q.postForm().size()) + " error=" + q.bodyError(), "text/plain");
    });
    r.handle("GET /test/throw", [](Req&, Res& s) {
      s.set_header("Set-Cookie", "half=done");
      throw std::runtime_error("secret detail 42");
    });
    r.handle("GET /test/throwany", [](Req&, Res&) { throw 42; });
    r.handle("GET /test/public", [](Req&, Res& s) {
      s.set_header("Cache-Control", "public, max-age=3600");
      s.set_content("page", "text/plain");
    });
    r.handle("GET /test/wait", [](Req& q, Res& s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(q.query("ms"))));
      s.set_content("waited", "text/plain");
    });
    // The pages that take files answer a body over a limit themselves.
    const Router::Facts page{.body = Router::BodyErrors::Page};
    r.handle("POST /test/upload", [](Req& q, Res& s) {
      std::string out;
      for (const Upload* u : q.files("file")) {
        auto bytes = u->bytes();
        out += u->filename + ":" + std::to_string(u->size) + ":" + (u->tempPath.empty() ? "mem" : "disk") +
               ":" + std::to_string(bytes ? bytes->size() : 0) + ";";
      }
      out += "note=" + q.form("note");
      s.set_content(out, "text/plain");
    }, page);
    r.handle("POST /test/bodyerror", [](Req& q, Res& s) {
      ++handled;
      s.set_content("error=" + q.bodyError(), "text/plain");
    }, page);
    r.handle("POST /test/form", [](Req& q, Res& s) {
      s.set_content(q.form("a") + "|" + q.form("b") + "|" + q.query("a"), "text/plain");
    });
    r.handle("GET /test/changes", [](Req&, Res& s) { s.set_content("changed", "text/plain"); },
             {.kind = Router::Kind::Changes});
  }
  TestServer server{Mode::Main, routes};
};

TEST_F(Frame, AnonymousRequestsGoToTheSignInPage) {
  Client c(server);
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/docs/5?x=1", "/login?next=/docs/5?x=1"},
      {"GET", "/", "/login"},
      {"GET", "/logout", "/login"},
      {"GET", "/no/such/page", "/login?next=/no/such/page"},
      {"POST", "/docs/5/post", "/login"},
  };
  for (const Case& cs : cases) {
    Reply r = std::string(cs.method) == "GET" ? c.get(cs.target) : c.post(cs.target);
    EXPECT_EQ(r.status, 302) << cs.target;
    EXPECT_EQ(r.location(), cs.location) << cs.target;
  }
  // A token that names no session, and a session of an inactive user.
  c.setCookie("zazaviruvuz", "nosuchtoken");
  EXPECT_EQ(c.get("/goods").status, 302);
  int64_t id = server.addUser("gone", "journal");
  c.signInAs(id);
  ASSERT_TRUE(server.db().exec("UPDATE users SET active = 0 WHERE id = ?", {id}));
  EXPECT_EQ(c.get("/goods").location(), "/login?next=/goods");
}

// The client library decodes Location; read the header as sent.
TEST_F(Frame, SignInRedirectEscapesNext) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /docs/5?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_GT(::send(fd, req.data(), req.size(), 0), 0);
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_NE(got.find("Location: /login?next=%2Fdocs%2F5%3Fx%3D1\r\n"), std::string::npos) << got;
}

TEST_F(Frame, PublicPathsNeedNoSignIn) {
  Client c(server);
  EXPECT_EQ(c.get("/focus").status, 204);
  Reply css = c.get("/static/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("Cache-Control"), "no-cache");
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(c.get("/static/missing.css").status, 404);
  EXPECT_EQ(c.get("/static/../point.db").status, 404);
  Reply listing = c.get("/static/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("app.css"), std::string::npos);
}

TEST_F(Frame, SignedInUserGetsRouterAnswers) {
  Client c(server);
  c.signInAs(server.addUser("clerk", "journal"));
  EXPECT_EQ(c.get("/no/such/page").status, 404);
  EXPECT_EQ(c.post("/focus").status, 405);
  EXPECT_EQ(c.post("/test/wait").status, 405);
}

TEST_F(Frame, CrossSiteRequestsAreRefused) {
  Client c(server);
  c.signInAs(server.addUser("clerk", "journal"));
  std::string self = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    bool get;
    int status;
  };
  const Case cases[] = {
      {"no origin", {}, false, 200},
      {"same origin", {{"Origin", self}}, false, 200},
      {"same referer", {{"Referer", self + "/goods"}}, false, 200},
      {"other origin", {{"Origin", "http://evil.example"}}, false, 403},
      {"null origin", {{"Origin", "null"}}, false, 403},
      {"other referer", {{"Referer", "http://evil.example/page"}}, false, 403},
      {"other port", {{"Origin", "http://127.0.0.1:1"}}, false, 403},
      {"changing get from elsewhere", {{"Referer", "http://evil.example/"}}, true, 403},
      {"changing get from here", {{"Referer", self + "/"}}, true, 200},
  };
  for (const Case& cs : cases) {
    Reply r = cs.get ? c.get("/test/changes", cs.headers) : c.post("/test/form", {{"a", "1"}}, cs.headers);
    EXPECT_EQ(r.status, cs.status) << cs.name;
  }
  // A page that only reads may be linked from anywhere.
  EXPECT_EQ(c.get("/test/public", {{"Referer", "http://evil.example/"}}).status, 200);
  EXPECT_EQ(c.get("/test/public", {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
  // The window opens what it is sent to as if typed there: only this
  // computer may send it.
  EXPECT_EQ(c.get("/focus?go=/newdoc/sale", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(c.get("/focus?go=/newdoc/sale", {{"Referer", "http://evil.example/"}}).status, 403);
  EXPECT_EQ(c.get("/focus?go=/newdoc/sale").status, 204);
}

TEST_F(Frame, ForeignHostIsRefusedOnLoopback) {
  Client c(server);
  struct Case {
    const char* host;
    int status;
  };
  const Case cases[] = {
      {"evil.example:8787", 403},
      {"localhost:8787", 204},
      // Read as sent: a percent-encoding is no loopback name.
      {"%31%32%37.0.0.1", 403},
      {"127.0.0.1%3A8787", 403},
      {"%6cocalhost", 403},
  };
  for (const Case& cs : cases) EXPECT_EQ(c.get("/focus", {{"Host", cs.host}}).status, cs.status) << cs.host;
}

TEST_F(Frame, FormValuesComeFromBodyThenQuery) {
  Client c(server);
  c.signInAs(server.addUser("clerk", "journal"));
  Reply r = c.post("/test/form?a=fromquery&b=q", {{"a", "frombody"}});
  EXPECT_EQ(r.body, "frombody|q|fromquery");
  // A form far beyond the old 8 KB limit of the library still arrives.
  std::string big(200000, 'x');
  EXPECT_EQ(c.post("/test/form", {{"a", big}}).body, big + "||");
}

TEST_F(Frame, UploadsBeyondTheMemoryLimitSpillToDisk) {
  Client c(server);
  c.signInAs(server.addUser("clerk", "journal"));
  std::string small(1000, 'a');
  std::string large((32 << 20) + 1000, 'b');
  httplib::MultipartFormDataItems items = {
      {"file", small, "small.txt", "text/plain"},
      {"file", large, "large.bin", "application/octet-stream"},
      {"note", "привет", "", ""},
  };
  Reply r = c.postMultipart("/test/upload", items);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "small.txt:1000:mem:1000;large.bin:" + std::to_string(large.size()) + ":disk:" +
                        std::to_string(large.size()) + ";note=привет");
}

// A body over a limit reaches the handler with its error, so the page can
// answer in its own words.
TEST_F(Frame, BodyOverALimitReachesTheHandlerWithItsError) {
  Client c(server);
  c.signInAs(server.addUser("clerk", "journal"));
  httplib::MultipartFormDataItems items = {{"note", std::string((10 << 20) + 10, 'x'), "", ""}};
  Reply r = c.postMultipart("/test/bodyerror", items);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "error=слишком большая форма");
}

TEST_F(Frame, IdleKeepAliveConnectionsAndALongPollDoNotDelayOthers) {
  // Ten idle keep-alive connections, as two browser windows leave them.
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    httplib::Client warm("127.0.0.1", server.port());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /focus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[512];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    idle.push_back(fd);
  }
  Client poller(server);
  poller.signInAs(server.addUser("poller", "journal"));
  const std::string wait = std::to_string(scaled(3000ms).count());
  auto longPoll = std::async(std::launch::async, [&] { return poller.get("/test/wait?ms=" + wait); });
  std::this_thread::sleep_for(scaled(100ms));  // the long poll in its handler (if not, it is still waiting)

  Client c(server);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.get("/focus").status, 204);
  // The new requests were answered while the long poll still waits.
  EXPECT_NE(longPoll.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(longPoll.get().body, "waited");
  for (int fd : idle) ::close(fd);
}


// ---- raw exchanges ----

using testing_zz::connectTo;

struct RawReply {
  int status = -1;  // -1: no answer (the server waited, or closed)
  std::string head;
  std::string body;
};

// Sends a request as written and reads one answer, keeping our side open:
// a server that waited for more of the request would not answer at all
// within the (generous) time-out.
RawReply exchange(int port, const std::string& request, bool closeWriting = false) {
  RawReply r;
  int fd = connectTo(port);
  if (fd < 0) return r;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (closeWriting) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  size_t want = std::string::npos;
  while (want == std::string::npos || got.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      want = end + 4 + (cl < end ? std::stoul(got.substr(cl + 16)) : 0);
    }
  }
  ::close(fd);
  size_t end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  r.status = std::stoi(got.substr(9, 3));
  r.head = got.substr(0, end);
  r.body = got.substr(end + 4);
  return r;
}

class Framing : public Frame {
 protected:
  void SetUp() override {
    Client c(server);
    c.signInAs(server.addUser("clerk", "journal"));
    cookie_ = "Cookie: zazaviruvuz=" + c.cookie("zazaviruvuz") + "\r\n";
    handled = 0;
  }
  std::string post(const std::string& path, const std::string& headers, const std::string& body = "",
                   const std::string& version = "HTTP/1.1") {
    return "POST " + path + " " + version + "\r\nHost: 127.0.0.1\r\n" + cookie_ + headers + "\r\n" + body;
  }
  std::string cookie_;
};

// A request body is framed by its Content-Length (or chunks); anything else
// is answered at once, and only a body read whole reaches a handler.
TEST_F(Framing, BodiesAreTakenOnlyAsTheirLengthSays) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // expected answer ("" when not checked)
    bool handled;
  };
  const Case cases[] = {
      {"no length: an empty body", post("/test/count", form), 200, "fields=0 error=", true},
      {"no length, bytes after the headers", post("/test/count", form, "a=1&b=2"), 200, "fields=0 error=", true},
      {"HTTP/1.0 without length", post("/test/count", form, "a=1", "HTTP/1.0"), 200, "fields=0 error=", true},
      {"multipart without length", post("/test/count", multipart), 200, "fields=0 error=", true},
      {"length as sent", post("/test/count", form + "Content-Length: 7\r\n", "a=1&b=2"), 200, "fields=2 error=",
       true},
      {"chunked", post("/test/count", form + "Transfer-Encoding: chunked\r\n", "7\r\na=1&b=2\r\n0\r\n\r\n"), 200,
       "fields=2 error=", true},
      {"negative length", post("/test/count", form + "Content-Length: -1\r\n", "a=1"), 400, "", false},
      {"length not a number", post("/test/count", form + "Content-Length: abc\r\n"), 400, "", false},
      {"length with a sign", post("/test/count", form + "Content-Length: +3\r\n", "a=1"), 400, "", false},
      {"length beyond 64 bits", post("/test/count", form + "Content-Length: 99999999999999999999999\r\n"), 400, "",
       false},
      {"two lengths", post("/test/count", form + "Content-Length: 3\r\nContent-Length: 4\r\n", "a=1"), 400, "",
       false},
      {"unknown transfer coding", post("/test/count", form + "Transfer-Encoding: gzip\r\n"), 400, "", false},
      {"chunked with a length", post("/test/count", form + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"),
       400, "", false},
      // Header values are read as sent, never percent-decoded.
      {"a percent-encoded length", post("/test/count", form + "Content-Length: %37\r\n", "a=1&b=2"), 400, "", false},
      {"a percent-encoded coding",
       post("/test/count", form + "Transfer-Encoding: %63hunked\r\n", "7\r\na=1&b=2\r\n0\r\n\r\n"), 400, "", false},
      // A head that is not "name: value" lines is answered before its body.
      {"a blank before the colon",
       post("/test/count", form + "Transfer-Encoding : chunked\r\n", "7\r\na=1&b=2\r\n0\r\n\r\n"), 400, "", false},
      {"a tab before the colon", post("/test/count", form + "Content-Length\t: 7\r\n", "a=1&b=2"), 400, "", false},
      {"a line without a colon", post("/test/count", form + "Content-Length 7\r\n", "a=1&b=2"), 400, "", false},
      {"a line that is only a colon", post("/test/count", form + ": 7\r\n", "a=1&b=2"), 400, "", false},
      {"a folded line", post("/test/count", form + "Content-Length: 7\r\n X-Folded: y\r\n", "a=1&b=2"), 400, "",
       false},
      {"a control character in a value", post("/test/count", form + "X-Note: a\x01" "b\r\nContent-Length: 3\r\n", "a=1"),
       400, "", false},
      {"a bare CR in a value", post("/test/count", form + "X-Note: a\rContent-Length: 3\r\n", "a=1"), 400, "", false},
      // Chunk sizes are plain hexadecimal; the data ends with CRLF.
      {"chunk sizes in capitals, with an extension",
       post("/test/count", form + "Transfer-Encoding: chunked\r\n", "0A;x=1\r\na=1&b=2&c=\r\n1 ;y\r\n3\r\n0\r\n\r\n"),
       200, "fields=3 error=", true},
      {"a chunk size with 0x",
       post("/test/count", form + "Transfer-Encoding: chunked\r\n", "0x7\r\na=1&b=2\r\n0\r\n\r\n"), 400, "", false},
      {"a chunk size with a sign",
       post("/test/count", form + "Transfer-Encoding: chunked\r\n", "+7\r\na=1&b=2\r\n0\r\n\r\n"), 400, "", false},
      {"a blank before a chunk size",
       post("/test/count", form + "Transfer-Encoding: chunked\r\n", " 7\r\na=1&b=2\r\n0\r\n\r\n"), 400, "", false},
      {"a chunk size of 17 digits",
       post("/test/count", form + "Transfer-Encoding: chunked\r\n", "00000000000000007\r\na=1&b=2\r\n0\r\n\r\n"), 400,
       "", false},
      {"chunk data without its CRLF",
       post("/test/count", form + "Transfer-Encoding: chunked\r\n", "3\r\na=1XX\r\n0\r\n\r\n"), 400, "", false},
      {"a request behind chunk data",
       post("/test/count", form + "Transfer-Encoding: chunked\r\n",
            "3\r\na=1" + post("/test/count", form + "Content-Length: 3\r\n", "b=2")),
       400, "", false},
      {"a trailer field after the last chunk",
       post("/test/count", form + "Transfer-Encoding: chunked\r\n", "3\r\na=1\r\n0\r\nX-T: 1\r\n\r\n"), 400, "", false},
      // Over the limit, never sent: a page that takes files answers it in
      // its own words, the frame answers for any other.
      {"form over the limit", post("/test/count", form + "Content-Length: 2000000000000\r\n"), 413,
       "413 Payload Too Large\n", false},
      {"upload over the limit of a page without files",
       post("/test/count", multipart + "Content-Length: 9000000000000\r\n"), 413, "", false},
      {"upload over the limit, with 100-continue",
       post("/test/count", multipart + "Expect: 100-continue\r\nContent-Length: 9000000000000\r\n"), 413, "",
       false},
      {"form over the limit on an upload page",
       post("/test/bodyerror", form + "Content-Length: 2000000000000\r\n"), 200, "error=слишком большая форма",
       true},
      {"upload over the limit on an upload page",
       post("/test/bodyerror", multipart + "Expect: 100-continue\r\nContent-Length: 9000000000000\r\n"), 200,
       "error=слишком большой файл", true},
  };
  for (const Case& c : cases) {
    handled = 0;
    RawReply r = exchange(server.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    EXPECT_EQ(handled.load() > 0, c.handled) << c.name;
  }
}

// An answer's writes are held until it ends, never while the server waits
// to read: a client that waits for "100 Continue" before it sends its body
// gets it, and requests sent together get their answers in order.
TEST_F(Framing, HeldWritesLeaveBeforeTheServerReads) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  // Only a server that held the interim answer would let this run out.
  timeval tv{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(
                 testing_zz::scaled(30s)).count()),
             0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto readUntil = [&](std::string& got, const std::string& end) {
    char buf[4096];
    while (got.find(end) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  const std::string head = post("/test/count", form + "Expect: 100-continue\r\nContent-Length: 3\r\n");
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  ASSERT_TRUE(readUntil(got, "\r\n\r\n"));
  EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << got;
  got.clear();
  // The body, and a second request behind it in the same send.
  const std::string rest = "a=1" + post("/test/count", form + "Content-Length: 7\r\n", "a=1&b=2");
  ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(readUntil(got, "fields=1 error="));
  ASSERT_TRUE(readUntil(got, "fields=2 error="));
  EXPECT_LT(got.find("fields=1"), got.find("fields=2"));
  EXPECT_EQ(testing_zz::count(got, "HTTP/1.1 200"), 2u);
  ::close(fd);
}

// A client that goes away in the middle of its body must not have the
// request carried out later (a scan row appearing after its page was gone).
TEST_F(Framing, ABodyCutShortIsNotActedOn) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
  for (const std::string& request :
       {post("/test/count", form + "Content-Length: 100\r\n", "a=1&b=2"),
        post("/test/count", multipart + "Content-Length: 500\r\n",
             "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n")}) {
    handled = 0;
    RawReply r = exchange(server.port(), request, true);
    EXPECT_EQ(handled.load(), 0) << request;
    EXPECT_TRUE(r.status == 400 || r.status == -1) << r.head;
  }
  // The next request on a fresh connection is served as ever.
  EXPECT_EQ(exchange(server.port(), post("/test/count", form + "Content-Length: 3\r\n", "a=1")).body,
            "fields=1 error=");
}

TEST_F(Frame, SignedInAnswersAreNeverCached) {
  Client c(server);
  c.signInAs(server.addUser("clerk", "persons,passport_view"));
  // A page, a page that asked for caching itself, a router answer, an
  // attachment download.
  std::string dir = server.dataDir() + "/attachments/p1";
  std::filesystem::create_directories(dir);
  { std::ofstream(dir + "/passport.jpg") << "\xFF\xD8\xFF\xE0 not really a picture"; }
  auto att = server.db().exec(
      "INSERT INTO attachments(tenant_id, person_id, filename, path) VALUES (1, 1, 'passport.jpg', "
      "'p1/passport.jpg')");
  ASSERT_TRUE(att);
  for (const std::string& path : {std::string("/goods"), std::string("/test/public"), std::string("/no/such"),
                                  "/attachments/" + std::to_string(att->lastInsertId)}) {
    Reply r = c.get(path);
    EXPECT_NE(r.status, 302) << path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << path;
    EXPECT_EQ(r.headers.count("Cache-Control"), 1u) << path;
  }
  // Static files keep revalidation; they are the same for everyone.
  EXPECT_EQ(c.get("/static/app.css").header("Cache-Control"), "no-cache");
}

TEST_F(Frame, AnExceptionInAHandlerIsTheErrorPage) {
  Client c(server);
  c.signInAs(server.addUser("clerk", "journal"));
  const std::string log = server.dataDir() + "/zazaviruvuz.log";
  for (const char* path : {"/test/throw", "/test/throwany"}) {
    Reply r = c.get(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(r.body.find("<p class=\"err big\">Внутренняя ошибка программы."), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<span class=\"login\">clerk</span>"), std::string::npos) << "inside the frame";
    EXPECT_EQ(r.body.find("secret detail"), std::string::npos) << path;
    EXPECT_EQ(r.header("Set-Cookie"), "") << "what the handler set is dropped";
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find("secret"), std::string::npos) << name;
      EXPECT_NE(name, "EXCEPTION_WHAT");
    }
  }
  EXPECT_TRUE(waitForText(log, "GET /test/throw — исключение: secret detail 42")) << readFile(log);
}

// The case that once answered a bare 500 with the exception's text in a
// header: a goods attribute that is not UTF-8 cannot be written as JSON.
TEST_F(Frame, InvalidUTF8InAGoodsAttributeIsNoLeak) {
  Client c(server);
  c.signInAs(server.addUser("clerk", "goods_edit"));
  int64_t iphone = *server.db().scalar("SELECT id FROM categories WHERE name = 'iPhone' AND tenant_id = 1");
  int64_t unit = *server.db().scalar("SELECT min(id) FROM units WHERE tenant_id = 1");
  int64_t before = *server.db().scalar("SELECT count(*) FROM goods");
  Reply r = c.post("/goods/save", {{"id", "0"},
                                   {"category_id", std::to_string(iphone)},
                                   {"condition", "used"},
                                   {"name", "Телефон"},
                                   {"price", "1"},
                                   {"unit_id", std::to_string(unit)},
                                   {"attr_model", "\xFF\xFE"},
                                   {"attr_storage", "128"},
                                   {"attr_color", "x"}});
  // Answered as an error page (500 unless the card learns to refuse it).
  ASSERT_TRUE(r.status == 500 || r.status == 400) << r.status;
  EXPECT_NE(r.body.find("<p class=\"err big\">"), std::string::npos) << r.body;
  if (r.status == 500) {
    EXPECT_NE(r.body.find("Внутренняя ошибка программы."), std::string::npos);
  }
  for (const auto& [name, value] : r.headers) {
    EXPECT_EQ(value.find("json"), std::string::npos) << name << ": " << value;
    EXPECT_NE(name, "EXCEPTION_WHAT");
  }
  EXPECT_EQ(*server.db().scalar("SELECT count(*) FROM goods"), before) << "nothing stored";
}

std::string gunzip(const std::string& data) {
  httplib::detail::gzip_decompressor gz;
  std::string out;
  gz.decompress(data.data(), data.size(), [&](const char* p, size_t n) {
    out.append(p, n);
    return true;
  });
  return out;
}

// Static files are compressed once and validated by an ETag: a browser that
// revalidates ("no-cache") gets 304 instead of the file again.
TEST_F(Frame, StaticFilesRevalidateAndComeCompressed) {
  httplib::Client raw("127.0.0.1", server.port());
  raw.set_read_timeout(scaled(60s));
  raw.set_decompress(false);
  const std::string source = sourceFile("static/app.js");
  ASSERT_FALSE(source.empty());

  auto plain = raw.Get("/static/app.js", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, source);
  EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
  std::string etag = plain->get_header_value("ETag");
  EXPECT_FALSE(etag.empty());
  EXPECT_EQ(plain->get_header_value("Vary"), "Accept-Encoding");

  auto gz = raw.Get("/static/app.js", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
  EXPECT_LT(gz->body.size(), source.size() / 2);
  EXPECT_EQ(gunzip(gz->body), source);
  EXPECT_EQ(gz->get_header_value("ETag"), etag) << "one validator for both forms";
  EXPECT_EQ(gz->get_header_value("Cache-Control"), "no-cache");
  auto again = raw.Get("/static/app.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(again->body, gz->body);

  // Codings refused with q=0 are not used; nor is brotli ever produced.
  auto refused = raw.Get("/static/app.js", {{"Accept-Encoding", "br, gzip;q=0"}});
  EXPECT_EQ(refused->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(refused->body, source);

  struct Case {
    std::string ifNoneMatch;
    int status;
  };
  for (const Case& c : {Case{etag, 304}, Case{"W/\"other\", " + etag, 304}, Case{"*", 304},
                        Case{"W/\"other\"", 200}}) {
    auto r = raw.Get("/static/app.js", {{"If-None-Match", c.ifNoneMatch}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.ifNoneMatch;
    if (c.status == 304) {
      EXPECT_EQ(r->body, "");
      EXPECT_EQ(r->get_header_value("ETag"), etag);
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
    }
  }
  // A picture is sent as it is.
  auto png = raw.Get("/static/icons/sale.png", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(png->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(png->body, sourceFile("static/icons/sale.png"));
  // Pages are never compressed by the library on its own.
  auto page = raw.Get("/login", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(page->get_header_value("Content-Encoding"), "");
}

// A flood of idle connections must not lock the shop out: over the cap the
// connections idle longest are closed to make room.
TEST_F(Frame, AFloodOfIdleConnectionsNeverLocksThePagesOut) {
  size_t files = raiseFileLimit();
  ASSERT_GE(files, 1024u);
  const size_t cap = 200;
  // Both ends of every socket live in this process.
  const size_t flood = std::min<size_t>(3000, (files - 300) / 2);
  server.httpServer().setMaxConnections(cap);
  std::vector<int> idle;
  for (size_t i = 0; i < flood; ++i) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 0) {
      // Half of them after one answered request, as browsers leave them.
      std::string req = "GET /focus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
      char buf[512];
      ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0) << i;
    }
    idle.push_back(fd);
  }
  Client c(server);
  c.signInAs(server.addUser("clerk", "journal"));
  EXPECT_EQ(c.get("/goods").status, 200);
  EXPECT_EQ(c.get("/focus").status, 204);
  EXPECT_LE(server.httpServer().openConnections(), cap);
  // The first of them was closed by the server: it reads the end.
  pollfd p{idle.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char b;
  EXPECT_EQ(::recv(idle.front(), &b, 1, 0), 0);
  for (int fd : idle) ::close(fd);
}

TEST(Server, ConnectionCapFollowsTheFileLimit) {
  size_t files = raiseFileLimit();
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  Server s;
  ASSERT_TRUE(s.bind("127.0.0.1:0"));
  EXPECT_GE(s.maxConnections(), 64u);
  EXPECT_LE(s.maxConnections(), std::max<size_t>(64, files / 4));
}

// The cap leaves room for what the program keeps open and gives each
// connection a few files: at 70 files (prlimit --nofile=70) the program
// would otherwise accept connections it has no descriptors for.
TEST(Server, ConnectionCapLeavesRoomForTheProgramsOwnFiles) {
  struct Case {
    size_t files;
    size_t cap;
  };
  const Case cases[] = {
      {0, 1}, {Server::kFilesKept, 1}, {Server::kFilesKept + Server::kFilesPerConnection, 1}, {70, 5}, {1024, 244},
      {size_t{1} << 20, Server::kMaxConnections},
  };
  for (const Case& c : cases) EXPECT_EQ(Server::capForFiles(c.files), c.cap) << c.files;
}

// A stop asked for before serving began, or while it runs, is no failure.
TEST(Server, AStopIsNotAServingFailure) {
  for (bool early : {true, false}) {
    Server s;
    ASSERT_TRUE(s.bind("127.0.0.1:0"));
    if (early) s.stop();
    auto served = std::async(std::launch::async, [&] { return s.serve(); });
    if (!early) {
      // Serving has begun once a request is answered.
      httplib::Client c("127.0.0.1", s.port());
      waitUntil([&] { return static_cast<bool>(c.Get("/")); }, 5s, 10ms);
      s.stop();
    }
    ASSERT_EQ(served.wait_for(scaled(60s)), std::future_status::ready) << early;
    EXPECT_TRUE(served.get().ok()) << early;
  }
}

}  // namespace
