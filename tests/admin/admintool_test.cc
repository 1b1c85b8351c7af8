/*
 * Tests of the admin tool's web pages, run against a test server started in admin mode: sign-in
 * with its per-address throttle, the tool's sessions, the SQL console, the user editor and the
 * configuration tabs. The ToolTest fixture owns one TestServer and one Client bound to it. Each
 * test posts forms or gets pages through the client, then reads the database directly with exec,
 * scalar and text to check what the server stored. The fixture clears the process-wide admin
 * throttle in its constructor, because its state outlives any one server. EditorTest plants a tool
 * session in SetUp, so each editor test starts signed in, and a few plain TESTs start their own
 * servers, some under environment variables set before the server and unset after it.
 */
#include "admin/admintool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/device_token.h"
#include "core/login.h"
#include "core/password.h"
#include "core/perms.h"
#include "core/session_token.h"
#include "core/user.h"
#include "harness/guessers.h"
#include "harness/harness.h"
#include "harness/text.h"
#include "harness/process.h"

namespace {

using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::has;

// The tool's pages over a fresh copy of the first-start database.
class ToolTest : public ::testing::Test {
 protected:
  // The throttle lives in the process, beyond one server.
  ToolTest() { adminThrottle().clear(); }
  // Runs a statement on the server's database. The tests use its result as the id of the row just
  // inserted, as with the users, roles and tenants made below.
  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  // Runs a query and returns its single integer, such as a count(*) or a comparison that SQLite
  // gives as 0 or 1.
  int64_t scalar(const std::string& sql, db::Args args = {}) { return srv_.scalar(sql, std::move(args)); }
  // Runs a query and returns its single value as text, for names, hashes and joined columns.
  std::string text(const std::string& sql, db::Args args = {}) { return srv_.text(sql, std::move(args)); }
  // Reads one setting of one tenant. Tenant 0 holds the tool's own keys (its password hash, listen
  // host and port) and tenant 1 the shop's options.
  std::string setting(int64_t tenant, const std::string& key) {
    // The COALESCE around the subquery makes an absent key read as "", so "never stored" and
    // "stored empty" compare the same.
    return srv_.text("SELECT COALESCE((SELECT value FROM settings WHERE tenant_id = ? AND key = ?), '')",
                     {tenant, key});
  }
  // The first sign-in that succeeds also stores host and port as listen_host and listen_port,
  // which is why these fields go with the password.
  Reply signIn(const std::string& password) {
    return web_.post("/admintool/login", {{"password", password}, {"host", "127.0.0.1"}, {"port", "8787"}});
  }
  // A session of the tool made directly in the database.
  void session() {
    // The row holds the digest of the token, never the token itself, and user_id 0 marks it as a
    // session of the tool rather than of a main-program user.
    exec("INSERT INTO sessions(token, user_id) VALUES ('" + sessionDigest("tool-token") + "', 0)");
    // The cookie carries the raw token. The server digests it to find the row inserted above.
    web_.setCookie(kAdminCookie, "tool-token");
  }
  // The tool's log inside the server's data folder. Tests read it whole, either to search it or to
  // compare it before and after a request.
  std::string logText() { return testing_zz::readFile(srv_.dataDir() + "/zazaviruvuz.log"); }

