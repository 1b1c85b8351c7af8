// Every report page (and the journal) through the real server at 10k, 100k
// and 1M document lines, next to its own SQL: the very statements the page ran (captured
// from the program's connections during one request, its frame and session
// lookups included), replayed with the values they were bound to through a
// database handle of this process on the same file, whose readers are the
// program's own, each prepared once and stepped to its last row with every
// column read. The program's share (rendering, HTTP) shows as the ratio of
// the page's time to its statements' time, the two taken in turns run by
// run; the client counts the page's bytes as they arrive. Given two
// processors or more, the client runs on the first and the program with
// the replay on the second (taskset -c 4,5 reports_bench).
//
// The shop: 20k goods in 20 categories, a year of history up to today
// (documents of 5 lines, two sales for each supply), a payment per
// document, one closed shift a day with a deposit and a withdrawal.
//
//   reports_bench                 10k, 100k and 1M lines
//   reports_bench 1m              chosen sizes (also plain numbers)
//   reports_bench --runs 30 …     requests per page (default 15)
//   reports_bench --sql …         also print the statements of each page
//   reports_bench --no-stats …    without the planner's statistics
//   reports_bench --only sales,cash …  only the pages whose name holds one of the texts
//   reports_bench --keep DIR …    keep the data folders in DIR
//   reports_bench --dump DIR …    write every page and its variants (empty
//                                 period, one day, filters, no purchase
//                                 right) to DIR, to compare two builds
#include <httplib.h>
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/program.h"
#include "bench/bench_util.h"
#include "core/db.h"
#include "core/session_token.h"
#include "core/units.h"
#include "reports/period.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kGoods = 20000;
constexpr int kLinesPerDoc = 5;
constexpr int kDays = 365;

bool generate(db::DB& db, int64_t lines, std::mt19937& rng) {
  auto tx = db.begin();
  if (!tx) return false;
  auto admin = tx->scalar("SELECT id FROM users WHERE login = 'admin'");
  if (!admin) return false;
  const int64_t user = *admin;
  int64_t supplier = 0, cat = 0;
  if (!must(*tx, "INSERT INTO persons(uuid, tenant_id, kind, short_name) VALUES ('bench-sup', 1, 'org', 'ООО')",
            {}, &supplier))
    return false;
  for (int c = 0; c < 20; ++c) {
    if (!must(*tx, "INSERT INTO categories(tenant_id, name) VALUES (1, ?)", {"Группа " + std::to_string(c)},
              &cat))
      return false;
  }
  for (int64_t g = 1; g <= kGoods; ++g) {
    if (!must(*tx,
              "INSERT INTO goods(id, uuid, tenant_id, category_id, name, price, purchase, qty, service) "
              "VALUES (?, ?, 1, ?, ?, ?, ?, ?, ?)",
              {g, "bench-g-" + std::to_string(g), cat - g % 20, "Товар " + std::to_string(g),
               10000 + g % 900 * 100, 6000 + g % 500 * 100, (g % 7 == 0 ? 0 : 1000 * (1 + g % 9)),
               g % 50 == 0 ? 1 : 0}))
      return false;
  }
  const std::string t = today();
  const int64_t docs = std::max<int64_t>(1, lines / kLinesPerDoc);
  std::uniform_int_distribution<int64_t> goods(1, kGoods);
  int64_t shift = 0;
  int lastDay = -1;
  for (int64_t n = 0; n < docs; ++n) {
    const int day = static_cast<int>(kDays - 1 - n * kDays / docs);  // days before today
    const std::string date = dateBack(t, 0, day);
    if (day != lastDay) {
      if (shift && !must(*tx, "UPDATE shifts SET closed_at = ? WHERE id = ?",
                         {dateBack(t, 0, lastDay) + " 21:00:00", shift}))
        return false;
      if (!must(*tx,
                "INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at, cash_start, cash_end) "
                "VALUES (?, 1, 1, ?, ?, 0, 1000000)",
                {"bench-s-" + std::to_string(day), user, date + " 09:00:00"}, &shift))
        return false;
      for (auto [kind, sum] : {std::pair{"cash_in", 500000}, {"cash_out", -200000}}) {
        if (!must(*tx,
                  "INSERT INTO payments(tenant_id, ptype, sum, user_id, created_at, shift_id, kind, comment) "
                  "VALUES (1, ?, ?, ?, ?, ?, ?, 'смена')",
                  {sum > 0 ? "in_cash" : "out_cash", sum, user, date + " 10:00:00", shift, kind}))
          return false;
      }
      lastDay = day;
    }
    const bool supply = n % 3 == 0;
    int64_t doc = 0;
    if (!must(*tx,
              "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
              "user_id, settlement, sum, sum_purchase, posted_at) "
              "VALUES (?, 1, 1, ?, ?, ?, 'posted', ?, ?, 'cash', 45000, 25000, ?)",
              {"bench-d-" + std::to_string(n + 1), supply ? "supply" : "sale", n + 1, date,
               supply ? db::Arg(supplier) : db::Arg(nullptr), user, date + " 12:00:00"},
              &doc))
      return false;
    for (int i = 0; i < kLinesPerDoc; ++i) {
      const int64_t g = goods(rng);
      if (!must(*tx,
                "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
                "VALUES (?, ?, 1000, 5000, 9000, 10000, ?)",
                {doc, g, i + 1}))
        return false;
      if (supply && !must(*tx,
                          "INSERT INTO lots(tenant_id, goods_id, doc_id, qty, qty_left, purchase, retail, "
                          "person_id) VALUES (1, ?, ?, 1000, ?, 5000, 9000, ?)",
                          {g, doc, rng() % 10 < 7 ? 0 : 1000, supplier}))
        return false;
    }
    if (!must(*tx,
              "INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, created_at, shift_id, kind) "
              "VALUES (1, ?, ?, ?, ?, ?, ?, 'doc')",
              {doc, supply ? "out_cash" : "in_cash", supply ? -25000 : 45000, user, date + " 12:00:00",
               shift}))
      return false;
  }
  return tx->commit().ok();
}

