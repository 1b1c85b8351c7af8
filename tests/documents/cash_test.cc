#include "documents/cash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dates.h"
#include "core/settings.h"
#include "core/units.h"
#include "documents/fiscal.h"
#include "harness/fake_kkt.h"
#include "harness/harness.h"
#include "harness/text.h"
#include "harness/wait.h"

namespace {

using json = nlohmann::json;
using testing_zz::Client;
using testing_zz::FakeKkt;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;
using Types = std::vector<std::string>;

using testing_zz::has;

// ---- totals, numbers and logins ----

std::string show(const ShiftTotals& t) {
  std::ostringstream os;
  os << "SaleCash=" << t.SaleCash << " SaleCard=" << t.SaleCard
     << " SaleTransfer=" << t.SaleTransfer << " SaleCredit=" << t.SaleCredit
     << " Returns=" << t.Returns << " ReturnCash=" << t.ReturnCash << " ReturnCard=" << t.ReturnCard
     << " ReturnOther=" << t.ReturnOther() << " PurchCash=" << t.PurchCash
     << " In=" << t.In << " Out=" << t.Out << " Cash=" << t.Cash << " Card=" << t.Card
     << " Sales=" << t.Sales << " Count=" << t.Count
     << " Docs=" << t.Docs << " Debt=" << t.Debt << " DebtRecv=" << t.DebtRecv;
  return os.str();
}

CashOp docPay(int64_t docID, const std::string& docType, const std::string& settlement,
              const std::string& ptype, int64_t sum) {
  CashOp o;
  o.DocID = docID;
  o.DocType = docType;
  o.Settl = settlement;
  o.Type = ptype;
  o.Kind = "doc";
  o.Sum = sum;
  return o;
}

CashOp cashPay(const std::string& kind, int64_t sum) {
  CashOp o;
  o.Kind = kind;
  o.Type = sum > 0 ? "in_cash" : "out_cash";
  o.Sum = sum;
  return o;
}

TEST(ShiftTotals, EachPaymentCountsWhereItBelongs) {
  struct Case {
    const char* name;
    std::vector<CashOp> ops;
    ShiftTotals want;
  };
  // Opening cash 1 000,00 in every case.
  const std::vector<Case> cases = {
      {"no payments", {}, {.Cash = 100000, .Count = 100000}},
      {"sale in cash",
       {docPay(1, "sale", "cash", "in_cash", 5000)},
       {.SaleCash = 5000, .Cash = 105000, .Sales = 5000, .Count = 105000, .Docs = 1}},
      {"sale by card: counted, not in the drawer",
       {docPay(1, "sale", "card", "in_card", 3000)},
       {.SaleCard = 3000, .Cash = 100000, .Card = 3000, .Sales = 3000, .Count = 103000, .Docs = 1}},
      {"sale by transfer and of an unknown type",
       {docPay(1, "sale", "transfer", "in_transfer", 700), docPay(2, "sale", "x", "in_x", 300)},
       {.SaleTransfer = 1000, .Cash = 100000, .Sales = 1000, .Count = 101000, .Docs = 2}},
      {"sale on credit",
       {docPay(1, "sale", "credit", "in_credit", 9000)},
       {.SaleCredit = 9000, .Cash = 100000, .Sales = 9000, .Count = 109000, .Docs = 1}},
      {"sale on debt, then its repayment in cash",
       {docPay(1, "sale", "debt", "in_debt", 4000), docPay(1, "sale", "debt", "in_cash", 2500)},
       {.Cash = 102500, .Sales = 4000, .Count = 106500, .Docs = 1, .Debt = 4000, .DebtRecv = 2500}},
      {"return paid by card lowers the count and the card money, not the cash",
       {docPay(3, "return", "card", "out_card", -1500)},
       {.Returns = 1500, .ReturnCard = 1500, .Cash = 100000, .Card = -1500, .Count = 98500, .Docs = 1}},
      {"return in cash",
       {docPay(3, "return", "cash", "out_cash", -1000)},
       {.Returns = 1000, .ReturnCash = 1000, .Cash = 99000, .Count = 99000, .Docs = 1}},
      {"a card sale and its return by card, and a cash return",
       {docPay(1, "sale", "card", "in_card", 155800), docPay(3, "return", "card", "out_card", -155800),
        docPay(4, "return", "cash", "out_cash", -700)},
       {.SaleCard = 155800, .Returns = 156500, .ReturnCash = 700, .ReturnCard = 155800, .Cash = 99300,
        .Sales = 155800, .Count = 99300, .Docs = 3}},
      {"returns by transfer and on debt are neither cash nor card",
       {docPay(3, "return", "transfer", "out_transfer", -400), docPay(4, "return", "debt", "out_debt", -600)},
       {.Returns = 1000, .Cash = 100000, .Count = 99000, .Docs = 2}},
      {"buy-in in cash and a supply by transfer",
       {docPay(4, "purchase", "cash", "out_cash", -7000),
        docPay(5, "supply", "transfer", "out_transfer", -2000)},
       {.PurchCash = 9000, .Cash = 93000, .Count = 91000, .Docs = 2}},
      {"deposit and withdrawal",
       {cashPay("cash_in", 10000), cashPay("cash_out", -4000)},
       {.In = 10000, .Out = 4000, .Cash = 106000, .Count = 106000}},
      {"a payment of another document type moves only cash and count",
       {docPay(6, "writeoff", "cash", "in_cash", 100)},
       {.Cash = 100100, .Count = 100100, .Docs = 1}},
      {"documents are counted once each",
       {docPay(7, "sale", "cash", "in_cash", 100), docPay(7, "sale", "cash", "in_cash", 200),
        docPay(8, "sale", "card", "in_card", 300), cashPay("cash_in", 50)},
       {.SaleCash = 300, .SaleCard = 300, .In = 50, .Cash = 100350, .Card = 300, .Sales = 600,
        .Count = 100650, .Docs = 2}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(show(totalsOf(100000, k.ops)), show(k.want)) << k.name;
  }
}

TEST(ShiftNumber, LegacyShiftsKeepTheirNumber) {
  struct Case {
    const char* uuid;
    int64_t no;
  };
  for (const Case& k : {Case{"klavor-s-125", 125}, Case{"klavor-s-0", 9}, Case{"klavor-s-x1", 9},
                        Case{"klavor-s-", 9}, Case{"klavor-d-125", 9},
                        Case{"0b9e5a4e-0000-4000-8000-000000000000", 9}}) {
    Shift s;
    s.ID = 9;
    s.UUID = k.uuid;
    EXPECT_EQ(s.No(), k.no) << k.uuid;
  }
}

TEST(ShownLogin, LegacyPrefixIsCutAndTheRestUpperCased) {
  struct Case {
    const char* login;
    const char* shown;
  };
  for (const Case& k : {Case{"klavor_ivan", "IVAN"}, Case{"KLAVOR_petr", "PETR"},
                        Case{"Klavor_иван", "ИВАН"}, Case{"klavorXab", "AB"},
                        Case{"klavor", ""}, Case{"klav", "klav"}, Case{"ivan", "ivan"},
                        Case{"", ""}}) {
    EXPECT_EQ(shownLogin(k.login), k.shown) << k.login;
  }
}

// ---- the pages ----

// The total under the desk's grid: the drawer's cash, the card money beside it.
std::string deskTotal(const std::string& cash, const std::string& card = "0,00") {
  return "<p class=\"cash-total\"><span class=\"cash-card muted\">Картой " + card + "</span>" + cash + "</p>";
}

class CashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cashierID_ = srv_.addUser("cashier", "cash");
    cashier_.signInAs(cashierID_);
    exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой магазин')");
    exec("INSERT INTO points(id, tenant_id, name) VALUES (2, 1, 'Вторая точка')");
  }

  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  int64_t scalar(const std::string& sql, db::Args args = {}) { return srv_.scalar(sql, std::move(args)); }
  std::string text(const std::string& sql, db::Args args = {}) { return srv_.text(sql, std::move(args)); }

