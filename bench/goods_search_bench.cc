// The goods-list search over generated catalogues: the list's own query
// (fz on the name, or contains on barcode and article, at most 500 rows by
// name, then the fuzzy ordering) against the plain search it stands for,
// LIKE '%q%' on name, barcode and article, both in this process on the same
// database; then the searched goods page through the real server.
//
//   goods_search_bench              10k, 100k and 1M goods
//   goods_search_bench 10k 100k     chosen sizes (also plain numbers)
//   goods_search_bench --runs 9 …   timed runs of each query (default 15)
//   goods_search_bench --no-http …  only the list queries, not the page
//   goods_search_bench --score …    also the score alone: ns per name
//   goods_search_bench --keep DIR … keep the data folders in DIR
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/program.h"
#include "bench/bench_util.h"
#include "catalogue/goods.h"
#include "catalogue/search.h"
#include "core/db.h"
#include "core/http.h"
#include "core/log.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

// ---- catalogue generator ----

struct Line {
  const char* kind;                 // what the item is
  std::vector<const char*> brands;  // who makes it
  std::vector<const char*> models;
  std::vector<const char*> extras;  // memory, length, power …
};

const std::vector<Line>& lines() {
  static const std::vector<Line> l = {
      {"Смартфон", {"Apple"}, {"iPhone 11", "iPhone 12", "iPhone 12 mini", "iPhone 13", "iPhone 13 Pro", "iPhone 14",
                               "iPhone 14 Pro Max", "iPhone 15", "iPhone 15 Pro", "iPhone SE 2022"},
       {"64 ГБ", "128 ГБ", "256 ГБ", "512 ГБ"}},
      {"Смартфон", {"Samsung"}, {"Galaxy S21", "Galaxy S22 Ultra", "Galaxy S23", "Galaxy S24+", "Galaxy A34",
                                 "Galaxy A54", "Galaxy A15", "Galaxy Z Flip5", "Galaxy Note 20"},
       {"128 ГБ", "256 ГБ", "8/256 ГБ", "12/512 ГБ"}},
      {"Смартфон", {"Xiaomi", "Redmi", "POCO"}, {"Redmi Note 12", "Redmi Note 12 Pro", "Redmi 13C", "Poco X6 Pro",
                                                 "Xiaomi 13T", "Xiaomi 14", "Redmi A3"},
       {"4/128 ГБ", "6/128 ГБ", "8/256 ГБ"}},
      {"Смартфон", {"Honor", "Realme", "Tecno", "Infinix"}, {"Honor 90", "Honor X8b", "Realme C55", "Realme 11 Pro",
                                                            "Tecno Spark 20", "Infinix Hot 40"},
       {"128 ГБ", "256 ГБ"}},
      {"Чехол", {"Apple", "Samsung", "Xiaomi", "Deppa", "Uniq"}, {"для iPhone 13", "для iPhone 14 Pro", "для iPhone 15",
                                                               "для Galaxy S23", "для Galaxy A54", "для Redmi Note 12"},
       {"силиконовый", "кожаный", "книжка", "прозрачный", "MagSafe"}},
      {"Защитное стекло", {"Deppa", "Red Line", "Borasco"}, {"для iPhone 12", "для iPhone 13", "для iPhone 15 Pro",
                                                             "для Galaxy S24", "для Redmi 13C"},
       {"9H", "полный клей", "матовое"}},
      {"Кабель", {"Baseus", "Anker", "Ugreen", "Hoco"}, {"USB-C – USB-C", "USB-A – Lightning", "USB-C – Lightning",
                                                         "USB-A – micro USB"},
       {"1 м", "2 м", "0,25 м", "60 Вт", "100 Вт"}},
      {"Зарядное устройство", {"Apple", "Samsung", "Baseus", "Anker"}, {"20W USB-C", "25W PD", "65W GaN", "2 порта"},
       {"белое", "чёрное"}},
      {"Наушники", {"Apple", "Samsung", "JBL", "Sony", "Xiaomi"}, {"AirPods 2", "AirPods Pro 2", "Galaxy Buds2 Pro",
                                                                 "Tune 510BT", "WH-1000XM5", "Redmi Buds 4"},
       {"белые", "чёрные", "синие"}},
      {"Аккумулятор внешний", {"Xiaomi", "Baseus", "Anker"}, {"10000 мАч", "20000 мАч", "4600 мАч"},
       {"22,5 Вт", "PD 20W"}},
      {"Ноутбук", {"Apple", "Lenovo", "ASUS", "Huawei"}, {"MacBook Air M2", "MacBook Pro 14 M3", "IdeaPad 3",
                                                          "VivoBook 15", "MateBook D 16"},
       {"8/256 ГБ", "16/512 ГБ"}},
  };
  return l;
}

