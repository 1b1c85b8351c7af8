#include "admin/users.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "core/password.h"
#include "core/perms.h"
#include "harness/harness.h"
#include "harness/text.h"

namespace {

using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::has;

std::string errorLine(const std::string& message) { return "<p class=\"err big\">" + message + "</p>"; }

class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой магазин')");
    bossID_ = srv_.addUser("boss", "users,sale");
    bossRole_ = roleOf(bossID_);
    boss_.signInAs(bossID_);
  }

  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  int64_t scalar(const std::string& sql, db::Args args = {}) { return srv_.scalar(sql, std::move(args)); }
  std::string text(const std::string& sql, db::Args args = {}) { return srv_.text(sql, std::move(args)); }
  int64_t roleOf(int64_t user) { return scalar("SELECT role_id FROM users WHERE id = ?", {user}); }
  int64_t role(const std::string& name, const std::string& perms, int64_t tenant = 1, int priv = 0) {
    return exec("INSERT INTO roles(tenant_id, name, perms, max_discount, private) VALUES (?, ?, ?, 5, ?)",
                {tenant, name, perms, priv});
  }
  int64_t user(const std::string& login, int64_t roleID, int64_t tenant = 1, int active = 1) {
    return exec("INSERT INTO users(tenant_id, point_id, login, name, pass_hash, role_id, active) "
                "VALUES (?, 1, ?, 'Имя', 'old-hash', ?, ?)",
                {tenant, login, roleID, active});
  }
  // What a user row holds, to see that a refused save wrote nothing.
  std::string rowOf(int64_t id) {
    return text("SELECT login || '|' || name || '|' || role_id || '|' || active || '|' || pass_hash "
                "FROM users WHERE id = ?",
                {id});
  }
  std::string roleRow(int64_t id) {
    return text("SELECT name || '|' || perms || '|' || max_discount FROM roles WHERE id = ?", {id});
  }
  Fields userFields(int64_t id, const std::string& login, const std::string& password, int64_t roleID,
                    bool active = true) {
    Fields f = {{"id", std::to_string(id)}, {"login", login},   {"name", "Кассир"},
                {"password", password},     {"role_id", std::to_string(roleID)}};
    if (active) f.push_back({"active", "1"});
    return f;
  }

  TestServer srv_;
  Client boss_{srv_};
  int64_t bossID_ = 0;
  int64_t bossRole_ = 0;
};

TEST_F(UsersTest, ListShowsEveryUserOfTheShopWithItsRoleAndTheListedRoles) {
  const int64_t seller = role("Кассиры", "sale,return,cash");
  const int64_t empty = role("Гости", "");
  const int64_t hidden = role("Скрытая", "sale", 1, 1);
  const int64_t other = role("Чужая", "sale", 2);
  user("kassa", seller);
  user("off", seller, 1, 0);
  user("secret", hidden);
  user("lost", 9999);      // no role row: not listed
  user("stranger", other, 2);

  Reply r = boss_.get("/users");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "<h1>Настройки: Пользователи и права</h1>"));
  EXPECT_TRUE(has(r.body, "<td><a href=\"/users/1\">admin</a></td>"));
  EXPECT_TRUE(has(r.body, ">kassa</a></td>\n<td>Имя</td>\n<td>Кассиры</td>\n<td class=\"star\">✓</td>"))
      << r.body;
  EXPECT_TRUE(has(r.body, ">off</a></td>\n<td>Имя</td>\n<td>Кассиры</td>\n<td class=\"star\">—</td>"));
  EXPECT_TRUE(has(r.body, ">secret</a></td>\n<td>Имя</td>\n<td>Скрытая</td>"));
  EXPECT_FALSE(has(r.body, "lost"));
  EXPECT_FALSE(has(r.body, "stranger"));
  // Users listed by id.
  EXPECT_LT(r.body.find("\">admin</a>"), r.body.find("\">boss</a>"));
  EXPECT_LT(r.body.find("\">boss</a>"), r.body.find("\">kassa</a>"));

  auto roleLine = [](int64_t id, const std::string& name, int rights, int discount, int users) {
    return "<tr data-href=\"/roles/" + std::to_string(id) + "\">\n<td><a href=\"/roles/" +
           std::to_string(id) + "\">" + name + "</a></td>\n<td class=\"num\">" + std::to_string(rights) +
           "</td>\n<td class=\"num\">" + std::to_string(discount) + "%</td>\n<td class=\"num\">" +
           std::to_string(users) + "</td>";
  };
  EXPECT_TRUE(has(r.body, roleLine(seller, "Кассиры", 3, 5, 2))) << r.body;  // inactive users count
  EXPECT_TRUE(has(r.body, roleLine(empty, "Гости", 0, 5, 0)));
  EXPECT_FALSE(has(r.body, "/roles/" + std::to_string(hidden) + "\""));
  EXPECT_FALSE(has(r.body, "Чужая"));
  EXPECT_TRUE(has(r.body, "href=\"/users/new\">Добавить пользователя</a>"));
  EXPECT_TRUE(has(r.body, "href=\"/roles/new\">Новая роль</a>"));
}

