// Makes the grown shops the benchmarks share (bench/grown_shop.h) and tells
// what each holds and how long it took to make.
//
//   grown_shop_bench                     10k, 100k and 1M goods under /tmp/grown-shops
//   grown_shop_bench 1m                  chosen sizes (also plain numbers)
//   grown_shop_bench --root DIR …        where the shops are kept
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "bench/bench_util.h"
#include "bench/grown_shop.h"

using namespace bench;

namespace {

// Runs a single-value query and returns its first column, or -1 when the query cannot be prepared
// or yields no row.
int64_t count(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

}  // namespace

// Makes or reuses each shop and prints one row per size. The time covers grownShopFolder, so for a
// reused shop it is only the lock wait and the marker check.
int main(int argc, char** argv) {
  std::filesystem::path root = "/tmp/grown-shops";
  std::vector<int64_t> sizes;
  // --root takes the next argument as the folder; every other argument is read as a size through
  // parseSize.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else {
      sizes.push_back(parseSize(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  std::printf("%-6s %8s %9s %8s %9s %9s %9s %7s %9s %8s\n", "goods", "in stock", "persons", "docs", "lines",
              "payments", "today", "shifts", "MB", "made s");
  for (int64_t n : sizes) {
    GrownShop spec;
    spec.goods = n;
    const auto start = std::chrono::steady_clock::now();
    auto dir = grownShopFolder(spec, root);
    if (!dir) return 1;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3* db = nullptr;
    // Each shop's database is counted through a read-only connection of its own.
    if (sqlite3_open_v2((*dir / "point.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
    // "today" counts document payments in the shift with the highest id, the one left open; MB is
    // the file size in millions of bytes.
    std::printf("%-6s %8lld %9lld %8lld %9lld %9lld %9lld %7lld %9.0f %8.1f\n", label(n).c_str(),
                static_cast<long long>(count(db, "SELECT count(*) FROM goods WHERE qty > 0")),
                static_cast<long long>(count(db, "SELECT count(*) FROM persons")),
                static_cast<long long>(count(db, "SELECT count(*) FROM documents")),
                static_cast<long long>(count(db, "SELECT count(*) FROM document_lines")),
                static_cast<long long>(count(db, "SELECT count(*) FROM payments")),
                static_cast<long long>(count(db, "SELECT count(*) FROM payments WHERE shift_id = "
                                                 "(SELECT max(id) FROM shifts) AND kind = 'doc'")),
                static_cast<long long>(count(db, "SELECT count(*) FROM shifts")),
                std::filesystem::file_size(*dir / "point.db") / 1e6, secs);
    sqlite3_close(db);
  }
  return 0;
}