  // A shift; an empty closedAt keeps it open.
  int64_t shift(const std::string& openedAt, const std::string& closedAt, int64_t cashStart,
                int64_t cashEnd, int64_t point = 1, int64_t tenant = 1, int64_t userID = 0,
                const std::string& uuid = "") {
    return exec(
        "INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at, closed_at, cash_start, "
        "cash_end, closed_by) VALUES (COALESCE(NULLIF(?, ''), lower(hex(randomblob(16)))), ?, ?, ?, "
        "?, NULLIF(?, ''), ?, ?, CASE WHEN ? = '' THEN NULL ELSE ? END)",
        {uuid, tenant, point, userID ? userID : cashierID_, openedAt, closedAt, cashStart, cashEnd,
         closedAt, userID ? userID : cashierID_});
  }
  int64_t document(const std::string& type, const std::string& settlement, int64_t number,
                   int64_t personID = 0) {
    return exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
        "user_id, settlement) VALUES (lower(hex(randomblob(16))), 1, 1, ?, ?, '2024-01-02', "
        "'posted', NULLIF(?, 0), ?, ?)",
        {type, number, personID, cashierID_, settlement});
  }
  void pay(int64_t shiftID, int64_t docID, const std::string& ptype, int64_t sum,
           const std::string& at, const std::string& kind = "doc", int64_t userID = 0,
           const std::string& comment = "") {
    exec(
        "INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, created_at, shift_id, kind, "
        "comment) VALUES (1, NULLIF(?, 0), ?, ?, ?, ?, ?, ?, ?)",
        {docID, ptype, sum, userID ? userID : cashierID_, at, shiftID, kind, comment});
  }
  void registerOn() {
    for (auto [key, value] : {std::pair<std::string, std::string>{"kkt_mode", "atol"},
                              {"kkt_url", fake_.url()},
                              {kKktPollSettingForTests, "1"}}) {
      ASSERT_TRUE(setSetting(srv_.db(), 1, key, value));
    }
  }
  int64_t shifts() { return scalar("SELECT count(*) FROM shifts"); }
  int64_t payments() { return scalar("SELECT count(*) FROM payments"); }
  int64_t openShiftID() {
    return scalar("SELECT COALESCE(MAX(id), 0) FROM shifts WHERE closed_at IS NULL");
  }

  // The message of a refusal (a redirect to the cash page).
  static std::string refusal(const Reply& r) {
    EXPECT_EQ(r.status, 302) << r.body;
    return r.message("/cash");
  }

  FakeKkt fake_;
  TestServer srv_;
  Client cashier_{srv_};
  int64_t cashierID_ = 0;
};

TEST_F(CashTest, ADayAtTheDeskWithoutTheRegister) {
  Reply page = cashier_.get("/cash");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "Смена закрыта"));
  EXPECT_TRUE(has(page.body, "<input type=\"hidden\" name=\"cash_start\" value=\"0,00\">"));
  EXPECT_TRUE(has(page.body, "Открыть смену"));
  EXPECT_TRUE(has(page.body, "<span class=\"off\">‹</span>"));
  EXPECT_FALSE(has(page.body, "Остаток на начало смены"));
  EXPECT_TRUE(has(page.body, deskTotal("0,00")));

  Reply open = cashier_.post("/cash/open", {{"cash_start", ""}});
  EXPECT_EQ(open.status, 302);
  EXPECT_EQ(open.location(), "/cash");
  const int64_t id = openShiftID();
  ASSERT_GT(id, 0);
  EXPECT_EQ(scalar("SELECT cash_start FROM shifts WHERE id = ?", {id}), 0);
  EXPECT_EQ(text("SELECT ref FROM audit WHERE action = 'shift_open'"), std::to_string(id));

  EXPECT_EQ(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "1 000,50"}, {"comment", " размен "}})
                .location(),
            "/cash");
  EXPECT_EQ(cashier_.post("/cash/op", {{"kind", "out"}, {"sum", "500"}, {"comment", ""}}).location(),
            "/cash");
  auto rows = srv_.db().query(
      "SELECT doc_id IS NULL, ptype, sum, kind, comment, shift_id, user_id, created_at "
      "FROM payments ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const db::Row& in = (*rows)[0];
  EXPECT_EQ(in.i(0), 1);
  EXPECT_EQ(in.s(1), "in_cash");
  EXPECT_EQ(in.i(2), 100050);
  EXPECT_EQ(in.s(3), "cash_in");
  EXPECT_EQ(in.s(4), "размен");
  EXPECT_EQ(in.i(5), id);
  EXPECT_EQ(in.i(6), cashierID_);
  EXPECT_EQ(in.s(7).size(), 19u) << in.s(7);  // local "YYYY-MM-DD HH:MM:SS"
  const db::Row& out = (*rows)[1];
  EXPECT_EQ(out.s(1), "out_cash");
  EXPECT_EQ(out.i(2), -50000);
  EXPECT_EQ(out.s(3), "cash_out");
  EXPECT_EQ(text("SELECT ref FROM audit WHERE action = 'cash_in'"), "100050");
  EXPECT_EQ(text("SELECT ref FROM audit WHERE action = 'cash_out'"), "-50000");

  page = cashier_.get("/cash");
  EXPECT_TRUE(has(page.body, "Смена открыта"));
  EXPECT_TRUE(has(page.body, "Остаток на начало смены"));
  EXPECT_TRUE(has(page.body, "<td>Внесение наличных</td>"));
  EXPECT_TRUE(has(page.body, "<td>Изъятие наличных</td>"));
  EXPECT_TRUE(has(page.body, "<td class=\"rest\" title=\"размен\">размен</td>"));
  EXPECT_TRUE(has(page.body, deskTotal("500,50")));
  EXPECT_TRUE(has(page.body, "name=\"cash_fact\" value=\"500,50\""));
  EXPECT_TRUE(has(page.body, "Закрытие смены " + std::to_string(id)));
  EXPECT_FALSE(has(page.body, "Открыть смену"));

  Reply close = cashier_.post("/cash/close", {{"cash_fact", ""}, {"comment", " всё сошлось "}});
  EXPECT_EQ(close.status, 302);
  EXPECT_EQ(close.location(), "/cash/shifts/" + std::to_string(id));
  auto closed = srv_.db().queryRow(
      "SELECT cash_end, comment, closed_by, length(closed_at), uuid FROM shifts WHERE id = ?", {id});
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->i(0), 50050);
  EXPECT_EQ((*closed)->s(1), "всё сошлось");
  EXPECT_EQ((*closed)->i(2), cashierID_);
  EXPECT_EQ((*closed)->i(3), 19);
  EXPECT_EQ(text("SELECT ref FROM audit WHERE action = 'shift_close'"), std::to_string(id));
  auto change = srv_.db().queryRow("SELECT table_name, row_uuid, op, payload FROM outbox "
                                   "WHERE table_name = 'shifts'");
  ASSERT_TRUE(change && *change);
  EXPECT_EQ((*change)->s(1), (*closed)->s(4));
  EXPECT_EQ((*change)->s(2), "close");
  EXPECT_EQ(json::parse((*change)->s(3)), (json{{"id", id}, {"cash_end", 50050}}));

  // The next shift starts with what the last one counted.
  EXPECT_EQ(cashier_.post("/cash/open").location(), "/cash");
  EXPECT_EQ(scalar("SELECT cash_start FROM shifts WHERE closed_at IS NULL"), 50050);
}

