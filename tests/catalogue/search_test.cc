#include "catalogue/search.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/goods.h"
#include "catalogue/goods_list.h"
#include "catalogue/search_index.h"
#include "core/db.h"
#include "harness/harness.h"

namespace {

struct ScoreCase {
  const char* text;
  const char* query;
  int score;
};

void expectScores(const std::vector<ScoreCase>& cases) {
  for (const ScoreCase& c : cases) {
    EXPECT_EQ(fzScore(c.text, c.query), c.score) << "text «" << c.text << "» query «" << c.query << "»";
  }
}

TEST(FuzzyScore, WholeQueryInTheTextIsBest) {
  expectScores({
      {"Apple iPhone 12", "IPHONE", 4},
      {"Apple iPhone 12", "  iphone 12  ", 4},  // trimmed, spaces inside kept
      {"елка", "Ёлка", 4},
      {"ЁЖИК в тумане", "ежик", 4},
      {"Маска ЗАЩИТНАЯ", "маска защитная", 4},
      {"Apple iPhone 12", "12", 4},
      {"Кабель; USB", "кабель; usb", 4},
      {"Samsung Galaxy", "sung gal", 4},  // anywhere, not only at word starts
  });
}

TEST(FuzzyScore, EveryWordInAnyOrderScoresThree) {
  expectScores({
      {"Apple iPhone 12", "12 iphone", 3},
      {"Чехол для iPhone", "iphone чехол", 3},
      {"Чехол для iPhone", "iphone, чехол!", 3},  // punctuation separates words
      {"Samsung Galaxy", "axy sams", 3},          // parts of words count
  });
}

TEST(FuzzyScore, QueryTypedInTheOtherLayoutScoresTwo) {
  expectScores({
      {"Apple iPhone 12", "шзрщту", 2},   // iphone on the Russian keys
      {"Маска защитная", "vfcrf", 2},     // маска on the Latin keys
      {"Маска защитная", "VFCRF", 2},     // lowered before the key map
      {"Ёлочка", "`kjxrf", 2},            // "`" is the key of "ё", read as "е"
      {"Елка", "`krf", 2},
      {"Чехол кожаный", "xt[jk", 2},       // "[" is the key of "х"
      {"Apple iPhone 12", "шзрщту 12", 2},  // digits stay in every variant
  });
}

TEST(FuzzyScore, MixedLayoutsInOneQueryScoreZero) {
  expectScores({
      {"Маска iPhone", "vfcrf iphone", 0},
      {"Маска iPhone", "маска шзрщту", 0},
  });
}

TEST(FuzzyScore, NearMissesScoreOne) {
  expectScores({
      {"Samsung Galaxy", "samsnug", 1},        // 7 letters: distance 2 allowed
      {"iPhone", "ipone", 1},                  // 5 letters: distance 1, prefix "iphone"
      {"iPod touch", "ipad", 1},               // 4 letters: distance 1
      {"Samsung Galaxy", "galaxy samsnug", 1},  // one word exact, one near
      {"Samsung Galaxy", "galaxy xiaomi", 0},   // one word neither
      {"Samsung Galaxy", "samsyng", 1},
      {"Samsung Galaxy", "sxmsnug", 0},  // three edits
      {"iPhone", "abhone", 0},           // 6 letters: two edits are too many
  });
}

TEST(FuzzyScore, ShortLongAndDigitWordsMustOccurExactly) {
  const std::string w30 = "abcdefghijklmnopqrstuvwxyzabcd";
  const std::string w31 = w30 + "e";
  std::string t30 = w30, t31 = w31;
  t30[10] = 'X';
  t31[10] = 'X';
  expectScores({
      {"iPhone", "ipx", 0},             // three letters: no typo tolerance
      {"ip12", "ip13", 0},              // a digit: exact only
      {"Galaxy S24", "galaxy s23", 0},  // a code among plain words
      {"Galaxy S24", "galaxy s24", 4},
      {t30.c_str(), w30.c_str(), 1},  // 30 letters: still tolerant
      {t31.c_str(), w31.c_str(), 0},  // 31: exact only
  });
}

TEST(FuzzyScore, QueriesWithoutLettersOrDigitsScoreZero) {
  expectScores({
      {"Apple iPhone 12", "", 0},
      {"Apple iPhone 12", "    ", 0},
      {"Кабель; USB", ";", 0},
      {"!!!", "!!!", 0},
      {"", "", 0},
      {"a – b", "–", 0},
  });
}

// Texts that hold the query's letters only in bytes other than the
// query's own: the test that rules texts out before folding them must let
// every one of these through.
TEST(FuzzyScore, EveryCaseAndFoldOfALetterCounts) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789абвгдежзийклмнопрстуфхцчшщъыьэюя";
  expectScores({
      {"İPHONE", "iphone", 4},                   // "İ" lowers to "i"
      {"\xe2\x84\xaa" "ettle", "kettle", 4},    // the Kelvin sign lowers to "k"
      {"ЁЛКА", "елка", 4},                       // "Ё" for "е"
      {"ёлка", "елка", 4},
      {"ЯБЛОКО ЖЁЛТОЕ", "желтое яблоко", 3},     // Р..Я and А..П upper case
      {"SAMSUNG", "samsnug", 1},
      {"ЧЕХОЛ", "xt[jk", 2},
      {"ЧЕХОЛ", "xt[kj", 1},                     // a typo in the other layout
      {"КАБЕЛЬ", "rf,tkm", 2},
      {alphabet.c_str(), alphabet.c_str(), 4},   // more distinct letters than the test has bits
      {("Ъ " + alphabet).c_str(), (alphabet + " ъ").c_str(), 3},
      {alphabet.c_str(), (alphabet + " ъъъ").c_str(), 0},
  });
}