TEST_F(UsersTest, EveryRouteNeedsTheUsersRight) {
  Client clerk(srv_);
  clerk.signInAs(srv_.addUser("clerk", "sale,settings"));
  const int64_t target = user("kassa", bossRole_);
  const std::string before = rowOf(target);
  const int64_t roles = scalar("SELECT count(*) FROM roles");
  struct Case {
    const char* method;
    std::string path;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"GET", "/users", {}},
      {"GET", "/users/new", {}},
      {"GET", "/users/" + std::to_string(target), {}},
      {"POST", "/users/save", userFields(target, "hacked", "secret", bossRole_)},
      {"POST", "/users/save", userFields(0, "newbie", "secret", bossRole_)},
      {"GET", "/roles/new", {}},
      {"GET", "/roles/" + std::to_string(bossRole_), {}},
      {"POST", "/roles/save", {{"id", std::to_string(bossRole_)}, {"name", "x"}, {"perm", "users"}}},
      {"POST", "/roles/save", {{"id", "0"}, {"name", "x"}}},
  };
  for (const Case& c : cases) {
    Reply r = std::string(c.method) == "GET" ? clerk.get(c.path) : clerk.post(c.path, c.fields);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path;
    EXPECT_TRUE(has(r.body, "Нет прав")) << c.path;
  }
  EXPECT_EQ(rowOf(target), before);
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE login = 'newbie'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM roles"), roles);
  EXPECT_NE(roleRow(bossRole_).substr(0, 2), "x|");
}

TEST_F(UsersTest, UserSaveRefusalsWriteNothing) {
  const int64_t target = user("kassa", bossRole_);
  const int64_t otherRole = role("Чужая", "users", 2);
  const int64_t stranger = user("stranger", otherRole, 2);
  const int64_t privateRole = role("Скрытая", "sale", 1, 1);
  const std::string tooLong(73, 'x');
  struct Case {
    const char* name;
    Fields fields;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty login", userFields(target, "   ", "", bossRole_), "укажите логин"},
      {"own account off", userFields(bossID_, "boss", "", bossRole_, false), "нельзя отключить самого себя"},
      {"new without password", userFields(0, "newbie", "", bossRole_), "задайте пароль"},
      // A taken login is named as such alone, whoever holds it.
      {"login taken", userFields(0, "KASSA", "secret", bossRole_), "такой логин уже есть</p>"},
      {"taken in another shop", userFields(0, "stranger", "secret", bossRole_), "такой логин уже есть</p>"},
      {"new, password too long", userFields(0, "newbie", tooLong, bossRole_), "сохранение: "},
      {"password too long", userFields(target, "renamed", tooLong, bossRole_), "сохранение: "},
      {"role of another shop", userFields(target, "renamed", "", otherRole), "роль не найдена"},
      {"no such role", userFields(0, "newbie", "secret", 9999), "роль не найдена"},
      {"user of another shop", userFields(stranger, "renamed", "", bossRole_), "пользователь не найден"},
      {"no such user", userFields(9999, "renamed", "", bossRole_), "пользователь не найден"},
      {"taken by an edit", userFields(target, "admin", "", bossRole_), "такой логин уже есть</p>"},
      {"taken in another shop by an edit", userFields(target, "Stranger", "", bossRole_),
       "такой логин уже есть</p>"},
  };
  const std::string targetBefore = rowOf(target), strangerBefore = rowOf(stranger), bossBefore = rowOf(bossID_);
  const int64_t users = scalar("SELECT count(*) FROM users");
  for (const Case& c : cases) {
    Reply r = boss_.post("/users/save", c.fields);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_TRUE(has(r.body, "<p class=\"err big\">" + c.message)) << c.name << "\n" << r.body;
  }
  EXPECT_EQ(rowOf(target), targetBefore);
  EXPECT_EQ(rowOf(stranger), strangerBefore);
  EXPECT_EQ(rowOf(bossID_), bossBefore);
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), users);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'user_save'"), 0);
  // A private role may still be given (the administration tool made it for this shop).
  Reply r = boss_.post("/users/save", userFields(target, "kassa", "", privateRole));
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(roleOf(target), privateRole);
}

