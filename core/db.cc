#include "core/db.h"

#include <nlohmann/json.hpp>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/units.h"
#include "core/upgrade.h"

namespace db {

namespace {

std::vector<DB::ConnectionHook>& hooks() {
  static std::vector<DB::ConnectionHook> h;
  return h;
}

// Statements kept prepared per connection; SQL texts are fixed fragments, so
// this stays small.
constexpr size_t kCacheMax = 512;

// The disk's faults in the words the cashier reads them in: SQLite's own
// ("database or disk is full", "disk I/O error") go to the log.
struct DiskFault {
  int code;  // a primary result code
  const char* text;
};
constexpr DiskFault kDiskFaults[] = {
    {SQLITE_FULL, "диск заполнен"},
    {SQLITE_IOERR, "ошибка чтения или записи диска"},
};

// Why the last call on `db` failed, as an error's message.
std::string causeOf(sqlite3* db) {
  std::string said = sqlite3_errmsg(db);
  const int code = sqlite3_extended_errcode(db);
  for (const DiskFault& f : kDiskFaults) {
    if ((code & 0xff) != f.code) continue;
    logLine("база:", said, "(код " + std::to_string(code) + ")");
    return f.text;
  }
  return said;
}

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
    if (rc != SQLITE_OK) return Error::internal(sqlite3_errstr(rc));
    ++i;
  }
  return {};
}

// A column of the row a statement stands on. Rows read their columns
// through sqlite3_value_* rather than sqlite3_column_*, each of which
// checks the statement and enters and leaves the connection's mutex again:
// a list of 500 goods reads 13 000 columns. SQLite calls this value
// unprotected, which is safe while one thread at a time uses the
// connection; DB guarantees that (invariants 1 to 3).
sqlite3_value* liveColumn(sqlite3_stmt* st, int c) { return sqlite3_column_value(st, c); }

// The bytes of a value that is not NULL, as text.
std::string_view valueText(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, sqlite3_value_bytes(v)) : std::string_view();
}

Value columnValue(sqlite3_stmt* st, int c) {
  sqlite3_value* v = liveColumn(st, c);
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return int64_t{sqlite3_value_int64(v)};
    case SQLITE_FLOAT: return sqlite3_value_double(v);
    default: return std::string(valueText(v));
  }
}

int64_t textToInt(std::string_view s) {
  std::string z(s);
  return std::strtoll(z.c_str(), nullptr, 10);
}

}  // namespace

