#include "admin/settings_page.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/backup.h"
#include "catalogue/persons.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/tpl/record_json.h"
#include "core/units.h"
#include "documents/vocabulary.h"
#include "documents/words.h"

namespace {

constexpr const char* kSavingSettings = "сохранение";
constexpr const char* kOwnOrg = "своя организация";

constexpr DocType kBlankTypes[] = {DocType::Sale,     DocType::Return,      DocType::Supply,
                                    DocType::Purchase, DocType::Revaluation, DocType::Writeoff};

// A settlement kind a new document may start with, or "" for the default.
// Anything else would reach every new document.
bool knownSettlement(std::string_view s) { return s.empty() || isSettlementKind(s); }

// The shop's own organisation: the oldest live counterparty of type "self".
constexpr const char* kSelfWhere = " FROM persons WHERE tenant_id = ? AND ptype = 'self' AND deleted = 0 "
                                   "ORDER BY id LIMIT 1";

Result<std::optional<Person>> ownOrg(App& app, int64_t tenantID) {
  auto row = TRY(app.db.queryRow(std::string("SELECT ") + kPersonColumns + kSelfWhere, {tenantID}));
  if (!row) return std::optional<Person>();
  return std::optional<Person>(TRY(scanPerson(*row)));
}

Status saveAll(db::Execer& tx, const Req& req, int64_t tenant) {
  for (const SettingKey& k : kSettingsList) {
    std::string value(trimSpace(req.form(k.key)));
    if (std::string_view(k.key) == "default_settlement" && !knownSettlement(value)) continue;
    TRY(setSetting(tx, tenant, k.key, value));
  }
  const int64_t self = TRY(tx.scalar(std::string("SELECT id") + kSelfWhere, {tenant}));
  if (self != 0) {
    TRY(tx.exec("UPDATE persons SET short_name = ?, full_name = ?, inn = ?, ogrn = ?, legal_addr = ?, "
                "phone = ?, boss_name = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                {req.form("self_short"), req.form("self_full"), req.form("self_inn"),
                 req.form("self_ogrn"), req.form("self_addr"), req.form("self_phone"),
                 req.form("self_boss"), self}));
  }
  if (std::string shortName = req.form("self_short"); !shortName.empty()) {
    TRY(tx.exec("UPDATE tenants SET name = ? WHERE id = ?", {shortName, tenant}));
  }
  return {};
}

// The page: the shop's settings with their stored values, the own
// organisation (none without one), the copies and the user's dialog.
struct SettingsPage {
  std::span<const SettingKey> Keys = kSettingsList;
  std::map<std::string, std::string, std::less<>> Vals;  // by key
  std::map<std::string, std::vector<Blank>> BlankOpts;
  std::optional<Person> Self;
  std::vector<backupFile> Backups;
  std::string BackupDir;
  std::string DataDir;
  bool Dlg = false;  // the user's dialog is open
  int64_t Page = 0;  // on this page of it
  int Cur = 0;       // the user's currency
  std::vector<curExample> CurEx;
  std::string DefSet;
};
TPL_FIELDS(SettingsPage, Keys, Vals, BlankOpts, Self, Backups, BackupDir, DataDir, Dlg, Page, Cur,
           CurEx, DefSet)

}  // namespace

std::string_view SettingKey::Kind() const {
  const std::string_view k = key;
  if (k == "default_settlement") return "settlement";
  if (k.starts_with("blank_")) return "blank";
  return "text";
}

std::map<std::string, std::vector<Blank>> blankOpts() {
  std::map<std::string, std::vector<Blank>> out;
  for (DocType type : kBlankTypes) {
    const std::string_view code = codeOf(type);
    out["blank_" + std::string(code)] = blanksFor(code);
  }
  return out;
}

void settingsForm(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t tenant = u.TenantID;

  SettingsPage page;
  for (const SettingKey& k : kSettingsList) page.Vals[k.key] = setting(app.db, tenant, k.key);
  auto self = ownOrg(app, tenant);
  if (!self) logLine("настройки:", kOwnOrg, self.error());
  if (self) page.Self = std::move(*self);
  page.BlankOpts = blankOpts();
  page.Backups = backupList(app);
  page.BackupDir = backupDir(app);
  page.DataDir = app.data;
  page.Dlg = req.query("dlg") == "1";
  page.Page = atoi64(req.query("page"));
  page.Cur = currency(app, &u);
  page.CurEx = curExamples();
  page.DefSet = app.setting(tenant, "default_settlement", "cash");
  app.render(res, req, "settings.html", page, {.Title = "Настройки", .Msg = req.query("msg")});
}

void settingsSave(App& app, Req& req, Res& res) {
  const int64_t tenant = req.user()->TenantID;
  Status st = db::inTx(app.db, [&](db::Tx& tx) { return saveAll(tx, req, tenant); });
  if (!st) return app.fail(res, req, kSavingSettings, st.err());
  redirect(res, "/settings");
}