TEST(FuzzyScore, AnyBytesHaveAScore) {
  expectScores({
      {"\xff\xfe iPhone", "iphone", 4},
      {"iPhone", "\xff", 0},
      {"\xc3", "\xc3", 0},
      {"iPhone \xe2\x82", "iphone \xe2", 4},
      {"%' OR 1=1 --", "' or 1=1", 4},
  });
  std::string huge(1 << 20, 'x');
  EXPECT_EQ(fzScore(huge, huge), 4);
  EXPECT_EQ(fzScore("iphone", huge), 0);
}

TEST(FuzzyScore, RunningAQueryAgainPreparesItOnce) {
  fzScore("x", "первый запрос");
  long before = fzPrepCount();
  fzScore("Apple", "кеш-тест");
  fzScore("Banana", "кеш-тест");
  fzScore("Cherry", "кеш-тест");
  EXPECT_EQ(fzPrepCount() - before, 1);
  fzScore("Apple", "другой");
  EXPECT_EQ(fzPrepCount() - before, 2);
  fzScore("Apple", "кеш-тест");  // one entry only: prepared again
  EXPECT_EQ(fzPrepCount() - before, 3);
  fzScore("Apple", "кеш-тест ");  // byte for byte, not after trimming
  EXPECT_EQ(fzPrepCount() - before, 4);
}

// Random texts and queries from an alphabet that exercises every rule.
std::string randomText(std::mt19937& rng, int maxLen) {
  static const std::vector<std::string> pieces = {
      "a", "e", "i", "o", "p", "h", "n", "s", "g", "q", "A", "P", "Z",  "f",  "v",  "c",
      "r", "1", "2", "0", " ", " ", ",", ".", ";", "'", "[", "]", "`",  "-",  "ё",  "Ё",
      "е", "а", "м", "с", "к", "ш", "з", "р", "щ", "т", "у", "Ж", "Я",  "х",  "ъ",  "б",
      "ю", "\xff", "\xd0", "\xc2\xa0", "٣", "ß", "İ", "Σ", "iphone", "samsung", "маска", "чехол",
  };
  std::uniform_int_distribution<int> len(0, maxLen);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::string out;
  for (int i = len(rng); i > 0; --i) out += pieces[pick(rng)];
  return out;
}