TEST_F(CashTest, RefusalsWriteNothing) {
  struct Case {
    const char* path;
    Fields fields;
    const char* msg;
  };
  const std::vector<Case> noShift = {
      {"/cash/close", {{"cash_fact", "100"}}, "Открытой смены нет"},
      {"/cash/op", {{"kind", "in"}, {"sum", "0"}}, "Укажите сумму"},
      {"/cash/op", {{"kind", "out"}, {"sum", "-5"}}, "Укажите сумму"},
      {"/cash/op", {{"kind", "in"}, {"sum", "abc"}}, "Укажите сумму"},
      {"/cash/op", {{"kind", "in"}, {"sum", ""}}, "Укажите сумму"},
      {"/cash/op", {{"kind", "in"}, {"sum", "inf"}}, "Укажите сумму"},
      {"/cash/op", {{"kind", "in"}, {"sum", "0,004"}}, "Укажите сумму"},
  };
  for (const Case& k : noShift) {
    EXPECT_EQ(refusal(cashier_.post(k.path, k.fields)), k.msg) << k.path;
  }
  EXPECT_EQ(shifts(), 0);
  EXPECT_EQ(payments(), 0);

  shift("2024-01-01 09:00:00", "", 0, 0);
  EXPECT_EQ(refusal(cashier_.post("/cash/open", {{"cash_start", "100"}})), "Смена уже открыта");
  EXPECT_EQ(shifts(), 1);
  EXPECT_EQ(scalar("SELECT cash_start FROM shifts"), 0);
}

TEST_F(CashTest, OpeningCashIsTheLastCountUnlessTyped) {
  // The last closing in the order shifts are written (by id), whatever its
  // stamp says: the clock may have been set back in between.
  shift("2024-01-02 09:00:00", "2024-01-02 20:00:00", 0, 150000);
  shift("2024-01-01 09:00:00", "2024-01-01 20:00:00", 0, 90000);
  shift("2024-01-03 09:00:00", "2024-01-03 20:00:00", 0, 70000, 2);      // another point
  shift("2024-01-03 09:00:00", "2024-01-03 20:00:00", 0, 60000, 1, 2);   // another shop
  EXPECT_TRUE(has(cashier_.get("/cash").body, "name=\"cash_start\" value=\"900,00\""));

  struct Case {
    const char* typed;
    int64_t cashStart;
  };
  for (const Case& k : {Case{"", 90000}, Case{"  ", 90000}, Case{"2 000", 200000},
                        Case{"12,345", 1235}, Case{"abc", 0}}) {
    ASSERT_EQ(cashier_.post("/cash/open", {{"cash_start", k.typed}}).location(), "/cash") << k.typed;
    EXPECT_EQ(scalar("SELECT cash_start FROM shifts WHERE closed_at IS NULL"), k.cashStart)
        << k.typed;
    exec("DELETE FROM shifts WHERE closed_at IS NULL");
  }
}

// The program's clock stopped at a moment; let run again when it ends.
class StoppedClock {
 public:
  explicit StoppedClock(std::time_t t) { fixClock(t); }
  StoppedClock(const StoppedClock&) = delete;
  StoppedClock& operator=(const StoppedClock&) = delete;
  ~StoppedClock() { fixClock(0); }
};

TEST_F(CashTest, ClockSetBackBetweenClosesKeepsTheCashChain) {
  const std::time_t evening = clockNow();
  StoppedClock clock(evening);
  ASSERT_EQ(cashier_.post("/cash/open", {{"cash_start", "1 000"}}).location(), "/cash");
  ASSERT_EQ(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "500"}}).location(), "/cash");
  const int64_t first = openShiftID();
  ASSERT_EQ(cashier_.post("/cash/close", {{"cash_fact", ""}}).location(),
            "/cash/shifts/" + std::to_string(first));

  // Someone sets the clock 8 hours back; the next shift opens, takes 200 and
  // closes with a stamp older than the first close.
  fixClock(evening - 8 * 3600);
  ASSERT_EQ(cashier_.post("/cash/open", {{"cash_start", ""}}).location(), "/cash");
  const int64_t second = openShiftID();
  EXPECT_EQ(scalar("SELECT cash_start FROM shifts WHERE id = ?", {second}), 150000);
  ASSERT_EQ(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "200"}}).location(), "/cash");
  ASSERT_EQ(cashier_.post("/cash/close", {{"cash_fact", ""}}).location(),
            "/cash/shifts/" + std::to_string(second));
  ASSERT_LT(text("SELECT closed_at FROM shifts WHERE id = ?", {second}),
            text("SELECT closed_at FROM shifts WHERE id = ?", {first}));

  // The desk offers, and the third shift opens with, what the second counted.
  Reply desk = cashier_.get("/cash");
  EXPECT_TRUE(has(desk.body, "name=\"cash_start\" value=\"1700,00\"")) << desk.body;
  EXPECT_TRUE(has(desk.body, "В кассе: <b>1 700,00</b>")) << desk.body;
  ASSERT_EQ(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "1"}}).location(), "/cash");
  EXPECT_EQ(scalar("SELECT cash_start FROM shifts WHERE closed_at IS NULL"), 170000);
}

