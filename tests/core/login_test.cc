// Sign-in by password and by one-time code, sessions and sign-out, through
// the real server; the vendor's service is a fake on 127.0.0.1 that signs
// its passes with a key made here.
#include <gtest/gtest.h>
#include <signal.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/device_token.h"
#include "core/login.h"
#include "core/middleware.h"
#include "core/password.h"
#include "core/session_token.h"
#include "harness/guessers.h"
#include "harness/harness.h"
#include "harness/socket.h"
#include "harness/text.h"
#include "harness/process.h"

namespace {

using namespace testing_zz;

const char* const kNoLink =
    "нет связи с сервером Selvantteam — проверьте интернет или войдите по логину и паролю";
const char* const kBadAnswer = "сервер Selvantteam не ответил, попробуйте ещё раз";
const char* const kBadSignature = "подпись сервера не сходится";
const char* const kNotThisPass = "пропуск не для этого входа";
const char* const kCodeNote = "Если этот номер есть среди сотрудников, на него отправлен код.";

using testing_zz::has;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- keys ----

EVP_PKEY* newRSA() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) throw std::runtime_error("EVP_RSA_gen");
  return key;
}
// The vendor's signing key and a stranger's, made once per test program.
EVP_PKEY* vendorKey() {
  static EVP_PKEY* key = newRSA();
  return key;
}
EVP_PKEY* strangerKey() {
  static EVP_PKEY* key = newRSA();
  return key;
}

std::string publicPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// RSASSA-PKCS1-v1_5 over SHA-256, in Base64.
std::string sign(EVP_PKEY* key, const std::string& text) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return base64(sig);
}

std::string passText(const std::string& phone, const std::string& point, int64_t ts) {
  return json{{"Phone", phone}, {"Point", point}, {"TS", ts}}.dump();
}

// ---- the fake vendor service ----

class FakeVendor {
 public:
  // The body answered to one request.
  using Answer = std::function<std::string(const json& request)>;

  explicit FakeVendor(const char* host = "127.0.0.1") : host_(host) {
    srv_.Post(kOtpPath, [this](const httplib::Request& q, httplib::Response& s) {
      json request = json::parse(q.body, nullptr, false);
      Answer answer;
      {
        std::unique_lock<std::mutex> lock(mu_);
        requests_.push_back(request);
        contentTypes_.push_back(q.get_header_value("Content-Type"));
        answer = answer_;
        ++waiting_;
        // A slow service (a cut uplink) answers late, or when it stops.
        released_.wait_for(lock, slow_, [this] { return stopping_; });
        --waiting_;
      }
      s.set_content(answer ? answer(request) : standard(request), "application/json");
    });
    port_ = srv_.bind_to_any_port(host_);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    waitUntil([this] { return srv_.is_running(); }, std::chrono::seconds(15), std::chrono::milliseconds(2));
  }
  ~FakeVendor() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    released_.notify_all();
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }
  void answer(Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<json> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Answers each request this long after it came.
  void slow(std::chrono::seconds late) {
    std::lock_guard<std::mutex> lock(mu_);
    slow_ = late;
  }
  // Requests waiting for their answer now.
  int waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }
  std::vector<std::string> contentTypes() {
    std::lock_guard<std::mutex> lock(mu_);
    return contentTypes_;
  }

  // A code is "sent"; a verification gets a pass for the asking phone and
  // installation, issued now.
  static std::string standard(const json& request) {
    if (request.value("act", "") == "code") return json{{"note", "Код отправлен в SMS"}}.dump();
    std::string pass = passText(request.value("phone", ""), request.value("point", ""), unixNow());
    return json{{"pass", pass}, {"sig", sign(vendorKey(), pass)}}.dump();
  }

 private:
  std::string host_;
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Answer answer_;                          // guarded by mu_
  std::chrono::seconds slow_{0};           // guarded by mu_
  int waiting_ = 0;                        // guarded by mu_
  bool stopping_ = false;                  // guarded by mu_
  std::condition_variable released_;
  std::vector<json> requests_;             // guarded by mu_
  std::vector<std::string> contentTypes_;  // guarded by mu_
};

// ---- fixtures ----

class SignIn : public ::testing::Test {
 protected:
  // The throttle lives in the process, beyond one server.
  SignIn() {
    loginThrottle().clear();
    codeThrottle().clear();
    codeCheckThrottle().clear();
  }
  TestServer server;

  int64_t sessions() { return *server.db().scalar("SELECT count(*) FROM sessions"); }
  std::string hashOf(int64_t id) {
    auto row = server.db().queryRow("SELECT pass_hash FROM users WHERE id = ?", {id});
    return (*row)->s(0);
  }
  Reply signIn(Client& c, const std::string& login, const std::string& password, const std::string& next = "") {
    return c.post("/login", {{"login", login}, {"password", password}, {"next", next}});
  }
};

// The sign-in page's form: which one, and the error line.
struct PageMode {
  bool password;
  bool code;
  bool error;
};
PageMode modeOf(const std::string& body) {
  return {has(body, "action=\"/login\""), has(body, "name=\"act\" value=\"verify\""), has(body, "<p class=\"err\">")};
}

TEST_F(SignIn, PageModeFollowsTheQuery) {
  Client c(server);
  const std::string wrong = "Неверный логин или пароль";
  struct Case {
    const char* target;
    bool password;
    std::string error;  // the error line's text, "" for none
  };
  const Case cases[] = {
      {"/login", false, ""},
      {"/login?pw=1", true, ""},
      {"/login?e=1", true, wrong},
      {"/login?pw=", false, ""},
      {"/login?e=", false, ""},
      // The throttle's answer says to wait, never that the password was wrong.
      {"/login?wait=7", true, "слишком много попыток, подождите 7 с"},
      {"/login?wait=30&e=1", true, "слишком много попыток, подождите 30 с"},
      // Waits the throttle never asks are not shown.
      {"/login?wait=31", false, ""},
      {"/login?wait=0", false, ""},
      {"/login?wait=-5", false, ""},
      {"/login?wait=soon", false, ""},
  };
  for (const Case& cs : cases) {
    Reply r = c.get(cs.target);
    ASSERT_EQ(r.status, 200) << cs.target;
    PageMode m = modeOf(r.body);
    EXPECT_EQ(m.password, cs.password) << cs.target;
    EXPECT_FALSE(m.code) << cs.target;
    EXPECT_EQ(m.error, !cs.error.empty()) << cs.target;
    if (!cs.error.empty()) {
      EXPECT_TRUE(has(r.body, "<p class=\"err\">" + cs.error + "</p>")) << r.body;
      EXPECT_EQ(count(r.body, "<p class=\"err\">"), 1u) << cs.target;
    }
    if (!cs.password) {
      EXPECT_TRUE(has(r.body, "action=\"/login/phone\"")) << cs.target;
    }
  }
}

TEST_F(SignIn, PasswordPageSuggestsActiveLoginsAndKeepsNext) {
  server.addUser("zoya", "journal");
  int64_t gone = server.addUser("gone", "journal");
  ASSERT_TRUE(server.db().exec("UPDATE users SET active = 0 WHERE id = ?", {gone}));
  Client c(server);
  Reply r = c.get("/login?e=1&next=" + queryEscape("/docs/5"));
  size_t admin = r.body.find("<option value=\"admin\">"), zoya = r.body.find("<option value=\"zoya\">");
  EXPECT_NE(admin, std::string::npos);
  EXPECT_NE(zoya, std::string::npos);
  EXPECT_LT(admin, zoya);
  EXPECT_FALSE(has(r.body, "value=\"gone\""));
  EXPECT_TRUE(has(r.body, "<input type=\"hidden\" name=\"next\" value=\"/docs/5\">"));
  EXPECT_TRUE(has(r.body, "href=\"/login?next=%2fdocs%2f5\">Вход по номеру телефона</a>")) << r.body;
}

TEST_F(SignIn, SeededAdministratorSignsInWithASessionCookie) {
  Client c(server);
  Reply r = signIn(c, "admin", "admin", "/goods");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/goods");
  std::string cookie = r.header("Set-Cookie");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(cookie, m, std::regex("zazaviruvuz=([0-9a-f]{48}); Path=/; HttpOnly; SameSite=Lax")))
      << cookie;
  auto row = server.db().queryRow("SELECT u.login FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.token = ?",
                                  {sessionDigest(m[1].str())});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->s(0), "admin");
  // The cookie now carries the user past the sign-in page.
  EXPECT_EQ(c.get("/no/such/page").status, 404);
}

