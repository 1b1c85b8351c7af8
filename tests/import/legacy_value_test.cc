// Legacy column values as the import reads amounts, quantities and keys.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "import/legacy.h"

namespace {

using V = LegacyValue;

TEST(LegacyValue, ScaledRoundsHalvesAwayFromZero) {
  struct Case {
    const char* name;
    V value;
    int digits;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"null", V::null(), 2, 0},
      {"integer roubles", V::integer(15), 2, 1500},
      {"exact kopecks", V::decimal(12345, 2), 2, 12345},
      {"a half up", V::decimal(12345, 3), 2, 1235},
      {"a half down, negative", V::decimal(-12345, 3), 2, -1235},
      {"below a half", V::decimal(12344, 3), 2, 1234},
      {"quantity from four places", V::decimal(15005, 4), 3, 1501},
      {"more places asked than held", V::decimal(15, 1), 3, 1500},
      {"double half", V::real(0.125), 2, 13},
      {"double negative half", V::real(-2.5), 0, -3},
      {"text with a point", V::str("15.7"), 0, 16},
      {"text with a comma", V::str("1,25"), 2, 125},
      {"text with blanks", V::str(" 3 "), 3, 3000},
      {"text that is no number", V::str("abc"), 2, 0},
      {"empty text", V::str(""), 2, 0},
      {"saturates instead of wrapping", V::integer(std::numeric_limits<int64_t>::max()), 2,
       std::numeric_limits<int64_t>::max()},
      {"saturates negative", V::integer(std::numeric_limits<int64_t>::min()), 3,
       std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.scaled(c.digits), c.want) << c.name;
}

TEST(LegacyValue, WholeTruncatesTowardZero) {
  struct Case {
    V value;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {V::str("15.7"), 15},   {V::str("-15.7"), -15},     {V::str("abc"), 0},
      {V::decimal(199, 2), 1}, {V::decimal(-199, 2), -1}, {V::real(2.99), 2},
      {V::integer(42), 42},   {V::null(), 0},             {V::str(" 7 "), 7},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.whole(), c.want) << c.value.asText();
}

TEST(LegacyValue, AsTextWritesNumbersPlainly) {
  struct Case {
    V value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {V::null(), ""},          {V::integer(-3), "-3"},        {V::decimal(-5, 2), "-0.05"},
      {V::decimal(123, 0), "123"}, {V::decimal(150000, 2), "1500.00"}, {V::str(" Касса "), " Касса "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.asText(), c.want);
}

}  // namespace
