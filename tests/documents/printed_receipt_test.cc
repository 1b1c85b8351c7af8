// A receipt the register printed (or may have printed) while its posting or
// cancel was not written is the sale, the return or the refund itself: the
// draft keeps what it holds, the repeat posts from it whatever changed since,
// and nothing prints twice: the stand-in register counts its papers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "harness/fake_kkt.h"
#include "harness/harness.h"
#include "harness/text.h"
#include "posting_fixture.h"
#include "register_books.h"

namespace {

using json = nlohmann::json;
using namespace posting_test;
using testing_zz::FakeKkt;
using testing_zz::has;

constexpr const char* kLost = "database or disk is full";

// What an answer says: a redirect's message (spaces as sent) and the body.
std::string said(const Reply& r) {
  std::string loc = r.location();
  for (char& ch : loc) {
    if (ch == '+') ch = ' ';
  }
  return loc + "\n" + r.body;
}

class PrintedReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.author = srv_.addUser("cashier", std::string(kEveryDocRight) + ",cash");
    // Any discount: what refuses a price here is the receipt, not the role.
    shop_.exec("UPDATE roles SET max_discount = 100 WHERE id = (SELECT role_id FROM users WHERE id = ?)",
               {shop_.author});
    cashier_.signInAs(shop_.author);
    shop_.registerOn(fake_);
    fake_.on("sell", FakeKkt::ready({{"fiscalReceiptNumber", 7}, {"shiftNumber", 3}}));
    fake_.on("sellReturn", FakeKkt::ready({{"fiscalReceiptNumber", 8}, {"shiftNumber", 3}}));
    phone_ = shop_.goods("Телефон", 5000, 100000);
    cover_ = shop_.goods("Чехол", 5000, 50000);
  }

  Reply post(int64_t doc) { return cashier_.post("/docs/" + std::to_string(doc) + "/post"); }
  Reply cancel(int64_t doc) { return cashier_.post("/docs/" + std::to_string(doc) + "/cancel"); }
  // The commit that writes this audit row is lost, as on a full disk.
  void loseCommitAt(const std::string& action) {
    shop_.exec("CREATE TRIGGER lost BEFORE INSERT ON audit WHEN NEW.action = '" + action +
               "' BEGIN SELECT RAISE(ROLLBACK, '" + kLost + "'); END");
  }
  void diskFreed() { shop_.exec("DROP TRIGGER IF EXISTS lost"); }

  // A sale of one phone whose receipt is out: printed with its posting
  // lost, or sent with no answer (the driver still holds it).
  int64_t saleWithReceiptOut(bool printed) {
    const int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
    if (printed) {
      loseCommitAt("doc_post");
      EXPECT_EQ(post(sale).status, 400);
      diskFreed();
    } else {
      // The register holds the task past the program's wait: its call's page says so.
      fake_.on("sell", FakeKkt::neverReady());
      EXPECT_EQ(post(sale).location().rfind("/cash/register/", 0), 0u);
      fake_.resolve("sell", FakeKkt::ready({{"fiscalReceiptNumber", 7}, {"shiftNumber", 3}}));
      fake_.on("sell", FakeKkt::ready({{"fiscalReceiptNumber", 9}}));
    }
    EXPECT_EQ(shop_.state(sale), "draft");
    EXPECT_EQ(shop_.text("SELECT state FROM register_calls WHERE ref = ?", {sale}), printed ? "printed" : "out");
    return sale;
  }
  int64_t lineOf(int64_t doc) { return shop_.scalar("SELECT min(id) FROM document_lines WHERE doc_id = ?", {doc}); }
  Reply head(int64_t doc, const std::string& settlement, const std::string& qty, const std::string& retail,
             const std::string& comment = "") {
    return cashier_.post("/docs/" + std::to_string(doc) + "/head",
                         {{"settlement", settlement},
                          {"pledge_sum", "0"},
                          {"comment", comment},
                          {"line_id", std::to_string(lineOf(doc))},
                          {"line_qty", qty},
                          {"line_retail", retail}});
  }
  // The sale as its receipt has it: one phone at 1 000,00 paid in cash.
  void keptAsTheReceipt(int64_t sale) {
    EXPECT_EQ(shop_.text("SELECT settlement FROM documents WHERE id = ?", {sale}), "cash");
    EXPECT_EQ(shop_.text("SELECT group_concat(goods_id || ':' || qty || ':' || retail) FROM document_lines "
                         "WHERE doc_id = ?",
                         {sale}),
              std::to_string(phone_) + ":1000:100000");
    EXPECT_EQ(shop_.scalar("SELECT sum FROM documents WHERE id = ?", {sale}), 100000);
  }

  FakeKkt fake_;
  TestServer srv_;
  Shop shop_{srv_};
  Client cashier_{srv_};
  int64_t phone_ = 0, cover_ = 0;
};