TEST_F(SignIn, RefusedSignInsStartNoSession) {
  int64_t gone = server.addUser("gone", "journal", "secret");
  ASSERT_TRUE(server.db().exec("UPDATE users SET active = 0 WHERE id = ?", {gone}));
  server.addUser("blank", "journal");
  struct Case {
    const char* why;
    std::string login, password;
  };
  const Case cases[] = {
      {"wrong password", "admin", "wrong"},
      {"unknown login", "nobody", "admin"},
      {"inactive user", "gone", "secret"},
      {"login in other case", "ADMIN", "admin"},
      {"password with blanks", "admin", " admin"},
      {"empty password", "admin", ""},
      {"empty password against an empty hash", "blank", ""},
      // bcrypt would compare only the first 72 bytes of it.
      {"password over 72 bytes", "admin", "admin" + std::string(70, 'x')},
  };
  Client c(server);
  int64_t before = sessions();
  for (const Case& cs : cases) {
    Reply r = signIn(c, cs.login, cs.password, "/goods");
    EXPECT_EQ(r.status, 302) << cs.why;
    EXPECT_EQ(r.location(), "/login?e=1") << cs.why;
    EXPECT_EQ(r.header("Set-Cookie"), "") << cs.why;
  }
  EXPECT_EQ(sessions(), before);
}

TEST_F(SignIn, LoginIsTrimmed) {
  Client c(server);
  Reply r = signIn(c, "  admin\t", "admin", "/goods");
  EXPECT_EQ(r.location(), "/goods");
}

TEST_F(SignIn, FirstSignInStoresThePassword) {
  int64_t id = server.addUser("imported", "journal");
  Client c(server);
  Reply r = signIn(c, "imported", "my first", "/goods");
  EXPECT_EQ(r.location(), "/goods");
  std::string hash = hashOf(id);
  EXPECT_TRUE(checkPassword("my first", hash)) << hash;
  // From now on that password is the one.
  Client other(server);
  EXPECT_EQ(signIn(other, "imported", "another", "/goods").location(), "/login?e=1");
  EXPECT_EQ(signIn(other, "imported", "my first", "/goods").location(), "/goods");
  EXPECT_EQ(hashOf(id), hash);
}

TEST_F(SignIn, FirstPasswordOver72BytesIsNotStored) {
  int64_t id = server.addUser("imported", "journal");
  Client c(server);
  EXPECT_EQ(signIn(c, "imported", std::string(73, 'p')).location(), "/login?e=1");
  EXPECT_EQ(hashOf(id), "");
  EXPECT_EQ(sessions(), 0);
  // 72 bytes is the most bcrypt reads: still accepted.
  EXPECT_EQ(signIn(c, "imported", std::string(72, 'p'), "/goods").location(), "/goods");
  EXPECT_TRUE(checkPassword(std::string(72, 'p'), hashOf(id)));
}

// Two first sign-ins of one user: the password stored first stays, and only
// its owner gets in. The trigger plays the other sign-in, storing its
// password just before this one's update.
TEST_F(SignIn, FirstSignInKeepsAPasswordStoredMeanwhile) {
  int64_t id = server.addUser("racer", "journal");
  auto theirs = hashPassword("theirs");
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(server.db().exec(
      "CREATE TRIGGER meanwhile BEFORE UPDATE OF pass_hash ON users "
      "WHEN OLD.login = 'racer' AND OLD.pass_hash = '' BEGIN "
      "UPDATE users SET pass_hash = '" + *theirs + "' WHERE id = OLD.id; SELECT RAISE(IGNORE); END"));
  Client c(server);
  EXPECT_EQ(signIn(c, "racer", "mine", "/goods").location(), "/login?e=1");
  EXPECT_EQ(hashOf(id), *theirs);
  EXPECT_EQ(signIn(c, "racer", "theirs", "/goods").location(), "/goods");
}

TEST_F(SignIn, NextIsFollowedOnlyWhenItStaysOnThisSite) {
  server.addUser("clerk", "journal", "pw");
  struct Case {
    std::string next, location;
  };
  const Case cases[] = {
      {"/docs/5?x=1", "/docs/5?x=1"},
      {"/goods", "/goods"},
      {"", "/"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"http://x", "/"},
      {"goods", "/"},
      {"/goods\r\nSet-Cookie: a=b", "/"},
  };
  for (const Case& cs : cases) {
    Client c(server);
    Reply r = signIn(c, "clerk", "pw", cs.next);
    EXPECT_EQ(r.status, 302) << cs.next;
    EXPECT_EQ(r.location(), cs.location) << cs.next;
  }
}

TEST_F(SignIn, FirstStartSendsTheAdministratorToTheImport) {
  server.addUser("clerk", "journal", "pw");
  server.addUser("boss", "settings", "pw");
  auto target = [&](const std::string& login, const std::string& next) {
    Client c(server);
    return signIn(c, login, "pw", next).location();
  };
  EXPECT_EQ(target("boss", ""), "/import?first=1");
  EXPECT_EQ(target("boss", "/"), "/import?first=1");
  EXPECT_EQ(target("boss", "/goods"), "/goods");
  EXPECT_EQ(target("clerk", ""), "/");
  // A deleted goods item leaves the shop empty; a live one does not.
  ASSERT_TRUE(server.db().exec("INSERT INTO goods(uuid, tenant_id, name, deleted) VALUES ('g1', 1, 'x', 1)"));
  EXPECT_EQ(target("boss", ""), "/import?first=1");
  ASSERT_TRUE(server.db().exec("INSERT INTO goods(uuid, tenant_id, name, deleted) VALUES ('g2', 1, 'y', 0)"));
  EXPECT_EQ(target("boss", ""), "/");
}

TEST_F(SignIn, SignOutEndsTheSessionAndExpiresTheCookie) {
  Client c(server);
  ASSERT_EQ(signIn(c, "admin", "admin", "/goods").status, 302);
  std::string token = c.cookie("zazaviruvuz");
  ASSERT_FALSE(token.empty());
  Reply r = c.post("/logout");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/login");
  EXPECT_EQ(r.header("Set-Cookie"), "zazaviruvuz=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(*server.db().scalar("SELECT count(*) FROM sessions WHERE token = ?", {sessionDigest(token)}), 0);
  // The old token no longer signs anyone in.
  c.setCookie("zazaviruvuz", token);
  EXPECT_EQ(c.get("/goods").location(), "/login?next=/goods");
  // Without a cookie the answer is the sign-in page all the same.
  c.clearCookies();
  r = c.post("/logout");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/login");
}

// The table keeps what no cookie holds: a token read from the database, or
// from a copy of it, signs no one in, while the browser's cookie does.
TEST_F(SignIn, ATokenReadFromTheDatabaseOrACopySignsNoOneIn) {
  Client c(server);
  ASSERT_EQ(signIn(c, "admin", "admin", "/goods").location(), "/goods");
  Reply copy = c.get("/backup/now");
  ASSERT_EQ(copy.status, 200);
  TempDir dir;
  const std::string path = dir.path() + "/copy.db";
  std::ofstream(path, std::ios::binary) << copy.body;
  auto copied = db::DB::open(path);
  ASSERT_TRUE(copied) << copied.error();
  std::vector<std::string> read;
  for (db::DB* from : {&server.db(), copied->get()}) {
    auto rows = from->query("SELECT token FROM sessions");
    ASSERT_TRUE(rows) << rows.error();
    for (const db::Row& r : *rows) read.push_back(r.s(0));
  }
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], sessionDigest(c.cookie(kSessionCookie)));
  for (const std::string& token : read) {
    Client thief(server);
    thief.setCookie(kSessionCookie, token);
    EXPECT_EQ(thief.get("/goods").location(), "/login?next=/goods") << token;
  }
  EXPECT_EQ(c.get("/goods").status, 200);
}