// One statement as the program ran it: its text with the placeholders and
// the values bound to them, so that the replay is planned exactly as the
// program's statement was (a literal in their place can change the plan).
struct Statement {
  std::string sql;
  std::vector<db::Arg> args;  // the values of ?1, ?2, …
  std::string shown;          // with the values in place
};

// The value SQLite wrote into an expanded statement at `e` (NULL, a
// number, a quoted text), moving `e` past it.
bool literalAt(std::string_view& e, db::Arg& out) {
  if (e.starts_with("NULL")) {
    e.remove_prefix(4);
    out = nullptr;
    return true;
  }
  if (e.starts_with("'")) {
    std::string text;
    size_t k = 1;
    for (;; ++k) {
      if (k >= e.size()) return false;
      if (e[k] != '\'') {
        text += e[k];
      } else if (k + 1 < e.size() && e[k + 1] == '\'') {
        text += '\'';
        ++k;
      } else {
        break;
      }
    }
    e.remove_prefix(k + 1);
    out = std::move(text);
    return true;
  }
  size_t n = 0;
  bool real = false;
  while (n < e.size() && (std::isdigit(static_cast<unsigned char>(e[n])) || std::strchr("-+.eE", e[n]))) {
    real = real || (!std::isdigit(static_cast<unsigned char>(e[n])) && (n > 0 || e[n] != '-'));
    ++n;
  }
  if (n == 0) return false;  // a blob, which no report binds
  const std::string text(e.substr(0, n));
  if (real) out = std::strtod(text.c_str(), nullptr);
  else out = static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
  e.remove_prefix(n);
  return true;
}

// The values of the statement's placeholders ("?" and "?N"), read off its
// expanded text: both texts are the same but where a value stands.
bool bindingsOf(std::string_view sql, std::string_view expanded, Statement& out) {
  out.sql = sql;
  std::vector<std::optional<db::Arg>> byIndex;
  int next = 1;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      size_t k = i + 1;
      while (k < sql.size() && !(sql[k] == c && (k + 1 >= sql.size() || sql[k + 1] != c))) k += sql[k] == c ? 2 : 1;
      const size_t len = k + 1 - i;
      if (expanded.substr(0, len) != sql.substr(i, len)) return false;
      expanded.remove_prefix(len);
      i += len;
    } else if (c == '?') {
      size_t k = i + 1;
      int index = 0;
      while (k < sql.size() && std::isdigit(static_cast<unsigned char>(sql[k]))) index = index * 10 + (sql[k++] - '0');
      if (k == i + 1) index = next;
      next = std::max(next, index + 1);
      db::Arg v = nullptr;
      if (index < 1 || !literalAt(expanded, v)) return false;
      if (byIndex.size() < static_cast<size_t>(index)) byIndex.resize(static_cast<size_t>(index));
      if (!byIndex[static_cast<size_t>(index) - 1]) byIndex[static_cast<size_t>(index) - 1] = std::move(v);
      i = k;
    } else {
      if (expanded.empty() || expanded[0] != c) return false;
      expanded.remove_prefix(1);
      ++i;
    }
  }
  for (auto& v : byIndex) {
    if (!v) return false;
    out.args.push_back(std::move(*v));
  }
  return expanded.empty();
}