TEST_F(CashTest, ClosingNotesTheDifferenceFromTheBooks) {
  struct Case {
    const char* fact;
    const char* comment;
    int64_t cashEnd;
    const char* stored;
  };
  for (const Case& k : {
           Case{"1 000,00", "пересчёт", 100000, "расхождение -200,00 ₽ (по учёту 1 200,00). пересчёт"},
           Case{"1000", "", 100000, "расхождение -200,00 ₽ (по учёту 1 200,00)."},
           Case{"1 250", " лишние ", 125000, "расхождение 50,00 ₽ (по учёту 1 200,00). лишние"},
           Case{"1200", "ровно", 120000, "ровно"},
           Case{"", "", 120000, ""},
       }) {
    int64_t id = shift("2024-01-01 09:00:00", "", 100000, 0);
    pay(id, 0, "in_cash", 20000, "2024-01-01 10:00:00", "cash_in");
    Reply r = cashier_.post("/cash/close", {{"cash_fact", k.fact}, {"comment", k.comment}});
    ASSERT_EQ(r.location(), "/cash/shifts/" + std::to_string(id)) << k.fact;
    EXPECT_EQ(scalar("SELECT cash_end FROM shifts WHERE id = ?", {id}), k.cashEnd) << k.fact;
    EXPECT_EQ(text("SELECT comment FROM shifts WHERE id = ?", {id}), k.stored) << k.fact;
  }
}

TEST_F(CashTest, OneDrawerShowsOneCashFigureEverywhere) {
  struct Pay {
    const char* type;        // the document's type; "" for a deposit or withdrawal
    const char* settlement;
    const char* ptype;
    int64_t sum;
  };
  struct Case {
    const char* name;
    std::vector<Pay> pays;
    int64_t cash;            // by the books: 6 000,00 at opening plus the cash payments
    const char* shown;
    const char* card;
    const char* returnedCash = "0,00";  // "Возврат: Наличные", the returns paid from the drawer
  };
  const std::vector<Case> cases = {
      {"a cash sale", {{"sale", "cash", "in_cash", 200000}}, 800000, "8 000,00", "0,00"},
      {"a card sale stays out of the drawer",
       {{"sale", "card", "in_card", 155800}}, 600000, "6 000,00", "1 558,00"},
      {"a card sale returned by card",
       {{"sale", "card", "in_card", 155800}, {"return", "card", "out_card", -155800}},
       600000, "6 000,00", "0,00"},
      {"a card sale returned from the drawer",
       {{"sale", "card", "in_card", 155800}, {"return", "cash", "out_cash", -155800}},
       444200, "4 442,00", "1 558,00", "1 558,00"},
      {"sales on debt, on credit and by transfer move neither",
       {{"sale", "debt", "in_debt", 100000}, {"sale", "credit", "in_credit", 200000},
        {"sale", "transfer", "in_transfer", 300000}},
       600000, "6 000,00", "0,00"},
      {"a deposit, a withdrawal and a buy-in in cash",
       {{"", "", "in_cash", 50000}, {"", "", "out_cash", -20000}, {"purchase", "cash", "out_cash", -100000}},
       530000, "5 300,00", "0,00"},
      {"a withdrawal past the drawer", {{"", "", "out_cash", -2000000}}, -1400000, "-14 000,00", "0,00"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    exec("DELETE FROM payments");
    exec("DELETE FROM shifts");
    const int64_t id = shift("2024-01-01 09:00:00", "", 600000, 0);
    int64_t number = 0;
    for (const Pay& p : k.pays) {
      if (*p.type) {
        pay(id, document(p.type, p.settlement, ++number), p.ptype, p.sum, "2024-01-01 10:00:00");
      } else {
        pay(id, 0, p.ptype, p.sum, "2024-01-01 10:00:00", p.sum > 0 ? "cash_in" : "cash_out");
      }
    }
    const std::string books = std::string("<td><b>Наличных по учёту на конец</b></td><td class=\"num\"><b>") +
                              k.shown + "</b></td>";
    const std::string page = "/cash/shifts/" + std::to_string(id);

    Reply desk = cashier_.get("/cash");
    EXPECT_TRUE(has(desk.body, deskTotal(k.shown, k.card))) << desk.body;
    EXPECT_TRUE(has(desk.body, std::string("<h3>Подсчёт:</h3>\n<table>\n<tr><td></td><td class=\"num\"><b>") +
                                   k.shown + "</b></td></tr>\n<tr><td>Картой</td><td class=\"num\">" + k.card +
                                   "</td></tr>"))
        << desk.body;
    EXPECT_TRUE(has(desk.body, std::string("<h3>Возврат:</h3>\n<table>\n<tr><td>Наличные</td><td class=\"num\">") +
                                   k.returnedCash + "</td></tr>"));
    EXPECT_TRUE(has(desk.body, std::string("<label>По учёту:</label><input type=\"text\" value=\"") + k.shown +
                                   "\" readonly"));
    EXPECT_TRUE(has(cashier_.get(page).body, books));
    EXPECT_TRUE(has(cashier_.get(page + "?print=1").body, books));

    // Closed without a count, the shift keeps the same figure and counts it.
    ASSERT_EQ(cashier_.post("/cash/close", {{"cash_fact", ""}}).location(), page);
    EXPECT_EQ(scalar("SELECT cash_end FROM shifts WHERE id = ?", {id}), k.cash);
    Reply print = cashier_.get(page + "?print=1");
    EXPECT_TRUE(has(print.body, books));
    EXPECT_TRUE(has(print.body, std::string("<td><b>Наличных фактически (при закрытии)</b></td><td class=\"num\"><b>") +
                                    k.shown + "</b></td>"));
  }
}

// The label and the figure of each row of a list of totals, in page order,
// the figures as shown (a "−" before one taken away).
std::vector<std::pair<std::string, int64_t>> figures(const std::string& html, const std::string& from,
                                                     const std::string& to) {
  std::vector<std::pair<std::string, int64_t>> out;
  const size_t begin = html.find(from);
  EXPECT_NE(begin, std::string::npos) << from;
  if (begin == std::string::npos) return out;
  const std::string part = html.substr(begin, html.find(to, begin) - begin);
  auto textOf = [](std::string s) {
    std::string t;
    bool tag = false;
    for (char c : s) {
      if (c == '<') tag = true;
      if (!tag) t += c;
      if (c == '>') tag = false;
    }
    return replaceAll(t, "−", "-");
  };
  for (size_t at = part.find("<tr>"); at != std::string::npos; at = part.find("<tr>", at + 1)) {
    const size_t mid = part.find("</td>", at), end = part.find("</tr>", at);
    const bool sub = part.compare(at, 19, "<tr><td class=\"sub\"") == 0;
    out.push_back({(sub ? "  " : "") + textOf(part.substr(at, mid - at)),
                   parseMoney(textOf(part.substr(mid, end - mid)))});
  }
  return out;
}

// A shift with a cash and a card sale, a return of each, a return by
// transfer, a sale on debt, a deposit, a withdrawal and a buy-in: on the
// desk's panel and the shift's page each group of rows adds up to its
// total, the cash rows to the drawer's figure, and the operations name a
// cash return, a withdrawal and a buy-in each for what it is.
TEST_F(CashTest, ShiftRowsAddUpWithACardAndACashReturn) {
  const int64_t id = shift("2024-01-01 09:00:00", "", 100000, 0);
  const std::string at = "2024-01-01 10:00:00";
  pay(id, document("sale", "cash", 1), "in_cash", 500000, at);
  pay(id, document("sale", "card", 2), "in_card", 358000, at);
  pay(id, document("return", "cash", 3), "out_cash", -299000, at);
  pay(id, document("return", "card", 4), "out_card", -59000, at);
  pay(id, document("return", "transfer", 5), "out_transfer", -10000, at);
  pay(id, document("sale", "debt", 6), "in_debt", 20000, at);
  pay(id, 0, "in_cash", 50000, at, "cash_in");
  pay(id, 0, "out_cash", -20000, at, "cash_out");
  pay(id, document("purchase", "cash", 7), "out_cash", -100000, at);
  const int64_t drawer = 100000 + 500000 - 299000 + 50000 - 20000 - 100000;

  using Rows = std::vector<std::pair<std::string, int64_t>>;
  // The groups of the desk's panel: every row but the last adds up to it.
  const std::string desk = cashier_.get("/cash").body;
  const Rows sales = figures(desk, "<h3>Продажи:</h3>", "</table>");
  const Rows returns = figures(desk, "<h3>Возврат:</h3>", "</table>");
  EXPECT_EQ(returns, (Rows{{"Наличные", 299000}, {"Карта", 59000}, {"Б.нал, кредит, долг", 10000},
                           {"Всего", 368000}}));
  for (const Rows& group : {sales, returns}) {
    ASSERT_FALSE(group.empty());
    int64_t sum = 0;
    for (size_t i = 0; i + 1 < group.size(); ++i) sum += group[i].second;
    EXPECT_EQ(sum, group.back().second) << group.back().first;
  }
  EXPECT_TRUE(has(desk, deskTotal("2 310,00", "2 990,00")));

  for (const std::string& page : {"/cash/shifts/" + std::to_string(id), "/cash/shifts/" + std::to_string(id) + "?print=1"}) {
    SCOPED_TRACE(page);
    const std::string body = cashier_.get(page).body;
    const Rows rows = figures(body, "shift-totals", "</table>");
    // A row and the indented rows under it: the parts add up to the whole.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].first.starts_with("  ")) continue;
      int64_t parts = 0;
      size_t n = 0;
      for (size_t k = i + 1; k < rows.size() && rows[k].first.starts_with("  "); ++k, ++n) parts += rows[k].second;
      if (n > 0) EXPECT_EQ(parts, rows[i].second) << rows[i].first;
    }
    // The rows of cash, as shown with their signs, add up to the drawer.
    std::map<std::string, int64_t> shown;
    std::string group;
    for (const auto& [label, figure] : rows) {
      if (!label.starts_with("  ")) group = label;
      shown[label.starts_with("  ") ? group + "/" + label.substr(2) : label] = figure;
    }
    EXPECT_EQ(shown["Возвраты покупателям"], -368000);
    EXPECT_EQ(shown["Возвраты покупателям/наличными"], -299000);
    EXPECT_EQ(shown["Возвраты покупателям/на карту"], -59000);
    EXPECT_EQ(shown["Наличных по учёту на конец"], drawer);
    EXPECT_EQ(shown["Наличных на начало"] + shown["Продажи всего (7 док.)/наличными"] +
                  shown["Получено в погашение долга"] + shown["Возвраты покупателям/наличными"] +
                  shown["Скупки и закуп наличными"] + shown["Внесено"] + shown["Изъято"],
              drawer);
    for (const std::string& op : {std::string("<td>Возврат</td>\n<td>№3</td>\n<td></td>\n<td>Возврат наличными</td>"),
                                  std::string("<td>Возврат</td>\n<td>№4</td>\n<td></td>\n<td>Возврат на карту</td>"),
                                  std::string("<td>Изъятие</td>\n<td></td>\n<td></td>\n<td>Изъятие наличных</td>"),
                                  std::string("<td>Внесение</td>\n<td></td>\n<td></td>\n<td>Внесение наличных</td>"),
                                  std::string("<td>Скупка</td>\n<td>№7</td>\n<td></td>\n<td>Расход наличными (скупки, закуп)</td>")}) {
      EXPECT_TRUE(has(body, op)) << op;
    }
  }
}