// A session ends on the server when its cookie would: a phone sign-in's
// after its 30 days, a password sign-in's after 12 hours unused; a use
// within them keeps the password sign-in's going.
TEST_F(SignIn, SessionsEndAfterTheirCookiesLifetime) {
  const int64_t admin = server.scalar("SELECT id FROM users WHERE login = 'admin'");
  const int64_t phone = kPhoneSessionLifetime.count();
  const int64_t idle = kPasswordSessionIdle.count();
  auto ago = [](int64_t seconds) { return "datetime('now', '-" + std::to_string(seconds) + " seconds')"; };
  struct Case {
    const char* why;
    int64_t lifetime;
    int64_t signedInAgo;
    int64_t usedAgo;  // -1: never since
    bool in;
  };
  const Case cases[] = {
      {"password, used within the idle time", 0, 3 * idle, idle - 60, true},
      {"password, unused a minute past it", 0, 3 * idle, idle + 60, false},
      {"password, unused since its sign-in past it", 0, idle + 60, -1, false},
      {"password, just signed in", 0, 0, -1, true},
      {"phone, a minute short of its lifetime", phone, phone - 60, -1, true},
      {"phone, a minute past it though used now", phone, phone + 60, 0, false},
      {"a session of 2020", phone, 0, -1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string token = "session-" + std::to_string(++n);
    const std::string created = std::string_view(c.why) == "a session of 2020" ? "'2020-01-01 00:00:00'"
                                                                                 : ago(c.signedInAgo);
    server.exec("INSERT INTO sessions(token, user_id, lifetime, created_at, seen_at) VALUES (?, ?, ?, " + created +
                    ", " + (c.usedAgo < 0 ? std::string("NULL") : ago(c.usedAgo)) + ")",
                {sessionDigest(token), admin, c.lifetime});
    Client browser(server);
    browser.setCookie(kSessionCookie, token);
    EXPECT_EQ(browser.get("/goods").status, c.in ? 200 : 302);
    if (c.in && c.lifetime == 0 && c.usedAgo > idle / kSeenShare) {
      EXPECT_EQ(server.scalar("SELECT seen_at > " + ago(60) + " FROM sessions WHERE token = ?", {sessionDigest(token)}),
                1)
          << "the use is written down";
    }
  }
  // A sign-in takes the ended sessions out of the table.
  Client c(server);
  ASSERT_EQ(signIn(c, "admin", "admin", "/goods").location(), "/goods");
  EXPECT_EQ(server.scalar("SELECT count(*) FROM sessions"), 4);
}

// An earlier version's database: its sessions kept the tokens as sent and
// no lifetime. The upgrade keeps each browser signed in with the cookie it
// has, ends the sessions older than any cookie's lifetime, and leaves only
// digests in the file.
TEST(SessionUpgrade, BrowsersStaySignedInAndOldSessionsEnd) {
  TempDir dir;
  {
    auto opened = db::DB::open(dir.path() + "/point.db");
    ASSERT_TRUE(opened) << opened.error();
    db::DB& db = **opened;
    ASSERT_TRUE(db.migrate());
    ASSERT_TRUE(db.seed());
    ASSERT_TRUE(db.exec("ALTER TABLE sessions DROP COLUMN lifetime"));
    ASSERT_TRUE(db.exec("INSERT INTO sessions(token, user_id, created_at) SELECT 'browser-today', id, "
                        "datetime('now', '-1 hour') FROM users WHERE login = 'admin'"));
    ASSERT_TRUE(db.exec("INSERT INTO sessions(token, user_id, created_at) SELECT 'browser-2020', id, "
                        "'2020-01-01 00:00:00' FROM users WHERE login = 'admin'"));
    db.close();
  }
  const int port = freePort();
  Child program(ZZ_BINARY, {"-nobrowser", "-data", dir.path(), "-addr", "127.0.0.1:" + std::to_string(port)},
                {"DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_TRUE(waitForText(dir.path() + "/zazaviruvuz.log", "(данные: ")) << program.stderrText();
  httplib::Client cli("127.0.0.1", port);
  auto status = [&](const std::string& token) {
    auto r = cli.Get("/users", {{"Cookie", std::string(kSessionCookie) + "=" + token}});
    return r ? r->status : -1;
  };
  EXPECT_EQ(status("browser-today"), 200);
  EXPECT_EQ(status("browser-2020"), 302);
  auto db = db::DB::open(dir.path() + "/point.db");
  ASSERT_TRUE(db) << db.error();
  auto rows = (*db)->query("SELECT token FROM sessions");
  ASSERT_TRUE(rows);
  for (const db::Row& r : *rows) {
    EXPECT_EQ(r.s(0).size(), 64u);
    EXPECT_EQ(status(r.s(0)), 302) << "a digest is no token";
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(std::chrono::seconds(15)), 0);
}

TEST(LoginThrottle, PairsAreSlowedAfterFiveFailuresWithinAMinute) {
  using namespace std::chrono;
  enum Act { Fail, Pass, Ask };
  struct Step {
    int atMs;
    const char* login;
    const char* address;
    Act act;
    int64_t waitMs;  // expected for Ask
  };
  const char* const a = "10.0.0.1";
  const char* const b = "10.0.0.2";
  const Step steps[] = {
      {0, "admin", a, Fail, 0},         {1000, "admin", a, Fail, 0},     {2000, "admin", a, Fail, 0},
      {3000, "admin", a, Fail, 0},      {3000, "admin", a, Ask, 0},      {4000, "admin", a, Fail, 0},
      {4000, "admin", a, Ask, 1000},    {4500, "admin", a, Ask, 500},    // counted from the failure
      {4000, "admin", b, Ask, 0},       // another address is not slowed
      {4000, "clerk", a, Ask, 0},       // nor another login
      {5000, "admin", a, Fail, 0},      {5000, "admin", a, Ask, 2000},   {7000, "admin", a, Fail, 0},
      {7000, "admin", a, Ask, 4000},    {11000, "admin", a, Fail, 0},    {19000, "admin", a, Fail, 0},
      {19000, "admin", a, Ask, 16000},  {35000, "admin", a, Fail, 0},    {35000, "admin", a, Ask, 30000},
      {65000, "admin", a, Fail, 0},     {65000, "admin", a, Ask, 30000},  // at most 30 s, and it stays
      {80000, "admin", a, Ask, 15000},
      {126000, "admin", a, Ask, 0},  // a quiet minute forgets it
      {126000, "admin", a, Fail, 0},    {126000, "admin", a, Ask, 0},
      // Five failures spread over more than a minute are no guessing.
      {200000, "clerk", a, Fail, 0},    {220000, "clerk", a, Fail, 0},   {240000, "clerk", a, Fail, 0},
      {259000, "clerk", a, Fail, 0},    {261000, "clerk", a, Fail, 0},   {261000, "clerk", a, Ask, 0},
      // A success forgets the failures, those of the login from other
      // addresses too.
      {300000, "zoya", a, Fail, 0},     {300000, "zoya", a, Fail, 0},    {300000, "zoya", a, Fail, 0},
      {300000, "zoya", a, Fail, 0},     {300000, "zoya", b, Fail, 0},    {300000, "zoya", a, Ask, 0},
      {300000, "zoya", a, Fail, 0},     {300000, "zoya", a, Ask, 1000},  {301000, "zoya", a, Pass, 0},
      {301000, "zoya", a, Ask, 0},      {302000, "zoya", a, Fail, 0},    {302000, "zoya", a, Ask, 0},
  };
  LoginThrottle t;
  const auto start = LoginThrottle::Clock::now();
  for (const Step& s : steps) {
    auto now = start + milliseconds(s.atMs);
    switch (s.act) {
      case Fail: t.failed(s.login, s.address, now); break;
      case Pass: {
        LoginThrottle::Attempt attempt = t.begin(s.login, s.address, now);
        ASSERT_FALSE(attempt.refused()) << s.login << " at " << s.atMs;
        attempt.passed();
        break;
      }
      case Ask:
        EXPECT_EQ(t.delay(s.login, s.address, now).count(), s.waitMs)
            << s.login << " " << s.address << " at " << s.atMs;
        break;
    }
  }
}

// Attempts count as they arrive: one still being checked counts as the
// failure it may become; once an address is slowed one attempt at a time
// is checked and the others are refused unchecked, and a login failed that
// often from anywhere is checked at most once per shared gap. Guesses sent
// together, from one address or from many, so get no more checks than
// guesses sent one after another.
TEST(LoginThrottle, AttemptsArrivingTogetherAreCheckedNoFasterThanInTurn) {
  using namespace std::chrono;
  using Attempt = LoginThrottle::Attempt;
  LoginThrottle t;
  const auto start = LoginThrottle::Clock::now();
  auto admitted = [](const std::vector<Attempt>& all) {
    int n = 0;
    for (const Attempt& a : all) n += a.refused() ? 0 : 1;
    return n;
  };
  auto failAll = [](std::vector<Attempt>& all, LoginThrottle::Clock::time_point now) {
    for (Attempt& a : all) a.failed(now);
    all.clear();
  };

  struct Burst {
    int atMs;
    const char* login;
    int attempts;     // arriving together, none ended yet
    int addresses;    // 1: all from one; else each from its own, never seen before
    int admitted;     // of them, checked
    int firsts;       // refusals marked as the first of their address's run
    int64_t afterMs;  // the wait of the burst's first address once all have failed
  };
  const Burst bursts[] = {
      // Fresh: the free attempts go at once, the rest is refused.
      {0, "admin", 300, 1, kThrottleFailures, 1, 1000},
      // Slowed: one is checked once the delay has passed, each burst counts
      // as one failure.
      {1000, "admin", 300, 1, 1, 1, 2000},
      {2000, "admin", 10, 1, 0, 0, 1000},
      {3000, "admin", 2, 1, 1, 1, 4000},
      {7000, "admin", 300, 1, 1, 1, 8000},
      // From many addresses at once: the free attempts, then one per gap.
      {7000, "zoya", 100, 100, kThrottleFailures, 100 - kThrottleFailures, 1000},
      {7500, "zoya", 100, 100, 0, 100, 500},
      {8000, "zoya", 100, 100, 1, 99, 1000},
  };
  int fresh = 0;  // addresses handed out
  for (const Burst& b : bursts) {
    SCOPED_TRACE(b.atMs);
    const auto now = start + milliseconds(b.atMs);
    std::vector<std::string> from;
    for (int i = 0; i < b.attempts; ++i)
      from.push_back(b.addresses == 1 ? "10.0.0.1" : "10.1." + std::to_string(fresh + i));
    if (b.addresses > 1) fresh += b.attempts;
    std::vector<Attempt> all;
    for (const std::string& address : from) all.push_back(t.begin(b.login, address, now));
    EXPECT_EQ(admitted(all), b.admitted);
    int firsts = 0;
    for (const Attempt& a : all) {
      firsts += a.firstRefused() ? 1 : 0;
      EXPECT_EQ(a.wait().count(), a.refused() ? 1 : 0) << "told to wait a second, or checked";
    }
    EXPECT_EQ(firsts, b.firsts);
    failAll(all, now);
    EXPECT_EQ(t.delay(b.login, from.front(), now).count(), b.afterMs);
  }
  // Another login is not slowed by them.
  EXPECT_FALSE(t.begin("clerk", "10.0.0.1", start + seconds(8)).refused());

  // The right password of the admitted attempt forgets the failures, also
  // while refused ones are still around; the next attempts go at once.
  const auto later = start + seconds(20);
  Attempt right = t.begin("admin", "10.0.0.1", later);
  Attempt other = t.begin("admin", "10.0.0.1", later);
  EXPECT_FALSE(right.refused());
  EXPECT_TRUE(other.refused());
  right.passed();
  other.failed(later);
  EXPECT_EQ(t.delay("admin", "10.0.0.1", later).count(), 0);
  std::vector<Attempt> again;
  for (int i = 0; i < kThrottleFailures; ++i) again.push_back(t.begin("admin", "10.0.0.1", later));
  EXPECT_EQ(admitted(again), kThrottleFailures);
  failAll(again, later);

  // An attempt that ends without an outcome (an early return, an
  // exception) counts as a failure.
  { Attempt lost = t.begin("yana", "10.0.0.1", later); }
  std::vector<Attempt> yana;
  for (int i = 0; i < kThrottleFailures; ++i) yana.push_back(t.begin("yana", "10.0.0.1", later));
  EXPECT_EQ(admitted(yana), kThrottleFailures - 1);
  failAll(yana, later);
}

// The seconds a refused attempt is told to wait, read from where it is
// sent; 0 for an attempt that was checked.
int waitOf(const Reply& r) {
  const std::string prefix = "/login?wait=";
  if (!r.location().starts_with(prefix)) return 0;
  return std::atoi(r.location().c_str() + prefix.size());
}

// Guessing with made-up logins grows the throttle's tables no further than
// their bound: a million guesses from 199 addresses within a minute, each
// login new and long, leave at most kThrottleEntries entries per table and
// the bytes those take; a quiet window later the tables are empty.
TEST(LoginThrottle, AMillionMadeUpLoginsStayWithinTheTablesBound) {
  using namespace std::chrono;
  LoginThrottle t;
  const auto start = LoginThrottle::Clock::now();
  const std::string padding(200, 'x');
  constexpr int kGuesses = 1'000'000;
  size_t most = 0;
  for (int i = 0; i < kGuesses; ++i) {
    const auto now = start + microseconds(60LL * i);
    const std::string address = "10.0.0." + std::to_string(2 + i % 199);
    LoginThrottle::Attempt a = t.begin("made-up-" + std::to_string(i) + padding, address, now);
    a.failed(now);
    if (i % 4096 == 0) most = std::max(most, t.footprint().bytes);
  }
  const LoginThrottle::Footprint after = t.footprint();
  most = std::max(most, after.bytes);
  std::fprintf(stderr, "after %d made-up guesses: %zu entries, %zu bytes (most %zu)\n", kGuesses, after.entries,
               after.bytes, most);
  EXPECT_LE(after.entries, 2 * kThrottleEntries);
  // An entry, its node and its share of the buckets: well under 256 bytes.
  EXPECT_LE(most, 2 * kThrottleEntries * 256);
  const auto end = start + microseconds(60LL * kGuesses);
  // A quiet window later the next attempt's sweep forgets them all.
  const auto later = end + kThrottleWindow + seconds(11);
  { LoginThrottle::Attempt a = t.begin("admin", "10.0.0.1", later); a.passed(); }
  EXPECT_EQ(t.footprint().entries, 1u) << "the login's entry of the attempt";
}

// Made-up logins through the sign-in page share one entry per address: a
// flood of them from four addresses leaves five entries.
TEST_F(SignIn, MadeUpLoginsShareOneEntryPerAddress) {
  const char* const from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::thread> guessers;
  for (const char* address : from) {
    guessers.emplace_back([&, address] {
      Client c(server, address);
      for (int i = 0; i < 300; ++i) signIn(c, "nobody-" + std::string(address) + "-" + std::to_string(i), "x");
    });
  }
  for (std::thread& t : guessers) t.join();
  EXPECT_EQ(loginThrottle().footprint().entries, std::size(from) + 1);
  // They were slowed as one login would be.
  Client c(server, from[0]);
  EXPECT_GT(waitOf(signIn(c, "nobody-else", "x")), 0);
  // The real login from there is not.
  EXPECT_EQ(signIn(c, "admin", "admin", "/goods").location(), "/goods");
}


// Guesses sent together once the throttle has slowed an address: every
// one is refused at once, unchecked, the right password among them, and
// told how long to wait; one log line for the run.
TEST_F(SignIn, GuessesSentTogetherAfterATripAreRefusedUnchecked) {
  Client c(server);
  for (int i = 0; i < kThrottleFailures; ++i) {
    ASSERT_EQ(signIn(c, "admin", "guess" + std::to_string(i)).location(), "/login?e=1");
  }
  // The failures a longer stream of guesses leaves: the wait outlasts the
  // burst on any machine.
  for (int i = 0; i < 4; ++i) loginThrottle().failed("admin", "127.0.0.1", LoginThrottle::Clock::now());

  constexpr int kGuesses = 24;
  std::vector<Reply> replies(kGuesses);
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuesses; ++i) {
    guessers.emplace_back([&, i] {
      Client g(server);
      replies[i] = signIn(g, "admin", i == kGuesses / 2 ? "admin" : "guess" + std::to_string(i), "/goods");
    });
  }
  for (std::thread& t : guessers) t.join();
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 302);
    EXPECT_GE(waitOf(r), 1) << r.location();
    EXPECT_LE(waitOf(r), 16) << r.location();
    EXPECT_EQ(r.header("Set-Cookie"), "");
  }
  EXPECT_EQ(sessions(), 0);
  const std::string page = c.get(replies.front().location()).body;
  EXPECT_TRUE(has(page, "слишком много попыток, подождите " + std::to_string(waitOf(replies.front())) + " с"))
      << page;
  EXPECT_FALSE(has(page, "Неверный логин или пароль"));
  const std::string log = readFile(server.dataDir() + "/zazaviruvuz.log");
  // Refusals cost nothing to send: one line for the run, not one each.
  EXPECT_EQ(count(log, "вход: попытка под логином admin с адреса 127.0.0.1 отклонена"), 1u) << log;
}

// Guessing is slowed: the right password from the slowed address is told to
// wait too, and gets in once the wait has passed.
TEST_F(SignIn, FailuresSlowTheNextAttemptButTheRightPasswordGetsIn) {
  Client c(server);
  for (int i = 0; i < kThrottleFailures; ++i) {
    EXPECT_EQ(signIn(c, "admin", "guess" + std::to_string(i)).location(), "/login?e=1");
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(signIn(c, "admin", "admin", "/goods").location(), "/login?wait=1");
  Reply r;
  EXPECT_TRUE(waitUntil([&] { return (r = signIn(c, "admin", "admin", "/goods")).location() == "/goods"; },
                        std::chrono::seconds(5), std::chrono::milliseconds(100)))
      << r.location();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kThrottleFirstDelay - std::chrono::milliseconds(50));
  const std::string log = readFile(server.dataDir() + "/zazaviruvuz.log");
  EXPECT_TRUE(has(log, "вход: попытка под логином admin с адреса 127.0.0.1 отклонена: ждать ещё 1 с после "
                       "неудачных входов"))
      << log;
  EXPECT_EQ(log.find("guess"), std::string::npos) << "no password in the log";
}

// A stranger who keeps guessing the administrator's login from one computer
// slows that computer only: the owner's right password from another gets
// in within a few seconds, and the stranger's own address still waits.
TEST_F(SignIn, AStrangersGuessesSlowOnlyTheStrangersAddress) {
  std::atomic<bool> stop{false};
  std::atomic<int> told{0}, checked{0};
  std::thread stranger([&] {
    Client s(server, "127.0.0.2");
    for (int i = 0; !stop; ++i) {
      Reply r = signIn(s, "admin", "guess" + std::to_string(i));
      ++(waitOf(r) > 0 ? told : checked);
    }
  });
  const bool slowed = waitUntil([&] { return told > 0; }, std::chrono::seconds(30));
  Client owner(server, "127.0.0.3");
  Reply r;
  int wrong = 0;
  const bool in = slowed && waitUntil(
                                [&] {
                                  r = signIn(owner, "admin", "admin", "/goods");
                                  wrong += r.location() == "/login?e=1" ? 1 : 0;
                                  return r.location() == "/goods";
                                },
                                std::chrono::seconds(5), std::chrono::milliseconds(100));
  stop = true;
  stranger.join();
  ASSERT_TRUE(slowed);
  EXPECT_TRUE(in) << r.location();
  EXPECT_EQ(wrong, 0) << "a delayed attempt is never told the password was wrong";
  EXPECT_LE(checked, kThrottleFailures + 5) << "the stream had its free checks and a few more";

  // The stranger's address, further into its wait, waits with the right
  // password too.
  for (int i = 0; i < 4; ++i) loginThrottle().failed("admin", "127.0.0.2", LoginThrottle::Clock::now());
  Client there(server, "127.0.0.2");
  EXPECT_GT(waitOf(signIn(there, "admin", "admin", "/goods")), 0);
  const std::string log = readFile(server.dataDir() + "/zazaviruvuz.log");
  EXPECT_TRUE(has(log, "вход: попытка под логином admin с адреса 127.0.0.2 отклонена")) << log;
}

// What became of one try to sign in: in within two seconds (retrying as
// told), and whether its first attempt was told to wait.
struct SignInTry {
  bool in = false;
  bool firstWaited = false;
};
SignInTry tryToSignIn(const std::function<Reply()>& attempt, const std::string& target) {
  SignInTry t;
  bool first = true;
  waitUntil(
      [&] {
        Reply r = attempt();
        const bool wait = has(r.location(), "wait=");
        if (first) t.firstWaited = wait;
        first = false;
        t.in = r.location() == target;
        return !wait;
      },
      scaled(std::chrono::seconds(2)), std::chrono::milliseconds(100));
  return t;
}

// Strangers guessing the administrator's login from 199 addresses hold the
// login's shared bound: a browser that signed in as it before is judged by
// its own failures and gets in at every try; without that browser's token
// the shared bound holds the owner as it holds them, and a token of
// another login, or of the password before the last change, is no token.
TEST_F(SignIn, TheOwnersBrowserGetsInWhileStrangersGuessFromManyAddresses) {
  server.addUser("clerk", "journal", "pw");
  auto signInAt = [&](Client& c, const std::string& login, const std::string& password) {
    return signIn(c, login, password, "/goods").location() == "/goods";
  };
  Client before(server), owner(server), clerk(server), bare(server);
  ASSERT_TRUE(signInAt(before, "admin", "admin"));
  // The same password set again is a new hash: the token made before it
  // is no longer good.
  ASSERT_TRUE(server.db().exec("UPDATE users SET pass_hash = ? WHERE login = 'admin'", {*hashPassword("admin")}));
  ASSERT_TRUE(signInAt(owner, "admin", "admin"));
  ASSERT_TRUE(signInAt(clerk, "clerk", "pw"));
  ASSERT_FALSE(owner.cookie(kDeviceCookie).empty());
  loginThrottle().clear();

  Guessers strangers(server, 199, "/login", [](int address, int n) {
    return Fields{{"login", "admin"}, {"password", "guess" + std::to_string(address) + "-" + std::to_string(n)}};
  });
  ASSERT_TRUE(waitUntil([&] { return strangers.waited() > 400; }, std::chrono::seconds(30)))
      << "the strangers never reached the shared bound";
  struct Row {
    const char* who;
    Client* browser;
    bool in;    // at every try, within two seconds; else held by the shared bound
    int tries;
  };
  const Row rows[] = {
      {"the owner's browser", &owner, true, 5},
      {"a browser without a token", &bare, false, 2},
      {"a token of another login", &clerk, false, 2},
      {"a token of the password before", &before, false, 2},
  };
  // Past the owner's row one check of the strangers' stays under way, as
  // one nearly always is while they guess: so the rows after it show what
  // the shared bound does to them, not whether they hit a free moment.
  std::optional<LoginThrottle::Attempt> theirs;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.who);
    if (!row.in && !theirs) {
      strangers.stop();
      ASSERT_TRUE(waitUntil([&] {
        LoginThrottle::Attempt a = loginThrottle().begin("admin", "10.9.9.9", LoginThrottle::Clock::now());
        if (!a.refused()) theirs.emplace(std::move(a));
        return theirs.has_value();
      }, scaled(std::chrono::seconds(10))));
    }
    const int kTries = row.tries;
    int in = 0, held = 0;
    for (int i = 0; i < kTries; ++i) {
      // And their failures of the last minute, which a slow machine's
      // rows would outlast.
      for (int k = 0; theirs && k < kThrottleFailures; ++k)
        loginThrottle().failed("admin", "10.9.9.8", LoginThrottle::Clock::now());
      SignInTry t = tryToSignIn([&] { return signIn(*row.browser, "admin", "admin", "/goods"); }, "/goods");
      in += t.in ? 1 : 0;
      held += t.firstWaited ? 1 : 0;
    }
    std::fprintf(stderr, "%s: in %d of %d tries, told to wait first at %d\n", row.who, in, kTries, held);
    if (row.in) {
      EXPECT_EQ(in, kTries);
      EXPECT_EQ(held, 0);
    } else {
      EXPECT_EQ(held, kTries);
    }
  }
  strangers.stop();
  EXPECT_LE(strangers.checked(), 199 * 2 + 60) << "the strangers got few checks";
}

