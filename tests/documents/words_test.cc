#include "documents/words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/funcs.h"
#include "core/tpl/record_json.h"
#include "core/tpl/value.h"
#include "harness/harness.h"

namespace {

using testing_zz::TestServer;
using Words = std::vector<std::string>;

constexpr int64_t kRub = 100;  // kopecks in a rouble

struct Case {
  int64_t kopecks;
  int currency;
  std::string text;
};

TEST(AmountInWords, Roubles) {
  const std::vector<Case> cases = {
      {0, 0, "Ноль рублей 00 копеек"},
      {1 * kRub, 0, "Один рубль 00 копеек"},
      {2 * kRub, 0, "Два рубля 00 копеек"},
      {5 * kRub, 0, "Пять рублей 00 копеек"},
      {10 * kRub, 0, "Десять рублей 00 копеек"},
      {11 * kRub, 0, "Одиннадцать рублей 00 копеек"},
      {12 * kRub, 0, "Двенадцать рублей 00 копеек"},
      {13 * kRub, 0, "Тринадцать рублей 00 копеек"},
      {14 * kRub, 0, "Четырнадцать рублей 00 копеек"},
      {21 * kRub, 0, "Двадцать один рубль 00 копеек"},
      {22 * kRub, 0, "Двадцать два рубля 00 копеек"},
      {25 * kRub, 0, "Двадцать пять рублей 00 копеек"},
      {100 * kRub, 0, "Сто рублей 00 копеек"},
      {100 * kRub + 1, 0, "Сто рублей 01 копейка"},
      {111 * kRub, 0, "Сто одиннадцать рублей 00 копеек"},
      {112 * kRub, 0, "Сто двенадцать рублей 00 копеек"},
      {123499, 0, "Одна тысяча двести тридцать четыре рубля 99 копеек"},
      {1000 * kRub, 0, "Одна тысяча рублей 00 копеек"},
      {1012 * kRub, 0, "Одна тысяча двенадцать рублей 00 копеек"},
      {2000 * kRub, 0, "Две тысячи рублей 00 копеек"},
      {5000 * kRub, 0, "Пять тысяч рублей 00 копеек"},
      {11000 * kRub, 0, "Одиннадцать тысяч рублей 00 копеек"},
      {21000 * kRub, 0, "Двадцать одна тысяча рублей 00 копеек"},
      {1'000'000 * kRub, 0, "Один миллион рублей 00 копеек"},
      {2'000'000 * kRub, 0, "Два миллиона рублей 00 копеек"},
      {5'000'000 * kRub, 0, "Пять миллионов рублей 00 копеек"},
      {1'001'000 * kRub, 0, "Один миллион одна тысяча рублей 00 копеек"},
      {1'000'000'000 * kRub, 0, "Один миллиард рублей 00 копеек"},
      {2'000'000'000 * kRub, 0, "Два миллиарда рублей 00 копеек"},
      {11'000'000'000 * kRub, 0, "Одиннадцать миллиардов рублей 00 копеек"},
      {999'999'999'999 * kRub + 99, 0,
       "Девятьсот девяносто девять миллиардов девятьсот девяносто девять миллионов "
       "девятьсот девяносто девять тысяч девятьсот девяносто девять рублей 99 копеек"},
      // The hundredths take their own form.
      {1, 0, "Ноль рублей 01 копейка"},
      {2, 0, "Ноль рублей 02 копейки"},
      {5, 0, "Ноль рублей 05 копеек"},
      {11, 0, "Ноль рублей 11 копеек"},
      {12, 0, "Ноль рублей 12 копеек"},
      {14, 0, "Ноль рублей 14 копеек"},
      {21, 0, "Ноль рублей 21 копейка"},
      {22, 0, "Ноль рублей 22 копейки"},
      // Negative: "Минус " and the rest from a small letter.
      {-5, 0, "Минус ноль рублей 05 копеек"},
      {-123499, 0, "Минус одна тысяча двести тридцать четыре рубля 99 копеек"},
      // An index outside the table counts as roubles.
      {2 * kRub, -1, "Два рубля 00 копеек"},
      {2 * kRub, 16, "Два рубля 00 копеек"},
      {2 * kRub, 1000, "Два рубля 00 копеек"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sumWordsCur(c.kopecks, c.currency), c.text) << c.kopecks << " in " << c.currency;
    EXPECT_EQ(sumWords(c.kopecks), sumWordsCur(c.kopecks, 0)) << c.kopecks;
  }
}

TEST(AmountInWords, EveryCurrencyTakesItsOwnUnitForms) {
  struct Row {
    int currency;
    std::string one, few, many;  // 1,01; 2,02; 5,05
  };
  const std::vector<Row> rows = {
      {0, "Один рубль 01 копейка", "Два рубля 02 копейки", "Пять рублей 05 копеек"},
      {1, "Один рубль 01 копейка", "Два рубля 02 копейки", "Пять рублей 05 копеек"},
      {2, "Один тенге", "Два тенге", "Пять тенге"},
      {3, "Одна гривня 01 копійка", "Дві гривні 02 копійки", "П'ять гривень 05 копійок"},
      {4, "Один манат 01 гяпик", "Два манат 02 гяпика", "Пять манат 05 гяпиков"},
      {5, "Один лей 01 бан", "Два леев 02 бана", "Пять леев 05 баней"},
      {6, "Один сомони 01 дирам", "Два сомони 02 дирама", "Пять сомони 05 дирамов"},
      {7, "Один сом 01 тыйын", "Два сомов 02 тыйына", "Пять сомов 05 тыйынов"},
      {8, "Один сум 01 тийин", "Два сумов 02 тийина", "Пять сумов 05 тийинов"},
      {9, "Один манат 01 тенге", "Два маната 02 тенге", "Пять манатов 05 тенге"},
      {10, "Один доллар 01 цент", "Два доллара 02 цента", "Пять долларов 05 центов"},
      {11, "Один евро 01 евроцент", "Два евро 02 евроцента", "Пять евро 05 евроцентов"},
      {12, "Одна лира 01 куруш", "Две лир 02 куруша", "Пять лир 05 курушей"},
      {13, "Один лари 01 тетри", "Два лари 02 тетри", "Пять лари 05 тетри"},
      {14, "Один драм 01 лума", "Два драма 02 лумы", "Пять драмов 05 лум"},
      {15, "", "", ""},
  };
  ASSERT_EQ(rows.size(), size_t{kCurrencyCount});
  for (const Row& r : rows) {
    EXPECT_EQ(sumWordsCur(101, r.currency), r.one) << r.currency;
    EXPECT_EQ(sumWordsCur(202, r.currency), r.few) << r.currency;
    EXPECT_EQ(sumWordsCur(505, r.currency), r.many) << r.currency;
  }
}

TEST(AmountInWords, HryvniasTengeLiraAndPound) {
  const std::vector<Case> cases = {
      {123499, 3, "Одна тисяча двісті тридцять чотири гривні 99 копійок"},
      {21 * kRub, 3, "Двадцять одна гривня 00 копійок"},
      {0, 3, "Нуль гривень 00 копійок"},
      {14 * kRub, 3, "Чотирнадцять гривень 00 копійок"},
      {2000 * kRub, 3, "Дві тисячі гривень 00 копійок"},
      {5'000'000 * kRub, 3, "П'ять мільйонів гривень 00 копійок"},
      {2'000'000'000 * kRub, 3, "Два мільярди гривень 00 копійок"},
      {-500, 3, "Минус п'ять гривень 00 копійок"},
      {123499, 2, "Одна тысяча двести тридцать четыре тенге"},
      {0, 2, "Ноль тенге"},
      {-99, 2, "Минус ноль тенге"},
      {1 * kRub, 12, "Одна лира 00 курушей"},
      {2 * kRub, 12, "Две лир 00 курушей"},
      {21000 * kRub, 12, "Двадцать одна тысяча лир 00 курушей"},
      {123499, 15, ""},
      {0, 15, ""},
      {std::numeric_limits<int64_t>::min(), 15, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sumWordsCur(c.kopecks, c.currency), c.text) << c.kopecks << " in " << c.currency;
  }
}

TEST(AmountInWords, AmountsPastTheTablesAreWrittenInFigures) {
  const int64_t trillion = 1'000'000'000'000;
  const std::vector<Case> cases = {
      {trillion * kRub - 1, 0,
       "Девятьсот девяносто девять миллиардов девятьсот девяносто девять миллионов "
       "девятьсот девяносто девять тысяч девятьсот девяносто девять рублей 99 копеек"},
      {trillion * kRub, 0, "1 000 000 000 000,00"},
      {-trillion * kRub, 0, "-1 000 000 000 000,00"},
      {trillion * kRub + 5, 3, "1 000 000 000 000,05"},
      {std::numeric_limits<int64_t>::max(), 0, "92 233 720 368 547 758,07"},
      {std::numeric_limits<int64_t>::min(), 0, "-92 233 720 368 547 758,08"},
      {std::numeric_limits<int64_t>::min(), 2, "-92 233 720 368 547 758,08"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sumWordsCur(c.kopecks, c.currency), c.text) << c.kopecks << " in " << c.currency;
  }
  EXPECT_EQ(sumWords(std::numeric_limits<int64_t>::min()), "-92 233 720 368 547 758,08");
}

TEST(AmountInWords, GroupsOfThreeDigits) {
  struct Row {
    int n;
    bool feminine, ukrainian;
    Words words;
  };
  const std::vector<Row> rows = {
      {0, false, false, {}},
      {1, false, false, {"один"}},
      {1, true, false, {"одна"}},
      {2, true, false, {"две"}},
      {10, false, false, {"десять"}},
      {12, true, false, {"двенадцать"}},
      {20, false, false, {"двадцать"}},
      {100, false, false, {"сто"}},
      {112, false, false, {"сто", "двенадцать"}},
      {302, true, false, {"триста", "две"}},
      {999, false, false, {"девятьсот", "девяносто", "девять"}},
      {2, true, true, {"дві"}},
      {215, false, true, {"двісті", "п'ятнадцять"}},
      {995, true, true, {"дев'ятсот", "дев'яносто", "п'ять"}},
      {0, false, true, {}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(triadWordsLang(r.n, r.feminine, r.ukrainian), r.words) << r.n;
    if (!r.ukrainian) {
      EXPECT_EQ(triadWords(r.n, r.feminine), r.words) << r.n;
    }
  }
}

TEST(AmountInWords, ExamplesForTheSettingsPage) {
  std::vector<curExample> ex = curExamples();
  ASSERT_EQ(ex.size(), size_t{kCurrencyCount});
  for (int i = 0; i < kCurrencyCount; ++i) {
    EXPECT_EQ(ex[i].Name, currencies[i].name);
    EXPECT_EQ(ex[i].Words, sumWordsCur(123499, i));
  }
  EXPECT_EQ(ex[0].Sum, "1 234,99р.");
  EXPECT_EQ(ex[0].Words, "Одна тысяча двести тридцать четыре рубля 99 копеек");
  EXPECT_EQ(ex[2].Sum, "1 234,99тг.");
  EXPECT_EQ(ex[3].Name, "Украинская гривна");
  EXPECT_EQ(ex[15].Sum, "1 234,99L.E.");
  EXPECT_EQ(ex[15].Words, "");
  nlohmann::json j = tpl::toJson(tpl::view(ex[10]));
  EXPECT_EQ(j, (nlohmann::json{{"Name", "Доллар США"},
                               {"Sum", "1 234,99USD"},
                               {"Words", "Одна тысяча двести тридцать четыре доллара 99 центов"}}));
}

TEST(AmountInWords, TheUsersCurrencySwitch) {
  TestServer srv;
  App& app = srv.app();
  User u;
  u.ID = srv.addUser("cashier", "sale");
  u.TenantID = 1;
  struct Row {
    std::string stored;
    int index;
  };
  const std::vector<Row> rows = {{"", 0},  {"0", 0},   {"3", 3},  {"15", 15},
                                 {"16", 0}, {"-1", 0}, {"x", 0}, {"2.5", 0}};
  for (const Row& r : rows) {
    app.setPref(u, "currency", r.stored);
    EXPECT_EQ(currency(app, &u), r.index) << '"' << r.stored << '"';
  }
  app.setPref(u, "currency", "3");
  EXPECT_EQ(words(app, &u, 2100), "Двадцять одна гривня 00 копійок");
  EXPECT_EQ(words(app, nullptr, 2100), "Двадцать один рубль 00 копеек");
}

TEST(AmountInWords, TemplateFunction) {
  tpl::FuncMap funcs = funcMap();
  documentFuncs(funcs);
  auto set = tpl::Set::parse({{"t", "{{sumWords .K}}"}, {"bad", "{{sumWords .S}}"}}, funcs);
  ASSERT_TRUE(set) << set.error();
  std::string out;
  ASSERT_TRUE((*set)->execute("t", {{"K", 123499}}, out));
  EXPECT_EQ(out, "Одна тысяча двести тридцать четыре рубля 99 копеек");
  out.clear();
  EXPECT_FALSE((*set)->execute("bad", {{"S", "12"}}, out));
}

}  // namespace
