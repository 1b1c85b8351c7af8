// The home page's and the stock page's figures, kept by the goods and the
// counterparties' triggers, and the figures of each shift kept by the
// payments' and the documents' triggers, against the full sums over those tables after
// every kind of write, in two shops: statements of every shape, and the
// program's own writes (posting, cancelling, the goods card, deleting from
// the list, the workbook import, the denomination, the inventory, the
// counterparty card).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/home.h"
#include "documents/cash.h"
#include "documents/shift_figures.h"
#include "import/excel.h"
#include "import/workbook.h"
#include "report_fixture.h"
#include "reports/stock.h"

namespace report_test {
namespace {

// The figures as the pages read them, one line per figure.
std::string kept(db::DB& db, int64_t tenant) {
  // A failed read adds no summary line and fails the test, so the comparison with counted shows it
  // as well.
  std::string out;
  auto counts = goodsCounts(db, tenant);
  auto sums = stockTotals(db, tenant);
  EXPECT_TRUE(counts) << counts.error();
  EXPECT_TRUE(sums) << sums.error();
  if (counts && sums) {
    out += "goods " + std::to_string(counts->Goods) + ", in stock " + std::to_string(counts->InStock) +
           ", retail " + std::to_string(sums->Retail) + ", purchase " + std::to_string(sums->Purchase) + "\n";
  }
  // Categories come in the order stockByCategory gives them; counted orders by retail sum, then by
  // name, so a difference in order also fails.
  for (const stockCat& c : stockByCategory(db, tenant)) {
    out += c.Name + ": " + std::to_string(c.Items) + " items, " + std::to_string(c.Qty) + ", " +
           std::to_string(c.SumRetail) + ", " + std::to_string(c.SumPurch) + "\n";
  }
  return out;
}

// The same figures summed over every goods row, as the pages summed them
// before the triggers kept them.
std::string counted(db::DB& db, int64_t tenant) {
  std::string out;
  // SUM over a comparison counts the rows where it is true; COALESCE turns the NULL that SUM gives
  // over no rows into 0.
  auto counts = db.queryRow(
      "SELECT count(*), COALESCE(SUM(qty > 0), 0) FROM goods WHERE tenant_id = ? AND deleted = 0", {tenant});
  // Only rows in stock and not services count here. The integer product is divided by 1000: a
  // quantity of 2000 at a price of 1999900 adds 3999800.
  auto sums = db.queryRow(
      "SELECT total(price * qty / 1000), total(purchase * qty / 1000) FROM goods g "
      "WHERE tenant_id = ? AND deleted = 0 AND g.qty > 0 AND coalesce(g.service, 0) = 0",
      {tenant});
  // A missing row or a failed query fails the test and leaves the summary line out.
  EXPECT_TRUE(counts && *counts && sums && *sums);
  if (counts && *counts && sums && *sums) {
    out += "goods " + std::to_string((*counts)->i(0)) + ", in stock " + std::to_string((*counts)->i(1)) +
           ", retail " + std::to_string((*sums)->i(0)) + ", purchase " + std::to_string((*sums)->i(1)) + "\n";
  }
  // Grouping is by name, not by id, so two categories of the same name make one line, and goods
  // whose category is NULL or names no row fall under 'Без категории'.
  Status st = db.each(
      "SELECT coalesce(c.name, 'Без категории') AS cname, count(*), total(g.qty), "
      "total(g.price * g.qty / 1000), total(g.purchase * g.qty / 1000) "
      "FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
      "WHERE g.tenant_id = ? AND g.deleted = 0 AND g.qty > 0 AND coalesce(g.service, 0) = 0 "
      "GROUP BY cname ORDER BY 4 DESC, cname",
      {tenant}, [&](const db::Row& r) {
        out += r.s(0) + ": " + std::to_string(r.i(1)) + " items, " + std::to_string(r.i(2)) + ", " +
               std::to_string(r.i(3)) + ", " + std::to_string(r.i(4)) + "\n";
        return true;
      });
  EXPECT_TRUE(st) << st.error();
  return out;
}

// One write of a table of writes, and the name it is reported by.
struct Step {
  // The step's name is what a failing comparison reports.
  const char* name;
  std::string sql;
  db::Args args;
};

class GoodsTotals : public ReportTest {
 protected:
  // Two shops, each with its own categories: one name used twice, one deleted category, and one
  // category in tenant 2 that tenant 1's goods can also point at.
  void SetUp() override {
    ReportTest::SetUp();
    shop_.exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой магазин')");
    phones_ = cat(1, "Телефоны");
    covers_ = cat(1, "Чехлы");
    twin_ = cat(1, "Телефоны");  // a second category of the same name
    // exec's result is used as the new row's id here, as everywhere in this fixture.
    gone_ = shop_.exec("INSERT INTO categories(tenant_id, name, deleted) VALUES (1, 'Удалённая', 1)");
    laptops_ = cat(2, "Ноутбуки");
  }

  int64_t cat(int64_t tenant, const std::string& name) {
    return shop_.exec("INSERT INTO categories(tenant_id, name) VALUES (?, ?)", {tenant, name});
  }
  // category is a db::Arg, so nullptr stores NULL. Each row gets a random 32-digit hex uuid, so
  // inserts never clash on it.
  int64_t goods(int64_t tenant, db::Arg category, int64_t qty, int64_t price, int64_t purchase,
                int service = 0, int deleted = 0) {
    return shop_.exec(
        "INSERT INTO goods(uuid, tenant_id, name, category_id, qty, price, purchase, service, deleted) "
        "VALUES (lower(hex(randomblob(16))), ?, 'товар', ?, ?, ?, ?, ?, ?)",
        {tenant, std::move(category), qty, price, purchase, service, deleted});
  }
  // Both shops are compared each time, so a write in one shop that moves the other's figures fails
  // too.
  void expectAsCounted(const std::string& step) {
    for (int64_t tenant : {1, 2}) {
      EXPECT_EQ(kept(srv_.db(), tenant), counted(srv_.db(), tenant)) << step << ", tenant " << tenant;
    }
  }