// A device token is good for its subject and password only, while it is
// young enough, under the installation's key; a cookie keeps the newest
// tokens of a few subjects and reads no more than that many.
TEST_F(SignIn, DeviceTokensAreGoodForTheirSubjectAndPasswordOnly) {
  App& app = server.app();
  const int64_t now = 1'800'000'000;
  const DeviceSubject admin{"user:1:admin", "$2b$10$hashA"};
  const std::string token = withDeviceToken(app, "", admin, now);
  ASSERT_FALSE(token.empty());
  std::string tampered = token;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string many;
  for (size_t i = 0; i < kDeviceTokensKept; ++i) many += "1-" + std::string(32, 'a') + "-" + std::string(64, 'b') + ".";
  const int64_t life = kDeviceTokenLifetime.count();
  struct Case {
    const char* why;
    std::string cookie;
    DeviceSubject who;
    int64_t at;
    bool good;
  };
  const Case cases[] = {
      {"its own subject", token, admin, now, true},
      {"at the end of its lifetime", token, admin, now + life, true},
      {"a second past it", token, admin, now + life + 1, false},
      {"another login", token, {"user:2:clerk", admin.passHash}, now, false},
      {"the same login under another id", token, {"user:7:admin", admin.passHash}, now, false},
      {"after the password changed", token, {admin.name, "$2b$10$hashB"}, now, false},
      {"a byte of its signature changed", tampered, admin, now, false},
      {"behind as many other tokens as a cookie keeps", many + token, admin, now, false},
      {"not a token", "x", admin, now, false},
      {"no cookie", "", admin, now, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!deviceOf(app, c.cookie, c.who, c.at).empty(), c.good) << c.why;
  }
  // One token per subject, the newest first: a subject past the number
  // kept loses its token, the others keep theirs.
  std::string cookie;
  std::vector<DeviceSubject> subjects;
  for (size_t i = 0; i <= kDeviceTokensKept; ++i) {
    subjects.push_back({"user:" + std::to_string(10 + i) + ":u" + std::to_string(i), "h"});
    cookie = withDeviceToken(app, cookie, subjects.back(), now);
  }
  EXPECT_TRUE(deviceOf(app, cookie, subjects.front(), now).empty());
  for (size_t i = 1; i < subjects.size(); ++i) EXPECT_FALSE(deviceOf(app, cookie, subjects[i], now).empty()) << i;
  const std::string again = withDeviceToken(app, cookie, subjects.back(), now + 5);
  EXPECT_EQ(count(again, "."), kDeviceTokensKept - 1) << "a fresh token replaces the subject's own";
  EXPECT_NE(deviceOf(app, again, subjects.back(), now + 5), deviceOf(app, cookie, subjects.back(), now + 5));
  // Another installation's key makes it no token.
  app.setSetting(0, kDeviceKeySetting, std::string(64, 'c'));
  EXPECT_TRUE(deviceOf(app, token, admin, now).empty());
}

