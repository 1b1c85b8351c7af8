// The database handle: one writing connection and a read-only connection for
// every thread that reads, over the same file (WAL).
//
// Invariants:
//  (1) Every write runs on the writing connection under `mu_`, one at a time.
//  (2) A transaction object holds `mu_` from BEGIN IMMEDIATE until commit or
//      rollback; its destructor rolls back unless commit() succeeded. Every
//      statement inside it goes through the transaction object.
//  (3) Reads through the handle (each, query, queryRow, scalar) outside a
//      transaction run on the calling thread's own reader connection and see
//      the last commit; a long transaction on the writer never blocks them,
//      and no thread waits for another's reader. A thread takes its reader on
//      its first read (an idle one, or a new one) and keeps it until the
//      thread ends, so its nested reads (a query inside an each() callback)
//      stay on that one reader; only when optimize() has changed the
//      planner's statistics is it replaced, at its next outermost statement. A reader holds no snapshot between
//      statements: every statement is reset when it ends, and SQLite's read
//      transaction ends with the last active statement. A Cursor is such a
//      statement that ends when its caller has read its last row or drops
//      it: a streamed report's, which holds its snapshot while it renders.
//  (4) Nothing nests: a thread that holds a transaction and calls the handle
//      itself has bypassed its transaction. Debug builds stop there; release
//      builds log it and run the statement inside that transaction.
//  (5) Every value reaches SQL as a bound parameter.
//  (6) close() closes the writer and every reader that is not running a
//      statement at once; a reader in the middle of one closes when its
//      statement ends. Nothing is opened after close().
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace db {

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// A bound parameter; converts implicitly from the usual C++ values.
struct Arg {
  Value v;
  Arg(std::nullptr_t) : v(nullptr) {}
  Arg(int x) : v(int64_t{x}) {}
  Arg(long x) : v(int64_t{x}) {}
  Arg(long long x) : v(int64_t{x}) {}
  Arg(unsigned x) : v(int64_t{x}) {}
  Arg(bool x) : v(int64_t{x ? 1 : 0}) {}
  Arg(double x) : v(x) {}
  Arg(const char* s) : v(std::string(s)) {}
  Arg(std::string s) : v(std::move(s)) {}
  Arg(std::string_view s) : v(std::string(s)) {}
  Arg(std::optional<int64_t> x) : v(x ? Value(*x) : Value(nullptr)) {}
};
// The parameters of one statement: a braced list at the call site, or a
// vector when code assembles the conditions.
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Arg> list) : v_(list) {}
  Args(std::vector<Arg> v) : v_(std::move(v)) {}
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }
  size_t size() const { return v_.size(); }

 private:
  std::vector<Arg> v_;
};

// A LIKE pattern that matches the text anywhere, the text taken literally:
// bind it to `… LIKE ? ESCAPE '\'`. SQLite ends a pattern at a NUL byte,
// which would leave "%" alone and match every row, so NUL bytes are left out.
std::string containsPattern(std::string_view text);

// One result row. Inside an each() callback it reads the statement's current
// row in place (no copy); a copy (as query() keeps) holds its own values.
class Row {
 public:
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  explicit Row(sqlite3_stmt* live) : live_(live) {}
  Row(const Row& o);
  Row& operator=(const Row& o);
  Row(Row&&) noexcept = default;
  Row& operator=(Row&&) noexcept = default;

  size_t size() const;
  bool null(size_t c) const;
  int64_t i(size_t c) const;      // NULL or text that is no number: 0
  double d(size_t c) const;
  std::string s(size_t c) const;  // NULL: ""
  // The text of a column without a copy; valid as long as the row is.
  std::string_view text(size_t c) const;
  Value at(size_t c) const;

 private:
  std::vector<Value> values() const;
  sqlite3_stmt* live_ = nullptr;  // the statement stepping now, or null
  std::vector<Value> cols_;
};
using Rows = std::vector<Row>;

struct ExecResult {
  int64_t lastInsertId = 0;
  int64_t changes = 0;
};

