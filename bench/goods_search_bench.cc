// The goods-list search over generated catalogues, as the page runs it
// (goodsSearch: the goods index or the scan, whichever is cheaper, then fz
// on the name or contains on barcode and article, at most 500 rows by name,
// then the fuzzy ordering), against the same search without the index
// (every row of the shop tested in name order) and the plain LIKE scan the
// list ran before fz, all in this process on the same database; then the
// searched goods page through the real server, the index's size and what it
// adds to a goods save.
//
// Two catalogues: "phones" (phones and their accessories, a fixed query
// set) and "general" (appliances, tools, tyres, clothes, cosmetics, TVs …,
// with model numbers and names of two to fifteen words, and queries of
// every kind drawn from the catalogue itself, model codes and their
// prefixes among them).
//
//   goods_search_bench              both catalogues at 10k, 100k and 1M goods
//   goods_search_bench 10k 100k     chosen sizes (also plain numbers)
//   goods_search_bench --catalogue general …   one catalogue
//   goods_search_bench --runs 9 …   timed runs of each query (default 15)
//   goods_search_bench --no-http …  only the list queries, not the page
//   goods_search_bench --score …    also the score alone: ns per name
//   goods_search_bench --keep DIR … keep the data folders in DIR
//   goods_search_bench --query Q …  only this query (more than one may be given)
//   goods_search_bench --keep DIR --reuse …  search the catalogues kept in DIR
//                                   again instead of generating them (no
//                                   goods saves: they would change them)
#include <httplib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/program.h"
#include "bench/bench_util.h"
#include "bench/catalogue_names.h"
#include "catalogue/goods.h"
#include "catalogue/goods_list.h"
#include "catalogue/search.h"
#include "catalogue/search_index.h"
#include "catalogue/search_text.h"
#include "core/db.h"
#include "core/http.h"
#include "core/log.h"
#include "core/session_token.h"
#include "core/utf8.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

using Namer = std::string (*)(std::mt19937&, std::string&);

bool generate(db::DB& db, int64_t n, Namer namer) {
  std::mt19937 rng(static_cast<unsigned>(n));
  auto tx = db.begin();
  if (!tx) return false;
  for (int64_t i = 1; i <= n; ++i) {
    std::string article;
    std::string name = namer(rng, article);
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
  std::string kind;
  std::string text;
};

// The kinds of search staff type; "barcode" is filled in per catalogue.
std::vector<Query> phoneQueries(const std::string& barcode) {
  return {
      {"exact", "зарядное"},
      {"exact", "iphone"},
      {"two words", "iphone 13"},
      {"two words", "чехол samsung"},
      {"three words", "чехол iphone силиконовый"},
      {"wrong layout", "шзрщту"},  // iphone on the Russian keys
      {"wrong layout", "xt[jk"},   // чехол on the Latin keys
      {"typo", "samsnug galaxy"},
      {"typo", "наушнеки"},
      {"digits", "4600"},
      {"digits", "256"},
      {"barcode", barcode},
      {"no match", "qwertyzzz"},
      {"no match", "пылесос"},
  };
}

const char* const kKinds[] = {"exact",  "two words", "three words", "wrong layout", "typo",
                              "digits", "model code", "code prefix", "barcode",     "no match"};

std::u32string decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out += fztext::nextChar(s, i);
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) appendUTF8(c, out);
  return out;
}

