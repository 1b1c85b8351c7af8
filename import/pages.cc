// The import pages. Both posts run their import on the request's thread and
// hold it for the whole run (minutes on a big shop): the import writes in
// one transaction on the writing connection, while the other pages keep
// reading through the reader connections meanwhile.
#include "import/pages.h"

#include <ctime>
#include <filesystem>
#include <string>
#include <utility>

#include "core/dates.h"
#include "core/log.h"
#include "core/result.h"
#include "core/settings.h"
#include "import/excel.h"
#include "import/klavor.h"
#include "import/xlsx/xlsx.h"

using json = nlohmann::json;

namespace {

// Texts of the handlers; the pages' own texts are in their templates.
constexpr const char* kTitleOf = "Импорт из ";
constexpr const char* kSrcKlavor = "КЛАВОР";
constexpr const char* kSrcExcel = "Excel";
constexpr const char* kStopped = "Импорт остановлен, ничего не записано: %s";
constexpr const char* kOpFile = "файл";
constexpr const char* kNoFile = "выберите файл .xlsx";
constexpr const char* kNotXlsx =
    "не удалось прочитать Excel-файл (нужен .xlsx; старый .xls пересохраните в Excel как .xlsx)";
constexpr const char* kPickRemote =
    R"({"path":"","error":"выбор файла доступен только на компьютере, где установлена программа"})";
constexpr const char* kJSON = "application/json; charset=utf-8";

constexpr const char* kDefaultHost = "127.0.0.1:3050";
constexpr const char* kDefaultUser = "SYSDBA";

// "DD.MM.YYYY HH:MM" in local time.
std::string localMinute(std::time_t t) { return localTime("%d.%m.%Y %H:%M", t); }

bool on(const Req& req, std::string_view name) { return !req.form(name).empty(); }

// The newest import of the shop: "2024-03-01 18:22:10 import_klavor <ref>".
std::string lastImport(App& app, int64_t tenant) {
  auto row = app.db.queryRow(
      "SELECT COALESCE(datetime(created_at, 'localtime'), created_at, '') || ' ' || action || ' ' "
      "|| COALESCE(ref, '') FROM audit WHERE tenant_id = ? AND substr(action, 1, 7) = 'import_' "
      "ORDER BY created_at DESC, id DESC LIMIT 1",
      {tenant});
  if (!row) {
    logLine("импорт: последний импорт:", row.error());
    return {};
  }
  return *row ? (*row)->s(0) : std::string();
}

// The result page: the run's log (Log, Count), where it came from, why it
// stopped ("" when it did not) and how long it took.
struct ImportResultPage {
  const ImportLog* log = nullptr;
  std::string_view Src;
  std::string Err;
  std::string Took;
};
const tpl::Fields& tplFields(const ImportResultPage*) {
  static const tpl::Fields f{tpl::embed<&ImportResultPage::log>(),
                             tpl::field<&ImportResultPage::Src>("Src"),
                             tpl::field<&ImportResultPage::Err>("Err"),
                             tpl::field<&ImportResultPage::Took>("Took")};
  return f;
}

}  // namespace

ImportPage importPageData(const ImportPageFacts& f) {
  ImportPage page;
  page.Vals = {f.host.empty() ? kDefaultHost : f.host, f.path,
               f.user.empty() ? kDefaultUser : f.user};
  if (page.Vals.Path.empty() && !f.found.empty()) page.Vals.Path = f.found.front().Path;
  for (const FdbFile& file : f.found) {
    page.Found.push_back({file.Path, file.Name, file.SizeMB(), localMinute(file.Mod)});
  }
  const bool empty = f.goods == 0;
  page.Last = f.last;
  page.Goods = f.goods;
  page.FbUp = f.fbUp;
  page.First = empty || f.firstAsked;
  page.History = empty;
  page.Native = f.native;
  page.Pass = firebirdDefaultPassword();
  return page;
}

void importForm(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  ImportPageFacts f;
  f.host = app.setting(u.TenantID, "klavor_host");
  f.path = app.setting(u.TenantID, "klavor_path");
  f.user = app.setting(u.TenantID, "klavor_user");
  f.last = lastImport(app, u.TenantID);
  auto goods = app.db.scalar("SELECT count(*) FROM goods WHERE tenant_id = ? AND deleted = 0",
                             {u.TenantID});
  // A failed count must not offer the first-run history import to a shop
  // that has goods: it counts as not empty.
  if (!goods) logLine("импорт: товары:", goods.error());
  f.goods = goods ? *goods : 1;
  f.found = findKlavorDBs();
  f.fbUp = firebirdUp(f.host.empty() ? kDefaultHost : f.host);
  f.firstAsked = !req.query("first").empty();
  auto focus = app.focus();
  f.native = (focus && *focus) || isLocal(req);
  app.render(res, req, "import.html", importPageData(f),
             {.Title = kImportTitle, .Section = "settings"});
}