// The statements the program's connections run while `on` is set, with
// their values. A trigger's program is part of its statement and not
// listed; nor are the pragmas that set up a connection.
struct Capture {
  std::atomic<bool> on{false};
  std::mutex mu;
  std::vector<Statement> statements;  // guarded by mu
};
Capture& capture() {
  static Capture c;
  return c;
}

void traceConnections() {
  db::DB::addConnectionHook([](sqlite3* conn) {
    sqlite3_trace_v2(
        conn, SQLITE_TRACE_STMT,
        [](unsigned, void*, void* p, void* text) -> int {
          Capture& c = capture();
          if (!c.on.load(std::memory_order_relaxed)) return 0;
          const char* t = static_cast<const char*>(text);
          if (t && t[0] == '-' && t[1] == '-') return 0;
          // A new reader's set-up is no part of any page.
          if (t && std::strncmp(t, "PRAGMA ", 7) == 0) return 0;
          auto* stmt = static_cast<sqlite3_stmt*>(p);
          char* expanded = sqlite3_expanded_sql(stmt);
          if (!expanded) return 0;
          Statement st;
          const bool read = bindingsOf(sqlite3_sql(stmt), expanded, st);
          st.shown = expanded;
          if (!read) std::fprintf(stderr, "capture: values not read: %s\n", expanded);
          sqlite3_free(expanded);
          if (!read) std::exit(1);
          std::lock_guard lock(c.mu);
          c.statements.push_back(std::move(st));
          return 0;
        },
        nullptr);
  });
}

// Replays statements through a handle of its own on the same file: its
// reader is set up and prepares and binds as the program's readers do, and
// every column of every row is read.
class Replay {
 public:
  explicit Replay(const std::string& path) {
    auto opened = db::DB::open(path);
    if (!opened) {
      std::fprintf(stderr, "replay: %s\n", opened.error().c_str());
      std::exit(1);
    }
    db_ = std::move(*opened);
  }
  // Every statement to its last row; the rows of all statements, or −1 on failure.
  int64_t run(const std::vector<Statement>& statements) {
    int64_t rows = 0;
    for (const Statement& s : statements) {
      Status st = db_->each(s.sql, s.args, [&](const db::Row& r) {
        ++rows;
        for (size_t c = 0, n = r.size(); c < n; ++c) sink_ += r.at(c).index();
        return true;
      });
      if (!st) {
        std::fprintf(stderr, "replay: %s: %s\n", st.error().c_str(), s.shown.c_str());
        return -1;
      }
    }
    return rows;
  }

 private:
  std::unique_ptr<db::DB> db_;
  size_t sink_ = 0;  // keeps the column reads
};

// A thread of its own that runs one job at a time and times it, so that
// the replay runs where it was started (beside the program) while the
// client waits elsewhere.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // The job's milliseconds, as its own thread measured them.
  double run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !job_; });
    return ms_;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return quit_ || job_; });
      if (quit_) return;
      auto t0 = Clock::now();
      job_();
      ms_ = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;  // guarded by mu_
  double ms_ = 0;              // guarded by mu_
  bool quit_ = false;          // guarded by mu_
  std::thread thread_;
};

struct Page {
  const char* name;
  std::string path;
};

// Every report page, with the choices that make it run; the periods are
// the pages' own defaults unless named.
std::vector<Page> pages() {
  return {
      {"stock", "/stock"},
      {"price list", "/reports/pricelist"},
      {"inventory list", "/reports/invlist"},
      {"movement, month", "/reports/movement"},
      {"need, month", "/reports/need"},
      {"stale", "/reports/stale"},
      {"min stock, month", "/reports/minost?run=1"},
      {"sales lines, month", "/reports?run=1"},
      {"sales docs, month", "/reports?run=1&type=docs"},
      {"rating, half year", "/reports/rating?run=1"},
      {"cash shifts, month", "/reports/cash?run=1"},
      {"cash in/out, year", "/reports/cash?run=1&type=io&period=year"},
      {"journal, today", "/journal"},
      {"journal, every date", "/journal?all=1"},
  };
}