TEST_F(UsersTest, NewUserIsStoredTrimmedInLowerCaseAndCanSignIn) {
  const int64_t seller = role("Кассиры", "sale");
  Reply r = boss_.post("/users/save", userFields(0, "  Kassa2 ", "Пароль 1", seller));
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.location(), "/users");
  auto row = srv_.db().queryRow(
      "SELECT id, tenant_id, point_id, name, role_id, active, pass_hash FROM users WHERE login = 'kassa2'");
  ASSERT_TRUE(row && *row);
  const db::Row& u = **row;
  EXPECT_EQ(u.i(1), 1);
  EXPECT_EQ(u.i(2), 1);
  EXPECT_EQ(u.s(3), "Кассир");
  EXPECT_EQ(u.i(4), seller);
  EXPECT_EQ(u.i(5), 1);
  EXPECT_TRUE(checkPassword("Пароль 1", u.s(6)));
  EXPECT_EQ(u.s(6).substr(0, 7), "$2b$10$");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'user_save' AND ref = 'kassa2' AND user_id = ?",
                   {bossID_}),
            1);

  // Cyrillic logins are lowered too; an unticked box makes an inactive user.
  r = boss_.post("/users/save", userFields(0, "КАССА", "secret", seller, false));
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(scalar("SELECT active FROM users WHERE login = 'касса'"), 0);

  Client kassa(srv_);
  Reply in = kassa.post("/login", {{"login", "kassa2"}, {"password", "Пароль 1"}});
  EXPECT_EQ(in.status, 302);
  EXPECT_EQ(kassa.get("/users").status, 403);  // signed in, without the right
  EXPECT_EQ(kassa.get("/").status, 200);
}

TEST_F(UsersTest, NewPasswordSignsEveryBrowserOfThatUserOut) {
  const int64_t target = user("kassa", bossRole_);
  Client first(srv_), second(srv_);
  first.signInAs(target);
  second.signInAs(target);
  ASSERT_EQ(first.get("/").status, 200);

  // Without a password the hash and the sessions stay.
  Reply r = boss_.post("/users/save", userFields(target, "kassa", "", bossRole_));
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(text("SELECT pass_hash FROM users WHERE id = ?", {target}), "old-hash");
  EXPECT_EQ(first.get("/").status, 200);

  r = boss_.post("/users/save", userFields(target, "kassa", "новый", bossRole_));
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_TRUE(checkPassword("новый", text("SELECT pass_hash FROM users WHERE id = ?", {target})));
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE user_id = ?", {target}), 0);
  for (Client* c : {&first, &second}) {
    Reply home = c->get("/");
    EXPECT_EQ(home.status, 302);
    EXPECT_EQ(home.location().rfind("/login", 0), 0u) << home.location();
  }
  EXPECT_EQ(boss_.get("/users").status, 200);  // the editor's own session stays

  // Editing oneself with a new password signs oneself out at the next request.
  r = boss_.post("/users/save", userFields(bossID_, "boss", "другой", bossRole_));
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(boss_.get("/users").status, 302);
}

