// Legacy users: each new login gets a user without a password (the first
// one typed at sign-in becomes it) and a private role with the rights its
// legacy settings grant. A login already in the program is only mapped:
// its password, role and rights are the administrator's.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue/search.h"
#include "core/log.h"
#include "core/login.h"
#include "core/units.h"
#include "core/perms.h"
#include "import/klavor_internal.h"
#include "import/klavor_sql.h"

namespace {

namespace sql = klavor_sql;

constexpr const char* kMoved =
    "Пользователи КЛАВОР перенесены с правами: %s. Пароль — тот, что сотрудник введёт при первом "
    "входе.";
constexpr const char* kAlreadyThere =
    "Пользователи КЛАВОР уже есть в программе (%d), их пароли и права не менял.";
constexpr const char* kNote = "%s (прав %d, скидка до %d%)";
constexpr const char* kUserComment = "Перенесён из КЛАВОР";
constexpr const char* kRolePrefix = "— ";
constexpr const char* kEarlierPrefix = "klavor_";
constexpr const char* kUsersCounter = "пользователи";
constexpr const char* kDiscountSetting = "edDiscount";

struct LegacyRight {
  const char* setting;
  std::vector<const char*> rights;
};

const std::vector<LegacyRight>& klavorRights() {
  static const std::vector<LegacyRight> t = {
      {"chkViewPurch", {"see_purchase"}},
      {"chkCanEditGoods", {"goods_edit"}},
      {"btnGoods", {"goods_edit"}},
      {"btnJournal", {"journal"}},
      {"btnSale", {"sale"}},
      {"btnReturn", {"return"}},
      {"btnSupply", {"supply", "purchase"}},
      {"btnReValuation", {"revaluation"}},
      {"btnWriteOff", {"writeoff"}},
      {"btnListInv", {"inventory"}},
      {"btnPack", {"pack"}},
      {"btnSample", {"sample"}},
      {"btnSuppliers", {"persons", "passport_view"}},
      {"btnBuyers", {"persons", "passport_view"}},
      {"btnMyOrg", {"settings"}},
      {"btnSettings", {"settings"}},
      {"btnPriceLabel", {"labels"}},
      {"btnPriceList", {"labels"}},
      {"btnStoreAmount", {"reports"}},
      {"btnReportInvent", {"reports"}},
      {"btnReportSale", {"reports"}},
      {"btnReportNeed", {"reports"}},
      {"btnReportMove", {"reports"}},
      {"btnReportTopSale", {"reports"}},
      {"btnReportMinOst", {"reports"}},
      {"btnReportCashdesk", {"reports", "cash"}},
      {"btnReportEditor", {"reports"}},
      {"chkCanEditDate", {"edit_date"}},
      {"chkViewOtherUser", {"others_docs"}},
      {"chkCancelFinalAdmn", {"cancel_posted"}},
      {"chkPayNonCash", {"pay_transfer"}},
      {"chkGiveNonCash", {"pay_card"}},
      {"chkGiveDebt", {"pay_debt"}},
      {"chkGiveCredit", {"pay_credit"}},
      {"chkNegativeDiscount", {"neg_discount"}},
      {"chkAddRemove", {"cash"}},
      {"ShowDelGoods", {"show_deleted"}},
      {"ShowDelPerson", {"show_deleted"}},
      {"ShowDelDocum", {"show_deleted"}},
  };
  return t;
}

const std::vector<const char*>* rightsOf(std::string_view setting) {
  for (const LegacyRight& r : klavorRights())
    if (setting == r.setting) return &r.rights;
  return nullptr;
}

struct Grants {
  std::set<std::string> rights;
  int64_t maxDiscount = 0;
};

std::string displayName(const std::string& last, const std::string& first,
                        const std::string& patronymic) {
  return std::string(trimSpace(last + " " + first + " " + patronymic));
}

}  // namespace