// Every sign-in gives the browser a token for its login, sent back only to
// the sign-in forms and kept for the token's lifetime.
TEST_F(SignIn, ASignInGivesTheBrowserADeviceCookie) {
  Client c(server);
  Reply r = signIn(c, "admin", "admin", "/goods");
  std::string device;
  auto [b, e] = r.headers.equal_range("Set-Cookie");
  for (auto it = b; it != e; ++it) {
    if (it->second.starts_with(std::string(kDeviceCookie) + "=")) device = it->second;
  }
  EXPECT_TRUE(std::regex_match(device, std::regex(std::string(kDeviceCookie) +
                                                  "=[0-9]+-[0-9a-f]{32}-[0-9a-f]{64}; Path=/login; Max-Age=31536000; "
                                                  "HttpOnly; SameSite=Strict")))
      << device;
}

// A delayed attempt is answered at once and holds no connection: with as
// many logins in their delay as the server has connections, each told to
// wait while its connection stays open, a new client is still answered.
TEST_F(SignIn, DelayedAttemptsAreAnsweredAtOnceAndHoldNoConnection) {
  constexpr size_t kCap = 8;
  server.httpServer().setMaxConnections(kCap);
  for (size_t i = 0; i < kCap; ++i) server.addUser("ghost" + std::to_string(i), "journal", "pw");
  const auto now = LoginThrottle::Clock::now();
  for (size_t i = 0; i < kCap; ++i) {
    for (int k = 0; k < kThrottleFailures + 5; ++k)
      loginThrottle().failed("ghost" + std::to_string(i), "127.0.0.1", now);
  }
  std::vector<int> open;
  for (size_t i = 0; i < kCap; ++i) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    open.push_back(fd);
    receiveTimeout(fd, scaled(std::chrono::seconds(10)));
    const std::string body = "login=ghost" + std::to_string(i) + "&password=x";
    const std::string post = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
    const std::string head = receiveUntil(fd, "\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 302")) << head;
    EXPECT_TRUE(has(head, "Location: /login?wait=")) << head;
  }
  Client probe(server);
  EXPECT_EQ(probe.get("/login").status, 200);
  for (int fd : open) ::close(fd);
}