  int64_t phones_ = 0, covers_ = 0, twin_ = 0, gone_ = 0, laptops_ = 0;
};

TEST_F(GoodsTotals, KeptFiguresEqualTheFullSumsAfterEveryStatement) {
  // Each row stands for one case the kept figures must follow, from an item out of stock to a
  // category id that names no row.
  std::vector<int64_t> ids = {
      goods(1, phones_, 2000, 1999900, 1500000),  // 0
      goods(1, phones_, 0, 500000, 300000),       // 1: out of stock
      goods(1, twin_, 1500, 33300, 11100),        // 2: the other "Телефоны"
      goods(1, covers_, -1000, 1000, 500),        // 3: below zero
      goods(1, covers_, 3000, 1000, 500, 1),      // 4: a service
      goods(1, nullptr, 1000, 2500, 1000),        // 5: no category
      goods(1, gone_, 1000, 7000, 3000),          // 6: a deleted category keeps its name
      goods(1, laptops_, 1000, 9000, 4000),       // 7: tenant 2's category
      goods(1, phones_, 5000, 1000, 700, 0, 1),   // 8: deleted
      goods(2, laptops_, 4000, 8000000, 6000000), // 9
      goods(2, 0, 1000, 100, 50),                 // 10: category 0 names none
  };
  expectAsCounted("inserts");
  // Rows 0 and 2 are in stock under the two "Телефоны" categories; row 1 has quantity 0 and row 8
  // is deleted, so the merged line has 2 items.
  ASSERT_NE(kept(srv_.db(), 1).find("Телефоны: 2 items"), std::string::npos) << kept(srv_.db(), 1);

  // Covers every column the figures depend on (quantity, prices, service, category, deleted,
  // shop), NULL in each, writes that change nothing, deletes, a statement of many rows and an
  // upsert.
  const std::vector<Step> steps = {
      {"a sale's quantity", "UPDATE goods SET qty = qty - 1000 WHERE id = ?", {ids[0]}},
      {"the last one sold", "UPDATE goods SET qty = 0 WHERE id = ?", {ids[2]}},
      {"back in stock", "UPDATE goods SET qty = 2500 WHERE id = ?", {ids[1]}},
      {"a price", "UPDATE goods SET price = 777700 WHERE id = ?", {ids[1]}},
      {"a purchase price", "UPDATE goods SET purchase = 123 WHERE id = ?", {ids[5]}},
      {"no price at all", "UPDATE goods SET price = NULL, purchase = NULL WHERE id = ?", {ids[6]}},
      {"a fraction of a unit", "UPDATE goods SET qty = 333, price = 1001 WHERE id = ?", {ids[5]}},
      {"made a service", "UPDATE goods SET service = 1 WHERE id = ?", {ids[0]}},
      {"no longer a service", "UPDATE goods SET service = 0 WHERE id = ?", {ids[4]}},
      {"service unknown", "UPDATE goods SET service = NULL WHERE id = ?", {ids[0]}},
      {"quantity unknown", "UPDATE goods SET qty = NULL WHERE id = ?", {ids[3]}},
      {"a move to another category", "UPDATE goods SET category_id = ? WHERE id = ?", {covers_, ids[1]}},
      {"a whole category moved", "UPDATE goods SET category_id = ? WHERE category_id = ?", {phones_, twin_}},
      {"the category taken away", "UPDATE goods SET category_id = NULL WHERE id = ?", {ids[0]}},
      {"a soft delete", "UPDATE goods SET deleted = 1 WHERE id = ?", {ids[4]}},
      {"a restore", "UPDATE goods SET deleted = 0 WHERE id = ?", {ids[8]}},
      {"deleted set to NULL", "UPDATE goods SET deleted = NULL WHERE id = ?", {ids[5]}},
      {"deleted back from NULL", "UPDATE goods SET deleted = 0 WHERE id = ?", {ids[5]}},
      {"moved, priced and deleted at once",
       "UPDATE goods SET category_id = ?, price = 1, deleted = 1 WHERE id = ?", {covers_, ids[6]}},
      {"a move to the other shop", "UPDATE goods SET tenant_id = 2, category_id = ? WHERE id = ?",
       {laptops_, ids[7]}},
      {"the same values written again",
       "UPDATE goods SET qty = qty, price = price, purchase = purchase, service = service, "
       "category_id = category_id, deleted = deleted, tenant_id = tenant_id", {}},
      {"other columns only", "UPDATE goods SET name = 'другой', min_stock = 5000", {}},
      {"a row removed", "DELETE FROM goods WHERE id = ?", {ids[2]}},
      {"a deleted row removed", "DELETE FROM goods WHERE id = ?", {ids[4]}},
      {"many in one statement",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO goods(uuid, tenant_id, name, category_id, qty, price, purchase, service, deleted) "
       "SELECT 'many-' || i, 1 + i % 2, 'товар', CASE i % 4 WHEN 0 THEN ? WHEN 1 THEN ? WHEN 2 THEN ? END, "
       "(i % 7 - 2) * 1000, 100 * i, 60 * i, i % 11 = 0, i % 13 = 0 FROM n",
       {phones_, laptops_, covers_}},
      {"an upsert that moves and restocks",
       "INSERT INTO goods(uuid, tenant_id, name, category_id, qty) VALUES ('many-4', 1, 'товар', ?, 9000) "
       "ON CONFLICT(uuid) DO UPDATE SET category_id = excluded.category_id, qty = excluded.qty, deleted = 0",
       {covers_}},
      {"every price divided", "UPDATE goods SET price = price / 100, purchase = purchase / 100", {}},
      {"the other shop emptied", "DELETE FROM goods WHERE tenant_id = 2", {}},
  };
  // Each step runs on what the steps before it left, so the first failing name is the first write
  // the kept figures missed.
  for (const Step& s : steps) {
    shop_.exec(s.sql, s.args);
    expectAsCounted(s.name);
  }
}

// A price times a quantity past the int64 range turns the kept sum real,
// and it cannot be taken back exactly when the item leaves: the pages then
// sum the goods, and the next start makes the figures exact again.
TEST_F(GoodsTotals, AFigurePastTheInt64RangeIsSummedOverTheGoods) {
  goods(1, phones_, 2000, 1999900, 1500000);
  // 10^12 times 10^15 is far past the int64 limit of about 9.2 * 10^18; SQLite then computes the
  // product as a real, so the kept sum turns real.
  const int64_t huge = goods(1, phones_, 1000000000000, 1000000000000000, 1);
  expectAsCounted("a product past the range");
  // The item's own product is back in range (10^15), but the kept sum remains real, as the count
  // that follows shows.
  shop_.exec("UPDATE goods SET qty = 1000 WHERE id = ?", {huge});
  expectAsCounted("the item back in range");
  EXPECT_GT(srv_.scalar("SELECT count(*) FROM goods_totals WHERE typeof(retail) = 'real'"), 0);
  // Running the migrations again rebuilds the figures from the goods, as integers.
  ASSERT_TRUE(srv_.db().migrate());
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM goods_totals WHERE typeof(retail) = 'real'"), 0);
  expectAsCounted("made anew");
}

// The program's own writes: posting and cancelling move quantities, the
// goods card and the list's delete change what counts, the workbook import
// and the denomination write many rows at once, the inventory posts its
// surplus and shortage.
TEST_F(GoodsTotals, KeptFiguresEqualTheFullSumsAfterTheProgramsWrites) {
  const int64_t phone = shop_.goods("Телефон", 0, 1999900, 1500000);
  const int64_t cover = shop_.goods("Чехол", 5000, 100000, 40000);
  // Both items go into one category, so the category lines are exercised as well as the totals.
  shop_.exec("UPDATE goods SET category_id = ? WHERE id IN (?, ?)", {phones_, phone, cover});
  expectAsCounted("the fixture's goods");

  posted("supply", "2024-05-01", {{phone, 3000, 1500000, 1999900}, {cover, 2000, 40000, 100000}}, "card",
         shop_.person("org", "ООО Поставщик", "", "", 0));
  expectAsCounted("a supply posted");
  const int64_t sale = posted("sale", "2024-05-02", {{phone, 1000, 1500000, 1999900}});
  expectAsCounted("a sale posted");
  // Cancelling gives the sold quantity back.
  cancel(sale);
  expectAsCounted("the sale cancelled");
  // The cover had 5000 and received 2000, so writing off 7000 leaves it at exactly 0.
  posted("writeoff", "2024-05-03", {{cover, 7000, 40000, 100000}});
  expectAsCounted("written off to nothing");

  // id 0 creates a new item; the 302 redirect is what a successful save answers.
  Reply r = clerk_.post("/goods/save", {{"id", "0"},
                                        {"category_id", std::to_string(covers_)},
                                        {"condition", "new"},
                                        {"name", "Кабель"},
                                        {"price", "250"},
                                        {"purchase", "100"}});
  ASSERT_EQ(r.status, 302) << r.body;
  // The newest id is the item the card just saved.
  const int64_t cable = shop_.scalar("SELECT max(id) FROM goods");
  posted("supply", "2024-05-04", {{cable, 4000, 10000, 25000}}, "card",
         shop_.person("org", "ООО Кабели", "", "", 0));
  expectAsCounted("a new item from the card, received");
  r = clerk_.post("/goods/save", {{"id", std::to_string(cable)},
                                  {"category_id", std::to_string(phones_)},
                                  {"condition", "new"},
                                  {"name", "Кабель USB-C"},
                                  {"price", "300"},
                                  {"purchase", "120"}});
  ASSERT_EQ(r.status, 302) << r.body;
  expectAsCounted("the item moved and repriced on its card");

  // The inventory goes through the HTTP posting route; its message is discarded and the document's
  // state checked instead.
  const int64_t inventory = shop_.draft("inventory", {{phone, 1000, 1500000, 1999900}, {cable, 6000, 12000, 30000}});
  (void)posting_test::messageOf(clerk_.post("/docs/" + std::to_string(inventory) + "/post", {{"zero", "1"}}),
                                inventory);
  ASSERT_EQ(shop_.state(inventory), "posted");
  expectAsCounted("an inventory posted");

  // The same bulk delete the stock page uses, on a single item.
  ASSERT_EQ(clerk_.post("/goods/bulkdel", {{"ids", std::to_string(cover)}, {"ret", "/stock"}}).status, 302);
  expectAsCounted("deleted from the stock page");

  ImportLog log;
  std::string rows;
  // A header row, then rows as inline strings: two new items in "Аудио" and one that names the
  // cable already on file.
  for (const std::vector<std::string>& row : std::vector<std::vector<std::string>>{
           {"Наименование", "Категория", "Цена, руб", "Закупочная цена", "Количество"},
           {"Наушники", "Аудио", "3500", "2000", "4"},
           {"Колонка", "Аудио", "6000", "3500", "1"},
           {"Кабель USB-C", "Телефоны", "310", "120", "2"}}) {
    rows += "<row>";
    for (const std::string& cell : row) rows += "<c t=\"inlineStr\"><is><t>" + cell + "</t></is></c>";
    rows += "</row>";
  }
  auto wb = xlsx::Workbook::open(workbook_test::zipOf(workbook_test::bookParts(workbook_test::sheetXML(rows))));
  ASSERT_TRUE(wb) << wb.error();
  // ExcelStock::Load imports the quantities as well, so the stock figures change.
  Status st = importExcel(srv_.app(), 1, shop_.author, *wb, ExcelStock::Load, log);
  ASSERT_TRUE(st) << st.error();
  expectAsCounted("a workbook imported with its stock");

  Client boss(srv_);
  boss.signInAs(srv_.addUser("boss", "settings"));
  // The confirmation word must match; the single audit row shows the denomination ran.
  r = boss.post("/settings/denominate", {{"n", "10"}, {"confirm", "ДЕНОМИНАЦИЯ"}});
  ASSERT_EQ(r.status, 302) << r.body;
  ASSERT_EQ(srv_.scalar("SELECT count(*) FROM audit WHERE action = 'denominate'"), 1) << r.location();
  expectAsCounted("a denomination");
  // The two imported items land under one "Аудио" line.
  EXPECT_NE(kept(srv_.db(), 1).find("Аудио: 2 items"), std::string::npos) << kept(srv_.db(), 1);
}

// A database from before the figures were kept gets them made on start,
// and one whose keeping is incomplete (a trigger lost) gets it made anew.
TEST_F(GoodsTotals, AnUpgradeMakesTheFiguresOfExistingGoods) {
  // With the triggers and the table gone the database looks like one from before the figures were
  // kept; the goods below are inserted unseen.
  for (const char* drop : {"DROP TRIGGER goods_totals_insert", "DROP TRIGGER goods_totals_update",
                           "DROP TRIGGER goods_totals_delete", "DROP TABLE goods_totals"}) {
    shop_.exec(drop);
  }
  goods(1, phones_, 2000, 1000, 500);
  goods(1, nullptr, 1000, 300, 100);
  // A deleted item of tenant 2, which must not count after the upgrade.
  goods(2, laptops_, 1000, 9000, 4000, 0, 1);
  ASSERT_TRUE(srv_.db().migrate());
  expectAsCounted("an older database upgraded");

  // Without the update trigger this update goes unseen; migrate must notice the missing trigger
  // and rebuild the figures.
  shop_.exec("DROP TRIGGER goods_totals_update");
  shop_.exec("UPDATE goods SET qty = 7000 WHERE category_id = ?", {phones_});
  ASSERT_TRUE(srv_.db().migrate());
  expectAsCounted("a lost trigger made anew");
  // A write after the rebuild shows the new trigger works.
  shop_.exec("UPDATE goods SET qty = 1000 WHERE category_id = ?", {phones_});
  expectAsCounted("a sale after the upgrade");
}

// Every shift's figures as the list of shifts reads them, and as totalsOf
// counts them over its payments, one line per shift.
std::string shiftLines(App& app, bool kept) {
  // Shifts are read once and used by both ways of counting, so the lines pair by position.
  std::vector<Shift> shifts;
  EXPECT_TRUE(app.db.each(shiftSelect(" ORDER BY s.id"), {}, [&](const db::Row& r) {
    auto s = scanShift(r);
    EXPECT_TRUE(s) << s.error();
    if (s) shifts.push_back(*s);
    return true;
  }));
  std::vector<ShiftFigures> figures;
  if (kept) {
    // Reads the kept figures for every shift in one call.
    auto read = shiftFigures(app, shifts);
    EXPECT_TRUE(read) << read.error();
    if (read) figures = std::move(*read);
  } else {
    for (const Shift& s : shifts) {
      // The full count: totalsOf over the shift's starting cash and every payment shiftOps finds
      // for it.
      const ShiftTotals t = totalsOf(s.CashStart, shiftOps(app, s.ID));
      // Fields are listed in the order ShiftFigures declares them.
      figures.push_back({t.Sales, t.SaleCash, t.SaleCard, t.PurchCash, t.In, t.Out, t.Cash});
    }
  }
  std::string out;
  // Stops at the shorter list, so a missing figure shows as a missing line.
  for (size_t i = 0; i < figures.size() && i < shifts.size(); ++i) {
    const ShiftFigures& f = figures[i];
    out += "shift " + std::to_string(shifts[i].ID) + ": sales " + std::to_string(f.Sales) + " (cash " +
           std::to_string(f.SaleCash) + ", card " + std::to_string(f.SaleCard) + "), buy-ins " +
           std::to_string(f.PurchCash) + ", in " + std::to_string(f.In) + ", out " + std::to_string(f.Out) +
           ", cash " + std::to_string(f.Cash) + "\n";
  }
  return out;
}

class ShiftTotalsKept : public ReportTest {
 protected:
  void expectAsCounted(const std::string& step) {
    EXPECT_EQ(shiftLines(srv_.app(), true), shiftLines(srv_.app(), false)) << step;
  }
  // Every shift opens at one fixed time at point 1 under the fixture's author.
  int64_t shift(int64_t tenant, int64_t cashStart) {
    return shop_.exec(
        "INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at, cash_start) "
        "VALUES (lower(hex(randomblob(16))), ?, 1, ?, '2024-05-01 09:00:00', ?)",
        {tenant, shop_.author, cashStart});
  }
  // Posted documents of tenant 1, differing only in type and settlement.
  int64_t doc(const std::string& type, const std::string& settlement) {
    return shop_.exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, settlement) "
        "VALUES (lower(hex(randomblob(16))), 1, 1, ?, 1, '2024-05-01', 'posted', ?, ?)",
        {type, shop_.author, settlement});
  }
  // kind defaults to "doc"; shift, doc and kind are db::Arg so a test can store NULL in them.
  int64_t pay(db::Arg shift, db::Arg doc, const std::string& ptype, int64_t sum, db::Arg kind = "doc") {
    return shop_.exec(
        "INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, created_at, shift_id, kind) "
        "VALUES (1, ?, ?, ?, ?, '2024-05-01 10:00:00', ?, ?)",
        {std::move(doc), ptype, sum, shop_.author, std::move(shift), std::move(kind)});
  }
};

