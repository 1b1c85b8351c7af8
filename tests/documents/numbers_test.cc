// Typed numbers at and past their bound on every form that stores money or a
// quantity, and shift totals over stored sums at the edge of the int64 range.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/units.h"
#include "documents/cash.h"
#include "harness/harness.h"
#include "posting_fixture.h"

namespace {

using json = nlohmann::json;
using namespace posting_test;
using testing_zz::Fields;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Nothing stored: no row, or the field kept what it held.
constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

const std::string kRefused = kNumberOutOfRange;
const std::string kOk = "ok";

// The same seven inputs on every route, in this order: a plain value, the
// bound, just past it, a number too large for a double, twenty digits,
// "inf" and a negative.
const std::vector<std::string> kMoneyInputs = {
    "12,5", "10 000 000 000 000", "10000000000000,01", "1e309", "12345678901234567890", "inf", "-5"};
const std::vector<std::string> kQtyInputs = {
    "2,5", "1000000000000", "1000000000000,001", "1e309", "12345678901234567890", "inf", "-5"};

struct Outcome {
  std::string answer;  // kOk, or the refusal's text
  int64_t stored;      // kNone when nothing is stored
};

// What a route said: a redirect with or without "msg", an error page, or a
// JSON answer with or without "error".
std::string answerOf(const Reply& r) {
  // A redirect answers with the text after "msg=" up to the end of the location; only '+' is
  // turned back into a space, so an expected message must match the rest as it stands.
  if (r.status == 302) {
    const std::string loc = r.location();
    const size_t at = loc.find("msg=");
    // A redirect without "msg" counts as success, whatever page it points to.
    if (at == std::string::npos) return kOk;
    std::string msg = loc.substr(at + 4);
    for (char& c : msg) {
      if (c == '+') c = ' ';
    }
    return msg;
  }
  if (r.status == 400) {
    // The known refusal texts are tried in this order and the first one found in the body wins.
    for (const std::string& known : {kRefused, std::string("не число")}) {
      if (r.body.find(known) != std::string::npos) return known;
    }
    // An unknown error page comes back as its status plus up to 200 bytes of body, so a mismatch
    // shows the page in the failure message.
    return "400 " + r.body.substr(0, 200);
  }
  if (r.status == 200 && r.header("Content-Type").starts_with("application/json")) {
    // Parsing with exceptions off gives a discarded value on bad JSON; that is not an object, so
    // such a body reads as kOk.
    json j = json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("error")) return j["error"].get<std::string>();
    return kOk;
  }
  // Any other status is reported as its bare code, which never equals kOk or a refusal text.
  return std::to_string(r.status);
}

class NumbersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rights are one comma-separated string: every document right plus the cash, goods,
    // purchase and negative-discount rights the routes below need.
    shop_.author = srv_.addUser(
        "keeper", std::string(kEveryDocRight) + ",cash,goods_edit,see_purchase,neg_discount");
    shop_.exec("UPDATE roles SET max_discount = 100");
    keeper_.signInAs(shop_.author);
  }

  // A value read back, kNone when the query finds no row.
  int64_t stored(const std::string& sql, db::Args args = {}) {
    auto row = srv_.db().queryRow(sql, std::move(args));
    EXPECT_TRUE(row) << sql << ": " << row.error();
    // A query error fails the test through EXPECT_TRUE, while a query that finds no row gives
    // kNone and is left for the caller to expect.
    return row && *row ? (*row)->i(0) : kNone;
  }
  std::string docPath(int64_t doc, const std::string& action) {
    return "/docs/" + std::to_string(doc) + "/" + action;
  }

  TestServer srv_;
  Shop shop_{srv_};
  Client keeper_{srv_};
};