  // Declared before web_ so that it is constructed first: the client is built from a reference to
  // this server.
  TestServer srv_{Mode::Admin};
  Client web_{srv_};
};

// With no password stored yet, only the initial password opens the tool and is then hashed into
// tenant 0; after a change, only the new one opens it.
TEST_F(ToolTest, FirstPasswordIsStoredThenOnlyTheStoredOneOpens) {
  // No hash is stored before the first sign-in.
  EXPECT_EQ(setting(0, kAdminPassKey), "");
  // A wrong guess is sent back to the login page with e=1, and that page shows the wrong-password
  // message.
  Reply wrong = signIn("not-it");
  EXPECT_EQ(wrong.location(), "/admintool/login?e=1");
  EXPECT_EQ(setting(0, kAdminPassKey), "") << "a wrong password stores nothing";
  EXPECT_TRUE(has(web_.get("/admintool/login?e=1").body, "Неверный пароль администратора"));

  // The initial password is accepted and its hash is stored, so from now on the stored hash
  // decides.
  Reply first = signIn(initialAdminPassword());
  EXPECT_EQ(first.location(), "/admintool");
  std::string hash = setting(0, kAdminPassKey);
  EXPECT_TRUE(checkPassword(initialAdminPassword(), hash)) << hash;
  EXPECT_EQ(setting(0, "listen_host"), "127.0.0.1");
  EXPECT_EQ(setting(0, "listen_port"), "8787");
  // The cookie token is 48 characters long, and its digest finds a row with user_id 0.
  std::string token = web_.cookie(kAdminCookie);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(scalar("SELECT user_id FROM sessions WHERE token = ?", {sessionDigest(token)}), 0);
  EXPECT_EQ(web_.get("/admintool").status, 200);

  // A new password replaces the first one.
  Reply changed = web_.post("/admintool/config/password", {{"password", "n3w-pass"}, {"password2", "n3w-pass"}});
  // A successful change redirects to the password tab with ok=1.
  EXPECT_EQ(changed.location(), "/admintool/config?tab=password&ok=1");
  // Without the cookie, each sign-in below is judged only by the password it sends.
  web_.clearCookies();
  EXPECT_EQ(signIn(initialAdminPassword()).location(), "/admintool/login?e=1");
  EXPECT_EQ(signIn("n3w-pass").location(), "/admintool");
  // Neither the initial nor the new password appears anywhere in the log.
  EXPECT_FALSE(has(logText(), initialAdminPassword()));
  EXPECT_FALSE(has(logText(), "n3w-pass"));
}

// The password that guards the SQL console is guessed no faster than a
// login of the main sign-in: the same throttle, per address. A refused
// attempt is told to wait, and another computer is not kept out.
TEST_F(ToolTest, WrongPasswordsSlowTheAddressTheyCameFrom) {
  for (int i = 0; i < kThrottleFailures; ++i) {
    EXPECT_EQ(signIn("guess" + std::to_string(i)).location(), "/admintool/login?e=1");
  }
  // Once tripped, even the right password is refused before it is checked, so no hash gets stored.
  EXPECT_EQ(signIn(initialAdminPassword()).location(), "/admintool/login?wait=1") << "the right one waits too";
  EXPECT_EQ(setting(0, kAdminPassKey), "") << "and is not checked";
  // The wait page names the wait in seconds and does not show the wrong-password message.
  const std::string page = web_.get("/admintool/login?wait=1").body;
  EXPECT_TRUE(has(page, "<p class=\"err\">слишком много попыток, подождите 1 с</p>")) << page;
  EXPECT_FALSE(has(page, "Неверный пароль администратора"));

  Client owner(srv_, "127.0.0.2");
  Reply r;
  // waitUntil polls every 100 ms for up to 5 s until the sign-in lands on /admintool.
  EXPECT_TRUE(testing_zz::waitUntil(
      [&] {
        return (r = owner.post("/admintool/login", {{"password", initialAdminPassword()}})).location() == "/admintool";
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100)))
      << r.location();
  // Here the right password gets in once the wait has passed.
  EXPECT_TRUE(testing_zz::waitUntil([&] { return (r = signIn(initialAdminPassword())).location() == "/admintool"; },
                                    std::chrono::seconds(5), std::chrono::milliseconds(100)))
      << r.location();
  // The refusal is logged with the address and the wait, but never with the guessed passwords.
  const std::string log = logText();
  EXPECT_TRUE(has(log, "вход в инструмент: попытка с адреса 127.0.0.1 отклонена: ждать ещё 1 с после неудачных "
                       "входов"))
      << log;
  EXPECT_FALSE(has(log, "guess")) << "no password in the log";
  // The main sign-in's throttle has no delay for the same address, so the tool's failures were
  // counted only in adminThrottle.
  EXPECT_EQ(loginThrottle().delay("admintool", "127.0.0.1", LoginThrottle::Clock::now()).count(), 0)
      << "the main sign-in's logins are not slowed by the tool's";
}

// Strangers guessing the tool's password from 199 addresses hold its shared
// bound; a browser that got into the tool before is judged by its own
// failures and gets in at every try within two seconds. Without its token,
// with a token made for a login of the main program, or with one of the
// password before, the shared bound holds the owner as it holds them.
TEST_F(ToolTest, TheOwnersBrowserGetsInWhileStrangersGuessFromManyAddresses) {
  // Posts only the password, without host and port.
  auto in = [](Client& c, const std::string& password) {
    return c.post("/admintool/login", {{"password", password}});
  };
  // before signs in with the initial password and then changes it, so its device cookie belongs to
  // the old password. owner signs in with the new one. bare never signs in, and other gets a
  // device token built for a main-program login.
  Client before(srv_), owner(srv_), bare(srv_), other(srv_);
  ASSERT_EQ(in(before, initialAdminPassword()).location(), "/admintool");
  // The change redirects (302), which ends every other tool session but leaves before holding its
  // old device cookie.
  ASSERT_EQ(before.post("/admintool/config/password", {{"password", "n3w-pass"}, {"password2", "n3w-pass"}}).status,
            302);
  ASSERT_EQ(in(owner, "n3w-pass").location(), "/admintool");
  // The sign-in with the new password left a device cookie on the owner's browser.
  ASSERT_FALSE(owner.cookie(kAdminDeviceCookie).empty());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The token is made for "user:1:admin" with the current hash, like a token the main program
  // hands a user, and is stamped with the current Unix time in seconds.
  other.setCookie(kAdminDeviceCookie,
                  withDeviceToken(srv_.app(), "", {"user:1:admin", setting(0, kAdminPassKey)}, now));
  // Forgets the sign-ins of the setup, so only the strangers' guesses below count.
  adminThrottle().clear();

  // 199 addresses guess in parallel. Each guess is distinct, such as "guess3-17", so none can
  // match the password.
  testing_zz::Guessers strangers(srv_, 199, "/admintool/login", [](int address, int n) {
    return Fields{{"password", "guess" + std::to_string(address) + "-" + std::to_string(n)}};
  });
  // Waits until the strangers have been told to wait more than 400 times, which shows the shared
  // bound is holding them.
  ASSERT_TRUE(testing_zz::waitUntil([&] { return strangers.waited() > 400; }, std::chrono::seconds(30)))
      << "the strangers never reached the shared bound";
  struct Row {
    const char* who;
    Client* browser;
    // true: each try must get in without a first wait; false: the first reply of each try must be
    // a wait.
    bool in;  // at every try; else held by the shared bound
    int tries;
  };
  // The owner's row comes first, while the strangers are still guessing; the three other rows run
  // after them.
  const Row rows[] = {
      {"the owner's browser", &owner, true, 5},
      {"a browser without a token", &bare, false, 2},
      {"a token of a login of the main program", &other, false, 2},
      {"a token of the password before", &before, false, 2},
  };
  // Past the owner's row one check of the strangers' stays under way, as
  // one nearly always is while they guess: so the rows after it show what
  // the shared bound does to them, not whether they hit a free moment.
  std::optional<LoginThrottle::Attempt> theirs;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.who);
    // At the first row that expects to be held, the strangers are stopped and one attempt from
    // another address is begun and kept open in theirs.
    if (!row.in && !theirs) {
      strangers.stop();
      ASSERT_TRUE(testing_zz::waitUntil([&] {
        // A begin that is refused is dropped and tried again; the first one allowed is moved into
        // theirs and kept until the test ends.
        LoginThrottle::Attempt a = adminThrottle().begin("admintool", "10.9.9.9", LoginThrottle::Clock::now());
        if (!a.refused()) theirs.emplace(std::move(a));
        return theirs.has_value();
      }, testing_zz::scaled(std::chrono::seconds(10))));
    }
    // got counts tries that ended on /admintool, and held counts tries whose first reply was a
    // wait.
    int got = 0, held = 0;
    for (int i = 0; i < row.tries; ++i) {
      // And their failures of the last minute, which a slow machine's
      // rows would outlast.
      for (int k = 0; theirs && k < kThrottleFailures; ++k)
        adminThrottle().failed("admintool", "10.9.9.8", LoginThrottle::Clock::now());
      // Within one try, first marks the first reply so waited records only whether that reply was
      // a wait, and done records whether the last reply got in.
      bool first = true, waited = false, done = false;
      // Each try polls for up to a scaled 2 s, every 100 ms, and stops at the first reply that is
      // not a wait.
      testing_zz::waitUntil(
          [&] {
            Reply r = in(*row.browser, "n3w-pass");
            const bool wait = has(r.location(), "wait=");
            if (first) waited = wait;
            first = false;
            done = r.location() == "/admintool";
            return !wait;
          },
          testing_zz::scaled(std::chrono::seconds(2)), std::chrono::milliseconds(100));
      got += done ? 1 : 0;
      held += waited ? 1 : 0;
    }
    // Prints each row's tally to stderr, which helps when a slow machine fails a row.
    std::fprintf(stderr, "tool, %s: in %d of %d tries, told to wait first at %d\n", row.who, got, row.tries, held);
    // For example, the owner's 5 tries must give got 5 and held 0, while each held row's 2 tries
    // must give held 2.
    if (row.in) {
      EXPECT_EQ(got, row.tries);
      EXPECT_EQ(held, 0);
    } else {
      EXPECT_EQ(held, row.tries);
    }
  }
}

// The table keeps the digest of the tool's token: what is read from the
// file opens nothing, the cookie still does.
TEST_F(ToolTest, ATokenReadFromTheDatabaseOpensNothing) {
  // The stored token column equals the digest of the cookie's token.
  ASSERT_EQ(signIn(initialAdminPassword()).location(), "/admintool");
  const std::string stored = text("SELECT token FROM sessions WHERE user_id = 0");
  EXPECT_EQ(stored, sessionDigest(web_.cookie(kAdminCookie)));
  Client thief(srv_);
  // The digest itself, sent as a cookie, is digested again by the server and matches no row, so it
  // opens nothing.
  thief.setCookie(kAdminCookie, stored);
  EXPECT_EQ(thief.get("/admintool").location(), "/admintool/login");
  EXPECT_EQ(web_.get("/admintool").status, 200);
}

// A password bcrypt cannot take is the administrator's mistake: refused,
// the old one kept, and no fault of the tool in the log.
TEST_F(ToolTest, PasswordBcryptCannotTakeIsRefusedWithoutALogLine) {
  // bcrypt uses at most 72 bytes, so 73 bytes cannot be stored.
  ASSERT_EQ(signIn(initialAdminPassword()).location(), "/admintool");
  const std::string hash = setting(0, kAdminPassKey);
  // The length argument of 5 keeps the zero byte inside the string; a plain literal would stop at
  // "ab".
  const std::string tooLong(73, 'x'), withZero("ab\0cd", 5);
  // Each password is refused with e=1, the hash stays as it was, and the log is byte for byte the
  // same as before the request.
  for (const std::string& password : {tooLong, withZero}) {
    const std::string logBefore = logText();
    Reply r = web_.post("/admintool/config/password", {{"password", password}, {"password2", password}});
    EXPECT_EQ(r.location(), "/admintool/config?tab=password&e=1") << password.size();
    EXPECT_EQ(setting(0, kAdminPassKey), hash);
    EXPECT_EQ(logText(), logBefore) << password.size();
  }
}

// Passwords sent together once the tool's throttle has slowed an address:
// all are refused at once, unchecked, the right one among them, and told to
// wait; one log line for the run.
TEST_F(ToolTest, PasswordsSentTogetherAfterATripAreRefusedUnchecked) {
  for (int i = 0; i < kThrottleFailures; ++i) {
    ASSERT_EQ(signIn("guess" + std::to_string(i)).location(), "/admintool/login?e=1");
  }
  // The failures a longer stream leaves: the wait outlasts the burst.
  for (int i = 0; i < 4; ++i) adminThrottle().failed("admintool", "127.0.0.1", LoginThrottle::Clock::now());

  // 24 clients post at once; the one at index 12 carries the right password.
  constexpr int kGuesses = 24;
  std::vector<Reply> replies(kGuesses);
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuesses; ++i) {
    // i is captured by value and replies by reference; each thread writes only its own slot, and
    // all of them are joined before the slots are read.
    guessers.emplace_back([&, i] {
      Client g(srv_);
      const std::string password = i == kGuesses / 2 ? initialAdminPassword() : "guess" + std::to_string(i);
      replies[i] = g.post("/admintool/login", {{"password", password}});
    });
  }
  for (std::thread& t : guessers) t.join();
  // Every reply is a wait redirect and none sets a cookie.
  for (const Reply& r : replies) {
    EXPECT_TRUE(r.location().starts_with("/admintool/login?wait=")) << r.location();
    EXPECT_EQ(r.header("Set-Cookie"), "");
  }
  // No session was made and no hash stored, so the right password was never checked.
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(setting(0, kAdminPassKey), "") << "the right password was never checked";
  // The whole burst leaves exactly one refusal line in the log.
  EXPECT_EQ(testing_zz::count(logText(), "вход в инструмент: попытка с адреса 127.0.0.1 отклонена"), 1u);
}

