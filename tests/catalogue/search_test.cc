#include "catalogue/search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/goods.h"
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

}  // namespace
