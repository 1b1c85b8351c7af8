// The home page "/" and the stock page /stock through the real server at
// 10k, 100k and 1M goods, every shop served at once and the pages asked of
// each in turns, round by round; "×" is a page's time at a size over its
// time at the smallest size in the same round (median, p25-p75). Each shop
// is generated, closed and opened again as the program starts, so it is
// timed as the program leaves it (its start-up statistics included). Beside
// each, the statements the pages ran before their figures were kept (a full
// read of the goods), on a connection of this process, for comparison.
//
// The shop: goods in 40 categories, six in seven in stock, one in fifty a
// service; a counterparty per hundred goods; twenty sales posted today.
//
//   home_stock_bench                 10k, 100k and 1M goods
//   home_stock_bench 10k 1m          chosen sizes (the first is the base)
//   home_stock_bench --runs 30 …     rounds (default 15)
//   home_stock_bench --keep DIR …    keep the data folders in DIR
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/program.h"
#include "bench/bench_util.h"
#include "core/db.h"
#include "core/units.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool generate(db::DB& db, int64_t goods) {
  auto tx = db.begin();
  if (!tx) return false;
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) ";
  const std::string day = today();
  return must(*tx, n + "INSERT INTO categories(tenant_id, name) SELECT 1, 'Группа ' || i FROM n", {40}) &&
         must(*tx,
              n + "INSERT INTO goods(uuid, tenant_id, category_id, name, price, purchase, qty, service) "
                  "SELECT 'bench-g-' || i, 1, (SELECT min(id) FROM categories WHERE name LIKE 'Группа %') + i % 40, "
                  "'Товар ' || i, 10000 + i % 900 * 100, 6000 + i % 500 * 100, "
                  "CASE WHEN i % 7 = 0 THEN 0 ELSE 1000 * (1 + i % 9) END, i % 50 = 0 FROM n",
              {goods}) &&
         must(*tx,
              n + "INSERT INTO persons(uuid, tenant_id, short_name) SELECT 'bench-p-' || i, 1, "
                  "'Покупатель ' || i FROM n",
              {goods / 100}) &&
         must(*tx,
              n + "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, sum) "
                  "SELECT 'bench-d-' || i, 1, 1, 'sale', i, ?, 'posted', "
                  "(SELECT id FROM users WHERE login = 'admin'), 45000 FROM n",
              {20, day}) &&
         tx->commit().ok();
}

// The statements "/" and /stock ran for their goods figures before the
// goods triggers kept them.
const char* const kFullSums[] = {
    "SELECT count(*), COALESCE(SUM(qty > 0), 0) FROM goods WHERE tenant_id = 1 AND deleted = 0",
    "SELECT total(price * qty / 1000), total(purchase * qty / 1000) FROM goods g "
    "WHERE tenant_id = 1 AND deleted = 0 AND g.qty > 0 AND coalesce(g.service, 0) = 0",
    "SELECT coalesce(c.name, 'Без категории') AS cname, count(*), total(g.qty), "
    "total(g.price * g.qty / 1000), total(g.purchase * g.qty / 1000) "
    "FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
    "WHERE g.tenant_id = 1 AND g.deleted = 0 AND g.qty > 0 AND coalesce(g.service, 0) = 0 "
    "GROUP BY cname ORDER BY 4 DESC, cname",
};

// One shop: its program served, a signed-in client.
struct Shop {
  int64_t goods = 0;
  ServedShop served;
};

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
      std::fprintf(stderr, "usage: %s [--runs N] [--keep DIR] [GOODS…]   (GOODS: 10k, 100k, 1m)\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  const fs::path root = keep.empty() ? fs::temp_directory_path() / ("home-stock-bench-" + std::to_string(::getpid()))
                                     : fs::path(keep);

  std::vector<Shop> shops;
  for (int64_t n : sizes) {
    const fs::path dir = root / ("goods-" + label(n));
    fs::remove_all(dir);
    {
      auto made = Program::open(dir.string(), Mode::Main);
      if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        return 1;
      }
      if (!generate((*made)->db(), n)) return 1;
    }
    // Opened again as the program starts on a shop of that size.
    auto served = serveShop(dir.string(), "bench-" + label(n));
    if (!served) return 1;
    Shop s;
    s.goods = n;
    s.served = std::move(*served);
    shops.push_back(std::move(s));
  }

  std::printf("%d rounds; every shop served at once, the pages asked in turns; "
              "× = time / time at %s goods in the same round (median, p25-p75); "
              "full sums = the former statements of both pages' goods figures\n",
              runs, label(sizes.front()).c_str());
  std::printf("%-6s %-7s %9s %9s %9s %20s %14s\n", "page", "goods", "bytes", "p50 ms", "p99 ms", "× (p25-p75)",
              "full sums ms");
  for (const char* path : {"/", "/stock"}) {
    std::vector<std::vector<double>> ms(shops.size());
    std::vector<size_t> bytes(shops.size());
    for (size_t k = 0; k < shops.size(); ++k) {
      if (shops[k].served.timed(path, &bytes[k]) < 0) {
        std::fprintf(stderr, "%s at %s goods fails\n", path, label(shops[k].goods).c_str());
        return 1;
      }
    }
    for (int r = 0; r < runs; ++r) {
      // The order turns each round, so no size always goes first.
      for (size_t j = 0; j < shops.size(); ++j) {
        const size_t k = (j + static_cast<size_t>(r)) % shops.size();
        const double t = shops[k].served.timed(path, &bytes[k]);
        if (t < 0) return 1;
        ms[k].push_back(t);
      }
    }
    for (size_t k = 0; k < shops.size(); ++k) {
      double full = 0;
      {
        // The former statements, best of three, on a handle of this process.
        auto raw = db::DB::open((root / ("goods-" + label(shops[k].goods)) / "point.db").string());
        if (!raw) return 1;
        full = 1e18;
        for (int i = 0; i < 3; ++i) {
          auto t0 = Clock::now();
          for (const char* sql : kFullSums) {
            if (Status st = (*raw)->each(sql, {}, [](const db::Row&) { return true; }); !st) return 1;
          }
          full = std::min(full, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      }
      std::printf("%-6s %-7s %9zu %9.2f %9.2f %20s %14.2f\n", k == 0 ? path : "", label(shops[k].goods).c_str(),
                  bytes[k], percentile(ms[k], 0.5), percentile(ms[k], 0.99),
                  ratioText(ratioOf(ms[k], ms[0])).c_str(), full);
    }
  }
  shops.clear();
  if (keep.empty()) fs::remove_all(root);
  return 0;
}