// A blocked user is signed out everywhere at once, and activating them
// again brings none of the old browsers back in.
TEST_F(UsersTest, BlockingAUserEndsTheirSessions) {
  const int64_t target = user("kassa", bossRole_);
  const int64_t colleague = user("colleague", bossRole_);
  Client first(srv_), second(srv_), other(srv_);
  first.signInAs(target);
  second.signInAs(target);
  other.signInAs(colleague);
  ASSERT_EQ(first.get("/").status, 200);

  Reply r = boss_.post("/users/save", userFields(target, "kassa", "", bossRole_, false));
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(scalar("SELECT active FROM users WHERE id = ?", {target}), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE user_id = ?", {target}), 0);

  r = boss_.post("/users/save", userFields(target, "kassa", "", bossRole_, true));
  ASSERT_EQ(r.status, 302) << r.body;
  for (Client* c : {&first, &second}) {
    Reply home = c->get("/");
    EXPECT_EQ(home.status, 302);
    EXPECT_EQ(home.location().rfind("/login", 0), 0u) << home.location();
  }
  EXPECT_EQ(other.get("/").status, 200) << "another user's sessions stay";
  EXPECT_EQ(boss_.get("/users").status, 200);

  // A user deleted by hand takes its sessions along; the next user made
  // gets its id, and none of them.
  const int64_t gone = user("gone", bossRole_);
  Client left(srv_);
  left.signInAs(gone);
  ASSERT_EQ(left.get("/").status, 200);
  exec("DELETE FROM users WHERE id = ?", {gone});
  r = boss_.post("/users/save", userFields(0, "newcomer", "secret", bossRole_));
  ASSERT_EQ(r.status, 302) << r.body;
  ASSERT_EQ(scalar("SELECT id FROM users WHERE login = 'newcomer'"), gone);
  EXPECT_EQ(left.get("/").status, 302);
}

// SQLite gives a new row the id of the highest one deleted. However the row
// under a session's id comes to be another user's (deleted and made anew
// by hand or by an import, replaced in one statement, which skips the
// delete's triggers, or made only after the session), the session lets no
// one in; the deleted user's sessions are gone with it.
TEST_F(UsersTest, ASessionNeverPassesToAnotherUserUnderItsId) {
  struct Case {
    const char* how;
    std::vector<std::string> sql;  // ?1 is the id
    bool sessionsLeft;             // whether the old rows stay in the table
  };
  const std::string insert =
      "INSERT INTO users(id, tenant_id, point_id, login, name, pass_hash, role_id) "
      "VALUES (?1, 1, 1, 'newcomer', 'Новый', '', (SELECT role_id FROM users WHERE login = 'boss'))";
  const Case cases[] = {
      {"deleted, then made anew", {"DELETE FROM users WHERE id = ?1", insert}, false},
      {"replaced in one statement", {"INSERT OR REPLACE" + insert.substr(6)}, true},
      {"made after the session", {"DELETE FROM users WHERE id = ?1", "INSERT INTO sessions(token, user_id) "
                                  "VALUES ('early', ?1)", insert}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const int64_t gone = user("gone", bossRole_);
    Client left(srv_);
    left.signInAs(gone);
    ASSERT_EQ(left.get("/").status, 200);
    for (const std::string& sql : c.sql) exec(sql, {gone});
    ASSERT_EQ(text("SELECT login FROM users WHERE id = ?", {gone}), "newcomer");
    EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE user_id = ?", {gone}) > 0, c.sessionsLeft);
    Reply home = left.get("/");
    EXPECT_EQ(home.status, 302);
    EXPECT_EQ(home.location().rfind("/login", 0), 0u) << home.location();
    Client early(srv_);
    early.setCookie("zazaviruvuz", "early");
    EXPECT_EQ(early.get("/").status, 302);
    // A session made for the new row is its own.
    Client fresh(srv_);
    fresh.signInAs(gone);
    EXPECT_EQ(fresh.get("/").status, 200);
    exec("DELETE FROM users WHERE id = ?", {gone});
    EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE user_id = ?", {gone}), 0);
  }
}

TEST_F(UsersTest, UserFormShowsTheUserOfTheShopAndTheListedRoles) {
  const int64_t seller = role("Кассиры", "sale");
  role("Скрытая", "sale", 1, 1);
  role("Чужая", "sale", 2);
  const int64_t target = user("kassa", seller);
  const int64_t stranger = user("stranger", role("Ещё чужая", "", 2), 2);

  Reply r = boss_.get("/users/" + std::to_string(target));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "<h1>Пользователь: kassa</h1>"));
  EXPECT_TRUE(has(r.body, "name=\"id\" value=\"" + std::to_string(target) + "\""));
  EXPECT_TRUE(has(r.body, "placeholder=\"пусто — не менять\""));
  EXPECT_TRUE(has(r.body, "<option value=\"" + std::to_string(seller) + "\" selected>Кассиры</option>"));
  EXPECT_FALSE(has(r.body, "Скрытая"));
  EXPECT_FALSE(has(r.body, "Чужая"));
  EXPECT_TRUE(has(r.body, "name=\"active\" value=\"1\" checked"));

  r = boss_.get("/users/new");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "<h1>Пользователь</h1>"));
  EXPECT_TRUE(has(r.body, "placeholder=\"обязательно\""));
  EXPECT_TRUE(has(r.body, "name=\"active\" value=\"1\" checked"));

  for (const std::string& path : {"/users/" + std::to_string(stranger), std::string("/users/9999")}) {
    r = boss_.get(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_TRUE(has(r.body, errorLine("пользователь не найден"))) << path;
  }
}