std::string containsPattern(std::string_view text) {
  std::string p = "%";
  for (char c : text) {
    if (c == '\0') continue;
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

// ---- rows ----

std::vector<Value> Row::values() const {
  int n = sqlite3_column_count(live_);
  std::vector<Value> out;
  out.reserve(n);
  for (int c = 0; c < n; ++c) out.push_back(columnValue(live_, c));
  return out;
}

Row::Row(const Row& o) : cols_(o.live_ ? o.values() : o.cols_) {}

Row& Row::operator=(const Row& o) {
  if (this != &o) {
    cols_ = o.live_ ? o.values() : o.cols_;
    live_ = nullptr;
  }
  return *this;
}

size_t Row::size() const {
  return live_ ? static_cast<size_t>(sqlite3_column_count(live_)) : cols_.size();
}

Value Row::at(size_t c) const {
  if (c >= size()) return nullptr;
  return live_ ? columnValue(live_, static_cast<int>(c)) : cols_[c];
}

bool Row::null(size_t c) const {
  if (c >= size()) return true;
  if (live_) return sqlite3_value_type(liveColumn(live_, static_cast<int>(c))) == SQLITE_NULL;
  return std::holds_alternative<std::nullptr_t>(cols_[c]);
}

int64_t Row::i(size_t c) const {
  if (c >= size()) return 0;
  if (live_) {
    sqlite3_value* v = liveColumn(live_, static_cast<int>(c));
    switch (sqlite3_value_type(v)) {
      case SQLITE_NULL: return 0;
      case SQLITE_INTEGER: return sqlite3_value_int64(v);
      // A total() past the int64 range, or an overflowed product, saturates.
      case SQLITE_FLOAT: return saturatedInt64(sqlite3_value_double(v));
      default: return textToInt(valueText(v));
    }
  }
  const Value& v = cols_[c];
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return saturatedInt64(*d);
  if (auto* s = std::get_if<std::string>(&v)) return textToInt(*s);
  return 0;
}

double Row::d(size_t c) const {
  if (c >= size()) return 0;
  Value v = live_ ? columnValue(live_, static_cast<int>(c)) : cols_[c];
  if (auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string_view Row::text(size_t c) const {
  if (c >= size()) return {};
  if (live_) {
    sqlite3_value* v = liveColumn(live_, static_cast<int>(c));
    if (sqlite3_value_type(v) == SQLITE_NULL) return {};
    return valueText(v);
  }
  if (auto* s = std::get_if<std::string>(&cols_[c])) return *s;
  return {};
}

std::string Row::s(size_t c) const {
  if (c >= size()) return "";
  Value v;
  if (live_) {
    sqlite3_value* col = liveColumn(live_, static_cast<int>(c));
    switch (sqlite3_value_type(col)) {
      case SQLITE_NULL: return "";
      case SQLITE_TEXT:
      case SQLITE_BLOB: return std::string(valueText(col));
      case SQLITE_INTEGER: v = int64_t{sqlite3_value_int64(col)}; break;
      default: v = sqlite3_value_double(col); break;
    }
  } else {
    v = cols_[c];
  }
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
  TRY(each(sql, args, [&](const Row& r) {
    rows.push_back(r);
    return true;
  }));
  return rows;
}

Result<std::optional<Row>> Execer::queryRow(std::string_view sql, Args args) {
  std::optional<Row> out;
  TRY(each(sql, args, [&](const Row& r) {
    out = r;
    return false;
  }));
  return out;
}

Result<int64_t> Execer::scalar(std::string_view sql, Args args) {
  int64_t out = 0;
  TRY(each(sql, args, [&](const Row& r) {
    if (r.size() > 0) out = r.i(0);
    return false;
  }));
  return out;
}

// ---- one connection ----

// A SQLite connection with its cache of prepared statements. Used by one
// thread at a time: the writer under DB::mu_, a reader while leased.
class DB::Conn {
 public:
  static Result<std::unique_ptr<Conn>> open(const std::string& path, bool readOnly) {
    std::unique_ptr<Conn> c(new Conn);
    // Readers open the file read-write and refuse writes by query_only: a
    // truly read-only handle cannot create the WAL index it needs.
    int rc = sqlite3_open_v2(path.c_str(), &c->db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc);
      return Error::internal("unable to open database file " + path + ": " + msg);
    }
    sqlite3_extended_result_codes(c->db_, 1);
    sqlite3_busy_timeout(c->db_, 5000);
    runConnectionHooks(c->db_);
    std::vector<const char*> pragmas = {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON",
                                        "PRAGMA busy_timeout=5000"};
    if (readOnly) pragmas = {"PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=5000",
                             "PRAGMA query_only=ON", kReaderMap};
    for (const char* pragma : pragmas) TRY(c->script(pragma));
    return c;
  }

  ~Conn() {
    for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.st);
    if (db_) sqlite3_close_v2(db_);
  }

  // True outside any transaction: after a failed statement inside one,
  // the database has rolled it back itself.
  bool autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

  Result<ExecResult> exec(std::string_view sql, Args args) {
    Stmt st = TRY(prepare(sql, args));
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Error::internal(message());
    return ExecResult{sqlite3_last_insert_rowid(db_), sqlite3_changes64(db_)};
  }

  Status each(std::string_view sql, Args args, const std::function<bool(const Row&)>& fn) {
    Stmt st = TRY(prepare(sql, args));
    Row row(st.get());
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      if (!fn(row)) return {};
    }
    if (rc != SQLITE_DONE) return Error::internal(message());
    return {};
  }

  Status script(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The connection holds the same text as `err`, or the disk's fault.
      std::string msg = message();
      sqlite3_free(err);
      return Error::internal(msg);
    }
    return {};
  }

  // A prepared statement borrowed from the cache (or made for one use when
  // the cached one is busy); reset and returned when it goes out of scope.
  class Stmt {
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

  Result<Stmt> prepare(std::string_view sql, Args args) {
    std::optional<Stmt> stmt;
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.busy) {
      it->second.busy = true;
      stmt.emplace(it->second.st, &it->second.busy);
    } else if (it != cache_.end()) {
      stmt.emplace(TRY(compile(sql, 0)), nullptr);
    } else {
      sqlite3_stmt* st = TRY(compile(sql, SQLITE_PREPARE_PERSISTENT));
      bool anyBusy = false;
      for (auto& [k, c] : cache_) anyBusy |= c.busy;
      if (cache_.size() >= kCacheMax && !anyBusy) {
        for (auto& [k, c] : cache_) sqlite3_finalize(c.st);
        cache_.clear();
      }
      if (cache_.size() < kCacheMax) {
        auto& c = cache_[std::string(sql)];
        c.st = st;
        c.busy = true;
        stmt.emplace(c.st, &c.busy);
      } else {
        stmt.emplace(st, nullptr);
      }
    }
    sqlite3_stmt* st = stmt->get();
    if (sqlite3_bind_parameter_count(st) != static_cast<int>(args.size())) {
      return Error::internal("sql: expected " + std::to_string(sqlite3_bind_parameter_count(st)) +
                             " arguments, got " + std::to_string(args.size()));
    }
    TRY(bindAll(st, args));
    return std::move(*stmt);
  }

  std::string message() const { return causeOf(db_); }
  sqlite3* handle() const { return db_; }

 private:
  Conn() = default;

  struct Cached {
    sqlite3_stmt* st = nullptr;
    bool busy = false;  // stepping now (a callback of each() may query again)
  };

  Result<sqlite3_stmt*> compile(std::string_view sql, unsigned flags) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &st, nullptr);
    if (rc != SQLITE_OK) return Error::internal(message());
    if (!st) return Error::internal("пустой запрос");
    return st;
  }

  sqlite3* db_ = nullptr;
  std::map<std::string, Cached, std::less<>> cache_;
};

