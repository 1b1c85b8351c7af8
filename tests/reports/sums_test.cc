// Sums of stored amounts on the reports, the journal and the home page:
// amounts as large as an int64 holds (rows from before the bound on typed
// numbers, or imported) add up to a saturated total, never to a wrapped
// negative one or a failed query.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/units.h"
#include "report_fixture.h"

namespace report_test {
namespace {

constexpr int64_t kOver = std::numeric_limits<int64_t>::max() / 2 + 1;  // two of them wrap

class StoredSums : public ReportTest {
 protected:
  // Two goods, each with a posted sale today, a draft sale reserving it and
  // a cash deposit, every amount kOver.
  void SetUp() override {
    ReportTest::SetUp();
    shop_.exec("UPDATE roles SET perms = perms || ',journal'");
    for (const char* name : {"Первый", "Второй"}) {
      const int64_t g = shop_.goods(name, kOver, kOver, kOver);
      for (const char* state : {"posted", "draft"}) {
        // The line and the totals by hand: the fixture's own sums would overflow.
        const int64_t d = shop_.draft("sale", {}, "cash", nullptr, "", state);
        shop_.exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, "
                   "sort) VALUES (?, ?, 1000, ?, ?, ?, 1)",
                   {d, g, kOver, kOver, kOver});
        shop_.exec("UPDATE documents SET ddate = ?, sum = ?, sum_purchase = ? WHERE id = ?",
                   {today(), kOver, kOver, d});
      }
      shop_.exec("INSERT INTO payments(tenant_id, ptype, sum, user_id, created_at, kind) "
                 "VALUES (1, 'in_cash', ?, ?, datetime('now', 'localtime'), 'cash_in')",
                 {kOver, shop_.author});
    }
  }
};

TEST_F(StoredSums, TotalsSaturateInsteadOfWrapping) {
  const std::string money = "92 233 720 368 547 758,07";  // the largest int64 in kopecks
  const std::string plain = "92233720368547758,07";
  const std::string quantity = "9223372036854775,807";
  const std::string period = "period=range&from=" + today() + "&to=" + today();
  const std::string everything(30, '9');  // a threshold above every quantity
  struct Case {
    std::string path;
    std::string total;
  };
  const std::vector<Case> cases = {
      {"/", money + " ₽"},                                   // sales of the day
      {"/journal?all=1&from=" + today() + "&to=" + today(), money},
      {"/stock", money},                                     // stock at retail prices
      {"/reports?run=1&" + period, money + " р."},           // lines
      {"/reports?type=docs&run=1&" + period, plain},         // documents
      {"/reports/cash?run=1&type=io&" + period, money + " р."},
      {"/reports/minost?run=1&min=" + everything, money + " р."},
      {"/reports/movement?" + period, quantity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string html = page(c.path);
    EXPECT_TRUE(contains(html, c.total)) << html.substr(0, 4000);
    EXPECT_FALSE(contains(html, "-92 233 720 368 547 758")) << "a wrapped total";
    EXPECT_FALSE(contains(html, "-92233720368547758")) << "a wrapped total";
    EXPECT_FALSE(contains(html, "-9223372036854775,")) << "a wrapped total";
  }
}

}  // namespace
}  // namespace report_test