// ---- one-time code ----

constexpr const char* kPhone = "79991234567";

class PhoneSignIn : public SignIn {
 protected:
  void SetUp() override {
    server.app().setSetting(0, kOtpURLKey, vendor.base());
    server.app().setSetting(0, kOtpPublicKeyKey, publicPEM(vendorKey()));
  }
  void givePhone(const std::string& login, const std::string& phone) {
    ASSERT_TRUE(server.db().exec("UPDATE users SET phone = ? WHERE login = ?", {phone, login}));
  }
  Reply askCode(Client& c, const std::string& phone) { return c.post("/login/phone", {{"phone", phone}}); }
  Reply verify(Client& c, const std::string& phone, const std::string& code = "1234", const std::string& next = "") {
    return c.post("/login/phone", {{"phone", phone}, {"act", "verify"}, {"code", code}, {"next", next}});
  }
  std::string point() { return server.app().setting(0, "point_uid"); }

  FakeVendor vendor;
};

std::string errorLine(const std::string& msg) { return "<p class=\"err\">" + msg + "</p>"; }

TEST_F(PhoneSignIn, CodeThenVerifySignsInForThirtyDays) {
  givePhone("admin", kPhone);
  Client c(server);
  Reply r = askCode(c, "+7 (999) 123-45-67");
  ASSERT_EQ(r.status, 200);
  PageMode m = modeOf(r.body);
  EXPECT_TRUE(m.code);
  EXPECT_FALSE(m.error) << r.body;
  EXPECT_TRUE(has(r.body, "<p class=\"phone\">+7 (999) 123-45-67</p>")) << r.body;
  EXPECT_TRUE(has(r.body, "<p class=\"muted small\">" + std::string(kCodeNote) + "</p>")) << r.body;
  EXPECT_TRUE(has(r.body, "name=\"code\"")) << r.body;

  ASSERT_EQ(vendor.requests().size(), 1u);
  ASSERT_TRUE(std::regex_match(point(), std::regex("[0-9a-f]{32}"))) << point();
  EXPECT_EQ(vendor.requests()[0], (json{{"act", "code"}, {"phone", kPhone}, {"point", point()}}));
  EXPECT_EQ(vendor.contentTypes()[0], "application/json");

  r = verify(c, "+7 (999) 123-45-67", "0042", "/goods");
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.location(), "/goods");
  EXPECT_TRUE(std::regex_match(r.header("Set-Cookie"),
                               std::regex("zazaviruvuz=[0-9a-f]{48}; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000")))
      << r.header("Set-Cookie");
  ASSERT_EQ(vendor.requests().size(), 2u);
  EXPECT_EQ(vendor.requests()[1], (json{{"act", "verify"},
                                        {"phone", kPhone},
                                        {"point", point()},
                                        {"code", "0042"},
                                        {"shop", "Мой магазин"},
                                        {"ver", "0.8.22"}}));
  EXPECT_EQ(c.get("/no/such/page").status, 404);
  // The installation keeps its identifier.
  std::string first = point();
  askCode(c, kPhone);
  EXPECT_EQ(point(), first);
}

TEST_F(PhoneSignIn, ShopNameSettingGoesToTheService) {
  givePhone("admin", kPhone);
  server.app().setSetting(1, "shop_name", "Техника у дома");
  Client c(server);
  verify(c, kPhone);
  ASSERT_EQ(vendor.requests().size(), 1u);
  EXPECT_EQ(vendor.requests()[0].value("shop", ""), "Техника у дома");
}

TEST_F(PhoneSignIn, RefusedPassesStartNoSession) {
  givePhone("admin", kPhone);
  Client warmup(server);
  askCode(warmup, kPhone);  // makes the installation's identifier
  const std::string pt = point();
  auto signedBy = [](EVP_PKEY* key, const std::string& pass) {
    return json{{"pass", pass}, {"sig", sign(key, pass)}}.dump();
  };
  int64_t now = unixNow();
  struct Case {
    const char* why;
    std::string reply;
    std::string message;  // shown in the error line; empty: no line at all
  };
  const Case cases[] = {
      {"forged signature", signedBy(strangerKey(), passText(kPhone, pt, now)), kBadSignature},
      {"signature of another pass", json{{"pass", passText(kPhone, pt, now)},
                                         {"sig", sign(vendorKey(), passText(kPhone, pt, now + 1))}}.dump(),
       kBadSignature},
      {"another phone", signedBy(vendorKey(), passText("79990000000", pt, now)), kNotThisPass},
      {"another installation", signedBy(vendorKey(), passText(kPhone, "0123456789abcdef0123456789abcdef", now)),
       kNotThisPass},
      {"issued too long ago", signedBy(vendorKey(), passText(kPhone, pt, now - 700)), kNotThisPass},
      {"issued in the future", signedBy(vendorKey(), passText(kPhone, pt, now + 700)), kNotThisPass},
      {"refusal", json{{"err", "неверный код"}}.dump(), "неверный код"},
      {"empty refusal", json{{"err", ""}}.dump(), ""},
      {"not JSON", "<html>502 Bad Gateway</html>", kBadAnswer},
      {"JSON but no object", "[1, 2]", kBadAnswer},
      {"signature not Base64", json{{"pass", passText(kPhone, pt, now)}, {"sig", "*not base64*"}}.dump(),
       "illegal base64 data at input byte 0"},
      {"nothing in the reply", "{}", kBadSignature},
  };
  for (const Case& cs : cases) {
    vendor.answer([reply = cs.reply](const json&) { return reply; });
    codeCheckThrottle().clear();
    Client c(server);
    Reply r = verify(c, kPhone);
    ASSERT_EQ(r.status, 200) << cs.why;
    EXPECT_TRUE(modeOf(r.body).code) << cs.why;
    if (cs.message.empty()) {
      EXPECT_FALSE(modeOf(r.body).error) << cs.why << r.body;
    } else {
      EXPECT_TRUE(has(r.body, errorLine(cs.message))) << cs.why << r.body;
    }
    EXPECT_EQ(r.header("Set-Cookie"), "") << cs.why;
  }
  EXPECT_EQ(sessions(), 0);
}

TEST_F(PhoneSignIn, APassOpensOneSessionOnly) {
  givePhone("admin", kPhone);
  Client warmup(server);
  askCode(warmup, kPhone);
  std::string pass = passText(kPhone, point(), unixNow());
  std::string reply = json{{"pass", pass}, {"sig", sign(vendorKey(), pass)}}.dump();
  vendor.answer([reply](const json&) { return reply; });
  Client first(server), second(server);
  EXPECT_EQ(verify(first, kPhone, "1", "/goods").location(), "/goods");
  Reply again = verify(second, kPhone, "1", "/goods");
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(has(again.body, errorLine(kNotThisPass))) << again.body;
  EXPECT_EQ(sessions(), 1);
}

TEST_F(PhoneSignIn, RefusalOfTheCodeStaysInPhoneMode) {
  givePhone("admin", kPhone);
  vendor.answer([](const json&) { return json{{"err", "слишком много попыток"}}.dump(); });
  Client c(server);
  Reply r = askCode(c, kPhone);
  EXPECT_FALSE(modeOf(r.body).code);
  EXPECT_TRUE(has(r.body, errorLine("слишком много попыток"))) << r.body;
  EXPECT_TRUE(has(r.body, "name=\"phone\" value=\"79991234567\"")) << r.body;
}