// Whoever knew the old password keeps nothing of the tool: a new password
// ends every other session of it, and only those.
TEST_F(ToolTest, ChangingThePasswordEndsEveryOtherSessionOfTheTool) {
  // Two tool sessions (web_ and other) and one main-program session of user 1 exist before the
  // change.
  ASSERT_EQ(signIn(initialAdminPassword()).location(), "/admintool");
  Client other(srv_);
  ASSERT_EQ(other.post("/admintool/login", {{"password", initialAdminPassword()}}).location(), "/admintool");
  ASSERT_EQ(other.get("/admintool").status, 200);
  exec("INSERT INTO sessions(token, user_id) VALUES ('" + sessionDigest("main-token") + "', 1)");

  // web_ changes the password and keeps its own session.
  EXPECT_EQ(web_.post("/admintool/config/password", {{"password", "n3w-pass"}, {"password2", "n3w-pass"}}).location(),
            "/admintool/config?tab=password&ok=1");
  EXPECT_EQ(web_.get("/admintool").status, 200) << "the one who changed it stays";
  // other's session is gone, leaving exactly one tool session, and the main-program row stays.
  EXPECT_EQ(other.get("/admintool").location(), "/admintool/login");
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE user_id = 0"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE token = '" + sessionDigest("main-token") + "'"), 1) << "not a session of the tool";
  // A refused change ends nothing.
  ASSERT_EQ(other.post("/admintool/login", {{"password", "n3w-pass"}}).location(), "/admintool");
  // Mismatched passwords are refused with e=1, and other's session survives.
  EXPECT_EQ(web_.post("/admintool/config/password", {{"password", "a"}, {"password2", "b"}}).location(),
            "/admintool/config?tab=password&e=1");
  EXPECT_EQ(other.get("/admintool").status, 200);
}

// A session of the tool ends once unused for the idle time; a use puts that
// end off again. A session of an earlier version, never used since, counts
// from when it was made.
TEST_F(ToolTest, ASessionEndsAfterTheIdleTimeUnused) {
  // Builds an SQLite time expression. For example, ago(60) gives "datetime('now', '-60 seconds')".
  auto ago = [](int64_t seconds) { return "datetime('now', '-" + std::to_string(seconds) + " seconds')"; };
  // The default idle time in seconds, against which the cases are placed a minute inside or
  // outside.
  const int64_t idle = kAdminIdle.count();
  struct Case {
    const char* what;
    std::string created, seen;
    int status;
  };
  // A case without seen_at has NULL there and is judged from created_at. Each used case was made a
  // day ago, so only seen_at decides it.
  const Case cases[] = {
      {"used just now", ago(86400), ago(0), 200},
      {"used a minute before the end", ago(86400), ago(idle - 60), 200},
      {"unused a minute past the end", ago(86400), ago(idle + 60), 302},
      {"never used, made a minute before the end", ago(idle - 60), "NULL", 200},
      {"never used, made past the end", ago(idle + 60), "NULL", 302},
  };
  for (const Case& c : cases) {
    // Clears all sessions so that only this case's row can match the cookie.
    exec("DELETE FROM sessions");
    exec("INSERT INTO sessions(token, user_id, created_at, seen_at) VALUES ('" + sessionDigest("tool-token") + "', 0, " + c.created + ", " +
         c.seen + ")");
    web_.setCookie(kAdminCookie, "tool-token");
    Reply r = web_.get("/admintool");
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 200) {
      // A page that opened has moved seen_at to within the last minute, and a second request still
      // opens.
      EXPECT_EQ(scalar("SELECT seen_at >= " + ago(60) + " FROM sessions WHERE token = '" + sessionDigest("tool-token") + "'"), 1)
          << c.what << ": the use is noted";
      EXPECT_EQ(web_.get("/admintool").status, 200) << c.what;
    }
  }
}

// Signing out redirects to the login page, expires the cookie with Max-Age=0 and deletes the row,
// so replaying the old token is refused.
TEST_F(ToolTest, SignOutEndsTheSessionAndExpiresTheCookie) {
  ASSERT_EQ(signIn(initialAdminPassword()).location(), "/admintool");
  std::string token = web_.cookie(kAdminCookie);
  // A POST to the sign-out route, with the session cookie still set.
  Reply out = web_.post("/admintool/logout");
  EXPECT_EQ(out.location(), "/admintool/login");
  EXPECT_TRUE(has(out.header("Set-Cookie"), "Max-Age=0"));
  // The row looked up by the digest of the old token is gone.
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE token = ?", {sessionDigest(token)}), 0);
  web_.setCookie(kAdminCookie, token);
  EXPECT_EQ(web_.get("/admintool").location(), "/admintool/login");
}

// One main-program session (user 1) and one tool session (user 0) exist. Only the tool's token
// opens its pages, while the login page, the stylesheet and /focus need no session.
TEST_F(ToolTest, OnlySessionsOfTheToolOpenItsPages) {
  exec("INSERT INTO sessions(token, user_id) VALUES ('" + sessionDigest("main-token") + "', 1)");
  exec("INSERT INTO sessions(token, user_id) VALUES ('" + sessionDigest("tool-token") + "', 0)");
  struct Case {
    const char* path;
    const char* cookie;  // value of the tool's cookie, "" for none
    int status;
  };
  // Each case sets the tool's cookie or none, and expects either a redirect to the tool's login or
  // the listed status.
  const Case cases[] = {
      {"/admintool", "", 302},
      {"/admintool", "main-token", 302},
      {"/admintool", "forged", 302},
      {"/admintool/config", "main-token", 302},
      {"/admintool/user/1", "", 302},
      {"/admintool", "tool-token", 200},
      {"/admintool/config?tab=sql", "tool-token", 200},
      {"/admintool/login", "", 200},
      {"/static/app.css", "", 200},
      {"/focus", "", 204},
  };
  for (const Case& c : cases) {
    web_.clearCookies();
    // A case's empty cookie string means no cookie is sent at all.
    if (*c.cookie) web_.setCookie(kAdminCookie, c.cookie);
    Reply r = web_.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.cookie;
    // Each refusal redirects to the tool's own login page.
    if (c.status == 302) {
      EXPECT_EQ(r.location(), "/admintool/login") << c.path;
    }
  }
  // The main program's cookie is not the tool's.
  web_.clearCookies();
  // A main-program token under the main program's cookie name does not open the tool.
  web_.setCookie("zazaviruvuz", "main-token");
  EXPECT_EQ(web_.get("/admintool").location(), "/admintool/login");
  // Nor may the tool's sign-out end a main-program session.
  web_.setCookie(kAdminCookie, "main-token");
  // The tool's sign-out, given a main-program token, leaves that session's row in place.
  web_.post("/admintool/logout");
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE token = '" + sessionDigest("main-token") + "'"), 1);
}

// The environment variable is set before the server is made, and only the password it names opens
// the tool.
TEST(ToolPassword, InstallationSetsItsOwnInitialPassword) {
  ::setenv(kAdminToolPasswordEnv, "ourown", 1);
  {
    // The inner scope ends the server before the variable is unset, so later tests start from the
    // default password.
    TestServer srv(Mode::Admin);
    Client web(srv);
    EXPECT_EQ(web.post("/admintool/login", {{"password", "zazaadmin"}}).location(), "/admintool/login?e=1");
    EXPECT_EQ(web.post("/admintool/login", {{"password", "ourown"}}).location(), "/admintool");
  }
  ::unsetenv(kAdminToolPasswordEnv);
}

