// A user's mistake is answered as the user's: its own status and text, and
// nothing in the log, which is kept for the program's own faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dates.h"
#include "harness/harness.h"
#include "harness/process.h"
#include "harness/text.h"
#include "reports/period.h"

namespace {

using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::has;

// The cash report's line of its period when it falls back to the default,
// a month up to today.
std::string defaultPeriodLine() {
  const std::string t = today();
  return "с " + ruDate(dateBack(t, 1)) + " по " + ruDate(t);
}

TEST(UsersMistakes, AreShownAsTheUsersOwnAndLeaveNoFaultInTheLog) {
  TestServer srv;
  const int64_t boss = srv.addUser("boss", "users,reports");
  const int64_t role = srv.scalar("SELECT role_id FROM users WHERE id = ?", {boss});
  const int64_t kassa = srv.addUser("kassa", "sale", "old-secret");
  Client c(srv);
  c.signInAs(boss);
  auto userSave = [&](int64_t id, const std::string& login, const std::string& password) {
    return Fields{{"id", std::to_string(id)}, {"login", login}, {"name", "Кассир"},
                  {"password", password},     {"role_id", std::to_string(role)}, {"active", "1"}};
  };
  const std::string kassaBefore = srv.text("SELECT pass_hash FROM users WHERE id = ?", {kassa});

  struct Case {
    const char* name;
    std::string path;  // GET when there are no fields
    Fields fields;
    int status;
    std::string shown;  // "" for the default period line
    bool logged;
  };
  const std::vector<Case> cases = {
      {"new user, password over 72 bytes", "/users/save", userSave(0, "newbie", std::string(73, 'x')),
       400, "сохранение: пароль длиннее 72 байт", false},
      {"new password over 72 bytes", "/users/save", userSave(kassa, "kassa", std::string(100, 'y')),
       400, "сохранение: пароль длиннее 72 байт", false},
      {"password with a zero byte", "/users/save", userSave(kassa, "kassa", std::string("ab\0cd", 5)),
       400, "сохранение: пароль содержит нулевой байт", false},
      {"period that is no preset", "/reports/cash?run=1&period=decade", {}, 200, "", false},
      {"range of dates that are none", "/reports/cash?run=1&period=range&from=2025-02-30&to=zz", {}, 200,
       "", false},
      // The contrast: the program's own fault still goes to the log.
      {"database refuses the write", "/users/save", userSave(kassa, "kassa2", ""), 400,
       "сохранение: диск полон", true},
  };
  srv.exec("CREATE TRIGGER refuse_rename BEFORE UPDATE OF login ON users WHEN NEW.login = 'kassa2' "
           "BEGIN SELECT RAISE(ABORT, 'диск полон'); END");

  const std::string logPath = srv.dataDir() + "/zazaviruvuz.log";
  for (const Case& k : cases) {
    const std::string logBefore = testing_zz::readFile(logPath);
    const std::string periodBefore = defaultPeriodLine();
    Reply r = k.fields.empty() ? c.get(k.path) : c.post(k.path, k.fields);
    EXPECT_EQ(r.status, k.status) << k.name;
    if (k.shown.empty()) {
      // Around midnight the page may have been made on either day.
      EXPECT_TRUE(has(r.body, periodBefore) || has(r.body, defaultPeriodLine())) << k.name << "\n" << r.body;
      EXPECT_FALSE(has(r.body, "class=\"err big\"")) << k.name;
    } else {
      EXPECT_TRUE(has(r.body, "<p class=\"err big\">" + k.shown + "</p>")) << k.name << "\n" << r.body;
    }
    const std::string logAfter = testing_zz::readFile(logPath);
    ASSERT_TRUE(logAfter.starts_with(logBefore)) << k.name;
    const std::string added = logAfter.substr(logBefore.size());
    if (k.logged) {
      EXPECT_TRUE(has(added, "диск полон")) << k.name << "\n" << added;
    } else {
      EXPECT_EQ(added, "") << k.name;
    }
  }
  EXPECT_EQ(srv.text("SELECT pass_hash FROM users WHERE id = ?", {kassa}), kassaBefore);
  EXPECT_EQ(srv.scalar("SELECT count(*) FROM users WHERE login = 'newbie'"), 0);
}

}  // namespace