TEST_F(CashTest, DepositWithoutAShiftOpensOne) {
  EXPECT_EQ(cashier_.post("/cash/op", {{"kind", "anything"}, {"sum", "10"}}).location(), "/cash");
  const int64_t id = openShiftID();
  ASSERT_GT(id, 0);
  EXPECT_EQ(text("SELECT ref FROM audit WHERE action = 'shift_open'"), std::to_string(id));
  // A kind other than "out" is a deposit.
  EXPECT_EQ(text("SELECT kind || ' ' || ptype || ' ' || sum || ' ' || shift_id FROM payments"),
            "cash_in in_cash 1000 " + std::to_string(id));
}

TEST_F(CashTest, RegisterTakesDepositsAndWithdrawalsFirst) {
  registerOn();
  ASSERT_EQ(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "1 000,50"}}).location(), "/cash");
  ASSERT_EQ(cashier_.post("/cash/op", {{"kind", "out"}, {"sum", "500"}}).location(), "/cash");
  const json op = {{"name", "cashier"}};
  EXPECT_EQ(fake_.tasks(),
            (std::vector<json>{{{"type", "cashIn"}, {"cashSum", 1000.5}, {"operator", op}},
                               {{"type", "cashOut"}, {"cashSum", 500.0}, {"operator", op}}}));
  EXPECT_EQ(payments(), 2);

  // The register's shift is opened when it is in the way, as for receipts.
  fake_.clearRecord();
  fake_.on("cashIn", FakeKkt::error(136, "Смена закрыта"), FakeKkt::ready());
  ASSERT_EQ(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "1"}}).location(), "/cash");
  EXPECT_EQ(fake_.types(), (Types{"cashIn", "openShift", "cashIn"}));
  EXPECT_EQ(payments(), 3);
}

TEST_F(CashTest, RefusedDepositStoresNothingAndOpensNoShift) {
  registerOn();
  fake_.on("cashIn", FakeKkt::error(44, "Нет бумаги"));
  fake_.on("cashOut", FakeKkt::httpError(500, "сбой"));
  EXPECT_EQ(refusal(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "100"}})),
            "Касса не приняла внесение: касса: Нет бумаги (код 44)");
  std::string out = refusal(cashier_.post("/cash/op", {{"kind", "out"}, {"sum", "100"}}));
  EXPECT_EQ(out.rfind("Касса не приняла изъятие: драйвер АТОЛ ответил 500", 0), 0u) << out;
  EXPECT_EQ(shifts(), 0);
  EXPECT_EQ(payments(), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit"), 0);
}

