#include "core/money.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Money, PrintsKopecksWithGroupedUnits) {
  struct Case {
    int64_t kopecks;
    const char* full;
    const char* shortForm;
  };
  const Case cases[] = {
      {123456, "1 234,56", "1 234,56"},
      {0, "0,00", "0"},
      {-5, "-0,05", "-0,05"},
      {100000000, "1 000 000,00", "1 000 000"},
      {-123456, "-1 234,56", "-1 234,56"},
      {99, "0,99", "0,99"},
      {100000, "1 000,00", "1 000"},
      {123400, "1 234,00", "1 234"},
      {123450, "1 234,50", "1 234,50"},
      {-100, "-1,00", "-1"},
      {10000, "100,00", "100"},
      {kMax, "92 233 720 368 547 758,07", "92 233 720 368 547 758,07"},
      {kMin, "-92 233 720 368 547 758,08", "-92 233 720 368 547 758,08"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(money(c.kopecks), c.full) << c.kopecks;
    EXPECT_EQ(moneyShort(c.kopecks), c.shortForm) << c.kopecks;
  }
}

TEST(Money, ParsesTypedAmountsHalvesAwayFromZero) {
  const std::string manyNines(400, '9');
  struct Case {
    std::string text;
    int64_t kopecks;
  };
  const Case cases[] = {
      {"  1 234,56  ", 123456},
      {"12.5", 1250},
      {"-5", -500},
      {"abc", 0},
      {"1 234,5", 123450},
      {"1e2", 10000},
      {",5", 50},
      {"-12,5", -1250},
      {"+5", 500},
      {"5.", 500},
      {"- 5", -500},  // inner blanks go before the number is read
      {"", 0},
      {"   ", 0},
      {"0,125", 13},
      {"-0,125", -13},
      {"0.005", 1},
      {"-0.005", -1},
      {"\u00A01,5\u00A0", 150},  // no-break spaces at the ends are trimmed
      {"\t1,5\n", 150},
      {"1\u00A0000", 0},  // only U+0020 is removed inside
      {"1.2.3", 0},
      {".", 0},
      {"e5", 0},
      {"1e", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"inf", 0},
      {"-inf", 0},
      {"Infinity", 0},
      {"nan", 0},
      {"NaN", 0},
      {"1e300", kMax},  // finite past the 64-bit range: saturates
      {"-1e300", kMin},
      {"1e308", kMax},
      {"1e309", 0},  // no finite double: no number at all, as "inf"
      {"-1e309", 0},
      {"1e400", 0},
      {"-1e400", 0},
      {"1e-400", 0},
      {"0.0000000000000000000000000001e-400", 0},
      {manyNines, 0},
      {"-" + manyNines, 0},
      {"92233720368547758,07", kMax},
      {"1e99999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseMoney(c.text), c.kopecks) << "'" << c.text << "'";
}

TEST(Quantity, PrintsThousandthsWithoutTrailingZeros) {
  struct Case {
    int64_t thousandths;
    const char* text;
  };
  const Case cases[] = {
      {3000, "3"},
      {0, "0"},
      {-3000, "-3"},
      {1500, "1,5"},
      {5, "0,005"},
      {1001, "1,001"},
      {-1500, "-1,5"},
      {50, "0,05"},
      {-500, "-0,5"},
      {1000000, "1000"},
      {-5, "-0,005"},
      {120, "0,12"},
      {kMax, "9223372036854775,807"},
      {kMin, "-9223372036854775,808"},
  };
  for (const Case& c : cases) EXPECT_EQ(qtyStr(c.thousandths), c.text) << c.thousandths;
}

TEST(Quantity, ParsesTypedQuantities) {
  const std::string manyNines(400, '9');
  struct Case {
    std::string text;
    int64_t qty;   // parseQty
    int64_t qty0;  // parseQty0
  };
  const Case cases[] = {
      {"1,5", 1500, 1500},
      {"2", 2000, 2000},
      {"  3,25  ", 3250, 3250},
      {"", 1000, 0},
      {"1 000", 1000, 0},  // an inner blank makes the text invalid
      {"-1", 1000, 0},
      {"-0,5", 1000, 0},
      {"0", 1000, 0},
      {"-0", 1000, 0},
      {"0,0004", 0, 0},  // the zero test is made on the typed number
      {"0,0005", 1, 1},
      {"abc", 1000, 0},
      {"inf", 1000, 0},
      {"nan", 1000, 0},
      {"1e3", 1000000, 1000000},
      {"1e300", kMax, kMax},
      {"1e309", 1000, 0},
      {"1e400", 1000, 0},
      {manyNines, 1000, 0},
      {"1e-400", 0, 0},  // positive as typed, too small to count
      {"-1e-400", 1000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseQty(c.text), c.qty) << "'" << c.text << "'";
    EXPECT_EQ(parseQty0(c.text), c.qty0) << "'" << c.text << "'";
  }
}

TEST(TypedNumbers, CheckedFormsRefuseWhatIsPastTheBound) {
  const std::string refused = kNumberOutOfRange;
  struct Case {
    std::string text;
    std::string money, qty, qty0;  // the value, or the refusal
  };
  const Case cases[] = {
      {"12,5", "1250", "12500", "12500"},
      {"", "0", "1000", "0"},
      {"abc", "0", "1000", "0"},
      {"inf", "0", "1000", "0"},
      {"nan", "0", "1000", "0"},
      {"1e309", "0", "1000", "0"},
      {"-1e309", "0", "1000", "0"},
      {"-5", "-500", "1000", "0"},
      {"0,0004", "0", "0", "0"},
      // money: 10^13 roubles either way; quantity: 10^12 units
      {"10 000 000 000 000", "1000000000000000", "1000", "0"},  // a blank makes no quantity
      {"10000000000000", "1000000000000000", refused, refused},
      {"-10000000000000", "-1000000000000000", refused, refused},
      {"10000000000000,01", refused, refused, refused},
      {"-10000000000000,01", refused, refused, refused},
      {"1000000000000", "100000000000000", "1000000000000000", "1000000000000000"},
      {"1000000000000,001", "100000000000000", refused, refused},
      {"-1000000000000,001", "-100000000000000", refused, refused},
      {"12345678901234567890", refused, refused, refused},
      {"1e300", refused, refused, refused},
      {"-1e300", refused, refused, refused},
  };
  auto shown = [](const Result<int64_t>& r) { return r ? std::to_string(*r) : r.error(); };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(parseMoneyChecked(c.text)), c.money) << "'" << c.text << "'";
    EXPECT_EQ(shown(parseQtyChecked(c.text)), c.qty) << "'" << c.text << "'";
    EXPECT_EQ(shown(parseQty0Checked(c.text)), c.qty0) << "'" << c.text << "'";
    if (!parseMoneyChecked(c.text)) {
      EXPECT_TRUE(parseMoneyChecked(c.text).is(ErrorKind::Invalid)) << c.text;
    }
  }
}

