/*
 * Tests posting and cancelling documents through the server's /docs routes, with the Shop helper
 * making goods, people and drafts and reading back stock, lots, prices, payments, audits, outbox
 * rows and shifts. PostingTest signs one clerk in with every document right; post and cancel send
 * the routes, and posted and canceled also check that the message is empty and the state moved on.
 * The cases cover the stock and money each document type moves, lots drained from the oldest,
 * cancels that give back what was moved, kits and templates made by pack and sample, drafts,
 * legacy documents, rights and refusals that leave everything as it was. PostingKktTest adds a
 * FakeKkt register and checks the receipts printed, the receipts stored and the refusals a failing
 * register causes.
 */
#include "documents/posting.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "core/units.h"
#include "documents/cash.h"
#include "harness/fake_kkt.h"
#include "harness/harness.h"
#include "posting_fixture.h"

namespace {

using json = nlohmann::json;
using namespace posting_test;
using testing_zz::FakeKkt;
using Types = std::vector<std::string>;

// Drafts made by shop_ belong to author, the same user clerk_ signs in as, so the clerk posts and
// cancels its own documents.
class PostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.author = srv_.addUser("clerk", kEveryDocRight);
    clerk_.signInAs(shop_.author);
  }

  Reply post(int64_t doc) { return clerk_.post("/docs/" + std::to_string(doc) + "/post"); }
  Reply cancel(int64_t doc) { return clerk_.post("/docs/" + std::to_string(doc) + "/cancel"); }
  // Posts and expects the plain redirect back to the document.
  void posted(int64_t doc) {
    // The tests take an empty message as success. The state check then proves the document really
    // changed state.
    EXPECT_EQ(messageOf(post(doc), doc), "");
    EXPECT_EQ(shop_.state(doc), "posted");
  }
  void canceled(int64_t doc) {
    EXPECT_EQ(messageOf(cancel(doc), doc), "");
    EXPECT_EQ(shop_.state(doc), "canceled");
  }

  TestServer srv_;
  Shop shop_{srv_};
  Client clerk_{srv_};
};

// ---- the reference sequence ----