TEST_F(CashTest, ClosingPrintsTheZReport) {
  registerOn();
  struct Case {
    const char* name;
    FakeKkt::Script z;
    const char* refusal;  // nullptr: the shift closes
  };
  const std::vector<Case> cases = {
      {"printed", FakeKkt::ready(), nullptr},
      {"the register's shift was closed already", FakeKkt::error(68, "Смена ЗАКРЫТА"), nullptr},
      {"other failure", FakeKkt::error(3, "Нет связи с ФН"),
       "Касса не закрыла смену (Z-отчёт): касса: Нет связи с ФН (код 3)"},
  };
  for (const Case& k : cases) {
    exec("DELETE FROM shifts");
    fake_.clearRecord();
    fake_.on("closeShift", k.z);
    int64_t id = shift("2024-01-01 09:00:00", "", 0, 0);
    Reply r = cashier_.post("/cash/close", {{"cash_fact", ""}});
    ASSERT_EQ(fake_.types(), (Types{"closeShift"})) << k.name;
    EXPECT_EQ(fake_.tasks()[0], (json{{"type", "closeShift"}, {"operator", {{"name", "cashier"}}}}));
    if (k.refusal) {
      EXPECT_EQ(refusal(r), k.refusal) << k.name;
      EXPECT_EQ(openShiftID(), id) << k.name;
    } else {
      EXPECT_EQ(r.location(), "/cash/shifts/" + std::to_string(id)) << k.name;
      EXPECT_EQ(openShiftID(), 0) << k.name;
    }
  }
}

// The register takes a deposit inside its transaction: a close that comes
// while the register still holds the deposit waits for it, so the Z report
// that counted the deposit closes the shift the books put it in.
TEST_F(CashTest, ADepositHeldByTheRegisterIsInTheShiftWhoseZReportCountedIt) {
  registerOn();
  const int64_t id = shift("2024-01-01 09:00:00", "", 0, 0);
  // Fifty polls of "wait": the close arrives while the deposit is out.
  fake_.on("cashIn", FakeKkt::ready().pending(50));
  std::thread deposit([&] {
    Client c(srv_);
    c.signInAs(cashierID_);
    EXPECT_EQ(c.post("/cash/op", {{"kind", "in"}, {"sum", "500"}}).location(), "/cash");
  });
  ASSERT_TRUE(testing_zz::waitUntil([&] { return !fake_.types().empty(); }, std::chrono::seconds(20)));
  Reply close = cashier_.post("/cash/close", {{"cash_fact", ""}});
  deposit.join();
  EXPECT_EQ(close.location(), "/cash/shifts/" + std::to_string(id));
  EXPECT_EQ(fake_.types(), (Types{"cashIn", "closeShift"}));
  EXPECT_EQ(scalar("SELECT shift_id FROM payments WHERE kind = 'cash_in'"), id);
  EXPECT_EQ(scalar("SELECT cash_end FROM shifts WHERE id = ?", {id}), 50000);
}

// Shifts of point 1 with payments, and shifts the desk must not show.
class CashViewTest : public CashTest {
 protected:
  void SetUp() override {
    CashTest::SetUp();
    legacyID_ = srv_.addUser("klavor_ivan", "cash");
    exec("UPDATE users SET name = 'Иван Петров' WHERE id = ?", {legacyID_});
    int64_t person = exec(
        "INSERT INTO persons(uuid, tenant_id, short_name) VALUES ('p1', 1, 'Пётр Сидоров')");
    a_ = shift("2024-01-01 09:00:00", "2024-01-01 20:15:30", 10000, 111100);
    b_ = shift("2024-01-02 09:00:00", "2024-01-02 20:00:00", 111100, 222200, 1, 1, legacyID_,
               "klavor-s-125");
    c_ = shift("2024-01-02 09:00:00", "2024-01-02 21:00:00", 222200, 333300);  // same stamp as b
    other_ = shift("2024-01-05 09:00:00", "", 0, 0, 2);                        // another point
    foreign_ = shift("2024-01-05 09:00:00", "2024-01-05 20:00:00", 0, 0, 1, 2);  // another shop
    sale_ = document("sale", "cash", 17, person);
    pay(b_, sale_, "in_cash", 150000, "2024-01-02 10:05:00", "doc", legacyID_);
    pay(b_, document("sale", "card", 18), "in_card", 50000, "2024-01-02 11:00:00");
    pay(b_, document("purchase", "cash", 19, person), "out_cash", -30000, "2024-01-02 12:00:00");
    pay(b_, 0, "out_cash", -10000, "2024-01-02 13:00:00", "cash_out", 0, "инкассация");
  }

  int64_t legacyID_ = 0, a_ = 0, b_ = 0, c_ = 0, other_ = 0, foreign_ = 0, sale_ = 0;
};

std::string prevLink(int64_t id) {
  return "<a href=\"/cash?shift=" + std::to_string(id) + "\" title=\"Предыдущая смена\">‹</a>";
}
std::string nextLink(int64_t id) {
  return "<a href=\"/cash?shift=" + std::to_string(id) + "\" title=\"Следующая смена\">›</a>";
}
const char* kPrevOff = "<span class=\"off\">‹</span>";
const char* kNextOff = "<span class=\"off\">›</span>";
const char* kToCurrent = "<a href=\"/cash\" title=\"Текущая смена\">›</a>";

TEST_F(CashViewTest, NoShiftOpenLeadsBackToTheNewest) {
  for (const std::string& path : {std::string("/cash"), "/cash?shift=" + std::to_string(other_),
                                  "/cash?shift=" + std::to_string(foreign_), std::string("/cash?shift=x")}) {
    Reply r = cashier_.get(path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_TRUE(has(r.body, "Смена закрыта")) << path;
    EXPECT_FALSE(has(r.body, "просмотр смены")) << path;
    EXPECT_TRUE(has(r.body, prevLink(c_))) << path;
    EXPECT_TRUE(has(r.body, kNextOff)) << path;
    EXPECT_TRUE(has(r.body, "value=\"3333,00\"")) << path;  // the opening form: the last count
    EXPECT_TRUE(has(r.body, "В кассе: <b>3 333,00</b>")) << path;
  }
}

TEST_F(CashViewTest, ViewingAShiftShowsItsPaymentsAndNeighbours) {
  Reply r = cashier_.get("/cash?shift=" + std::to_string(b_));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "Основная касса #1 · просмотр смены 125"));
  EXPECT_TRUE(has(r.body, "<b>125</b>"));
  EXPECT_TRUE(has(r.body, prevLink(a_)));
  EXPECT_TRUE(has(r.body, nextLink(c_)));  // opened at the same time, later id
  // The opening row starts when the previous shift closed; the legacy login
  // is shown without its prefix.
  EXPECT_TRUE(has(r.body, "<td>01.01.2024</td><td>20:15:30</td><td class=\"num\">1 111,00</td>"
                          "<td>Остаток на начало смены</td><td></td><td>IVAN</td>"))
      << r.body;
  EXPECT_TRUE(has(r.body, "<tr data-id=\"1\" data-href=\"/docs/" + std::to_string(sale_) + "\">"));
  EXPECT_TRUE(has(r.body, "<td>02.01.2024</td><td>10:05:00</td><td class=\"num\">1 500,00</td>\n"
                          "<td>Продажа #17</td>\n<td>Пётр Сидоров</td><td>IVAN</td><td class=\"rest\"></td>"))
      << r.body;
  EXPECT_TRUE(has(r.body, "<td>Изъятие наличных</td>\n<td></td><td>cashier</td>"
                          "<td class=\"rest\" title=\"инкассация\">инкассация</td>"));
  EXPECT_TRUE(has(r.body, "<td>Скупка</td><td class=\"num\">300,00</td>"));
  EXPECT_TRUE(has(r.body, "<td>Наличные</td><td class=\"num\">1 500,00</td>"));
  EXPECT_TRUE(has(r.body, "<td>Карта</td><td class=\"num\">500,00</td>"));
  EXPECT_TRUE(has(r.body, "<td>Всего</td><td class=\"num\">2 000,00</td>"));
  EXPECT_TRUE(has(r.body, "<td>Изъято</td><td class=\"num\">100,00</td>"));
  // 1 111,00 + 1 500,00 − 300,00 − 100,00 in the drawer; the card sale beside it
  EXPECT_TRUE(has(r.body, deskTotal("2 211,00", "500,00")));
  EXPECT_TRUE(has(r.body, "В кассе: <b>2 222,00</b>"));
  EXPECT_FALSE(has(r.body, "Открыть смену"));
  EXPECT_FALSE(has(r.body, "data-cashop=\"in\""));

  Reply last = cashier_.get("/cash?shift=" + std::to_string(c_));
  EXPECT_TRUE(has(last.body, prevLink(b_)));
  EXPECT_TRUE(has(last.body, kNextOff));
  EXPECT_FALSE(has(last.body, "<td>Скупка</td>"));

  Reply first = cashier_.get("/cash?shift=" + std::to_string(a_));
  EXPECT_TRUE(has(first.body, kPrevOff));
  // Without a previous shift the opening row is the shift's own opening.
  EXPECT_TRUE(has(first.body, "<td>01.01.2024</td><td>9:00:00</td><td class=\"num\">100,00</td>"));
}