TEST_F(PrintedReceiptTest, TheDraftKeepsWhatItsReceiptHolds) {
  // A packed kit of one cover: added to a sale it is unpacked into its parts.
  const int64_t pack = shop_.draft("pack", {{cover_, 1000, 0, 50000}}, "cash", nullptr, "", "posted");
  const int64_t kit = shop_.exec(
      "INSERT INTO goods(uuid, tenant_id, name, qty, price, kit, kit_doc) VALUES ('kit-1', 1, 'Набор', 1000, "
      "50000, 'pack', ?)",
      {pack});
  struct Edit {
    const char* name;
    std::function<Reply(int64_t sale)> run;
    const char* says;  // what the refusal names; nullptr: the edit passes
  };
  const std::vector<Edit> edits = {
      {"on debt", [&](int64_t s) { return head(s, "debt", "1", "1000"); },
       "оплата в чеке — «наличные», в документе — «долг»"},
      {"by card", [&](int64_t s) { return head(s, "card", "1", "1000"); },
       "оплата в чеке — «наличные», в документе — «карта»"},
      {"two phones", [&](int64_t s) { return head(s, "cash", "2", "1000"); }, "«Телефон»: в чеке 1, в документе 2"},
      {"cheaper", [&](int64_t s) { return head(s, "cash", "1", "900"); },
       "«Телефон»: цена в чеке 1 000,00 ₽, в документе 900,00 ₽"},
      {"a line more",
       [&](int64_t s) {
         return cashier_.post("/docs/" + std::to_string(s) + "/line",
                              {{"goods_id", std::to_string(cover_)}, {"qty", "1"}});
       },
       "в документе лишняя строка «Чехол»"},
      {"a kit",
       [&](int64_t s) {
         return cashier_.post("/docs/" + std::to_string(s) + "/line",
                              {{"goods_id", std::to_string(kit)}, {"qty", "1"}});
       },
       "в документе лишняя строка «Набор»"},
      {"its line gone",
       [&](int64_t s) {
         return cashier_.post("/docs/" + std::to_string(s) + "/line/" + std::to_string(lineOf(s)) + "/delete");
       },
       "в документе нет строки «Телефон» из чека"},
      {"a comment", [&](int64_t s) { return head(s, "cash", "1", "1000", "покупатель вернётся за чехлом"); },
       nullptr},
  };
  for (const bool printed : {true, false}) {
    SCOPED_TRACE(printed ? "printed" : "sent, no answer yet");
    const int sells = fake_.printed("sell");
    const int64_t sale = saleWithReceiptOut(printed);
    for (const Edit& e : edits) {
      SCOPED_TRACE(e.name);
      Reply r = e.run(sale);
      if (e.says) {
        EXPECT_TRUE(has(said(r), e.says)) << said(r);
        EXPECT_TRUE(has(said(r), printed ? "касса уже напечатала Чек №7 · смена 3" : "Чек по этому документу ушёл в кассу"))
            << said(r);
      } else {
        EXPECT_EQ(messageOf(r, sale), "");
      }
      keptAsTheReceipt(sale);
    }
    EXPECT_EQ(shop_.text("SELECT comment FROM documents WHERE id = ?", {sale}), "покупатель вернётся за чехлом");
    EXPECT_EQ(shop_.qty(kit), 1000) << "unpacked for a line refused";

    // The head form's own "post" after a refused change posts nothing.
    Reply both = cashier_.post("/docs/" + std::to_string(sale) + "/head",
                               {{"settlement", "debt"}, {"pledge_sum", "0"}, {"then", "post"}});
    EXPECT_TRUE(has(said(both), "в документе — «долг»")) << said(both);
    EXPECT_EQ(shop_.state(sale), "draft");

    EXPECT_EQ(messageOf(post(sale), sale), "");
    EXPECT_EQ(shop_.state(sale), "posted");
    EXPECT_EQ(shop_.payments(sale), (std::vector<Payment>{{"in_cash", 100000, shop_.openShift(), "doc"}}));
    EXPECT_EQ(json::parse(shop_.text("SELECT fiscal FROM documents WHERE id = ?", {sale})).value("fiscalReceiptNumber", 0), 7);
    EXPECT_EQ(fake_.printed("sell"), sells + 1) << "printed twice";
  }
}

