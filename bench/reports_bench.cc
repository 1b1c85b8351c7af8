// The stock page, the sales report and the cash report through the real
// server at 10k, 100k and 1M document lines, next to the bare SQL of each
// report run on a connection of this process to the same file, so the
// program's share (rendering, HTTP) shows as a ratio.
//
// The shop: 20k goods, a year of history up to today (documents of 5
// lines, two sales for each supply), a payment per document, one closed
// shift a day with a deposit and a withdrawal.
//
//   reports_bench                 10k, 100k and 1M lines
//   reports_bench 1m              chosen sizes (also plain numbers)
//   reports_bench --runs 30 …     requests per page (default 15)
//   reports_bench --keep DIR …    keep the data folders in DIR
#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/program.h"
#include "bench/bench_util.h"
#include "core/db.h"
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

// Runs a report's query to its last row on a connection of its own.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  }
  ~Raw() { sqlite3_close(db_); }
  // Milliseconds, or −1 on failure.
  double run(const std::string& sql, const std::vector<db::Arg>& args, int64_t* rows = nullptr) {
    auto t0 = Clock::now();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "raw: %s\n", sqlite3_errmsg(db_));
      return -1;
    }
    int i = 0;
    for (const db::Arg& a : args) {
      ++i;
      if (auto* n = std::get_if<int64_t>(&a.v)) sqlite3_bind_int64(st, i, *n);
      else if (auto* s = std::get_if<std::string>(&a.v)) sqlite3_bind_text(st, i, s->c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, i);
    }
    int64_t n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++n;
    sqlite3_finalize(st);
    if (rows) *rows = n;
    if (rc != SQLITE_DONE) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

 private:
  sqlite3* db_ = nullptr;
};

// The statements each page runs, in the shape the program runs them
// (?1 tenant, ?2 from, ?3 to).
struct Page {
  const char* name;
  std::string path;
  std::vector<std::string> sql;
};