// Every kind of payment, document and statement the books can meet, the
// figures compared with totalsOf after each.
TEST_F(ShiftTotalsKept, KeptFiguresEqualTheFullCountAfterEveryStatement) {
  // other is tenant 2's shift; the fourth shift has no payment and must show all zeros in both
  // counts.
  const int64_t a = shift(1, 500000), b = shift(1, 0), other = shift(2, 100);
  shift(1, 700);  // no payment at all
  const int64_t sale = doc("sale", "cash"), card = doc("sale", "card"), debt = doc("sale", "debt");
  const int64_t ret = doc("return", "cash"), buyIn = doc("purchase", "cash"), supply = doc("supply", "transfer");
  // Every row stands for one kind of payment the totals must tell apart, from a debt paid to a
  // payment whose document is missing.
  const std::vector<int64_t> ids = {
      pay(a, sale, "in_cash", 100000),     // 0
      pay(a, card, "in_card", 250000),     // 1
      pay(a, debt, "in_debt", 70000),      // 2: sold on credit of the shop
      pay(a, debt, "in_cash", 30000),      // 3: a debt paid: no sale
      pay(a, ret, "out_cash", -40000),     // 4
      pay(a, buyIn, "out_cash", -90000),   // 5
      pay(b, supply, "out_transfer", -1),  // 6
      pay(a, nullptr, "in_cash", 5000, "cash_in"),    // 7: a deposit
      pay(a, nullptr, "out_cash", -2000, "cash_out"),  // 8: a withdrawal
      pay(a, sale, "in_cash", 11, nullptr),  // 9: no kind is a document's
      pay(b, 999999, "in_cash", 10),         // 10: a document that is not there
      pay(nullptr, sale, "in_cash", 10),     // 11: no shift yet
      pay(other, sale, "in_cash", 3),        // 12
  };
  expectAsCounted("inserts");
  // Shift a's sales are 100000 + 250000 + 70000 + 11 = 420011: the paid debt and the deposit are
  // left out, and the payment with NULL kind counts as a document's.
  ASSERT_NE(shiftLines(srv_.app(), true).find("sales 420011 (cash 100011, card 250000)"), std::string::npos)
      << shiftLines(srv_.app(), true);

  // Changes both payments and the documents they point at, including a renumbered document, a
  // deleted one and a new one that takes a freed id.
  const std::vector<Step> steps = {
      {"a sum changed", "UPDATE payments SET sum = 120000 WHERE id = ?", {ids[0]}},
      {"a type changed", "UPDATE payments SET ptype = 'in_card' WHERE id = ?", {ids[0]}},
      {"made a deposit", "UPDATE payments SET kind = 'cash_in' WHERE id = ?", {ids[1]}},
      {"kind taken away", "UPDATE payments SET kind = NULL WHERE id = ?", {ids[1]}},
      {"moved to another shift", "UPDATE payments SET shift_id = ? WHERE id = ?", {b, ids[5]}},
      {"given its shift", "UPDATE payments SET shift_id = ? WHERE id = ?", {a, ids[11]}},
      {"its shift taken away", "UPDATE payments SET shift_id = NULL WHERE id = ?", {ids[12]}},
      {"another document", "UPDATE payments SET doc_id = ? WHERE id = ?", {ret, ids[9]}},
      {"its document found", "UPDATE payments SET doc_id = ? WHERE id = ?", {buyIn, ids[10]}},
      {"the same values written again",
       "UPDATE payments SET sum = sum, ptype = ptype, kind = kind, shift_id = shift_id, doc_id = doc_id", {}},
      {"other columns only", "UPDATE payments SET comment = 'x', created_at = '2024-05-02 10:00:00'", {}},
      {"a document's type", "UPDATE documents SET dtype = 'supply' WHERE id = ?", {sale}},
      {"a document's settlement", "UPDATE documents SET settlement = 'cash' WHERE id = ?", {debt}},
      {"a settlement taken away", "UPDATE documents SET settlement = NULL WHERE id = ?", {card}},
      {"a document's other columns", "UPDATE documents SET comment = 'x', sum = 1, state = 'canceled'", {}},
      {"a document renumbered", "UPDATE documents SET id = 888888 WHERE id = ?", {ret}},
      {"a document removed", "DELETE FROM documents WHERE id = ?", {buyIn}},
      {"a document of that id again",
       "INSERT INTO documents(id, uuid, tenant_id, point_id, dtype, number, ddate, user_id) "
       "VALUES (?, 'again', 1, 1, 'sale', 2, '2024-05-01', 1)",
       {buyIn}},
      {"a payment removed", "DELETE FROM payments WHERE id = ?", {ids[3]}},
      {"many in one statement",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
       "INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, shift_id, kind) SELECT 1, "
       "CASE i % 5 WHEN 0 THEN ? WHEN 1 THEN ? WHEN 2 THEN ? WHEN 3 THEN NULL ELSE ? END, "
       "CASE i % 3 WHEN 0 THEN 'in_cash' WHEN 1 THEN 'in_card' ELSE 'out_cash' END, 100 * i - 5000, 1, "
       "CASE WHEN i % 2 = 0 THEN ? ELSE ? END, CASE i % 7 WHEN 0 THEN 'cash_in' WHEN 1 THEN 'cash_out' "
       "ELSE 'doc' END FROM n",
       {sale, card, debt, supply, a, b}},
      {"every sum divided", "UPDATE payments SET sum = sum / 10", {}},
      {"a shift's payments removed", "DELETE FROM payments WHERE shift_id = ?", {b}},
  };
  // As with the goods, each step builds on the last, so the first failing name marks the write
  // that was missed.
  for (const Step& st : steps) {
    shop_.exec(st.sql, st.args);
    expectAsCounted(st.name);
  }
}