const std::vector<const char*> kColors = {"чёрный", "белый", "синий", "красный", "Midnight", "Starlight",
                                          "Graphite", "зелёный", "фиолетовый", "серый"};

std::string itemName(std::mt19937& rng, std::string& article) {
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  const Line& l = pick(lines());
  std::string name = l.kind;
  name += ' ';
  name += pick(l.brands);
  name += ' ';
  name += pick(l.models);
  name += ' ';
  name += pick(l.extras);
  if (rng() % 2) {
    name += ' ';
    name += pick(kColors);
  }
  if (rng() % 4 == 0) name += " (б/у)";
  article = std::string(pick(l.brands)).substr(0, 2) + "-" + std::to_string(rng() % 100000);
  return name;
}

bool generate(db::DB& db, int64_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  auto tx = db.begin();
  if (!tx) return false;
  for (int64_t i = 1; i <= n; ++i) {
    std::string article;
    std::string name = itemName(rng, article);
    // Some items carry a supplier barcode, the rest an in-store one.
    std::string barcode = rng() % 3 ? ean13("200", i) : ean13("460", rng() % 1000000000);
    auto r = tx->exec(
        "INSERT INTO goods(uuid, tenant_id, name, article, barcode, price, qty, condition) "
        "VALUES (?, 1, ?, ?, ?, ?, ?, ?)",
        {"bench-" + std::to_string(i), name, article, barcode, static_cast<int64_t>(rng() % 20000000),
         static_cast<int64_t>(rng() % 5) * 1000, rng() % 4 ? "new" : "used"});
    if (!r) {
      std::fprintf(stderr, "insert: %s\n", r.error().c_str());
      return false;
    }
  }
  return tx->commit().ok();
}

// ---- the searches ----

struct Query {
  const char* kind;
  std::string text;
};

// The kinds of search staff type; "one barcode" is filled in per catalogue.
std::vector<Query> queries(const std::string& barcode) {
  return {
      {"exact word", "зарядное"},
      {"exact word", "iphone"},
      {"two words", "iphone 13"},
      {"two words", "чехол samsung"},
      {"wrong layout", "шзрщту"},  // iphone on the Russian keys
      {"wrong layout", "xt[jk"},   // чехол on the Latin keys
      {"typo", "samsnug galaxy"},
      {"typo", "наушнеки"},
      {"digits", "4600"},
      {"digits", "256"},
      {"one barcode", barcode},
      {"no match", "qwertyzzz"},
      {"no match", "пылесос"},
  };
}

