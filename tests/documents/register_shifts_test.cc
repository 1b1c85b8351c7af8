// The register's own shifts and the books' are the same: every closed
// shift of the books holds what its Z report on the register counted,
// whatever failed around the close.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "harness/fake_kkt.h"
#include "harness/harness.h"
#include "harness/text.h"
#include "harness/wait.h"
#include "posting_fixture.h"
#include "register_books.h"

namespace {

using namespace posting_test;
using testing_zz::FakeKkt;
using testing_zz::has;
using register_books::Summed;
using register_books::zReports;

std::vector<Summed> closedShifts(Shop& shop) { return register_books::closedShifts(shop.db()); }

constexpr const char* kFullDisk = "database or disk is full";

std::string cashPageMessage(const Reply& r) {
  const std::string prefix = "/cash?msg=";
  std::string loc = r.location();
  EXPECT_EQ(loc.rfind(prefix, 0), 0u) << loc << r.body;
  std::string msg = loc.substr(std::min(loc.size(), prefix.size()));
  for (char& ch : msg) {
    if (ch == '+') ch = ' ';
  }
  return msg;
}

class RegisterShiftsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.author = srv_.addUser("cashier", std::string(kEveryDocRight) + ",cash");
    cashier_.signInAs(shop_.author);
    other_.signInAs(srv_.addUser("other", std::string(kEveryDocRight) + ",cash"));
    shop_.registerOn(fake_);
    phone_ = shop_.goods("Телефон", 100000, 100000);
  }

  int64_t sale() { return shop_.draft("sale", {{phone_, 1000, 0, 100000}}); }
  Reply post(Client& c, int64_t doc) { return c.post("/docs/" + std::to_string(doc) + "/post"); }
  Reply close(Client& c) { return c.post("/cash/close", {{"cash_fact", ""}}); }
  bool closed(const Reply& r) { return r.location().rfind("/cash/shifts/", 0) == 0; }
  void loseCommitAt(const std::string& action) {
    shop_.exec("CREATE TRIGGER lost BEFORE INSERT ON audit WHEN NEW.action = '" + action +
               "' BEGIN SELECT RAISE(ROLLBACK, '" + kFullDisk + "'); END");
  }
  void diskFreed() { shop_.exec("DROP TRIGGER IF EXISTS lost"); }

  FakeKkt fake_;
  TestServer srv_;
  Shop shop_{srv_};
  Client cashier_{srv_};
  Client other_{srv_};
  int64_t phone_ = 0;
};

// The Z report printed, its close lost: nothing of the point goes to the
// register until the close is finished, and the close then counts what
// the Z report counted.
TEST_F(RegisterShiftsTest, NothingGoesToTheRegisterWhileItsCloseIsUnfinished) {
  const int64_t first = sale();
  ASSERT_EQ(messageOf(post(cashier_, first), first), "");
  loseCommitAt("shift_close");
  Reply lost = close(cashier_);
  EXPECT_EQ(lost.status, 400);
  EXPECT_TRUE(has(lost.body, "Z-отчёт напечатан, но смена")) << lost.body;
  diskFreed();
  const std::string shift = std::to_string(shop_.openShift());

  const int64_t second = sale();
  const std::string refused = messageOf(post(other_, second), second);
  EXPECT_TRUE(has(refused, "Смена №" + shift + " закрывается")) << refused;
  const std::string deposit = cashPageMessage(other_.post("/cash/op", {{"kind", "in"}, {"sum", "500"}}));
  EXPECT_TRUE(has(deposit, "Смена №" + shift + " закрывается")) << deposit;
  EXPECT_EQ(fake_.printed("sell"), 1);
  EXPECT_EQ(fake_.printed("cashIn"), 0);
  EXPECT_EQ(shop_.state(second), "draft");

  ASSERT_TRUE(closed(close(other_)));
  EXPECT_EQ(fake_.printed("closeShift"), 1) << "a second Z report";
  EXPECT_EQ(messageOf(post(other_, second), second), "");
  EXPECT_EQ(other_.post("/cash/op", {{"kind", "in"}, {"sum", "500"}}).location(), "/cash");
  ASSERT_TRUE(closed(close(cashier_)));
  EXPECT_EQ(closedShifts(shop_), (std::vector<Summed>{{100000, 0, 0}, {100000, 50000, 0}}));
  EXPECT_EQ(closedShifts(shop_), zReports(fake_));
}