TEST(FuzzyScore, TheCacheNeverChangesAScore) {
  std::mt19937 rng(20240314);
  struct Pair {
    std::string text, query;
    int fresh;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < 3000; ++i) {
    Pair p{randomText(rng, 12), randomText(rng, 5), 0};
    fzScore("", "\x01evict");  // the next call prepares afresh
    p.fresh = fzScore(p.text, p.query);
    EXPECT_EQ(fzScore(p.text, p.query), p.fresh) << p.text << " | " << p.query;
    pairs.push_back(std::move(p));
  }
  // Threads replacing the cache under each other still agree with the fresh score.
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = t; i < pairs.size(); i += 2) {
          if (fzScore(pairs[i].text, pairs[i].query) != pairs[i].fresh) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

Goods named(int64_t id, const char* name) {
  Goods g;
  g.ID = id;
  g.Name = name;
  return g;
}

std::vector<int64_t> ids(const std::vector<Goods>& list) {
  std::vector<int64_t> out;
  for (const Goods& g : list) out.push_back(g.ID);
  return out;
}

TEST(FuzzySortGoods, BarcodeMatchesJoinTheBestAndEqualScoresKeepTheirOrder) {
  std::vector<Goods> list = {
      named(1, "Чехол 12 для iPhone"),      // 3
      named(2, "Apple iPhone 12 чехол"),    // 4
      named(3, "Кабель"),                   // 0: selected by its barcode, counts as 4
      named(4, "Чехол шзрщту 12"),          // 2
      named(5, "iPhone 12"),                // 4
      named(6, "Стекло 12 iPhone"),         // 3
  };
  fzSortGoods(list, "iphone 12");
  EXPECT_EQ(ids(list), (std::vector<int64_t>{2, 3, 5, 1, 6, 4}));

  std::vector<Goods> same = {named(3, "b"), named(1, "a"), named(2, "c")};
  fzSortGoods(same, "");
  EXPECT_EQ(ids(same), (std::vector<int64_t>{3, 1, 2}));
}

// The SQL function, as every list calls it.
class FuzzySql : public ::testing::Test {
 protected:
  void SetUp() override {
    registerSearch();
    auto opened = db::DB::open(dir_.path() + "/t.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
  }
  int64_t score(const std::string& sql, db::Args args = {}) {
    auto r = db_->scalar(sql, std::move(args));
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? *r : -1;
  }
  testing_zz::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(FuzzySql, ArgumentsThatAreNoTextCountAsEmpty) {
  EXPECT_EQ(score("SELECT fz(?, ?)", {"Apple iPhone 12", "12 iphone"}), 3);
  EXPECT_EQ(score("SELECT fz(NULL, 'iphone')"), 0);
  EXPECT_EQ(score("SELECT fz(123, '123')"), 0);
  EXPECT_EQ(score("SELECT fz(12.5, '12')"), 0);
  EXPECT_EQ(score("SELECT fz('iPhone', NULL)"), 0);
  EXPECT_EQ(score("SELECT fz(CAST('Apple iPhone' AS BLOB), 'iphone')"), 4);
  EXPECT_EQ(score("SELECT fz('Маска', CAST('vfcrf' AS BLOB))"), 2);
  EXPECT_FALSE(db_->scalar("SELECT fz('a')"));
  EXPECT_FALSE(db_->scalar("SELECT fz('a', 'b', 'c')"));
}

// contains() stands in for LIKE '%part%' ESCAPE '\' with the part escaped
// by containsPattern: every text against every part, both ways.
TEST_F(FuzzySql, ContainsFindsWhatLikeFinds) {
  ASSERT_TRUE(db_->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"));
  ASSERT_TRUE(db_->exec(
      "INSERT INTO t(v) VALUES ('AP-12345'), ('ap-12345'), (''), (NULL), (4600123), (12.5), "
      "(x'41502d31'), (x''), ('x%y'), ('x_y'), ('a\\b'), ('Чехол'), ('ЧЕХОЛ'), ('Ä-1'), ('ä-1'), "
      "('@home'), ('`home'), ('[1]'), ('{1}'), (CAST(x'c3a9a9' AS TEXT)), (CAST(x'c3a9' AS TEXT)), "
      "('ab' || char(0) || 'cd'), ('2000000500003'), ('  ')"));
  const std::vector<std::string> parts = {
      "ap-1", "AP-1", "P-12", "12345", "4600", "12.5", "", " ", "%", "_", "\\", "x%y", "x_y", "xy",
      "чехол", "Чехол", "ä", "Ä", "@", "`", "[", "{", "\xc3\xa9", "\xa9", "cd", "ab",
      std::string("b\0c", 3), std::string("\0", 1), "2000000500003", "0000005", "ap-12345 ",
  };
  for (const std::string& part : parts) {
    Status st = db_->each(
        "SELECT id, quote(v), contains(v, ?), coalesce(v LIKE ? ESCAPE '\\', 0) FROM t ORDER BY id",
        {part, db::containsPattern(part)}, [&](const db::Row& r) {
          EXPECT_EQ(r.i(2), r.i(3)) << "part «" << part << "» in " << r.s(1);
          return true;
        });
    ASSERT_TRUE(st) << st.error();
  }
  // Several texts: any one holding the part will do.
  EXPECT_EQ(score("SELECT contains(NULL, 'x-1', 'X')"), 1);
  EXPECT_EQ(score("SELECT contains('', NULL, 'x')"), 0);
  EXPECT_EQ(score("SELECT contains('x', NULL)"), 0);
  EXPECT_EQ(score("SELECT contains('x', x'78') = coalesce('x' LIKE x'78', 0)"), 1);
  EXPECT_FALSE(db_->scalar("SELECT contains('x')"));
  // A part too long for LIKE fails the statement as LIKE does.
  const std::string huge(60000, 'a');
  EXPECT_FALSE(db_->scalar("SELECT 'a' LIKE ?", {db::containsPattern(huge)}));
  EXPECT_FALSE(db_->scalar("SELECT contains('a', ?)", {huge}));
}

TEST_F(FuzzySql, IsDeterministicSoIndexesMayUseIt) {
  ASSERT_TRUE(db_->exec("CREATE TABLE t(name TEXT)"));
  EXPECT_TRUE(db_->exec("CREATE INDEX t_fz ON t(fz(name, 'iphone'))"));
  ASSERT_TRUE(db_->exec("INSERT INTO t VALUES ('Apple iPhone'), ('Маска'), (NULL)"));
  EXPECT_EQ(score("SELECT count(*) FROM t WHERE fz(name, ?) > 0", {"шзрщту"}), 1);
}

TEST_F(FuzzySql, EveryNewConnectionHasIt) {
  registerSearch();  // a second call adds nothing
  auto other = db::DB::open(dir_.path() + "/other.db");
  ASSERT_TRUE(other);
  auto r = (*other)->scalar("SELECT fz('iPhone', 'iphone')");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 4);
}

// ---- the goods index ----

// The statements run while `recording` is set, with their values, on every
// connection opened after the first fixture.
std::mutex gRecordMu;
std::vector<std::string>* gRecording = nullptr;

int recordStatement(unsigned, void*, void* stmt, void* sql) {
  if (static_cast<const char*>(sql)[0] == '-') return 0;  // a trigger's
  std::lock_guard lock(gRecordMu);
  if (gRecording) {
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (expanded) gRecording->push_back(expanded);
    sqlite3_free(expanded);
  }
  return 0;
}

class GoodsIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    registerSearch();
    static std::once_flag once;
    std::call_once(once, [] {
      db::DB::addConnectionHook([](sqlite3* c) { sqlite3_trace_v2(c, SQLITE_TRACE_STMT, recordStatement, nullptr); });
    });
    auto opened = db::DB::open(dir_.path() + "/point.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->migrate());
    const char* names[] = {"Пылесос Dyson V11 беспроводной", "Пылесос Tefal TW3953EA",
                           "Дрель-шуруповёрт Makita DF333DWYE", "Шины зимние Nokian Hakkapeliitta 10 205/55 R16",
                           "Кофемашина DeLonghi ECAM 22.110.B"};
    // Enough goods that the planner, given statistics, prefers looking a
    // few up to reading them all.
    auto tx = db_->begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE(tx->exec("INSERT INTO goods(uuid, tenant_id, name, barcode) VALUES (?, 1, ?, ?)",
                           {"g" + std::to_string(i), names[i % 5] + std::string(i < 5 ? "" : " №" + std::to_string(i)),
                            "46070000" + std::to_string(10000 + i)}));
    }
    ASSERT_TRUE(tx->commit());
  }

  int64_t parts() {
    auto n = db_->scalar(
        "SELECT count(*) FROM sqlite_master WHERE name IN ('goods_words', 'goods_words_version', 'goods_fts', "
        "'goods_fts_data', 'goods_fts_idx', 'goods_fts_config', 'goods_terms_insert', 'goods_terms_delete', "
        "'goods_terms_update')");
    return n ? *n : -1;
  }

  // The index read whatever the shop's size: these goods are few enough
  // that the search would scan them.
  static constexpr SearchLimits kIndexed{.scanGoods = 0, .fetchRows = 0};

  GoodsSearchBound bound(const std::string& q, const SearchLimits& limits = kIndexed) {
    auto b = goodsSearchBound(*db_, q, limits);
    EXPECT_TRUE(b) << b.error();
    return b ? *b : GoodsSearchBound{};
  }

  testing_zz::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

// The index is made anew at start when a part is gone (a rebuilt goods
// table loses its triggers) or was made by other Unicode tables, so goods
// written while it was broken are found again.
TEST_F(GoodsIndex, AnIndexFoundBrokenAtStartIsMadeAnew) {
  const std::vector<std::string> breakages = {
      "DROP TRIGGER goods_terms_update",
      "DROP TRIGGER goods_terms_insert",
      "DROP TABLE goods_words",
      "DROP TABLE goods_fts",
      "DROP TABLE goods_fts_idx",
      "DROP TABLE goods_words_version",
      "UPDATE settings SET value = 'other' WHERE tenant_id = 0 AND key = 'search_index'",
      "DELETE FROM settings WHERE tenant_id = 0 AND key = 'search_index'",
  };
  auto found = [&](SearchIndex index) {
    auto list = goodsSearch(*db_, 1, GoodsDeleted::Hide, "робот", "", {}, index, kIndexed);
    EXPECT_TRUE(list) << list.error();
    std::vector<int64_t> ids;
    for (const Goods& g : *list) ids.push_back(g.ID);
    return ids;
  };
  for (const std::string& broken : breakages) {
    ASSERT_TRUE(db_->exec(broken)) << broken;
    EXPECT_EQ(bound("робот").kind, GoodsSearchBound::Kind::Scan) << broken << ": a broken index is not read";
    // Without a trigger the write leaves the index behind; without a table
    // it fails.
    (void)db_->exec("UPDATE goods SET name = 'Пылесос-робот Xiaomi' WHERE id = 3");
    ASSERT_TRUE(db_->migrate()) << broken;
    EXPECT_EQ(parts(), 9) << broken;
    // Changes nothing where the write above went through.
    ASSERT_TRUE(db_->exec("UPDATE goods SET name = 'Пылесос-робот Xiaomi' WHERE id = 3"));
    EXPECT_EQ(bound("робот").kind, GoodsSearchBound::Kind::Ids) << broken;
    EXPECT_EQ(found(SearchIndex::Use), found(SearchIndex::Ignore)) << broken;
    EXPECT_FALSE(found(SearchIndex::Ignore).empty()) << broken;
    ASSERT_TRUE(db_->exec("UPDATE goods SET name = 'Дрель-шуруповёрт Makita DF333DWYE' WHERE id = 3"));
  }
  // A start with the index whole changes nothing.
  auto before = db_->scalar("SELECT total_changes()");
  ASSERT_TRUE(db_->migrate());
  EXPECT_EQ(*db_->scalar("SELECT total_changes()"), *before);
}

// The search keeps the catalogue's words between searches: a word that
// comes later, or a name below a word's bound, is seen by the next search.
TEST_F(GoodsIndex, WritesBetweenSearchesAreFound) {
  auto ids = [&](const std::string& q, const SearchLimits& limits) {
    auto list = goodsSearch(*db_, 1, GoodsDeleted::Hide, q, "", {}, SearchIndex::Use, limits);
    EXPECT_TRUE(list) << list.error();
    std::vector<int64_t> out;
    for (const Goods& g : *list) out.push_back(g.ID);
    return out;
  };
  EXPECT_TRUE(ids("робот", kIndexed).empty());
  auto robot = db_->exec("INSERT INTO goods(uuid, tenant_id, name) VALUES ('r', 1, 'Робот-пылесос Xiaomi')");
  ASSERT_TRUE(robot);
  EXPECT_EQ(ids("робот", kIndexed), std::vector<int64_t>{robot->lastInsertId});
  // Many candidates: read by name from the least name holding "dyson".
  const SearchLimits few{.fetch = 2, .read = 200, .scanGoods = 0, .fetchRows = 0};
  EXPECT_EQ(bound("dyson", few).kind, GoodsSearchBound::Kind::Range);
  EXPECT_EQ(ids("dyson", few).front(), 1);
  ASSERT_TRUE(db_->exec("UPDATE goods SET name = 'Dyson V15 Detect' WHERE id = 2"));
  auto first = db_->exec("INSERT INTO goods(uuid, tenant_id, name) VALUES ('d', 1, 'Аккумулятор для Dyson')");
  ASSERT_TRUE(first);
  const std::vector<int64_t> found = ids("dyson", few);
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0], 2);
  EXPECT_EQ(found[1], first->lastInsertId);
}