// A number cut short is told; a number of no one reads exactly as a code
// sent to a staff phone, so the page tells a stranger nothing of who is
// staff, and no code goes out to it.
TEST_F(PhoneSignIn, PhoneProblemsAreToldOnThePage) {
  givePhone("admin", kPhone);
  server.addUser("zoya", "journal");
  givePhone("zoya", "79990000001");
  Client c(server);
  const std::string incomplete = errorLine("Впишите номер телефона полностью");
  EXPECT_TRUE(has(askCode(c, "123").body, incomplete));
  EXPECT_TRUE(has(askCode(c, "").body, incomplete));
  // The page with the number as typed left out.
  auto page = [&](const std::string& typed) {
    std::string body = askCode(c, typed).body;
    for (size_t at; (at = body.find(typed)) != std::string::npos;) body.replace(at, typed.size(), "…");
    return body;
  };
  const std::string staff = page("+7 (999) 123-45-67");
  EXPECT_TRUE(modeOf(staff).code) << staff;
  EXPECT_FALSE(modeOf(staff).error) << staff;
  EXPECT_EQ(page("8 (900) 000-00-00"), staff);
  EXPECT_EQ(vendor.requests().size(), 1u) << "a code went to the staff phone only";
}

TEST_F(PhoneSignIn, ServiceOutOfReachIsToldOnThePage) {
  givePhone("admin", kPhone);
  FakeVendor closed;
  std::string closedBase = closed.base();
  closed.stop();
  struct Case {
    const char* why;
    std::string url;
  };
  const Case cases[] = {
      {"no address set", ""},
      {"closed port", closedBase},
      {"no scheme", "127.0.0.1:1"},
  };
  for (const Case& cs : cases) {
    server.app().setSetting(0, kOtpURLKey, cs.url);
    Client c(server);
    Reply r = askCode(c, kPhone);
    EXPECT_TRUE(has(r.body, errorLine(kNoLink))) << cs.why << r.body;
    EXPECT_FALSE(modeOf(r.body).code) << cs.why;
    r = verify(c, kPhone);
    EXPECT_TRUE(has(r.body, errorLine(kNoLink))) << cs.why << r.body;
  }
  EXPECT_TRUE(vendor.requests().empty());
  // The log keeps the cause for whoever sets the service up.
  const std::string log = readFile(server.dataDir() + "/zazaviruvuz.log");
  EXPECT_NE(log.find("вход по коду: нет соединения с " + closedBase + "\n"), std::string::npos) << log;
}

// The typed code must not travel in the clear or to a service that cannot
// prove who it is.
TEST_F(PhoneSignIn, ServiceIsReachedOnlyOverVerifiedTLS) {
  givePhone("admin", kPhone);
  EVP_PKEY* key = vendorKey();
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);

  std::atomic<int> reached{0};
  httplib::SSLServer tls(cert, key);
  ASSERT_TRUE(tls.is_valid());
  tls.Post(kOtpPath, [&](const httplib::Request&, httplib::Response& s) {
    ++reached;
    s.set_content(json{{"note", "x"}}.dump(), "application/json");
  });
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { tls.listen_after_bind(); });
  EXPECT_TRUE(waitUntil([&] { return tls.is_running(); }, std::chrono::seconds(15),
                        std::chrono::milliseconds(2)));

  server.app().setSetting(0, kOtpURLKey, "https://127.0.0.1:" + std::to_string(port));
  Client c(server);
  Reply r = askCode(c, kPhone);
  EXPECT_TRUE(has(r.body, errorLine(kNoLink))) << r.body;
  tls.stop();
  serving.join();
  X509_free(cert);
  EXPECT_EQ(reached, 0);

  // Plain HTTP to another machine is never tried.
  std::string address;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      if (std::string(text).rfind("127.", 0) != 0) {
        address = text;
        break;
      }
    }
    freeifaddrs(list);
  }
  if (address.empty()) GTEST_SKIP() << "no address besides loopback";
  FakeVendor remote(address.c_str());
  server.app().setSetting(0, kOtpURLKey, remote.base());
  r = askCode(c, kPhone);
  EXPECT_TRUE(has(r.body, errorLine(kNoLink))) << r.body;
  EXPECT_TRUE(remote.requests().empty());
}

TEST_F(PhoneSignIn, FirstStartBindsTheFirstVerifiedPhoneToTheAdministrator) {
  Client c(server);
  Reply r = askCode(c, "8 999 123 45 67");
  EXPECT_TRUE(modeOf(r.body).code) << r.body;
  r = verify(c, "8 999 123 45 67");
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.location(), "/import?first=1");
  auto phone = server.db().queryRow("SELECT phone FROM users WHERE login = 'admin'");
  EXPECT_EQ((*phone)->s(0), kPhone);

  // Once anyone has a phone, another number is no one's: no code goes to
  // it, and its check signs no one in.
  Client other(server);
  const size_t asked = vendor.requests().size();
  r = askCode(other, "79990000000");
  EXPECT_TRUE(modeOf(r.body).code) << r.body;
  EXPECT_EQ(vendor.requests().size(), asked);
  r = verify(other, "79990000000");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, errorLine(kNotThisPass))) << r.body;
  EXPECT_EQ(*server.db().scalar("SELECT count(*) FROM users WHERE phone <> ''"), 1);
}

TEST_F(PhoneSignIn, NoFirstStartBindingInAShopWithGoods) {
  ASSERT_TRUE(server.db().exec("INSERT INTO goods(uuid, tenant_id, name) VALUES ('g1', 1, 'x')"));
  Client c(server);
  Reply r = askCode(c, kPhone);
  EXPECT_TRUE(modeOf(r.body).code) << r.body;
  EXPECT_TRUE(vendor.requests().empty());
  r = verify(c, kPhone);
  EXPECT_TRUE(has(r.body, errorLine(kNotThisPass))) << r.body;
  EXPECT_EQ(*server.db().scalar("SELECT count(*) FROM users WHERE phone <> ''"), 0);
}

TEST_F(PhoneSignIn, FailedVerificationBindsNothing) {
  vendor.answer([](const json& q) {
    return q.value("act", "") == "code" ? FakeVendor::standard(q) : json{{"err", "неверный код"}}.dump();
  });
  Client c(server);
  verify(c, kPhone);
  EXPECT_EQ(*server.db().scalar("SELECT count(*) FROM users WHERE phone <> ''"), 0);
}

