#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/http.h"
#include "core/middleware.h"
#include "harness/harness.h"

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

// A server with a few test routes: one that waits, one that echoes the upload.
class Frame : public ::testing::Test {
 protected:
  static void routes(App& app, Router& r) {
    r.handle("GET /test/wait", [](Req& q, Res& s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(q.query("ms"))));
      s.set_content("waited", "text/plain");
    });
    r.handle("POST /test/upload", [](Req& q, Res& s) {
      std::string out;
      for (const Upload* u : q.files("file")) {
        auto bytes = u->bytes();
        out += u->filename + ":" + std::to_string(u->size) + ":" + (u->tempPath.empty() ? "mem" : "disk") +
               ":" + std::to_string(bytes ? bytes->size() : 0) + ";";
      }
      out += "note=" + q.form("note");
      s.set_content(out, "text/plain");
    });
    r.handle("POST /test/bodyerror", [](Req& q, Res& s) {
      s.set_content("error=" + q.bodyError(), "text/plain");
    });
    r.handle("POST /test/form", [](Req& q, Res& s) {
      s.set_content(q.form("a") + "|" + q.form("b") + "|" + q.query("a"), "text/plain");
    });
    r.handle("GET /test/changes", [](Req&, Res& s) { s.set_content("changed", "text/plain"); },
             Router::Kind::Changes);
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
  EXPECT_EQ(c.get("/focus", {{"Referer", "http://evil.example/"}}).status, 204);
}

TEST_F(Frame, ForeignHostIsRefusedOnLoopback) {
  Client c(server);
  EXPECT_EQ(c.get("/focus", {{"Host", "evil.example:8787"}}).status, 403);
  EXPECT_EQ(c.get("/focus", {{"Host", "localhost:8787"}}).status, 204);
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
  auto longPoll = std::async(std::launch::async, [&] { return poller.get("/test/wait?ms=3000"); });
  std::this_thread::sleep_for(100ms);

  Client c(server);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.get("/focus").status, 204);
  // The new requests were answered while the long poll still waits.
  EXPECT_NE(longPoll.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(longPoll.get().body, "waited");
  for (int fd : idle) ::close(fd);
}

}  // namespace