TEST_F(CashViewTest, TheCurrentShiftAndTheWayBackToIt) {
  int64_t cur = shift("2024-01-03 09:00:00", "", 333300, 0);
  pay(cur, 0, "in_cash", 700, "2024-01-03 10:00:00", "cash_in");
  for (const std::string& path : {std::string("/cash"), "/cash?shift=" + std::to_string(cur)}) {
    Reply r = cashier_.get(path);
    EXPECT_TRUE(has(r.body, "Смена открыта")) << path;
    EXPECT_FALSE(has(r.body, "просмотр смены")) << path;
    EXPECT_FALSE(has(r.body, "К текущей смене")) << path;
    EXPECT_TRUE(has(r.body, prevLink(c_))) << path;
    EXPECT_TRUE(has(r.body, kNextOff)) << path;
    EXPECT_TRUE(has(r.body, "data-cashop=\"in\"")) << path;
    EXPECT_TRUE(has(r.body, "type=\"button\" data-cashclose>Закрыть смену</button>")) << path;
    EXPECT_TRUE(has(r.body, deskTotal("3 340,00"))) << path;
  }
  Reply viewed = cashier_.get("/cash?shift=" + std::to_string(c_));
  EXPECT_TRUE(has(viewed.body, "Смена закрыта"));
  EXPECT_TRUE(has(viewed.body, "<a class=\"btn\" href=\"/cash\">К текущей смене</a>"));
  EXPECT_TRUE(has(viewed.body, nextLink(cur)));
  EXPECT_FALSE(has(viewed.body, "data-cashop=\"in\""));

  // With no later shift by opening time, "›" leads back to the current one.
  exec("UPDATE shifts SET opened_at = '2023-12-31 09:00:00' WHERE id = ?", {cur});
  Reply past = cashier_.get("/cash?shift=" + std::to_string(c_));
  EXPECT_TRUE(has(past.body, kToCurrent)) << past.body;
}

TEST_F(CashViewTest, ShiftPageFigures) {
  Reply r = cashier_.get("/cash/shifts/" + std::to_string(b_));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "<title>Смена №" + std::to_string(b_) + " — "));
  EXPECT_TRUE(has(r.body, "<h1>Смена №" + std::to_string(b_) +
                              " (закрыта 2024-01-02 20:00:00, Иван Петров)</h1>"));
  EXPECT_TRUE(has(r.body, "<p class=\"muted\">Открыта 2024-01-02 09:00:00, Иван Петров. </p>"));
  for (const std::string& row : {
           std::string("<td>Наличных на начало</td><td class=\"num\">1 111,00</td>"),
           std::string("<td>Продажи всего (3 док.)</td><td class=\"num\">2 000,00</td>"),
           std::string("<td class=\"sub\">наличными</td><td class=\"num\">1 500,00</td>"),
           std::string("<td class=\"sub\">картой</td><td class=\"num\">500,00</td>"),
           std::string("<td>Скупки и закуп наличными</td><td class=\"num\">−300,00</td>"),
           std::string("<td>Изъято</td><td class=\"num\">−100,00</td>"),
           std::string("<td><b>Наличных по учёту на конец</b></td><td class=\"num\"><b>2 211,00</b></td>"),
           std::string("<td><b>Наличных фактически (при закрытии)</b></td><td class=\"num\"><b>2 222,00</b></td>"),
           std::string("<td>2024-01-02 10:05:00</td>\n<td>Продажа</td>\n<td>№17</td>\n<td>Пётр Сидоров</td>\n"
                       "<td>Приход наличными</td>\n<td class=\"num\">1 500,00</td>\n<td>IVAN</td>"),
           std::string("<td>Изъятие</td>\n<td></td>"),
       }) {
    EXPECT_TRUE(has(r.body, row)) << row << "\n" << r.body;
  }
  EXPECT_TRUE(has(r.body, "href=\"/cash/shifts/" + std::to_string(b_) + "?print=1\" target=\"_blank\">🖨 Печать</a>"));

  Reply print = cashier_.get("/cash/shifts/" + std::to_string(b_) + "?print=1");
  ASSERT_EQ(print.status, 200);
  EXPECT_TRUE(has(print.body, "<h1>Отчёт по смене № " + std::to_string(b_) + "</h1>"));
  EXPECT_TRUE(has(print.body, "<p>Мой магазин. Открыта 2024-01-02 09:00:00 (Иван Петров), закрыта "
                              "2024-01-02 20:00:00 (Иван Петров).</p>"));
  EXPECT_TRUE(has(print.body, "Кассир: ____________________"));
  EXPECT_TRUE(has(print.body, "window.print()"));
  EXPECT_TRUE(has(print.body, "print.css"));
  EXPECT_FALSE(has(print.body, "class=\"menubar\""));
  EXPECT_FALSE(has(print.body, "data-href"));

  Reply empty = cashier_.get("/cash/shifts/" + std::to_string(a_));
  EXPECT_TRUE(has(empty.body, "Операций нет."));
  EXPECT_FALSE(has(cashier_.get("/cash/shifts/" + std::to_string(other_)).body, "Наличных фактически"));

  for (const std::string& id : {std::to_string(foreign_), std::string("0"), std::string("x")}) {
    Reply missing = cashier_.get("/cash/shifts/" + id);
    EXPECT_EQ(missing.status, 400) << id;
    EXPECT_TRUE(has(missing.body, "<p class=\"err big\">смена не найдена</p>")) << id;
  }
}

