// The fast fuzzy score against its frozen slow copy (search_reference.h) on
// many random names and queries: Cyrillic, Latin, digits and codes, queries
// typed on the other keyboard layout, typos, odd Unicode and broken UTF-8.
// Any difference is a changed search result. Then the goods list over
// random catalogues, with the goods index and without it: the same goods
// in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <set>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/goods.h"
#include "catalogue/goods_list.h"
#include "catalogue/search_index.h"
#include "catalogue/search.h"
#include "catalogue/search_reference.h"
#include "catalogue/search_text.h"
#include "core/db.h"
#include "harness/harness.h"

namespace {

// ---- random names and queries ----

const std::vector<std::string> kWords = {
    // goods words, both scripts, with ё and capitals
    "Смартфон", "чехол", "Защитное", "стекло", "Кабель", "зарядное", "устройство", "наушники",
    "Аккумулятор", "внешний", "ноутбук", "чёрный", "белый", "зелёный", "Ёлка", "ЁЖИК", "книжка",
    "силиконовый", "прозрачный", "для", "новый", "б/у", "Apple", "iPhone", "Samsung", "Galaxy",
    "Xiaomi", "Redmi", "Note", "Pro", "Max", "mini", "USB-C", "Lightning", "MagSafe", "AirPods",
    "Buds", "MacBook", "Air", "Midnight", "Starlight", "Graphite", "POCO", "Honor",
    // codes, sizes and numbers
    "12", "13", "128", "256", "8/256", "S24+", "A54", "20W", "65W", "4600", "4600123456789",
    "2000000000176", "ГБ", "мАч", "Вт", "0,25", "WH-1000XM5", "X6",
    // other scripts and case rules
    "Straße", "İstanbul", "ΣΊΣΥΦΟΣ", "ςσ", "Ⱥⱥ", "Ѡѡ", "Ґґ", "Ѐ", "Џ", "٣٤", "１２", "ǅ", "ﬁ",
    "e\xcc\x81", "日本", "Ⅻ", "\xe2\x84\xaa" "ettle",
    // broken UTF-8
    "\xff", "\xd0", "\xd1", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
};
const std::vector<std::string> kSeparators = {
    " ", " ", " ", ", ", "-", "/", "(", ")", "\xc2\xa0", " – ", ";", "'", "`", "[", "]", ".", "\t", "",
};
const std::u32string kLetters =
    U"абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"
    U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) fzref::appendUTF8(c, out);
  return out;
}

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }
  template <class V>
  const auto& pick(const V& v) {
    return v[static_cast<size_t>(below(static_cast<int>(v.size())))];
  }

  std::string randomWord() {
    std::u32string w;
    for (int i = 1 + below(12); i > 0; --i)
      w += kLetters[static_cast<size_t>(below(static_cast<int>(kLetters.size())))];
    return utf8(w);
  }

  std::string word() {
    if (chance(25)) return randomWord();
    std::string w = pick(kWords);
    if (chance(15)) w = fzref::lowerText(w);
    return w;
  }

  // A goods name: words joined by separators.
  std::string name() {
    std::string out;
    for (int i = below(9); i >= 0; --i) {
      out += word();
      out += pick(kSeparators);
    }
    return out;
  }

  // A query as staff type it: words of a name (or parts of them) in any
  // order, on either layout, with typos and stray case, or anything at all.
  std::string query(const std::string& from) {
    if (chance(15)) return chance(50) ? name() : word();
    std::vector<std::u32string> words = splitWords(from);
    if (words.empty()) return chance(50) ? word() : std::string(static_cast<size_t>(below(3)), ' ');
    std::shuffle(words.begin(), words.end(), rng_);
    words.resize(static_cast<size_t>(1 + below(std::min<int>(3, static_cast<int>(words.size())))));
    std::string out = chance(10) ? "  " : "";
    for (std::u32string& w : words) {
      if (chance(20) && w.size() > 2) {
        size_t b = static_cast<size_t>(below(static_cast<int>(w.size()) - 1));
        w = w.substr(b, 1 + static_cast<size_t>(below(static_cast<int>(w.size() - b))));
      }
      if (chance(35)) typos(w, 1 + below(3));
      if (chance(25)) otherLayout(w);
      if (chance(15)) {
        for (char32_t& c : w) c = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
      }
      out += utf8(w);
      out += chance(80) ? " " : pick(kSeparators);
    }
    if (chance(30)) out += pick(kSeparators);
    return out;
  }

 private:
  static std::vector<std::u32string> splitWords(const std::string& s) {
    return fzref::splitWords(fzref::decode(fzref::norm(s)));
  }

  void typos(std::u32string& w, int count) {
    for (int i = 0; i < count; ++i) {
      char32_t c = kLetters[static_cast<size_t>(below(static_cast<int>(kLetters.size())))];
      size_t at = static_cast<size_t>(below(static_cast<int>(w.size()) + 1));
      switch (below(4)) {
        case 0: w.insert(at, 1, c); break;
        case 1: if (at < w.size()) w.erase(at, 1); break;
        case 2: if (at < w.size()) w[at] = c; break;
        default: if (at + 1 < w.size()) std::swap(w[at], w[at + 1]); break;
      }
    }
  }

  // The same keys pressed with the other layout switched on.
  static void otherLayout(std::u32string& w) {
    const fzref::KeyMaps& keys = fzref::keyMaps();
    for (char32_t& c : w) {
      char32_t l = keys.toLatin(c);
      c = l != c ? l : keys.toCyr(c);
    }
  }

  std::mt19937 rng_;
};