// One route: `prepare` sets the state each input starts from, `send` posts
// the input, `read` gives what was stored.
struct Route {
  std::string name;
  // Holds a reference, so it must name a vector that outlives the Route; kMoneyInputs and
  // kQtyInputs are namespace constants.
  const std::vector<std::string>& inputs;
  std::function<void()> prepare;
  std::function<Reply(const std::string&)> send;
  std::function<int64_t()> read;
  // Each Outcome pairs with the input at the same index; the loop below asserts that the two sizes
  // match.
  std::vector<Outcome> want;  // one per input
};

TEST_F(NumbersTest, EveryFormRefusesNumbersPastTheBoundAndStoresTheRest) {
  // Money is stored in kopecks and quantities in thousandths, so 10 000 000 000 000 roubles × 100
  // and 1 000 000 000 000 units × 1000 both come to this value.
  constexpr int64_t kBound = 1'000'000'000'000'000;  // the largest kopecks and thousandths
  const int64_t item = shop_.goods("Кабель", 0, 50000, 20000);
  // The barcode lets the inventory scan routes find this item by the code "ABC".
  shop_.exec("UPDATE goods SET barcode = 'ABC' WHERE id = ?", {item});
  const int64_t supply = shop_.draft("supply", {{item, 1000, 100000, 50000}});
  // The supply draft has exactly one line, so this query finds its id; resetSupplyLine and the
  // head route use it.
  const int64_t supplyLine = stored("SELECT id FROM document_lines WHERE doc_id = ?", {supply});
  const int64_t buyIn = shop_.draft("purchase", {});
  const int64_t sale = shop_.draft("sale", {{item, 1000, 0, 100000}});
  const int64_t inventory = shop_.draft("inventory", {});

  auto clearShifts = [&] {
    // Payments are deleted before shifts, which may matter if payments refer to shifts.
    shop_.exec("DELETE FROM payments");
    shop_.exec("DELETE FROM shifts");
  };
  auto goodsSave = [&](const std::string& field, const std::string& value) {
    // An id of 0 asks for a new goods card; the fixed name lets lastGoods and clearGoods find it
    // again.
    return keeper_.post("/goods/save", {{"id", "0"}, {"name", "Проба"}, {field, value}});
  };
  auto lastGoods = [&](const std::string& column) {
    // Several cards may share the name, so the query reads the newest by id.
    return stored("SELECT " + column + " FROM goods WHERE name = 'Проба' ORDER BY id DESC LIMIT 1");
  };
  auto clearGoods = [&] { shop_.exec("DELETE FROM goods WHERE name = 'Проба'"); };
  auto resetSupplyLine = [&] {
    shop_.exec("UPDATE document_lines SET qty = 1000, retail = 50000 WHERE id = ?", {supplyLine});
  };
  auto head = [&](const std::string& field, const std::string& value) {
    return keeper_.post(docPath(supply, "head"),
                        {{"line_id", std::to_string(supplyLine)}, {field, value}});
  };
  auto supplyLineValue = [&](const std::string& column) {
    return stored("SELECT " + column + " FROM document_lines WHERE id = ?", {supplyLine});
  };
  auto clearBuyInLines = [&] { shop_.exec("DELETE FROM document_lines WHERE doc_id = ?", {buyIn}); };
  auto addToBuyIn = [&](const std::string& field, const std::string& value) {
    // Every field starts valid (qty 1, retail 1), and only the field under test takes the input,
    // so a refusal can only come from that field.
    Fields f = {{"goods_id", std::to_string(item)}, {"qty", "1"}, {"retail", "1"}};
    for (auto& [k, v] : f) {
      if (k == field) v = value;
    }
    return keeper_.post(docPath(buyIn, "line"), f);
  };
  auto buyInLine = [&](const std::string& column) {
    return stored("SELECT " + column + " FROM document_lines WHERE doc_id = ?", {buyIn});
  };
  auto resetCount = [&] {
    shop_.exec("DELETE FROM document_lines WHERE doc_id = ?", {inventory});
    shop_.exec("DELETE FROM inventory_unknown");
  };
  auto counted = [&] {
    return stored("SELECT qty FROM document_lines WHERE doc_id = ?", {inventory});
  };

  // Worked example: "12,5" is read with a decimal comma, giving 1250 kopecks or 2500 thousandths.
  // Inputs past the bound are refused, and the row keeps its reset value or is never written.
  // "1e309" and "inf" are not refused as out of range: depending on the route they become 0, keep
  // the old value or are rejected with that route's own message.
  const std::vector<Route> routes = {
      {"cash open: cash_start", kMoneyInputs, clearShifts,
       [&](const std::string& v) { return keeper_.post("/cash/open", {{"cash_start", v}}); },
       [&] { return stored("SELECT cash_start FROM shifts"); },
       {{kOk, 1250}, {kOk, kBound}, {kRefused, kNone}, {kOk, 0}, {kRefused, kNone}, {kOk, 0},
        {kOk, -500}}},
      {"cash deposit: sum", kMoneyInputs, clearShifts,
       [&](const std::string& v) { return keeper_.post("/cash/op", {{"kind", "in"}, {"sum", v}}); },
       [&] { return stored("SELECT sum FROM payments"); },
       {{kOk, 1250}, {kOk, kBound}, {kRefused, kNone}, {"Укажите сумму", kNone}, {kRefused, kNone},
        {"Укажите сумму", kNone}, {"Укажите сумму", kNone}}},
      {"cash withdrawal: sum", kMoneyInputs, clearShifts,
       [&](const std::string& v) { return keeper_.post("/cash/op", {{"kind", "out"}, {"sum", v}}); },
       [&] { return stored("SELECT sum FROM payments"); },
       {{kOk, -1250}, {kOk, -kBound}, {kRefused, kNone}, {"Укажите сумму", kNone},
        {kRefused, kNone}, {"Укажите сумму", kNone}, {"Укажите сумму", kNone}}},
      {"cash close: cash_fact", kMoneyInputs,
       [&] {
         // Closing needs an open shift, so each input starts from a fresh one with 100000 kopecks
         // of opening cash.
         clearShifts();
         shop_.exec("INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at, cash_start) "
                    "VALUES ('s', 1, 1, ?, '2024-05-01 09:00:00', 100000)",
                    {shop_.author});
       },
       [&](const std::string& v) { return keeper_.post("/cash/close", {{"cash_fact", v}}); },
       [&] { return stored("SELECT cash_end FROM shifts WHERE closed_at IS NOT NULL"); },
       {{kOk, 1250}, {kOk, kBound}, {kRefused, kNone}, {kOk, 0}, {kRefused, kNone}, {kOk, 0},
        {kOk, -500}}},
      {"goods card: price", kMoneyInputs, clearGoods,
       [&](const std::string& v) { return goodsSave("price", v); }, [&] { return lastGoods("price"); },
       {{kOk, 1250}, {kOk, kBound}, {kRefused, kNone}, {"не число", kNone}, {kRefused, kNone},
        {"не число", kNone}, {kOk, -500}}},
      {"goods card: purchase", kMoneyInputs, clearGoods,
       [&](const std::string& v) { return goodsSave("purchase", v); },
       [&] { return lastGoods("purchase"); },
       {{kOk, 1250}, {kOk, kBound}, {kRefused, kNone}, {"не число", kNone}, {kRefused, kNone},
        {"не число", kNone}, {kOk, -500}}},
      {"goods card: min_stock", kQtyInputs, clearGoods,
       [&](const std::string& v) { return goodsSave("min_stock", v); },
       [&] { return lastGoods("min_stock"); },
       {{kOk, 2500}, {kOk, kBound}, {kRefused, kNone}, {"не число", kNone}, {kRefused, kNone},
        {"не число", kNone}, {kOk, 0}}},
      {"document head: line_qty", kQtyInputs, resetSupplyLine,
       [&](const std::string& v) { return head("line_qty", v); }, [&] { return supplyLineValue("qty"); },
       {{kOk, 2500}, {kOk, kBound}, {kRefused, 1000}, {kOk, 1000}, {kRefused, 1000}, {kOk, 1000},
        {kOk, 1000}}},
      {"document head: line_retail", kMoneyInputs, resetSupplyLine,
       [&](const std::string& v) { return head("line_retail", v); },
       [&] { return supplyLineValue("retail"); },
       {{kOk, 1250}, {kOk, kBound}, {kRefused, 50000}, {kOk, 50000}, {kRefused, 50000},
        {kOk, 50000}, {kOk, 50000}}},
      {"document head: pledge_sum", kMoneyInputs,
       [&] { shop_.exec("UPDATE documents SET pledge_sum = 0 WHERE id = ?", {buyIn}); },
       [&](const std::string& v) {
         // Unlike the line price, a negative pledge is refused with the same text as an oversized
         // one.
         return keeper_.post(docPath(buyIn, "head"), {{"pledge_sum", v}});
       },
       [&] { return stored("SELECT pledge_sum FROM documents WHERE id = ?", {buyIn}); },
       {{kOk, 1250}, {kOk, kBound}, {kRefused, 0}, {kOk, 0}, {kRefused, 0}, {kOk, 0},
        {kRefused, 0}}},
      {"line form: qty", kQtyInputs, clearBuyInLines,
       [&](const std::string& v) { return addToBuyIn("qty", v); }, [&] { return buyInLine("qty"); },
       {{kOk, 2500}, {kOk, kBound}, {kRefused, kNone}, {kOk, 1000}, {kRefused, kNone}, {kOk, 1000},
        {kOk, 1000}}},
      {"line form: retail", kMoneyInputs, clearBuyInLines,
       [&](const std::string& v) { return addToBuyIn("retail", v); },
       [&] { return buyInLine("retail"); },
       // a negative price means the goods item's own
       {{kOk, 1250}, {kOk, kBound}, {kRefused, kNone}, {kOk, 0}, {kRefused, kNone}, {kOk, 0},
        {kOk, 50000}}},
      {"sale discount: pct", kMoneyInputs,
       [&] { shop_.exec("UPDATE document_lines SET retail = 100000 WHERE doc_id = ?", {sale}); },
       [&](const std::string& v) { return keeper_.post(docPath(sale, "discount"), {{"pct", v}}); },
       [&] { return stored("SELECT retail FROM document_lines WHERE doc_id = ?", {sale}); },
       {{kOk, 87500},
        {"Скидка — от 0 до 99 % (отрицательная — только с правом «Отрицательная скидка»)", 100000},
        {kRefused, 100000},
        {kOk, 100000},
        {kRefused, 100000},
        {kOk, 100000},
        {kOk, 105000}}},
      {"pricing by markup: pct", kMoneyInputs, resetSupplyLine,
       [&](const std::string& v) { return keeper_.post(docPath(supply, "rate"), {{"pct", v}}); },
       [&] { return supplyLineValue("retail"); },
       {{kOk, 112500}, {"Наценка — от 0 до 1000 %", 50000}, {kRefused, 50000}, {kOk, 100000},
        {kRefused, 50000}, {kOk, 100000}, {"Наценка — от 0 до 1000 %", 50000}}},
      {"inventory scan: qty", kQtyInputs, resetCount,
       [&](const std::string& v) {
         // Scanning "ABC" adds the sent count to the item; "-5" and the unreadable inputs still
         // store 1000, one whole unit.
         return keeper_.post(docPath(inventory, "invscan"), {{"code", "ABC"}, {"qty", v}});
       },
       counted,
       {{kOk, 2500}, {kOk, kBound}, {kRefused, kNone}, {kOk, 1000}, {kRefused, kNone}, {kOk, 1000},
        {kOk, 1000}}},
      {"inventory scan: count before the code", kQtyInputs, resetCount,
       [&](const std::string& v) {
         // "2,5*ABC" counts 2500 thousandths of ABC. Where no count is read the whole string is
         // taken as a code, which does not match ABC, so no line is stored.
         return keeper_.post(docPath(inventory, "invscan"), {{"code", v + "*ABC"}, {"qty", "1"}});
       },
       counted,
       // only digits with a decimal comma read as a count; the rest is a code
       {{kOk, 2500}, {kOk, kBound}, {kRefused, kNone}, {kOk, kNone}, {kRefused, kNone}, {kOk, kNone},
        {kOk, kNone}}},
      {"inventory set: qty", kQtyInputs, resetCount,
       [&](const std::string& v) {
         // Setting the count replaces it rather than adding to it; a negative or unreadable count
         // stores 0.
         return keeper_.post(docPath(inventory, "invset"),
                             {{"goods_id", std::to_string(item)}, {"qty", v}});
       },
       counted,
       {{kOk, 2500}, {kOk, kBound}, {kRefused, kNone}, {kOk, 0}, {kRefused, kNone}, {kOk, 0},
        {kOk, 0}}},
      {"inventory unknown code: qty", kQtyInputs,
       [&] {
         resetCount();
         // The fixed id 1 is what the route sends as "uid"; the row starts at 1000 thousandths, so
         // a refused input leaves 1000.
         shop_.exec("INSERT INTO inventory_unknown(id, doc_id, code, qty) VALUES (1, ?, 'XYZ', 1000)",
                    {inventory});
       },
       [&](const std::string& v) {
         return keeper_.post(docPath(inventory, "invunknown"),
                             {{"uid", "1"}, {"act", "qty"}, {"qty", v}});
       },
       [&] { return stored("SELECT qty FROM inventory_unknown"); },
       // a count of 0 removes the code
       {{kOk, 2500}, {kOk, kBound}, {kRefused, 1000}, {kOk, kNone}, {kRefused, 1000}, {kOk, kNone},
        {kOk, kNone}}},
  };

  // prepare runs before every input, so no input sees what an earlier one stored.
  for (const Route& route : routes) {
    ASSERT_EQ(route.want.size(), route.inputs.size()) << route.name;
    for (size_t i = 0; i < route.inputs.size(); ++i) {
      // The trace names the route and the input in every failure inside this iteration.
      SCOPED_TRACE(route.name + " = '" + route.inputs[i] + "'");
      route.prepare();
      const Reply r = route.send(route.inputs[i]);
      EXPECT_EQ(answerOf(r), route.want[i].answer);
      // The stored value is read after the answer is checked, so both are reported even when only
      // one is wrong.
      EXPECT_EQ(route.read(), route.want[i].stored);
    }
  }
}

