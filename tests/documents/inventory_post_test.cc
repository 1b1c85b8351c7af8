// Posting an inventory into its linked write-off and supply, cancelling it,
// and the comparison sheet with its CSV, through the real server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/units.h"
#include "harness/harness.h"
#include "harness/text.h"
#include "posting_fixture.h"

namespace {

using json = nlohmann::json;
using namespace posting_test;
using testing_zz::Fields;
using testing_zz::has;

// Tests drive the real server through a signed-in client, then read the database directly to check
// stock, lots, linked documents and change-log rows. The fixture gives one shop user all the
// rights in this list, and helpers build goods, lots and inventory drafts. Each test posts or
// cancels through HTTP and compares the resulting rows. Quantities are stored times 1000 and money
// in hundredths: 5000 shows as 5 and 12345 as 123,45 in the sheet. The two failure tests install
// or delete rows so that one step fails, and then check that nothing was kept.
constexpr const char* kRights =
    "sale,supply,writeoff,inventory,cancel_posted,others_docs,goods_edit,see_purchase";

// A linked document as the tests compare it.
struct Linked {
  std::string type;
  // Compared as the raw state text, such as "posted" or "canceled".
  std::string state;
  // Read in the sort order of document_lines, so the expected tuples must follow the same order.
  std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>> lines;  // goods, qty, purchase, retail
  bool operator==(const Linked&) const = default;
};
// Lets gtest print a Linked when a comparison fails, with purchase and retail shown as p/r.
std::ostream& operator<<(std::ostream& os, const Linked& l) {
  os << "{" << l.type << " " << l.state << ":";
  for (auto [g, q, p, r] : l.lines) os << " (" << g << " " << q << " " << p << "/" << r << ")";
  return os << "}";
}

class InventoryPostTest : public ::testing::Test {
 protected:
  // Every test acts as this one user, so posting, cancelling and purchase columns are all allowed
  // unless a test signs in someone else.
  void SetUp() override {
    shop_.author = srv_.addUser("counter", kRights);
    clerk_.signInAs(shop_.author);
  }

  // A draft inventory whose lines are given directly, so the rows carry no booked quantity from a
  // count.
  int64_t inventory(const std::vector<L>& lines = {}) { return shop_.draft("inventory", lines); }
  // Writes a lot row straight into the table under tenant 1, with doc_id 0 and retail 0. The last
  // two values show up that way in later Lot comparisons.
  int64_t lot(int64_t goods, int64_t qty, int64_t left, int64_t purchase = 100) {
    return shop_.exec(
        "INSERT INTO lots(tenant_id, goods_id, doc_id, qty, qty_left, purchase, retail) "
        "VALUES (1, ?, 0, ?, ?, ?, 0)",
        {goods, qty, left, purchase});
  }
  // The default posts with "zero" set, so goods in stock but not counted are treated as counted at
  // zero. Pass {} to post without it.
  std::string post(int64_t inv, const Fields& fields = {{"zero", "1"}}) {
    return messageOf(clerk_.post("/docs/" + std::to_string(inv) + "/post", fields), inv);
  }
  // Ordered by id, so the write-off, created first, comes before the supply in the expected
  // vectors.
  std::vector<Linked> linked(int64_t inv) {
    std::vector<Linked> out;
    auto docs = shop_.db().query("SELECT id, dtype, state FROM documents WHERE base_doc_id = ? ORDER BY id",
                                 {inv});
    // A failed query is reported but does not stop the test; the loop then reads whatever the
    // result holds.
    EXPECT_TRUE(docs) << docs.error();
    for (const db::Row& d : *docs) {
      Linked l{d.s(1), d.s(2), {}};
      auto lines = shop_.db().query(
          "SELECT goods_id, qty, purchase, retail FROM document_lines WHERE doc_id = ? ORDER BY sort",
          {d.i(0)});
      for (const db::Row& r : *lines) l.lines.emplace_back(r.i(0), r.i(1), r.i(2), r.i(3));
      out.push_back(std::move(l));
    }
    return out;
  }
  // Remaining quantity of each lot of the goods, in the order the fixture returns them, which the
  // tests treat as oldest first.
  std::vector<int64_t> left(int64_t goods) {
    std::vector<int64_t> out;
    for (const Lot& l : shop_.lots(goods)) out.push_back(l.left);
    return out;
  }
  // The change-log rows of documents, as (row uuid, payload).
  std::vector<std::pair<std::string, json>> changes() {
    std::vector<std::pair<std::string, json>> out;
    // Only 'post' rows on the documents table are read, so other outbox entries never disturb the
    // comparison.
    auto rows = shop_.db().query(
        "SELECT row_uuid, payload FROM outbox WHERE table_name = 'documents' AND op = 'post' ORDER BY id");
    for (const db::Row& r : *rows) out.emplace_back(r.s(0), json::parse(r.s(1)));
    return out;
  }