// ---- readers ----
//
// A reader moves between these states; the thread holding it and close()
// both move it, by compare-and-swap, and whoever moves it to kClosed closes
// the connection:
//
//   kFree --(holder starts a statement)--> kBusy --(statement ends)--> kFree
//   kFree --(close)--> kClosed
//   kBusy --(close)--> kClosing --(statement ends)--> kClosed

struct Reader {
  enum State : int { kFree, kBusy, kClosing, kClosed };
  std::unique_ptr<DB::Conn> conn;  // closed by whoever moves the state to kClosed
  std::atomic<int> state{kFree};
  int depth = 0;  // nested statements; touched only by the holding thread
  uint64_t epoch = 0;  // the statistics it planned with (Readers::statsEpoch when opened)

  // The holder's first statement: false when the reader is closed.
  bool enter() {
    if (depth > 0) return ++depth, true;
    int s = kFree;
    if (!state.compare_exchange_strong(s, kBusy, std::memory_order_acq_rel)) return false;
    depth = 1;
    return true;
  }
  void leave() {
    if (--depth > 0) return;
    int s = kBusy;
    if (state.compare_exchange_strong(s, kFree, std::memory_order_acq_rel)) return;
    conn.reset();  // close() came while the statement ran
    state.store(kClosed, std::memory_order_release);
  }
  // Closes it now, or leaves it to the holder when a statement is running.
  void close() {
    int s = state.load(std::memory_order_acquire);
    for (;;) {
      if (s == kFree) {
        if (state.compare_exchange_weak(s, kClosed, std::memory_order_acq_rel)) {
          conn.reset();
          return;
        }
      } else if (s == kBusy) {
        if (state.compare_exchange_weak(s, kClosing, std::memory_order_acq_rel)) return;
      } else {
        return;
      }
    }
  }
};