std::string likePattern(std::string_view text) {
  std::string p = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

// The goods list's search, as the page runs it.
size_t fuzzySearch(db::DB& db, const std::string& q) {
  auto list = goodsQueryOpt(
      db, 1, GoodsDeleted::Hide,
      "(fz(g.name, ?) > 0 OR contains(g.barcode, g.article, ?))", {q, q});
  if (!list) {
    std::fprintf(stderr, "query: %s\n", list.error().c_str());
    std::exit(1);
  }
  fzSortGoods(*list, q);
  return list->size();
}

// The same list with a plain LIKE scan of the name, barcode and article.
size_t likeSearch(db::DB& db, const std::string& q) {
  auto list = goodsQueryOpt(
      db, 1, GoodsDeleted::Hide,
      "(g.name LIKE ? ESCAPE '\\' OR g.barcode LIKE ? ESCAPE '\\' OR g.article LIKE ? ESCAPE '\\')",
      {likePattern(q), likePattern(q), likePattern(q)});
  if (!list) {
    std::fprintf(stderr, "query: %s\n", list.error().c_str());
    std::exit(1);
  }
  return list->size();
}

// The sample nearest to the share `q` of the way through the sorted runs.
double rankPercentile(std::vector<double> ms, double q) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
  return ms[std::min(i, ms.size() - 1)];
}