// The pages once more with the choices that change what they show: the
// report forms without a run, an empty period, a single day, the filters
// and kinds; each is written to a file of its own.
std::vector<std::string> variants() {
  std::vector<std::string> out;
  for (const Page& p : pages()) out.push_back(p.path);
  const std::string empty = "period=range&from=2001-01-01&to=2001-01-31";
  const std::string day = "period=today";
  for (const std::string& q : {empty, day, std::string("period=week")}) {
    out.push_back("/reports?run=1&" + q);
    out.push_back("/reports?run=1&type=docs&" + q);
    out.push_back("/reports?run=1&kind=services&" + q);
    out.push_back("/reports/rating?run=1&" + q);
    out.push_back("/reports/rating?run=1&sort=sum&" + q);
    out.push_back("/reports/rating?run=1&sort=profit&kind=services&" + q);
    out.push_back("/reports/minost?run=1&useper=1&" + q);
    out.push_back("/reports/cash?run=1&" + q);
    out.push_back("/reports/cash?run=1&type=in&" + q);
    out.push_back("/reports/cash?run=1&type=out&" + q);
    out.push_back("/reports/cash?run=1&type=io&" + q);
  }
  for (const char* p : {"/reports", "/reports/rating", "/reports/minost", "/reports/cash",
                        "/reports?run=1&user=1&supplier=1", "/reports?run=1&buyer=1&type=docs",
                        "/reports?run=1&period=range&from=2001-01-01", "/reports/rating?run=1&user=1",
                        "/reports/minost?run=1&spr=1&resv=1&min=2", "/reports/minost?run=1&resv=1&min=%20x",
                        "/reports/movement?from=2001-01-01&to=2001-01-31", "/reports/movement?goods=7",
                        "/reports/movement?q=1", "/reports/movement?q=%3Cb%3E", "/reports/need?from=2001-01-01",
                        "/reports/stale?days=1", "/reports/stale?days=400", "/reports/stale?days=abc",
                        "/reports/pricelist?all=1", "/reports/pricelist?cat=3", "/reports/pricelist?print=1",
                        "/reports/pricelist?cat=999", "/reports/invlist?cat=2", "/reports/invlist?print=1&cat=4"}) {
    out.push_back(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  int runs = 15;
  bool showSQL = false, noStats = false;
  std::string keep, dump, only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--sql") {
      showSQL = true;
    } else if (a == "--no-stats") {
      noStats = true;
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (a == "--dump" && i + 1 < argc) {
      dump = argv[++i];
    } else if (int64_t n = parseSize(a); n > 0) {
      sizes.push_back(n);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--runs N] [--sql] [--no-stats] [--only TEXT] [--keep DIR] [--dump DIR] [LINES…]   "
                   "(LINES: 10k, 100k, 1m)\n",
                   argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  traceConnections();
  // With two processors or more the client takes the first, and the
  // program and the replay of its statements the second: the two sides of
  // a ratio run on one processor (on a shared machine one can run at half
  // its neighbour's speed), and the client reads the page beside the
  // program, as a browser would.
  const std::vector<int> cpus = allowedProcessors();
  const bool pinned = cpus.size() >= 2;

  namespace fs = std::filesystem;
  fs::path root = keep.empty() ? fs::temp_directory_path() / ("reports-bench-" + std::to_string(::getpid()))
                               : fs::path(keep);
  std::printf("%lld goods; a year of documents of %d lines up to today; %d requests per page; "
              "SQL = the statements the page ran, replayed on a connection of this process; "
              "ratio = page time / SQL time, run by run%s\n",
              static_cast<long long>(kGoods), kLinesPerDoc, runs,
              pinned ? ("; client on processor " + std::to_string(cpus[0]) + ", program and replay on " +
                        std::to_string(cpus[1])).c_str()
                     : "");
  std::printf("%-6s %-20s %9s %10s %10s %10s %10s %18s %6s %9s\n", "lines", "page", "bytes", "prog p50", "prog p99",
              "SQL p50", "SQL p99", "ratio (p25-p75)", "stmts", "SQL rows");
  for (int64_t n : sizes) {
    const fs::path dir = root / ("lines-" + label(n));
    fs::remove_all(dir);
    auto opened = Program::open(dir.string(), Mode::Main);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    Program& program = **opened;
    db::DB& db = program.db();
    std::mt19937 rng(42);
    if (!generate(db, n, rng)) return 1;
    // The year arrives at once, as an import brings it, and the program then
    // takes its statistics; --no-stats plans a shop the program has not
    // looked at since it grew, without any.
    if (noStats) {
      (void)db.exec("DROP TABLE IF EXISTS sqlite_stat1");
    } else {
      db::keepStatistics(db);
    }
    // A shop's history lies in the database file, not in a write-ahead log
    // as large as itself that every page read would look itself up in.
    (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (Status st = program.listen("127.0.0.1:0"); !st) {
      std::fprintf(stderr, "listen: %s\n", st.error().c_str());
      return 1;
    }
    program.buildRoutes();
    auto admin = db.scalar("SELECT id FROM users WHERE login = 'admin'");
    const std::string token = "bench-" + std::to_string(n);
    if (!admin || !db.exec("INSERT INTO sessions(token, user_id) VALUES (?, ?)", {sessionDigest(token), *admin})) {
      std::fprintf(stderr, "no session\n");
      return 1;
    }
    // What starts here (the server's threads, the replay's) runs on the
    // program's processor.
    if (pinned) pinTo(cpus[1]);
    Served served(program);
    Worker beside;
    if (pinned) pinTo(cpus[0]);
    httplib::Client cli("127.0.0.1", program.server().port());
    cli.set_tcp_nodelay(true);
    cli.set_keep_alive(true);
    cli.set_read_timeout(120);
    const httplib::Headers cookie = {{"Cookie", "zazaviruvuz=" + token}};
    for (int i = 0; i < 200 && !cli.Get("/focus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    if (!dump.empty()) {
      // The same shop under a clerk without the purchase right, too.
      auto role = db.exec("INSERT INTO roles(tenant_id, name, perms, max_discount) VALUES (1, 'clerk', 'reports', 0)");
      auto clerk = role ? db.exec("INSERT INTO users(tenant_id, point_id, login, name, pass_hash, role_id) "
                                  "VALUES (1, 1, 'clerk', 'Кассир', '', ?)", {role->lastInsertId})
                        : role;
      if (!clerk ||
          !db.exec("INSERT INTO sessions(token, user_id) VALUES (?, ?)", {sessionDigest(token + "-c"), clerk->lastInsertId})) {
        std::fprintf(stderr, "no clerk\n");
        return 1;
      }
      const fs::path out = fs::path(dump) / label(n);
      fs::create_directories(out);
      int k = 0;
      for (const std::string& path : variants()) {
        for (const char* who : {"", "-c"}) {
          auto r = cli.Get(path, {{"Cookie", "zazaviruvuz=" + token + who}});
          char name[32];
          std::snprintf(name, sizeof name, "%03d%s.html", k, who);
          FILE* f = std::fopen((out / name).c_str(), "wb");
          if (!f) return 1;
          std::fprintf(f, "%s %d\n", path.c_str(), r ? r->status : -1);
          if (r) std::fwrite(r->body.data(), 1, r->body.size(), f);
          std::fclose(f);
        }
        ++k;
      }
      continue;
    }
    Replay raw((dir / "point.db").string());
    bool first = true;
    for (const Page& pg : pages()) {
      if (!chosenPage(pg.name, only)) continue;
      size_t bytes = 0;
      // The page is counted as it arrives, not kept: the client's own
      // work (growing a body of megabytes) is no part of the page's time.
      auto get = [&] {
        size_t got = 0;
        auto r = cli.Get(pg.path, cookie, [&](const char*, size_t n) {
          got += n;
          return true;
        });
        if (!r || r->status != 200) {
          std::fprintf(stderr, "%s: %d\n", pg.path.c_str(), r ? r->status : -1);
          std::exit(1);
        }
        bytes = got;
      };
      {
        std::lock_guard lock(capture().mu);
        capture().statements.clear();
      }
      capture().on = true;
      auto probe = cli.Get(pg.path, cookie);
      capture().on = false;
      // A page that fails or outlasts the client's limit is reported, and
      // the run goes on with the next one.
      if (!probe || probe->status != 200) {
        const std::string why = probe ? "status " + std::to_string(probe->status)
                                      : "no answer within the client's 120 s";
        std::printf("%-6s %-20s %s\n", first ? label(n).c_str() : "", pg.name, why.c_str());
        first = false;
        continue;
      }
      std::vector<Statement> statements;
      {
        std::lock_guard lock(capture().mu);
        statements = capture().statements;
      }
      int64_t rows = 0;
      auto replay = [&] {
        return beside.run([&] {
          rows = raw.run(statements);
          if (rows < 0) std::exit(1);
        });
      };
      Alternated t = alternate(runs, get, replay);
      std::printf("%-6s %-20s %9zu %10.2f %10.2f %10.2f %10.2f %18s %6zu %9lld\n", first ? label(n).c_str() : "",
                  pg.name, bytes, percentile(t.a, 0.5), percentile(t.a, 0.99), percentile(t.b, 0.5),
                  percentile(t.b, 0.99), ratioText(ratioOf(t.a, t.b)).c_str(), statements.size(),
                  static_cast<long long>(rows));
      if (showSQL) {
        for (const Statement& st : statements) std::printf("         %s\n", st.shown.c_str());
      }
      first = false;
    }
    std::fflush(stdout);
  }
  if (keep.empty()) fs::remove_all(root);
  return 0;
}