// The idle time shortened for tests, with the clock running: a session
// left unused past it ends.
TEST(ToolSessions, AShortenedIdleTimeEndsAnUnusedSession) {
  // Long enough that a loaded machine still gets from the sign-in to the
  // first page within it.
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(testing_zz::scaled(std::chrono::seconds(2)));
  ::setenv(kAdminIdleEnv, std::to_string(idle.count()).c_str(), 1);
  {
    // Made after setenv, with the idle time shortened to the scaled 2 s.
    TestServer srv(Mode::Admin);
    Client web(srv);
    ASSERT_EQ(web.post("/admintool/login", {{"password", initialAdminPassword()}}).location(), "/admintool");
    ASSERT_EQ(web.get("/admintool").status, 200);
    // The session's last use, or its creation time if it has never been used.
    const std::string seen = srv.text("SELECT COALESCE(seen_at, created_at) FROM sessions WHERE user_id = 0");
    // Polls until, by the database's own clock, the idle time has passed since that moment, for up
    // to the idle time plus 10 s.
    EXPECT_TRUE(testing_zz::waitUntil(
        [&] {
          // The bound parameter reads like "-2 seconds"; the comparison is 1 once the session's
          // moment is older than that.
          return srv.scalar("SELECT datetime('now', ?) > ?", {"-" + std::to_string(idle.count()) + " seconds", seen}) ==
                 1;
        },
        idle + std::chrono::seconds(10)));
    // The session is now too old, and the tool sends the browser back to its login.
    EXPECT_EQ(web.get("/admintool").location(), "/admintool/login");
  }
  ::unsetenv(kAdminIdleEnv);
}

// A server in the default mode. A tool session (user 0) sent under the main program's cookie opens
// none of the main pages.
TEST(ToolSessions, MainProgramNeverAcceptsASessionOfTheTool) {
  TestServer srv;
  srv.exec("INSERT INTO sessions(token, user_id) VALUES ('" + sessionDigest("tool-token") + "', 0)");
  Client web(srv);
  // The main program's cookie name, carrying the tool's token.
  web.setCookie("zazaviruvuz", "tool-token");
  // Each page redirects to a path starting with /login.
  for (const char* path : {"/", "/settings", "/users", "/goods"}) {
    Reply r = web.get(path);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_TRUE(r.location().starts_with("/login")) << path << " " << r.location();
  }
}

// ---- the SQL console ----

std::string consoleOut(const std::string& page) {
  // Returns the text between the console's opening pre tag and the next closing one, or "" when
  // the page has no console output.
  size_t from = page.find("<pre class=\"sql-out\">");
  if (from == std::string::npos) return "";
  from += std::string_view("<pre class=\"sql-out\">").size();
  // If no closing tag follows, find gives npos and substr takes the rest of the page.
  return page.substr(from, page.find("</pre>", from) - from);
}

// The first line holds column names and each row is joined with " | ". HTML is escaped, NULL cells
// show empty, writes report rows changed, and errors come from SQLite's own message.
TEST_F(ToolTest, ConsoleShowsRowsAsEscapedText) {
  session();
  exec("CREATE TABLE t(a, b)");
  exec("INSERT INTO t VALUES (1, 'x'), (2, NULL)");
  struct Case {
    std::string sql;
    std::string out;  // as the page holds it
  };
  // In the literal case, the \r\n and the outer spaces of ' a\r\nb ' come out as "a b", 1e20
  // prints with all its digits, and the blob x'41' prints as A.
  const Case cases[] = {
      {"select 1", "1\n1\n"},
      {"  SELECT a, b FROM t ORDER BY a  ", "a | b\n1 | x\n2 | \n"},
      {"select * from t where 0", "a | b\n(нет строк)\n"},
      {"select '<script>alert(1)</script>' AS \"<h>\"",
       "&lt;h&gt;\n&lt;script&gt;alert(1)&lt;/script&gt;\n"},
      {"select ' a\r\nb ' AS v, 1.5, 1e20, 0.1, x'41', NULL",
       "v | 1.5 | 1e20 | 0.1 | x&#39;41&#39; | NULL\na b | 1.5 | 100000000000000000000 | 0.1 | A | \n"},
      {"pragma user_version", "user_version\n0\n"},
      {"with x(n) as (select 7) select n from x", "n\n7\n"},
      {"delete from t where a = 1", "Выполнено. Затронуто строк: 1"},
      {"update t set b = 'y'", "Выполнено. Затронуто строк: 1"},
      {"select nope from t", "Ошибка: no such column: nope"},
      {"drop table missing", "Ошибка: no such table: missing"},
  };
  // Each statement is posted alone and must answer 200 with the expected block. The delete of a =
  // 1 and the update run in this order, leaving one row.
  for (const Case& c : cases) {
    Reply r = web_.post("/admintool/config/sql", {{"sql", c.sql}});
    EXPECT_EQ(r.status, 200) << c.sql;
    EXPECT_EQ(consoleOut(r.body), c.out) << c.sql;
  }
  // One of the two rows is left after the delete.
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 1);
}

// One outcome a text: a text of several statements runs none of them.
TEST_F(ToolTest, ConsoleRunsOneStatementAndRefusesSeveral) {
  // A text of several statements runs none of them: the row count stays where the last accepted
  // statement left it, and table u never appears.
  session();
  exec("CREATE TABLE t(a, b)");
  // The refusal for a text that holds more than one statement.
  const std::string several = "Ошибка: в тексте больше одной команды — выполните их по одной";
  struct Case {
    std::string sql;
    std::string out;
    int64_t rows;  // in t afterwards
  };
  // Trailing semicolons and comments after the one statement are accepted; a text of only a
  // comment runs nothing and prints nothing.
  const Case cases[] = {
      {"insert into t values (1, 'a');", "Выполнено. Затронуто строк: 1", 1},
      {"insert into t values (2, 'b'); -- готово", "Выполнено. Затронуто строк: 1", 2},
      {"insert into t values (3, 'c') ;;\n /* конец */ ;\r\n", "Выполнено. Затронуто строк: 1", 3},
      {"-- только комментарий", "", 3},
      {"insert into t values (4, 'd'); insert into t values (5, 'e')", several, 3},
      {"select 1; delete from t", several, 3},
      {"delete from t;\nselect 1;", several, 3},
      {"create table u(a); insert into u values (1)", several, 3},
      {"delete from t; not sql at all", several, 3},
      {"delete from t where a = 3; /* потом */ delete from t", several, 3},
      // Semicolons inside one statement are part of it.
      {"insert into t values (6, 'x;y') ; ", "Выполнено. Затронуто строк: 1", 4},
      {"create trigger tr after insert on t begin update t set b = 'z' where a = new.a; end;",
       "Выполнено. Затронуто строк: 0", 4},
  };
  for (const Case& c : cases) {
    Reply r = web_.post("/admintool/config/sql", {{"sql", c.sql}});
    EXPECT_EQ(r.status, 200) << c.sql;
    EXPECT_EQ(consoleOut(r.body), c.out) << c.sql;
    EXPECT_EQ(scalar("SELECT count(*) FROM t"), c.rows) << c.sql;
  }
  // The create in the refused text never ran.
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'u'"), 0);
  // The semicolon inside the quoted value was kept as part of the one statement.
  EXPECT_EQ(text("SELECT b FROM t WHERE a = 6"), "x;y");
}