std::vector<Page> pages() {
  return {
      {"stock",
       "/stock",
       {"SELECT g.*, c.name FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
        "WHERE g.tenant_id = ?1 AND g.deleted = 0 AND g.qty > 0 AND coalesce(g.service, 0) = 0 "
        "ORDER BY g.name, g.id LIMIT 500",
        "SELECT coalesce(sum(price * qty / 1000), 0), coalesce(sum(purchase * qty / 1000), 0) FROM goods "
        "WHERE tenant_id = ?1 AND deleted = 0 AND qty > 0 AND coalesce(service, 0) = 0",
        "SELECT coalesce(c.name, 'Без категории') AS cname, count(*), sum(g.qty), "
        "sum(g.price * g.qty / 1000), sum(g.purchase * g.qty / 1000) FROM goods g "
        "LEFT JOIN categories c ON c.id = g.category_id WHERE g.tenant_id = ?1 AND g.deleted = 0 "
        "AND g.qty > 0 AND coalesce(g.service, 0) = 0 GROUP BY cname ORDER BY 4 DESC"}},
      {"sales lines, month",
       "/reports?run=1",
       {"SELECT d.id, g.id, g.uuid, g.article, d.ddate, g.name, d.settlement, d.dtype, l.qty, l.purchase, "
        "l.retail, l.base_price FROM documents d JOIN document_lines l ON l.doc_id = d.id "
        "JOIN goods g ON g.id = l.goods_id WHERE d.tenant_id = ?1 AND d.state = 'posted' "
        "AND d.dtype IN ('sale', 'return') AND d.ddate >= ?2 AND d.ddate <= ?3 "
        "AND coalesce(g.service, 0) = 0 ORDER BY d.id, l.sort, l.id"}},
      {"sales docs, month",
       "/reports?run=1&type=docs",
       {"SELECT d.id, d.number, d.ddate, time(d.posted_at, 'localtime') AS t, p.full_name, d.settlement, "
        "d.sum FROM documents d LEFT JOIN persons p ON p.id = d.person_id WHERE d.tenant_id = ?1 "
        "AND d.state = 'posted' AND d.dtype IN ('sale', 'return') AND d.ddate >= ?2 AND d.ddate <= ?3 "
        "ORDER BY d.ddate, t, d.id"}},
      {"cash shifts, month",
       "/reports/cash?run=1",
       {"SELECT * FROM shifts s WHERE s.tenant_id = ?1 AND coalesce(s.closed_at, '') <> '' "
        "AND substr(s.opened_at, 1, 10) >= ?2 AND substr(s.opened_at, 1, 10) <= ?3 "
        "ORDER BY s.opened_at DESC, s.id DESC"}},
      {"cash in/out, year",
       "/reports/cash?run=1&type=io&period=year",
       {"SELECT substr(created_at, 1, 10), comment, sum FROM payments WHERE doc_id IS NULL "
        "AND tenant_id = ?1 AND kind IN ('cash_in', 'cash_out') AND substr(created_at, 1, 10) >= ?2 "
        "AND substr(created_at, 1, 10) <= ?3 ORDER BY id"}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  int runs = 15;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (int64_t n = parseSize(a); n > 0) {
      sizes.push_back(n);
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--keep DIR] [LINES…]   (LINES: 10k, 100k, 1m)\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};

  namespace fs = std::filesystem;
  fs::path root = keep.empty() ? fs::temp_directory_path() / ("reports-bench-" + std::to_string(::getpid()))
                               : fs::path(keep);
  std::printf("%lld goods; a year of documents of %d lines up to today; %d requests per page; "
              "raw = the page's statements on a connection of this process\n",
              static_cast<long long>(kGoods), kLinesPerDoc, runs);
  std::printf("%-6s %-20s %9s %10s %10s %10s %8s %10s\n", "lines", "page", "bytes", "prog p50", "prog p99",
              "raw p50", "ratio", "raw rows");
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
    (void)db.exec("ANALYZE");
    if (Status st = program.listen("127.0.0.1:0"); !st) {
      std::fprintf(stderr, "listen: %s\n", st.error().c_str());
      return 1;
    }
    program.buildRoutes();
    auto admin = db.scalar("SELECT id FROM users WHERE login = 'admin'");
    const std::string token = "bench-" + std::to_string(n);
    if (!admin || !db.exec("INSERT INTO sessions(token, user_id) VALUES (?, ?)", {token, *admin})) {
      std::fprintf(stderr, "no session\n");
      return 1;
    }
    Served served(program);
    httplib::Client cli("127.0.0.1", program.server().port());
    cli.set_tcp_nodelay(true);
    cli.set_keep_alive(true);
    cli.set_read_timeout(120);
    const httplib::Headers cookie = {{"Cookie", "zazaviruvuz=" + token}};
    for (int i = 0; i < 200 && !cli.Get("/focus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    Raw raw((dir / "point.db").string());
    const std::string t = today();
    bool first = true;
    for (const Page& pg : pages()) {
      const bool year = pg.path.find("period=year") != std::string::npos;
      const std::vector<db::Arg> args{int64_t{1}, dateBack(t, year ? 12 : 1), t};
      std::vector<double> prog, bare;
      size_t bytes = 0;
      int64_t rows = 0;
      for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        auto r = cli.Get(pg.path, cookie);
        if (!r || r->status != 200) {
          std::fprintf(stderr, "%s: %d\n", pg.path.c_str(), r ? r->status : -1);
          return 1;
        }
        prog.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        bytes = r->body.size();
        double sum = 0;
        for (const std::string& sql : pg.sql) {
          int64_t got = 0;
          double ms = raw.run(sql, args, &got);
          if (ms < 0) return 1;
          sum += ms;
          rows = got;
        }
        bare.push_back(sum);
      }
      const double ratio = percentile(prog, 0.5) / std::max(percentile(bare, 0.5), 1e-3);
      std::printf("%-6s %-20s %9zu %10.2f %10.2f %10.2f %8.1f %10lld\n", first ? label(n).c_str() : "", pg.name,
                  bytes, percentile(prog, 0.5), percentile(prog, 0.99), percentile(bare, 0.5), ratio,
                  static_cast<long long>(rows));
      first = false;
    }
    std::fflush(stdout);
  }
  if (keep.empty()) fs::remove_all(root);
  return 0;
}
