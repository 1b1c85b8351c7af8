// The tool's configuration tabs: the shop's switches, its cash desks, the
// listening address, the SQL console and the tool's password.
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "admin/admintool.h"
#include "core/db.h"
#include "core/log.h"
#include "core/password.h"
#include "core/settings.h"
#include "core/units.h"

namespace {

constexpr int64_t kShop = 1;
constexpr const char* kDefaultDesk = "Основная касса";
constexpr size_t kMaxConsoleRows = 200;

// What the console and the tabs say.
constexpr const char* kDone = "Выполнено. Затронуто строк: ";
constexpr const char* kFailed = "Ошибка: ";
constexpr const char* kCut = "… (показаны первые 200 строк)\n";
constexpr const char* kNoRows = "(нет строк)\n";
constexpr const char* kOneStatement = "в тексте больше одной команды — выполните их по одной";

// The tabs' page: the chosen tab, the shop's switches, its desks one a
// line, the listening address, the console's text and output, and whether
// the last save worked ("e": "db" for a failed write, "1" for a refused
// password).
struct AdminConfigPage {
  std::string Tab;
  std::string DBPath;
  std::string Host;
  std::string Port;
  std::string SQL = {};
  std::string SQLOut;
  bool OK = false;
  std::string Err;
  bool AutoReval = false;
  bool NoCostWarn = false;
  bool AutoNewDoc = false;
  bool AutoPrint = false;
  std::string Desks = {};
};
TPL_FIELDS(AdminConfigPage, Tab, DBPath, Host, Port, SQL, SQLOut, OK, Err, AutoReval, NoCostWarn,
           AutoNewDoc, AutoPrint, Desks)

// The four switches: form field, tenant setting and the page's field.
struct Switch {
  const char* field;
  const char* key;
  bool AdminConfigPage::*page;
};
constexpr Switch kSwitches[] = {
    {"auto_reval", "opt_auto_reval", &AdminConfigPage::AutoReval},
    {"no_cost_warn", "opt_no_cost_warn", &AdminConfigPage::NoCostWarn},
    {"auto_new_doc", "sale_auto_new_doc", &AdminConfigPage::AutoNewDoc},
    {"auto_print", "sale_auto_print", &AdminConfigPage::AutoPrint},
};

// A value of the console as one line.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += ' ';
    else if (c != '\r') out += c;
  }
  return std::string(trimSpace(out));
}

// The shortest plain decimal that reads back as the same double, without
// an exponent.
std::string plainReal(double v) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

std::string cellText(sqlite3_stmt* st, int c) {
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_NULL: return "";
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(st, c));
    case SQLITE_FLOAT: return plainReal(sqlite3_column_double(st, c));
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(st, c);
      int n = sqlite3_column_bytes(st, c);
      return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : "";
    }
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_column_text(st, c);
      int n = sqlite3_column_bytes(st, c);
      return oneLine(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
    }
  }
  return "";
}

struct StmtCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
struct ConnCloser {
  void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};

// Prepares the first statement of [at, end), passing over empty ones (a
// lone ";"); null when the text holds only white space, semicolons and
// comments. `tail` gets where the statement ends.
int prepareFirst(sqlite3* conn, const char* at, const char* end, sqlite3_stmt** st,
                 const char** tail) {
  *st = nullptr;
  *tail = end;
  while (at < end) {
    int rc = sqlite3_prepare_v2(conn, at, static_cast<int>(end - at), st, tail);
    if (rc != SQLITE_OK || *st || *tail <= at) return rc;
    at = *tail;
  }
  return SQLITE_OK;
}

// Whether [at, end) holds a statement. A later statement may name a table
// that only the earlier ones make, so one that does not prepare counts too.
bool holdsStatement(sqlite3* conn, const char* at, const char* end) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = prepareFirst(conn, at, end, &st, &tail);
  sqlite3_finalize(st);
  return rc != SQLITE_OK || st != nullptr;
}

// Runs the console's statement on a connection of its own to the live file:
// the shared handle's rows carry neither column names nor storage classes,
// which the console shows. Autocommit, like any single statement; the busy
// time-out is the program's.
//
// One statement a text: the page has one outcome to show (the rows of a
// query or the count of one statement's changes), and the statement runs
// outside any transaction, so a text of several is refused whole rather
// than run in part.
std::string runConsole(const std::string& dbPath, const std::string& sql) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  std::unique_ptr<sqlite3, ConnCloser> conn(raw);
  if (rc != SQLITE_OK) return kFailed + std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_exec(raw, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  // The search index's triggers call the program's own functions.
  db::DB::runConnectionHooks(raw);
  const char* end = sql.data() + sql.size();
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (prepareFirst(raw, sql.data(), end, &st, &tail) != SQLITE_OK)
    return kFailed + std::string(sqlite3_errmsg(raw));
  std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(st);
  if (!st) return "";  // only comments, semicolons or white space
  if (holdsStatement(raw, tail, end)) return kFailed + std::string(kOneStatement);
  if (isSelect(sql)) {
    int last = SQLITE_DONE;
    std::string out = scanToText(st, &last);
    if (last != SQLITE_DONE && last != SQLITE_ROW) return kFailed + std::string(sqlite3_errmsg(raw));
    return out;
  }
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return kFailed + std::string(sqlite3_errmsg(raw));
  return kDone + std::to_string(sqlite3_changes64(raw));
}