// What both the handle and an open transaction offer.
class Execer {
 public:
  virtual ~Execer() = default;
  virtual Result<ExecResult> exec(std::string_view sql, Args args = {}) = 0;
  Result<Rows> query(std::string_view sql, Args args = {});
  // Streams rows to `fn`; returning false from `fn` stops early.
  virtual Status each(std::string_view sql, Args args,
                      const std::function<bool(const Row&)>& fn) = 0;

  // The first row, or nullopt when there is none.
  Result<std::optional<Row>> queryRow(std::string_view sql, Args args = {});
  // The first column of the first row as an integer; 0 when there is no row.
  Result<int64_t> scalar(std::string_view sql, Args args = {});
};

class Tx;
class UpgradeProgress;
struct Reader;
struct Readers;

// A statement stepped as its reader asks (DB::cursor): the rows of a page
// that renders as it reads them. It runs on the calling thread's reader and
// holds that reader's snapshot and the statement until its last row has
// been read or it goes away, so it is used and dropped on the thread that
// opened it.
class Cursor {
 public:
  Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  // Steps to the next row: true when one stands (row()), false at the end.
  // At the end or on a failure the cursor lets its statement and reader go.
  Result<bool> next();
  // The row next() stepped to, read in place: valid until the next step.
  const Row& row() const;

 private:
  friend class DB;
  struct State;
  std::unique_ptr<State> s_;
};

class DB : public Execer {
 public:
  DB() = default;
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens (creating when missing) the file with WAL, foreign keys on and a
  // 5000 ms busy timeout, then checks that the connection answers.
  static Result<std::unique_ptr<DB>> open(const std::string& path);
  void close();

  Result<ExecResult> exec(std::string_view sql, Args args = {}) override;
  // The same only when the writer is free now: nothing, at once, while a
  // transaction or another write holds it. For a write that may be left
  // for later, such as noting a session's use on a page that only reads.
  Result<std::optional<ExecResult>> execUnlessBusy(std::string_view sql, Args args = {});
  Status each(std::string_view sql, Args args,
              const std::function<bool(const Row&)>& fn) override;
  // Runs several statements separated by ";" (the schema text). In an
  // upgrade, a script that would only make what stands already is not run
  // (core/upgrade.h).
  Status execScript(const std::string& sql);
  // The statement on the calling thread's reader, stepped as the caller
  // asks (Cursor). Never on the writer, which it would hold for as long as
  // the caller reads: without a reader it fails.
  Result<Cursor> cursor(std::string_view sql, Args args = {});

  // BEGIN IMMEDIATE: the write lock is taken at once, so a second process on
  // the same file waits at the start rather than failing half-way.
  Result<Tx> begin();

  // Runs the upgrade steps (core/schema.cc); the second form reports which
  // step runs and how far it is as it goes (core/upgrade.h).
  Status migrate();
  Status migrate(UpgradeProgress& progress);
  Status seed();

  // Keeps the query planner's statistics: analyses every table that holds
  // rows and has none, or an index without them, or whose size changed
  // kRestatFactor times since it was analysed (reading at most
  // kAnalysisLimit rows of each index), then
  // runs SQLite's PRAGMA optimize. Readers plan with the new statistics from
  // their next statement on. Gives the tables analysed.
  Result<std::vector<std::string>> optimize();
  // Analyses one table as optimize() does (an upgrade step that made an
  // index on a table with statistics), so that its indexes are measured
  // alike.
  Status analyze(std::string_view table);
  static constexpr int kAnalysisLimit = 1000;
  static constexpr int64_t kRestatFactor = 10;
  // How often the running program calls optimize() (also at start, after an
  // import and after a denomination).
  static constexpr std::chrono::hours kStatisticsPeriod{4};
  bool hasColumn(std::string_view table, std::string_view column);

  // Readers kept open for threads to come when the threads that held them
  // have ended; there is no limit on readers in use.
  static constexpr size_t kIdleReaders = 16;
  // Readers map the file instead of copying its pages into a cache of
  // their own: a report reads more of the file than a connection's 2 MB
  // cache holds, and every reader shares the system's one copy.
  static constexpr const char* kReaderMap = "PRAGMA mmap_size=1073741824";