// The search indexes' triggers call the program's own functions: a row
// written in the console is indexed as one written by the pages, and one
// renamed or deleted there leaves the index.
TEST_F(ToolTest, ConsoleWritesRowsThroughTheSearchIndexes) {
  // Each case writes a name through the console, renames it and deletes it, checking the search
  // words table after each step.
  session();
  struct Case {
    std::string insert, inserted;  // a statement, and the index's word after it
    std::string rename, renamed;
    std::string remove;
    std::string words;  // what the index holds of both names
  };
  // The index holds the names in lower case, for example 'Зарядка' is found as 'зарядка'.
  const Case cases[] = {
      {"INSERT INTO goods(uuid, tenant_id, name) VALUES ('by-hand', 1, 'Зарядка')", "зарядка",
       "UPDATE goods SET name = 'Кабель' WHERE uuid = 'by-hand'", "кабель", "DELETE FROM goods WHERE uuid = 'by-hand'",
       "SELECT group_concat(word) FROM goods_words WHERE word IN ('зарядка', 'кабель')"},
      {"INSERT INTO persons(uuid, tenant_id, short_name) VALUES ('by-hand', 1, 'Зарядкин')", "зарядкин",
       "UPDATE persons SET short_name = 'Кабелев' WHERE uuid = 'by-hand'", "кабелев",
       "DELETE FROM persons WHERE uuid = 'by-hand'",
       "SELECT group_concat(word) FROM person_words WHERE word IN ('зарядкин', 'кабелев')"},
  };
  // Each of the three writes changes exactly one row.
  const std::string done = "Выполнено. Затронуто строк: 1";
  // Posts one statement to the console and returns its output block.
  auto console = [&](const std::string& sql) {
    return consoleOut(web_.post("/admintool/config/sql", {{"sql", sql}}).body);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert);
    EXPECT_EQ(console(c.insert), done);
    EXPECT_EQ(text(c.words), c.inserted);
    EXPECT_EQ(console(c.rename), done);
    EXPECT_EQ(text(c.words), c.renamed);
    EXPECT_EQ(console(c.remove), done);
    // After the delete, the query over both words reads "".
    EXPECT_EQ(text(c.words), "");
  }
}

// The console shows at most 200 rows and adds one note line when more were found.
TEST_F(ToolTest, ConsoleCutsAtTwoHundredRows) {
  session();
  // A recursive query counting from 1 to the number put in place of the ?.
  const std::string rows =
      "with recursive c(x) as (select 1 union all select x + 1 from c where x < ?) select x from c";
  struct Case {
    int n;
    int lines;  // after the header
    bool cut;
  };
  // For 200 rows there are 200 lines and no note. For 201 or 250 rows, 200 rows plus the note make
  // 201 lines.
  for (Case c : {Case{200, 200, false}, Case{201, 201, true}, Case{250, 201, true}}) {
    std::string sql = rows;
    // The number is written into the text, since the console takes the statement as it is typed.
    sql.replace(sql.find('?'), 1, std::to_string(c.n));
    std::string out = consoleOut(web_.post("/admintool/config/sql", {{"sql", sql}}).body);
    int lines = 0;
    // Counts newlines; the first is the header's, hence the minus one below.
    for (char ch : out) lines += ch == '\n';
    EXPECT_EQ(lines - 1, c.lines) << c.n;
    EXPECT_EQ(has(out, "… (показаны первые 200 строк)\n"), c.cut) << c.n;
    // Row 200 is always shown and row 201 never is.
    EXPECT_TRUE(has(out, "\n200\n")) << c.n;
    EXPECT_FALSE(has(out, "\n201\n")) << c.n;
  }
}