AdminConfigPage configData(App& app, Req& req) {
  AdminConfigPage d{.Tab = req.query("tab"),
                    .DBPath = app.data + "/point.db",
                    .Host = app.setting(0, "listen_host", "127.0.0.1"),
                    .Port = app.setting(0, "listen_port", "8787"),
                    .SQLOut = req.query("out"),
                    .OK = req.query("ok") == "1",
                    .Err = req.query("e")};
  for (const Switch& s : kSwitches) d.*s.page = app.setting(kShop, s.key) == "1";
  for (const std::string& name : deskNames(app.db)) {
    if (!d.Desks.empty()) d.Desks += '\n';
    d.Desks += name;
  }
  return d;
}

// Where a tab's save returns; a failed write says so on the tab.
void backTo(Res& res, std::string_view tab, const Status& st) {
  std::string url = "/admintool/config?tab=" + std::string(tab);
  if (!st) {
    logLine("инструмент: вкладка", tab, st.error());
    url += "&e=db";
  }
  redirect(res, url);
}

Status saveSwitches(App& app, Req& req) {
  return db::inTx(app.db, [&](db::Tx& tx) -> Status {
    for (const Switch& s : kSwitches) {
      TRY(setSetting(tx, kShop, s.key, req.form(s.field) == "1" ? "1" : "0"));
    }
    return {};
  });
}

Status saveDesks(App& app, Req& req) {
  const std::string desks(trimSpace(req.form("desks")));
  const std::string first(trimSpace(std::string_view(desks).substr(0, desks.find('\n'))));
  return db::inTx(app.db, [&](db::Tx& tx) -> Status {
    TRY(setSetting(tx, kShop, "cash_desks", desks));
    if (!first.empty()) TRY(setSetting(tx, kShop, "cash_desk_name", first));
    return {};
  });
}

}  // namespace

std::vector<std::string> deskNames(db::Execer& ex) {
  std::vector<std::string> out;
  const std::string stored = setting(ex, kShop, "cash_desks");
  std::string_view rest = stored;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (out.empty()) out.push_back(setting(ex, kShop, "cash_desk_name", kDefaultDesk));
  return out;
}

bool isSelect(std::string_view sql) {
  std::string s = asciiLower(trimSpace(sql));
  return s.starts_with("select") || s.starts_with("pragma") || s.starts_with("with");
}

std::string scanToText(sqlite3_stmt* st, int* lastStep) {
  const int cols = sqlite3_column_count(st);
  std::string out;
  for (int c = 0; c < cols; ++c) {
    if (c > 0) out += " | ";
    const char* name = sqlite3_column_name(st, c);
    out += name ? name : "";
  }
  out += '\n';
  size_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (rows == kMaxConsoleRows) {
      if (lastStep) *lastStep = rc;
      out += kCut;
      return out;
    }
    for (int c = 0; c < cols; ++c) {
      if (c > 0) out += " | ";
      out += cellText(st, c);
    }
    out += '\n';
    ++rows;
  }
  if (lastStep) *lastStep = rc;
  if (rows == 0) out += kNoRows;
  return out;
}

void adminConfig(App& app, Req& req, Res& res) {
  app.render(res, req, "admin_config.html", configData(app, req));
}

void adminConfigGeneral(App& app, Req& req, Res& res) {
  backTo(res, "general", saveSwitches(app, req));
}

void adminConfigDesks(App& app, Req& req, Res& res) { backTo(res, "desks", saveDesks(app, req)); }

void adminConfigConn(App& app, Req& req, Res& res) {
  backTo(res, "conn", adminSaveListen(app, req));
}

void adminConfigSQL(App& app, Req& req, Res& res) {
  const std::string sql(trimSpace(req.form("sql")));
  AdminConfigPage d = configData(app, req);
  d.Tab = "sql";
  d.SQL = sql;
  d.SQLOut = sql.empty() ? "" : runConsole(app.data + "/point.db", sql);
  app.render(res, req, "admin_config.html", d);
}

void adminConfigPassword(App& app, Req& req, Res& res) {
  const std::string password = req.form("password");
  if (password.empty() || password != req.form("password2"))
    return redirect(res, "/admintool/config?tab=password&e=1");
  if (Status st = adminSetPass(app, password, req.cookie(kAdminCookie)); !st) {
    if (st.is(ErrorKind::Internal)) logLine("инструмент: пароль администратора:", st.error());
    return redirect(res, "/admintool/config?tab=password&e=1");
  }
  redirect(res, "/admintool/config?tab=password&ok=1");
}