// No statement of a search reads the shop's goods one by one: the words
// are looked up, the lists read by their terms and the goods fetched by id
// or, for many candidates, read by name from a bound on. So with the
// planner's statistics as the program leaves them (none) and after ANALYZE.
TEST_F(GoodsIndex, SearchesReadNoGoodsRowInTurn) {
  struct Case {
    const char* query;
    SearchLimits limits = kIndexed;
    GoodsSearchBound::Kind kind;
  };
  const std::vector<Case> cases = {
      {"пылесосик", kIndexed, GoodsSearchBound::Kind::Ids},                 // no match
      {"пылисос", kIndexed, GoodsSearchBound::Kind::Ids},                   // typo
      {"ibybys", kIndexed, GoodsSearchBound::Kind::Ids},                    // шины on the Latin keys
      {"makita df333dwye дрель", kIndexed, GoodsSearchBound::Kind::Ids},    // three words
      {"4607000010017", kIndexed, GoodsSearchBound::Kind::Ids},             // a barcode
      {"shell", kIndexed, GoodsSearchBound::Kind::Ids},                     // nothing, in Latin
      {"dyson", {.fetch = 2, .read = 200, .scanGoods = 0, .fetchRows = 0}, GoodsSearchBound::Kind::Range},
      // Runs of digits inside the words with one ("№1234"), too many
      // words to ask one by one: asked by their pieces.
      {"№12", kIndexed, GoodsSearchBound::Kind::Ids},
      {"29 шины", kIndexed, GoodsSearchBound::Kind::Ids},
      {"T-1999", kIndexed, GoodsSearchBound::Kind::Ids},  // "t" matches every word with a "t"
      {"ecam 22.110", kIndexed, GoodsSearchBound::Kind::Ids},
      {"r16 1777", kIndexed, GoodsSearchBound::Kind::Ids},
  };
  for (bool analyzed : {false, true}) {
    if (analyzed) {
      ASSERT_TRUE(db_->exec("ANALYZE"));
    }
    for (const Case& c : cases) {
      EXPECT_EQ(bound(c.query, c.limits).kind, c.kind) << c.query;
      std::vector<std::string> statements;
      {
        std::lock_guard lock(gRecordMu);
        gRecording = &statements;
      }
      auto list = goodsSearch(*db_, 1, GoodsDeleted::Hide, c.query, "", {}, SearchIndex::Use, c.limits);
      {
        std::lock_guard lock(gRecordMu);
        gRecording = nullptr;
      }
      ASSERT_TRUE(list) << list.error();
      auto same = goodsSearch(*db_, 1, GoodsDeleted::Hide, c.query, "", {}, SearchIndex::Ignore);
      ASSERT_TRUE(same);
      EXPECT_EQ(list->size(), same->size()) << c.query;
      for (const std::string& sql : statements) {
        if (sql.rfind("SELECT", 0) != 0) continue;
        ASSERT_TRUE(db_->each("EXPLAIN QUERY PLAN " + sql, {}, [&](const db::Row& r) {
          const std::string step = r.s(3);
          // The goods table is "g" in every statement of the list.
          const bool wholeShop = step == "SCAN g" || step.rfind("SCAN g ", 0) == 0 ||
                                 step.find("goods_list (tenant_id=?)") != std::string::npos ||
                                 step.find("goods_category") != std::string::npos;
          EXPECT_FALSE(wholeShop) << (analyzed ? "analyzed, " : "") << c.query << ": " << step << "\n  in " << sql;
          return true;
        }));
      }
    }
  }
}