// Payments stored before the bound existed (or brought by an import) may be
// as large as an int64 holds; the totals of their shift saturate instead of
// wrapping, and the closing difference keeps its sign.
TEST_F(NumbersTest, ShiftTotalsAtTheEdgeOfTheRangeNeverWrap) {
  // The result of exec is used as the new shift's id for the payments and checks below.
  const int64_t shift = shop_.exec(
      "INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at, cash_start) "
      "VALUES ('edge', 1, 1, ?, '2024-05-01 09:00:00', 0)",
      {shop_.author});
  // kInt64Max is odd, so two halves come to kInt64Max − 1 kopecks, one below the largest int64.
  for (int64_t sum : {kInt64Max / 2, kInt64Max / 2}) {
    shop_.exec("INSERT INTO payments(tenant_id, ptype, sum, user_id, created_at, shift_id, kind) "
               "VALUES (1, 'in_cash', ?, ?, '2024-05-01 10:00:00', ?, 'cash_in')",
               {sum, shop_.author, shift});
  }
  // Two more deposits at the bound take the books past the int64 range, and
  // a withdrawal does not bring them back: one more deposit used to wrap
  // them to -92 233 720 368 547 75x,xx.
  for (const char* kind : {"in", "in", "out"}) {
    // Each sum parses to kBound = 10^15 kopecks. After two deposits the exact books are kInt64Max
    // − 1 + 2·10^15, and after the withdrawal kInt64Max − 1 + 10^15; both lie past the range, so
    // the shown total stays at kInt64Max.
    Reply r = keeper_.post("/cash/op", {{"kind", kind}, {"sum", "10 000 000 000 000"}});
    ASSERT_EQ(answerOf(r), kOk) << kind;
  }
  // kInt64Max = 9 223 372 036 854 775 807 kopecks, written in roubles with spaced thousands and a
  // decimal comma.
  const std::string largest = "92 233 720 368 547 758,07";
  Reply page = keeper_.get("/cash");
  ASSERT_EQ(page.status, 200);
  // The card total stays 0,00 and the saturated books follow it directly in the page markup.
  EXPECT_NE(page.body.find("Картой 0,00</span>" + largest + "</p>"), std::string::npos);
  EXPECT_EQ(page.body.find("-92 233"), std::string::npos) << "a wrapped total";

  // "-5" stores -500 kopecks. The difference −500 − kInt64Max lies below the int64 range, so it
  // saturates to the int64 minimum, −92 233 720 368 547 758,08.
  Reply close = keeper_.post("/cash/close", {{"cash_fact", "-5"}, {"comment", ""}});
  ASSERT_EQ(answerOf(close), kOk);
  EXPECT_EQ(stored("SELECT cash_end FROM shifts WHERE id = ?", {shift}), -500);
  EXPECT_EQ(shop_.text("SELECT comment FROM shifts WHERE id = ?", {shift}),
            "расхождение -92 233 720 368 547 758,08 ₽ (по учёту " + largest + ").");
  // Deposits and the books, saturated, on the list and the shift's page.
  for (const std::string& path : {std::string("/cash/shifts"), "/cash/shifts/" + std::to_string(shift)}) {
    Reply r = keeper_.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.body.find(largest), std::string::npos) << path;
  }
}

