// The tool's user editor: staff accounts of the shop (tenant 1), each with a
// private role holding the rights ticked for it.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admintool.h"
#include "core/log.h"
#include "core/login.h"
#include "core/password.h"
#include "core/perms.h"
#include "core/settings.h"
#include "core/units.h"
#include "core/user.h"

namespace {

constexpr int64_t kUsersShop = 1;
constexpr const char* kPrivatePrefix = "— ";
constexpr const char* kUsersDefaultDesk = "Основная касса";

// The editor's refusals by their query code.
struct Refusal {
  const char* code;
  const char* text;
};
constexpr Refusal kRefusals[] = {
    {"pass", "Пароли не совпадают или пусты"},
    {"dup", "Такой логин уже есть"},
    {"login", "Укажите логин"},
    {"phone", "Неверный номер телефона"},
    {"phonedup", "Этот номер уже у другого сотрудника"},
    {"db", "Не удалось сохранить: база данных недоступна, подробности в журнале программы"},
};

struct Group {
  const char* title;
  std::vector<const char*> keys;
};
const std::vector<Group>& groups() {
  static const std::vector<Group> kGroups = {
      {"Главное меню",
       {"journal", "sale", "return", "supply", "purchase", "revaluation", "writeoff", "inventory",
        "pack", "sample", "labels", "reports", "cash"}},
      {"Справочник и товары", {"goods_edit", "persons", "passport_view"}},
      {"Журнал и документы",
       {"see_purchase", "cancel_posted", "edit_date", "others_docs", "show_deleted"}},
      {"Типы расчёта", {"pay_card", "pay_transfer", "pay_debt", "pay_credit", "neg_discount"}},
      {"Администрирование", {"settings", "users"}},
  };
  return kGroups;
}

std::string refusalText(std::string_view code) {
  for (const Refusal& r : kRefusals) {
    if (code == r.code) return r.text;
  }
  return "";
}

std::string_view permName(std::string_view key) {
  for (const Perm& p : AllPerms) {
    if (key == p.key) return p.name;
  }
  return key;
}

std::string joinSpaced(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

struct Edited {
  int64_t ID = 0;
  std::string Login, Lastname, Firstname, Patronymic, Comment, Phone;
  bool Active = false;
  int64_t MaxDiscount = 0;
  std::string Desk;
  std::set<std::string, std::less<>> Perms;
};
// The rights show as the groups' ticks, not as a field.
TPL_FIELDS(Edited, ID, Login, Lastname, Firstname, Patronymic, Comment, Phone, Active, MaxDiscount,
           Desk)

// The editor's page: the users, the one selected (0 for a new one) and its
// record, the rights by group with the record's ticked, the refusal's text
// and the desks.
struct ListedUser {
  int64_t ID = 0;
  std::string Login;
  std::string Name;
  bool Active = false;
};
TPL_FIELDS(ListedUser, ID, Login, Name, Active)

struct TickedPerm {
  std::string_view Key;
  std::string_view Name;
  bool On = false;
};
TPL_FIELDS(TickedPerm, Key, Name, On)

struct PermGroup {
  std::string_view Title;
  std::vector<TickedPerm> Items;
};
TPL_FIELDS(PermGroup, Title, Items)

struct AdminUsersPage {
  std::vector<ListedUser> List;
  int64_t Sel = 0;
  Edited U;
  std::vector<PermGroup> Groups;
  std::string Err;
  std::vector<std::string> Desks;
};
TPL_FIELDS(AdminUsersPage, List, Sel, U, Groups, Err, Desks)

// The record in the editor: a new user starts active with the seller's set;
// a user that cannot be read shows empty with nothing ticked.
Edited loadEdited(App& app, int64_t id) {
  Edited u;
  if (id <= 0) {
    u.Active = true;
    u.MaxDiscount = kSellerDiscount;
    u.Perms = splitPerms(sellerSetPerms());
    return u;
  }
  auto row = app.db.queryRow(
      "SELECT u.id, u.login, COALESCE(u.lastname, ''), COALESCE(u.firstname, ''), "
      "COALESCE(u.patronymic, ''), COALESCE(u.comment, ''), COALESCE(u.phone, ''), "
      "COALESCE(u.active, 0), COALESCE(r.perms, ''), COALESCE(r.max_discount, 0) "
      "FROM users u LEFT JOIN roles r ON r.id = u.role_id WHERE u.id = ? AND u.tenant_id = ?",
      {id, kUsersShop});
  if (!row) logLine("инструмент: пользователь", id, row.error());
  if (!row || !*row) return u;
  const db::Row& r = **row;
  u.ID = r.i(0);
  u.Login = r.s(1);
  u.Lastname = r.s(2);
  u.Firstname = r.s(3);
  u.Patronymic = r.s(4);
  u.Comment = r.s(5);
  u.Phone = r.s(6);
  u.Active = r.i(7) == 1;
  u.Perms = splitPerms(r.text(8));
  u.MaxDiscount = r.i(9);
  return u;
}

std::vector<PermGroup> groupsFor(const Edited& u) {
  std::vector<PermGroup> out;
  for (const Group& g : groups()) {
    PermGroup& group = out.emplace_back(PermGroup{g.title, {}});
    for (const char* key : g.keys) {
      group.Items.push_back({key, permName(key), u.Perms.count(key) > 0});
    }
  }
  return out;
}

void renderUsers(App& app, Req& req, Res& res, int64_t sel) {
  AdminUsersPage page;
  Status st = app.db.each(
      "SELECT id, login, COALESCE(name, ''), COALESCE(active, 0) FROM users WHERE tenant_id = ? "
      "ORDER BY CASE WHEN active = 1 THEN 0 ELSE 1 END, id",
      {kUsersShop}, [&](const db::Row& r) {
        page.List.push_back({r.i(0), r.s(1), r.s(2), r.i(3) == 1});
        return true;
      });
  if (!st) logLine("инструмент: пользователи:", st.error());
  if (sel < 0) sel = page.List.empty() ? 0 : page.List.front().ID;
  page.U = loadEdited(app, sel);
  // A user that cannot be read is edited as a new one.
  if (page.U.ID == 0) sel = 0;
  page.U.Desk = setting(app.db, kUsersShop, "cash_desk_name", kUsersDefaultDesk);
  page.Sel = sel;
  page.Groups = groupsFor(page.U);
  page.Err = refusalText(req.query("e"));
  page.Desks = deskNames(app.db);
  app.render(res, req, "admin_users.html", page);
}

int64_t idOf(std::string_view text) { return text == "new" ? 0 : atoi64(text); }

std::string userPage(int64_t id, std::string_view code = {}) {
  std::string url = "/admintool?id=" + std::to_string(id);
  if (!code.empty()) url = withField(url, "e", code);
  return url;
}

// The rights ticked in the form, in the rights list's order.
std::string tickedPerms(const Req& req) {
  return permList([&](const Perm& p) { return req.form(std::string("p_") + p.key) == "1"; });
}

// Where a save ends. The changes written before a refusal are committed,
// except for a new user whose login is taken.
enum class Outcome { Saved, NoUser, BadPassword, LoginTaken, BadPhone, PhoneTaken };

const char* codeOf(Outcome o) {
  switch (o) {
    case Outcome::Saved:
    case Outcome::NoUser: return "";
    case Outcome::BadPassword: return "pass";
    case Outcome::LoginTaken: return "dup";
    case Outcome::BadPhone: return "phone";
    case Outcome::PhoneTaken: return "phonedup";
  }
  return "";
}

struct UserForm {
  int64_t id = 0;
  std::string login, typedLogin, lastname, firstname, patronymic, comment, name, phoneTyped;
  std::string perms, desk, hash;
  bool active = false, passwordGiven = false, passwordOK = false;
  int64_t discount = 0;
};

// Writes one save in the open transaction; `id` becomes the new user's id.
Result<Outcome> writeUser(db::Execer& tx, UserForm& f) {
  auto taken = TRY(tx.scalar("SELECT count(*) FROM users WHERE login = ? AND id <> ?",
                             {f.login, f.id}));
  if (taken > 0) return Outcome::LoginTaken;
  if (f.id != 0) {
    // Checked first: a role made for a user that is not there would stay
    // behind unused.
    auto known = TRY(tx.scalar("SELECT count(*) FROM users WHERE id = ? AND tenant_id = ?",
                               {f.id, kUsersShop}));
    if (known == 0) return Outcome::NoUser;
    if (f.lastname.empty() && f.firstname.empty() && f.patronymic.empty()) {
      // The main program stores only the display name: a user made there
      // keeps it, and the login stands in only for a user without one.
      auto stored = TRY(tx.queryRow(
          "SELECT COALESCE(name, ''), COALESCE(lastname, '') || COALESCE(firstname, '') || "
          "COALESCE(patronymic, '') FROM users WHERE id = ?",
          {f.id}));
      if (stored && !stored->text(0).empty() && stored->text(1).empty()) f.name = stored->s(0);
    }
    int64_t role = TRY(ensurePrivateRole(tx, f.id, f.login, f.perms, f.discount));
    TRY(tx.exec(
        "UPDATE users SET login = ?, name = ?, lastname = ?, firstname = ?, patronymic = ?, "
        "comment = ?, role_id = ?, active = ? WHERE id = ? AND tenant_id = ?",
        {f.login, f.name, f.lastname, f.firstname, f.patronymic, f.comment, role, f.active, f.id,
         kUsersShop}));
    // A blocked user is signed out everywhere, so activating them again
    // brings no old browser back in.
    if (!f.active) TRY(endSessions(tx, f.id));
    if (f.passwordGiven) {
      if (!f.passwordOK) return Outcome::BadPassword;
      TRY(tx.exec("UPDATE users SET pass_hash = ? WHERE id = ?", {f.hash, f.id}));
      // Every browser of the user signs in again with the new password.
      TRY(endSessions(tx, f.id));
    }
  } else {
    int64_t role = TRY(ensurePrivateRole(tx, 0, f.login, f.perms, f.discount));
    auto ins = tx.exec(
        "INSERT INTO users(tenant_id, point_id, login, name, lastname, firstname, patronymic, "
        "comment, pass_hash, role_id, active) VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {kUsersShop, f.login, f.name, f.lastname, f.firstname, f.patronymic, f.comment, f.hash, role,
         f.active});
    // The private role goes with the refused user (the caller rolls back).
    if (!ins) return Outcome::LoginTaken;
    f.id = ins->lastInsertId;
    // A user deleted by hand may have left sessions under this id.
    TRY(endSessions(tx, f.id));
  }

  std::string phone(trimSpace(f.phoneTyped));
  if (!phone.empty()) {
    phone = normPhone(phone);
    if (phone.empty()) return Outcome::BadPhone;
    auto other = TRY(tx.scalar("SELECT count(*) FROM users WHERE phone = ? AND id <> ?",
                               {phone, f.id}));
    if (other > 0) return Outcome::PhoneTaken;
  }
  TRY(tx.exec("UPDATE users SET phone = ? WHERE id = ?", {phone, f.id}));
  if (!f.desk.empty()) TRY(setSetting(tx, kUsersShop, "cash_desk_name", f.desk));
  return Outcome::Saved;
}

}  // namespace