// The program's own writes: sales of each settlement, a buy-in, a
// cancel, a deposit and a withdrawal, the close, the next shift, a
// denomination.
TEST_F(ShiftTotalsKept, KeptFiguresEqualTheFullCountAfterTheProgramsWrites) {
  const int64_t phone = shop_.goods("Телефон", 5000, 1999900, 1500000);
  posted("sale", "2024-05-02", {{phone, 1000, 1500000, 1999900}});
  expectAsCounted("a sale for cash");
  // Returns the document so the card sale can be cancelled below.
  const int64_t byCard = posted("sale", "2024-05-02", {{phone, 1000, 1500000, 1999900}}, "card");
  expectAsCounted("a sale by card");
  posted("purchase", "2024-05-02", {{phone, 1000, 800000, 1999900}}, "cash",
         shop_.person("individual", "Иванов Иван Иванович", "+7 (999) 000-00-01", "4500 123456", 1));
  expectAsCounted("a buy-in");
  cancel(byCard);
  expectAsCounted("the card sale cancelled");
  // Sums arrive as typed text, one with a decimal comma.
  ASSERT_EQ(clerk_.post("/cash/op", {{"sum", "300"}, {"kind", "in"}}).status, 302);
  ASSERT_EQ(clerk_.post("/cash/op", {{"sum", "120,50"}, {"kind", "out"}}).status, 302);
  expectAsCounted("a deposit and a withdrawal");
  // An empty cash_fact still closes the shift; the next sale then falls in a new shift, which
  // makes the two counted below.
  ASSERT_EQ(clerk_.post("/cash/close", {{"cash_fact", ""}}).status, 302);
  posted("sale", "2024-05-03", {{phone, 1000, 1500000, 1999900}}, "transfer");
  expectAsCounted("closed, and the next shift's sale");
  ASSERT_EQ(srv_.scalar("SELECT count(*) FROM shifts"), 2);

  Client boss(srv_);
  boss.signInAs(srv_.addUser("boss", "settings"));
  ASSERT_EQ(boss.post("/settings/denominate", {{"n", "10"}, {"confirm", "ДЕНОМИНАЦИЯ"}}).status, 302);
  ASSERT_EQ(srv_.scalar("SELECT count(*) FROM audit WHERE action = 'denominate'"), 1);
  expectAsCounted("a denomination");
}