  // Declared first because shop_ and clerk_ are built from srv_, and members are initialised in
  // declaration order.
  TestServer srv_;
  Shop shop_{srv_};
  Client clerk_{srv_};
};

TEST_F(InventoryPostTest, ShortagesAndSurplusesBecomeLinkedDocuments) {
  // Counted 3 of 5, lots of 1 and 4: the older lot empties, the newer keeps 3.
  const int64_t phone = shop_.goods("A Телефон", 5000, 90000, 50000);
  lot(phone, 1000, 1000);
  lot(phone, 4000, 4000);
  // A shortage beyond every lot empties them and still lowers the stock.
  const int64_t cable = shop_.goods("B Кабель", 6000, 500, 200);
  // The lot holds only 1 unit while 6 are booked, so the write-off of 5 empties it and the rest
  // lowers the stock alone.
  lot(cable, 2000, 1000);
  // Booked −2, not counted, posted with "zero": a surplus of 2.
  const int64_t minus = shop_.goods("C Минус", -2000, 300, 100);
  // Counted above its stock, without lots.
  const int64_t glass = shop_.goods("D Стекло", 1000, 700, 300);
  // Counted as booked: no movement.
  const int64_t even = shop_.goods("E Ровно", 2000, 100, 50);
  // Lines are (goods, counted, purchase, retail). minus is absent and gains a zero line at
  // posting.
  const int64_t inv = inventory({{phone, 3000, 50000, 90000}, {cable, 1000, 200, 500},
                                 {glass, 4000, 300, 700}, {even, 2000, 50, 100}});
  // A fixed number and date make the document comments below predictable, while the linked
  // documents are dated today.
  shop_.exec("UPDATE documents SET number = 40, ddate = '2024-05-01' WHERE id = ?", {inv});

  // The write-off and supply take the next numbers, 41 and 42, after the inventory's 40.
  EXPECT_EQ(post(inv), "Инвентаризация проведена: списание №41, поступление №42");
  EXPECT_EQ(shop_.state(inv), "posted");

  EXPECT_EQ(shop_.qty(phone), 3000);
  // Shortage of 2 taken oldest first: the 1-unit lot gives 1 and empties, the 4-unit lot gives 1
  // and keeps 3.
  EXPECT_EQ(left(phone), (std::vector<int64_t>{0, 3000}));
  EXPECT_EQ(shop_.qty(cable), 1000);
  EXPECT_EQ(left(cable), (std::vector<int64_t>{0}));
  // Booked −2 and counted zero: a surplus of 2 brings the stock to 0.
  EXPECT_EQ(shop_.qty(minus), 0);
  EXPECT_EQ(shop_.qty(glass), 4000);
  EXPECT_EQ(shop_.qty(even), 2000);

  const int64_t wo = shop_.scalar("SELECT id FROM documents WHERE base_doc_id = ? AND dtype = 'writeoff'", {inv});
  const int64_t sup = shop_.scalar("SELECT id FROM documents WHERE base_doc_id = ? AND dtype = 'supply'", {inv});
  // Shortages go into the write-off and surpluses into the supply. glass has a surplus of 3 (4
  // counted minus 1 booked). even appears in neither.
  EXPECT_EQ(linked(inv), (std::vector<Linked>{
                             {"writeoff", "posted", {{phone, 2000, 50000, 90000}, {cable, 5000, 200, 500}}},
                             {"supply", "posted", {{minus, 2000, 100, 300}, {glass, 3000, 300, 700}}},
                         }));
  // Each surplus opens one lot tied to the supply, at the line's purchase and retail, with the
  // full quantity left.
  EXPECT_EQ(shop_.lots(minus), (std::vector<Lot>{{2000, 2000, 100, 300, sup, 0}}));
  EXPECT_EQ(shop_.lots(glass), (std::vector<Lot>{{3000, 3000, 300, 700, sup, 0}}));
  EXPECT_EQ(shop_.text("SELECT comment FROM documents WHERE id = ?", {wo}),
            "Недостача по инвентаризации №40 от 01.05.2024");
  EXPECT_EQ(shop_.text("SELECT comment FROM documents WHERE id = ?", {sup}),
            "Излишки по инвентаризации №40 от 01.05.2024");
  EXPECT_EQ(shop_.text("SELECT ddate FROM documents WHERE id = ?", {wo}), today());
  // Write-off total at retail: 2 phones × 900,00 = 180000 plus 5 cables × 5,00 = 2500.
  EXPECT_EQ(shop_.scalar("SELECT sum FROM documents WHERE id = ?", {wo}), 180000 + 2500);
  // Supply total at purchase: 2 × 1,00 = 200 plus 3 × 3,00 = 900.
  EXPECT_EQ(shop_.scalar("SELECT sum_purchase FROM documents WHERE id = ?", {sup}), 200 + 900);

  // Every processed line froze its booked quantity.
  auto books = shop_.db().query(
      "SELECT goods_id, qty, book_qty FROM document_lines WHERE doc_id = ? ORDER BY goods_id", {inv});
  std::vector<std::tuple<int64_t, int64_t, int64_t>> got;
  for (const db::Row& r : *books) got.emplace_back(r.i(0), r.i(1), r.i(2));
  // Five rows, including the zero-count line added for minus, each with the stock found at posting
  // saved as book_qty.
  EXPECT_EQ(got, (std::vector<std::tuple<int64_t, int64_t, int64_t>>{
                     {phone, 3000, 5000}, {cable, 1000, 6000}, {minus, 0, -2000},
                     {glass, 4000, 1000}, {even, 2000, 2000}}));

  const std::string uuid = shop_.text("SELECT uuid FROM documents WHERE id = ?", {inv});
  // The linked documents' rows carry an empty uuid and point back to the base. The inventory's own
  // row carries its uuid and counts of shortage and surplus lines, 2 each.
  EXPECT_EQ(changes(), (std::vector<std::pair<std::string, json>>{
                           {"", {{"id", wo}, {"type", "writeoff"}, {"base", inv}}},
                           {"", {{"id", sup}, {"type", "supply"}, {"base", inv}}},
                           {uuid, {{"id", inv}, {"type", "inventory"}, {"short", 2}, {"surplus", 2}}},
                       }));
  // Posting is audited exactly once for the inventory.
  EXPECT_EQ(shop_.audits("doc_post", inv), 1);

  // A second post finds it posted and moves nothing.
  clerk_.post("/docs/" + std::to_string(inv) + "/post", {{"zero", "1"}});
  // The reply to the repeated post is ignored; only the unchanged document count and stock are
  // checked.
  EXPECT_EQ(linked(inv).size(), 2u);
  EXPECT_EQ(shop_.qty(phone), 3000);
}

TEST_F(InventoryPostTest, WithoutZeroUncountedGoodsStayOutOfThePosting) {
  const int64_t counted = shop_.goods("Посчитан", 1000, 100);
  const int64_t skipped = shop_.goods("Не посчитан", 4000, 100);
  const int64_t inv = inventory({{counted, 1000, 0, 100}});
  // Without "zero" the untouched goods stay out, and the single counted line matches its stock.
  EXPECT_EQ(post(inv, {}), "Инвентаризация проведена, расхождений нет");
  EXPECT_EQ(shop_.qty(skipped), 4000);
  EXPECT_TRUE(linked(inv).empty());
  // No zero line was added for the uncounted goods.
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM document_lines WHERE doc_id = ?", {inv}), 1);
  const std::string uuid = shop_.text("SELECT uuid FROM documents WHERE id = ?", {inv});
  EXPECT_EQ(changes(), (std::vector<std::pair<std::string, json>>{
                           {uuid, {{"id", inv}, {"type", "inventory"}, {"short", 0}, {"surplus", 0}}}}));
}

TEST_F(InventoryPostTest, RefusalsChangeNothing) {
  const int64_t cable = shop_.goods("Кабель", 3000, 100);
  const int64_t inv = inventory({{cable, 1000, 0, 100}});
  // Two unmatched scanned codes on the inventory block a normal post.
  shop_.exec("INSERT INTO inventory_unknown(doc_id, code, qty) VALUES (?, 'X1', 1000), (?, 'X2', 1000)",
             {inv, inv});
  EXPECT_EQ(post(inv),
            "Не найдено штрихкодов: 2. Привяжите их к товарам, создайте товары или уберите из списка.");
  EXPECT_EQ(shop_.state(inv), "draft");
  EXPECT_EQ(shop_.qty(cable), 3000);

  // With "force" the codes stay and take no part.
  EXPECT_EQ(post(inv, {{"force", "1"}}).rfind("Инвентаризация проведена: списание №", 0), 0u);
  EXPECT_EQ(shop_.qty(cable), 1000);
  // The forced post leaves the unmatched codes in place.
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM inventory_unknown WHERE doc_id = ?", {inv}), 2);

  // Nothing in stock and nothing counted: no row at all.
  shop_.exec("UPDATE goods SET qty = 0");
  const int64_t empty = inventory();
  EXPECT_EQ(post(empty), "Нечего проводить: отсканируйте товары");
  EXPECT_EQ(shop_.state(empty), "draft");
}

TEST_F(InventoryPostTest, TheBookedQuantityIsReadWhenPosting) {
  const int64_t phone = shop_.goods("Телефон", 3000, 1000);
  // A line created directly has no booked quantity from a count, so posting compares it with the
  // stock found at that moment.
  const int64_t inv = inventory({{phone, 3000, 0, 1000}});
  // Sold after it was counted: the count now shows a surplus of the sale.
  shop_.exec("UPDATE goods SET qty = 2000 WHERE id = ?", {phone});
  const std::string message = post(inv);
  EXPECT_EQ(message, "Инвентаризация проведена: поступление №" +
                         std::to_string(shop_.scalar("SELECT max(number) FROM documents")));
  EXPECT_EQ(shop_.qty(phone), 3000);
  // The stock found at posting is what gets saved.
  EXPECT_EQ(shop_.scalar("SELECT book_qty FROM document_lines WHERE doc_id = ?", {inv}), 2000);
}

// Counting takes hours while the shop trades: what is sold or supplied
// between a count and the posting stays sold or supplied. The difference is
// counted − booked at the count, applied to the stock of the posting; a line
// counted before the booked quantity was kept compares with the stock of the
// posting, as it always did.
TEST_F(InventoryPostTest, WhatMovesBetweenTheCountAndThePostingStaysMoved) {
  // Quantities use the ×1000 scale. after = booked + moved + (counted − booked) for counts made
  // through invset.
  struct Case {
    const char* label;
    int64_t booked, counted;
    int64_t moved;  // sold (below 0) or supplied after the count
    int64_t after;  // the stock once posted
    int64_t writtenOff, supplied;
    // Set only for the last case, whose line gets no booked quantity at the count.
    bool keptNoBook = false;  // counted before the booked quantity was kept
  };
  const Case cases[] = {
      {"counted as booked, then one sold", 5000, 5000, -1000, 4000, 0, 0},
      {"counted as booked, then three supplied", 5000, 5000, 3000, 8000, 0, 0},
      {"one missing at the count, then one sold", 5000, 4000, -1000, 3000, 1000, 0},
      {"one over at the count, then three supplied", 5000, 6000, 3000, 9000, 0, 1000},
      {"two missing, nothing moved", 5000, 3000, 0, 3000, 2000, 0},
      {"counted before, then one sold: the sale comes back as a surplus", 5000, 5000, -1000, 5000, 0, 1000,
       true},
  };
  const int64_t maker = shop_.person("org", "ООО Ромашка", "", "", 0);
  const int64_t inv = inventory();
  std::vector<int64_t> goods;
  char letter = 'A';
  for (const Case& c : cases) {
    // Each case gets its own goods with stock equal to booked. The letter prefix gives the names a
    // fixed order.
    const int64_t g = shop_.goods(std::string(1, letter++) + " " + c.label, c.booked, 1000, 500);
    goods.push_back(g);
    // A direct insert leaves book_qty empty, as in lines counted before the booked quantity was
    // kept.
    if (c.keptNoBook) {
      shop_.exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
                 "VALUES (?, ?, ?, 500, 1000, 1000, 1)",
                 {inv, g, c.counted});
    } else {
      // invset records the count together with the booked stock at that moment.
      const json answer = json::parse(clerk_.post("/docs/" + std::to_string(inv) + "/invset",
                                                   {{"goods_id", std::to_string(g)}, {"qty", qtyStr(c.counted)}})
                                          .body);
      EXPECT_EQ(answer.value("status", ""), "ok") << c.label << ": " << answer.dump();
    }
  }
  for (size_t i = 0; i < goods.size(); ++i) {
    const Case& c = cases[i];
    if (c.moved == 0) continue;
    // A negative move becomes a sale of that many, a positive one a supply from the organisation
    // made above. Both are posted after every count.
    const int64_t d = c.moved < 0 ? shop_.draft("sale", {{goods[i], -c.moved, 500, 1000}})
                                  : shop_.draft("supply", {{goods[i], c.moved, 500, 1000}}, "cash", maker);
    // An empty message means the post went through without a notice.
    EXPECT_EQ(messageOf(clerk_.post("/docs/" + std::to_string(d) + "/post"), d), "") << c.label;
  }
  // The draft's sheet shows both: booked at the count and now.
  const std::string sheet = "/docs/" + std::to_string(inv) + "/invsheet?only=all&preview=1";
  // Before posting, the third case shows booked 5, counted 4, difference −1 and stock now 4, after
  // one was sold.
  EXPECT_TRUE(has(clerk_.get(sheet).body,
                              "<td class=\"num\">5</td><td class=\"num\">4</td><td class=\"num\">-1</td>"
                              "<td class=\"num\">4</td>"))
      << "one missing at the count, then one sold";