namespace {

Status resetToSeller(App& app, int64_t id) {
  return db::inTx(app.db, [&](db::Tx& tx) -> Status {
    auto row = TRY(tx.queryRow("SELECT login FROM users WHERE id = ? AND tenant_id = ?", {id, kUsersShop}));
    if (!row) return {};
    int64_t role = TRY(ensurePrivateRole(tx, id, row->s(0), sellerSetPerms(), kSellerDiscount));
    TRY(tx.exec("UPDATE users SET role_id = ? WHERE id = ?", {role, id}));
    return {};
  });
}

}  // namespace

Result<int64_t> ensurePrivateRole(db::Execer& ex, int64_t userID, std::string_view login,
                                  std::string_view perms, int64_t maxDiscount) {
  const std::string name = kPrivatePrefix + std::string(login);
  if (userID != 0) {
    auto row = TRY(ex.queryRow(
        "SELECT r.id, COALESCE(r.private, 0), (SELECT count(*) FROM users x WHERE x.role_id = r.id) "
        "FROM users u JOIN roles r ON r.id = u.role_id WHERE u.id = ?",
        {userID}));
    if (row && (row->i(1) == 1 || row->i(2) <= 1)) {
      const int64_t id = row->i(0);
      TRY(ex.exec("UPDATE roles SET perms = ?, max_discount = ?, private = 1, name = ? WHERE id = ?",
                  {perms, maxDiscount, name, id}));
      return id;
    }
  }
  auto ins = TRY(ex.exec(
      "INSERT INTO roles(tenant_id, name, perms, max_discount, private) VALUES (?, ?, ?, ?, 1)",
      {kUsersShop, name, perms, maxDiscount}));
  return ins.lastInsertId;
}