// A sum past the int64 range turns the kept figure real: the list counts
// that shift over its payments, and a start makes the figures exact again
// once the payments are back in range; a database from before the figures
// were kept, or one that lost a trigger, gets them made.
TEST_F(ShiftTotalsKept, AFigurePastTheRangeIsCountedOverThePayments) {
  const int64_t a = shift(1, 0), sale = doc("sale", "cash");
  // Two payments of INT64_MAX overflow the kept sum, which turns real; the third brings the exact
  // total back to INT64_MAX, which the count over the payments then shows.
  pay(a, sale, "in_cash", INT64_MAX);
  pay(a, sale, "in_cash", INT64_MAX);
  pay(a, sale, "in_cash", -INT64_MAX);
  EXPECT_GT(srv_.scalar("SELECT count(*) FROM shift_totals WHERE typeof(sales) = 'real'"), 0);
  expectAsCounted("past the range and back");
  ASSERT_NE(shiftLines(srv_.app(), true).find("sales " + std::to_string(INT64_MAX)), std::string::npos);

  // With the sums back in range the kept figure stays real until migrate rebuilds it.
  shop_.exec("UPDATE payments SET sum = 1000 WHERE abs(sum) = ?", {INT64_MAX});
  expectAsCounted("the payments back in range");
  ASSERT_TRUE(srv_.db().migrate());
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM shift_totals WHERE typeof(sales) = 'real'"), 0);
  expectAsCounted("made anew");

  // Without this trigger the change of document type goes unseen until migrate rebuilds.
  shop_.exec("DROP TRIGGER shift_totals_documents_update");
  shop_.exec("UPDATE documents SET dtype = 'return' WHERE id = ?", {sale});
  ASSERT_TRUE(srv_.db().migrate());
  expectAsCounted("a lost trigger made anew");

  // All six triggers and the table go, as in a database from before the figures were kept; the
  // next payment is made unseen.
  for (const char* part : {"shift_totals_insert", "shift_totals_delete", "shift_totals_update",
                           "shift_totals_documents_insert", "shift_totals_documents_delete",
                           "shift_totals_documents_update"}) {
    shop_.exec(std::string("DROP TRIGGER ") + part);
  }
  shop_.exec("DROP TABLE shift_totals");
  pay(a, sale, "in_card", 700);
  ASSERT_TRUE(srv_.db().migrate());
  expectAsCounted("an older database upgraded");
  // A payment after the rebuild shows the new triggers work.
  pay(a, sale, "in_card", 300);
  expectAsCounted("a payment after the upgrade");
}