TEST_F(PostingTest, SuppliesSalesReturnsWriteoffsAndTheirCancels) {
  // Supplies need a person, because one without a supplier is refused.
  const int64_t supplier = shop_.person("org", "ООО Поставщик", "", "", 0);
  const int64_t phone = shop_.goods("Телефон", 0, 100000);
  const int64_t cable = shop_.goods("Кабель", 2000, 30000, 10000);  // opening stock, no lots

  // A cash supply: a lot with the supplier, prices follow, one payment out.
  int64_t supply1 = shop_.draft("supply", {{phone, 2000, 50000, 90000}}, "cash", supplier);
  posted(supply1);
  EXPECT_EQ(shop_.qty(phone), 2000);
  // The line's retail becomes the catalogue price and its purchase price the goods' purchase
  // price.
  EXPECT_EQ(shop_.price(phone), 90000);
  EXPECT_EQ(shop_.purchase(phone), 50000);
  EXPECT_EQ(shop_.lots(phone), (std::vector<Lot>{{2000, 2000, 50000, 90000, supply1, supplier}}));
  const int64_t shift = shop_.openShift();
  ASSERT_GT(shift, 0);
  // Cash paid out at purchase price, 2 × 50000 = 100000, negative because money leaves. It lands
  // in the shift the posting opened.
  EXPECT_EQ(shop_.payments(supply1), (std::vector<Payment>{{"out_cash", -100000, shift, "doc"}}));
  EXPECT_EQ(shop_.audits("doc_post", supply1), 1);
  // posted_at is filled in only by a posting that went through.
  EXPECT_FALSE(shop_.text("SELECT posted_at FROM documents WHERE id = ?", {supply1}).empty());
  std::string uuid = shop_.text("SELECT uuid FROM documents WHERE id = ?", {supply1});
  // The outbox payload carries the sum at retail, 2 × 90000 = 180000, with the document's id and
  // type.
  EXPECT_EQ(shop_.text("SELECT payload FROM outbox WHERE table_name = 'documents' AND op = 'post' "
                       "AND row_uuid = ?",
                       {uuid}),
            json({{"id", supply1}, {"sum", 180000}, {"type", "supply"}}).dump());

  // A card supply with retail 0: the catalogue price stays, the purchase
  // price follows, no payment.
  int64_t supply2 = shop_.draft("supply", {{phone, 5000, 60000, 0}}, "card", supplier);
  posted(supply2);
  // 2000 + 5000 = 7000, in two lots.
  EXPECT_EQ(shop_.qty(phone), 7000);
  EXPECT_EQ(shop_.price(phone), 90000);
  EXPECT_EQ(shop_.purchase(phone), 60000);
  EXPECT_TRUE(shop_.payments(supply2).empty());

  // A sale of 3 takes the older lot whole and 1 from the newer.
  int64_t sale = shop_.draft("sale", {{phone, 3000, 50000, 100000}});
  posted(sale);
  EXPECT_EQ(shop_.qty(phone), 4000);
  auto lots = shop_.lots(phone);
  ASSERT_EQ(lots.size(), 2u);
  EXPECT_EQ(lots[0].left, 0);
  EXPECT_EQ(lots[1].left, 4000);
  // 3 × 100000 = 300000 taken in cash, in the same shift as the supply's payment.
  EXPECT_EQ(shop_.payments(sale), (std::vector<Payment>{{"in_cash", 300000, shift, "doc"}}));

  // One more than the stock is refused with the stock shown; the whole
  // stock passes.
  int64_t tooMuch = shop_.draft("sale", {{phone, 4001, 0, 100000}});
  // 4001 is just over the 4000 in stock, which is shown as 4. The draft stays a draft.
  EXPECT_EQ(messageOf(post(tooMuch), tooMuch), "Не хватает остатка: Телефон (есть 4)");
  EXPECT_EQ(shop_.state(tooMuch), "draft");
  // Two lines, the second short: the first one's changes go too.
  int64_t half = shop_.draft("sale", {{phone, 1000, 0, 100000}, {cable, 2500, 0, 30000}});
  // The cable has 2000 against the 2500 asked, shown as 2.
  EXPECT_EQ(messageOf(post(half), half), "Не хватает остатка: Кабель (есть 2)");
  EXPECT_EQ(shop_.qty(phone), 4000);
  EXPECT_EQ(shop_.lots(phone)[1].left, 4000);
  EXPECT_TRUE(shop_.payments(half).empty());

  // Stock from an opening balance is sold from no lot.
  int64_t cableSale = shop_.draft("sale", {{cable, 1000, 0, 30000}}, "credit");
  // A credit settlement still records a payment, as in_credit, for 1 × 30000.
  posted(cableSale);
  EXPECT_EQ(shop_.qty(cable), 1000);
  EXPECT_TRUE(shop_.lots(cable).empty());
  EXPECT_EQ(shop_.payments(cableSale), (std::vector<Payment>{{"in_credit", 30000, shift, "doc"}}));

  // A return by card: a new lot at the line's prices, money out; the shelf
  // price stays.
  int64_t ret = shop_.draft("return", {{phone, 1000, 55000, 95000}}, "card");
  posted(ret);
  EXPECT_EQ(shop_.qty(phone), 5000);
  EXPECT_EQ(shop_.price(phone), 90000);
  // The purchase price follows the return's line, while the catalogue price stays at 90000.
  EXPECT_EQ(shop_.purchase(phone), 55000);
  EXPECT_EQ(shop_.lots(phone).back(), (Lot{1000, 1000, 55000, 95000, ret, 0}));
  EXPECT_EQ(shop_.payments(ret), (std::vector<Payment>{{"out_card", -95000, shift, "doc"}}));

  // A writeoff moves stock and no money.
  int64_t writeoff = shop_.draft("writeoff", {{phone, 1000, 60000, 95000}});
  posted(writeoff);
  EXPECT_EQ(shop_.qty(phone), 4000);
  // The writeoff drains the oldest lot with stock left, the second supply's, and not the return's
  // newer lot.
  EXPECT_EQ(shop_.lots(phone)[1].left, 3000);
  EXPECT_TRUE(shop_.payments(writeoff).empty());

  // A revaluation sets prices only, and its cancel keeps them.
  int64_t reval = shop_.draft("revaluation", {{phone, 4000, 60000, 120000}});
  // The line's quantity of 4000 moves nothing; only the prices change.
  posted(reval);
  EXPECT_EQ(shop_.price(phone), 120000);
  EXPECT_EQ(shop_.qty(phone), 4000);
  canceled(reval);
  EXPECT_EQ(shop_.price(phone), 120000);
  EXPECT_EQ(shop_.qty(phone), 4000);

  // Cancelling the sale: the quantity back in one new lot at the line's
  // prices; the consumed lots stay consumed; the payment goes.
  canceled(sale);
  // 4000 + 3000 = 7000. The new lot carries the sale's id and its line prices of 50000 and 100000.
  EXPECT_EQ(shop_.qty(phone), 7000);
  lots = shop_.lots(phone);
  EXPECT_EQ(lots[0].left, 0);
  EXPECT_EQ(lots.back(), (Lot{3000, 3000, 50000, 100000, sale, 0}));
  EXPECT_TRUE(shop_.payments(sale).empty());
  EXPECT_EQ(shop_.audits("doc_cancel", sale), 1);

  // Cancelling the second supply, partly sold by now: the whole quantity
  // leaves stock and its lots are emptied.
  shop_.exec("UPDATE goods SET qty = 3000 WHERE id = ?", {phone});  // as if 4 were sold without lots
  canceled(supply2);
  // 3000 − 5000 = −2000. The cancel takes out the supply's full 5000 whatever is left, and the
  // stock may go negative.
  EXPECT_EQ(shop_.qty(phone), -2000);
  // The second supply's lot still had 3000 left; the cancel empties it.
  EXPECT_EQ(shop_.lots(phone)[1].left, 0);
  EXPECT_EQ(shop_.price(phone), 120000);  // prices set by postings stay

  // No change-log row on cancelling; one per posting.
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM outbox WHERE op = 'post'"), 7);
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM outbox WHERE op <> 'post'"), 0);
  // Every posting above shared the one shift the first one opened.
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM shifts"), 1);
}

