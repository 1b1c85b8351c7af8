// Pages whose cost grew with the shop's history although what they show did
// not, through the real server on the grown shops (bench/grown_shop.h) of
// 10k, 100k and 1M goods: every shop served at once, the pages asked of
// each in turns, round by round. "×" is a page's time at a size over its
// time at the smallest size in the same round (median, p25-p75). Each shop
// is a copy of the shared one, opened as the program starts on it (its
// upgrade steps run on the copy).
//
//   pages_bench                      10k, 100k and 1M goods
//   pages_bench 10k 1m               chosen sizes (the first is the base)
//   pages_bench --runs 30 …          rounds (default 15)
//   pages_bench --root DIR …         where the shared shops are (default /tmp/grown-shops)
//   pages_bench --work DIR …         where the copies go (default a temporary folder)
//   pages_bench --only /cash …       only the pages whose path begins so
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/program.h"
#include "bench/bench_util.h"
#include "bench/grown_shop.h"
#include "core/dates.h"
#include "core/db.h"
#include "reports/period.h"

using namespace bench;

namespace {

namespace fs = std::filesystem;

struct Shop {
  int64_t goods = 0;
  ServedShop served;
  std::string category;  // the largest goods group's id
};

// The pages, "{cat}" standing for the shop's largest goods group.
const char* const kPages[] = {
    "/",
    "/journal",
    "/journal/partners?role=buyer&q=%D0%98%D0%B2%D0%B0%D0%BD",  // "Иван"
    "/reports?type=docs",
    "/reports?type=docs&period=today&run=1",
    "/cash/shifts",
    "/persons?q=%D0%98%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2",  // "Иванов"
    "/persons",
    "/goods?cat={cat}",
    "/journal?all=1&from={month}&to={today}",
    "/journal?all=1&from={year}&to={today}&q=%D0%98%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2",  // "Иванов"
    "/reports/movement?run=1",
};

std::string pathOf(const Shop& s, std::string path) {
  const std::string to = today();
  const std::pair<const char*, std::string> fields[] = {
      {"{cat}", s.category}, {"{today}", to}, {"{month}", dateBack(to, 1)}, {"{year}", dateBack(to, 12)}};
  for (const auto& [name, value] : fields) {
    if (size_t at = path.find(name); at != std::string::npos) path.replace(at, std::string_view(name).size(), value);
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  int runs = 15;
  fs::path root = "/tmp/grown-shops";
  std::string work, only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (int64_t n = parseSize(a); n > 0) {
      sizes.push_back(n);
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--root DIR] [--work DIR] [--only PATH] [GOODS…]\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  const fs::path copies = work.empty() ? fs::temp_directory_path() / ("pages-bench-" + std::to_string(::getpid()))
                                       : fs::path(work);

  std::error_code made;
  fs::create_directories(copies, made);
  std::vector<Shop> shops;
  for (int64_t n : sizes) {
    GrownShop spec;
    spec.goods = n;
    auto shared = grownShopFolder(spec, root);
    if (!shared) return 1;
    auto dir = copyShop(*shared, copies / ("shop-" + label(n)));
    if (!dir) return 1;
    auto served = serveShop(dir->string(), "pages-" + label(n));
    if (!served) return 1;
    Shop s;
    s.goods = n;
    s.served = std::move(*served);
    auto category = s.served.program->db().scalar(
        "SELECT category_id FROM goods WHERE tenant_id = 1 AND deleted = 0 AND category_id > 0 "
        "GROUP BY category_id ORDER BY count(*) DESC LIMIT 1");
    if (!category) {
      std::fprintf(stderr, "no goods group: %s\n", category.error().c_str());
      return 1;
    }
    s.category = std::to_string(*category);
    shops.push_back(std::move(s));
  }

  std::printf("%d rounds; every shop served at once, the pages asked in turns; "
              "× = time / time at %s goods in the same round (median, p25-p75)\n",
              runs, label(sizes.front()).c_str());
  std::printf("%-58s %-6s %9s %9s %9s %20s\n", "page", "goods", "bytes", "p50 ms", "p99 ms", "× (p25-p75)");
  for (const char* page : kPages) {
    if (!std::string_view(page).starts_with(only)) continue;
    std::vector<std::vector<double>> ms(shops.size());
    std::vector<size_t> bytes(shops.size());
    for (size_t k = 0; k < shops.size(); ++k) {
      if (shops[k].served.timed(pathOf(shops[k], page), &bytes[k]) < 0) {
        std::fprintf(stderr, "%s at %s goods fails\n", page, label(shops[k].goods).c_str());
        return 1;
      }
    }
    for (int r = 0; r < runs; ++r) {
      // The order turns each round, so no size always goes first.
      for (size_t j = 0; j < shops.size(); ++j) {
        const size_t k = (j + static_cast<size_t>(r)) % shops.size();
        const double t = shops[k].served.timed(pathOf(shops[k], page), &bytes[k]);
        if (t < 0) return 1;
        ms[k].push_back(t);
      }
    }
    for (size_t k = 0; k < shops.size(); ++k) {
      std::printf("%-58s %-6s %9zu %9.2f %9.2f %20s\n", k == 0 ? page : "", label(shops[k].goods).c_str(), bytes[k],
                  percentile(ms[k], 0.5), percentile(ms[k], 0.99), ratioText(ratioOf(ms[k], ms[0])).c_str());
    }
  }
  shops.clear();
  if (work.empty()) fs::remove_all(copies);
  return 0;
}