// The home page's count of clients and suppliers.
TEST_F(GoodsTotals, KeptPartnersEqualTheFullCountAfterEveryWrite) {
  // Clients and suppliers are counted: rows not deleted whose ptype is not 'self'; a NULL deleted
  // matches neither 0 nor 1 and so is not counted.
  auto expectCounted = [&](const std::string& step) {
    for (int64_t tenant : {1, 2}) {
      auto kept = partnersCount(srv_.db(), tenant);
      ASSERT_TRUE(kept) << kept.error();
      EXPECT_EQ(*kept, srv_.scalar("SELECT count(*) FROM persons WHERE tenant_id = ? AND deleted = 0 "
                                   "AND ptype <> 'self'",
                                   {tenant}))
          << step << ", tenant " << tenant;
    }
  };
  auto person = [&](int64_t tenant, const char* ptype, int deleted = 0) {
    return shop_.exec("INSERT INTO persons(uuid, tenant_id, ptype, short_name, deleted) "
                      "VALUES (lower(hex(randomblob(16))), ?, ?, 'П', ?)",
                      {tenant, ptype, deleted});
  };
  // A client, a supplier, the shop itself, a deleted row and tenant 2's client.
  const std::vector<int64_t> ids = {person(1, "client"), person(1, "supplier"), person(1, "self"),
                                    person(1, "both", 1), person(2, "client")};
  expectCounted("inserts");
  const std::vector<Step> steps = {
      {"made the shop itself", "UPDATE persons SET ptype = 'self' WHERE id = ?", {ids[0]}},
      {"no longer the shop", "UPDATE persons SET ptype = 'client' WHERE id = ?", {ids[2]}},
      {"a soft delete", "UPDATE persons SET deleted = 1 WHERE id = ?", {ids[1]}},
      {"a restore", "UPDATE persons SET deleted = 0 WHERE id = ?", {ids[3]}},
      {"deleted set to NULL", "UPDATE persons SET deleted = NULL WHERE id = ?", {ids[3]}},
      {"a move to the other shop", "UPDATE persons SET tenant_id = 2 WHERE id = ?", {ids[2]}},
      {"other columns only", "UPDATE persons SET phone = '1', ptype = ptype", {}},
      {"a row removed", "DELETE FROM persons WHERE id = ?", {ids[4]}},
      {"many in one statement",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
       "INSERT INTO persons(uuid, tenant_id, ptype, short_name, deleted) SELECT 'many-' || i, 1 + i % 2, "
       "CASE i % 3 WHEN 0 THEN 'self' ELSE 'client' END, 'П', i % 7 = 0 FROM n",
       {}},
  };
  for (const Step& st : steps) {
    shop_.exec(st.sql, st.args);
    expectCounted(st.name);
  }
  Client boss(srv_);
  boss.signInAs(srv_.addUser("keeper", "persons"));
  // A new counterparty saved through the card with id 0.
  Reply r = boss.post("/persons/save", {{"id", "0"}, {"short_name", "ООО Новый"}, {"ptype", "supplier"}});
  ASSERT_EQ(r.status, 302) << r.body;
  expectCounted("saved on the counterparty card");
  // Deleted through the card's own route.
  r = boss.post("/persons/" + std::to_string(ids[1]) + "/delete");
  ASSERT_EQ(r.status, 302) << r.body;
  expectCounted("deleted on the card");
}