// A short word or a run of digits is bounded by the pieces of the words
// with a digit it occurs in, so a code's first characters find few goods
// to fetch however many catalogue words hold them, and the list is the one
// every name tested gives.
TEST_F(GoodsIndex, CodePrefixesAndDigitRunsHaveFewCandidates) {
  struct Case {
    const char* query;
    size_t most;  // candidates fetched at most
  };
  const std::vector<Case> cases = {
      {"№12", 200},          // "12" inside 1200-1299 and more
      {"№2999", 2},          // a whole number: the word itself
      {"TW3953EA №14", 30},  // a model code and the first digits of a number
      {"T-29", 170},         // a letter everywhere and a run of two digits
      {"205/55 №271", 20},
      {"УСФЬ №124", 20},     // "ecam №124" typed on the other layout
  };
  for (const size_t few : {kSearchFewWords, size_t{0}}) {
    SearchLimits limits = kIndexed;
    limits.few = few;
    for (const Case& c : cases) {
      const GoodsSearchBound b = bound(c.query, limits);
      EXPECT_EQ(b.kind, GoodsSearchBound::Kind::Ids) << c.query;
      EXPECT_LE(b.ids.size(), c.most) << c.query;
      auto list = goodsSearch(*db_, 1, GoodsDeleted::Hide, c.query, "", {}, SearchIndex::Use, limits);
      auto same = goodsSearch(*db_, 1, GoodsDeleted::Hide, c.query, "", {}, SearchIndex::Ignore);
      ASSERT_TRUE(list && same) << c.query;
      std::vector<int64_t> got, want;
      for (const Goods& g : *list) got.push_back(g.ID);
      for (const Goods& g : *same) want.push_back(g.ID);
      EXPECT_EQ(got, want) << c.query;
      EXPECT_FALSE(want.empty()) << c.query;
    }
  }
}

