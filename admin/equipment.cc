#include "admin/equipment.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/scanner.h"
#include "core/settings.h"
#include "core/units.h"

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

// The page: the reader's port with the ports to choose from, the register's
// settings by their names above, the scanner's device.
struct EquipmentPage {
  std::string Port;
  std::vector<std::string> Ports;
  std::string Ret;  // where the page returns; "" for the journal
  std::map<std::string, std::string, std::less<>> KKT;
  std::string ScannerDevice;
};
TPL_FIELDS(EquipmentPage, Port, Ports, Ret, KKT, ScannerDevice)

}  // namespace

void equipmentForm(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  EquipmentPage page;
  page.Port = app.pref(&u, "scanner_port");
  page.Ports = comPorts();
  // The current choice stays selectable, also on a computer without ports.
  if (std::find(page.Ports.begin(), page.Ports.end(), page.Port) == page.Ports.end()) {
    page.Ports.insert(page.Ports.begin(), page.Port);
  }
  for (const KktField& f : kKktFields) page.KKT[f.name] = app.setting(u.TenantID, f.key, f.def);
  if (std::string ret = req.query("ret"); safeTarget(ret)) page.Ret = std::move(ret);
  page.ScannerDevice = app.setting(u.TenantID, kScannerDevice);
  app.render(res, req, "equipment.html", page,
             {.Title = "Оборудование", .Msg = req.query("msg"), .Section = "settings"});
}

void equipmentSave(App& app, Req& req, Res& res) {
  Status st = db::inTx(app.db, [&](db::Tx& tx) { return saveEquipment(tx, req, *req.user()); });
  if (!st) return app.fail(res, req, kSaving, st.err());

  if (req.form("stay") == "1") return redirect(res, withField("/equipment", "msg", kSaved));
  std::string ret = req.form("ret");
  redirect(res, safeTarget(ret) ? ret : "/journal");
}