  // Several cases have shortages, so a write-off is among the linked documents.
  EXPECT_EQ(post(inv).rfind("Инвентаризация проведена: списание №", 0), 0u);
  for (size_t i = 0; i < goods.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(shop_.qty(goods[i]), c.after);
    int64_t writtenOff = 0, supplied = 0;
    for (const Linked& l : linked(inv)) {
      for (auto [g, q, p, r] : l.lines) {
        // Quantities of this goods are summed over all linked documents, split by document type.
        if (g == goods[i]) (l.type == "writeoff" ? writtenOff : supplied) += q;
      }
    }
    EXPECT_EQ(writtenOff, c.writtenOff);
    EXPECT_EQ(supplied, c.supplied);
    // For example, the last case finds 5000 − 1000 = 4000 at posting. Counted 5000 against that
    // gives the supply of 1000.
    EXPECT_EQ(shop_.scalar("SELECT book_qty FROM document_lines WHERE doc_id = ? AND goods_id = ?", {inv, goods[i]}),
              c.booked + c.moved)
        << "the stock the posting found";
  }
  // The posted sheet shows the stock the posting found beside the count's.
  const std::string posted = clerk_.get(sheet).body;
  // Once posted, the sheet gains a column for the stock found at posting, beside the one from the
  // count.
  EXPECT_TRUE(has(posted, "<th>Учёт при подсчёте</th><th>Факт</th><th>Расхождение</th>"
                                      "<th>Учёт при проведении</th>"));
  EXPECT_TRUE(has(posted,
                              "<td class=\"num\">5</td><td class=\"num\">4</td><td class=\"num\">-1</td>"
                              "<td class=\"num\">4</td>"));
}