// A draft changed before its receipt was bound (as an earlier version let
// it), or a register switched off since: the repeat finishes from the
// receipt, or says what differs from it, never prints it again.
TEST_F(PrintedReceiptTest, TheRepeatFinishesFromThePrintedReceipt) {
  auto sql = [&](const char* statement) {
    return [this, statement](int64_t sale) { shop_.exec(statement, {sale}); };
  };
  struct Case {
    const char* name;
    std::function<void(int64_t sale)> change;  // after its receipt printed
    const char* says;                          // the repeat's message ("" none)
    bool posts;
  };
  const std::vector<Case> cases = {
      {"changed to debt", sql("UPDATE documents SET settlement = 'debt' WHERE id = ?"),
       "Проведено по напечатанному чеку: оплата «наличные», как в чеке", true},
      {"changed to card", sql("UPDATE documents SET settlement = 'card' WHERE id = ?"),
       "Проведено по напечатанному чеку: оплата «наличные», как в чеке", true},
      {"two phones", sql("UPDATE document_lines SET qty = 2000 WHERE doc_id = ?"),
       "а документ с тех пор отличается от чека: «Телефон»: в чеке 1, в документе 2.", false},
      {"on debt and cheaper",
       [&](int64_t sale) {
         shop_.exec("UPDATE documents SET settlement = 'debt' WHERE id = ?", {sale});
         shop_.exec("UPDATE document_lines SET retail = 90000 WHERE doc_id = ?", {sale});
       },
       "«Телефон»: цена в чеке 1 000,00 ₽, в документе 900,00 ₽", false},
      {"the register switched off", [&](int64_t) { ASSERT_TRUE(setSetting(shop_.db(), 1, "kkt_mode", "")); }, "",
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(setSetting(shop_.db(), 1, "kkt_mode", "atol"));
    const int sells = fake_.printed("sell");
    const int64_t sale = saleWithReceiptOut(true);
    k.change(sale);
    const std::string msg = messageOf(post(sale), sale);
    EXPECT_EQ(fake_.printed("sell"), sells + 1) << "printed twice";
    if (!k.posts) {
      EXPECT_TRUE(has(msg, k.says)) << msg;
      EXPECT_FALSE(has(msg, "верните его строки")) << msg;
      EXPECT_EQ(shop_.state(sale), "draft");
      // Put back as the receipt has it, it posts from the receipt.
      shop_.exec("UPDATE document_lines SET qty = 1000, retail = 100000 WHERE doc_id = ?", {sale});
      shop_.exec("UPDATE documents SET settlement = 'cash', sum = 100000 WHERE id = ?", {sale});
      EXPECT_EQ(messageOf(post(sale), sale), "");
    } else {
      EXPECT_EQ(msg, k.says);
    }
    EXPECT_EQ(fake_.printed("sell"), sells + 1) << "printed twice";
    EXPECT_EQ(shop_.state(sale), "posted");
    keptAsTheReceipt(sale);
    EXPECT_EQ(shop_.payments(sale), (std::vector<Payment>{{"in_cash", 100000, shop_.openShift(), "doc"}}));
    EXPECT_EQ(shop_.scalar("SELECT count(*) FROM register_calls WHERE state IN ('out', 'printed')"), 0);
  }
}

// The receipt is the sale: the phone left with the buyer whatever the books
// held when the repeat came. The stock goes below zero, and the close that
// waited for the sale counts what the register took.
TEST_F(PrintedReceiptTest, ARepeatPastTheStockPostsAndTheCloseCountsIt) {
  shop_.exec("UPDATE goods SET qty = 1000 WHERE id = ?", {phone_});
  const int64_t first = saleWithReceiptOut(true);
  // Another till sells the last phone meanwhile.
  Client other(srv_);
  const int64_t otherID = srv_.addUser("other", std::string(kEveryDocRight) + ",cash");
  other.signInAs(otherID);
  shop_.author = otherID;
  const int64_t second = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
  EXPECT_EQ(messageOf(other.post("/docs/" + std::to_string(second) + "/post"), second), "");
  EXPECT_EQ(shop_.qty(phone_), 0);

  const std::string msg = messageOf(post(first), first);
  EXPECT_TRUE(has(msg, "хотя на складе уже не хватало: Телефон (стало -1)")) << msg;
  EXPECT_EQ(shop_.state(first), "posted");
  EXPECT_EQ(shop_.qty(phone_), -1000);
  EXPECT_EQ(fake_.printed("sell"), 2);

  // A new sale short of stock is refused before anything prints.
  const int64_t third = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
  EXPECT_TRUE(has(messageOf(post(third), third), "Не хватает остатка: Телефон")) ;
  EXPECT_EQ(fake_.printed("sell"), 2);

  const int64_t shift = shop_.openShift();
  ASSERT_EQ(cashier_.post("/cash/close", {{"cash_fact", ""}}).location(), "/cash/shifts/" + std::to_string(shift));
  // The books' shift holds what the register's Z report counted.
  ASSERT_EQ(fake_.zReports().size(), 1u);
  EXPECT_EQ(fake_.zReports()[0].sell, (FakeKkt::Tally{2, 200000}));
  EXPECT_EQ(shop_.scalar("SELECT sum(sum) FROM payments WHERE shift_id = ?", {shift}), fake_.zReports()[0].net());
  EXPECT_EQ(shop_.scalar("SELECT cash_end FROM shifts WHERE id = ?", {shift}), 200000);
}

// The refund printed is paid: its repeat posts even when another return of
// the same sale took the quantity back meanwhile, and the close that waited
// for it counts what the register paid out. A new return past it is still
// refused before anything prints.
TEST_F(PrintedReceiptTest, ARepeatedRefundPastTheReturnedQuantityPostsAndTheCloseCountsIt) {
  const int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
  ASSERT_EQ(messageOf(post(sale), sale), "");
  auto returnOf = [&] {
    const int64_t ret = shop_.draft("return", {{phone_, 1000, 0, 100000}});
    shop_.exec("UPDATE documents SET base_doc_id = ? WHERE id = ?", {sale, ret});
    return ret;
  };
  const int64_t first = returnOf();
  const int64_t second = returnOf();
  loseCommitAt("doc_post");
  EXPECT_EQ(post(first).status, 400);
  diskFreed();
  EXPECT_EQ(shop_.state(first), "draft");
  EXPECT_EQ(messageOf(post(second), second), "");

  const std::string msg = messageOf(post(first), first);
  EXPECT_TRUE(has(msg, "Проведено по напечатанному чеку возврата")) << msg;
  EXPECT_TRUE(has(msg, "Телефон")) << msg;
  EXPECT_EQ(shop_.state(first), "posted");
  EXPECT_EQ(shop_.payments(first), (std::vector<Payment>{{"out_cash", -100000, shop_.openShift(), "doc"}}));
  EXPECT_EQ(fake_.printed("sellReturn"), 2);

  const int64_t third = returnOf();
  EXPECT_FALSE(messageOf(post(third), third).empty());
  EXPECT_EQ(shop_.state(third), "draft");
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM register_calls WHERE what = 'post' AND ref = ?", {third}), 0);
  EXPECT_EQ(fake_.printed("sellReturn"), 2) << "a refund past the sale printed";

  ASSERT_EQ(cashier_.post("/cash/close", {{"cash_fact", ""}}).location().rfind("/cash/shifts/", 0), 0u);
  EXPECT_EQ(register_books::closedShifts(shop_.db()), register_books::zReports(fake_));
  EXPECT_EQ(register_books::closedShifts(shop_.db()), (std::vector<register_books::Summed>{{-100000, 0, 0}}));
}

// A sale whose reverse receipt is out may have paid its money back already:
// a return made from it waits for the cancel, so no second refund prints.
TEST_F(PrintedReceiptTest, ASaleWithItsCancelOutIsNoBaseForAReturn) {
  for (const bool printed : {true, false}) {
    SCOPED_TRACE(printed ? "printed" : "sent, no answer yet");
    const int refunds = fake_.printed("sellReturn");
    const int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
    ASSERT_EQ(messageOf(post(sale), sale), "");
    const std::string number = shop_.text("SELECT number FROM documents WHERE id = ?", {sale});
    const int64_t ret = shop_.draft("return", {{phone_, 1000, 0, 100000}});
    shop_.exec("UPDATE documents SET base_doc_id = ? WHERE id = ?", {sale, ret});

    if (printed) {
      loseCommitAt("doc_cancel");
      EXPECT_EQ(cancel(sale).status, 400);
      diskFreed();
    } else {
      fake_.on("sellReturn", FakeKkt::neverReady());
      EXPECT_EQ(cancel(sale).location().rfind("/cash/register/", 0), 0u);
      fake_.resolve("sellReturn", FakeKkt::ready({{"fiscalReceiptNumber", 8}}));
      fake_.on("sellReturn", FakeKkt::ready({{"fiscalReceiptNumber", 10}}));
    }
    EXPECT_EQ(shop_.state(sale), "posted");
    const std::string refusal = "Продажа №" + number + " не может быть основанием возврата, пока не завершена её отмена";
    EXPECT_TRUE(has(messageOf(post(ret), ret), refusal));
    // Refused before its own call was written down.
    EXPECT_EQ(shop_.scalar("SELECT count(*) FROM register_calls WHERE what = 'post' AND ref = ?", {ret}), 0);
    Reply made = cashier_.get("/newdoc/return?sale=" + number);
    EXPECT_EQ(made.location().rfind("/docs/" + std::to_string(sale) + "?msg=", 0), 0u) << made.location();
    EXPECT_TRUE(has(said(made), refusal)) << said(made);
    EXPECT_EQ(shop_.state(ret), "draft");
    EXPECT_EQ(fake_.printed("sellReturn"), refunds + 1);

    EXPECT_EQ(messageOf(cancel(sale), sale), "");
    EXPECT_EQ(shop_.state(sale), "canceled");
    // The sale cancelled sold nothing to take back.
    EXPECT_FALSE(has(messageOf(post(ret), ret), "основанием возврата"));
    EXPECT_EQ(shop_.state(ret), "draft");
    EXPECT_EQ(fake_.printed("sellReturn"), refunds + 1) << "refunded twice";
    EXPECT_TRUE(shop_.payments(sale).empty());
  }
}

}  // namespace
