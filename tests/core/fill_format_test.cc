#include "core/fill_format.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace {

TEST(FillFormat, MarksTakeTheValuesInTurnAndOnlyTheFormatIsScanned) {
  struct Case {
    const char* format;
    std::initializer_list<std::string_view> values;
    const char* want;
  };
  const Case cases[] = {
      {"строка %d «%s»", {"7", "Стул"}, "строка 7 «Стул»"},
      {"%s%s", {"a", "b"}, "ab"},
      // A mark past the last value stays as written.
      {"№%d от %s", {"12"}, "№12 от %s"},
      {"без меток", {"лишнее"}, "без меток"},
      // A value holding a mark goes in as it is, and the next mark of the
      // format takes the next value.
      {"%s и %s", {"%s", "b"}, "%s и b"},
      // Only %s and %d are marks; a lone % at the end stays.
      {"скидка до %d%", {"15"}, "скидка до 15%"},
      {"%x %s", {"v"}, "%x v"},
      {"", {"v"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fillFormat(c.format, c.values), c.want) << c.format;
}

}  // namespace