TEST(StoredSums, NeverWrap) {
  struct Case {
    const char* name;
    std::vector<int64_t> terms;
    int64_t sum;  // exact while it fits, saturated once at the end
  };
  const Case cases[] = {
      {"small", {100, -30, 5}, 75},
      {"up to the largest", {kMax - 1, 1}, kMax},
      {"past the largest", {kMax, 1}, kMax},
      {"past the smallest", {kMin, -1}, kMin},
      {"out of range and back on the way", {kMax, kMax, -kMax}, kMax},
      {"several near the bound", {kMax / 2, kMax / 2, kMax / 2, -(kMax / 2)}, kMax - 1},
      {"a wrapped sum would turn negative", {kMax, 1, 1}, kMax},
  };
  for (const Case& c : cases) {
    WideSum sum;
    for (int64_t t : c.terms) sum += t;
    EXPECT_EQ(sum.value(), c.sum) << c.name;
  }
  WideSum down;
  down -= kMin;
  EXPECT_EQ(down.value(), kMax);
  for (double v : {1e300, 0x1p63}) EXPECT_EQ(saturatedInt64(v), kMax) << v;
  for (double v : {-1e300, -0x1p64}) EXPECT_EQ(saturatedInt64(v), kMin) << v;
  EXPECT_EQ(saturatedInt64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturatedInt64(-2.9), -2);
}

TEST(WholeNumbers, ReadsIdsAndSaturates) {
  struct Case {
    const char* text;
    int64_t n;
  };
  const Case cases[] = {
      {"42", 42},
      {" -7 ", -7},
      {"+5", 5},
      {"007", 7},
      {"4.2", 0},
      {"0x10", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"1 2", 0},
      {"12abc", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999999", kMin},
  };
  for (const Case& c : cases) EXPECT_EQ(atoi64(c.text), c.n) << "'" << c.text << "'";
}

}  // namespace