Status importKlavorUsers(LegacyDB& legacy, db::Execer& tx, int64_t tenantID, int64_t pointID,
                         KlavorMap& users, ImportLog& log) {
  // Neither read of the settings stops the move: without them the users
  // come with no rights, which the administrator then grants.
  std::map<int64_t, std::string> settingNames;
  if (!klavorRead(legacy, sql::kUserSettingNames, "TUSERSCONFIGTYPES",
                  [&](const LegacyRow& r) { settingNames[r[0].whole()] = klavorText(r[1]); }))
    settingNames.clear();
  std::map<int64_t, Grants> grants;
  Status read = klavorRead(legacy, sql::kUserSettings, "TUSERSCONFIG", [&](const LegacyRow& r) {
    auto name = settingNames.find(r[1].whole());
    if (name == settingNames.end()) return;
    std::string value = klavorText(r[2]);
    Grants& g = grants[r[0].whole()];
    if (name->second == kDiscountSetting) {
      g.maxDiscount = LegacyValue::str(value).whole();
    } else if (value == "1") {
      if (const auto* rights = rightsOf(name->second))
        for (const char* right : *rights) g.rights.insert(right);
    }
  });
  if (!read) logLine("импорт КЛАВОР: права пользователей не прочитаны:", read.error());

  struct Legacy {
    int64_t id;
    bool active;
    std::string login, first, last, patronymic;
  };
  std::vector<Legacy> rows;
  TRY(klavorRead(legacy, sql::kUsers, "TUSERS", [&](const LegacyRow& r) {
    rows.push_back({r[0].whole(), r[1].whole() == 0, lowerText(klavorText(r[2])),
                    klavorText(r[3]), klavorText(r[4]), klavorText(r[5])});
  }));

  int64_t inserted = 0, updated = 0;
  std::string notes;
  for (const Legacy& u : rows) {
    if (u.login.empty()) continue;
    auto same = TRY(tx.queryRow("SELECT id FROM users WHERE login = ?", {u.login}));
    if (same) {
      users[u.id] = same->i(0);
      continue;
    }
    std::string name = displayName(u.last, u.first, u.patronymic);
    if (name.empty()) name = u.login;
    const Grants& g = grants[u.id];
    std::string perms;
    int64_t count = 0;
    for (const Perm& p : AllPerms) {
      if (!g.rights.count(p.key)) continue;
      perms += (perms.empty() ? "" : ",") + std::string(p.key);
      ++count;
    }
    auto role = TRY(tx.exec(
        "INSERT INTO roles(tenant_id, name, perms, max_discount, private) VALUES (?, ?, ?, ?, 1)",
        {tenantID, kRolePrefix + u.login, perms, g.maxDiscount}));
    int64_t id = 0;
    auto earlier = TRY(tx.queryRow("SELECT id FROM users WHERE login = ?",
                                   {kEarlierPrefix + u.login}));
    if (earlier) {
      id = earlier->i(0);
      TRY(tx.exec(
          "UPDATE users SET login = ?, name = ?, lastname = ?, firstname = ?, patronymic = ?, "
          "comment = ?, pass_hash = '', role_id = ?, active = ? WHERE id = ?",
          {u.login, name, u.last, u.first, u.patronymic, kUserComment, role.lastInsertId,
           u.active, id}));
      // Its password is gone: its browsers sign in again.
      TRY(endSessions(tx, id));
      ++updated;
    } else {
      auto r = TRY(tx.exec(
          "INSERT INTO users(tenant_id, point_id, login, name, lastname, firstname, patronymic, "
          "comment, pass_hash, role_id, active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?)",
          {tenantID, pointID, u.login, name, u.last, u.first, u.patronymic, kUserComment,
           role.lastInsertId, u.active}));
      id = r.lastInsertId;
      // A user deleted earlier may have left sessions under this id.
      TRY(endSessions(tx, id));
      ++inserted;
    }
    users[u.id] = id;
    if (!notes.empty()) notes += ", ";
    notes += fillFormat(kNote, {u.login, std::to_string(count), std::to_string(g.maxDiscount)});
  }
  log.add(kUsersCounter, inserted + updated);
  if (!notes.empty())
    log.say(kMoved, {notes});
  else
    log.say(kAlreadyThere, {std::to_string(users.size())});
  return {};
}
