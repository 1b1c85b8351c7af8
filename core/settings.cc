#include "core/settings.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>

#include "core/log.h"
#include "core/units.h"

namespace {

// The display switches the settings dialog posts as check boxes.
constexpr const char* kDialogSwitches[] = {"col_warranty",   "col_print",        "col_group",
                                           "show_del_goods", "show_del_persons", "show_del_docs"};

constexpr const char* kOpSaveSwitches = "сохранение настроек";

constexpr const char* kUpsert =
    "INSERT INTO settings(tenant_id, key, value) VALUES (?, ?, ?) "
    "ON CONFLICT(tenant_id, key) DO UPDATE SET value = excluded.value";

std::string prefKey(const User& u, std::string_view name) {
  return "u" + std::to_string(u.ID) + "." + std::string(name);
}

}  // namespace

std::string_view prefDefault(std::string_view name) {
  for (const PrefDefault& p : prefDefaults) {
    if (name == p.name) return p.value;
  }
  return {};
}

std::string setting(db::Execer& ex, int64_t tenantID, std::string_view key, std::string_view def) {
  auto row =
      ex.queryRow("SELECT value FROM settings WHERE tenant_id = ? AND key = ?", {tenantID, key});
  if (!row || !*row) return std::string(def);
  std::string v = (*row)->s(0);
  return v.empty() ? std::string(def) : v;
}

Status setSetting(db::Execer& ex, int64_t tenantID, std::string_view key, std::string_view value) {
  auto r = ex.exec(kUpsert, {tenantID, key, value});
  if (!r) return r.err().wrap("настройка " + std::string(key));
  return {};
}

std::string App::setting(int64_t tenantID, std::string_view key, std::string_view def) {
  return ::setting(db, tenantID, key, def);
}

void App::setSetting(int64_t tenantID, std::string_view key, std::string_view value) {
  // Callers get nothing back: the old value simply stays.
  if (Status st = ::setSetting(db, tenantID, key, value); !st) logLine(st.error());
}

std::string App::pref(const User* u, std::string_view name) {
  std::string_view def = prefDefault(name);
  if (!u) return std::string(def);
  // The stored switch stays; it takes effect again once the right is granted.
  if (name.starts_with("show_del_") && !u->Can("show_deleted")) return "0";
  return setting(u->TenantID, prefKey(*u, name), def);
}

void App::setPref(const User& u, std::string_view name, std::string_view value) {
  setSetting(u.TenantID, prefKey(u, name), value);
}

Switches App::switches(const User* u) {
  // One query for all switches: the user's keys share the prefix "u<id>.",
  // a range the settings key index serves.
  std::map<std::string, std::string, std::less<>> stored;
  if (u) {
    std::string from = prefKey(*u, "");
    std::string to = from;
    to.back() = '.' + 1;
    // Unread switches show their defaults; the page still opens.
    Status st = db.each("SELECT key, value FROM settings WHERE tenant_id = ? AND key >= ? AND key < ?",
                        {u->TenantID, from, to}, [&](const db::Row& r) {
                          stored.emplace(r.text(0).substr(from.size()), r.s(1));
                          return true;
                        });
    if (!st) logLine("настройки пользователя", u->ID, st.error());
  }
  Switches out;
  out.items.reserve(std::size(prefDefaults));
  for (const PrefDefault& p : prefDefaults) {
    std::string_view name = p.name;
    bool on;
    if (u && name.starts_with("show_del_") && !u->Can("show_deleted")) {
      on = false;
    } else {
      auto it = stored.find(name);
      on = (it != stored.end() && !it->second.empty() ? std::string_view(it->second) : p.value) == "1";
    }
    out.items.emplace_back(p.name, on);
  }
  std::sort(out.items.begin(), out.items.end());
  return out;
}

void optsSave(App& app, Req& req, Res& res) {
  const User& u = *req.user();

  // Only a kind a document can carry is stored, or "" for the default;
  // anything else would reach every new document.
  std::string settlement = req.form("default_settlement");
  const auto& kinds = app.settlementKinds;
  const bool knownKind = settlement.empty() || std::ranges::find(kinds, settlement) != kinds.end();
  int64_t currency = atoi64(req.form("currency"));
  // The dialog's fields are saved together or not at all.
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    if (knownKind) TRY(setSetting(tx, u.TenantID, "default_settlement", settlement));
    for (const char* name : kDialogSwitches) {
      TRY(setSetting(tx, u.TenantID, prefKey(u, name), req.form(name) == "1" ? "1" : "0"));
    }
    if (currency >= 0 && currency < kCurrencyCount) {
      TRY(setSetting(tx, u.TenantID, prefKey(u, "currency"), std::to_string(currency)));
    }
    return {};
  });
  if (!st) return app.fail(res, req, kOpSaveSwitches, st.err());

  std::string ret = req.form("ret");
  redirect(res, safeTarget(ret) ? ret : "/settings");
}