// Candidates enough to fill the list: the names from the bound on are read
// first, and fill it where the matches lie together in name order; where
// they lie apart the candidates are fetched. Inside a goods group the
// group's own list is read, with the planner's statistics or without. The
// list is always the one every name tested gives.
TEST(GoodsSearchWalk, ListsWhatEveryNameTestedListsInTheShopAndInAGroup) {
  registerSearch();
  testing_zz::TempDir dir;
  auto opened = db::DB::open(dir.path() + "/point.db");
  ASSERT_TRUE(opened) << opened.error();
  db::DB& db = **opened;
  ASSERT_TRUE(db.migrate());
  ASSERT_TRUE(db.exec("INSERT INTO categories(id, tenant_id, parent_id, name) VALUES (11, 1, 0, 'Кабели'), "
                      "(12, 1, 11, 'USB'), (13, 1, 0, 'Розетки')"));
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx);
    // 700 cables together in name order, 300 adapters before them, and a
    // tariff word on every fifth socket, far apart among the others.
    for (int i = 0; i < 4000; ++i) {
      std::string name;
      int64_t cat = 13;
      if (i < 700) {
        name = "Кабель USB №" + std::to_string(i);
        cat = i % 2 ? 12 : 11;
      } else if (i < 1000) {
        name = "Адаптер для кабель №" + std::to_string(i);
        cat = 11;
      } else {
        name = "Розетка " + std::to_string(10000 + i) + (i % 5 == 0 ? " тариф" : "");
      }
      ASSERT_TRUE(tx->exec("INSERT INTO goods(uuid, tenant_id, name, category_id, barcode, deleted) "
                           "VALUES (?, 1, ?, ?, ?, ?)",
                           {"w" + std::to_string(i), name, cat, "46070000" + std::to_string(10000 + i),
                            i % 11 == 0 ? 1 : 0}));
    }
    ASSERT_TRUE(tx->commit());
  }
  // A candidate fetched costs one name: the index is read, and fetching is
  // dearer than the names that may fill the list.
  const SearchLimits limits{.scanGoods = 0, .fetchRows = 1};
  struct Case {
    const char* query;
    std::vector<int64_t> groups;
    bool walked;  // the names read fill the list
  };
  const std::vector<Case> cases = {
      {"кабель", {}, true},     {"кабель", {11, 12}, true}, {"кабель", {12}, false},
      {"тариф", {}, false},     {"тариф", {13}, false},     {"розетка", {13}, false},
      {"4607000011", {}, true}, {"usb", {12}, false},       {"№12", {11, 12}, false},
  };
  auto ids = [&](const Case& c, GoodsDeleted deleted, SearchIndex index) {
    auto list = goodsSearch(db, 1, deleted, c.query, "", {}, index, limits, c.groups);
    EXPECT_TRUE(list) << list.error();
    std::vector<int64_t> out;
    if (list) {
      for (const Goods& g : *list) out.push_back(g.ID);
    }
    return out;
  };
  for (bool analyzed : {false, true}) {
    if (analyzed) ASSERT_TRUE(db.exec("ANALYZE"));
    for (const Case& c : cases) {
      auto b = goodsSearchBound(db, c.query, limits);
      ASSERT_TRUE(b) << b.error();
      if (c.walked) EXPECT_GT(b->walk, 0u) << c.query;
      for (GoodsDeleted deleted : {GoodsDeleted::Hide, GoodsDeleted::Include}) {
        const auto want = ids(c, deleted, SearchIndex::Ignore);
        EXPECT_FALSE(want.empty()) << c.query;
        EXPECT_EQ(ids(c, deleted, SearchIndex::Use), want)
            << c.query << " in " << c.groups.size() << " groups" << (analyzed ? ", analyzed" : "");
      }
    }
  }
}