// A receipt printed before the Z report belongs to the shift that report
// closes: a close waits for its posting, whether a request is finishing it
// now or nobody is.
TEST_F(RegisterShiftsTest, AReceiptPrintedBeforeTheZReportIsInTheShiftItCloses) {
  struct Case {
    const char* name;
    // Leaves the receipt printed and the posting not written.
    std::function<void(int64_t)> lose;
    // Finishes the posting while the close is asked for.
    std::function<void(int64_t)> finishWhileClosing;
  };
  const std::vector<Case> cases = {
      {"the posting's commit failed",
       [&](int64_t doc) {
         loseCommitAt("doc_post");
         EXPECT_EQ(post(cashier_, doc).status, 400);
         diskFreed();
       },
       [&](int64_t doc) {
         const std::string refused = cashPageMessage(close(other_));
         EXPECT_TRUE(has(refused, "повторите его проведение")) << refused;
         EXPECT_EQ(messageOf(post(cashier_, doc), doc), "");
         ASSERT_TRUE(closed(close(other_)));
       }},
      {"the repeat asks the driver while the close comes",
       [&](int64_t doc) {
         fake_.on("sell", FakeKkt::ready().held());
         EXPECT_EQ(post(cashier_, doc).location().rfind("/cash/register/", 0), 0u);
         fake_.release();  // printed after the program stopped asking
         fake_.on("sell", FakeKkt::ready());
       },
       [&](int64_t doc) {
         // The driver answers slowly: the repeat owns the call while the
         // close is asked for, and the close waits for it.
         fake_.resolve("sell", FakeKkt::ready().slow(std::chrono::milliseconds(300)));
         const int polls = fake_.polls();
         std::thread repeat([&] { EXPECT_EQ(messageOf(post(cashier_, doc), doc), ""); });
         EXPECT_TRUE(testing_zz::waitUntil([&] { return fake_.polls() > polls; }, std::chrono::seconds(20)));
         EXPECT_TRUE(closed(close(other_)));
         repeat.join();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t doc = sale();
    k.lose(doc);
    k.finishWhileClosing(doc);
    EXPECT_EQ(shop_.state(doc), "posted");
    EXPECT_EQ(closedShifts(shop_), zReports(fake_));
    EXPECT_EQ(closedShifts(shop_).back(), (Summed{100000, 0, 0}));
  }
  EXPECT_EQ(fake_.printed("sell"), 2);
}

// A register whose shift passed 24 hours refuses the receipt; the program
// closes the register's shift, opens the next and prints again, and the
// books' shift closes with that Z report.
TEST_F(RegisterShiftsTest, TheRegistersOwnCloseOfAnExpiredShiftClosesTheBooksShift) {
  struct Case {
    const char* name;
    std::function<std::string()> run;  // the page's message
    Summed second;                     // what the new shift holds
  };
  const std::vector<Case> cases = {
      {"a sale",
       [&] {
         const int64_t doc = sale();
         return messageOf(post(cashier_, doc), doc);
       },
       {100000, 0, 0}},
      {"a deposit", [&] { return cashPageMessage(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "300"}})); },
       {0, 30000, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t doc = sale();
    ASSERT_EQ(messageOf(post(cashier_, doc), doc), "");
    const int64_t old = shop_.openShift();
    const int64_t start = shop_.scalar("SELECT cash_start FROM shifts WHERE id = ?", {old});
    fake_.expireShift();
    const std::string said = k.run();
    EXPECT_TRUE(has(said, "Касса закрыла свою смену старше 24 часов")) << said;
    EXPECT_TRUE(has(said, "смена №" + std::to_string(old) + " закрыта")) << said;
    EXPECT_EQ(shop_.scalar("SELECT cash_end FROM shifts WHERE id = ? AND closed_at IS NOT NULL", {old}),
              start + 100000);
    EXPECT_EQ(shop_.audits("shift_close", old), 1);
    EXPECT_NE(shop_.openShift(), old);
    ASSERT_TRUE(closed(close(cashier_)));
    EXPECT_EQ(closedShifts(shop_), zReports(fake_));
    const std::vector<Summed> books = closedShifts(shop_);
    ASSERT_GE(books.size(), 2u);
    EXPECT_EQ(books[books.size() - 2], (Summed{100000, 0, 0}));
    EXPECT_EQ(books.back(), k.second);
  }
}

// The register's own Z report of an expired shift is written down before
// it goes out: whatever ends the operation after it printed, the repeat (or
// the next close) closes the books' shift with it, once. A kill is played
// by every later write of the record failing, as if the program had gone.
TEST_F(RegisterShiftsTest, TheRecoverysZReportClosesTheBooksShiftAfterAFailureAtEachStep) {
  // Every write of the records from here fails but the Z report's own.
  const std::string killed =
      "CREATE TRIGGER lost BEFORE UPDATE ON register_calls WHEN OLD.what <> 'close' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END";
  struct Case {
    const char* name;
    const char* failure;  // the trigger that ends the first attempt
    bool deposit;         // else a sale
    bool closeInstead;    // the cashier closes the shift instead of repeating
  };
  const std::string lostRetry =
      "CREATE TRIGGER lost BEFORE UPDATE ON register_calls WHEN NEW.uuids <> OLD.uuids "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
  const std::string killedAfterReceipt =
      "CREATE TRIGGER lost BEFORE UPDATE ON register_calls WHEN OLD.what <> 'close' AND NEW.state <> OLD.state "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END";
  const std::string lostCommitOfSale =
      "CREATE TRIGGER lost BEFORE INSERT ON audit WHEN NEW.action = 'doc_post' "
      "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END";
  const std::string lostCommitOfDeposit =
      "CREATE TRIGGER lost BEFORE INSERT ON audit WHEN NEW.action = 'cash_in' "
      "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END";
  const std::vector<Case> cases = {
      {"a sale killed after the Z report", killed.c_str(), false, false},
      {"a sale whose retry was not written after the Z report", lostRetry.c_str(), false, false},
      {"a sale killed after its receipt", killedAfterReceipt.c_str(), false, false},
      {"a sale whose commit failed after its receipt", lostCommitOfSale.c_str(), false, false},
      {"a deposit killed after the Z report", killed.c_str(), true, false},
      {"a deposit killed after the Z report, then a close", killed.c_str(), true, true},
      {"a deposit whose retry was not written after the Z report", lostRetry.c_str(), true, false},
      {"a deposit killed after its paper", killedAfterReceipt.c_str(), true, false},
      {"a deposit whose commit failed after its paper", lostCommitOfDeposit.c_str(), true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t before = sale();
    ASSERT_EQ(messageOf(post(cashier_, before), before), "");
    const int64_t old = shop_.openShift();
    const int sells = fake_.printed("sell"), deposits = fake_.printed("cashIn"), zs = fake_.printed("closeShift");
    fake_.expireShift();
    const int64_t doc = k.deposit ? 0 : sale();
    auto run = [&] {
      if (k.deposit) return cashPageMessage(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "300"}}));
      return messageOf(post(cashier_, doc), doc);
    };
    shop_.exec(k.failure);
    (void)(k.deposit ? cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "300"}}) : post(cashier_, doc));
    diskFreed();
    EXPECT_EQ(fake_.printed("closeShift"), zs + 1);

    if (k.closeInstead) {
      ASSERT_TRUE(closed(close(cashier_)));
      EXPECT_EQ(shop_.scalar("SELECT closed_at IS NOT NULL FROM shifts WHERE id = ?", {old}), 1);
      EXPECT_EQ(fake_.printed("cashIn"), deposits);
      EXPECT_EQ(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "300"}}).location(), "/cash");
    } else {
      const std::string said = run();
      EXPECT_TRUE(has(said, "Касса закрыла свою смену старше 24 часов")) << said;
      EXPECT_TRUE(has(said, "смена №" + std::to_string(old) + " закрыта")) << said;
    }
    EXPECT_EQ(fake_.printed("closeShift"), zs + 1) << "a second Z report";
    EXPECT_EQ(fake_.printed(k.deposit ? "cashIn" : "sell"), (k.deposit ? deposits : sells) + 1);
    if (!k.deposit) EXPECT_EQ(shop_.state(doc), "posted");
    EXPECT_EQ(shop_.audits("shift_close", old), 1);
    EXPECT_EQ(shop_.scalar("SELECT count(*) FROM register_calls WHERE state IN ('out', 'printed')"), 0);
    ASSERT_TRUE(closed(close(cashier_)));
    EXPECT_EQ(closedShifts(shop_), zReports(fake_));
    const std::vector<Summed> books = closedShifts(shop_);
    ASSERT_GE(books.size(), 2u);
    EXPECT_EQ(books[books.size() - 2], (Summed{100000, 0, 0}));
    EXPECT_EQ(books.back(), k.deposit ? (Summed{0, 30000, 0}) : (Summed{100000, 0, 0}));
  }
}

}  // namespace
