#include "core/db.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace db {

namespace {

std::vector<DB::ConnectionHook>& hooks() {
  static std::vector<DB::ConnectionHook> h;
  return h;
}

// Statements kept prepared; SQL texts are fixed fragments, so this stays small.
constexpr size_t kCacheMax = 512;

Status bindAll(sqlite3_stmt* st, Args args) {
  int i = 1;
  for (const Arg& a : args) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(a.v)) {
      rc = sqlite3_bind_null(st, i);
    } else if (auto* n = std::get_if<int64_t>(&a.v)) {
      rc = sqlite3_bind_int64(st, i, *n);
    } else if (auto* d = std::get_if<double>(&a.v)) {
      rc = sqlite3_bind_double(st, i, *d);
    } else {
      const auto& s = std::get<std::string>(a.v);
      rc = sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return Status::fail(sqlite3_errstr(rc));
    ++i;
  }
  return {};
}

Row readRow(sqlite3_stmt* st) {
  int n = sqlite3_column_count(st);
  std::vector<Value> cols;
  cols.reserve(n);
  for (int c = 0; c < n; ++c) {
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_NULL: cols.emplace_back(nullptr); break;
      case SQLITE_INTEGER: cols.emplace_back(int64_t{sqlite3_column_int64(st, c)}); break;
      case SQLITE_FLOAT: cols.emplace_back(sqlite3_column_double(st, c)); break;
      default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        cols.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(st, c)));
      }
    }
  }
  return Row(std::move(cols));
}

}  // namespace

bool Row::null(size_t c) const { return std::holds_alternative<std::nullptr_t>(cols_.at(c)); }

int64_t Row::i(size_t c) const {
  const Value& v = cols_.at(c);
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double Row::d(size_t c) const {
  const Value& v = cols_.at(c);
  if (auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string Row::s(size_t c) const {
  const Value& v = cols_.at(c);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(&v)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return buf;
  }
  return "";
}

Result<Rows> Execer::query(std::string_view sql, Args args) {
  Rows rows;
  Status st = each(sql, args, [&](const Row& r) {
    rows.push_back(r);
    return true;
  });
  if (!st) return Error{st.error()};
  return rows;
}

Result<std::optional<Row>> Execer::queryRow(std::string_view sql, Args args) {
  std::optional<Row> out;
  Status st = each(sql, args, [&](const Row& r) {
    out = r;
    return false;
  });
  if (!st) return Error{st.error()};
  return out;
}

Result<int64_t> Execer::scalar(std::string_view sql, Args args) {
  auto r = queryRow(sql, args);
  if (!r) return std::move(r).takeError();
  if (!*r || (*r)->size() == 0) return int64_t{0};
  return (*r)->i(0);
}

// ---- DB ----

void DB::addConnectionHook(ConnectionHook hook) { hooks().push_back(std::move(hook)); }

Result<std::unique_ptr<DB>> DB::open(const std::string& path) {
  auto db = std::make_unique<DB>();
  int rc = sqlite3_open_v2(path.c_str(), &db->conn_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db->conn_ ? sqlite3_errmsg(db->conn_) : sqlite3_errstr(rc);
    return Error{"unable to open database file " + path + ": " + msg};
  }
  sqlite3_extended_result_codes(db->conn_, 1);
  sqlite3_busy_timeout(db->conn_, 5000);
  for (auto& h : hooks()) h(db->conn_);
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=5000"}) {
    Status st = db->execScript(pragma);
    if (!st) return Error{st.error()};
  }
  // The ping: a read of the schema proves the file is a database.
  auto ping = db->scalar("SELECT count(*) FROM sqlite_master");
  if (!ping) return Error{ping.error()};
  return db;
}

DB::~DB() { close(); }

void DB::close() {
  std::lock_guard lock(mu_);
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.st);
  cache_.clear();
  if (conn_) sqlite3_close_v2(conn_);
  conn_ = nullptr;
}

std::string DB::errorLocked() const { return conn_ ? sqlite3_errmsg(conn_) : "база закрыта"; }

// A prepared statement borrowed from the cache (or made for one use when the
// cached one is busy); reset and returned when it goes out of scope.
class DB::Stmt {
 public:
  Stmt(sqlite3_stmt* st, bool* busy) : st_(st), busy_(busy) {}
  Stmt(Stmt&& o) noexcept : st_(o.st_), busy_(o.busy_) { o.st_ = nullptr; }
  ~Stmt() {
    if (!st_) return;
    sqlite3_reset(st_);
    if (busy_) {
      sqlite3_clear_bindings(st_);
      *busy_ = false;
    } else {
      sqlite3_finalize(st_);
    }
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_;
  bool* busy_;  // null: owned, finalized at the end
};

Result<DB::Stmt> DB::prepareLocked(std::string_view sql, Args args) {
  if (!conn_) return Error{"база закрыта"};
  auto prepare = [&](unsigned flags) -> Result<sqlite3_stmt*> {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(conn_, sql.data(), static_cast<int>(sql.size()), flags, &st,
                                nullptr);
    if (rc != SQLITE_OK) return Error{errorLocked()};
    if (!st) return Error{"пустой запрос"};
    return st;
  };
  std::optional<Stmt> stmt;
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    stmt.emplace(it->second.st, &it->second.busy);
  } else if (it != cache_.end()) {
    auto st = prepare(0);
    if (!st) return std::move(st).takeError();
    stmt.emplace(*st, nullptr);
  } else {
    auto st = prepare(SQLITE_PREPARE_PERSISTENT);
    if (!st) return std::move(st).takeError();
    bool anyBusy = false;
    for (auto& [k, c] : cache_) anyBusy |= c.busy;
    if (cache_.size() >= kCacheMax && !anyBusy) {
      for (auto& [k, c] : cache_) sqlite3_finalize(c.st);
      cache_.clear();
    }
    if (cache_.size() < kCacheMax) {
      auto& c = cache_[std::string(sql)];
      c.st = *st;
      c.busy = true;
      stmt.emplace(c.st, &c.busy);
    } else {
      stmt.emplace(*st, nullptr);
    }
  }
  sqlite3_stmt* st = stmt->get();
  if (sqlite3_bind_parameter_count(st) != static_cast<int>(args.size())) {
    return Error{"sql: expected " + std::to_string(sqlite3_bind_parameter_count(st)) +
                 " arguments, got " + std::to_string(args.size())};
  }
  if (Status b = bindAll(st, args); !b) return Error{b.error()};
  return std::move(*stmt);
}

