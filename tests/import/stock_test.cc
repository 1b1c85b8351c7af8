// The opening stock of an import: one posted supply with a lot per line,
// loaded once per source while that supply stays posted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db.h"
#include "core/units.h"
#include "harness/harness.h"
#include "import/stock.h"

namespace {

using testing_zz::Client;
using testing_zz::TestServer;

class OpeningStockTest : public ::testing::Test {
 protected:
  TestServer srv;
  int64_t user = srv.addUser("importer", "supply,cancel_posted,others_docs");

  int64_t exec(const std::string& sql, db::Args args = {}) { return srv.exec(sql, std::move(args)); }
  int64_t scalar(const std::string& sql, db::Args args = {}) { return srv.scalar(sql, std::move(args)); }
  std::string text(const std::string& sql, db::Args args = {}) { return srv.text(sql, std::move(args)); }
  int64_t goods(const std::string& name, int64_t price, int64_t purchase) {
    return exec("INSERT INTO goods(uuid, tenant_id, name, price, purchase, qty) "
                "VALUES (?, 1, ?, ?, ?, 0)",
                {*newUUID(), name, price, purchase});
  }
  ImportLog load(const std::string& source, const std::vector<StockLine>& lines) {
    ImportLog log;
    auto tx = srv.db().begin();
    EXPECT_TRUE(tx);
    Status st = stockDocument(srv.app(), *tx, 1, user, source, lines, log);
    EXPECT_TRUE(st) << st.error();
    EXPECT_TRUE(tx->commit());
    return log;
  }
  int64_t supplies() {
    return scalar("SELECT count(*) FROM documents WHERE dtype = 'supply' AND state = 'posted'");
  }
};

TEST_F(OpeningStockTest, OneSupplyWithALotPerLineRaisesTheQuantities) {
  int64_t phone = goods("Телефон", 1000000, 800000);
  int64_t cable = goods("Кабель", 50000, 20000);
  ImportLog log = load("Excel", {{phone, 2000, 700000, 990000},
                                 {cable, 1500, 0, 0},
                                 {phone, 1000, 750000, 0}});

  ASSERT_EQ(supplies(), 1);
  int64_t doc = scalar("SELECT id FROM documents WHERE dtype = 'supply'");
  std::string date = today();
  EXPECT_EQ(text("SELECT comment FROM documents WHERE id = ?", {doc}),
            "Остатки из Excel " + ruDate(date));
  EXPECT_EQ(text("SELECT ddate FROM documents WHERE id = ?", {doc}), date);
  EXPECT_EQ(text("SELECT settlement FROM documents WHERE id = ?", {doc}), "transfer");
  EXPECT_EQ(scalar("SELECT user_id FROM documents WHERE id = ?", {doc}), user);
  EXPECT_EQ(scalar("SELECT person_id IS NULL AND posted_at IS NOT NULL FROM documents WHERE id = ?",
                   {doc}),
            1);
  // Retail: 2 × 9 900 + 1,5 × 0 + 1 × 0; purchase: 2 × 7 000 + 0 + 1 × 7 500.
  EXPECT_EQ(scalar("SELECT sum FROM documents WHERE id = ?", {doc}), 1980000);
  EXPECT_EQ(scalar("SELECT sum_purchase FROM documents WHERE id = ?", {doc}), 2150000);

  EXPECT_EQ(scalar("SELECT count(*) FROM document_lines WHERE doc_id = ?", {doc}), 3);
  EXPECT_EQ(text("SELECT group_concat(goods_id || ':' || qty || ':' || sort, ' ') FROM "
                 "(SELECT * FROM document_lines WHERE doc_id = ? ORDER BY sort)",
                 {doc}),
            std::to_string(phone) + ":2000:1 " + std::to_string(cable) + ":1500:2 " +
                std::to_string(phone) + ":1000:3");
  // Two lots for the phone, each with its own quantity left.
  EXPECT_EQ(text("SELECT group_concat(qty || '/' || qty_left || '/' || purchase || '/' || retail, "
                 "' ') FROM (SELECT * FROM lots WHERE goods_id = ? AND doc_id = ? ORDER BY id)",
                 {phone, doc}),
            "2000/2000/700000/990000 1000/1000/750000/0");
  EXPECT_EQ(scalar("SELECT count(*) FROM lots WHERE person_id IS NOT NULL"), 0);

  // Quantities raised by both lines; prices only by lines that have them.
  EXPECT_EQ(scalar("SELECT qty FROM goods WHERE id = ?", {phone}), 3000);
  EXPECT_EQ(scalar("SELECT purchase FROM goods WHERE id = ?", {phone}), 750000);
  EXPECT_EQ(scalar("SELECT price FROM goods WHERE id = ?", {phone}), 990000);
  EXPECT_EQ(scalar("SELECT qty FROM goods WHERE id = ?", {cable}), 1500);
  EXPECT_EQ(scalar("SELECT price FROM goods WHERE id = ?", {cable}), 50000);

  // Nothing but the document itself: no payment, audit or change-log row.
  EXPECT_EQ(scalar("SELECT count(*) FROM payments"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox WHERE table_name = 'documents'"), 0);

  EXPECT_EQ(log.Count["остатки (позиций)"], 3);
  int64_t number = scalar("SELECT number FROM documents WHERE id = ?", {doc});
  ASSERT_EQ(log.Lines.size(), 1u);
  EXPECT_EQ(log.Lines[0], "Остатки загружены документом Поступление №" + std::to_string(number) +
                              " «Остатки из Excel»: 3 позиций на 21 500,00 ₽ по закупу.");
}

TEST_F(OpeningStockTest, ASecondLoadWaitsUntilTheFirstIsCancelled) {
  int64_t phone = goods("Телефон", 1000000, 800000);
  load("Excel", {{phone, 1000, 800000, 1000000}});
  int64_t first = scalar("SELECT id FROM documents WHERE dtype = 'supply'");
  int64_t number = scalar("SELECT number FROM documents WHERE id = ?", {first});

  ImportLog again = load("Excel", {{phone, 5000, 800000, 1000000}});
  ASSERT_EQ(again.Lines.size(), 1u);
  EXPECT_EQ(again.Lines[0], "Остатки не загружены: они уже загружены документом Поступление №" +
                                std::to_string(number) +
                                " (Остатки из Excel). Чтобы загрузить заново, отмените тот "
                                "документ.");
  EXPECT_EQ(again.Count.count("остатки (позиций)"), 0u);
  EXPECT_EQ(supplies(), 1);
  EXPECT_EQ(scalar("SELECT qty FROM goods WHERE id = ?", {phone}), 1000);

  // Another source is loaded on its own.
  load("КЛАВОР", {{phone, 2000, 0, 0}});
  EXPECT_EQ(supplies(), 2);
  EXPECT_EQ(scalar("SELECT qty FROM goods WHERE id = ?", {phone}), 3000);

  // The ordinary cancel takes the stock back out of the lots.
  Client clerk(srv);
  clerk.signInAs(user);
  clerk.post("/docs/" + std::to_string(first) + "/cancel");
  ASSERT_EQ(text("SELECT state FROM documents WHERE id = ?", {first}), "canceled");
  EXPECT_EQ(scalar("SELECT qty FROM goods WHERE id = ?", {phone}), 2000);

  load("Excel", {{phone, 5000, 800000, 1000000}});
  EXPECT_EQ(supplies(), 2);
  EXPECT_EQ(scalar("SELECT qty FROM goods WHERE id = ?", {phone}), 7000);
}

TEST_F(OpeningStockTest, LinesOfNoQuantityAreLeftOut) {
  int64_t phone = goods("Телефон", 0, 0);
  int64_t cable = goods("Кабель", 0, 0);
  ImportLog log = load("Excel", {{phone, 0, 100, 100}, {cable, -3000, 100, 100}});
  EXPECT_EQ(supplies(), 0);
  EXPECT_EQ(log.Lines, std::vector<std::string>{"Остатков для загрузки нет."});
  EXPECT_EQ(scalar("SELECT count(*) FROM lots"), 0);

  load("Excel", {{phone, 0, 100, 100}, {cable, 1000, 100, 100}});
  EXPECT_EQ(scalar("SELECT count(*) FROM lots"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM document_lines"), 1);
  EXPECT_EQ(scalar("SELECT min(qty) FROM lots"), 1000);

  ImportLog none = load("КЛАВОР", {});
  EXPECT_EQ(none.Lines, std::vector<std::string>{"Остатков для загрузки нет."});
}

}  // namespace