// A sale at 10 % off and one piece taken back: the piece and its lot come
// back at the price paid, while the shelf price stays what the catalogue
// says, for the next sale and for the price tags.
TEST_F(PostingTest, AReturnAtADiscountLeavesTheShelfPrice) {
  const int64_t supplier = shop_.person("org", "ООО Поставщик", "", "", 0);
  const int64_t phone = shop_.goods("Телефон", 0, 100000);
  posted(shop_.draft("supply", {{phone, 2000, 60000, 100000}}, "card", supplier));
  int64_t sale = shop_.draft("sale", {{phone, 2000, 60000, 90000}});
  // Records the catalogue price on the sale line next to the 90000 actually charged.
  shop_.exec("UPDATE document_lines SET base_price = 100000 WHERE doc_id = ?", {sale});
  posted(sale);
  EXPECT_EQ(shop_.qty(phone), 0);

  int64_t ret = shop_.draft("return", {{phone, 1000, 60000, 90000}}, "cash");
  posted(ret);
  EXPECT_EQ(shop_.qty(phone), 1000);
  // The returned piece's lot takes the 90000 paid, not the catalogue price.
  EXPECT_EQ(shop_.lots(phone).back(), (Lot{1000, 1000, 60000, 90000, ret, 0}));
  EXPECT_EQ(shop_.price(phone), 100000);
  EXPECT_EQ(shop_.purchase(phone), 60000);

  // The next sale takes the catalogue price; so do the price tags.
  int64_t next = shop_.draft("sale", {});
  // Adding a line through the route fills in the retail from the catalogue, not from the last
  // return.
  Reply r = clerk_.post("/docs/" + std::to_string(next) + "/line",
                        {{"goods_id", std::to_string(phone)}, {"qty", "1"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(shop_.scalar("SELECT retail FROM document_lines WHERE doc_id = ?", {next}), 100000);
  Client tags(srv_);
  // A user with only the labels right opens the tag picker.
  tags.signInAs(srv_.addUser("tags", "labels"));
  Reply picker = tags.get("/labels");
  EXPECT_EQ(picker.status, 200);
  EXPECT_NE(picker.body.find("<b>Телефон</b>"), std::string::npos);
  // The tag shows the catalogue price, and the discounted price appears nowhere on the page.
  EXPECT_NE(picker.body.find("1 000,00"), std::string::npos);
  EXPECT_EQ(picker.body.find("900,00"), std::string::npos);

  // Cancelling the return takes the piece and its lot back out; the price
  // still stays.
  canceled(ret);
  EXPECT_EQ(shop_.qty(phone), 0);
  EXPECT_EQ(shop_.lots(phone).back().left, 0);
  EXPECT_EQ(shop_.price(phone), 100000);
}

TEST_F(PostingTest, BuyInFromAPrivateSellerWritesTheSellerOnItsLot) {
  // A private seller with a name, a phone, a passport number and a nonzero last argument, enough
  // to pass the buy-in check.
  const int64_t seller = shop_.person("individual", "Иванов Иван", "+7 912 345-67-89", "123456", 1);
  const int64_t watch = shop_.goods("Часы");
  int64_t buyIn = shop_.draft("purchase", {{watch, 1000, 300000, 450000}}, "cash", seller);
  posted(buyIn);
  EXPECT_EQ(shop_.lots(watch), (std::vector<Lot>{{1000, 1000, 300000, 450000, buyIn, seller}}));
  // Money out at the purchase price: 1 × 300000.
  EXPECT_EQ(shop_.payments(buyIn).at(0).sum, -300000);
}

TEST_F(PostingTest, ServicesMoveNoStock) {
  // The last argument 1 makes the item a service.
  const int64_t repair = shop_.goods("Ремонт", 0, 50000, 0, 1);
  int64_t sale = shop_.draft("sale", {{repair, 2000, 0, 50000}});
  posted(sale);
  EXPECT_EQ(shop_.qty(repair), 0);
  EXPECT_TRUE(shop_.lots(repair).empty());
  // Money still moves: 2 × 50000 = 100000 comes in, while stock and lots stay untouched.
  EXPECT_EQ(shop_.payments(sale).at(0).sum, 100000);
  canceled(sale);
  EXPECT_EQ(shop_.qty(repair), 0);
  EXPECT_TRUE(shop_.lots(repair).empty());
}

// A cancel gives back what its posting moved, whatever the service flag
// says by then; a document posted before the lines kept it goes by the
// flag as it is.
TEST_F(PostingTest, ACancelGivesBackWhatItsPostingMoved) {
  struct Case {
    const char* name;
    const char* type;
    int serviceWhenPosted;
    bool keptOnLines;
    int64_t posted;    // stock after the posting
    int64_t canceled;  // after the flag flipped and the cancel
  };
  // For example, a sale of 1000 from 5000 leaves 4000, and its cancel restores 5000 even though
  // the item is a service by then. The same sale with moved cleared is reversed by the current
  // flag, a service, so the stock stays 4000.
  const Case cases[] = {
      {"sale of one, then made a service", "sale", 0, true, 4000, 5000},
      {"sale of a service, then made goods", "sale", 1, true, 5000, 5000},
      {"supply of a service, then made goods", "supply", 1, true, 5000, 5000},
      {"supply of three, then made a service", "supply", 0, true, 8000, 5000},
      {"sale posted before the lines kept it, then made a service", "sale", 0, false, 4000, 4000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t item = shop_.goods(k.name, 5000, 100000, 0, k.serviceWhenPosted);
    // A lot equal to the 5000 opening stock lets the sum of the lots' left be compared with the
    // stock at the end.
    shop_.exec("INSERT INTO lots(tenant_id, goods_id, qty, qty_left) VALUES (1, ?, 5000, 5000)", {item});
    // Sales are of one unit and supplies of three, so each row's numbers differ from the opening
    // 5000.
    const int64_t qty = std::string(k.type) == "sale" ? 1000 : 3000;
    const int64_t doc = shop_.draft(k.type, {{item, qty, 60000, 100000}}, "transfer",
                                    shop_.person("org", "ООО", "", "", 0));
    posted(doc);
    EXPECT_EQ(shop_.qty(item), k.posted);
    // Clearing moved makes the document look like one posted before the lines recorded what they
    // moved, so its cancel has only the flag to go by.
    if (!k.keptOnLines) shop_.exec("UPDATE document_lines SET moved = NULL WHERE doc_id = ?", {doc});
    // Flips the service flag between 0 and 1 after the posting.
    shop_.exec("UPDATE goods SET service = 1 - service WHERE id = ?", {item});
    canceled(doc);
    EXPECT_EQ(shop_.qty(item), k.canceled);
    int64_t inLots = 0;
    for (const Lot& l : shop_.lots(item)) inLots += l.left;
    EXPECT_EQ(inLots, k.canceled) << "the lots hold the stock";
  }
}

// A closed shift stays as its close counted it: the cancel of its sales
// pays back from the shift open now, whose books then equal its drawer.
TEST_F(PostingTest, ACancelAfterTheCloseLeavesTheClosedShiftAsItWasCounted) {
  Client cashier(srv_);
  // A user with only the cash right closes the shifts.
  cashier.signInAs(srv_.addUser("cashier", "cash"));
  const int64_t phone = shop_.goods("Телефон", 5000, 100000);
  const int64_t cash = shop_.draft("sale", {{phone, 1000, 0, 100000}});
  const int64_t card = shop_.draft("sale", {{phone, 1000, 0, 50000}}, "card");
  posted(cash);
  posted(card);
  const int64_t first = shop_.openShift();
  // Closing with an empty count redirects to the closed shift's page.
  ASSERT_EQ(cashier.post("/cash/close", {{"cash_fact", ""}}).location(), "/cash/shifts/" + std::to_string(first));
  auto figures = [&](int64_t shift) {
    const int64_t start = shop_.scalar("SELECT cash_start FROM shifts WHERE id = ?", {shift});
    // Totals are rebuilt from the shift's opening cash and its operations, so rows added later
    // would show up here.
    return totalsOf(start, shiftOps(srv_.app(), shift));
  };
  const ShiftTotals closed = figures(first);
  // Only the cash sale's 100000 is in the drawer; the card sale is not.
  ASSERT_EQ(closed.Cash, 100000);

  canceled(cash);
  canceled(card);
  const int64_t now = shop_.openShift();
  ASSERT_GT(now, first);
  // The closed shift keeps its payments, and each cancel adds a negative twin in the shift open
  // now.
  EXPECT_EQ(shop_.payments(cash), (std::vector<Payment>{{"in_cash", 100000, first, "doc"},
                                                        {"in_cash", -100000, now, "doc"}}));
  EXPECT_EQ(shop_.payments(card), (std::vector<Payment>{{"in_card", 50000, first, "doc"},
                                                        {"in_card", -50000, now, "doc"}}));
  const ShiftTotals after = figures(first);
  EXPECT_EQ(after.Cash, closed.Cash);
  EXPECT_EQ(after.Sales, closed.Sales);
  EXPECT_EQ(after.Docs, closed.Docs);
  // The cash counted at the close is left as it was.
  EXPECT_EQ(shop_.scalar("SELECT cash_end FROM shifts WHERE id = ?", {first}), 100000);

  // The drawer paid the cash sale back: 1 000,00 at the start, none now.
  const ShiftTotals open = figures(now);
  EXPECT_EQ(open.Cash, 0);
  EXPECT_EQ(open.SaleCash, -100000);
  // Both reversals appear as negative sales in the new shift.
  EXPECT_EQ(open.SaleCard, -50000);
  ASSERT_EQ(cashier.post("/cash/close", {{"cash_fact", "0"}}).location(), "/cash/shifts/" + std::to_string(now));
  EXPECT_EQ(shop_.text("SELECT comment FROM shifts WHERE id = ?", {now}), "");

  // Within the shift still open, a cancel takes the payment away.
  const int64_t same = shop_.draft("sale", {{phone, 1000, 0, 100000}});
  posted(same);
  canceled(same);
  // Inside the shift still open, the cancel removes the payment instead of adding a negative one.
  EXPECT_TRUE(shop_.payments(same).empty());
}

// A document that posted documents were made from is cancelled only after
// them: a sale with its posted return would give the unit back twice.
TEST_F(PostingTest, ASaleWithAPostedReturnIsCancelledOnlyAfterTheReturn) {
  const int64_t phone = shop_.goods("Телефон", 14000, 100000);
  const int64_t sale = shop_.draft("sale", {{phone, 1000, 0, 100000}});
  posted(sale);
  auto returnOf = [&] {
    const int64_t r = shop_.draft("return", {{phone, 1000, 0, 100000}});
    // The link to the sale is set directly in the table, making the return one made from the sale.
    shop_.exec("UPDATE documents SET base_doc_id = ? WHERE id = ?", {sale, r});
    return r;
  };
  const int64_t draft = returnOf();
  // Two returns of the sale: one stays a draft, the other is posted.
  const int64_t back = returnOf();
  posted(back);
  // 14000 − 1000 + 1000 = 14000.
  EXPECT_EQ(shop_.qty(phone), 14000);

  const std::string number = std::to_string(shop_.scalar("SELECT number FROM documents WHERE id = ?", {back}));
  // The refusal names the posted return by its number, and nothing moves.
  EXPECT_EQ(messageOf(cancel(sale), sale), "Сначала отмените документы, сделанные из этого: Возврат №" + number);
  EXPECT_EQ(shop_.state(sale), "posted");
  EXPECT_EQ(shop_.qty(phone), 14000);
  EXPECT_EQ(shop_.payments(sale).size(), 1u);

  canceled(back);
  // Cancelling the return takes its unit out again: 14000 − 1000.
  EXPECT_EQ(shop_.qty(phone), 13000);
  // A return still a draft holds nothing back.
  EXPECT_EQ(shop_.state(draft), "draft");
  // With the return cancelled, the sale cancels despite the draft still made from it, and its unit
  // comes back.
  canceled(sale);
  EXPECT_EQ(shop_.qty(phone), 14000);
}

// ---- kits and templates ----

TEST_F(PostingTest, PackMakesAKitThatUnpacksOnCancel) {
  const int64_t phone = shop_.goods("Телефон", 0, 100000);
  const int64_t cover = shop_.goods("Чехол", 0, 5000);
  // The supply brings in one phone and two covers in lots, so the pack has lots to drain.
  posted(shop_.draft("supply", {{phone, 1000, 70000, 100000}, {cover, 2000, 2000, 5000}}, "card",
                     shop_.person("org", "ООО", "", "", 0)));

  // One phone and one of the two covers go into the kit.
  int64_t pack = shop_.draft("pack", {{phone, 1000, 70000, 100000}, {cover, 1000, 2000, 5000}});
  const int64_t number = shop_.scalar("SELECT number FROM documents WHERE id = ?", {pack});
  posted(pack);
  auto kit = kitOf(srv_.db(), pack);
  ASSERT_TRUE(kit) << kit.error();
  // The kit is named after the pack's number.
  EXPECT_EQ(kit->Name, "КОМПЛЕКТ ТОВАРОВ №" + std::to_string(number));
  EXPECT_EQ(kit->Qty, 1000);
  // Prices add up the parts: 100000 + 5000 = 105000 at retail and 70000 + 2000 = 72000 at
  // purchase.
  EXPECT_EQ(kit->Price, 105000);
  EXPECT_EQ(kit->Purchase, 72000);
  EXPECT_EQ(kit->Kit, "pack");
  EXPECT_EQ(kit->KitDoc, pack);
  EXPECT_FALSE(kit->Service);
  // The barcode is built with ean13 from the prefix "2" and the kit's id, and has 13 digits.
  EXPECT_EQ(kit->Barcode, ean13("2", kit->ID));
  EXPECT_EQ(kit->Barcode.size(), 13u);
  EXPECT_EQ(kit->CategoryID, 0);
  // The kit enters stock in one lot at the summed prices, tagged with the pack.
  EXPECT_EQ(shop_.lots(kit->ID), (std::vector<Lot>{{1000, 1000, 72000, 105000, pack, 0}}));
  EXPECT_EQ(shop_.qty(phone), 0);
  // The parts leave stock: no phone is left, and one of the two covers.
  EXPECT_EQ(shop_.qty(cover), 1000);
  EXPECT_TRUE(shop_.payments(pack).empty());

  // Cancelled while in stock: the parts come back in new lots.
  canceled(pack);
  EXPECT_EQ(shop_.qty(phone), 1000);
  EXPECT_EQ(shop_.qty(cover), 2000);
  // The phone's new lot carries the pack's line prices.
  EXPECT_EQ(shop_.lots(phone).back(), (Lot{1000, 1000, 70000, 100000, pack, 0}));
  kit = kitOf(srv_.db(), pack);
  ASSERT_TRUE(kit);
  // The kit is kept, marked deleted, with no stock and its lot emptied.
  EXPECT_TRUE(kit->Deleted);
  EXPECT_EQ(kit->Qty, 0);
  EXPECT_EQ(shop_.lots(kit->ID).at(0).left, 0);
  EXPECT_EQ(shop_.audits("doc_cancel", pack), 1);
}

TEST_F(PostingTest, UnpackedKitCannotBeCancelled) {
  // The phone's 1000 comes from the opening stock, so no lots exist before the pack.
  const int64_t phone = shop_.goods("Телефон", 1000, 100000);
  int64_t pack = shop_.draft("pack", {{phone, 1000, 70000, 100000}});
  posted(pack);
  auto kit = kitOf(srv_.db(), pack);
  ASSERT_TRUE(kit);

  // The unpack route needs "pack".
  Client seller(srv_);
  seller.signInAs(srv_.addUser("seller", "sale"));
  // A user with only the sale right is refused the unpack route.
  EXPECT_EQ(seller.post("/goods/" + std::to_string(kit->ID) + "/unpack").status, 403);

  // Unpacking redirects to /goods with the message in the query. The helper keeps what follows the
  // 11 characters of "/goods?msg=" and turns each plus sign back into a space; std::min keeps
  // substr in range on a shorter location.
  auto unpack = [&](int64_t goods) {
    Reply r = clerk_.post("/goods/" + std::to_string(goods) + "/unpack");
    EXPECT_EQ(r.status, 302);
    std::string loc = r.location();
    EXPECT_EQ(loc.rfind("/goods?msg=", 0), 0u) << loc;
    std::string msg = loc.substr(std::min(loc.size(), size_t{11}));
    std::replace(msg.begin(), msg.end(), '+', ' ');
    return msg;
  };
  EXPECT_EQ(unpack(kit->ID), "Комплект раскомплектован, товары вернулись на склад");
  EXPECT_EQ(shop_.qty(phone), 1000);
  // The parts come back in a lot under the pack's id, at the line's prices.
  EXPECT_EQ(shop_.lots(phone), (std::vector<Lot>{{1000, 1000, 70000, 100000, pack, 0}}));
  EXPECT_EQ(shop_.state(pack), "posted");  // the kit's document stays posted

  // Twice: refused with the kit's name, nothing moves.
  EXPECT_EQ(unpack(kit->ID), "комплект " + kit->Name + " уже продан или раскомплектован");
  EXPECT_EQ(shop_.qty(phone), 1000);

  // Once unpacked, the kit can no longer be reversed by cancelling the pack.
  EXPECT_EQ(messageOf(cancel(pack), pack),
            "Комплект уже продан или раскомплектован — отменить нельзя");
  EXPECT_EQ(shop_.state(pack), "posted");
  EXPECT_EQ(shop_.qty(phone), 1000);

  // Goods of another shop are not found.
  int64_t foreign = shop_.exec(
      "INSERT INTO goods(uuid, tenant_id, name, qty, kit, kit_doc) VALUES ('f', 2, 'Чужой', 1000, "
      "'pack', ?)",
      {pack});
  EXPECT_EQ(unpack(foreign), "товар не найден");
  EXPECT_EQ(shop_.qty(foreign), 1000);
}

TEST_F(PostingTest, UnpackKitRefusesAnythingButAPackKitInStock) {
  const int64_t phone = shop_.goods("Телефон", 1000, 100000);
  // A goods record that is not a kit at all gets the same refusal as a kit that is gone.
  Goods plain;
  plain.ID = phone;
  plain.Name = "Телефон";
  plain.Qty = 1000;
  Status st = unpackKit(srv_.app(), plain);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "комплект Телефон уже продан или раскомплектован");

  int64_t pack = shop_.draft("pack", {{phone, 1000, 70000, 100000}});
  posted(pack);
  auto kit = kitOf(srv_.db(), pack);
  ASSERT_TRUE(kit);
  ASSERT_TRUE(unpackKit(srv_.app(), *kit));
  // The record read before the first unpack still says "in stock": the
  // stored row decides.
  st = unpackKit(srv_.app(), *kit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "комплект " + kit->Name + " уже продан или раскомплектован");
  EXPECT_EQ(shop_.qty(phone), 1000);
  EXPECT_EQ(shop_.lots(phone).size(), 1u);

  // An id with no kit document behind it yields NotFound.
  EXPECT_TRUE(kitOf(srv_.db(), 987654).is(ErrorKind::NotFound));
}

TEST_F(PostingTest, SampleMakesATemplateAndMovesNoStock) {
  const int64_t phone = shop_.goods("Телефон", 1000, 100000);
  int64_t sample = shop_.draft("sample", {{phone, 2000, 70000, 100000}});
  const int64_t number = shop_.scalar("SELECT number FROM documents WHERE id = ?", {sample});
  posted(sample);
  // A sample moves no stock: the phone stays at 1000.
  EXPECT_EQ(shop_.qty(phone), 1000);
  auto tmpl = kitOf(srv_.db(), sample);
  ASSERT_TRUE(tmpl);
  EXPECT_EQ(tmpl->Name, "ШАБЛОН ТОВАРОВ №" + std::to_string(number));
  EXPECT_EQ(tmpl->Qty, 0);
  EXPECT_TRUE(tmpl->Service);
  EXPECT_EQ(tmpl->Kit, "sample");
  // The template's price is the line's total: 2 × 100000 = 200000.
  EXPECT_EQ(tmpl->Price, 200000);
  EXPECT_EQ(tmpl->Barcode, ean13("2", tmpl->ID));
  EXPECT_TRUE(shop_.lots(tmpl->ID).empty());

  canceled(sample);
  // The cancel keeps the template but marks it deleted.
  EXPECT_TRUE(kitOf(srv_.db(), sample)->Deleted);
  EXPECT_EQ(shop_.qty(phone), 1000);
}

// ---- drafts, legacy documents, rights ----

TEST_F(PostingTest, CancellingADraftDeletesItWithItsLinesAndCodes) {
  const int64_t phone = shop_.goods("Телефон", 1000);
  int64_t draft = shop_.draft("sale", {{phone, 1000, 0, 100}});
  // An unknown-code row tied to the draft, to show that the delete takes it too.
  shop_.exec("INSERT INTO inventory_unknown(doc_id, code) VALUES (?, '123')", {draft});
  // No right beyond the type's is needed for a draft.
  Client seller(srv_);
  int64_t sellerID = srv_.addUser("seller", "sale");
  // The draft is handed to the seller, who holds only the sale right.
  shop_.exec("UPDATE documents SET user_id = ? WHERE id = ?", {sellerID, draft});
  seller.signInAs(sellerID);
  Reply r = seller.post("/docs/" + std::to_string(draft) + "/cancel");
  EXPECT_EQ(r.status, 302);
  // The document is gone, so the redirect goes to the journal instead of its page.
  EXPECT_EQ(r.location(), "/journal");
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM documents WHERE id = ?", {draft}), 0);
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM document_lines WHERE doc_id = ?", {draft}), 0);
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM inventory_unknown WHERE doc_id = ?", {draft}), 0);
  EXPECT_EQ(shop_.qty(phone), 1000);
}

TEST_F(PostingTest, LegacyDocumentCancelsWithoutReversingStock) {
  const int64_t phone = shop_.goods("Телефон", 5000);
  // The only lot, with no prices and no document. The cancels below must leave it exactly as it
  // is.
  shop_.exec("INSERT INTO lots(tenant_id, goods_id, qty, qty_left) VALUES (1, ?, 5000, 5000)", {phone});
  for (const char* type : {"sale", "supply", "pack"}) {
    SCOPED_TRACE(type);
    // Made directly in the posted state, never through the post route, so nothing moved. Its
    // cancel moves nothing back, for each of the three types.
    int64_t legacy = shop_.draft(type, {{phone, 2000, 100, 200}}, "cash", nullptr,
                                 std::string("klavor-d-") + type, "posted");
    // A payment inserted by hand, which the cancel removes all the same.
    shop_.exec("INSERT INTO payments(tenant_id, doc_id, ptype, sum, kind) VALUES (1, ?, 'in_cash', 400, 'doc')",
               {legacy});
    canceled(legacy);
    EXPECT_EQ(shop_.qty(phone), 5000);
    EXPECT_EQ(shop_.lots(phone), (std::vector<Lot>{{5000, 5000, 0, 0, 0, 0}}));
    EXPECT_TRUE(shop_.payments(legacy).empty());
    EXPECT_EQ(shop_.audits("doc_cancel", legacy), 1);
  }
}

TEST_F(PostingTest, CancelOfAPostedDocumentNeedsItsRight) {
  const int64_t phone = shop_.goods("Телефон", 1000);
  int64_t sellerID = srv_.addUser("seller", "sale");
  Client seller(srv_);
  seller.signInAs(sellerID);
  int64_t sale = shop_.draft("sale", {{phone, 1000, 0, 100}});
  shop_.exec("UPDATE documents SET user_id = ? WHERE id = ?", {sellerID, sale});
  // The seller may post its own sale with the sale right alone.
  EXPECT_EQ(messageOf(seller.post("/docs/" + std::to_string(sale) + "/post"), sale), "");
  Reply r = seller.post("/docs/" + std::to_string(sale) + "/cancel");
  // Cancelling a posted document needs more than the sale right, so the seller is refused and
  // nothing moves.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(shop_.state(sale), "posted");
  EXPECT_EQ(shop_.qty(phone), 0);

  // Cancelled once; a second cancel changes nothing and shows the page.
  canceled(sale);
  EXPECT_EQ(shop_.qty(phone), 1000);
  // The second cancel gives a plain redirect without a second reversal, lot or audit row.
  EXPECT_EQ(messageOf(cancel(sale), sale), "");
  EXPECT_EQ(shop_.qty(phone), 1000);
  EXPECT_EQ(shop_.lots(phone).size(), 1u);
  EXPECT_EQ(shop_.audits("doc_cancel", sale), 1);
}

// ---- refusals ----

TEST_F(PostingTest, RefusalsChangeNothing) {
  const int64_t phone = shop_.goods("Телефон", 1000, 100000);
  // An organisation with no name, which a buy-in still accepts.
  const int64_t org = shop_.person("org", "", "", "", 0);
  struct Case {
    const char* label;
    std::string type;
    int64_t person;  // 0: none
    std::string message;
  };
  const int64_t complete = shop_.person("individual", "Петров Пётр", "89123456789", "1", 1);
  // The phone "912 345 67 8" has nine digits, so only the phone is reported missing. A last
  // argument of 0 counts as no scan, while 1 or 2 pass.
  const Case cases[] = {
      {"supply without a supplier", "supply", 0, "Укажите поставщика или клиента"},
      {"buy-in without a seller", "purchase", 0, "Укажите поставщика или клиента"},
      {"empty private seller", "purchase", shop_.person("individual", "", "", "", 0),
       "Для скупки у физлица не хватает: ФИО, телефон, серия и номер паспорта, скан паспорта "
       "(кнопка «Сканировать паспорт» или загрузка файла)"},
      {"nine-digit phone", "purchase", shop_.person("individual", "Иванов", "912 345 67 8", "1", 1),
       "Для скупки у физлица не хватает: телефон"},
      {"blank name, no scan", "purchase", shop_.person("individual", "  ", "89123456789", "1", 0),
       "Для скупки у физлица не хватает: ФИО, скан паспорта (кнопка «Сканировать паспорт» или "
       "загрузка файла)"},
      {"no passport number", "purchase", shop_.person("individual", "Иванов", "89123456789", "", 2),
       "Для скупки у физлица не хватает: серия и номер паспорта"},
      {"an organisation is not checked", "purchase", org, ""},
      {"a complete seller", "purchase", complete, ""},
      {"a supply from a private person is not checked", "supply",
       shop_.person("individual", "", "", "", 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each draft pays by card and gets a person only when the case names one.
    int64_t d = shop_.draft(c.type, {{phone, 1000, 100, 200}}, "card",
                            c.person ? db::Arg(c.person) : db::Arg(nullptr));
    EXPECT_EQ(messageOf(post(d), d), c.message);
    // A refusal leaves the document a draft, and each accepted case posts.
    EXPECT_EQ(shop_.state(d), c.message.empty() ? "posted" : "draft");
  }
  // No lines.
  int64_t empty = shop_.draft("sale", {});
  EXPECT_EQ(messageOf(post(empty), empty), "Добавьте хотя бы один товар");
  EXPECT_EQ(shop_.state(empty), "draft");

  // Not a draft any more: the failure page.
  int64_t sale = shop_.draft("sale", {{phone, 1000, 0, 100}});
  posted(sale);
  const int64_t stock = shop_.qty(phone);
  // Posting again gives the failure page with status 400, not a redirect, and moves nothing.
  for (int i = 0; i < 2; ++i) {
    Reply r = post(sale);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("документ уже проведён"), std::string::npos);
  }
  canceled(sale);
  // A cancelled document cannot be posted again either, and the stock keeps the 1000 the cancel
  // gave back.
  Reply r = post(sale);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("документ уже проведён"), std::string::npos);
  EXPECT_EQ(shop_.qty(phone), stock + 1000);
  // Only the first posting wrote an audit row.
  EXPECT_EQ(shop_.audits("doc_post", sale), 1);
}

TEST_F(PostingTest, ARefusedPostingOpensNoShiftButAWriteoffOpensOne) {
  const int64_t phone = shop_.goods("Телефон", 1000);
  int64_t supply = shop_.draft("supply", {{phone, 1000, 100, 200}});
  // The supply is refused before any shift is opened.
  EXPECT_EQ(messageOf(post(supply), supply), "Укажите поставщика или клиента");
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM shifts"), 0);

  int64_t writeoff = shop_.draft("writeoff", {{phone, 1000, 100, 200}});
  // A writeoff moves no money, yet its posting still opens a shift.
  posted(writeoff);
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM shifts WHERE closed_at IS NULL"), 1);
}

TEST_F(PostingTest, SaleWhoseStockWentMeanwhileIsRefusedInsideTheTransaction) {
  // The check reads the stock inside the transaction, after earlier lines:
  // two lines of the same goods item together exceed the stock.
  const int64_t phone = shop_.goods("Телефон", 1500);
  int64_t sale = shop_.draft("sale", {{phone, 1000, 0, 100}, {phone, 1000, 0, 100}});
  // The first line leaves 500, shown as 0,5, when the second asks for 1000.
  EXPECT_EQ(messageOf(post(sale), sale), "Не хватает остатка: Телефон (есть 0,5)");
  // The first line's decrement is undone with the refusal.
  EXPECT_EQ(shop_.qty(phone), 1500);
  EXPECT_EQ(shop_.state(sale), "draft");
}

// ---- the fiscal register ----

class PostingKktTest : public PostingTest {
 protected:
  void SetUp() override {
    PostingTest::SetUp();
    // The shop prints on the fake register, the phone has 5000 in stock and the repair is a
    // service.
    shop_.registerOn(fake_);
    phone_ = shop_.goods("Телефон", 5000, 100000);
    repair_ = shop_.goods("Настройка", 0, 50000, 0, 1);
  }

  FakeKkt fake_;
  int64_t phone_ = 0;
  int64_t repair_ = 0;
};

TEST_F(PostingKktTest, SaleAndReturnPrintTheirReceiptsAndCancelsTheReverse) {
  // The fake's answer to sell is stored on the document under fiscal.
  fake_.on("sell", FakeKkt::ready({{"fiscalReceiptNumber", 7}, {"shiftNumber", 3}}));
  int64_t sale = shop_.draft("sale", {{phone_, 1500, 0, 9999}, {repair_, 1000, 0, 50000}});
  posted(sale);
  ASSERT_EQ(fake_.types(), (Types{"sell"}));
  json task = fake_.tasks()[0];
  // 1.5 × 99.99 + 1 × 500.00 = 649.985, and the receipt total is expected as 649.98.
  EXPECT_EQ(task["total"], 649.98);
  EXPECT_EQ(task["items"][1]["paymentObject"], "service");
  // The operator on the receipt is the signed-in user's name.
  EXPECT_EQ(task["operator"]["name"], "clerk");
  json stored = json::parse(shop_.text("SELECT fiscal FROM documents WHERE id = ?", {sale}));
  EXPECT_EQ(stored["kind"], "sell");
  EXPECT_EQ(stored["fiscalReceiptNumber"], 7);

  fake_.clearRecord();
  canceled(sale);
  EXPECT_EQ(fake_.types(), (Types{"sellReturn"}));
  // The reverse receipt repeats the sale's total.
  EXPECT_EQ(fake_.tasks()[0]["total"], 649.98);

  fake_.clearRecord();
  int64_t ret = shop_.draft("return", {{phone_, 1000, 0, 90000}}, "card");
  posted(ret);
  ASSERT_EQ(fake_.types(), (Types{"sellReturn"}));
  // A card return is paid electronically on the receipt.
  EXPECT_EQ(fake_.tasks()[0]["payments"][0]["type"], "electronically");
  fake_.clearRecord();
  canceled(ret);
  // Cancelling a return prints a sell receipt, the reverse of what its posting printed.
  EXPECT_EQ(fake_.types(), (Types{"sell"}));
}

TEST_F(PostingKktTest, OtherSettlementsAndTypesPrintNothing) {
  // A transfer settlement prints nothing, and neither does a writeoff.
  int64_t transfer = shop_.draft("sale", {{phone_, 1000, 0, 100}}, "transfer");
  posted(transfer);
  int64_t writeoff = shop_.draft("writeoff", {{phone_, 1000, 0, 100}});
  posted(writeoff);
  EXPECT_TRUE(fake_.types().empty());
  EXPECT_EQ(shop_.text("SELECT fiscal FROM documents WHERE id = ?", {transfer}), "");
  // No stored receipt: no reverse one either.
  canceled(transfer);
  EXPECT_TRUE(fake_.types().empty());
}

TEST_F(PostingKktTest, RegisterOffPrintsNothing) {
  // With the register mode empty, no request reaches the fake at all.
  ASSERT_TRUE(setSetting(srv_.db(), 1, "kkt_mode", ""));
  int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100}});
  posted(sale);
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(shop_.text("SELECT fiscal FROM documents WHERE id = ?", {sale}), "");
}