  // Called for every connection opened (the writer and each reader), to
  // register SQL functions.
  using ConnectionHook = std::function<void(sqlite3*)>;
  static void addConnectionHook(ConnectionHook hook);
  // Runs them on a connection opened apart from any handle (the
  // administration tool's console), so the functions the triggers call are
  // there too.
  static void runConnectionHooks(sqlite3* conn);

 private:
  friend class Tx;
  friend class Cursor;
  friend struct Reader;
  friend struct Readers;
  class Conn;
  // The calling thread's reader for one statement; null when there is none
  // (the handle is closed or the reader could not be opened).
  class ReaderLease;
  ReaderLease reader();
  bool bypassesOwnTx() const;
  // Adds every row the writer changes to `counter` from now on; null stops.
  void countWrittenRows(std::atomic<int64_t>* counter);

  std::mutex mu_;                   // the writing connection and its transaction
  std::unique_ptr<Conn> writer_;    // guarded by mu_
  std::atomic<std::thread::id> txOwner_{};  // the thread holding a Tx, if any

  // Every reader of the handle; shared with the threads that hold one, which
  // may end after the handle does. Set by open(), never reset.
  std::shared_ptr<Readers> readers_;
};

class Tx : public Execer {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Result<ExecResult> exec(std::string_view sql, Args args = {}) override;
  Status each(std::string_view sql, Args args,
              const std::function<bool(const Row&)>& fn) override;
  Status commit();
  void rollback();
  bool open() const { return !done_; }
  // Why the database rolled the transaction back on its own (a full disk,
  // an I/O error, a busy time-out in some statements); every statement and
  // the commit after it fail with this, so nothing runs outside the
  // transaction and nothing is reported as saved.
  const std::optional<Error>& lost() const { return lost_; }

 private:
  friend class DB;
  Tx(DB* db, std::unique_lock<std::mutex> lock) : db_(db), lock_(std::move(lock)) {}
  void release();
  // After a failed statement: notes a rollback the database made itself.
  void checkLost(const Error& cause);
  DB* db_;
  std::unique_lock<std::mutex> lock_;
  bool done_ = false;
  std::optional<Error> lost_;
};

// The one way a write path runs a transaction: `fn(tx)` runs inside it and
// returns a Status or a Result; success commits (unless `fn` committed
// itself), any error rolls back before inTx returns, so the caller's error
// page never waits on (or reads beside) an open transaction.
//   Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status { … });
//   if (!st) return app.fail(res, req, kOp, st.err());
template <class Fn>
auto inTx(DB& db, Fn&& fn) -> std::invoke_result_t<Fn&, Tx&> {
  auto tx = db.begin();
  if (!tx) return std::move(tx).takeError();
  auto r = fn(*tx);
  if (!r) {
    tx->rollback();
    return r;
  }
  if (tx->open() || tx->lost()) {
    if (Status st = tx->commit(); !st) return std::move(st).takeError();
  }
  return r;
}

// The goods search's index around a bulk write (an import) in `tx`: its
// triggers are dropped inside the transaction, and the index is then built
// again from the goods in one pass before the commit, far cheaper than
// keeping it row by row. A rollback brings the triggers back with the rest.
// restoreSearchTriggers makes them again over an index kept whole otherwise.
Status dropSearchTriggers(Execer& tx);
Status restoreSearchTriggers(Execer& tx);
Status rebuildSearchIndex(Execer& tx);
// db.optimize() with a failure logged: the statistics only shape plans, so
// the caller goes on either way.
void keepStatistics(DB& db);

// Appends a row to the change log; failures are logged, never returned.
void logChange(Execer& ex, int64_t tenantID, std::string_view table, std::string_view rowUUID,
               std::string_view op, const nlohmann::json& payload);

// Writes an audit row; failures are logged, never returned.
void audit(Execer& ex, int64_t tenantID, int64_t userID, std::string_view action,
           std::string_view ref);

// Display name of a goods condition ("б/у" for anything unknown).
std::string condName(std::string_view key);
struct Condition {
  const char* key;
  const char* name;
};
inline constexpr Condition kConditions[] = {{"new", "новый"}, {"used", "б/у"}};

}  // namespace db