TEST_F(CashViewTest, ShiftListShowsEveryPointOfTheShop) {
  Reply r = cashier_.get("/cash/shifts");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "<h1>Смены</h1>"));
  EXPECT_TRUE(has(r.body, "<tr data-id=\"" + std::to_string(other_) + "\" data-href=\"/cash/shifts/" +
                              std::to_string(other_) + "\" class=\"st-draft\">"));
  EXPECT_TRUE(has(r.body, "<td><b>открыта</b></td>"));
  EXPECT_FALSE(has(r.body, "data-href=\"/cash/shifts/" + std::to_string(foreign_) + "\""));
  // Newest first; equal stamps by id.
  size_t posOther = r.body.find("/cash/shifts/" + std::to_string(other_) + "\"");
  size_t posC = r.body.find("/cash/shifts/" + std::to_string(c_) + "\"");
  size_t posB = r.body.find("/cash/shifts/" + std::to_string(b_) + "\"");
  size_t posA = r.body.find("/cash/shifts/" + std::to_string(a_) + "\"");
  EXPECT_LT(posOther, posC);
  EXPECT_LT(posC, posB);
  EXPECT_LT(posB, posA);
  EXPECT_TRUE(has(r.body, "<td>Иван Петров</td>\n<td>2024-01-02 20:00:00</td>\n<td>Иван Петров</td>\n"
                          "<td class=\"num\">1 111,00</td>\n<td class=\"num\">2 000,00</td>\n"
                          "<td class=\"num\">1 500,00</td>\n<td class=\"num\">500,00</td>\n"
                          "<td class=\"num\">300,00</td>\n<td class=\"num\">0,00</td>\n"
                          "<td class=\"num\">100,00</td>\n<td class=\"num\">2 222,00</td>"))
      << r.body;

  exec("DELETE FROM shifts");
  EXPECT_TRUE(has(cashier_.get("/cash/shifts").body,
                  "<tr class=\"empty\"><td colspan=\"14\">Смен ещё не было.</td></tr>"));
}

TEST_F(CashTest, FailedWritesAreReportedNeverShownAsDone) {
  // A shift that cannot be opened: no opening answers as done, no payment
  // lands outside every shift.
  exec("CREATE TRIGGER no_new_shift BEFORE INSERT ON shifts BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  std::string open = refusal(cashier_.post("/cash/open"));
  EXPECT_EQ(open.rfind("Смена не открыта: ", 0), 0u) << open;
  EXPECT_TRUE(has(open, "диск полон")) << open;
  std::string deposit = refusal(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "100"}}));
  EXPECT_EQ(deposit.rfind("Смена не открыта: ", 0), 0u) << deposit;
  EXPECT_EQ(payments(), 0);
  User u;
  u.ID = cashierID_;
  u.TenantID = 1;
  EXPECT_EQ(ensureShift(srv_.app(), u), 0);
  exec("DROP TRIGGER no_new_shift");

  // A closing that cannot be stored is no success, and the shift stays open.
  int64_t id = shift("2024-01-01 09:00:00", "", 0, 0);
  exec("CREATE TRIGGER no_close BEFORE UPDATE ON shifts BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  Reply close = cashier_.post("/cash/close", {{"cash_fact", "5"}});
  EXPECT_EQ(close.status, 400);
  EXPECT_TRUE(has(close.body, "касса: ")) << close.body;
  EXPECT_EQ(openShiftID(), id);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'shift_close'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox WHERE table_name = 'shifts'"), 0);
  exec("DROP TRIGGER no_close");

  // The audit stays non-fatal.
  exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'аудит'); END");
  EXPECT_EQ(cashier_.post("/cash/op", {{"kind", "out"}, {"sum", "1"}}).location(), "/cash");
  EXPECT_EQ(payments(), 1);
  EXPECT_EQ(cashier_.post("/cash/close").location(), "/cash/shifts/" + std::to_string(id));
  EXPECT_EQ(openShiftID(), 0);
}

TEST_F(CashTest, EveryCashRouteNeedsTheRight) {
  Client seller(srv_);
  seller.signInAs(srv_.addUser("seller", "sale,reports"));
  int64_t id = shift("2024-01-01 09:00:00", "", 0, 0);
  for (const std::string& path :
       {std::string("/cash"), std::string("/cash/shifts"), "/cash/shifts/" + std::to_string(id)}) {
    EXPECT_EQ(seller.get(path).status, 403) << path;
  }
  for (const char* path : {"/cash/open", "/cash/op", "/cash/close"}) {
    EXPECT_EQ(seller.post(path, {{"kind", "in"}, {"sum", "100"}, {"cash_fact", "0"}}).status, 403)
        << path;
  }
  EXPECT_EQ(payments(), 0);
  EXPECT_EQ(openShiftID(), id);
}

TEST_F(CashTest, ConcurrentCallersOpenExactlyOneShift) {
  User u;
  u.ID = cashierID_;
  u.TenantID = 1;
  u.PointID = 1;
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    exec("DELETE FROM shifts");
    exec("DELETE FROM audit");
    std::vector<int64_t> ids(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        ids[t] = ensureShift(srv_.app(), u);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shifts(), 1) << "round " << round;
    EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'shift_open'"), 1);
    for (int64_t id : ids) EXPECT_EQ(id, openShiftID()) << "round " << round;
  }
}

TEST_F(CashTest, HelpersFindTheUsersPointAndShift) {
  User u;
  u.ID = cashierID_;
  u.TenantID = 1;
  EXPECT_EQ(pointOf(srv_.app(), u), 1);  // the shop's first point
  u.PointID = 2;
  EXPECT_EQ(pointOf(srv_.app(), u), 2);
  u.TenantID = 3;
  u.PointID = 0;
  EXPECT_EQ(pointOf(srv_.app(), u), 1);  // a shop without points

  EXPECT_FALSE(openShift(srv_.app(), 1, 1));
  shift("2024-01-01 09:00:00", "", 100, 0);
  int64_t newest = shift("2024-01-01 08:00:00", "", 200, 0);
  shift("2024-01-01 10:00:00", "", 300, 0, 2);
  auto s = openShift(srv_.app(), 1, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, newest);
  EXPECT_EQ(s->CashStart, 200);
  EXPECT_TRUE(s->Open);
  EXPECT_EQ(s->UserLogin, "cashier");
  EXPECT_EQ(s->UserName, "cashier");
  EXPECT_EQ(s->ClosedByName, "");

  u.TenantID = 1;
  u.PointID = 1;
  EXPECT_EQ(ensureShift(srv_.app(), u), newest);
  EXPECT_EQ(shifts(), 3);

  const std::string now = nowStr();
  ASSERT_EQ(now.size(), 19u);
  EXPECT_EQ(now.substr(0, 10), today());
  EXPECT_EQ(now[10], ' ');
  EXPECT_EQ(now[13], ':');
  EXPECT_EQ(now[16], ':');
}

}  // namespace