void importPick(App& app, Req& req, Res& res) {
  if (!isLocal(req)) {
    res.status = 200;
    res.set_content(kPickRemote, kJSON);
    return;
  }
  std::string startDir;
  if (auto found = findKlavorDBs(); !found.empty()) {
    startDir = std::filesystem::path(found.front().Path).parent_path().string();
  }
  if (auto focus = app.focus(); focus && *focus) (*focus)("");
  std::string path = pickFdbFile(startDir);
  // A file name on this system is bytes; a name that is no UTF-8 must not
  // stop the answer.
  res.set_content(json{{"path", path}}.dump(-1, ' ', false, json::error_handler_t::replace), kJSON);
}

void importKlavorPost(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const std::string host = req.form("host");
  const std::string path = req.form("path");
  std::string user = req.form("user");
  if (user.empty()) user = kDefaultUser;
  const std::string pass = req.form("pass");
  KlavorSwitches sw;
  sw.goods = on(req, "goods");
  sw.persons = on(req, "persons");
  sw.stock = on(req, "stock");
  sw.history = on(req, "history");
  sw.cash = on(req, "cash");
  sw.fix = on(req, "fix");

  // Kept before the run whatever its outcome, so a failed attempt need not
  // be typed again. The password is never kept.
  app.setSetting(u.TenantID, "klavor_host", host);
  app.setSetting(u.TenantID, "klavor_path", path);
  app.setSetting(u.TenantID, "klavor_user", user);

  const auto start = std::chrono::steady_clock::now();
  ImportLog log;
  Status st = importKlavor(app, u.TenantID, u.ID, log, host, path, user, pass, sw);
  importResult(app, req, res, kSrcKlavor, st, log, start);
}

void importExcelPost(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  if (!req.bodyError().empty()) {
    return app.fail(res, req, kOpFile, Error::invalid(req.bodyError()).wrap(kOpFile));
  }
  auto files = req.files("file");
  // A browser sends an empty part without a name when no file was chosen.
  if (files.empty() || (files.front()->filename.empty() && files.front()->size == 0)) {
    return app.fail(res, req, kOpFile, Error::invalid(kNoFile));
  }
  auto bytes = files.front()->bytes();
  if (!bytes) return app.fail(res, req, kOpFile, bytes.err());
  auto workbook = xlsx::Workbook::open(std::move(*bytes));
  if (!workbook) {
    // A file that is no workbook is the user's; only our own failure is logged.
    if (workbook.is(ErrorKind::Internal)) logLine("импорт из Excel:", files.front()->filename, workbook.error());
    return app.fail(res, req, kOpFile, Error::invalid(kNotXlsx));
  }
  const ExcelStock stock = on(req, "stock") ? ExcelStock::Load : ExcelStock::Skip;

  const auto start = std::chrono::steady_clock::now();
  ImportLog log;
  Status st = importExcel(app, u.TenantID, u.ID, *workbook, stock, log);
  importResult(app, req, res, kSrcExcel, st, log, start);
}

std::string tookText(std::chrono::milliseconds took) {
  int64_t ms = took.count();
  if (ms < 0) ms = 0;
  if (ms < 1000) return std::to_string(ms) + "ms";
  const int64_t hours = ms / 3'600'000;
  const int64_t minutes = ms / 60'000 % 60;
  const int64_t seconds = ms / 1000 % 60;
  const int64_t frac = ms % 1000;
  std::string out;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (frac > 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

void importResult(App& app, Req& req, Res& res, std::string_view source, const Status& outcome,
                  ImportLog& log, std::chrono::steady_clock::time_point start) {
  std::string err;
  if (!outcome) {
    err = outcome.error();
    log.say(kStopped, {err});
    logLine("импорт", source, "остановлен:", err);
  }
  const auto took = std::chrono::round<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const ImportResultPage page{&log, source, std::move(err), tookText(took)};
  app.render(res, req, "import_result.html", page,
             {.Title = std::string(kTitleOf) + std::string(source), .Section = "settings"});
}