// ---- one text against one query ----

TEST(FuzzyScoreProperty, EveryPairScoresAsTheFrozenCopy) {
  Gen gen(20240601);
  constexpr int kPairs = 60000;
  int mismatches = 0;
  std::array<int, 5> seen{};
  for (int i = 0; i < kPairs && mismatches < 20; ++i) {
    const std::string text = gen.name();
    // Half the queries come from another name, so most pairs miss.
    const std::string query = gen.query(gen.chance(50) ? text : gen.name());
    const int want = fzref::score(text, query);
    const int got = fzScore(text, query);
    ++seen[static_cast<size_t>(want)];
    if (got != want) {
      ++mismatches;
      ADD_FAILURE() << "text «" << text << "» query «" << query << "»: " << got << ", want " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The pairs reach every score, near misses and other layouts included.
  for (int score = 0; score <= 4; ++score) {
    EXPECT_GT(seen[static_cast<size_t>(score)], kPairs / 50) << "score " << score;
  }
}

TEST(FuzzyScoreProperty, LoweringAsTheFrozenCopy) {
  // Every code point alone, then random mixtures with broken sequences.
  std::string all;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    fzref::appendUTF8(c, one);
    ASSERT_EQ(fzNorm(one), fzref::norm(one)) << "U+" << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(lowerText(one), fzref::lowerText(one)) << "U+" << std::hex << static_cast<uint32_t>(c);
  }
  Gen gen(7);
  std::mt19937 bytes(11);
  for (int i = 0; i < 20000; ++i) {
    std::string s = gen.name();
    if (gen.chance(30)) {
      for (int k = gen.below(4); k >= 0; --k) {
        s.insert(static_cast<size_t>(gen.below(static_cast<int>(s.size()) + 1)), 1,
                 static_cast<char>(bytes() & 0xFF));
      }
    }
    ASSERT_EQ(fzNorm(s), fzref::norm(s)) << s;
    ASSERT_EQ(lowerText(s), fzref::lowerText(s)) << s;
  }
}

// The test that rules texts out before folding them knows which bytes
// carry the letters and digits of the fast tables; a character outside
// them that lowers into one must be on its list.
TEST(FuzzyScoreProperty, OnlyTheListedCharactersLowerIntoTheTables) {
  std::vector<char32_t> found;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0x400 && c < 0x460)) continue;
    std::string one;
    fzref::appendUTF8(c, one);
    const std::string folded = fzref::norm(one);
    size_t i = 0;
    if (!folded.empty() && fztext::tabled(fztext::nextChar(folded, i))) found.push_back(c);
  }
  EXPECT_EQ(found, std::vector<char32_t>(std::begin(fztext::kLowersIntoTables), std::end(fztext::kLowersIntoTables)));
}

TEST(FuzzyScoreProperty, SubstringSearchFindsWhatFindFinds) {
  std::mt19937 rng(5);
  const std::string alphabet[] = {"a", "b", " ", "\xd0\xb0", "\xd0\xbe", "\xd1\x8f", "z"};
  auto random = [&](int maxParts) {
    std::string s;
    for (int i = static_cast<int>(rng() % static_cast<unsigned>(maxParts + 1)); i > 0; --i) s += alphabet[rng() % 7];
    return s;
  };
  for (int i = 0; i < 200000; ++i) {
    const std::string text = random(12);
    const std::string needle = random(4);
    ASSERT_EQ(fztext::Needle(needle).in(text), text.find(needle) != std::string::npos)
        << "«" << needle << "» in «" << text << "»";
  }
}

// ---- one query over a catalogue, as a list runs it ----