TEST_F(InventoryPostTest, TwoPostsAtOnceMakeOneWriteoff) {
  const int64_t cable = shop_.goods("Кабель", 5000, 100);
  lot(cable, 5000, 5000);
  const int64_t inv = inventory({{cable, 1000, 0, 100}});
  // Each thread signs in its own client, so both requests are real, independent posts of the same
  // inventory.
  auto press = [&] {
    Client page(srv_);
    page.signInAs(shop_.author);
    page.post("/docs/" + std::to_string(inv) + "/post", {{"zero", "1"}});
  };
  std::thread a(press), b(press);
  a.join();
  b.join();
  // Only one write-off exists, and the lot of 5 gave up 4 just once.
  EXPECT_EQ(linked(inv).size(), 1u);
  EXPECT_EQ(shop_.qty(cable), 1000);
  EXPECT_EQ(left(cable), (std::vector<int64_t>{1000}));
}

TEST_F(InventoryPostTest, AFailedStepRollsTheWholePostingBack) {
  const int64_t phone = shop_.goods("A Телефон", 5000, 9000, 5000);
  lot(phone, 5000, 5000);
  const int64_t glass = shop_.goods("B Стекло", 1000, 700, 300);
  const int64_t inv = inventory({{phone, 2000, 5000, 9000}, {glass, 4000, 300, 700}});
  // The write-off is written, then the supply's lot cannot be.
  shop_.exec("CREATE TRIGGER no_lots BEFORE INSERT ON lots BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  Reply r = clerk_.post("/docs/" + std::to_string(inv) + "/post", {{"zero", "1"}});
  EXPECT_EQ(r.status, 400);
  // The error names the step that failed, the supply of surpluses.
  EXPECT_NE(r.body.find("оприходование излишков"), std::string::npos) << r.body;
  EXPECT_EQ(shop_.state(inv), "draft");
  EXPECT_TRUE(linked(inv).empty());
  EXPECT_EQ(shop_.qty(phone), 5000);
  EXPECT_EQ(left(phone), (std::vector<int64_t>{5000}));
  // No line kept a booked quantity, no linked document remains and no change-log row was written.
  // The stock and the lot are back as they were.
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM document_lines WHERE doc_id = ? AND book_qty IS NOT NULL", {inv}), 0);
  EXPECT_TRUE(changes().empty());

  // Once the fault is gone the same count posts.
  shop_.exec("DROP TRIGGER no_lots");
  EXPECT_EQ(post(inv).rfind("Инвентаризация проведена: списание №", 0), 0u);
  EXPECT_EQ(shop_.qty(glass), 4000);
}

TEST_F(InventoryPostTest, CancellingReversesTheLinkedDocuments) {
  const int64_t phone = shop_.goods("Телефон", 5000, 9000, 5000);
  // Shortage of 3 against this lot leaves it with 2.
  lot(phone, 5000, 5000, 5000);
  const int64_t glass = shop_.goods("Стекло", 1000, 700, 300);
  const int64_t inv = inventory({{phone, 2000, 5000, 9000}, {glass, 4000, 300, 700}});
  post(inv);
  const int64_t wo = shop_.scalar("SELECT id FROM documents WHERE base_doc_id = ? AND dtype = 'writeoff'", {inv});
  const int64_t sup = shop_.scalar("SELECT id FROM documents WHERE base_doc_id = ? AND dtype = 'supply'", {inv});
  // Part of the surplus is sold meanwhile.
  shop_.exec("UPDATE lots SET qty_left = 1000 WHERE doc_id = ?", {sup});
  shop_.exec("UPDATE goods SET qty = qty - 2000 WHERE id = ?", {glass});

  EXPECT_EQ(messageOf(clerk_.post("/docs/" + std::to_string(inv) + "/cancel"), inv), "");
  EXPECT_EQ(shop_.state(inv), "canceled");
  EXPECT_EQ(shop_.state(wo), "canceled");
  EXPECT_EQ(shop_.state(sup), "canceled");
  EXPECT_EQ(shop_.qty(phone), 5000);
  // The shortage returns as a new lot of 3 tied to the write-off. The original lot stays at 2
  // left, with retail 0 as lot() wrote it.
  EXPECT_EQ(shop_.lots(phone), (std::vector<Lot>{{5000, 2000, 5000, 0, 0, 0}, {3000, 3000, 5000, 9000, wo, 0}}));
  EXPECT_EQ(shop_.qty(glass), -1000);  // 1 booked + 3 surplus − 2 sold − 3 reversed
  // Reversing the supply takes the 1 remaining in its lot to 0, and the stock goes below zero by
  // the 2 already sold.
  EXPECT_EQ(left(glass), (std::vector<int64_t>{0}));
}

TEST_F(InventoryPostTest, CancellingSkipsALinkedDocumentCancelledByItself) {
  const int64_t phone = shop_.goods("Телефон", 5000, 9000, 5000);
  const int64_t inv = inventory({{phone, 2000, 5000, 9000}});
  post(inv);
  const int64_t wo = shop_.scalar("SELECT id FROM documents WHERE base_doc_id = ?", {inv});
  // Cancelling the write-off alone already restores the stock to 5.
  EXPECT_EQ(messageOf(clerk_.post("/docs/" + std::to_string(wo) + "/cancel"), wo), "");
  EXPECT_EQ(shop_.qty(phone), 5000);
  // The inventory cancel still succeeds, and the stock is not raised a second time.
  EXPECT_EQ(messageOf(clerk_.post("/docs/" + std::to_string(inv) + "/cancel"), inv), "");
  EXPECT_EQ(shop_.qty(phone), 5000);
  // A single lot means the write-off was reversed only once.
  EXPECT_EQ(shop_.lots(phone).size(), 1u);
}

TEST_F(InventoryPostTest, AFailedReversalRollsTheWholeCancelBack) {
  const int64_t phone = shop_.goods("Телефон", 5000, 9000, 5000);
  const int64_t inv = inventory({{phone, 2000, 5000, 9000}});
  post(inv);
  // The goods row is gone, so raising its stock back cannot be written.
  shop_.exec("DELETE FROM goods WHERE id = ?", {phone});
  Reply r = clerk_.post("/docs/" + std::to_string(inv) + "/cancel");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("отмена"), std::string::npos);
  EXPECT_EQ(shop_.state(inv), "posted");
  // The inventory stays posted and its write-off too, so no part of the cancel was kept.
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM documents WHERE base_doc_id = ? AND state = 'posted'", {inv}), 1);
}