// No cookie and a made-up cookie both redirect to the login page. With a session, a foreign Origin
// or Referer gets 403 and the drop does not run.
TEST_F(ToolTest, ConsoleRefusedWithoutSessionAndFromAnotherSite) {
  exec("CREATE TABLE t(a)");
  const Fields del = {{"sql", "DROP TABLE t"}};
  EXPECT_EQ(web_.post("/admintool/config/sql", del).location(), "/admintool/login");
  web_.setCookie(kAdminCookie, "guess");
  // "guess" matches no session, so the console still redirects to the login page.
  EXPECT_EQ(web_.post("/admintool/config/sql", del).location(), "/admintool/login");
  session();
  for (const char* header : {"Origin", "Referer"}) {
    // Every refusal leaves table t in place.
    Reply r = web_.post("/admintool/config/sql", del, {{header, "http://evil.example/x"}});
    EXPECT_EQ(r.status, 403) << header;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 't'"), 1);
  // With the server's own Origin, the drop runs and reports 0 rows changed.
  Reply own = web_.post("/admintool/config/sql", del, {{"Origin", srv_.base()}});
  EXPECT_EQ(consoleOut(own.body), "Выполнено. Затронуто строк: 0");
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 't'"), 0);
}

// ---- the user editor ----

class EditorTest : public ToolTest {
 protected:
  // Each editor test starts with a session of the tool planted by the fixture.
  void SetUp() override { session(); }
  // An empty id asks for a new user. Each form ticks sale and cash, sets discount 7 and marks the
  // user active.
  Fields userFields(const std::string& id, const std::string& login, const std::string& password = "",
                    const std::string& password2 = "") {
    return {{"id", id},           {"login", login},         {"password", password},
            {"password2", password2}, {"p_sale", "1"},      {"p_cash", "1"},
            {"max_discount", "7"}, {"active", "1"}};
  }
  // Counts roles, to show whether a save made or left one behind.
  int64_t roles() { return scalar("SELECT count(*) FROM roles"); }
  // Returns the id of the user with this exact login, or 0 when there is none.
  int64_t idOf(const std::string& login) {
    return scalar("SELECT COALESCE((SELECT id FROM users WHERE login = ?), 0)", {login});
  }
  // The user's role as name|perms|max_discount|private.
  std::string roleOf(int64_t user) {
    return text("SELECT r.name || '|' || r.perms || '|' || r.max_discount || '|' || r.private "
                "FROM users u JOIN roles r ON r.id = u.role_id WHERE u.id = ?",
                {user});
  }
};

// The login is stored trimmed and in lower case, while the name and the comment keep their spaces.
// The new user gets a private role named "— " and the login, with the perms and discount ticked.
TEST_F(EditorTest, NewUserGetsItsPrivateRole) {
  Fields f = userFields("", "  Petrov ", "pw1", "pw1");
  f.push_back({"comment", " как есть "});
  Reply r = web_.post("/admintool/user/save", f);
  int64_t id = idOf("petrov");
  ASSERT_GT(id, 0);
  // The redirect opens the editor on the new user's id.
  EXPECT_EQ(r.location(), "/admintool?id=" + std::to_string(id));
  EXPECT_EQ(text("SELECT name FROM users WHERE id = ?", {id}), "  Petrov ");
  EXPECT_EQ(text("SELECT comment FROM users WHERE id = ?", {id}), " как есть ");
  // For example, "  Petrov " with sale, cash and 7 gives "— petrov|sale,cash|7|1".
  EXPECT_EQ(roleOf(id), "— petrov|sale,cash|7|1");
  EXPECT_TRUE(checkPassword("pw1", text("SELECT pass_hash FROM users WHERE id = ?", {id})));
  EXPECT_EQ(scalar("SELECT tenant_id FROM users WHERE id = ?", {id}), 1);
  EXPECT_EQ(scalar("SELECT point_id FROM users WHERE id = ?", {id}), 1);

  // With name parts given, the name is built from them: " Иванов ", "Иван" and "" give "Иванов
  // Иван".
  Fields named = userFields("", "ivanov", "pw", "pw");
  named.insert(named.end(), {{"lastname", " Иванов "}, {"firstname", "Иван"}, {"patronymic", ""}});
  web_.post("/admintool/user/save", named);
  EXPECT_EQ(text("SELECT name FROM users WHERE login = 'ivanov'"), "Иванов Иван");
}

// A second tenant with the user 'far' is set up first. Each refused new user leaves the role and
// user counts as they were.
TEST_F(EditorTest, RefusedNewUserLeavesNothingBehind) {
  exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой')");
  exec("INSERT INTO users(tenant_id, login, pass_hash, role_id) VALUES (2, 'far', '', 1)");
  struct Case {
    const char* name;
    Fields fields;
    std::string location;
  };
  // Logins clash regardless of case and across tenants: "ADMIN" meets admin and "Far" meets far.
  const std::vector<Case> cases = {
      {"no login", userFields("", "  ", "a", "a"), "/admintool?e=login"},
      {"no password", userFields("", "x1"), "/admintool?e=pass"},
      {"passwords differ", userFields("", "x2", "a", "b"), "/admintool?e=pass"},
      {"too long", userFields("", "x3", std::string(73, 'p'), std::string(73, 'p')), "/admintool?e=pass"},
      {"login taken", userFields("", "ADMIN", "a", "a"), "/admintool?e=dup"},
      {"login taken in another shop", userFields("", "Far", "a", "a"), "/admintool?e=dup"},
  };
  for (const Case& c : cases) {
    int64_t before = roles();
    int64_t users = scalar("SELECT count(*) FROM users");
    // Each refusal redirects with its error code.
    EXPECT_EQ(web_.post("/admintool/user/save", c.fields).location(), c.location) << c.name;
    // A refused user leaves no private role behind.
    EXPECT_EQ(roles(), before) << c.name << ": no orphan role";
    EXPECT_EQ(scalar("SELECT count(*) FROM users"), users) << c.name;
  }
}

// The phone comes last: a new user refused for it is kept without it, with
// its private role, and the editor opens on it with the phone's error.
TEST_F(EditorTest, NewUserWithARefusedPhoneIsSavedWithoutIt) {
  // Gives admin the phone that the second case's "8 (912) 345-67-89" normalises to.
  exec("UPDATE users SET phone = '79123456789' WHERE login = 'admin'");
  struct Case {
    const char* login;
    const char* phone;
    const char* code;
    const char* text;
  };
  // An invalid phone gives "phone"; a phone another user has gives "phonedup".
  const Case cases[] = {
      {"badphone", "12345", "phone", "Неверный номер телефона"},
      {"dupphone", "8 (912) 345-67-89", "phonedup", "Этот номер уже у другого сотрудника"},
  };
  for (const Case& c : cases) {
    int64_t before = roles();
    Fields f = userFields("", c.login, "pw", "pw");
    f.insert(f.end(), {{"phone", c.phone}, {"lastname", "Сидоров"}, {"comment", "кассир"}});
    // The user is still created, without the phone but with name, comment, password and its new
    // private role.
    Reply r = web_.post("/admintool/user/save", f);
    int64_t id = idOf(c.login);
    ASSERT_GT(id, 0) << c.login;
    // The redirect names the new id together with the phone's error code.
    EXPECT_EQ(r.location(), "/admintool?id=" + std::to_string(id) + "&e=" + c.code);
    EXPECT_EQ(text("SELECT phone FROM users WHERE id = ?", {id}), "") << c.login;
    EXPECT_EQ(text("SELECT name || '|' || comment FROM users WHERE id = ?", {id}), "Сидоров|кассир");
    EXPECT_TRUE(checkPassword("pw", text("SELECT pass_hash FROM users WHERE id = ?", {id})));
    EXPECT_EQ(roleOf(id), std::string("— ") + c.login + "|sale,cash|7|1");
    // Exactly one role was added for each user.
    EXPECT_EQ(roles(), before + 1) << c.login;

    // The editor opens on the saved user and shows the phone's message.
    std::string page = web_.get(r.location()).body;
    EXPECT_TRUE(has(page, std::string("<p class=\"err\">") + c.text + "</p>")) << c.login;
    EXPECT_TRUE(has(page, "name=\"id\" value=\"" + std::to_string(id) + "\"")) << c.login;
    EXPECT_TRUE(has(page, std::string("name=\"login\" value=\"") + c.login + "\"")) << c.login;
  }
  EXPECT_EQ(text("SELECT phone FROM users WHERE login = 'admin'"), "79123456789");
}

// Each error code shows its message in an err paragraph; an unknown code shows none.
TEST_F(EditorTest, MessagesOfTheCodes) {
  struct Case {
    const char* code;
    const char* text;
  };
  for (Case c : {Case{"pass", "Пароли не совпадают или пусты"}, Case{"dup", "Такой логин уже есть"},
                 Case{"login", "Укажите логин"}, Case{"phone", "Неверный номер телефона"},
                 Case{"phonedup", "Этот номер уже у другого сотрудника"}}) {
    std::string body = web_.get(std::string("/admintool?id=1&e=") + c.code).body;
    EXPECT_TRUE(has(body, std::string("<p class=\"err\">") + c.text + "</p>")) << c.code;
  }
  // An unknown code adds no error paragraph.
  EXPECT_FALSE(has(web_.get("/admintool?id=1&e=other").body, "class=\"err\""));
}

// With mismatched passwords the other changes are saved anyway, the password hash stays, and the
// editor opens with e=pass.
TEST_F(EditorTest, ExistingUserKeepsChangesWhenPasswordsDiffer) {
  Fields f = userFields("1", "admin", "one", "two");
  f.push_back({"comment", "новый комментарий"});
  std::string hash = text("SELECT pass_hash FROM users WHERE id = 1");
  EXPECT_EQ(web_.post("/admintool/user/save", f).location(), "/admintool?id=1&e=pass");
  EXPECT_EQ(text("SELECT comment FROM users WHERE id = 1"), "новый комментарий");
  EXPECT_EQ(text("SELECT pass_hash FROM users WHERE id = 1"), hash);
  EXPECT_TRUE(has(web_.get("/admintool?id=1&e=pass").body, "Пароли не совпадают или пусты"));
}

// A new password ends all of the user's main-program sessions, while the tool's own session (user
// 0) stays.
TEST_F(EditorTest, NewPasswordSignsTheUserOutEverywhere) {
  exec("INSERT INTO sessions(token, user_id) VALUES ('admin-browser', 1)");
  EXPECT_EQ(web_.post("/admintool/user/save", userFields("1", "admin", "fresh", "fresh")).location(),
            "/admintool?id=1");
  EXPECT_TRUE(checkPassword("fresh", text("SELECT pass_hash FROM users WHERE id = 1")));
  // Both of user 1's sessions were deleted.
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE user_id = 1"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE user_id = 0"), 1) << "the tool stays signed in";
}

// Renaming a user to a login another user holds, in this tenant or another one, is refused with
// dup and changes no ids.
TEST_F(EditorTest, LoginOfAnotherUserIsRefused) {
  ASSERT_EQ(web_.post("/admintool/user/save", userFields("", "second", "a", "a")).status, 302);
  int64_t id = idOf("second");
  EXPECT_EQ(web_.post("/admintool/user/save", userFields(std::to_string(id), "admin")).location(),
            "/admintool?id=" + std::to_string(id) + "&e=dup");
  EXPECT_EQ(idOf("second"), id);
  EXPECT_EQ(idOf("admin"), 1);

  // The same rule holds when the clashing login belongs to another tenant's user.
  exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой')");
  exec("INSERT INTO users(tenant_id, login, pass_hash, role_id) VALUES (2, 'far', '', 1)");
  // The dup page shows the taken-login message.
  Reply r = web_.post("/admintool/user/save", userFields(std::to_string(id), "far"));
  EXPECT_EQ(r.location(), "/admintool?id=" + std::to_string(id) + "&e=dup");
  EXPECT_TRUE(has(web_.get(r.location()).body, "<p class=\"err\">Такой логин уже есть</p>"));
  EXPECT_EQ(idOf("second"), id);
}

