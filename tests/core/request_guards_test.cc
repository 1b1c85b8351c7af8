// The gates in front of every route: which Host names a listener answers,
// and which requests the cross-site guard lets through.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cctype>
#include <string>
#include <thread>

#include "app/program.h"
#include "core/log.h"
#include "core/middleware.h"
#include "core/settings.h"
#include "harness/harness.h"
#include "harness/socket.h"
#include "harness/wait.h"

namespace {

using namespace testing_zz;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(HostCheck, ANetworkListenerAnswersAddressesAndItsOwnNames) {
  const std::string machine = "kassa-1";
  struct Case {
    std::string host;
    bool answered;
  };
  const Case cases[] = {
      {"192.168.0.5:8787", true},
      {"10.0.0.1", true},
      {"127.0.0.1:8787", true},
      {"[fe80::1]:8787", true},
      {"[::1]", true},
      {"localhost:8787", true},
      {"LOCALHOST", true},
      {"kassa-1", true},
      {"KASSA-1:8787", true},
      {"", true},  // HTTP/1.0 sends no Host
      {"evil.example", false},
      {"evil.example:8787", false},
      {"192.168.0.5.evil.example", false},
      {"localhost.evil.example:8787", false},
      {"kassa-1.evil.example", false},
      {"kassa", false},
  };
  for (const Case& c : cases) EXPECT_EQ(lanHost(c.host, machine), c.answered) << c.host;
  // A computer without a name answers addresses and localhost only.
  EXPECT_FALSE(lanHost("kassa-1", ""));
}

// A Host is taken only when it is well formed: a check must never cut a
// malformed one down to a name it knows.
TEST(HostCheck, OnlyAWellFormedHostIsAnswered) {
  const std::string machine = "kassa-1";
  const std::string listed = "localhost,kassa-1,127.0.0.1";
  struct Case {
    std::string host;
    bool network;   // a listener on the shop's network answers it
    bool loopback;  // a loopback-only one does
    bool inList;    // it names an entry of `listed`
  };
  const Case cases[] = {
      {"localhost", true, true, true},
      {"127.0.0.1:8787", true, true, true},
      {"[::1]:8787", true, true, false},
      {"kassa-1:65535", true, false, true},
      {std::string("127.0.0.1\0evil", 14), false, false, false},
      {"127.0.0.1%00evil", false, false, false},
      {"localhost:evil", false, false, false},
      {"localhost:", false, false, false},
      {"localhost:8787:8787", false, false, false},
      {"localhost:99999", false, false, false},
      {"localhost:123456", false, false, false},
      {"[localhost]", false, false, false},
      {"[kassa-1]", false, false, false},
      {"[::1", false, false, false},
      {"[::1]8787", false, false, false},
      {"[::1]:", false, false, false},
      {"::1", false, false, false},
      {"local host", false, false, false},
      {"localhost/", false, false, false},
      {"user@localhost", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lanHost(c.host, machine), c.network) << c.host;
    EXPECT_EQ(loopbackHost(c.host), c.loopback) << c.host;
    EXPECT_EQ(listedHost(c.host, listed), c.inList) << c.host;
  }
}

TEST(HostCheck, NamesAreListedCommaSeparated) {
  struct Case {
    const char* host;
    const char* allowed;
    bool listed;
  };
  const Case cases[] = {
      {"shop.lan", "shop.lan", true},
      {"SHOP.LAN:8787", "shop.lan", true},
      {"shop-pc", " shop.lan , Shop-PC ", true},
      {"shop", "shop.lan,shop-pc", false},
      {"lan", "shop.lan", false},
      {"shop.lan.evil.example", "shop.lan", false},
      {"evil.example", "", false},
      {"evil.example", ",,", false},
      {"", "shop.lan", false},
  };
  for (const Case& c : cases) EXPECT_EQ(listedHost(c.host, c.allowed), c.listed) << c.host << " / " << c.allowed;
}

// The program on a loopback port whose Host check is that of a listener
// serving the shop's network: nothing leaves this computer.
class NetworkListener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Program::open(dir_.path(), Mode::Main);
    ASSERT_TRUE(p) << p.error();
    program_ = std::move(*p);
    ASSERT_TRUE(program_->listen("127.0.0.1:0", Program::Hosts::Network));
    port_ = program_->server().port();
    program_->buildRoutes();
    thread_ = std::thread([this] { (void)program_->serve(); });
    ASSERT_TRUE(waitUntil([this] { return status("127.0.0.1") > 0; }, std::chrono::seconds(15)));
  }
  void TearDown() override {
    if (program_) program_->stop();
    if (thread_.joinable()) thread_.join();
    program_.reset();
    logClose();
  }

  // The status of the sign-in page asked with this Host; 0 without answer.
  int status(const std::string& host) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/login", {{"Host", host}});
    return r ? r->status : 0;
  }

  TempDir dir_;
  std::unique_ptr<Program> program_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(NetworkListener, RefusesNamesItDoesNotKnow) {
  const std::string machine = machineName();
  ASSERT_FALSE(machine.empty());
  ASSERT_TRUE(setSetting(program_->db(), 0, kAllowedHostsKey, "kassa.lan, Shop-PC"));
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"192.168.0.5:8787", 200},
      {"localhost:8787", 200},
      {machine, 200},
      {upper(machine) + ":8787", 200},
      {"kassa.lan:8787", 200},
      {"shop-pc", 200},
      {"evil.example:8787", 403},
      {machine + ".evil.example", 403},
      {"kassa", 403},
      // Read as sent: a percent-encoding names nothing.
      {"%31%32%37.0.0.1", 403},
      {"127.0.0.1%3A8787", 403},
      {"192.168.0.5%3A8787", 403},
  };
  for (const Case& c : cases) EXPECT_EQ(status(c.host), c.status) << c.host;

  // A name added to the setting is answered at once.
  EXPECT_EQ(status("till.lan"), 403);
  ASSERT_TRUE(setSetting(program_->db(), 0, kAllowedHostsKey, "kassa.lan,till.lan"));
  EXPECT_EQ(status("till.lan"), 200);
  EXPECT_EQ(status("shop-pc"), 403);

  httplib::Client c("127.0.0.1", port_);
  auto refused = c.Get("/login", {{"Host", "evil.example"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "Неверный адрес сервера\n");
}

// Two Host headers that differ name no one server: refused, whichever
// comes first.
TEST_F(NetworkListener, RefusesTwoHostsThatDiffer) {
  struct Case {
    const char* hosts;
    const char* status;
  };
  const Case cases[] = {
      {"Host: localhost\r\nHost: localhost\r\n", "HTTP/1.1 200 "},
      {"Host: localhost\r\nHost: evil.example\r\n", "HTTP/1.1 403 "},
      {"Host: evil.example\r\nHost: localhost\r\n", "HTTP/1.1 403 "},
  };
  for (const Case& c : cases) {
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    receiveTimeout(fd, std::chrono::seconds(30));
    const std::string req = std::string("GET /login HTTP/1.1\r\n") + c.hosts + "Connection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string got = receiveUntil(fd, "\r\n\r\n");
    ::close(fd);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.hosts << got.substr(0, 100);
  }
}

TEST_F(NetworkListener, AnswersARequestWithoutHost) {
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /login HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 200 ") << got.substr(0, 200);
}

// The guard alone, over the headers a browser or a script sends.
TEST(CrossSiteGuard, JudgesTheBrowsersWordFirstThenOriginAndReferer) {
  const std::string self = "http://127.0.0.1:8787";
  struct Case {
    const char* name;
    httplib::Headers headers;
    bool passes;
  };
  const Case cases[] = {
      {"a script: no header at all", {}, true},
      {"typed address or own window", {{"Sec-Fetch-Site", "none"}}, true},
      {"own page", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", self}}, true},
      {"own page, link", {{"Sec-Fetch-Site", "same-origin"}, {"Referer", self + "/goods"}}, true},
      {"another site, Referer suppressed", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"another port of this host", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"another site with its Referer", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://evil.example/"}}, false},
      {"an unknown word", {{"Sec-Fetch-Site", "elsewhere"}}, false},
      {"own word, foreign Origin", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}}, false},
      {"typed, foreign Referer", {{"Sec-Fetch-Site", "none"}, {"Referer", "http://evil.example/"}}, false},
      {"older browser, foreign Origin", {{"Origin", "http://evil.example"}}, false},
      {"older browser, own Origin", {{"Origin", self}}, true},
      {"older browser, another port", {{"Origin", "http://127.0.0.1:8788"}}, false},
      {"older browser, own Referer", {{"Referer", self + "/docs/1"}}, true},
      // Each is sent once; two that differ are refused whichever comes first.
      {"the browser's word twice alike", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"own word, then another site's",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", self}}, false},
      {"typed, then another site's", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"own Origin twice", {{"Origin", self}, {"Origin", self}}, true},
      {"own Origin, then another", {{"Origin", self}, {"Origin", "http://evil.example"}}, false},
      {"own Referer, then another", {{"Referer", self + "/"}, {"Referer", "http://evil.example/"}}, false},
  };
  for (const Case& c : cases) {
    httplib::Request raw;
    raw.method = "GET";
    raw.path = "/docs/1";
    raw.target = "/docs/1?add=1";
    raw.headers = c.headers;
    raw.headers.emplace("Host", "127.0.0.1:8787");
    Req req(raw, Body{});
    Res res;
    EXPECT_EQ(sameSite(req, res), c.passes) << c.name;
    if (!c.passes) {
      EXPECT_EQ(res.status, 403) << c.name;
      EXPECT_EQ(res.body, "Запрос с другого сайта отклонён\n") << c.name;
    }
  }
}

}  // namespace