struct Readers {
  explicit Readers(std::string p) : path(std::move(p)) {}
  const std::string path;
  const uint64_t key = nextKey();  // names the handle in a thread's list
  std::mutex mu;
  bool closed = false;                        // guarded by mu
  // Bumped when the writer changed the planner's statistics: a connection
  // reads them only with its schema, so older readers are replaced.
  std::atomic<uint64_t> statsEpoch{0};
  std::vector<std::shared_ptr<Reader>> all;   // every open reader, guarded by mu
  std::vector<std::shared_ptr<Reader>> idle;  // held by no thread, guarded by mu

  static uint64_t nextKey() {
    static std::atomic<uint64_t> n{0};
    return ++n;
  }

  // A thread that held `r` has ended: keep it for the next thread, or close it.
  void giveBack(const std::shared_ptr<Reader>& r) {
    std::lock_guard lock(mu);
    if (closed || r->state.load(std::memory_order_acquire) != Reader::kFree) return;
    if (idle.size() < DB::kIdleReaders) {
      idle.push_back(r);
      return;
    }
    r->close();
    std::erase(all, r);
  }

  // Closes a reader planned with older statistics, held by no statement.
  void retire(const std::shared_ptr<Reader>& r) {
    r->close();
    std::lock_guard lock(mu);
    std::erase(all, r);
  }
};

namespace {

// The readers this thread holds, one per handle, given back when it ends.
// A handle closed or destroyed meanwhile has closed them already.
struct HeldReader {
  uint64_t key;
  std::weak_ptr<Readers> owner;
  std::shared_ptr<Reader> reader;
};
struct ThreadReaders {
  std::vector<HeldReader> held;
  ~ThreadReaders() {
    for (HeldReader& h : held) {
      if (auto owner = h.owner.lock()) owner->giveBack(h.reader);
    }
  }
};
thread_local ThreadReaders tlsReaders;

}  // namespace

class DB::ReaderLease {
 public:
  explicit ReaderLease(Reader* r = nullptr) : r_(r) {}
  ReaderLease(ReaderLease&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  ~ReaderLease() {
    if (r_) r_->leave();
  }
  Conn* get() const { return r_ ? r_->conn.get() : nullptr; }  // null: use the writer

 private:
  Reader* r_;
};

DB::ReaderLease DB::reader() {
  if (!readers_) return ReaderLease();
  auto& held = tlsReaders.held;
  const uint64_t epoch = readers_->statsEpoch.load(std::memory_order_acquire);
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->key != readers_->key) continue;
    // A nested statement stays on its reader whatever its statistics.
    if (it->reader->depth == 0 && it->reader->epoch != epoch) {
      readers_->retire(it->reader);
      held.erase(it);
      break;
    }
    if (it->reader->enter()) return ReaderLease(it->reader.get());
    held.erase(it);  // closed with the handle
    break;
  }
  std::shared_ptr<Reader> r;
  std::vector<std::shared_ptr<Reader>> stale;
  {
    std::lock_guard lock(readers_->mu);
    if (readers_->closed) return ReaderLease();
    while (!r && !readers_->idle.empty()) {
      r = std::move(readers_->idle.back());
      readers_->idle.pop_back();
      if (r->epoch != epoch) stale.push_back(std::move(r));
    }
  }
  for (const auto& old : stale) readers_->retire(old);
  if (!r) {
    // Opened outside the lock: a new thread's first read must not hold up
    // the others.
    auto opened = Conn::open(readers_->path, true);
    if (!opened) {
      logLine("база: читатель:", opened.error());
      return ReaderLease();
    }
    r = std::make_shared<Reader>();
    r->conn = std::move(*opened);
    r->epoch = epoch;
    std::lock_guard lock(readers_->mu);
    if (readers_->closed) return ReaderLease();
    readers_->all.push_back(r);
  }
  if (!r->enter()) return ReaderLease();
  // Entries of handles closed since (tests open many in one thread).
  std::erase_if(held, [](const HeldReader& h) {
    return h.owner.expired() || h.reader->state.load(std::memory_order_acquire) == Reader::kClosed;
  });
  held.push_back({readers_->key, readers_, r});
  return ReaderLease(held.back().reader.get());
}