template <class F>
std::vector<double> timed(F&& run, int runs) {
  run();  // warm-up
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

// ---- the page through the real server ----

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  int runs = 15;
  bool http = true;
  bool scoreAlone = false;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (a == "--no-http") {
      http = false;
    } else if (a == "--score") {
      scoreAlone = true;
    } else if (int64_t n = parseSize(a); n > 0) {
      sizes.push_back(n);
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--no-http] [--score] [--keep DIR] [SIZE…]   (SIZE: 10k, 100k, 1m, 5000)\n",
                   argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};

  namespace fs = std::filesystem;
  fs::path root = keep.empty() ? fs::temp_directory_path() / ("goods-bench-" + std::to_string(::getpid())) : fs::path(keep);
  std::printf("times in ms; list: p50 of %d runs per query (a third at 1M); page: GET /goods?q= through the server\n",
              runs);
  bool allMet = true;
  for (int64_t n : sizes) {
    const fs::path dir = root / ("goods-" + label(n));
    fs::remove_all(dir);
    auto opened = Program::open(dir.string(), Mode::Main);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    Program& program = **opened;
    db::DB& db = program.db();
    auto t0 = Clock::now();
    if (!generate(db, n)) return 1;
    (void)db.exec("ANALYZE");
    // The generated catalogue into the database file, as a shop's settled
    // data is: readers would otherwise look every page up in a large WAL.
    (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const double genSec = std::chrono::duration<double>(Clock::now() - t0).count();
    auto barcode = db.queryRow("SELECT barcode FROM goods WHERE id = ?", {n / 2});
    const std::vector<Query> qs = queries(barcode && *barcode ? (*barcode)->s(0) : "2000000000176");

    const int r = n >= 1000000 ? std::max(1, runs / 3) : runs;
    if (scoreAlone) {
      std::vector<std::string> names;
      (void)db.each("SELECT name FROM goods", {}, [&](const db::Row& row) {
        names.push_back(row.s(0));
        return true;
      });
      std::printf("\n%s names, the score alone (ns per name, best of %d):\n", label(n).c_str(), r);
      for (const Query& q : qs) {
        long hits = 0;
        auto ms = timed(
            [&] {
              hits = 0;
              for (const std::string& name : names) hits += fzScore(name, q.text) > 0;
            },
            r);
        std::printf("  %-13s %-16s %8.1f ns  %ld matches\n", q.kind, q.text.c_str(),
                    *std::min_element(ms.begin(), ms.end()) * 1e6 / static_cast<double>(names.size()), hits);
      }
    }
    std::printf("\n%s goods (generated in %.1f s)\n", label(n).c_str(), genSec);
    std::printf("  %-13s %-16s %9s %9s %18s %11s\n", "kind", "query", "fz p50", "like p50", "fz/like (p25-p75)",
                "rows fz/like");
    std::vector<double> fzAll, likeAll;
    Ratio worst;
    std::string worstQuery;
    for (const Query& q : qs) {
      size_t fzRows = 0, likeRows = 0;
      // Run by run, so the machine's load falls on both alike.
      Alternated t = alternate(
          r, [&] { fzRows = fuzzySearch(db, q.text); }, [&] { likeRows = likeSearch(db, q.text); });
      const Ratio ratio = ratioOf(t.a, t.b);
      if (ratio.p50 > worst.p50) worst = ratio, worstQuery = q.text;
      fzAll.insert(fzAll.end(), t.a.begin(), t.a.end());
      likeAll.insert(likeAll.end(), t.b.begin(), t.b.end());
      std::printf("  %-13s %-16s %9.2f %9.2f %18s %6zu/%zu\n", q.kind, q.text.c_str(), rankPercentile(t.a, 0.5),
                  rankPercentile(t.b, 0.5), ratioText(ratio).c_str(), fzRows, likeRows);
    }
    const Ratio pooled = ratioOf(fzAll, likeAll);
    std::printf("  all queries: fz p50 %.2f p99 %.2f, like p50 %.2f p99 %.2f; fz/like %s, worst query %s %s "
                "(target ≤ 2: %s)\n",
                rankPercentile(fzAll, 0.5), rankPercentile(fzAll, 0.99), rankPercentile(likeAll, 0.5),
                rankPercentile(likeAll, 0.99), ratioText(pooled).c_str(), worstQuery.c_str(),
                ratioText(worst).c_str(), worst.p50 <= 2 ? "met" : "missed");
    allMet &= worst.p50 <= 2;

    if (http) {
      if (Status st = program.listen("127.0.0.1:0"); !st) {
        std::fprintf(stderr, "listen: %s\n", st.error().c_str());
        return 1;
      }
      program.buildRoutes();
      const int port = program.server().port();
      auto admin = db.scalar("SELECT id FROM users WHERE login = 'admin'");
      const std::string token = "bench-" + std::to_string(n);
      if (!admin || !db.exec("INSERT INTO sessions(token, user_id) VALUES (?, ?)", {token, *admin})) {
        std::fprintf(stderr, "no session\n");
        return 1;
      }
      Served served(program);
      httplib::Client cli("127.0.0.1", port);
      cli.set_tcp_nodelay(true);
      cli.set_keep_alive(true);
      const httplib::Headers cookie = {{"Cookie", "zazaviruvuz=" + token}};
      for (int i = 0; i < 200 && !cli.Get("/focus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

      std::printf("  page          %-16s %9s %9s %9s\n", "query", "p50", "p99", "bytes");
      std::vector<double> all;
      std::vector<Query> pages = qs;
      pages.insert(pages.begin(), Query{"no search", ""});
      for (const Query& q : pages) {
        size_t bytes = 0;
        const std::string path =
            q.text.empty() ? "/goods" : "/goods?q=" + httplib::detail::encode_query_param(q.text);
        auto ms = timed(
            [&] {
              auto res = cli.Get(path, cookie);
              if (!res || res->status != 200) {
                std::fprintf(stderr, "GET %s: %d\n", path.c_str(), res ? res->status : -1);
                std::exit(1);
              }
              bytes = res->body.size();
            },
            r);
        if (!q.text.empty()) all.insert(all.end(), ms.begin(), ms.end());
        std::printf("  %-13s %-16s %9.2f %9.2f %9zu\n", q.kind, q.text.c_str(), rankPercentile(ms, 0.5),
                    rankPercentile(ms, 0.99), bytes);
      }
      const double p99 = rankPercentile(all, 0.99);
      std::printf("  all pages: p50 %.2f p99 %.2f", rankPercentile(all, 0.5), p99);
      if (n == 100000) {
        std::printf(" (target p99 ≤ 50 at 100k: %s)", p99 <= 50 ? "met" : "missed");
        allMet &= p99 <= 50;
      }
      std::printf("\n");
    }
    std::fflush(stdout);
    opened->reset();
    logClose();
    if (keep.empty()) fs::remove_all(dir);
  }
  if (keep.empty()) fs::remove_all(root);
  std::printf("\n%s\n", allMet ? "all targets met" : "some targets missed");
  return 0;
}