Result<ExecResult> DB::execLocked(std::string_view sql, Args args) {
  auto st = prepareLocked(sql, args);
  if (!st) return std::move(st).takeError();
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Error{errorLocked()};
  return ExecResult{sqlite3_last_insert_rowid(conn_), sqlite3_changes64(conn_)};
}

Status DB::eachLocked(std::string_view sql, Args args,
                      const std::function<bool(const Row&)>& fn) {
  auto st = prepareLocked(sql, args);
  if (!st) return Error{st.error()};
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    if (!fn(readRow(st->get()))) return {};
  }
  if (rc != SQLITE_DONE) return Status::fail(errorLocked());
  return {};
}

Result<ExecResult> DB::exec(std::string_view sql, Args args) {
  std::lock_guard lock(mu_);
  return execLocked(sql, args);
}

Status DB::each(std::string_view sql, Args args, const std::function<bool(const Row&)>& fn) {
  std::lock_guard lock(mu_);
  return eachLocked(sql, args, fn);
}

Status DB::execScript(const std::string& sql) {
  std::lock_guard lock(mu_);
  if (!conn_) return Status::fail("база закрыта");
  char* err = nullptr;
  if (sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : errorLocked();
    sqlite3_free(err);
    return Status::fail(msg);
  }
  return {};
}

Result<Tx> DB::begin() {
  std::unique_lock lock(mu_);
  auto r = execLocked("BEGIN IMMEDIATE", {});
  if (!r) return std::move(r).takeError();
  return Tx(this, std::move(lock));
}

bool DB::hasColumn(std::string_view table, std::string_view column) {
  // The table name is one of the program's own constants.
  auto rows = query("PRAGMA table_info(" + std::string(table) + ")");
  if (!rows) return false;
  for (const Row& r : *rows) {
    if (r.s(1) == column) return true;
  }
  return false;
}

// ---- Tx ----

Tx::Tx(Tx&& o) noexcept : db_(o.db_), lock_(std::move(o.lock_)), done_(o.done_) { o.done_ = true; }

Tx::~Tx() { rollback(); }

Result<ExecResult> Tx::exec(std::string_view sql, Args args) {
  if (done_) return Error{"транзакция уже завершена"};
  return db_->execLocked(sql, args);
}

Status Tx::each(std::string_view sql, Args args, const std::function<bool(const Row&)>& fn) {
  if (done_) return Status::fail("транзакция уже завершена");
  return db_->eachLocked(sql, args, fn);
}

Status Tx::commit() {
  if (done_) return Status::fail("транзакция уже завершена");
  auto r = db_->execLocked("COMMIT", {});
  if (!r) {
    rollback();
    return Status::fail(r.error());
  }
  done_ = true;
  if (lock_.owns_lock()) lock_.unlock();
  return {};
}

void Tx::rollback() {
  if (done_) return;
  done_ = true;
  (void)db_->execLocked("ROLLBACK", {});
  if (lock_.owns_lock()) lock_.unlock();
}

// ---- change log, audit, conditions ----

void logChange(Execer& ex, int64_t tenantID, std::string_view table, std::string_view rowUUID,
               std::string_view op, const nlohmann::json& payload) {
  std::string text;
  try {
    text = payload.dump();  // objects keep their members sorted by name
  } catch (const std::exception& e) {
    logLine("журнал изменений:", e.what());
    return;
  }
  auto r = ex.exec(
      "INSERT INTO outbox(tenant_id, table_name, row_uuid, op, payload) VALUES (?, ?, ?, ?, ?)",
      {tenantID, table, rowUUID, op, text});
  if (!r) logLine("журнал изменений:", r.error());
}

void audit(Execer& ex, int64_t tenantID, int64_t userID, std::string_view action,
           std::string_view ref) {
  auto r = ex.exec("INSERT INTO audit(tenant_id, user_id, action, ref) VALUES (?, ?, ?, ?)",
                   {tenantID, userID, action, ref});
  if (!r) logLine("аудит:", r.error());
}

const Condition kConditions[2] = {{"new", "новый"}, {"used", "б/у"}};

std::string condName(std::string_view key) {
  for (const auto& c : kConditions) {
    if (key == c.key) return c.name;
  }
  return "б/у";
}

}  // namespace db
