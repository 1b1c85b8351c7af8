#include "admin/equipment.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/scanner.h"
#include "core/settings.h"
#include "core/units.h"

using json = nlohmann::json;

namespace {

constexpr const char* kSaving = "сохранение";
constexpr const char* kSaved = "Сохранено";

// The register settings as the page names them, with the default it shows
// for an empty value.
struct KktField {
  const char* key;
  const char* name;
  const char* def;
};
constexpr KktField kKktFields[] = {
    {"kkt_mode", "mode", ""},
    {"kkt_url", "url", "http://127.0.0.1:16732"},
    {"kkt_cashier", "cashier", ""},
    {"kkt_cashier_inn", "inn", ""},
    {"kkt_taxation", "tax", "usnIncome"},
    {"kkt_vat", "vat", "none"},
};
// The SANE device of the passport scanner (empty: scanimage's default).
constexpr const char* kScannerDevice = "scanner_device";

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

Status saveEquipment(db::Execer& tx, const Req& req, const User& u) {
  auto pref = [&](std::string_view name, std::string_view value) {
    std::string key = "u" + std::to_string(u.ID);
    key += '.';
    key += name;
    return setSetting(tx, u.TenantID, key, value);
  };
  TRY(pref("scanner_com", req.form("scanner_com") == "1" ? "1" : "0"));
  // Only a port name is kept; anything else leaves the reader's port alone.
  if (std::string port = upper(trimSpace(req.form("scanner_port"))); port.starts_with("COM")) {
    TRY(pref("scanner_port", port));
  }
  TRY(pref("scanner_qty", req.form("scanner_qty") == "1" ? "1" : "0"));
  for (const KktField& f : kKktFields) TRY(setSetting(tx, u.TenantID, f.key, trimSpace(req.form(f.key))));
  TRY(setSetting(tx, u.TenantID, kScannerDevice, trimSpace(req.form(kScannerDevice))));
  return {};
}

}  // namespace

void equipmentForm(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const std::string port = app.pref(&u, "scanner_port");
  std::vector<std::string> ports = comPorts();
  // The current choice stays selectable, also on a computer without ports.
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.insert(ports.begin(), port);

  json kkt = json::object();
  for (const KktField& f : kKktFields) kkt[f.name] = app.setting(u.TenantID, f.key, f.def);
  const std::string ret = req.query("ret");
  app.render(res, req, "equipment.html",
             {{"Title", "Оборудование"},
              {"Section", "settings"},
              {"Port", port},
              {"Ports", ports},
              {"Ret", safeTarget(ret) ? ret : ""},
              {"Msg", req.query("msg")},
              {"KKT", kkt},
              {"ScannerDevice", app.setting(u.TenantID, kScannerDevice)}});
}

void equipmentSave(App& app, Req& req, Res& res) {
  Status st = db::inTx(app.db, [&](db::Tx& tx) { return saveEquipment(tx, req, *req.user()); });
  if (!st) return app.fail(res, req, kSaving, st.err());

  if (req.form("stay") == "1") return redirect(res, withField("/equipment", "msg", kSaved));
  std::string ret = req.form("ret");
  redirect(res, safeTarget(ret) ? ret : "/journal");
}