class FuzzyCatalogueProperty : public ::testing::Test {
 protected:
  void SetUp() override {
    registerSearch();
    auto opened = db::DB::open(dir_.path() + "/t.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name)"));
    Gen gen(99);
    auto tx = db_->begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 400; ++i) {
      names_.push_back(gen.name());
      ASSERT_TRUE(tx->exec("INSERT INTO t(id, name) VALUES (?, ?)", {i, names_.back()}));
    }
    // Values that are no text count as empty; a blob reads as UTF-8 (no
    // column type, so SQLite keeps each as given).
    ASSERT_TRUE(tx->exec("INSERT INTO t(id, name) VALUES (400, NULL), (401, 12), (402, x'd09cd0b0d181d0bad0b0')"));
    names_.push_back("");
    names_.push_back("");
    names_.push_back("Маска");
    ASSERT_TRUE(tx->commit());
    for (int i = 0; i < 300; ++i) queries_.push_back(gen.query(gen.pick(names_)));
    queries_.push_back("маска");
    queries_.push_back("vfcrf");
  }

  // The scores of every row for one query, through SQL on one connection.
  std::vector<int> sqlScores(db::DB& db, const std::string& query) {
    std::vector<int> out(names_.size(), -1);
    Status st = db.each("SELECT id, fz(name, ?) FROM t ORDER BY id", {query}, [&](const db::Row& r) {
      out[static_cast<size_t>(r.i(0))] = static_cast<int>(r.i(1));
      return true;
    });
    EXPECT_TRUE(st) << st.error();
    return out;
  }

  std::vector<int> referenceScores(const std::string& query) {
    std::vector<int> out;
    for (const std::string& n : names_) out.push_back(fzref::score(n, query));
    return out;
  }

  testing_zz::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::vector<std::string> names_;
  std::vector<std::string> queries_;
};

TEST_F(FuzzyCatalogueProperty, EveryRowScoresAsTheFrozenCopy) {
  for (const std::string& q : queries_) {
    const std::vector<int> want = referenceScores(q);
    EXPECT_EQ(sqlScores(*db_, q), want) << "query «" << q << "»";
    // Twice in a row (the statement and the query cache reused), and outside SQL.
    EXPECT_EQ(sqlScores(*db_, q), want) << "query «" << q << "», again";
    for (size_t i = 0; i < names_.size(); ++i) {
      ASSERT_EQ(fzScore(names_[i], q), want[i]) << "text «" << names_[i] << "» query «" << q << "»";
    }
  }
}

TEST_F(FuzzyCatalogueProperty, OrderingAsTheFrozenCopy) {
  std::vector<Goods> all;
  for (size_t i = 0; i < names_.size(); ++i) {
    Goods g;
    g.ID = static_cast<int64_t>(i);
    g.Name = names_[i];
    all.push_back(g);
  }
  for (const std::string& q : queries_) {
    std::vector<Goods> list = all;
    fzSortGoods(list, q);
    std::vector<int64_t> got;
    for (const Goods& g : list) got.push_back(g.ID);
    std::vector<int64_t> want(all.size());
    std::iota(want.begin(), want.end(), int64_t{0});
    if (!q.empty()) {
      std::vector<int> s = referenceScores(q);
      for (int& v : s) v = v == 0 ? 4 : v;
      std::stable_sort(want.begin(), want.end(),
                       [&](int64_t a, int64_t b) { return s[static_cast<size_t>(a)] > s[static_cast<size_t>(b)]; });
    }
    EXPECT_EQ(got, want) << "query «" << q << "»";
  }
}