TEST(ShiftTotals, SumsNearTheBoundAreExactOrSaturated) {
  auto deposit = [](int64_t sum) {
    CashOp o;
    // Positive sums become cash deposits; zero and negative sums become withdrawals, keeping their
    // sign in Sum.
    o.Kind = sum > 0 ? "cash_in" : "cash_out";
    o.Type = sum > 0 ? "in_cash" : "out_cash";
    o.Sum = sum;
    return o;
  };
  constexpr int64_t kHalf = kInt64Max / 2;
  // Exact although a partial sum passes the int64 range on the way.
  ShiftTotals t = totalsOf(0, {deposit(kHalf), deposit(kHalf), deposit(kHalf), deposit(-kHalf)});
  // deposit(-kHalf) is counted in Out as the positive kHalf, as the next check shows.
  EXPECT_EQ(t.In, kInt64Max);  // 3 × kHalf, saturated
  EXPECT_EQ(t.Out, kHalf);
  // The net sum is exact: 0 + 3·kHalf − kHalf = 2·kHalf = kInt64Max − 1, even though 3·kHalf
  // passes kInt64Max on the way.
  EXPECT_EQ(t.Cash, kInt64Max - 1);
  EXPECT_EQ(t.Count, kInt64Max - 1);
  // The opening cash counts in the same wide sum.
  t = totalsOf(kInt64Max, {deposit(1), deposit(-kInt64Max)});
  EXPECT_EQ(t.Cash, 1);
  EXPECT_EQ(t.Count, 1);
  // The int64 minimum minus 1 cannot be held, so Cash saturates at the minimum rather than
  // wrapping to the maximum.
  t = totalsOf(std::numeric_limits<int64_t>::min(), {deposit(-1)});
  EXPECT_EQ(t.Cash, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(t.Out, 1);
}

}  // namespace