// Each goods item's last posted receipt and sale, kept on its row by the
// documents' triggers, against the same dates read from the whole history,
// after statements of every shape on documents and their lines and after
// the program's own posting and cancelling.
class GoodsMoves : public ReportTest {
 protected:
  // One token per goods row in id order: id, then the last receipt date and the last sale date,
  // '-' where none.
  std::string kept() {
    return srv_.text("SELECT group_concat(id || ':' || coalesce(last_in, '-') || '/' || coalesce(last_sale, '-'), ' ') "
                     "FROM (SELECT * FROM goods ORDER BY id)");
  }
  // The same dates read from every line of a posted document: supplies and purchases give the
  // receipt, sales give the sale. Dates compare as text, which orders them because they are
  // written year first.
  std::string fromHistory() {
    return srv_.text(
        "SELECT group_concat(id || ':' || coalesce(i, '-') || '/' || coalesce(s, '-'), ' ') FROM (SELECT g.id, "
        "(SELECT max(d.ddate) FROM document_lines l JOIN documents d ON d.id = l.doc_id WHERE l.goods_id = g.id "
        "AND d.state = 'posted' AND d.dtype IN ('supply', 'purchase')) AS i, "
        "(SELECT max(d.ddate) FROM document_lines l JOIN documents d ON d.id = l.doc_id WHERE l.goods_id = g.id "
        "AND d.state = 'posted' AND d.dtype = 'sale') AS s FROM goods g ORDER BY g.id)");
  }
  int64_t doc(const char* type, const char* date, const char* state) {
    return shop_.exec("INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id) "
                      "VALUES (lower(hex(randomblob(16))), 1, 1, ?, 1, ?, ?, ?)",
                      {type, date, state, shop_.author});
  }
  int64_t line(int64_t docID, int64_t goodsID) {
    return shop_.exec("INSERT INTO document_lines(doc_id, goods_id, qty) VALUES (?, ?, 1000)", {docID, goodsID});
  }
};