// Several connections on several threads, each running its own queries at
// once, as the read connections of the pages do.
TEST_F(FuzzyCatalogueProperty, ConnectionsOnManyThreadsScoreAsTheFrozenCopy) {
  std::vector<std::vector<int>> want;
  for (const std::string& q : queries_) want.push_back(referenceScores(q));
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<db::DB>> conns;
  for (int t = 0; t < kThreads; ++t) {
    auto c = db::DB::open(dir_.path() + "/t.db");
    ASSERT_TRUE(c) << c.error();
    conns.push_back(std::move(*c));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        for (size_t i = static_cast<size_t>(t); i < queries_.size(); i += 2) {
          if (sqlScores(*conns[static_cast<size_t>(t)], queries_[i]) != want[i]) ++mismatches;
          if (fzScore(names_[i % names_.size()], queries_[i]) != want[i][i % names_.size()]) ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- the goods list with the goods index and without it ----

class GoodsIndexProperty : public ::testing::Test {
 protected:
  void SetUp() override {
    registerSearch();
    auto opened = db::DB::open(dir_.path() + "/point.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->migrate());
  }

  // A barcode or article: codes of every shape, in either case, Cyrillic,
  // too short for a piece, broken UTF-8, NUL bytes, U+FFFE, or none.
  db::Arg code(Gen& gen) {
    switch (gen.below(12)) {
      case 0: return nullptr;
      case 1: return std::string();
      case 2: return std::string(1, static_cast<char>('0' + gen.below(10)));
      case 3: return gen.chance(50) ? "Ab" : "ч";
      case 4: return std::string("AP-\xff") + std::to_string(gen.below(1000));
      case 5: return std::string("x\0y", 3) + std::to_string(gen.below(100));
      case 6: return std::string("\xEF\xBF\xBE") + "12";
      case 7: return gen.randomWord();
      case 8: return static_cast<int64_t>(gen.below(100000));
      default: {
        std::string c = gen.chance(50) ? "460" : "200";
        for (int i = 0; i < 10; ++i) c += static_cast<char>('0' + gen.below(10));
        if (gen.chance(30)) c = (gen.chance(50) ? "Sa-" : "sA-") + c.substr(7);
        return c;
      }
    }
  }

  // Inserts, renames, new codes, deletions and deleted flags, in two shops.
  void write(Gen& gen, int goods, int changes) {
    auto tx = db_->begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < goods; ++i) {
      ASSERT_TRUE(tx->exec(
          "INSERT INTO goods(uuid, tenant_id, name, barcode, article, qty, deleted) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {"u" + std::to_string(next_++), gen.chance(85) ? 1 : 2, gen.name(), code(gen), code(gen), gen.below(3),
           gen.chance(10) ? 1 : 0}));
    }
    ASSERT_TRUE(tx->commit());
    for (int i = 0; i < changes; ++i) {
      const int64_t id = 1 + gen.below(static_cast<int>(next_));
      switch (gen.below(7)) {
        case 0: ASSERT_TRUE(db_->exec("UPDATE goods SET name = ? WHERE id = ?", {gen.name(), id})); break;
        case 1:
          ASSERT_TRUE(db_->exec("UPDATE goods SET barcode = ?, article = ? WHERE id = ?", {code(gen), code(gen), id}));
          break;
        case 2: ASSERT_TRUE(db_->exec("UPDATE goods SET name = CAST(name AS BLOB) WHERE id = ?", {id})); break;
        case 3:
          ASSERT_TRUE(db_->exec("UPDATE goods SET deleted = 1 - deleted, tenant_id = ? WHERE id = ?",
                                {gen.chance(80) ? 1 : 2, id}));
          break;
        case 4: ASSERT_TRUE(db_->exec("DELETE FROM goods WHERE id = ?", {id})); break;
        case 5: ASSERT_TRUE(db_->exec("UPDATE goods SET id = ? WHERE id = ?", {100000 + next_++, id})); break;
        default:
          ASSERT_TRUE(db_->exec("UPDATE goods SET name = name || ' ' || ? WHERE id = ?", {gen.word(), id}));
          break;
      }
    }
  }

  // What staff type: words of a name, typos and other layouts included,
  // parts of codes in either case, a byte or two, broken UTF-8.
  std::string query(Gen& gen) {
    auto any = [&](const char* column) {
      auto r = db_->queryRow(std::string("SELECT ") + column + " FROM goods WHERE id >= ? ORDER BY id LIMIT 1",
                             {gen.below(static_cast<int>(next_))});
      return r && *r ? (*r)->s(0) : std::string();
    };
    const int kind = gen.below(10);
    if (kind < 6) return gen.query(any("name"));
    if (kind < 8) {
      std::string c = any(gen.chance(50) ? "barcode" : "article");
      if (c.empty()) return c;
      const size_t b = static_cast<size_t>(gen.below(static_cast<int>(c.size())));
      c = c.substr(b, 1 + static_cast<size_t>(gen.below(static_cast<int>(c.size() - b))));
      if (gen.chance(30)) {
        for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      return c;
    }
    if (kind == 8) return gen.randomWord().substr(0, 1 + static_cast<size_t>(gen.below(3)));
    return gen.pick(std::vector<std::string>{"\xff", "\xe2\x82", "\xEF\xBF\xBD", "\xEF\xBF\xBE", "a\xff", "чх\xd0"});
  }

  std::vector<int64_t> found(const std::string& q, int64_t tenant, GoodsDeleted deleted, bool inStock,
                             SearchIndex index, const SearchLimits& limits) {
    auto list = goodsSearch(*db_, tenant, deleted, q, inStock ? "g.qty > ?" : "", inStock ? std::vector<db::Arg>{0}
                                                                                            : std::vector<db::Arg>{},
                            index, limits);
    EXPECT_TRUE(list) << list.error();
    std::vector<int64_t> ids;
    if (list) {
      for (const Goods& g : *list) ids.push_back(g.ID);
    }
    return ids;
  }

  testing_zz::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  int64_t next_ = 0;
};

// Small limits stand for a large shop: lists too long to read, too many
// goods to fetch one by one.
TEST_F(GoodsIndexProperty, ListsTheSameGoodsInTheSameOrderAsWithoutIt) {
  Gen gen(2024);
  write(gen, 700, 500);
  // The index read at this size too: the search would scan so few goods.
  const SearchLimits whole{.scanGoods = 0, .fetchRows = 0};
  // Short words and runs of digits asked by the pieces of the words with a
  // digit however few of those they occur in.
  const SearchLimits small{.fetch = 12, .read = 60, .few = 0, .scanGoods = 0, .fetchRows = 0};
  std::map<GoodsSearchBound::Kind, int> kinds;
  int compared = 0;
  for (int i = 0; i < 250; ++i) {
    const std::string q = query(gen);
    for (const SearchLimits& limits : {whole, small}) {
      auto b = goodsSearchBound(*db_, q, limits);
      ASSERT_TRUE(b) << b.error();
      ++kinds[b->kind];
      const int64_t tenant = gen.chance(85) ? 1 : 2;
      const GoodsDeleted deleted = gen.chance(70) ? GoodsDeleted::Hide : GoodsDeleted::Include;
      const bool inStock = gen.chance(30);
      const auto want = found(q, tenant, deleted, inStock, SearchIndex::Ignore, limits);
      EXPECT_EQ(found(q, tenant, deleted, inStock, SearchIndex::Use, limits), want)
          << "query «" << q << "», tenant " << tenant << ", fetch limit " << limits.fetch;
      compared += !want.empty();
    }
  }
  // Every way of using the index was taken, and most searches found goods.
  EXPECT_GT(kinds[GoodsSearchBound::Kind::Ids], 50);
  EXPECT_GT(kinds[GoodsSearchBound::Kind::Range], 10);
  EXPECT_GT(kinds[GoodsSearchBound::Kind::Scan], 10);
  EXPECT_GT(compared, 150);
}

// What the triggers keep after any writes is what building the index anew
// from the goods gives; a word's bound may lag below its goods' names.
TEST_F(GoodsIndexProperty, TriggersKeepWhatARebuildWouldMake) {
  Gen gen(77);
  write(gen, 500, 800);
  {
    auto made = db_->exec("CREATE VIRTUAL TABLE terms USING fts5vocab(goods_fts, 'instance')");
    ASSERT_TRUE(made) << made.error();
  }
  struct Kept {
    std::set<std::pair<std::string, int64_t>> terms;
    std::map<std::string, std::pair<int64_t, std::string>> words;
  };
  auto kept = [&] {
    Kept k;
    EXPECT_TRUE(db_->each("SELECT term, doc FROM terms", {}, [&](const db::Row& r) {
      k.terms.emplace(r.s(0), r.i(1));
      return true;
    }));
    EXPECT_TRUE(db_->each("SELECT word, n, low FROM goods_words", {}, [&](const db::Row& r) {
      k.words[r.s(0)] = {r.i(1), r.s(2)};
      return true;
    }));
    return k;
  };
  const Kept byTriggers = kept();
  // As if made by other Unicode tables: the next start makes it anew.
  ASSERT_TRUE(db_->exec("DELETE FROM settings WHERE tenant_id = 0 AND key = 'search_index'"));
  ASSERT_TRUE(db_->migrate());
  const Kept rebuilt = kept();
  EXPECT_GT(rebuilt.terms.size(), 2000u);
  EXPECT_TRUE(byTriggers.terms == rebuilt.terms) << byTriggers.terms.size() << " terms kept, " << rebuilt.terms.size()
                                                 << " made anew";
  ASSERT_EQ(byTriggers.words.size(), rebuilt.words.size());
  for (const auto& [word, made] : rebuilt.words) {
    auto it = byTriggers.words.find(word);
    ASSERT_NE(it, byTriggers.words.end()) << word;
    EXPECT_EQ(it->second.first, made.first) << "goods counted for «" << word << "»";
    EXPECT_LE(it->second.second, made.second) << "the bound of «" << word << "» above a name holding it";
  }
  ASSERT_TRUE(db_->exec("DROP TABLE terms"));
}

}  // namespace