// The search reads the index or tests every name, whichever costs less; on
// either side of where it turns, and both ways at once, the list is the
// same: a shop just small enough to scan and then one goods item larger,
// in which a word of just too many goods to fetch is read in name order
// and a word of one fewer is fetched.
TEST(GoodsSearchPath, ListsTheSameGoodsOnEitherSideOfTheTurn) {
  registerSearch();
  testing_zz::TempDir dir;
  auto opened = db::DB::open(dir.path() + "/point.db");
  ASSERT_TRUE(opened) << opened.error();
  db::DB& db = **opened;
  ASSERT_TRUE(db.migrate());
  // The two words' goods: one item fewer than the larger shop's goods over
  // what a fetch costs, and that many.
  const size_t shop = kSearchScanGoods + 1;
  const size_t fetched = (shop - 1) / kSearchFetchRows;
  const std::vector<std::string> alpha = {"Фильтр альфа", "Альфа-фильтр 3", "Фильтр альфы", "Картридж АЛЬФА 2"};
  int64_t next = 0;
  auto add = [&](size_t count) {
    auto tx = db.begin();
    ASSERT_TRUE(tx);
    for (size_t i = 0; i < count; ++i, ++next) {
      const auto k = static_cast<size_t>(next);
      std::string name = k < 40                    ? alpha[k % alpha.size()]
                         : k < 40 + fetched        ? "Кабель гамма"
                         : k < 40 + 2 * fetched + 1 ? "Кабель бета"
                                                    : "Розетка";
      name += " №" + std::to_string(k);
      ASSERT_TRUE(tx->exec("INSERT INTO goods(uuid, tenant_id, name, barcode, deleted) VALUES (?, 1, ?, ?, ?)",
                           {"g" + std::to_string(k), name, "46070000" + std::to_string(10000 + k), k % 7 == 0 ? 1 : 0}));
    }
    ASSERT_TRUE(tx->commit());
  };
  struct Case {
    const char* query;
    GoodsSearchBound::Kind small, large;
  };
  const std::vector<Case> cases = {
      {"альфа", GoodsSearchBound::Kind::Scan, GoodsSearchBound::Kind::Ids},
      {"гамма", GoodsSearchBound::Kind::Scan, GoodsSearchBound::Kind::Ids},
      // Too many to fetch: read in name order from the least name holding it.
      {"бета", GoodsSearchBound::Kind::Scan, GoodsSearchBound::Kind::Range},
      {"кабель", GoodsSearchBound::Kind::Scan, GoodsSearchBound::Kind::Range},
      {"4607000010018", GoodsSearchBound::Kind::Scan, GoodsSearchBound::Kind::Ids},
  };
  auto ids = [&](const char* q, GoodsDeleted deleted, SearchIndex index) {
    auto list = goodsSearch(db, 1, deleted, q, "", {}, index);
    EXPECT_TRUE(list) << list.error();
    std::vector<int64_t> out;
    if (list) {
      for (const Goods& g : *list) out.push_back(g.ID);
    }
    return out;
  };
  for (const size_t goods : {shop - 1, shop}) {
    add(goods - static_cast<size_t>(next));
    for (const Case& c : cases) {
      auto b = goodsSearchBound(db, c.query);
      ASSERT_TRUE(b) << b.error();
      EXPECT_EQ(b->kind, goods < shop ? c.small : c.large) << c.query << " among " << goods << " goods";
      for (GoodsDeleted deleted : {GoodsDeleted::Hide, GoodsDeleted::Include}) {
        const auto want = ids(c.query, deleted, SearchIndex::Ignore);
        EXPECT_FALSE(want.empty()) << c.query;
        EXPECT_EQ(ids(c.query, deleted, SearchIndex::Use), want) << c.query << " among " << goods << " goods";
      }
    }
  }
}

}  // namespace