TEST_F(PostingKktTest, RefusedReceiptLeavesNothingButTheShift) {
  fake_.on("sell", FakeKkt::error(44, "Нет бумаги"));
  int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
  // The register's error text and code are passed on inside the refusal.
  EXPECT_EQ(messageOf(post(sale), sale), "Чек не пробит, документ не проведён: касса: Нет бумаги (код 44)");
  EXPECT_EQ(shop_.state(sale), "draft");
  EXPECT_EQ(shop_.qty(phone_), 5000);
  EXPECT_TRUE(shop_.lots(phone_).empty());
  EXPECT_TRUE(shop_.payments(sale).empty());
  EXPECT_EQ(shop_.audits("doc_post", sale), 0);
  // The whole posting is undone with the failed receipt: no audit, outbox row or posted_at.
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(shop_.text("SELECT posted_at IS NULL FROM documents WHERE id = ?", {sale}), "1");
  // The shift opened by the posting stays open.
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM shifts WHERE closed_at IS NULL"), 1);

  // No driver at all: the same, with the connection error.
  ASSERT_TRUE(setSetting(srv_.db(), 1, "kkt_url", "http://127.0.0.1:1"));
  std::string msg = messageOf(post(sale), sale);
  // Only the start of the message is fixed, since the connection error that follows can vary.
  EXPECT_EQ(msg.rfind("Чек не пробит, документ не проведён: нет связи с драйвером АТОЛ", 0), 0u) << msg;
  EXPECT_EQ(shop_.state(sale), "draft");
}

TEST_F(PostingKktTest, RefusedReverseReceiptLeavesTheDocumentPosted) {
  int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
  posted(sale);
  fake_.on("sellReturn", FakeKkt::error(44, "Нет бумаги"));
  // A failed reverse receipt undoes the cancel: the stock stays at 4000, the payment stays and no
  // audit row is written.
  EXPECT_EQ(messageOf(cancel(sale), sale),
            "Обратный чек не пробит, отмена не выполнена: касса: Нет бумаги (код 44)");
  EXPECT_EQ(shop_.state(sale), "posted");
  EXPECT_EQ(shop_.qty(phone_), 4000);
  EXPECT_EQ(shop_.payments(sale).size(), 1u);
  EXPECT_EQ(shop_.audits("doc_cancel", sale), 0);
}

}  // namespace