// The words of a name as staff would type them: lower case, letters and digits.
std::vector<std::u32string> wordsOf(const std::string& name) {
  std::vector<std::u32string> out;
  std::u32string w;
  for (char32_t c : decode(fzNorm(name))) {
    if (fztext::isWordChar(c)) {
      w += c;
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

// The same keys pressed with the other layout on.
std::u32string otherLayout(const std::u32string& w) {
  static const std::u32string latin = U"qwertyuiop[]asdfghjkl;'zxcvbnm,.`";
  static const std::u32string cyrillic = U"йцукенгшщзхъфывапролджэячсмитьбюё";
  std::u32string out;
  for (char32_t c : w) {
    if (size_t i = latin.find(c); i != std::u32string::npos) {
      out += cyrillic[i];
    } else if (size_t k = cyrillic.find(c); k != std::u32string::npos) {
      out += latin[k];
    } else {
      out += c;
    }
  }
  return out;
}

bool hasDigit(const std::u32string& w) {
  return std::any_of(w.begin(), w.end(), [](char32_t c) { return c >= '0' && c <= '9'; });
}

// The model codes of a name as staff copy them from a box: its words of
// ASCII letters and digits with both in them ("KX-4512B", "TW3953EA").
std::vector<std::string> modelCodes(const std::string& name) {
  std::vector<std::string> out;
  std::string w;
  auto flush = [&] {
    const bool letter = std::any_of(w.begin(), w.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    const bool digit = std::any_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (w.size() >= 5 && letter && digit) out.push_back(w);
    w.clear();
  };
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || (c == '-' && !w.empty())) {
      w += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// What is typed of a code before the list shows it: its letters, the dash,
// and two characters more ("KX-45", "TW39").
std::string codePrefix(const std::string& code) {
  size_t at = 0;
  while (at < code.size() && !std::isdigit(static_cast<unsigned char>(code[at]))) ++at;
  return code.substr(0, std::min(code.size() - 1, at + 2));
}

// `perKind` queries of every kind, drawn from the catalogue's own goods.
std::vector<Query> drawnQueries(db::DB& db, int64_t n, int perKind) {
  std::mt19937 rng(static_cast<unsigned>(n) * 7 + 1);
  auto item = [&]() {
    auto row = db.queryRow("SELECT name, barcode FROM goods WHERE id = ?", {static_cast<int64_t>(1 + rng() % n)});
    return row && *row ? std::make_pair((*row)->s(0), (*row)->s(1)) : std::make_pair(std::string(), std::string());
  };
  auto join = [](std::vector<std::u32string> ws) {
    std::string out;
    for (auto& w : ws) out += (out.empty() ? "" : " ") + encode(w);
    return out;
  };
  auto letters = [&](size_t minLength) {
    for (;;) {
      std::vector<std::u32string> ws = wordsOf(item().first);
      std::vector<std::u32string> ok;
      for (auto& w : ws) {
        if (w.size() >= minLength && !hasDigit(w)) ok.push_back(w);
      }
      if (!ok.empty()) return ok[rng() % ok.size()];
    }
  };
  std::vector<Query> out;
  for (const char* kind : kKinds) {
    for (int i = 0; i < perKind; ++i) {
      const std::string k = kind;
      std::string text;
      if (k == "exact") {
        text = encode(letters(3));
      } else if (k == "two words" || k == "three words") {
        const size_t want = k == "two words" ? 2 : 3;
        std::vector<std::u32string> ws;
        while (ws.size() < want) {
          ws = wordsOf(item().first);
          std::sort(ws.begin(), ws.end());
          ws.erase(std::unique(ws.begin(), ws.end()), ws.end());
        }
        std::shuffle(ws.begin(), ws.end(), rng);
        ws.resize(want);
        text = join(ws);
      } else if (k == "wrong layout") {
        text = encode(otherLayout(letters(4)));
      } else if (k == "typo") {
        std::u32string w = letters(5);
        const int edits = w.size() >= 7 ? 2 : 1;
        for (int e = 0; e < edits; ++e) {
          const size_t at = 1 + rng() % (w.size() - 1);
          switch (rng() % 3) {
            case 0: w[at] = w[at] == U'о' ? U'а' : U'о'; break;
            case 1: w.erase(at, 1); break;
            default: w.insert(at, 1, w[at - 1]); break;
          }
        }
        text = encode(w);
      } else if (k == "digits") {
        for (;;) {
          std::vector<std::u32string> ws = wordsOf(item().first);
          std::vector<std::string> runs;
          for (auto& w : ws) {
            std::string d;
            for (char32_t c : w) {
              if (c >= '0' && c <= '9') d += static_cast<char>(c);
            }
            if (d.size() >= 3) runs.push_back(d.substr(0, 3 + rng() % (d.size() - 2)));
          }
          if (!runs.empty()) {
            text = runs[rng() % runs.size()];
            break;
          }
        }
      } else if (k == "model code" || k == "code prefix") {
        std::vector<std::string> codes;
        while (codes.empty()) codes = modelCodes(item().first);
        text = codes[rng() % codes.size()];
        if (k == "code prefix") text = codePrefix(text);
      } else if (k == "barcode") {
        text = item().second;
      } else {
        static const std::u32string kAlphabet = U"бвгджзклмнпрстфхцчшщъьэюяqwxzjkv";
        std::u32string w;
        for (int c = 6 + static_cast<int>(rng() % 4); c > 0; --c) w += kAlphabet[rng() % kAlphabet.size()];
        text = encode(w);
      }
      out.push_back({k, text});
    }
  }
  return out;
}

// The list as the page builds it; with Ignore, every row of the shop is
// tested in name order, as before the index.
std::vector<int64_t> listSearch(db::DB& db, const std::string& q, SearchIndex index) {
  auto list = goodsSearch(db, 1, GoodsDeleted::Hide, q, "", {}, index);
  if (!list) {
    std::fprintf(stderr, "query «%s»: %s\n", q.c_str(), list.error().c_str());
    std::exit(1);
  }
  std::vector<int64_t> ids;
  for (const Goods& g : *list) ids.push_back(g.ID);
  return ids;
}

std::string likePattern(std::string_view text) {
  std::string p = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

// The list as it searched before fz: a plain LIKE on name, barcode and
// article, in name order.
size_t likeSearch(db::DB& db, const std::string& q) {
  const std::string p = likePattern(q);
  auto list = goodsQueryOpt(db, 1, GoodsDeleted::Hide,
                            "(g.name LIKE ? ESCAPE '\\' OR g.barcode LIKE ? ESCAPE '\\' OR g.article LIKE ? ESCAPE '\\')",
                            {p, p, p});
  if (!list) {
    std::fprintf(stderr, "query «%s»: %s\n", q.c_str(), list.error().c_str());
    std::exit(1);
  }
  return list->size();
}

// Milliseconds of three sides run by run, each run in another order (abc,
// bca, cab), after one untimed run of each.
std::array<std::vector<double>, 3> inTurns(int runs, const std::array<std::function<void()>, 3>& sides) {
  for (const auto& f : sides) f();
  std::array<std::vector<double>, 3> ms;
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 3; ++k) {
      const size_t side = static_cast<size_t>((r + k) % 3);
      auto t0 = Clock::now();
      sides[side]();
      ms[side].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  return ms;
}

// Which way the list reads the goods for `q`, and how long deciding took
// (ms, the least of a few): "scan", "ids N" (N candidates fetched by id) or
// "range" (names read in order from a bound).
std::pair<std::string, double> pathOf(db::DB& db, const std::string& q) {
  std::string path;
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    auto b = goodsSearchBound(db, q);
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!b) return {"error", 0};
    switch (b->kind) {
      case GoodsSearchBound::Kind::Scan: path = "scan"; break;
      case GoodsSearchBound::Kind::Ids: path = "ids " + std::to_string(b->ids.size()); break;
      case GoodsSearchBound::Kind::Range: path = "range"; break;
    }
  }
  return {path, best};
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

// ---- what the index costs ----

// The processor time of the calling thread (which runs the writes), so a
// loaded machine's waits do not count.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Bytes of the goods table with its indexes, and of the search's index.
void storage(db::DB& db, int64_t n) {
  auto bytes = [&](const std::string& where) -> double {
    auto v = db.scalar("SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name IN (" + where + ")");
    return v ? static_cast<double>(*v) : 0;
  };
  const double goods = bytes("SELECT name FROM sqlite_master WHERE tbl_name = 'goods' AND type IN ('table', 'index')");
  const double words = bytes("'goods_words'");
  const double terms = bytes("SELECT name FROM sqlite_master WHERE name GLOB 'goods_fts_*'");
  auto vocab = db.scalar("SELECT count(*) FROM goods_words");
  const auto per = static_cast<double>(n);
  std::printf(
      "  storage per goods item: goods and its indexes %.0f B; index %.0f B (goods_fts %.0f B, "
      "goods_words %.0f B, %lld words)\n",
      goods / per, (words + terms) / per, terms / per, words / per, vocab ? static_cast<long long>(*vocab) : 0LL);
}

// A goods save with and without the index's triggers, in turns: renaming
// an item and adding one, each in a transaction of its own as the card
// saves, and adding many in one transaction as the imports do.
void writeCost(db::DB& db, int64_t n, Namer namer) {
  std::vector<std::pair<std::string, std::string>> triggers;
  (void)db.each("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'goods_terms_%'", {},
                [&](const db::Row& r) {
                  triggers.emplace_back(r.s(0), r.s(1));
                  return true;
                });
  std::mt19937 rng(99);
  int64_t next = n + 1;
  constexpr int kSaves = 100, kBulk = 2000, kRounds = 6;
  std::vector<double> rename[2], insert[2], bulk[2], cpu[6];
  auto add = [&](db::Execer& ex) {
    std::string article;
    std::string name = namer(rng, article);
    const int64_t id = next++;
    return must(ex, "INSERT INTO goods(uuid, tenant_id, name, article, barcode) VALUES (?, 1, ?, ?, ?)",
                {"bench-" + std::to_string(id), name, article, ean13("200", id)});
  };
  for (int round = 0; round < kRounds; ++round) {
    const int with = round % 2 == 0 ? 1 : 0;
    // The triggers are there at the start.
    for (const auto& [name, sql] : triggers) {
      if (round > 0 && !must(db, with ? sql : "DROP TRIGGER " + name)) std::exit(1);
    }
    auto t0 = Clock::now();
    const double c0 = threadCpuMs();
    for (int i = 0; i < kSaves; ++i) {
      std::string article;
      std::string name = namer(rng, article);
      auto st = db::inTx(db, [&](db::Tx& tx) -> Status {
        // Each side renames goods of its own half: the full-text table may
        // only be told to forget what it was given.
        const int64_t half = std::max<int64_t>(1, n / 2);
        return must(tx, "UPDATE goods SET name = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                    {name, static_cast<int64_t>(1 + rng() % half) + (with ? 0 : half)})
                   ? Status()
                   : Error::internal("rename");
      });
      if (!st) std::exit(1);
    }
    auto t1 = Clock::now();
    const double c1 = threadCpuMs();
    for (int i = 0; i < kSaves; ++i) {
      auto st = db::inTx(db, [&](db::Tx& tx) -> Status { return add(tx) ? Status() : Error::internal("insert"); });
      if (!st) std::exit(1);
    }
    auto t2 = Clock::now();
    const double c2 = threadCpuMs();
    auto st = db::inTx(db, [&](db::Tx& tx) -> Status {
      for (int i = 0; i < kBulk; ++i) {
        if (!add(tx)) return Error::internal("insert");
      }
      return {};
    });
    if (!st) std::exit(1);
    auto t3 = Clock::now();
    const double c3 = threadCpuMs();
    auto us = [](auto a, auto b, int count) {
      return std::chrono::duration<double, std::micro>(b - a).count() / count;
    };
    rename[with].push_back(us(t0, t1, kSaves));
    insert[with].push_back(us(t1, t2, kSaves));
    bulk[with].push_back(us(t2, t3, kBulk));
    cpu[with].push_back((c1 - c0) * 1000 / kSaves);
    cpu[with + 2].push_back((c2 - c1) * 1000 / kSaves);
    cpu[with + 4].push_back((c3 - c2) * 1000 / kBulk);
  }
  auto line = [](const char* what, const std::vector<double>& a, const std::vector<double>& b) {
    std::printf("  %-36s %8.1f µs with the index, %8.1f without (+%.1f µs, rounds %.1f-%.1f / %.1f-%.1f)\n", what,
                rankPercentile(a, 0.5), rankPercentile(b, 0.5), rankPercentile(a, 0.5) - rankPercentile(b, 0.5),
                *std::min_element(a.begin(), a.end()), *std::max_element(a.begin(), a.end()),
                *std::min_element(b.begin(), b.end()), *std::max_element(b.begin(), b.end()));
  };
  line("rename, a transaction each", rename[1], rename[0]);
  line("  processor time of it", cpu[1], cpu[0]);
  line("new goods item, a transaction each", insert[1], insert[0]);
  line("  processor time of it", cpu[3], cpu[2]);
  line("new goods item, 2000 in a transaction", bulk[1], bulk[0]);
  line("  processor time of it", cpu[5], cpu[4]);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  int runs = 15;
  bool http = true;
  bool scoreAlone = false;
  bool reuse = false;
  std::string keep;
  std::vector<std::string> catalogues;
  std::vector<Query> asked;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (a == "--catalogue" && i + 1 < argc) {
      catalogues.push_back(argv[++i]);
    } else if (a == "--no-http") {
      http = false;
    } else if (a == "--score") {
      scoreAlone = true;
    } else if (a == "--reuse") {
      reuse = true;
    } else if (a == "--query" && i + 1 < argc) {
      asked.push_back({"asked", argv[++i]});
    } else if (int64_t n = parseSize(a); n > 0) {
      sizes.push_back(n);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--catalogue phones|general] [--runs N] [--no-http] [--score] [--query Q] [--keep DIR [--reuse]] "
                   "[SIZE…]   "
                   "(SIZE: 10k, 100k, 1m, 5000)\n",
                   argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  if (catalogues.empty()) catalogues = {"phones", "general"};
  if (reuse && keep.empty()) {
    std::fprintf(stderr, "--reuse searches the catalogues --keep keeps\n");
    return 2;
  }

  namespace fs = std::filesystem;
  fs::path root =
      keep.empty() ? fs::temp_directory_path() / ("goods-bench-" + std::to_string(::getpid())) : fs::path(keep);
  std::printf("times in ms; list: p50 of %d runs per query (a third at 1M): as the page searches, the scan without "
              "the index and the plain LIKE scan, in turns; page: GET /goods?q= through the server\n",
              runs);
  bool allMet = true;
  for (const std::string& catalogue : catalogues) {
    const bool general = catalogue == "general";
    if (!general && catalogue != "phones") {
      std::fprintf(stderr, "no catalogue %s\n", catalogue.c_str());
      return 2;
    }
    const Namer namer = general ? static_cast<Namer>(generalName) : static_cast<Namer>(itemName);
  for (int64_t n : sizes) {
    const fs::path dir = root / (catalogue + "-" + label(n));
    // A kept catalogue of this size is searched again as it is.
    const bool reused = reuse && fs::exists(dir / "point.db");
    if (!reused) fs::remove_all(dir);
    auto opened = Program::open(dir.string(), Mode::Main);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    Program& program = **opened;
    db::DB& db = program.db();
    auto t0 = Clock::now();
    if (!reused && !generate(db, n, namer)) return 1;
    // The generated catalogue into the database file, as a shop's settled
    // data is: readers would otherwise look every page up in a large WAL.
    // No ANALYZE: the program never runs it, so neither does this.
    (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const double genSec = std::chrono::duration<double>(Clock::now() - t0).count();
    auto barcode = db.queryRow("SELECT barcode FROM goods WHERE id = ?", {n / 2});
    const int r = n >= 1000000 ? std::max(1, runs / 3) : runs;
    const std::vector<Query> qs =
        !asked.empty() ? asked
        : general      ? drawnQueries(db, n, 4)
                       : phoneQueries(barcode && *barcode ? (*barcode)->s(0) : "2000000000176");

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
        std::printf("  %-13s %-26s %8.1f ns  %ld matches\n", q.kind.c_str(), q.text.c_str(),
                    *std::min_element(ms.begin(), ms.end()) * 1e6 / static_cast<double>(names.size()), hits);
      }
    }
    std::printf("\n%s: %s goods (%s in %.1f s)\n", catalogue.c_str(), label(n).c_str(),
                reused ? "kept, opened" : "generated", genSec);
    storage(db, n);
    std::printf("  %-13s %-26s %9s %9s %9s %18s %18s %6s %6s  %s\n", "kind", "query", "list p50", "scan p50",
                "like p50", "list/scan (p25-p75)", "list/like (p25-p75)", "rows", "like", "path (deciding ms)");
    std::vector<double> listAll, scanAll, likeAll;
    std::map<std::string, std::vector<double>> listByKind;
    // Every query is held to the targets: its list p99 within the size's,
    // and its list no slower than the plain LIKE scan (the median of their
    // paired ratios at most 1).
    const double target = n >= 1000000 ? 200 : n >= 100000 ? 30 : 0;
    std::vector<std::string> missed;
    for (const Query& q : qs) {
      std::vector<int64_t> with, without;
      size_t liked = 0;
      // Run by run, so the machine's load falls on all three alike.
      const auto t = inTurns(r, {[&] { with = listSearch(db, q.text, SearchIndex::Use); },
                                 [&] { without = listSearch(db, q.text, SearchIndex::Ignore); },
                                 [&] { liked = likeSearch(db, q.text); }});
      if (with != without) {
        std::fprintf(stderr, "query «%s»: the index changed what is found (%zu goods, %zu without it)\n",
                     q.text.c_str(), with.size(), without.size());
        return 1;
      }
      listAll.insert(listAll.end(), t[0].begin(), t[0].end());
      scanAll.insert(scanAll.end(), t[1].begin(), t[1].end());
      likeAll.insert(likeAll.end(), t[2].begin(), t[2].end());
      auto& byKind = listByKind[q.kind];
      byKind.insert(byKind.end(), t[0].begin(), t[0].end());
      const auto [path, deciding] = pathOf(db, q.text);
      const Ratio toLike = ratioOf(t[0], t[2]);
      const double p99 = rankPercentile(t[0], 0.99);
      std::string miss;
      if (toLike.p50 > 1) miss = "slower than LIKE";
      if (target > 0 && p99 > target) miss += std::string(miss.empty() ? "" : ", ") + "p99 over target";
      std::printf("  %-13s %-26s %9.2f %9.2f %9.2f %18s %18s %6zu %6zu  %s (%.2f)%s%s\n", q.kind.c_str(),
                  q.text.c_str(), rankPercentile(t[0], 0.5), rankPercentile(t[1], 0.5), rankPercentile(t[2], 0.5),
                  ratioText(ratioOf(t[0], t[1])).c_str(), ratioText(toLike).c_str(), with.size(), liked, path.c_str(),
                  deciding, miss.empty() ? "" : "  MISSED: ", miss.c_str());
      if (!miss.empty()) missed.push_back(q.kind + " «" + q.text + "» (" + miss + ")");
    }
    std::printf("  all queries: list p50 %.2f p99 %.2f, scan p50 %.2f p99 %.2f, like p50 %.2f p99 %.2f\n",
                rankPercentile(listAll, 0.5), rankPercentile(listAll, 0.99), rankPercentile(scanAll, 0.5),
                rankPercentile(scanAll, 0.99), rankPercentile(likeAll, 0.5), rankPercentile(likeAll, 0.99));
    std::printf("  list/scan %s (min-max %.2f-%.2f), list/like %s, scan/like %s\n",
                ratioText(ratioOf(listAll, scanAll)).c_str(), ratioOf(listAll, scanAll).min,
                ratioOf(listAll, scanAll).max, ratioText(ratioOf(listAll, likeAll)).c_str(),
                ratioText(ratioOf(scanAll, likeAll)).c_str());
    double worstList = 0;
    std::string worstKind;
    std::printf("  list p99 by kind:");
    for (const char* kind : kKinds) {
      if (!listByKind.count(kind)) continue;
      const double p99 = rankPercentile(listByKind[kind], 0.99);
      std::printf(" %s %.1f;", kind, p99);
      if (p99 > worstList) worstList = p99, worstKind = kind;
    }
    std::printf("\n");
    if (target > 0) {
      std::printf("  worst kind's list p99 %.2f (%s; target ≤ %.0f at %s)\n", worstList, worstKind.c_str(), target,
                  label(n).c_str());
    }
    std::printf("  every query's list no slower than LIKE%s: %s\n",
                target > 0 ? (" and its p99 ≤ " + std::to_string(static_cast<int>(target))).c_str() : "",
                missed.empty() ? "met" : "missed by");
    for (const std::string& m : missed) std::printf("    %s\n", m.c_str());
    allMet &= missed.empty();

    if (http) {
      if (Status st = program.listen("127.0.0.1:0"); !st) {
        std::fprintf(stderr, "listen: %s\n", st.error().c_str());
        return 1;
      }
      program.buildRoutes();
      const int port = program.server().port();
      auto admin = db.scalar("SELECT id FROM users WHERE login = 'admin'");
      const std::string token = "bench-" + std::to_string(n);
      if (!admin || !db.exec("INSERT INTO sessions(token, user_id) VALUES (?, ?)", {sessionDigest(token), *admin})) {
        std::fprintf(stderr, "no session\n");
        return 1;
      }
      Served served(program);
      httplib::Client cli("127.0.0.1", port);
      cli.set_tcp_nodelay(true);
      cli.set_keep_alive(true);
      const httplib::Headers cookie = {{"Cookie", "zazaviruvuz=" + token}};
      for (int i = 0; i < 200 && !cli.Get("/focus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

      std::map<std::string, std::vector<double>> byKind;
      std::vector<std::string> order;
      std::vector<Query> pages = qs;
      pages.insert(pages.begin(), Query{"no search", ""});
      for (const Query& q : pages) {
        const std::string path =
            q.text.empty() ? "/goods" : "/goods?q=" + httplib::detail::encode_query_param(q.text);
        auto ms = timed(
            [&] {
              auto res = cli.Get(path, cookie);
              if (!res || res->status != 200) {
                std::fprintf(stderr, "GET %s: %d\n", path.c_str(), res ? res->status : -1);
                std::exit(1);
              }
            },
            r);
        if (!byKind.count(q.kind)) order.push_back(q.kind);
        auto& v = byKind[q.kind];
        v.insert(v.end(), ms.begin(), ms.end());
      }
      std::printf("  page          %9s %9s\n", "p50", "p99");
      double worst = 0;
      for (const std::string& kind : order) {
        const double p99 = rankPercentile(byKind[kind], 0.99);
        if (kind != "no search") worst = std::max(worst, p99);
        std::printf("  %-13s %9.2f %9.2f\n", kind.c_str(), rankPercentile(byKind[kind], 0.5), p99);
      }
      std::printf("  worst kind's page p99 %.2f", worst);
      if (target > 0) {
        std::printf(" (target ≤ %.0f at %s: %s)", target, label(n).c_str(), worst <= target ? "met" : "missed");
        allMet &= worst <= target;
      }
      std::printf("\n");
    }
    if (!reused) writeCost(db, n, namer);
    std::fflush(stdout);
    opened->reset();
    logClose();
    if (keep.empty()) fs::remove_all(dir);
  }
  }
  if (keep.empty()) fs::remove_all(root);
  std::printf("\n%s\n", allMet ? "all targets met" : "some targets missed");
  return 0;
}