TEST_F(UsersTest, RoleSaveRulesAndRefusals) {
  const int64_t other = role("Кассиры", "users,sale");
  const int64_t hidden = role("Скрытая", "sale", 1, 1);
  const int64_t foreign = role("Чужая", "sale", 2);
  struct Case {
    const char* name;
    Fields fields;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty name", {{"id", "0"}, {"name", "  "}, {"perm", "sale"}}, "укажите название роли"},
      {"own role loses users",
       {{"id", std::to_string(bossRole_)}, {"name", "Я"}, {"perm", "sale"}},
       "нельзя снять право «Пользователи и права» со своей роли"},
      {"private role", {{"id", std::to_string(hidden)}, {"name", "x"}, {"perm", "users"}}, "роль не найдена"},
      {"role of another shop", {{"id", std::to_string(foreign)}, {"name", "x"}}, "роль не найдена"},
      {"no such role", {{"id", "9999"}, {"name", "x"}}, "роль не найдена"},
  };
  const int64_t roles = scalar("SELECT count(*) FROM roles");
  const std::string own = roleRow(bossRole_), hiddenBefore = roleRow(hidden), foreignBefore = roleRow(foreign);
  for (const Case& c : cases) {
    Reply r = boss_.post("/roles/save", c.fields);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_TRUE(has(r.body, errorLine(c.message))) << c.name << "\n" << r.body;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM roles"), roles);
  EXPECT_EQ(roleRow(bossRole_), own);
  EXPECT_EQ(roleRow(hidden), hiddenBefore);
  EXPECT_EQ(roleRow(foreign), foreignBefore);

  // Another role may lose the right, also when no role keeps it but one's own.
  Reply r = boss_.post("/roles/save", {{"id", std::to_string(other)},
                                       {"name", " Старшие "},
                                       {"perm", "sale"},
                                       {"perm", "cash"},
                                       {"max_discount", "150"}});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.location(), "/users");
  EXPECT_EQ(roleRow(other), "Старшие|sale,cash|150");
  // One's own role keeps working when the right stays.
  r = boss_.post("/roles/save", {{"id", std::to_string(bossRole_)}, {"name", "Я"}, {"perm", "users"}});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(roleRow(bossRole_), "Я|users|0");

  r = boss_.post("/roles/save", {{"id", "0"}, {"name", "Новая"}, {"max_discount", "7"}});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(scalar("SELECT count(*) FROM roles WHERE tenant_id = 1 AND name = 'Новая' AND perms = '' "
                   "AND max_discount = 7 AND private = 0"),
            1);
}

TEST_F(UsersTest, RoleSaveReportsDatabaseErrors) {
  const int64_t other = role("Кассиры", "sale");
  exec("CREATE TRIGGER no_roles BEFORE INSERT ON roles BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  exec("CREATE TRIGGER no_role_edits BEFORE UPDATE ON roles BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  for (const std::string& id : {std::string("0"), std::to_string(other)}) {
    Reply r = boss_.post("/roles/save", {{"id", id}, {"name", "Новая"}, {"perm", "sale"}});
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_TRUE(has(r.body, errorLine("сохранение: диск полон"))) << id << "\n" << r.body;
  }
  EXPECT_EQ(roleRow(other), "Кассиры|sale|5");
}

TEST_F(UsersTest, RoleFormShowsTheRightsOfAListedRole) {
  const int64_t seller = role("Кассиры", "sale,cash");
  const int64_t hidden = role("Скрытая", "sale", 1, 1);
  Reply r = boss_.get("/roles/" + std::to_string(seller));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "<h1>Роль: Кассиры</h1>"));
  EXPECT_TRUE(has(r.body, "name=\"max_discount\" value=\"5\" min=\"0\" max=\"100\""));
  EXPECT_TRUE(has(r.body, "value=\"sale\" checked> Продажа</label>"));
  EXPECT_TRUE(has(r.body, "value=\"cash\" checked> Касса: смены, внесение и изъятие</label>"));
  EXPECT_TRUE(has(r.body, "value=\"return\"> Возврат</label>"));
  // One box for each right of the table, with its name, in the table's order.
  size_t boxes = 0;
  for (size_t at = r.body.find("name=\"perm\""); at != std::string::npos; at = r.body.find("name=\"perm\"", at + 1))
    ++boxes;
  EXPECT_EQ(boxes, std::size(AllPerms));
  size_t last = 0;
  for (const Perm& p : AllPerms) {
    const size_t at = r.body.find("name=\"perm\" value=\"" + std::string(p.key) + "\"");
    ASSERT_NE(at, std::string::npos) << p.key;
    EXPECT_GT(at, last) << p.key;
    const std::string label = r.body.substr(at, r.body.find("</label>", at) - at);
    EXPECT_TRUE(label.ends_with("> " + std::string(p.name))) << label;
    last = at;
  }

  r = boss_.get("/roles/new");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "<h1>Роль</h1>"));
  EXPECT_FALSE(has(r.body, " checked>"));

  for (const std::string& path : {"/roles/" + std::to_string(hidden), std::string("/roles/9999")}) {
    r = boss_.get(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_TRUE(has(r.body, errorLine("роль не найдена"))) << path;
  }
}

}  // namespace