TEST_F(InventoryPostTest, TheSheetAndItsCsv) {
  // The name holds a semicolon and quotes, to test CSV quoting.
  const int64_t a = shop_.goods("Альфа; \"ночь\"", 5000, 12345, 1000);
  shop_.exec("UPDATE goods SET barcode = '111' WHERE id = ?", {a});
  const int64_t b = shop_.goods("Бета", 1000, 200, 100);
  const int64_t c = shop_.goods("Гамма", 2000, 300, 100);  // counted as booked
  const int64_t d = shop_.goods("Дельта", 1500, 1000, 400);  // not counted
  // Only Альфа (−2) and Бета (+1,5) differ. Гамма matches its stock and Дельта is uncounted.
  const int64_t inv = inventory({{a, 3000, 1000, 12345}, {b, 2500, 100, 200}, {c, 2000, 100, 300}});
  shop_.exec("UPDATE documents SET number = 7, ddate = '2024-05-03' WHERE id = ?", {inv});
  const std::string base = "/docs/" + std::to_string(inv) + "/invsheet";

  Reply csv = clerk_.get(base + "?csv=1");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  // The file name is built from the inventory's number and date.
  EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"inventory-7-2024-05-03.csv\"");
  const std::string ga = std::to_string(a), gb = std::to_string(b), gd = std::to_string(d);
  // Альфа: 5 booked, 3 counted, −2 × 123,45 = −246,90 and −2 × 10,00 = −20,00. The name is quoted
  // with its quotes doubled. Дельта is listed with a count of 0 because "zero" is on by default.
  EXPECT_EQ(csv.body,
            "\xEF\xBB\xBF"
            "№;Код;Штрихкод;Наименование;Группа;Учёт;Факт;Расхождение;Цена;Сумма расхождения;Закуп;"
            "Сумма по закупу;Учёт сейчас\n"
            "1;" + ga + ";111;\"Альфа; \"\"ночь\"\"\";;5;3;-2;123,45;-246,90;10,00;-20,00;5\n"
            "2;" + gb + ";;Бета;;1;2,5;+1,5;2,00;3,00;1,00;1,50;1\n"
            "3;" + gd + ";;Дельта;;1,5;0;-1,5;10,00;-15,00;4,00;-6,00;1,5\n");

  // Uncounted rows left out when the page's "zero" box is unticked.
  csv = clerk_.get(base + "?csv=1&zero=0");
  EXPECT_EQ(csv.body.find("Дельта"), std::string::npos);
  // "all" lists the row counted as booked too.
  csv = clerk_.get(base + "?csv=1&only=all");
  EXPECT_NE(csv.body.find(";Гамма;"), std::string::npos);

  // Without "see_purchase" ten columns.
  const int64_t plain = srv_.addUser("plain", "inventory,others_docs");
  Client other(srv_);
  other.signInAs(plain);
  csv = other.get(base + "?csv=1");
  EXPECT_EQ(csv.body.substr(0, csv.body.find('\n')),
            "\xEF\xBB\xBF№;Код;Штрихкод;Наименование;Группа;Учёт;Факт;Расхождение;Цена;Сумма расхождения;"
            "Учёт сейчас");

  // The shop name set here appears in the page's header text.
  ASSERT_TRUE(setSetting(shop_.db(), 1, "shop_name", "Лавка"));
  Reply page = clerk_.get(base + "?preview=1");
  EXPECT_EQ(page.status, 200);
  // Totals: shortages −2 and −1,5 give −3,5, worth −246,90 and −15,00 = −261,90. The single
  // surplus gives +1,5, worth 3,00.
  for (const std::string want :
       {"Сличительная ведомость результатов инвентаризации №7 от 03.05.2024",
        "Лавка. Черновик: учёт при подсчёте — остаток в момент подсчёта позиции, учёт сейчас — на момент "
        "печати. Только позиции с расхождениями.",
        "Предпросмотр: сличительная ведомость", "<td>Альфа; ", "<td class=\"num\">-2</td>",
        "<td class=\"num\">+1,5</td>", "-246,90",
        "Недостача</td><td class=\"num\">-3,5</td><td></td><td></td><td class=\"num\">-261,90",
        "Излишки</td><td class=\"num\">+1,5</td><td></td><td></td><td class=\"num\">3,00",
        "Материально ответственный: ____________________"}) {
    EXPECT_NE(page.body.find(want), std::string::npos) << want << "\n" << page.body;
  }
  // The preview page has no load handler.
  EXPECT_EQ(page.body.find("addEventListener('load'"), std::string::npos);

  // Another document type answers nothing.
  const int64_t sale = shop_.draft("sale", {});
  // The sheet route answers 200 with an empty body for a document that is not an inventory.
  Reply none = clerk_.get("/docs/" + std::to_string(sale) + "/invsheet");
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.body.empty());
}

}  // namespace
