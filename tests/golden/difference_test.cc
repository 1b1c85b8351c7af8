// The report of a golden page that changed names the first differing line
// and byte, and the masks replace only what they name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/golden.h"

namespace {

using testing_zz::firstDifference;

TEST(GoldenDifference, NamesTheFirstDifferingLineAndByte) {
  struct Case {
    const char* expected;
    const char* actual;
    std::vector<std::string> said;
  };
  const std::string longLine(500, 'a');
  const Case cases[] = {
      {"a\nb\nc\n", "a\nB\nc\n", {"line 2 ", "byte 1 of the line", "- 2  b", "+ 2  B", "  1  a"}},
      {"a\nb\n", "a\nb\nc\n", {"line 3 ", "the file has 2 lines, the page 3", "+ 3  c"}},
      {"a\nb", "a\nb\n", {"only the final line break"}},
      {"<p>цена</p>\n", "<p>цены</p>\n", {"line 1 ", "byte 10 of the line"}},
  };
  for (const Case& c : cases) {
    const std::string report = firstDifference(c.expected, c.actual);
    for (const std::string& part : c.said) EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }
  // A long line is shown around its difference, not whole.
  const std::string report = firstDifference(longLine + "x" + longLine, longLine + "y" + longLine);
  EXPECT_NE(report.find("byte 501 of the line"), std::string::npos) << report;
  EXPECT_LT(report.size(), 600u) << report;
  EXPECT_NE(report.find("…" + std::string(80, 'a') + "x"), std::string::npos) << report;
}

TEST(GoldenDifference, MasksReplaceOnlyWhatTheyName) {
  testing_zz::GoldenPages pages(
      "tests/golden/pages",
      {testing_zz::maskText("folder", "/tmp/zz-test-a.b", "@DATA@"),
       {"took", R"(Заняло [0-9.]+s)", "Заняло @TOOK@"}});
  EXPECT_EQ(pages.masked("<code>/tmp/zz-test-a.b/backups</code> /tmp/zz-test-aXb Заняло 1.25s, 1.25s"),
            "<code>@DATA@/backups</code> /tmp/zz-test-aXb Заняло @TOOK@, 1.25s");
}

}  // namespace