// ---- DB ----

void DB::addConnectionHook(ConnectionHook hook) { hooks().push_back(std::move(hook)); }

void DB::runConnectionHooks(sqlite3* conn) {
  for (auto& h : hooks()) h(conn);
}

Result<std::unique_ptr<DB>> DB::open(const std::string& path) {
  auto db = std::make_unique<DB>();
  db->writer_ = TRY(Conn::open(path, false));
  // The ping: a read of the schema proves the file is a database.
  TRY(db->writer_->exec("SELECT count(*) FROM sqlite_master", {}));
  db->readers_ = std::make_shared<Readers>(path);
  return db;
}

DB::~DB() { close(); }

void DB::close() {
  {
    std::lock_guard lock(mu_);
    writer_.reset();
  }
  if (!readers_) return;
  std::lock_guard lock(readers_->mu);
  readers_->closed = true;
  for (auto& r : readers_->all) r->close();
  readers_->all.clear();
  readers_->idle.clear();
}

void DB::countWrittenRows(std::atomic<int64_t>* counter) {
  std::lock_guard lock(mu_);
  if (!writer_) return;
  auto count = [](void* to, int, const char*, const char*, sqlite3_int64) {
    static_cast<std::atomic<int64_t>*>(to)->fetch_add(1, std::memory_order_relaxed);
  };
  sqlite3_update_hook(writer_->handle(), counter ? +count : nullptr, counter);
}

