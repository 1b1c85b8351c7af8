#include "admin/users.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/login.h"
#include "core/password.h"
#include "core/perms.h"
#include "core/units.h"
#include "core/user.h"

namespace {

constexpr const char* kNoLogin = "укажите логин";
constexpr const char* kNotSelf = "нельзя отключить самого себя";
constexpr const char* kNoPassword = "задайте пароль";
constexpr const char* kLoginTaken = "такой логин уже есть";
constexpr const char* kSavingUser = "сохранение";
constexpr const char* kNoRoleName = "укажите название роли";
constexpr const char* kOwnRoleUsers = "нельзя снять право «Пользователи и права» со своей роли";
constexpr const char* kNoUser = "пользователь не найден";
constexpr const char* kNoRole = "роль не найдена";
constexpr const char* kUsers = "пользователи";

constexpr const char* kUserColumns =
    "SELECT u.id, u.role_id, u.login, COALESCE(u.name, ''), r.name, COALESCE(u.active, 0) "
    "FROM users u JOIN roles r ON r.id = u.role_id ";

UserRow scanUser(const db::Row& r) {
  return {r.i(0), r.i(1), r.s(2), r.s(3), r.s(4), r.i(5) == 1};
}

// The id of a card's path: 0 for "new" (or no id at all).
int64_t cardID(const Req& req) {
  std::string id = req.param("id");
  return id.empty() || id == "new" ? 0 : atoi64(id);
}

// Whether the role may be given to a user of the shop.
Result<bool> roleOfTenant(db::Execer& ex, int64_t tenantID, int64_t roleID) {
  const int64_t n =
      TRY(ex.scalar("SELECT count(*) FROM roles WHERE id = ? AND tenant_id = ?", {roleID, tenantID}));
  return n > 0;
}

const Role* findRole(const std::vector<Role>& list, int64_t id) {
  for (const Role& r : list) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

// The pages: the users list with the roles, the user card, the role card.
struct UsersPage {
  std::vector<UserRow> List;
  std::vector<Role> Roles;
};
TPL_FIELDS(UsersPage, List, Roles)

struct UserCard {
  UserRow X;
  std::vector<Role> Roles;
};
TPL_FIELDS(UserCard, X, Roles)

struct RoleCard {
  Role R;
  std::span<const Perm> AllPerms = ::AllPerms;
};
TPL_FIELDS(RoleCard, R, AllPerms)

}  // namespace

std::vector<Role> roles(App& app, int64_t tenantID) {
  std::vector<Role> out;
  Status st = app.db.each(
      "SELECT r.id, r.name, r.perms, COALESCE(r.max_discount, 0), "
      "(SELECT count(*) FROM users u WHERE u.role_id = r.id) "
      "FROM roles r WHERE r.tenant_id = ? AND COALESCE(r.private, 0) = 0 ORDER BY r.id",
      {tenantID}, [&](const db::Row& r) {
        out.push_back({r.i(0), r.s(1), splitPerms(r.text(2)), r.i(3), r.i(4)});
        return true;
      });
  if (!st) out.clear();
  return out;
}

void usersList(App& app, Req& req, Res& res) {
  const int64_t tenant = req.user()->TenantID;
  std::vector<UserRow> list;
  Status st = app.db.each(std::string(kUserColumns) + "WHERE u.tenant_id = ? ORDER BY u.id", {tenant},
                          [&](const db::Row& r) {
                            list.push_back(scanUser(r));
                            return true;
                          });
  if (!st) return app.fail(res, req, kUsers, st.err());
  app.render(res, req, "users.html", UsersPage{std::move(list), roles(app, tenant)},
             {.Title = "Пользователи и права"});
}

void userForm(App& app, Req& req, Res& res) {
  const int64_t tenant = req.user()->TenantID;
  UserRow x;
  x.Active = true;
  if (int64_t id = cardID(req); id != 0) {
    auto row = app.db.queryRow(std::string(kUserColumns) + "WHERE u.id = ? AND u.tenant_id = ?",
                               {id, tenant});
    if (!row) return app.fail(res, req, kNoUser, row.err());
    if (!*row) return app.fail(res, req, kNoUser, Error::notFound(kNoUser));
    x = scanUser(**row);
  }
  app.render(res, req, "user_form.html", UserCard{std::move(x), roles(app, tenant)},
             {.Title = "Пользователь"});
}

void userSave(App& app, Req& req, Res& res) {
  const User& me = *req.user();
  const int64_t id = atoi64(req.form("id"));
  const std::string login = lowerCased(trimSpace(req.form("login")));
  const bool active = req.form("active") == "1";
  const std::string password = req.form("password");
  const std::string name = req.form("name");
  const int64_t roleID = atoi64(req.form("role_id"));

  if (login.empty()) return app.fail(res, req, kSavingUser, Error::invalid(kNoLogin));
  if (id != 0 && id == me.ID && !active) return app.fail(res, req, kSavingUser, Error::invalid(kNotSelf));
  if (id == 0 && password.empty()) return app.fail(res, req, kSavingUser, Error::invalid(kNoPassword));
  // Hashed before anything is written: a password bcrypt cannot take must
  // leave the account as it was.
  std::string hash;
  if (!password.empty()) {
    auto h = hashPassword(password);
    if (!h) return app.fail(res, req, kSavingUser, inOp(kSavingUser, h.err()));
    hash = std::move(*h);
  }

  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    // A role of another shop would hand its rights over; an unknown one
    // would hide the user from the list.
    if (!TRY(roleOfTenant(tx, me.TenantID, roleID))) return Error::notFound(kNoRole);
    // Logins are unique across shops: the message says only that it is
    // taken, never whose it is or the database's words.
    const int64_t taken =
        TRY(tx.scalar("SELECT count(*) FROM users WHERE login = ? AND id <> ?", {login, id}));
    if (taken > 0) return Error::conflict(kLoginTaken);

    if (id != 0) {
      auto upd = TRY(tx.exec(
          "UPDATE users SET login = ?, name = ?, role_id = ?, active = ? WHERE id = ? AND tenant_id = ?",
          {login, name, roleID, active, id, me.TenantID}));
      if (upd.changes == 0) return Error::notFound(kNoUser);
      // A new password signs every browser of the user out; so does
      // blocking the user, or activating them again would bring those
      // browsers back in.
      if (!hash.empty()) TRY(tx.exec("UPDATE users SET pass_hash = ? WHERE id = ?", {hash, id}));
      if (!hash.empty() || !active) TRY(endSessions(tx, id));
    } else {
      auto ins = TRY(tx.exec(
          "INSERT INTO users(tenant_id, point_id, login, name, pass_hash, role_id, active) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {me.TenantID, app.point, login, name, hash, roleID, active}));
      // A user deleted by hand may have left sessions under this id.
      TRY(endSessions(tx, ins.lastInsertId));
    }
    db::audit(tx, me.TenantID, me.ID, "user_save", login);
    return {};
  });
  if (!st) return app.fail(res, req, kSavingUser, st.err());
  redirect(res, "/users");
}

void roleForm(App& app, Req& req, Res& res) {
  Role r;
  if (int64_t id = cardID(req); id != 0) {
    std::vector<Role> list = roles(app, req.user()->TenantID);
    const Role* found = findRole(list, id);
    if (!found) return app.fail(res, req, kNoRole, Error::notFound(kNoRole));
    r = *found;
  }
  app.render(res, req, "role_form.html", RoleCard{.R = std::move(r)}, {.Title = "Роль и права"});
}

void roleSave(App& app, Req& req, Res& res) {
  const User& me = *req.user();
  const int64_t id = atoi64(req.form("id"));
  std::vector<std::string> sent = req.formValues("perm");
  std::string perms;
  bool keepsUsers = false;
  for (const std::string& p : sent) {
    if (!perms.empty()) perms += ',';
    perms += p;
    if (p == "users") keepsUsers = true;
  }
  const std::string name(trimSpace(req.form("name")));
  const int64_t maxDiscount = atoi64(req.form("max_discount"));

  if (name.empty()) return app.fail(res, req, kSavingUser, Error::invalid(kNoRoleName));
  if (id != 0 && id == me.RoleID && !keepsUsers) {
    return app.fail(res, req, kSavingUser, Error::invalid(kOwnRoleUsers));
  }

  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    if (id != 0) {
      // Only a listed role: one of the shop that the administration tool did
      // not make private.
      auto upd = TRY(tx.exec(
          "UPDATE roles SET name = ?, perms = ?, max_discount = ? "
          "WHERE id = ? AND tenant_id = ? AND COALESCE(private, 0) = 0",
          {name, perms, maxDiscount, id, me.TenantID}));
      if (upd.changes == 0) return Error::notFound(kNoRole);
    } else {
      TRY(tx.exec(
          "INSERT INTO roles(tenant_id, name, perms, max_discount, private) VALUES (?, ?, ?, ?, 0)",
          {me.TenantID, name, perms, maxDiscount}));
    }
    return {};
  });
  if (!st) return app.fail(res, req, kSavingUser, st.err());
  redirect(res, "/users");
}