// A blocked user is signed out everywhere at once; activating them again
// brings none of the old browsers back in. The tool's own session stays.
TEST_F(EditorTest, BlockingAUserEndsTheirSessions) {
  // Two sessions of user 1 exist before the block.
  exec("INSERT INTO sessions(token, user_id) VALUES ('admin-browser', 1), ('admin-phone', 1)");
  Fields off = userFields("1", "admin");
  // Removes the active box, as a browser leaves an unchecked box out of the form.
  off.erase(std::remove(off.begin(), off.end(), std::pair<std::string, std::string>{"active", "1"}), off.end());
  EXPECT_EQ(web_.post("/admintool/user/save", off).location(), "/admintool?id=1");
  // The user is marked inactive and all of their sessions are gone.
  EXPECT_EQ(scalar("SELECT active FROM users WHERE id = 1"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE user_id = 1"), 0);
  // Activating again brings back none of the deleted sessions.
  EXPECT_EQ(web_.post("/admintool/user/save", userFields("1", "admin")).location(), "/admintool?id=1");
  EXPECT_EQ(scalar("SELECT active FROM users WHERE id = 1"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE user_id = 1"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE user_id = 0"), 1) << "the tool stays signed in";

  // A user deleted in the console takes its sessions along; the next user
  // made gets its id, and none of them.
  const int64_t gone = exec("INSERT INTO users(tenant_id, login, pass_hash, role_id) VALUES (1, 'gone', '', 1)");
  // The user made here gets a session, then is deleted directly in the database.
  exec("INSERT INTO sessions(token, user_id) VALUES ('gone-browser', ?)", {gone});
  exec("DELETE FROM users WHERE id = ?", {gone});
  // A new user made through the editor receives the deleted user's id and has no sessions, so the
  // delete took them along.
  ASSERT_EQ(web_.post("/admintool/user/save", userFields("", "newcomer", "pw", "pw")).status, 302);
  ASSERT_EQ(idOf("newcomer"), gone);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE user_id = ?", {gone}), 0);
}

// The main program stores only a display name; saving such a user here
// without name parts keeps it. The login stands in for a user with no name,
// and a name made of parts follows the parts.
TEST_F(EditorTest, SavingWithoutNamePartsKeepsTheDisplayName) {
  // Each case stores a user, then sends the form without a change except for the name parts.
  struct Case {
    const char* what;
    const char* storedName;
    const char* storedLastname;
    Fields parts;  // typed in the editor
    const char* name;
  };
  // A stored name with no parts is kept; typed parts replace it; an empty name falls back to the
  // login as typed; a name stored together with its parts follows the cleared parts to the login.
  const Case cases[] = {
      {"made in the main program", "Мария Кассир", "", {}, "Мария Кассир"},
      {"parts typed", "Мария Кассир", "", {{"lastname", "Петрова"}, {"firstname", "Мария"}}, "Петрова Мария"},
      {"no name at all", "", "", {}, "Kassa"},
      {"parts cleared", "Иванов", "Иванов", {}, "Kassa"},
  };
  for (const Case& c : cases) {
    // Removes the previous case's user so the login is free again.
    exec("DELETE FROM users WHERE login = 'kassa'");
    // The stored name and last name come from the case.
    const int64_t id = exec(
        "INSERT INTO users(tenant_id, point_id, login, name, lastname, pass_hash, role_id) "
        "VALUES (1, 1, 'kassa', ?, ?, '', 1)",
        {c.storedName, c.storedLastname});
    // The form as the editor shows it, sent back without a change but the parts.
    Fields f = userFields(std::to_string(id), "Kassa");
    // The form adds only the parts the case typed.
    f.insert(f.end(), c.parts.begin(), c.parts.end());
    EXPECT_EQ(web_.post("/admintool/user/save", f).location(), "/admintool?id=" + std::to_string(id)) << c.what;
    // The name after the save.
    EXPECT_EQ(text("SELECT name FROM users WHERE id = ?", {id}), c.name) << c.what;
  }
}

// Phones are normalised to 11 digits starting with 7 and are unique across all users, including
// other tenants'. A refused phone keeps the old one, and a blank phone clears it.
TEST_F(EditorTest, PhonesAreNormalisedAndUniqueAcrossUsers) {
  exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой')");
  // Another tenant's user holds 79990001122.
  int64_t other =
      exec("INSERT INTO users(tenant_id, login, pass_hash, role_id, phone) VALUES (2, 'far', '', 1, '79990001122')");
  struct Case {
    const char* phone;
    std::string location;
    const char* stored;
  };
  // For example, "8 (912) 345-67-89" and "+7 912 345 67 89" both store 79123456789.
  const Case cases[] = {
      {"8 (912) 345-67-89", "/admintool?id=1", "79123456789"},
      {"+7 912 345 67 89", "/admintool?id=1", "79123456789"},  // its own phone again
      {"12-34", "/admintool?id=1&e=phone", "79123456789"},
      {"+7 (999) 000-11-22", "/admintool?id=1&e=phonedup", "79123456789"},  // another tenant's user
      {"  ", "/admintool?id=1", ""},
  };
  for (const Case& c : cases) {
    Fields f = userFields("1", "admin");
    f.push_back({"phone", c.phone});
    // Each save goes to the editor, with an error code when the phone is refused.
    EXPECT_EQ(web_.post("/admintool/user/save", f).location(), c.location) << c.phone;
    EXPECT_EQ(text("SELECT phone FROM users WHERE id = 1"), c.stored) << c.phone;
  }
  // The other tenant's phone was never touched.
  EXPECT_EQ(text("SELECT phone FROM users WHERE id = ?", {other}), "79990001122");
}

// A role held only by the saved user is turned into that user's private role in place; a role
// shared with others is left as it is, and the user gets a new private one.
TEST_F(EditorTest, SharedRoleBecomesPrivateOnlyForItsOnlyUser) {
  // admin's role before the save, whose old name is printed if the check fails.
  int64_t adminRole = scalar("SELECT role_id FROM users WHERE id = 1");
  std::string shared = text("SELECT name FROM roles WHERE id = ?", {adminRole});
  // The save keeps admin on the same role id, now renamed and private.
  web_.post("/admintool/user/save", userFields("1", "admin"));
  EXPECT_EQ(scalar("SELECT role_id FROM users WHERE id = 1"), adminRole);
  EXPECT_EQ(roleOf(1), "— admin|sale,cash|7|1") << "was " << shared;

  // A shared role Смена for two users, a and b.
  int64_t team = exec("INSERT INTO roles(tenant_id, name, perms, max_discount) VALUES (1, 'Смена', 'sale', 3)");
  int64_t a = exec("INSERT INTO users(tenant_id, login, pass_hash, role_id) VALUES (1, 'a', '', ?)", {team});
  exec("INSERT INTO users(tenant_id, login, pass_hash, role_id) VALUES (1, 'b', '', ?)", {team});
  // Saving a moves them onto a new private role.
  web_.post("/admintool/user/save", userFields(std::to_string(a), "a"));
  // a no longer has the shared role and now has their own.
  EXPECT_NE(scalar("SELECT role_id FROM users WHERE id = ?", {a}), team);
  EXPECT_EQ(roleOf(a), "— a|sale,cash|7|1");
  // The shared role keeps its name, perms and discount and stays not private.
  EXPECT_EQ(text("SELECT name || '|' || perms || '|' || max_discount || '|' || private FROM roles WHERE id = ?",
                 {team}),
            "Смена|sale|3|0");
}

// Initialise gives the user the seller set of perms with a maximum discount of 10.
TEST_F(EditorTest, InitialiseGivesTheSellersSet) {
  web_.post("/admintool/user/save", userFields("1", "admin"));
  // Initialise redirects back to the user it changed.
  EXPECT_EQ(web_.post("/admintool/user/init", {{"id", "1"}}).location(), "/admintool?id=1");
  // The private role now carries sellerSetPerms with discount 10.
  EXPECT_EQ(roleOf(1), "— admin|" + sellerSetPerms() + "|10|1");
  // The tool's set is the new shop's seller role and the other kinds of
  // payment on top; never a right of the administrator.
  const auto set = splitPerms(sellerSetPerms());
  // Every right of the seller role is in the set.
  for (const std::string& key : splitPerms(sellerRolePerms())) EXPECT_TRUE(set.count(key)) << key;
  // The set adds the other kinds of payment.
  for (const char* key : {"pay_card", "pay_transfer", "pay_credit", "pay_debt"}) EXPECT_TRUE(set.count(key)) << key;
  // None of these administrator rights is in the set.
  for (const char* key : {"settings", "users", "cash", "cancel_posted"}) EXPECT_FALSE(set.count(key)) << key;
  // id 0 redirects to the list without a selected user.
  EXPECT_EQ(web_.post("/admintool/user/init", {{"id", "0"}}).location(), "/admintool");
}

// An inactive user whose login needs escaping is added.
TEST_F(EditorTest, EditorShowsTheUserAndItsRights) {
  // Its login, off<b>, must appear escaped on the list.
  exec("INSERT INTO users(tenant_id, login, name, pass_hash, role_id, active) VALUES (1, 'off<b>', '', '', 1, 0)");
  std::string list = web_.get("/admintool").body;
  EXPECT_TRUE(has(list, "1. admin</a>"));
  EXPECT_TRUE(has(list, "off&lt;b&gt;</a> <span class=\"muted\">откл.</span>"));
  // Active users are listed first, and the first one is selected in the form.
  EXPECT_LT(list.find("1. admin"), list.find("off&lt;b&gt;")) << "active users first";
  EXPECT_TRUE(has(list, "name=\"id\" value=\"1\"")) << "the first user is selected";

  // The form for a new user has an empty id, sale ticked, settings not ticked, discount 10 and a
  // required password, and no Initialise button.
  std::string fresh = web_.get("/admintool?id=new").body;
  EXPECT_TRUE(has(fresh, "name=\"id\" value=\"\""));
  EXPECT_TRUE(has(fresh, "name=\"p_sale\" value=\"1\" checked"));
  EXPECT_FALSE(has(fresh, "name=\"p_settings\" value=\"1\" checked"));
  EXPECT_TRUE(has(fresh, "name=\"max_discount\" value=\"10\""));
  EXPECT_TRUE(has(fresh, "Пароль <input type=\"password\" name=\"password\" autocomplete=\"new-password\" required>"));
  // Initialise is not offered before the user exists.
  EXPECT_FALSE(has(fresh, "Инициализировать"));

  // An existing user's form makes the password optional and offers Initialise.
  std::string one = web_.get("/admintool/user/1").body;
  EXPECT_TRUE(has(one, "Новый пароль (пусто — не менять)"));
  EXPECT_TRUE(has(one, "Инициализировать"));
  EXPECT_TRUE(has(one, "name=\"p_settings\" value=\"1\" checked"));
  // The tool saves a user's rights from its boxes: a right without a box
  // would be taken from the administrator at the next save.
  for (const Perm& p : AllPerms) {
    // Every perm in AllPerms has a ticked box for admin.
    EXPECT_TRUE(has(one, "name=\"p_" + std::string(p.key) + "\" value=\"1\" checked")) << p.key;
  }

  // An unknown id shows a blank form.
  std::string missing = web_.get("/admintool?id=999").body;
  EXPECT_TRUE(has(missing, "name=\"id\" value=\"\""));
  // No box is ticked on that blank form.
  EXPECT_FALSE(has(missing, "checked>"));
}

// ---- configuration ----

TEST_F(ToolTest, GeneralSwitchesAreStoredAsOneOrZero) {
  // The tool's session is planted before saving.
  session();
  struct Case {
    Fields fields;
    const char* stored;  // auto_reval, no_cost_warn, auto_new_doc, auto_print
  };
  // Each setting is stored as 1 only for the value "1", and any other value or a missing box gives
  // 0. For example, auto_print=yes gives 0, so "0110".
  const Case cases[] = {
      {{{"auto_reval", "1"}, {"auto_print", "1"}}, "1001"},
      {{{"no_cost_warn", "1"}, {"auto_new_doc", "1"}, {"auto_print", "yes"}}, "0110"},
      {{}, "0000"},
  };
  for (const Case& c : cases) {
    // Each save redirects to the general tab.
    EXPECT_EQ(web_.post("/admintool/config/general", c.fields).location(), "/admintool/config?tab=general");
    // The four settings are joined in the order auto_reval, no_cost_warn, auto_new_doc,
    // auto_print.
    std::string got = setting(1, "opt_auto_reval") + setting(1, "opt_no_cost_warn") +
                      setting(1, "sale_auto_new_doc") + setting(1, "sale_auto_print");
    EXPECT_EQ(got, c.stored);
  }
  // The page shows a box ticked only when its stored value is 1.
  web_.post("/admintool/config/general", {{"auto_new_doc", "1"}});
  std::string page = web_.get("/admintool/config").body;
  // auto_new_doc is ticked and auto_print is not.
  EXPECT_TRUE(has(page, "name=\"auto_new_doc\" value=\"1\" checked"));
  EXPECT_FALSE(has(page, "name=\"auto_print\" value=\"1\" checked"));
}

// The desks are typed one per line.
TEST_F(ToolTest, DesksTypedOnLinesBecomeTheEditorsChoice) {
  session();
  // The save redirects to the desks tab.
  EXPECT_EQ(web_.post("/admintool/config/desks", {{"desks", " Касса 1 \r\nКасса 2\r\n"}}).location(),
            "/admintool/config?tab=desks");
  // The leading space and the trailing line break are dropped, while the space at the end of the
  // first line stays.
  EXPECT_EQ(setting(1, "cash_desks"), "Касса 1 \r\nКасса 2");
  // The current desk becomes the first line, trimmed.
  EXPECT_EQ(setting(1, "cash_desk_name"), "Касса 1");
  std::string editor = web_.get("/admintool?id=1").body;
  EXPECT_TRUE(has(editor, "<option value=\"Касса 1\" selected>Касса 1</option>"));
  EXPECT_TRUE(has(editor, "<option value=\"Касса 2\">Касса 2</option>"));
  EXPECT_TRUE(has(web_.get("/admintool/config?tab=desks").body, ">Касса 1\nКасса 2</textarea>"));

  // The editor's desk is the shop's current one.
  web_.post("/admintool/user/save", {{"id", "1"}, {"login", "admin"}, {"desk", "Касса 2"}});
  // Saving a user with a desk makes it the shop's current desk.
  EXPECT_EQ(setting(1, "cash_desk_name"), "Касса 2");
}

// The connection tab saves host and port trimmed, keeps a field left empty, and shows the
// database's path.
TEST_F(ToolTest, ConnectionTabKeepsWhatIsLeftEmpty) {
  session();
  web_.post("/admintool/config/conn", {{"host", " 0.0.0.0 "}, {"port", "9000"}});
  EXPECT_EQ(setting(0, "listen_host"), "0.0.0.0");
  EXPECT_EQ(setting(0, "listen_port"), "9000");
  EXPECT_EQ(web_.post("/admintool/config/conn", {{"host", ""}, {"port", " 9100 "}}).location(),
            "/admintool/config?tab=conn");
  // The host is unchanged after the empty field.
  EXPECT_EQ(setting(0, "listen_host"), "0.0.0.0");
  EXPECT_EQ(setting(0, "listen_port"), "9100");
  std::string page = web_.get("/admintool/config?tab=conn").body;
  EXPECT_TRUE(has(page, "name=\"port\" value=\"9100\""));
  EXPECT_TRUE(has(page, srv_.dataDir() + "/point.db"));
}

// The password is set to "start" directly, bound to the fixture's token, so the tab has a stored
// hash to keep.
TEST_F(ToolTest, PasswordTabRefusesWhatItCannotStore) {
  session();
  // Sets the password without going through the pages.
  ASSERT_TRUE(adminSetPass(srv_.app(), "start", "tool-token").ok());
  std::string hash = setting(0, kAdminPassKey);
  const std::string long73(73, 'x');
  struct Case {
    std::string password, again;
  };
  // An empty password, a mismatch and 73 bytes are each refused with e=1, and the hash stays.
  for (const Case& c : {Case{"", ""}, Case{"a", "b"}, Case{long73, long73}}) {
    EXPECT_EQ(web_.post("/admintool/config/password", {{"password", c.password}, {"password2", c.again}}).location(),
              "/admintool/config?tab=password&e=1")
        << c.password.size();
    // The hash after each refusal equals the one stored before.
    EXPECT_EQ(setting(0, kAdminPassKey), hash);
  }
  // The tab shows its message for e=1 and for ok=1.
  EXPECT_TRUE(has(web_.get("/admintool/config?tab=password&e=1").body, "Пароль не изменён"));
  EXPECT_TRUE(has(web_.get("/admintool/config?tab=password&ok=1").body, "Пароль изменён"));
}

// ---- opening the tool from the main program ----

TEST(OpenTool, NeedsTheSettingsRight) {
  // A server in the default mode.
  TestServer srv;
  // A user with sale and users but without settings.
  int64_t clerk = srv.addUser("clerk", "sale,users");
  Client web(srv);
  web.signInAs(clerk);
  // That user is refused the tool with 403.
  Reply r = web.get("/admintool/open");
  EXPECT_EQ(r.status, 403);
  // The arguments of the tool: its own mode on this data folder.
  ::unsetenv(kAdminToolAddrEnv);
  // Without the address variable, the arguments are the binary, -admin, and -data with the folder.
  EXPECT_EQ(adminToolArgv("/opt/z/zazaviruvuz", "/srv/data"),
            (std::vector<std::string>{"/opt/z/zazaviruvuz", "-admin", "-data", "/srv/data"}));
}

}  // namespace