bool DB::bypassesOwnTx() const {
  if (txOwner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
  // A statement on the handle while this thread's transaction holds the
  // writer: it would deadlock or read past the transaction.
  logLine("база: обращение мимо открытой транзакции");
#ifndef NDEBUG
  std::abort();
#endif
  return true;
}

Result<ExecResult> DB::exec(std::string_view sql, Args args) {
  noteUpgradeWrite();
  if (bypassesOwnTx()) return writer_->exec(sql, args);
  std::lock_guard lock(mu_);
  if (!writer_) return Error::internal("база закрыта");
  return writer_->exec(sql, args);
}

Result<std::optional<ExecResult>> DB::execUnlessBusy(std::string_view sql, Args args) {
  if (txOwner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return std::optional<ExecResult>{};
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::optional<ExecResult>{};
  if (!writer_) return Error::internal("база закрыта");
  auto done = writer_->exec(sql, args);
  if (!done) return done.err();
  return std::optional<ExecResult>(std::move(*done));
}

Status DB::each(std::string_view sql, Args args, const std::function<bool(const Row&)>& fn) {
  if (bypassesOwnTx()) return writer_->each(sql, args, fn);
  ReaderLease lease = reader();
  if (lease.get()) return lease.get()->each(sql, args, fn);
  std::lock_guard lock(mu_);
  if (!writer_) return Error::internal("база закрыта");
  return writer_->each(sql, args, fn);
}

// ---- cursors ----

struct Cursor::State {
  DB::ReaderLease lease;  // the reader the statement runs on; let go after it
  DB::Conn::Stmt stmt;
  Row row;
  std::thread::id thread = std::this_thread::get_id();
};

Cursor::Cursor() = default;
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

Result<bool> Cursor::next() {
  if (!s_) return false;
  // A reader is its thread's alone (db.h, invariant 3).
  assert(s_->thread == std::this_thread::get_id());
  const int rc = sqlite3_step(s_->stmt.get());
  if (rc == SQLITE_ROW) return true;
  std::string why = rc == SQLITE_DONE ? "" : causeOf(sqlite3_db_handle(s_->stmt.get()));
  s_.reset();
  if (rc != SQLITE_DONE) return Error::internal(why);
  return false;
}

const Row& Cursor::row() const { return s_->row; }

Result<Cursor> DB::cursor(std::string_view sql, Args args) {
  if (bypassesOwnTx()) return Error::internal("база: курсор внутри транзакции");
  ReaderLease lease = reader();
  Conn* conn = lease.get();
  if (!conn) return Error::internal("база закрыта или читатель не открылся");
  Conn::Stmt stmt = TRY(conn->prepare(sql, args));
  sqlite3_stmt* live = stmt.get();
  Cursor c;
  c.s_.reset(new Cursor::State{std::move(lease), std::move(stmt), Row(live)});
  return c;
}

Status DB::execScript(const std::string& sql) {
  if (UpgradeRun::current() && txOwner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    // In an upgrade, a script that would make what stands already is no
    // work: it is not run, and its step stays quiet.
    auto made = scriptMadeAlready(*this, sql);
    if (made && *made) return {};
  }
  noteUpgradeWrite();
  if (bypassesOwnTx()) return writer_->script(sql);
  std::lock_guard lock(mu_);
  if (!writer_) return Error::internal("база закрыта");
  return writer_->script(sql);
}

Result<Tx> DB::begin() {
  if (bypassesOwnTx()) return Error::internal("транзакция уже открыта");
  noteUpgradeWrite();
  std::unique_lock lock(mu_);
  if (!writer_) return Error::internal("база закрыта");
  TRY(writer_->exec("BEGIN IMMEDIATE", {}));
  txOwner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return Tx(this, std::move(lock));
}

namespace {

// A table name from the schema as an SQL identifier.
std::string quotedName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<std::vector<std::string>> DB::optimize() {
  if (bypassesOwnTx()) return Error::internal("транзакция уже открыта");
  std::lock_guard lock(mu_);
  if (!writer_) return Error::internal("база закрыта");
  Conn& w = *writer_;
  auto number = [&w](std::string_view sql, Args args = {}) -> Result<int64_t> {
    int64_t out = 0;
    TRY(w.each(sql, args, [&](const Row& r) {
      out = r.i(0);
      return false;
    }));
    return out;
  };
  TRY(w.script("PRAGMA analysis_limit=" + std::to_string(kAnalysisLimit)));
  const bool stats = TRY(number("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'")) > 0;
  std::vector<std::string> tables;
  TRY(w.each("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
             "AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name",
             {}, [&](const Row& r) {
               tables.push_back(r.s(0));
               return true;
             }));
  // SQLite 3.40's own PRAGMA optimize looks only at the tables this
  // connection's statements were planned on, and the pages are planned on
  // the readers; so every table is looked at here, as later versions do
  // with PRAGMA optimize=0x10000 (that bit is unknown to 3.40).
  std::vector<std::string> stale;
  for (const std::string& t : tables) {
    const int64_t rows = TRY(number("SELECT count(*) FROM " + quotedName(t)));
    if (rows == 0) continue;  // nothing to learn; an empty table gets no statistics
    const int64_t was =
        stats ? TRY(number("SELECT coalesce(max(CAST(stat AS INTEGER)), 0) FROM sqlite_stat1 "
                           "WHERE tbl = ?",
                           {t}))
              : 0;
    if (was == 0 || rows >= was * kRestatFactor || rows * kRestatFactor <= was) {
      stale.push_back(t);
      continue;
    }
    // An index made since the table was analysed has no row of its own:
    // the planner would take it for a few rows a key and prefer it to the
    // measured ones. A partial index that holds no row gets none from
    // ANALYZE either, so only whole indexes count here. The key of a table
    // without rowid is measured under the table's name.
    const int64_t unmeasured = TRY(number(
        "SELECT count(*) FROM pragma_index_list(?1) i WHERE i.partial = 0 "
        "AND NOT EXISTS (SELECT 1 FROM sqlite_stat1 s WHERE s.tbl = ?1 "
        "AND (s.idx = i.name OR (i.origin = 'pk' AND s.idx = ?1)))",
        {t}));
    if (unmeasured > 0) stale.push_back(t);
  }
  if (!stale.empty()) {
    TRY(w.exec("BEGIN IMMEDIATE", {}));
    for (const std::string& t : stale) {
      if (auto r = w.exec("ANALYZE " + quotedName(t), {}); !r) {
        (void)w.exec("ROLLBACK", {});
        return std::move(r).takeError();
      }
    }
    if (auto r = w.exec("COMMIT", {}); !r) {
      (void)w.exec("ROLLBACK", {});
      return std::move(r).takeError();
    }
  }
  TRY(w.script("PRAGMA optimize"));
  if (!stale.empty() && readers_) readers_->statsEpoch.fetch_add(1, std::memory_order_acq_rel);
  return stale;
}

Status DB::analyze(std::string_view table) {
  if (bypassesOwnTx()) return Error::internal("транзакция уже открыта");
  std::lock_guard lock(mu_);
  if (!writer_) return Error::internal("база закрыта");
  TRY(writer_->script("PRAGMA analysis_limit=" + std::to_string(kAnalysisLimit)));
  TRY(writer_->exec("ANALYZE " + quotedName(table), {}));
  if (readers_) readers_->statsEpoch.fetch_add(1, std::memory_order_acq_rel);
  return {};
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

Tx::Tx(Tx&& o) noexcept
    : db_(o.db_), lock_(std::move(o.lock_)), done_(o.done_), lost_(std::move(o.lost_)) {
  o.done_ = true;
}

Tx::~Tx() { rollback(); }

Result<ExecResult> Tx::exec(std::string_view sql, Args args) {
  if (lost_) return *lost_;
  if (done_) return Error::internal("транзакция уже завершена");
  auto r = db_->writer_->exec(sql, args);
  if (!r) checkLost(r.err());
  return r;
}

Status Tx::each(std::string_view sql, Args args, const std::function<bool(const Row&)>& fn) {
  if (lost_) return *lost_;
  if (done_) return Error::internal("транзакция уже завершена");
  Status st = db_->writer_->each(sql, args, fn);
  if (!st) checkLost(st.err());
  return st;
}

void Tx::checkLost(const Error& cause) {
  if (!db_->writer_->autocommit()) return;
  lost_ = Error::internal("база отменила транзакцию: " + cause.message);
  release();
}

void Tx::release() {
  done_ = true;
  db_->txOwner_.store(std::thread::id{}, std::memory_order_relaxed);
  if (lock_.owns_lock()) lock_.unlock();
}

Status Tx::commit() {
  if (lost_) return *lost_;
  if (done_) return Error::internal("транзакция уже завершена");
  auto r = db_->writer_->exec("COMMIT", {});
  if (!r) {
    rollback();
    return std::move(r).takeError();
  }
  release();
  return {};
}

void Tx::rollback() {
  if (done_) return;
  // A failed ROLLBACK leaves nothing to undo but is worth knowing: SQLite
  // has then rolled the transaction back itself, or the connection is lost.
  if (auto r = db_->writer_->exec("ROLLBACK", {}); !r) logLine("база: откат:", r.error());
  release();
}

// ---- change log, audit, conditions ----

void keepStatistics(DB& db) {
  if (auto r = db.optimize(); !r) logLine("база: статистика:", r.error());
}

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

std::string condName(std::string_view key) {
  for (const auto& c : kConditions) {
    if (key == c.key) return c.name;
  }
  return "б/у";
}

}  // namespace db
