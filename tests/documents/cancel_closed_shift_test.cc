// A cancel of a closed shift's sale, as the cashier's pages show it: the
// closed shift reads as its close counted it everywhere, and the shift open
// now shows the money paid back from its drawer.
#include <gtest/gtest.h>

#include <string>

#include "harness/harness.h"
#include "harness/text.h"
#include "posting_fixture.h"

namespace {

using namespace posting_test;
using testing_zz::has;

// The text from `from` up to the first `to` after it, both included; "" when
// either is missing.
std::string cutOut(const std::string& body, const std::string& from, const std::string& to) {
  const size_t start = body.find(from);
  if (start == std::string::npos) return "";
  const size_t end = body.find(to, start);
  return end == std::string::npos ? "" : body.substr(start, end + to.size() - start);
}

class CancelClosedShiftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.author = srv_.addUser("cashier", std::string(kEveryDocRight) + ",cash,reports");
    cashier_.signInAs(shop_.author);
  }

  Reply close(const std::string& fact) { return cashier_.post("/cash/close", {{"cash_fact", fact}}); }
  std::string shiftTotals(int64_t shift) {
    return cutOut(cashier_.get("/cash/shifts/" + std::to_string(shift)).body, "<table class=\"grid shift-totals\">",
                  "</table>");
  }
  std::string listRow(int64_t shift) {
    return cutOut(cashier_.get("/cash/shifts").body, "<tr data-id=\"" + std::to_string(shift) + "\"", "</tr>");
  }
  std::string cashReport() { return cutOut(cashier_.get("/reports/cash?run=1").body, "<tbody>", "</tbody>"); }

  TestServer srv_;
  Shop shop_{srv_};
  Client cashier_{srv_};
};

TEST_F(CancelClosedShiftTest, TheClosedShiftsPagesStayAndTheOpenShiftShowsThePayBack) {
  const int64_t phone = shop_.goods("Телефон", 5000, 100000);
  ASSERT_EQ(cashier_.post("/cash/open", {{"cash_start", "200"}}).location(), "/cash");
  const int64_t cash = shop_.draft("sale", {{phone, 1000, 0, 100000}});
  const int64_t card = shop_.draft("sale", {{phone, 1000, 0, 50000}}, "card");
  for (int64_t doc : {cash, card}) {
    ASSERT_EQ(messageOf(cashier_.post("/docs/" + std::to_string(doc) + "/post"), doc), "");
  }
  const int64_t first = shop_.openShift();
  ASSERT_EQ(close("").location(), "/cash/shifts/" + std::to_string(first));

  const std::string totals = shiftTotals(first), row = listRow(first), report = cashReport();
  ASSERT_TRUE(has(totals, "<td><b>Наличных по учёту на конец</b></td><td class=\"num\"><b>1 200,00</b></td>"))
      << totals;
  ASSERT_TRUE(has(totals, "<td><b>Наличных фактически (при закрытии)</b></td><td class=\"num\"><b>1 200,00</b>"))
      << totals;
  ASSERT_TRUE(has(report, "<td class=\"num\">1200</td>")) << report;

  for (int64_t doc : {cash, card}) {
    ASSERT_EQ(messageOf(cashier_.post("/docs/" + std::to_string(doc) + "/cancel"), doc), "");
  }
  const int64_t now = shop_.openShift();
  ASSERT_GT(now, first) << "the cancel opened the shift that pays back";

  EXPECT_EQ(shiftTotals(first), totals);
  EXPECT_EQ(listRow(first), row);
  EXPECT_EQ(cashReport(), report);

  // The open shift began with the 1 200,00 counted and paid 1 000,00 back
  // in cash; the card sale went back to the card.
  const std::string open = cashier_.get("/cash/shifts/" + std::to_string(now)).body;
  for (const std::string want : {
           "<td>Наличных на начало</td><td class=\"num\">1 200,00</td>",
           "<td class=\"sub\">наличными</td><td class=\"num\">-1 000,00</td>",
           "<td class=\"sub\">картой</td><td class=\"num\">-500,00</td>",
           "<td><b>Наличных по учёту на конец</b></td><td class=\"num\"><b>200,00</b></td>",
           "<td>отмена документа</td>",
       }) {
    EXPECT_TRUE(has(open, want)) << want << "\n" << open;
  }
  EXPECT_TRUE(has(listRow(now), "<td class=\"num\">-1 000,00</td>\n<td class=\"num\">-500,00</td>")) << listRow(now);
  EXPECT_TRUE(has(listRow(now), "<td class=\"num\">200,00</td>\n<td class=\"rest\"")) << listRow(now);

  // The drawer holds what the books say: closed on a count of 200,00, the
  // shift notes no difference.
  ASSERT_EQ(close("200").location(), "/cash/shifts/" + std::to_string(now));
  EXPECT_EQ(shop_.text("SELECT comment FROM shifts WHERE id = ?", {now}), "");
  EXPECT_EQ(shop_.scalar("SELECT cash_end FROM shifts WHERE id = ?", {now}), 20000);
  EXPECT_EQ(shiftTotals(first), totals);
}

}  // namespace
