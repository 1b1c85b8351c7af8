// The goods-list search over generated catalogues: the list's own query
// (fz on the name, or LIKE on barcode and article, at most 500 rows by name,
// then the fuzzy ordering) against the same query with a plain LIKE on the
// name in place of fz, both in this process on the same database.
//
//   goods_search_bench              10k, 100k and 1M goods
//   goods_search_bench 10k 100k     chosen sizes (also plain numbers)
//   goods_search_bench --runs 9 …   timed runs of each query (default 15)
//   goods_search_bench --keep DIR … keep the databases in DIR
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "catalogue/goods.h"
#include "catalogue/search.h"
#include "core/db.h"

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
  if (!tx->exec("INSERT OR IGNORE INTO tenants(id, name) VALUES (1, 'Бенчмарк')")) return false;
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

const std::vector<const char*> kQueries = {
    "iphone 13",         // plain words
    "13 iphone pro",     // any order
    "чехол samsung",     // Cyrillic and Latin
    "шзрщту",            // iphone on the Russian keys
    "xt[jk",             // чехол on the Latin keys
    "samsnug galaxy",    // a typo
    "зарядное",          // one long word
    "redmi note 12 pro", // many words
    "4600",              // a code: barcodes, articles and names
    "кабель usb-c",      //
    "qwertyzzz",         // nothing
};

std::string contains(std::string_view text) {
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
      "(fz(g.name, ?) > 0 OR g.barcode LIKE ? ESCAPE '\\' OR g.article LIKE ? ESCAPE '\\')",
      {q, contains(q), contains(q)});
  if (!list) {
    std::fprintf(stderr, "query: %s\n", list.error().c_str());
    std::exit(1);
  }
  fzSortGoods(*list, q);
  return list->size();
}

// The same list with a plain LIKE scan of the name.
size_t likeSearch(db::DB& db, const std::string& q) {
  auto list = goodsQueryOpt(
      db, 1, GoodsDeleted::Hide,
      "(g.name LIKE ? ESCAPE '\\' OR g.barcode LIKE ? ESCAPE '\\' OR g.article LIKE ? ESCAPE '\\')",
      {contains(q), contains(q), contains(q)});
  if (!list) {
    std::fprintf(stderr, "query: %s\n", list.error().c_str());
    std::exit(1);
  }
  return list->size();
}

struct Stats {
  double p50 = 0, p99 = 0;
};

Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(i, ms.size() - 1)];
  };
  return {at(0.50), at(0.99)};
}

template <class F>
std::vector<double> timeQueries(F&& search, int runs, std::vector<size_t>& found) {
  std::vector<double> ms;
  found.clear();
  for (const char* q : kQueries) {
    size_t n = search(q);  // warm-up, and the result size
    found.push_back(n);
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      search(q);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  return ms;
}

int64_t parseSize(std::string s) {
  int64_t mult = 1;
  if (!s.empty() && (s.back() == 'k' || s.back() == 'K')) mult = 1000, s.pop_back();
  else if (!s.empty() && (s.back() == 'm' || s.back() == 'M')) mult = 1000000, s.pop_back();
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end || v <= 0) return 0;
  return v * mult;
}

std::string label(int64_t n) {
  if (n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
  if (n % 1000 == 0) return std::to_string(n / 1000) + "k";
  return std::to_string(n);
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
      std::fprintf(stderr, "usage: %s [--runs N] [--keep DIR] [SIZE…]   (SIZE: 10k, 100k, 1m, 5000)\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};

  registerSearch();
  namespace fs = std::filesystem;
  fs::path dir = keep.empty() ? fs::temp_directory_path() / ("goods-bench-" + std::to_string(::getpid())) : fs::path(keep);
  fs::create_directories(dir);

  std::printf("%zu queries × %d runs each; times in ms\n\n", kQueries.size(), runs);
  std::printf("%-6s %10s %10s %10s %10s %8s %10s\n", "goods", "fz p50", "fz p99", "like p50", "like p99",
              "p50 ×", "generate");
  for (int64_t n : sizes) {
    fs::path file = dir / ("goods-" + label(n) + ".db");
    fs::remove(file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    auto db = db::DB::open(file.string());
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().c_str());
      return 1;
    }
    if (Status st = (*db)->migrate(); !st) {
      std::fprintf(stderr, "migrate: %s\n", st.error().c_str());
      return 1;
    }
    auto t0 = Clock::now();
    if (!generate(**db, n)) return 1;
    double genSec = std::chrono::duration<double>(Clock::now() - t0).count();

    std::vector<size_t> fuzzyFound, likeFound;
    int r = n >= 1000000 ? std::max(1, runs / 3) : runs;
    Stats fz = stats(timeQueries([&](const std::string& q) { return fuzzySearch(**db, q); }, r, fuzzyFound));
    Stats like = stats(timeQueries([&](const std::string& q) { return likeSearch(**db, q); }, r, likeFound));
    std::printf("%-6s %10.2f %10.2f %10.2f %10.2f %8.1f %9.1fs\n", label(n).c_str(), fz.p50, fz.p99, like.p50,
                like.p99, like.p50 > 0 ? fz.p50 / like.p50 : 0.0, genSec);
    std::printf("       rows found (fz / like):");
    for (size_t i = 0; i < kQueries.size(); ++i) std::printf(" %zu/%zu", fuzzyFound[i], likeFound[i]);
    std::printf("\n");
    std::fflush(stdout);
    (*db)->close();
    if (keep.empty()) {
      fs::remove(file);
      fs::remove(file.string() + "-wal");
      fs::remove(file.string() + "-shm");
    }
  }
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
