/*
 * Checks three report text helpers against fixed inputs.
 */
#include "reports/columns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace {

TEST(ReportTexts, Qty2DtShortAndGoodsCode) {
  // Thousandths shown with two decimals, rounding half away from zero: 1555 gives 1,56, 5 gives
  // 0,01, -2000 gives -2,00.
  const std::pair<int64_t, const char*> quantities[] = {
      {1500, "1,50"}, {-2000, "-2,00"}, {333, "0,33"}, {0, "0,00"}, {5, "0,01"}, {1555, "1,56"},
      {INT64_MIN, "-9223372036854775,81"},
  };
  for (auto [q, text] : quantities) EXPECT_EQ(qty2(q), text) << q;

  EXPECT_EQ(dtShort("2025-03-09 14:05:33"), "09.03.2025 14:05");
  EXPECT_EQ(dtShort("2025-03-09"), "09.03.2025");
  EXPECT_EQ(dtShort(""), "");

  EXPECT_EQ(goodsCode(17, "0f1e2d"), "17");
  EXPECT_EQ(goodsCode(17, "klavor-g-10345"), "10345");
  EXPECT_EQ(goodsCode(17, "KLAVOR-g-1"), "17");
}

}  // namespace