TEST_F(GoodsMoves, KeptDatesEqualTheHistoryAfterEveryStatement) {
  const int64_t a = shop_.goods("Первый", 5000, 1000, 500), b = shop_.goods("Второй", 5000, 1000, 500),
                c = shop_.goods("Третий", 5000, 1000, 500);
  const int64_t supply = doc("supply", "2024-03-01", "posted"), sale = doc("sale", "2024-03-05", "posted"),
                buyIn = doc("purchase", "2024-02-01", "posted"), draft = doc("sale", "2024-04-01", "draft"),
                writeoff = doc("writeoff", "2024-05-01", "posted");
  const int64_t supplied = line(supply, a);
  line(supply, b);
  line(sale, a);
  line(buyIn, c);
  const int64_t drafted = line(draft, b);
  line(writeoff, c);
  EXPECT_EQ(kept(), fromHistory()) << "lines added to posted documents";
  // a has a supply and a sale; b's sale is only a draft; c's write-off counts as neither receipt
  // nor sale, so only its purchase shows.
  EXPECT_EQ(kept(), std::to_string(a) + ":2024-03-01/2024-03-05 " + std::to_string(b) + ":2024-03-01/- " +
                        std::to_string(c) + ":2024-02-01/-");

  // Each step changes a document's state, date or type, or moves, removes or leaves behind a line.
  const std::vector<Step> steps = {
      {"a draft posted", "UPDATE documents SET state = 'posted' WHERE id = ?", {draft}},
      {"a later receipt", "UPDATE documents SET ddate = '2024-06-01' WHERE id = ?", {buyIn}},
      {"an earlier date", "UPDATE documents SET ddate = '2023-01-01' WHERE id = ?", {draft}},
      {"a receipt cancelled", "UPDATE documents SET state = 'canceled' WHERE id = ?", {supply}},
      {"a sale made a receipt", "UPDATE documents SET dtype = 'supply' WHERE id = ?", {sale}},
      {"a write-off made a sale", "UPDATE documents SET dtype = 'sale' WHERE id = ?", {writeoff}},
      {"a line moved to other goods", "UPDATE document_lines SET goods_id = ? WHERE id = ?", {c, drafted}},
      {"a line moved to a cancelled document", "UPDATE document_lines SET doc_id = ? WHERE doc_id = ?",
       {supply, sale}},
      {"the same values written again", "UPDATE documents SET state = state, ddate = ddate, dtype = dtype", {}},
      {"a cancelled document posted again", "UPDATE documents SET state = 'posted' WHERE id = ?", {supply}},
      {"a line taken away", "DELETE FROM document_lines WHERE id = ?", {supplied}},
      {"a posted document deleted with its lines left", "DELETE FROM documents WHERE id = ?", {writeoff}},
      {"many at once", "UPDATE documents SET state = 'posted', ddate = '2025-01-0' || (id % 9 + 1)", {}},
      {"every line removed", "DELETE FROM document_lines", {}},
  };
  // Compared after every step, on what the steps before it left.
  for (const Step& s : steps) {
    shop_.exec(s.sql, s.args);
    EXPECT_EQ(kept(), fromHistory()) << s.name;
  }
}

TEST_F(GoodsMoves, KeptDatesFollowPostingAndCancelling) {
  const int64_t phone = shop_.goods("Телефон", 0, 1999900, 1500000);
  posted("supply", "2024-05-01", {{phone, 3000, 1500000, 1999900}}, "card",
         shop_.person("org", "ООО Поставщик", "", "", 0));
  const int64_t first = posted("sale", "2024-05-02", {{phone, 1000, 1500000, 1999900}});
  const int64_t second = posted("sale", "2024-05-09", {{phone, 1000, 1500000, 1999900}});
  EXPECT_EQ(kept(), std::to_string(phone) + ":2024-05-01/2024-05-09");
  cancel(second);
  // Cancelling the later sale brings back the earlier sale's date.
  EXPECT_EQ(kept(), std::to_string(phone) + ":2024-05-01/2024-05-02");
  cancel(first);
  EXPECT_EQ(kept(), fromHistory());
  // With both sales cancelled no sale date remains.
  EXPECT_EQ(kept(), std::to_string(phone) + ":2024-05-01/-");
}

// A database whose keeping is incomplete (a trigger or the index lost, or
// an older one without the columns' data) gets the dates made anew.
TEST_F(GoodsMoves, AnUpgradeMakesTheDatesOfExistingGoods) {
  const int64_t a = shop_.goods("Первый", 5000, 1000, 500);
  // The line added next goes unseen, so the kept dates must differ from the history until migrate.
  shop_.exec("DROP TRIGGER goods_moves_line_added");
  line(doc("supply", "2024-03-01", "posted"), a);
  EXPECT_NE(kept(), fromHistory());
  ASSERT_TRUE(srv_.db().migrate());
  EXPECT_EQ(kept(), fromHistory());
  // migrate puts the trigger back as well as making the dates anew.
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'goods_moves_line_added'"), 1);
  // A missing goods_stale index is also enough for migrate to make it anew.
  shop_.exec("DROP INDEX goods_stale");
  ASSERT_TRUE(srv_.db().migrate());
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'goods_stale'"), 1);
}

}  // namespace
}  // namespace report_test