// A code request is a text message the shop pays for. Floods of them send
// no more than the throttle's bound, and every request, sent or not, reads
// the same.
TEST_F(PhoneSignIn, CodeRequestFloodsSendAtMostTheBound) {
  std::vector<std::string> phones;
  for (int i = 0; i < 12; ++i) {
    phones.push_back("7999000" + std::to_string(1000 + i));
    server.addUser("staff" + std::to_string(i), "journal");
    givePhone("staff" + std::to_string(i), phones.back());
  }
  struct Case {
    const char* why;
    int phones;     // staff phones asked for, in turn; 0: made-up numbers
    int addresses;  // asking, in turn
    int requests;
    size_t sent;
  };
  const Case cases[] = {
      {"one phone from one address", 1, 1, 60, 1},
      {"one phone from twenty addresses", 1, 20, 60, 1},
      {"twelve phones from one address", 12, 1, 60, kCodesPerAddress},
      {"twelve phones from four addresses", 12, 4, 60, 12},
      {"made-up numbers from one address", 0, 1, 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    codeThrottle().clear();
    const size_t before = vendor.requests().size();
    std::vector<std::unique_ptr<Client>> from;
    for (int a = 0; a < c.addresses; ++a)
      from.push_back(std::make_unique<Client>(server, "127.0.0." + std::to_string(2 + a)));
    std::set<std::string> pages;
    for (int i = 0; i < c.requests; ++i) {
      const std::string phone = c.phones ? phones[static_cast<size_t>(i % c.phones)] : "7900555" + std::to_string(1000 + i);
      Reply r = askCode(*from[static_cast<size_t>(i % c.addresses)], phone);
      ASSERT_EQ(r.status, 200);
      std::string body = r.body;
      body.replace(body.find(phone), phone.size(), "…");
      body.replace(body.find(phone), phone.size(), "…");
      pages.insert(body);
    }
    EXPECT_EQ(vendor.requests().size() - before, c.sent);
    EXPECT_EQ(pages.size(), 1u) << "sent or not, the page reads the same";
    EXPECT_TRUE(modeOf(*pages.begin()).code);
  }
}

// The throttle of code requests, step by step: a minute between two codes
// of a phone, a few an hour, a bound per address over all numbers.
TEST(CodeThrottle, CodesPerPhoneAndPerAddress) {
  using namespace std::chrono;
  CodeThrottle t;
  const auto start = CodeThrottle::Clock::now();
  struct Step {
    int atSeconds;
    const char* phone;
    bool staff;
    const char* address;
    bool allowed;
  };
  const char* const a = "10.0.0.1";
  const char* const b = "10.0.0.2";
  const Step steps[] = {
      {0, "79990000001", true, a, true},
      {59, "79990000001", true, b, false},  // a minute between two codes, from any address
      {60, "79990000001", true, a, true},
      {120, "79990000001", true, a, true},
      {180, "79990000001", true, a, true},
      {240, "79990000001", true, a, true},  // the fifth within the hour
      {300, "79990000001", true, b, false},
      {3599, "79990000001", true, b, false},
      {3600, "79990000001", true, b, true},  // the first has left the hour
      // An address asks for at most ten an hour, whoever's numbers; a
      // number of no one counts for it too.
      {4000, "79990000002", true, b, true},
      {4000, "79990000003", true, b, true},
      {4000, "70000000000", false, b, true},
      {4000, "70000000001", false, b, true},
      {4000, "70000000002", false, b, true},
      {4000, "70000000003", false, b, true},
      {4000, "70000000004", false, b, true},
      {4000, "70000000005", false, b, true},
      {4000, "70000000006", false, b, true},  // b's tenth: 3600 s, then seven more
      {4000, "70000000007", false, b, false},
      {4000, "79990000004", true, b, false},
      {4000, "79990000004", true, a, true},
      {7601, "70000000007", false, b, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(t.allow(s.phone, s.staff, s.address, start + seconds(s.atSeconds)), s.allowed)
        << s.phone << " from " << s.address << " at " << s.atSeconds;
  }
  EXPECT_EQ(t.footprint().entries, 2u + 4u) << "two addresses and the staff phones, no made-up number";
}

// Wrong codes are guessed no faster than passwords: after five from an
// address its next checks wait, and the service is not asked.
TEST_F(PhoneSignIn, CodeChecksAreThrottledLikePasswords) {
  givePhone("admin", kPhone);
  vendor.answer([](const json& q) {
    return q.value("act", "") == "code" ? FakeVendor::standard(q) : json{{"err", "неверный код"}}.dump();
  });
  Client c(server);
  for (int i = 0; i < kThrottleFailures; ++i) {
    EXPECT_TRUE(has(verify(c, kPhone, std::to_string(1000 + i)).body, errorLine("неверный код")));
  }
  const size_t asked = vendor.requests().size();
  Reply r = verify(c, kPhone, "9999");
  EXPECT_TRUE(has(r.body, "<p class=\"err\">слишком много попыток, подождите 1 с</p>")) << r.body;
  EXPECT_TRUE(modeOf(r.body).code);
  EXPECT_EQ(vendor.requests().size(), asked);
  // Another address is held only by the phone's shared bound: checked
  // after a second.
  Client other(server, "127.0.0.2");
  EXPECT_TRUE(waitUntil([&] { return has(verify(other, kPhone, "1").body, errorLine("неверный код")); },
                        scaled(std::chrono::seconds(3)), std::chrono::milliseconds(200)));
  // The owner's browser, which signed in as the phone's user before, is
  // held by neither: its check goes at once.
  Client owner(server, "127.0.0.3");
  ASSERT_EQ(signIn(owner, "admin", "admin", "/goods").location(), "/goods");
  EXPECT_TRUE(has(verify(other, kPhone, "2").body, "слишком много попыток")) << "the shared bound holds";
  EXPECT_TRUE(has(verify(owner, kPhone, "3").body, errorLine("неверный код")));
}

// While the service answers late (24 s, a cut uplink), at most a few
// requests wait for it, each at most kOtpTimeout; the others are told at
// once that it is out of reach. Sixty strangers pipelining code requests
// on connections of their own so hold no more of a cap of 52 than that
// few, and other clients' pages are answered.
TEST_F(PhoneSignIn, ASlowServiceLeavesOtherClientsAnswered) {
  server.httpServer().setMaxConnections(52);
  constexpr int kStrangers = 60;
  for (int i = 0; i < kStrangers; ++i) {
    server.addUser("seller" + std::to_string(i), "journal");
    givePhone("seller" + std::to_string(i), "7999100" + std::to_string(1000 + i));
  }
  vendor.slow(std::chrono::seconds(24));
  std::vector<int> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    int fd = connectFrom(("127.0.0." + std::to_string(2 + i)).c_str(), server.port());
    ASSERT_GE(fd, 0);
    strangers.push_back(fd);
    const std::string body = "phone=7999100" + std::to_string(1000 + i);
    std::string requests;
    for (int k = 0; k < 8; ++k)
      requests += "POST /login/phone HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  }
  ASSERT_TRUE(waitUntil([&] { return vendor.waiting() == kOtpCallsInFlight; }, std::chrono::seconds(20)));
  // The burst itself is over once every stream not waiting for the service
  // has its answers (or was closed to make room).
  std::vector<std::string> got(strangers.size());
  std::vector<bool> ended(strangers.size());
  for (int fd : strangers) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ASSERT_TRUE(waitUntil(
      [&] {
        int done = 0;
        for (size_t i = 0; i < strangers.size(); ++i) {
          char buf[8192];
          ssize_t n;
          while ((n = ::recv(strangers[i], buf, sizeof buf, 0)) > 0) got[i].append(buf, static_cast<size_t>(n));
          if (n == 0) ended[i] = true;
          done += ended[i] || count(got[i], "HTTP/1.1 200") == 8 ? 1 : 0;
        }
        return done >= kStrangers - kOtpCallsInFlight;
      },
      std::chrono::seconds(30)));
  constexpr int kProbes = 16;
  int answered = 0;
  for (int i = 0; i < kProbes; ++i) {
    httplib::Client probe("127.0.0.1", server.port());
    probe.set_connection_timeout(scaled(std::chrono::seconds(2)));
    probe.set_read_timeout(scaled(std::chrono::seconds(2)));
    auto r = probe.Get("/login?pw=1");
    answered += r && r->status == 200 ? 1 : 0;
  }
  std::fprintf(stderr, "slow service: %d of %d probes answered\n", answered, kProbes);
  EXPECT_EQ(answered, kProbes);
  EXPECT_EQ(vendor.requests().size(), static_cast<size_t>(kOtpCallsInFlight));
  // The calls waiting are cut at the program's time-out, long before the
  // service would answer.
  const std::string cut = "вход по коду: ";
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string log = readFile(server.dataDir() + "/zazaviruvuz.log");
        return count(log, cut) >= 2 && has(log, vendor.base());
      },
      kOtpTimeout + std::chrono::seconds(10)))
      << readFile(server.dataDir() + "/zazaviruvuz.log");
  for (int fd : strangers) ::close(fd);
}

// ---- the pass check itself ----

TEST_F(PhoneSignIn, PassCheckRules) {
  const std::string pt = "00112233445566778899aabbccddeeff";
  const int64_t now = 1'700'000'000;
  auto text = [&](int64_t ts) { return passText(kPhone, pt, ts); };
  struct Case {
    const char* why;
    std::string pass;
    std::string sig;  // empty: signed by the vendor
    std::string error;  // empty: accepted; else the start of the message
  };
  const Case cases[] = {
      {"issued now", text(now), "", ""},
      {"600 seconds ago", text(now - 600), "", ""},
      {"600 seconds ahead", text(now + 600), "", ""},
      {"601 seconds ago", text(now - 601), "", kNotThisPass},
      {"601 seconds ahead", text(now + 601), "", kNotThisPass},
      {"largest time stamp", text(INT64_MAX), "", kNotThisPass},
      {"smallest time stamp", text(INT64_MIN), "", kNotThisPass},
      {"member names in any case", json{{"phone", kPhone}, {"POINT", pt}, {"ts", now}, {"extra", 1}}.dump(), "", ""},
      {"phone differs", passText("79990000000", pt, now), "", kNotThisPass},
      {"point differs", passText(kPhone, pt + "0", now), "", kNotThisPass},
      {"members missing", "{}", "", kNotThisPass},
      {"signed by a stranger", text(now), sign(strangerKey(), text(now)), kBadSignature},
      {"Base64 of no signature", text(now), "QUJD", kBadSignature},
      {"Base64 cut short", text(now), "QUJ", "illegal base64 data at input byte 3"},
      {"Base64 with a bad byte", text(now), "QU.D", "illegal base64 data at input byte 2"},
      {"time stamp as text", json{{"Phone", kPhone}, {"Point", pt}, {"TS", "1700000000"}}.dump(), "", "пропуск:"},
      {"pass not JSON", "not json", "", "[json.exception.parse_error"},
  };
  for (const Case& cs : cases) {
    std::string sig = cs.sig.empty() ? sign(vendorKey(), cs.pass) : cs.sig;
    auto got = verifyPass(server.app(), cs.pass, sig, kPhone, pt, now);
    if (cs.error.empty()) {
      EXPECT_TRUE(got) << cs.why << ": " << got.error();
      if (got) {
        EXPECT_EQ(got->Phone, kPhone);
      }
    } else {
      ASSERT_FALSE(got) << cs.why;
      EXPECT_EQ(got.error().substr(0, cs.error.size()), cs.error) << cs.why << ": " << got.error();
    }
  }
}

TEST_F(PhoneSignIn, PassCheckNeedsAReadableRSAKey) {
  const std::string pt = "00112233445566778899aabbccddeeff";
  std::string pass = passText(kPhone, pt, 1000);
  std::string sig = sign(vendorKey(), pass);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  const std::string keys[] = {"", "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n",
                              publicPEM(ec)};
  EVP_PKEY_free(ec);
  for (const std::string& key : keys) {
    server.app().setSetting(0, kOtpPublicKeyKey, key);
    auto got = verifyPass(server.app(), pass, sig, kPhone, pt, 1000);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().rfind("открытый ключ:", 0), 0u) << got.error();
  }
}

}  // namespace