void adminUsers(App& app, Req& req, Res& res) {
  const std::string id = req.query("id");
  renderUsers(app, req, res, id.empty() ? -1 : idOf(id));
}

void adminUserForm(App& app, Req& req, Res& res) {
  renderUsers(app, req, res, idOf(req.param("id")));
}

void adminUserSave(App& app, Req& req, Res& res) {
  UserForm f;
  f.id = atoi64(req.form("id"));
  f.typedLogin = req.form("login");
  f.login = lowerCased(trimSpace(f.typedLogin));
  f.lastname = std::string(trimSpace(req.form("lastname")));
  f.firstname = std::string(trimSpace(req.form("firstname")));
  f.patronymic = std::string(trimSpace(req.form("patronymic")));
  f.comment = req.form("comment");
  f.phoneTyped = req.form("phone");
  f.desk = std::string(trimSpace(req.form("desk")));
  if (f.login.empty()) return redirect(res, "/admintool?e=login");
  f.name = std::string(trimSpace(joinSpaced({f.lastname, f.firstname, f.patronymic})));
  if (f.name.empty()) f.name = f.typedLogin;
  f.active = req.form("active") == "1";
  f.perms = tickedPerms(req);
  f.discount = atoi64(req.form("max_discount"));

  // Hashed before the write lock is taken: bcrypt takes a while.
  const std::string password = req.form("password");
  f.passwordGiven = !password.empty();
  if (f.passwordGiven && password == req.form("password2")) {
    if (auto h = hashPassword(password)) {
      f.hash = std::move(*h);
      f.passwordOK = true;
    }
  }
  if (f.id == 0 && !f.passwordOK) return redirect(res, "/admintool?e=pass");

  const bool isNew = f.id == 0;
  Outcome outcome = Outcome::Saved;
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    outcome = TRY(writeUser(tx, f));
    // A new user whose login is taken leaves nothing behind, its private
    // role included; so does a save of no user.
    if (isNew && outcome == Outcome::LoginTaken) return Error::conflict("логин занят");
    if (outcome == Outcome::NoUser) return Error::notFound("пользователь не найден");
    // Any other refusal keeps what was saved before it: a new user refused
    // for its phone is stored without one, and the editor opens on it.
    return {};
  });
  if (st.is(ErrorKind::Conflict)) return redirect(res, "/admintool?e=dup");
  if (st.is(ErrorKind::NotFound)) return redirect(res, "/admintool");
  if (!st) {
    logLine("инструмент: сохранение пользователя", f.login, st.error());
    return redirect(res, isNew ? "/admintool?e=db" : userPage(f.id, "db"));
  }
  redirect(res, userPage(f.id, codeOf(outcome)));
}

void adminUserInit(App& app, Req& req, Res& res) {
  const int64_t id = atoi64(req.form("id"));
  if (id == 0) return redirect(res, "/admintool");
  if (Status st = resetToSeller(app, id); !st) {
    logLine("инструмент: права продавца", id, st.error());
    return redirect(res, userPage(id, "db"));
  }
  redirect(res, userPage(id));
}
