/*
 * Checks the pricing and date rules of document lines as plain functions, then drives the document
 * pages through a signed-in client over a real test server and database. The rules cover the
 * whole-sale discount from the base price cut down to whole roubles, markup from the purchase
 * price rounded up, the discount range and role limit, the per-line limit against the base, and
 * strict calendar dates. The fixture writes goods, documents and lines straight into the database
 * with SQL, sends one page request as a given user, then reads the rows back and compares them.
 * Money is in kopecks and quantities in thousandths of a piece, so 1000 is one item. Most page
 * tests expect a redirect; a refusal comes back as a message in its Location, built with withMsg.
 */
#include "documents/lines.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/units.h"
#include "harness/harness.h"
#include "harness/text.h"

namespace {

using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

// The largest int64_t, used to show that the functions neither overflow nor wrap on extreme
// inputs.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A redirect with a message as the client reads its Location: percent
// escapes decoded, "+" left for the blanks.
using testing_zz::withMsg;

// ---- the pricing rules ----

TEST(WholeSaleDiscount, StartsFromTheBaseAndCutsToWholeRoubles) {
  struct Case {
    int64_t base, pct, want;
  };
  // pct is in hundredths of a percent (1000 is 10 %). The base times (10000 − pct) / 10000 is cut
  // down to whole roubles, except that 0 % gives the base back with its kopecks. For kMax at 10 %
  // the exact 8301034833169298227,8 is cut to …200 rather than wrapping.
  const Case cases[] = {
      {199900, 1000, 179900},  // 1 799,10 cut to 1 799,00
      {199900, 0, 199900},     // 0 gives the base back, kopecks and all
      {199950, 0, 199950},
      {100000, 1000, 90000},
      {100000, -500, 105000},  // a negative discount raises the price
      {199999, 1, 199900},     // 0,01 %: 1 999,78 → 1 999,00
      {150, 5000, 0},          // 0,75 cut to 0
      {100000, 9999, 0},       // 99,99 %: 0,10 → 0
      {kMax, 1000, 8301034833169298200},  // no overflow on the way
  };
  for (const Case& c : cases) {
    EXPECT_EQ(discountedPrice(c.base, c.pct), c.want) << c.base << " " << c.pct;
  }
}

TEST(MarkupPricing, RoundsUpToWholeRoubles) {
  struct Case {
    int64_t purchase, pct, want;
  };
  // Unlike the discount, the result is rounded up to whole roubles even at 0 %, so one kopeck
  // becomes 100. Past the int64_t range it saturates at kMax.
  const Case cases[] = {
      {99999, 3000, 130000},   // 999,99 + 30 % = 1 299,98 → 1 300,00
      {100000, 3000, 130000},  // 1 000,00 + 30 % exactly
      {100001, 3000, 130100},  // 1 300,013 → 1 301,00
      {100000, 0, 100000},
      {1, 0, 100},  // a kopeck rounds up to a rouble
      {50000, 5000, 75000},
      {100000, 100000, 1100000},  // 1000 %
      {kMax / 2, 100000, kMax},  // beyond the range saturates, never wraps
  };
  for (const Case& c : cases) {
    EXPECT_EQ(markedUpPrice(c.purchase, c.pct), c.want) << c.purchase << " " << c.pct;
  }
}

TEST(WholeSaleDiscount, RangeRightAndRoleLimit) {
  const std::string range =
      "Скидка — от 0 до 99 % (отрицательная — только с правом «Отрицательная скидка»)";
  struct Case {
    int64_t pct;
    bool negativeAllowed;
    int64_t maxDiscount;
    std::string want;  // "" when allowed
  };
  // The discount may run from 0 to 99,99 % (9999); 100 % and anything from −100 % down are outside
  // the range even with the right. A negative discount needs the right and is never held to the
  // role limit, whole percents compared against hundredths: 1001 exceeds a 10 % limit.
  const Case cases[] = {
      {1000, false, 10, ""},
      {1001, false, 10, "Ваша роль даёт скидку не больше 10 %"},
      {-500, false, 10, range},
      {-500, true, 10, ""},  // a markup never meets the limit
      {-9999, true, 0, ""},
      {-10000, true, 100, range},
      {9999, false, 100, ""},
      {10000, false, 100, range},
      {0, false, 0, ""},
      {1, false, 0, "Ваша роль даёт скидку не больше 0 %"},
      {kMax, true, kMax, range},
      {500, false, kMax, ""},  // a huge limit does not overflow
  };
  for (const Case& c : cases) {
    auto got = discountRefusal(c.pct, c.negativeAllowed, c.maxDiscount);
    EXPECT_EQ(got.value_or(""), c.want) << c.pct << " " << c.negativeAllowed << " " << c.maxDiscount;
  }
}

TEST(LineDiscount, APriceBelowTheBaseByMoreThanTheRoleLimitIsRefused) {
  const std::string five = "Ваша роль даёт скидку не больше 5 %";
  struct Case {
    int64_t base, retail, maxDiscount;
    std::string want;  // "" when allowed
  };
  // A retail price may sit below the base by at most the role's whole-percent limit, counted to
  // the kopeck: 5 % off 1 999,99 is 1 899,9905, so 1 899,99 passes and 1 899,98 does not. A zero
  // base always passes, and a kMax base with a 99 % limit still refuses retail 0 without overflow.
  const Case cases[] = {
      {100000, 95000, 5, ""},
      {100000, 94999, 5, five},
      {100000, 90000, 5, five},
      {199999, 189999, 5, ""},  // 5 % off 1 999,99 rounded to the kopeck, as the dialog does
      {199999, 189998, 5, five},
      {100000, 120000, 5, ""},  // a price above the base is no discount
      {100000, 100000, 0, ""},
      {100000, 99999, 0, "Ваша роль даёт скидку не больше 0 %"},
      {100000, 90000, -5, "Ваша роль даёт скидку не больше -5 %"},
      {100000, 0, 100, ""},  // a limit of 100 % lets every price pass
      {100000, 0, kMax, ""},
      {0, 0, 0, ""},  // a gift has nothing to be discounted from
      {kMax, 0, 99, "Ваша роль даёт скидку не больше 99 %"},
  };
  for (const Case& c : cases) {
    auto got = linePriceRefusal(c.base, c.retail, c.maxDiscount);
    EXPECT_EQ(got.value_or(""), c.want) << c.base << " " << c.retail << " " << c.maxDiscount;
  }
}

TEST(MarkupPricing, TypedMarkupFromZeroToAThousandPercent) {
  // A typed markup passes from 0 to 100000, that is 0 to 1000 %, inclusive at both ends.
  for (int64_t pct : {int64_t{0}, int64_t{3000}, int64_t{100000}}) EXPECT_TRUE(markupAllowed(pct)) << pct;
  for (int64_t pct : {int64_t{-1}, int64_t{100001}, kMax}) EXPECT_FALSE(markupAllowed(pct)) << pct;
}

TEST(DocumentDates, OnlyRealCalendarDates) {
  // A date must be exactly YYYY-MM-DD and a real day: 2000 was a leap year and 1900 was not, year
  // 0000 is refused, and so is any trailing character.
  for (const char* ok : {"2024-05-01", "2024-02-29", "2000-02-29", "2023-12-31", "0001-01-01"}) {
    EXPECT_TRUE(isDocDate(ok)) << ok;
  }
  for (const char* bad : {"", "2024-5-1", "2023-02-29", "1900-02-29", "2024-13-01", "2024-00-10",
                          "2024-04-31", "2024-01-00", "0000-01-01", "2024/05/01", "2024-05-01 ",
                          "2024-05-0x", "01.05.2024", "'); DROP"}) {
    EXPECT_FALSE(isDocDate(bad)) << bad;
  }
}

// ---- the pages, over the real server and database ----

class LinesTest : public ::testing::Test {
 protected:
  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  int64_t scalar(const std::string& sql, db::Args args = {}) { return srv_.scalar(sql, std::move(args)); }
  std::string text(const std::string& sql, db::Args args = {}) { return srv_.text(sql, std::move(args)); }

  // Each goods row gets a random uuid in tenant 1; the defaults give a purchase price of 0, ten
  // items in stock and no markup group.
  int64_t goods(const std::string& name, int64_t price, int64_t purchase = 0, int64_t qty = 10000,
                db::Arg group = nullptr) {
    return exec(
        "INSERT INTO goods(uuid, tenant_id, name, price, purchase, qty, markup_group_id) "
        "VALUES (lower(hex(randomblob(16))), 1, ?, ?, ?, ?, ?)",
        {name, price, purchase, qty, group});
  }
  // The number is one past the largest in the table across all types, and the date is fixed at
  // 2024-05-01, which the date test expects to find unchanged after a refused edit.
  int64_t document(const std::string& type, int64_t author, const std::string& state = "draft") {
    return exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, "
        "deal_kind, settlement) VALUES (lower(hex(randomblob(16))), 1, 1, ?, "
        "(SELECT coalesce(max(number), 0) + 1 FROM documents), '2024-05-01', ?, ?, '', 'cash')",
        {type, state, author});
  }
  // `base` may be nullptr to store a line with no base price; sort continues after the document's
  // largest, so lines read back in insertion order.
  int64_t line(int64_t docID, int64_t goodsID, int64_t qty, int64_t purchase, int64_t retail,
               db::Arg base) {
    return exec(
        "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
        "VALUES (?, ?, ?, ?, ?, ?, (SELECT coalesce(max(sort), 0) + 1 FROM document_lines "
        "WHERE doc_id = ?))",
        {docID, goodsID, qty, purchase, retail, base, docID});
  }
  struct Line {
    int64_t goods, qty, purchase, retail, base;
  };
  // A NULL base_price reads as −1, since Line holds plain integers.
  std::vector<Line> lines(int64_t docID) {
    std::vector<Line> out;
    auto rows = srv_.db().query(
        "SELECT goods_id, qty, purchase, retail, coalesce(base_price, -1) FROM document_lines "
        "WHERE doc_id = ? ORDER BY sort, id",
        {docID});
    EXPECT_TRUE(rows) << rows.error();
    if (rows) {
      for (const db::Row& r : *rows) out.push_back({r.i(0), r.i(1), r.i(2), r.i(3), r.i(4)});
    }
    return out;
  }
  // If the document row is missing, the expectation fails and {0, 0} comes back so the caller can
  // carry on.
  std::pair<int64_t, int64_t> totals(int64_t docID) {
    auto r = srv_.db().queryRow("SELECT sum, sum_purchase FROM documents WHERE id = ?", {docID});
    EXPECT_TRUE(r && *r);
    return r && *r ? std::pair{(*r)->i(0), (*r)->i(1)} : std::pair<int64_t, int64_t>{};
  }
  // A signed-in user holding exactly these rights, with a role limit.
  int64_t user(const std::string& login, const std::string& perms, int64_t maxDiscount = 0) {
    int64_t id = srv_.addUser(login, perms);
    exec("UPDATE roles SET max_discount = ? WHERE id = (SELECT role_id FROM users WHERE id = ?)",
         {maxDiscount, id});
    return id;
  }
  Client as(int64_t userID) {
    Client c(srv_);
    c.signInAs(userID);
    return c;
  }
  static std::string page(int64_t docID) { return "/docs/" + std::to_string(docID); }
  // Loads the document as the app sees it in tenant 1, for tests that call addLine directly rather
  // than through a page.
  Doc draftOf(int64_t docID) {
    auto d = doc(srv_.app(), 1, docID);
    EXPECT_TRUE(d) << d.error();
    return d ? *d : Doc{};
  }

  TestServer srv_;
};

TEST_F(LinesTest, AddingGoodsAlreadyOnTheDocumentAddsToItsLineAtItsPrice) {
  int64_t seller = user("seller", "sale", 50);
  int64_t cable = goods("Кабель", 50000, 20000);
  int64_t d = document("sale", seller);
  Client c = as(seller);
  // "450,00" is read with a decimal comma as 45000 kopecks, 10 % under the 500,00 catalogue price
  // and within the seller's 50 %.
  Reply r = c.get(page(d) + "?add=" + std::to_string(cable) + "&qty=2&retail=450,00");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), page(d));
  // The second add names the same goods, so it merges into the first line: 2 + 1,5 = 3,5 items,
  // with the 300 it carries ignored.
  c.get(page(d) + "?add=" + std::to_string(cable) + "&qty=1,5&retail=300");
  auto got = lines(d);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].qty, 3500);
  EXPECT_EQ(got[0].retail, 45000);  // the first price stays
  EXPECT_EQ(got[0].purchase, 20000);
  EXPECT_EQ(got[0].base, 50000);    // the catalogue price when the line was made
  // 450,00 × 3,5 gives 157500 at retail, and the 200,00 purchase × 3,5 gives 70000.
  EXPECT_EQ(totals(d), (std::pair<int64_t, int64_t>{157500, 70000}));
}

TEST_F(LinesTest, AnInventoryGivesEveryAddALineOfItsOwn) {
  int64_t boss = user("boss", "inventory");
  int64_t cable = goods("Кабель", 50000);
  Doc inv = draftOf(document("inventory", boss));
  // −1 for both prices leaves them to be filled in; on an inventory the same goods added twice
  // makes two lines, numbered 1 and 2 by sort.
  ASSERT_TRUE(addLine(srv_.app(), inv, cable, 1000, -1, -1));
  ASSERT_TRUE(addLine(srv_.app(), inv, cable, 1000, -1, -1));
  auto got = lines(inv.ID);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(scalar("SELECT max(sort) FROM document_lines WHERE doc_id = ?", {inv.ID}), 2);
}

TEST_F(LinesTest, ATemplateKitAddsItsPartsScaledAtCataloguePrices) {
  int64_t seller = user("seller", "sale,sample");
  int64_t a = goods("Телефон", 1000000, 600000);
  int64_t b = goods("Плёнка", 50000, 10000);
  int64_t tpl = document("sample", seller, "posted");
  // The template lines carry purchase 1 and retail 999, which the sale must not take: the parts
  // come at catalogue prices.
  line(tpl, a, 1000, 1, 999, nullptr);
  line(tpl, b, 500, 1, 999, nullptr);
  int64_t kit = exec(
      "INSERT INTO goods(uuid, tenant_id, name, price, qty, kit, kit_doc, service) "
      "VALUES ('kit-s', 1, 'ШАБЛОН ТОВАРОВ №1', 0, 0, 'sample', ?, 1)",
      {tpl});
  int64_t d = document("sale", seller);
  // qty=2 scales each template line: 1000 × 2 = 2000 phones' worth and 500 × 2 = 1000 of the film.
  as(seller).get(page(d) + "?add=" + std::to_string(kit) + "&qty=2");
  auto got = lines(d);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].goods, a);
  EXPECT_EQ(got[0].qty, 2000);
  EXPECT_EQ(got[0].retail, 1000000);
  EXPECT_EQ(got[0].purchase, 600000);
  EXPECT_EQ(got[1].goods, b);
  EXPECT_EQ(got[1].qty, 1000);
  EXPECT_EQ(got[1].retail, 50000);
}

TEST_F(LinesTest, APackedKitIsItselfOnASupplyAndItsPartsOnASale) {
  int64_t boss = user("boss", "sale,supply,pack");
  int64_t a = goods("Ноутбук", 3000000, 2000000, 0);
  int64_t b = goods("Мышь", 100000, 50000, 0);
  int64_t pack = document("pack", boss, "posted");
  line(pack, a, 1000, 2000000, 2900000, 3000000);
  line(pack, b, 1000, 50000, 90000, 100000);
  int64_t kit = exec(
      "INSERT INTO goods(uuid, tenant_id, name, price, purchase, qty, kit, kit_doc) "
      "VALUES ('kit-p', 1, 'КОМПЛЕКТ ТОВАРОВ №1', 2990000, 2050000, 1000, 'pack', ?)",
      {pack});
  Client c = as(boss);

  int64_t supply = document("supply", boss);
  // On a supply the kit goes on as one line of its own goods id.
  c.get(page(supply) + "?add=" + std::to_string(kit));
  auto got = lines(supply);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].goods, kit);

  int64_t sale = document("sale", boss);
  // On a sale the kit is replaced by its parts at the pack document's quantities and prices (1
  // laptop at 29 000,00), not at the 5 asked for.
  c.get(page(sale) + "?add=" + std::to_string(kit) + "&qty=5");
  got = lines(sale);
  ASSERT_EQ(got.size(), 2u) << "the parts of the kit, at the kit's quantities and prices";
  EXPECT_EQ(got[0].goods, a);
  EXPECT_EQ(got[0].qty, 1000);
  EXPECT_EQ(got[0].retail, 2900000);
  EXPECT_EQ(got[1].goods, b);
  EXPECT_EQ(got[1].retail, 90000);
  EXPECT_EQ(scalar("SELECT qty FROM goods WHERE id = ?", {a}), 1000) << "parts back in stock";
}

TEST_F(LinesTest, ALineEditOnADocumentPostedMeanwhileChangesNothing) {
  int64_t seller = user("seller", "sale");
  int64_t cable = goods("Кабель", 50000);
  Doc d = draftOf(document("sale", seller));
  // The Doc held in memory still says draft, so addLine has to notice the posted state itself and
  // answer Conflict.
  exec("UPDATE documents SET state = 'posted' WHERE id = ?", {d.ID});  // posted by another page
  Status st = addLine(srv_.app(), d, cable, 1000, -1, -1);
  EXPECT_TRUE(st.is(ErrorKind::Conflict)) << st.error();
  EXPECT_TRUE(lines(d.ID).empty());
}

TEST_F(LinesTest, HugeOrNegativeQuantitiesAndPricesAreRefused) {
  int64_t seller = user("seller", "sale,see_purchase");
  int64_t cable = goods("Кабель", 50000);
  Doc d = draftOf(document("sale", seller));
  App& app = srv_.app();
  // Above kMaxLineQty, a negative quantity, retail above kMaxLinePrice and a kMax purchase price
  // are each refused as Invalid before any row is written.
  EXPECT_TRUE(addLine(app, d, cable, kMaxLineQty + 1, -1, -1).is(ErrorKind::Invalid));
  EXPECT_TRUE(addLine(app, d, cable, -1000, -1, -1).is(ErrorKind::Invalid));
  EXPECT_TRUE(addLine(app, d, cable, 1000, kMaxLinePrice + 1, -1).is(ErrorKind::Invalid));
  EXPECT_TRUE(addLine(app, d, cable, 1000, -1, kMax).is(ErrorKind::Invalid));
  EXPECT_TRUE(lines(d.ID).empty());
  // Merging may not push a line past the limit either.
  ASSERT_TRUE(addLine(app, d, cable, kMaxLineQty, -1, -1));
  EXPECT_TRUE(addLine(app, d, cable, 1, -1, -1).is(ErrorKind::Invalid));
  EXPECT_EQ(lines(d.ID)[0].qty, kMaxLineQty);

  Client c = as(seller);
  // A quantity of 1e30 cannot be stored at all, so the line form answers 400 instead of a
  // redirect.
  Reply r = c.post(page(d.ID) + "/line",
                   {{"goods_id", std::to_string(cable)}, {"qty", "1e30"}, {"retail", "5"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("строка"), std::string::npos);
}

TEST_F(LinesTest, TheLineFormAddsGoodsWithTypedPrices) {
  int64_t clerk = user("clerk", "supply");
  int64_t cable = goods("Кабель", 50000, 20000);
  int64_t d = document("supply", clerk);
  Client c = as(clerk);
  // "3" reads as 3000, and "600" as 60000 kopecks without a decimal part.
  Reply r = c.post(page(d) + "/line", {{"goods_id", std::to_string(cable)},
                                       {"qty", "3"},
                                       {"purchase", "1,00"},
                                       {"retail", "600"}});
  EXPECT_EQ(r.status, 302);
  auto got = lines(d);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].qty, 3000);
  EXPECT_EQ(got[0].purchase, 20000) << "a purchase price needs see_purchase";
  EXPECT_EQ(got[0].retail, 60000);
  // An unknown goods id is a 400, while a form with no goods at all is taken as nothing to add and
  // redirects.
  EXPECT_EQ(c.post(page(d) + "/line", {{"goods_id", "987654"}}).status, 400);
  EXPECT_EQ(c.post(page(d) + "/line", {}).status, 302);  // no goods: nothing to add
}

TEST_F(LinesTest, TheHeadFormSavesQuantitiesPricesAndTotals) {
  int64_t keeper = user("keeper", "supply,see_purchase");
  int64_t a = goods("Кабель", 50000);
  int64_t b = goods("Чехол", 30000);
  int64_t cc = goods("Плёнка", 10000);
  int64_t d = document("supply", keeper);
  int64_t la = line(d, a, 1000, 10000, 50000, 50000);
  int64_t lb = line(d, b, 1000, 10000, 30000, 30000);
  int64_t lc = line(d, cc, 1000, 10000, 10000, 10000);
  int64_t other = document("supply", keeper);
  int64_t foreign = line(other, a, 1000, 1, 1, 1);

  Client c = as(keeper);
  // Repeated line_id, line_qty, line_purchase and line_retail fields are paired by position; a
  // line of another document sent in the same form is ignored.
  Reply r = c.post(page(d) + "/head",
                   {{"comment", "привоз"},
                    {"line_id", std::to_string(la)}, {"line_qty", "0"},  // 0 is one piece
                    {"line_purchase", "200,50"}, {"line_retail", "-5"},  // negative keeps
                    {"line_id", std::to_string(lb)}, {"line_qty", "2,5"},
                    {"line_purchase", "abc"}, {"line_retail", "350"},  // not a number keeps
                    {"line_id", std::to_string(lc)}, {"line_qty", ""},
                    {"line_purchase", ""}, {"line_retail", "0"},
                    {"line_id", std::to_string(foreign)}, {"line_qty", "9"},
                    {"line_purchase", "9"}, {"line_retail", "9"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), page(d));
  auto got = lines(d);
  ASSERT_EQ(got.size(), 3u);
  // Qty "0" is saved as one piece; the empty qty of the third line leaves its 1000; retail −5 and
  // purchase "abc" keep the old values, while retail "0" is saved as 0.
  EXPECT_EQ(got[0].qty, 1000);
  EXPECT_EQ(got[0].purchase, 20050);
  EXPECT_EQ(got[0].retail, 50000);
  EXPECT_EQ(got[1].qty, 2500);
  EXPECT_EQ(got[1].purchase, 10000);
  EXPECT_EQ(got[1].retail, 35000);
  EXPECT_EQ(got[2].qty, 1000);
  EXPECT_EQ(got[2].retail, 0);
  EXPECT_EQ(lines(other)[0].qty, 1000) << "a line of another document";
  EXPECT_EQ(text("SELECT comment FROM documents WHERE id = ?", {d}), "привоз");
  // 500 + 875 + 0 at retail; 200,50 + 250 + 100 at purchase
  EXPECT_EQ(totals(d), (std::pair<int64_t, int64_t>{50000 + 87500, 20050 + 25000 + 10000}));
}

TEST_F(LinesTest, PurchasePricesChangeOnlyWithTheRightToSeeThem) {
  int64_t clerk = user("clerk", "supply");
  int64_t a = goods("Кабель", 50000);
  int64_t d = document("supply", clerk);
  int64_t la = line(d, a, 1000, 10000, 50000, 50000);
  // Without see_purchase the typed purchase price is dropped and the line keeps 100,00.
  as(clerk).post(page(d) + "/head",
                 {{"line_id", std::to_string(la)}, {"line_qty", "1"}, {"line_purchase", "1"}});
  EXPECT_EQ(lines(d)[0].purchase, 10000);
}

TEST_F(LinesTest, ANumberOutOfRangeKeepsItsValueAndSaysSo) {
  int64_t keeper = user("keeper", "purchase");
  int64_t a = goods("Телефон", 500000);
  int64_t d = document("purchase", keeper);
  int64_t la = line(d, a, 1000, 100000, 500000, 500000);
  Client c = as(keeper);
  // Each value is out of range: a quantity past the line limit, a price of 1e15 and a negative
  // pledge sum. The whole form is refused with one message, nothing changes, and "then=post" does
  // not post.
  Reply r = c.post(page(d) + "/head", {{"line_id", std::to_string(la)},
                                       {"line_qty", "1000000000001"},
                                       {"line_retail", "1e15"},
                                       {"pledge_sum", "-5"},
                                       {"then", "post"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(),
            withMsg(page(d), "Число вне допустимых пределов"));
  EXPECT_EQ(lines(d)[0].qty, 1000);
  EXPECT_EQ(lines(d)[0].retail, 500000);
  EXPECT_EQ(text("SELECT state FROM documents WHERE id = ?", {d}), "draft") << "nothing posted";
}

TEST_F(LinesTest, ASaleAboveTheCataloguePriceNeedsTheRight) {
  int64_t seller = user("seller", "sale", 20);
  int64_t chief = user("chief", "sale,neg_discount", 20);
  int64_t a = goods("Кабель", 50000);
  // With a 20 % limit both users may lower 300,00 to 250,00 (16,7 % off), but only the chief, who
  // has neg_discount, may raise 500,00 to 700,00; the seller's line keeps 500,00.
  for (auto [who, want] : {std::pair{seller, int64_t{50000}}, {chief, int64_t{70000}}}) {
    int64_t d = document("sale", who);
    int64_t la = line(d, a, 1000, 0, 50000, 50000);
    int64_t lower = line(d, goods("Чехол", 30000), 1000, 0, 30000, 30000);
    as(who).post(page(d) + "/head", {{"line_id", std::to_string(la)}, {"line_qty", "1"},
                                     {"line_retail", "700"},
                                     {"line_id", std::to_string(lower)}, {"line_qty", "1"},
                                     {"line_retail", "250"}});
    auto got = lines(d);
    EXPECT_EQ(got[0].retail, want) << who;
    EXPECT_EQ(got[1].retail, 25000) << "lowering a price within the role's limit";
  }
}

TEST_F(LinesTest, SettlementNeedsTheRightOfItsKind) {
  struct Case {
    std::string perms, stored, sent, want;
  };
  // A form without the settlement select keeps the stored value; cash is always accepted, card
  // needs pay_card, debt needs pay_debt, and barter is refused here, leaving the stored cash.
  const Case cases[] = {
      {"sale", "card", "", "card"},          // a form without the select keeps it
      {"sale", "card", "card", "card"},      // kept, not refused
      {"sale", "card", "cash", "cash"},      // cash is always allowed
      {"sale", "cash", "card", "cash"},      // card needs pay_card
      {"sale,pay_card", "cash", "card", "card"},
      {"sale,pay_debt", "cash", "debt", "debt"},
      {"sale", "cash", "barter", "cash"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs its own user, since the rights differ; a counter keeps the logins apart.
    int64_t who = user("u" + std::to_string(n++), c.perms);
    int64_t d = document("sale", who);
    exec("UPDATE documents SET settlement = ? WHERE id = ?", {c.stored, d});
    Fields f;
    if (!c.sent.empty()) f.push_back({"settlement", c.sent});
    as(who).post(page(d) + "/head", f);
    EXPECT_EQ(text("SELECT settlement FROM documents WHERE id = ?", {d}), c.want)
        << c.perms << " " << c.stored << " → " << c.sent;
  }
}

TEST_F(LinesTest, TheDateChangesOnlyToARealDateAndWithTheRight) {
  int64_t clerk = user("clerk", "sale");
  int64_t boss = user("boss", "sale,edit_date");
  struct Case {
    int64_t who;
    std::string sent, want;
  };
  // Only edit_date lets the date change, and only to a real YYYY-MM-DD; 2024-02-30, a dotted date
  // and an empty field all leave 2024-05-01.
  const Case cases[] = {
      {boss, "2024-06-15", "2024-06-15"}, {boss, "2024-02-30", "2024-05-01"},
      {boss, "15.06.2024", "2024-05-01"}, {boss, "", "2024-05-01"},
      {clerk, "2024-06-15", "2024-05-01"},
  };
  for (const Case& c : cases) {
    int64_t d = document("sale", c.who);
    as(c.who).post(page(d) + "/head", {{"ddate", c.sent}});
    EXPECT_EQ(text("SELECT ddate FROM documents WHERE id = ?", {d}), c.want) << c.who << " " << c.sent;
  }
}

TEST_F(LinesTest, ACounterpartyIdTakesOnlyALiveOneOfTheShop) {
  int64_t keeper = user("keeper", "supply");
  int64_t live = exec("INSERT INTO persons(uuid, tenant_id, kind, short_name) VALUES ('a', 1, 'org', 'ООО Ромашка')");
  int64_t gone =
      exec("INSERT INTO persons(uuid, tenant_id, kind, short_name, deleted) VALUES ('b', 1, 'org', 'Старый', 1)");
  int64_t stranger = exec("INSERT INTO persons(uuid, tenant_id, kind, short_name) VALUES ('c', 2, 'org', 'Чужой')");
  int64_t d = document("supply", keeper);
  Client c = as(keeper);
  c.post(page(d) + "/head", {{"person_id", std::to_string(live)}});
  EXPECT_EQ(scalar("SELECT person_id FROM documents WHERE id = ?", {d}), live);
  // A deleted person, a person of tenant 2 and an id with no row each leave the counterparty
  // already set.
  for (int64_t bad : {gone, stranger, int64_t{987654}}) {
    c.post(page(d) + "/head", {{"person_id", std::to_string(bad)}});
    EXPECT_EQ(scalar("SELECT person_id FROM documents WHERE id = ?", {d}), live) << bad;
  }
}

TEST_F(LinesTest, DealKindIsAKnownKindOrEmpty) {
  int64_t keeper = user("keeper", "purchase");
  int64_t d = document("purchase", keeper);
  Client c = as(keeper);
  struct Step {
    std::string sent, want;
  };
  // The steps run in order on one document: "pledge" is taken, "gift" and "<b>" are refused and
  // keep it, and a form without deal_kind clears it to empty.
  for (const Step& s : {Step{"pledge", "pledge"}, Step{"gift", "pledge"},
                        Step{"<b>", "pledge"}, Step{"", ""}}) {
    Fields f;
    if (!s.sent.empty()) f.push_back({"deal_kind", s.sent});
    f.push_back({"pledge_until", "2024-07-01"});
    f.push_back({"pledge_sum", "1 500,50"});
    c.post(page(d) + "/head", f);
    EXPECT_EQ(text("SELECT deal_kind FROM documents WHERE id = ?", {d}), s.want) << s.sent;
  }
  EXPECT_EQ(text("SELECT pledge_until FROM documents WHERE id = ?", {d}), "2024-07-01");
  // "1 500,50", with a space and a decimal comma, is stored as 150050 kopecks.
  EXPECT_EQ(scalar("SELECT pledge_sum FROM documents WHERE id = ?", {d}), 150050);
}

TEST_F(LinesTest, NothingChangesOnADocumentThatIsNoDraft) {
  int64_t boss = user("boss", "sale,supply,see_purchase,neg_discount", 100);
  int64_t a = goods("Кабель", 50000);
  for (const char* state : {"posted", "canceled"}) {
    SCOPED_TRACE(state);
    int64_t d = document("sale", boss, state);
    int64_t la = line(d, a, 1000, 100, 50000, 50000);
    Client c = as(boss);
    // On a posted or cancelled document the head and line forms answer 400 with the "already
    // posted" text.
    for (const char* path : {"/head", "/line"}) {
      Reply r = c.post(page(d) + path, {{"line_id", std::to_string(la)}, {"line_qty", "5"},
                                        {"goods_id", std::to_string(a)}});
      EXPECT_EQ(r.status, 400) << path;
      EXPECT_NE(r.body.find("документ уже проведён"), std::string::npos) << path;
    }
    // Deleting a line and the whole-sale discount instead redirect back to the page without a
    // message, and change nothing.
    for (const std::string& path :
         {"/line/" + std::to_string(la) + "/delete", std::string("/discount")}) {
      Reply r = c.post(page(d) + path, {{"pct", "10"}});
      EXPECT_EQ(r.status, 302) << path;
      EXPECT_EQ(r.location(), page(d)) << path;
    }
    int64_t s = document("supply", boss, state);
    line(s, a, 1000, 100, 50000, 50000);
    // Markup pricing on a supply that is no draft also redirects and leaves the retail price at
    // 500,00.
    EXPECT_EQ(c.post(page(s) + "/rate", {{"pct", "30"}}).status, 302);
    EXPECT_EQ(lines(s)[0].retail, 50000);
    auto got = lines(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].qty, 1000);
    EXPECT_EQ(got[0].retail, 50000);
  }
}

TEST_F(LinesTest, LinePagesCheckTheDocumentsRights) {
  int64_t seller = user("seller", "sale");
  int64_t other = user("other", "sale");
  int64_t keeper = user("keeper", "supply");
  int64_t a = goods("Кабель", 50000);
  int64_t d = document("sale", seller);
  int64_t la = line(d, a, 1000, 0, 50000, 50000);
  // `other` may sell but lacks others_docs, and `keeper` has no sale right, so each of the five
  // line pages answers 403 for both.
  for (int64_t who : {other, keeper}) {
    Client c = as(who);
    for (const std::string& path : {std::string("/head"), std::string("/line"),
                                   "/line/" + std::to_string(la) + "/delete",
                                   std::string("/discount"), std::string("/rate")}) {
      Reply r = c.post(page(d) + path, {{"line_id", std::to_string(la)}, {"line_qty", "5"},
                                        {"goods_id", std::to_string(a)}, {"pct", "10"}});
      EXPECT_EQ(r.status, 403) << who << path;
    }
  }
  EXPECT_EQ(lines(d).size(), 1u);
  EXPECT_EQ(lines(d)[0].qty, 1000);
}

TEST_F(LinesTest, DeletingALineRecomputesTheTotals) {
  int64_t seller = user("seller", "sale");
  int64_t d = document("sale", seller);
  int64_t la = line(d, goods("Кабель", 50000), 1000, 0, 50000, 50000);
  int64_t lb = line(d, goods("Чехол", 30000), 2000, 0, 30000, 30000);
  int64_t other = document("sale", seller);
  int64_t foreign = line(other, goods("Плёнка", 100), 1000, 0, 100, 100);
  Client c = as(seller);
  EXPECT_EQ(c.post(page(d) + "/line/" + std::to_string(la) + "/delete").status, 302);
  // A line id of another document, sent through this document's path, is not deleted.
  c.post(page(d) + "/line/" + std::to_string(foreign) + "/delete");
  EXPECT_EQ(lines(d).size(), 1u);
  EXPECT_EQ(lines(other).size(), 1u) << "a line of another document stays";
  // Only the second line is left: 2 items × 300,00 = 60000.
  EXPECT_EQ(totals(d).first, 60000);
  c.post(page(d) + "/line/" + std::to_string(lb) + "/delete");
  EXPECT_EQ(totals(d), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(LinesTest, AWholeSaleDiscountFollowsTheRoleAndNeverCompounds) {
  int64_t seller = user("seller", "sale", 10);
  int64_t chief = user("chief", "sale,neg_discount,others_docs", 10);
  int64_t a = goods("Телефон", 199900);
  int64_t b = goods("Чехол", 50000);
  const std::string limit = "Ваша роль даёт скидку не больше 10 %";
  const std::string range =
      "Скидка — от 0 до 99 % (отрицательная — только с правом «Отрицательная скидка»)";
  struct Step {
    int64_t who;
    std::string pct, msg;
    int64_t wantA, wantB;
  };
  // The steps run in order on one sale; each percent applies to the base, not the last price, so 5
  // % after 10 % gives 1 899,05 cut to 1 899,00. A refused step leaves the prices of the step
  // before. 100 % is outside the 0 to 99,99 % range even for the chief.
  const Step steps[] = {
      {seller, "10", "", 179900, 45000},
      {seller, "5", "", 189900, 47500},  // from the base, not from the last price
      {seller, "10,01", limit, 189900, 47500},
      {seller, "-5", range, 189900, 47500},
      {chief, "-5", "", 209800, 52500},  // 2 098,95 cut to whole roubles
      {chief, "100", range, 209800, 52500},
      {seller, "0", "", 199900, 50000},
      {seller, "", "", 199900, 50000},  // empty reads 0
  };
  int64_t d = document("sale", seller);
  line(d, a, 1000, 0, 199900, 199900);
  line(d, b, 2000, 0, 50000, 50000);
  for (const Step& s : steps) {
    Reply r = as(s.who).post(page(d) + "/discount", {{"pct", s.pct}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), s.msg.empty() ? page(d) : withMsg(page(d), s.msg)) << s.pct;
    auto got = lines(d);
    EXPECT_EQ(got[0].retail, s.wantA) << s.pct;
    EXPECT_EQ(got[1].retail, s.wantB) << s.pct;
    // The second goods line holds 2 items, so its price counts twice in the total.
    EXPECT_EQ(totals(d).first, s.wantA + 2 * s.wantB) << s.pct;
  }
}

// Every way a price reaches a sale line keeps to the role's limit, with the
// whole-sale discount's message: the add dialog (its % or a typed price),
// the line form and the head form's prices.
TEST_F(LinesTest, ASellersDiscountLimitHoldsForEveryWayAPriceReachesASaleLine) {
  struct Who {
    int64_t id, limit;
  };
  // Three roles with limits of 5 %, 0 % and 100 %, none with neg_discount, so every price above
  // the catalogue's 1 000,00 is refused.
  const Who five{user("five", "sale,return", 5), 5};
  const Who none{user("none", "sale,return", 0), 0};
  const Who full{user("full", "sale,return", 100), 100};
  const int64_t phone = goods("Телефон", 100000);
  auto limitText = [](int64_t limit) {
    return "Ваша роль даёт скидку не больше " + std::to_string(limit) + " %";
  };
  enum class Way { Dialog, LineForm, Head, HeadThenPost };
  struct Case {
    Who who;
    Way way;
    std::string price;
    bool refused;
    std::string type = "sale";
    std::string message = {};  // the refusal when it is not the limit's
  };
  const std::string aboveBase =
      "Цена «Телефон» выше базовой 1 000,00 ₽ — только с правом «Отрицательная скидка»";
  const Case cases[] = {
      {five, Way::Dialog, "900,00", true},  // the dialog's 10 %
      {five, Way::Dialog, "950,00", false},
      {five, Way::Dialog, "949,99", true},
      {five, Way::Dialog, "", false},  // the catalogue price
      {five, Way::Dialog, "1200,00", true, "sale", aboveBase},  // above the catalogue price
      {five, Way::LineForm, "900", true},
      {five, Way::LineForm, "950", false},
      {five, Way::Head, "900", true},
      {five, Way::Head, "960", false},
      {five, Way::HeadThenPost, "900", true},
      {five, Way::Dialog, "500,00", false, "return"},  // only sales are limited
      {none, Way::Dialog, "999,99", true},
      {none, Way::Head, "999", true},
      {none, Way::Dialog, "1000,00", false},
      {full, Way::Dialog, "0", false},
      {full, Way::Head, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.who.limit) + " % " + std::to_string(static_cast<int>(c.way)) +
                 " " + c.price + " " + c.type);
    Client client = as(c.who.id);
    const int64_t d = document(c.type, c.who.id);
    const std::string id = std::to_string(phone);
    // The price the line should end with when accepted: the catalogue's 1 000,00 when none is
    // typed, or the typed text parsed as money.
    const int64_t typed = c.price.empty() ? 100000 : parseMoney(c.price);
    Reply r;
    int64_t lineID = 0;
    switch (c.way) {
      case Way::Dialog:
        r = client.get(page(d) + "?add=" + id + "&qty=1" +
                       (c.price.empty() ? "" : "&retail=" + queryEscape(c.price)));
        break;
      case Way::LineForm:
        r = client.post(page(d) + "/line", {{"goods_id", id}, {"qty", "1"}, {"retail", c.price}});
        break;
      case Way::Head:
      case Way::HeadThenPost:
        // The head form edits an existing line at the catalogue price, so a refused price leaves
        // that line in place rather than no line at all.
        lineID = line(d, phone, 1000, 0, 100000, 100000);
        r = client.post(page(d) + "/head",
                        {{"line_id", std::to_string(lineID)}, {"line_qty", "1"},
                         {"line_retail", c.price},
                         {"then", c.way == Way::HeadThenPost ? "post" : ""}});
        break;
    }
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), c.refused ? withMsg(page(d), c.message.empty() ? limitText(c.who.limit) : c.message)
                                      : page(d));
    auto got = lines(d);
    // A refused add or line form makes no line, while a refused head-form price keeps the line's 1
    // 000,00; the base stays 1 000,00 in both accepted cases.
    if (c.refused && lineID == 0) {
      EXPECT_TRUE(got.empty()) << "no line is added";
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].retail, c.refused ? 100000 : typed);
      EXPECT_EQ(got[0].base, 100000);
    }
    EXPECT_EQ(text("SELECT state FROM documents WHERE id = ?", {d}), "draft");
  }
}

// A price already on the line, such as a whole-sale discount cut to whole
// roubles, is not checked again when the head form sends it back unchanged.
TEST_F(LinesTest, TheHeadFormChecksOnlyTheSalePricesItChanges) {
  int64_t seller = user("seller", "sale", 10);
  int64_t a = goods("Телефон", 199900);
  int64_t d = document("sale", seller);
  int64_t la = line(d, a, 1000, 0, 199900, 199900);
  Client c = as(seller);
  // 10 % of 1 999,00 gives 1 799,10, cut to 1 799,00, which lies about 10,005 % below the base,
  // just past the role's 10 %.
  EXPECT_EQ(c.post(page(d) + "/discount", {{"pct", "10"}}).location(), page(d));
  EXPECT_EQ(lines(d)[0].retail, 179900);  // 10,005 % below the base
  // The same 1 799,00 sent back is not checked again, so it stays and the new quantity of 2 is
  // saved.
  Reply r = c.post(page(d) + "/head",
                   {{"line_id", std::to_string(la)}, {"line_qty", "2"}, {"line_retail", "1 799,00"}});
  EXPECT_EQ(r.location(), page(d));
  EXPECT_EQ(lines(d)[0].qty, 2000);
  EXPECT_EQ(lines(d)[0].retail, 179900);
  // Retyped lower, it is refused; the quantity saved beside it stays saved.
  r = c.post(page(d) + "/head",
             {{"line_id", std::to_string(la)}, {"line_qty", "3"}, {"line_retail", "1 700,00"}});
  // 1 700,00 differs from the line's price, so it is checked against the limit and refused, yet
  // the quantity of 3 in the same form is still saved.
  EXPECT_EQ(r.location(), withMsg(page(d), "Ваша роль даёт скидку не больше 10 %"));
  EXPECT_EQ(lines(d)[0].qty, 3000);
  EXPECT_EQ(lines(d)[0].retail, 179900);
}

TEST_F(LinesTest, ALineWithoutABasePriceIsDiscountedFromItsRetail) {
  int64_t seller = user("seller", "sale", 50);
  int64_t d = document("sale", seller);
  line(d, goods("Старый товар", 99999), 1000, 0, 100000, nullptr);  // brought by the import
  Client c = as(seller);
  c.post(page(d) + "/discount", {{"pct", "10"}});
  // With no base, 10 % comes off the current 1 000,00 retail, giving 900,00.
  EXPECT_EQ(lines(d)[0].retail, 90000);
  c.post(page(d) + "/discount", {{"pct", "0"}});
  // 0 % cannot restore the old price, because it would return the base and this line has none.
  EXPECT_EQ(lines(d)[0].retail, 90000) << "no base to go back to";
}

TEST_F(LinesTest, AWholeSaleDiscountIsForSaleDraftsOnly) {
  int64_t boss = user("boss", "supply", 100);
  int64_t d = document("supply", boss);
  line(d, goods("Кабель", 50000), 1000, 100, 50000, 50000);
  // A discount sent to a supply changes nothing, even with a 100 % limit.
  as(boss).post(page(d) + "/discount", {{"pct", "10"}});
  EXPECT_EQ(lines(d)[0].retail, 50000);
}

TEST_F(LinesTest, PricingByMarkupRoundsUpAndPrefersTheGoodsGroup) {
  int64_t keeper = user("keeper", "supply,sale");
  int64_t group = exec("INSERT INTO markup_groups(tenant_id, name, pct) VALUES (1, 'Аксессуары', 5000)");
  int64_t plain = exec("INSERT INTO markup_groups(tenant_id, name, pct) VALUES (1, 'Без наценки', 0)");
  int64_t a = goods("Телефон", 1, 0, 0);
  int64_t b = goods("Чехол", 1, 0, 0, group);
  int64_t cc = goods("Плёнка", 1, 0, 0, plain);
  int64_t free = goods("Подарок", 777, 0, 0);
  int64_t d = document("supply", keeper);
  line(d, a, 1000, 99999, 1, 1);
  line(d, b, 1000, 100000, 1, 1);
  line(d, cc, 2000, 100000, 1, 1);
  line(d, free, 1000, 0, 777, 777);
  Client c = as(keeper);
  // Each line is priced from its own purchase price: 999,99 + 30 % gives 1 299,987, rounded up to
  // 1 300,00. The goods' own group percent wins over the typed one unless the group's is 0, and a
  // line with no purchase price keeps its retail.
  Reply r = c.post(page(d) + "/rate", {{"pct", "30"}});
  EXPECT_EQ(r.location(), page(d));
  auto got = lines(d);
  EXPECT_EQ(got[0].retail, 130000);
  EXPECT_EQ(got[1].retail, 150000) << "the group's 50 % whatever was typed";
  EXPECT_EQ(got[2].retail, 130000) << "a group without a markup takes the typed one";
  EXPECT_EQ(got[3].retail, 777) << "no purchase price: the retail stays";
  // The film line holds 2 items, so its 1 300,00 counts twice.
  EXPECT_EQ(totals(d).first, 130000 + 150000 + 260000 + 777);
  EXPECT_EQ(markupPct(srv_.app(), 1), "30");

  for (const char* bad : {"1000,01", "-1"}) {
    // 1000,01 % and −1 % are outside 0 to 1000 %, so they are refused with the range message,
    // leave the prices and are not stored as the offered markup.
    r = c.post(page(d) + "/rate", {{"pct", bad}});
    EXPECT_EQ(r.location(), withMsg(page(d), "Наценка — от 0 до 1000 %")) << bad;
    EXPECT_EQ(lines(d)[0].retail, 130000) << bad;
  }
  EXPECT_EQ(markupPct(srv_.app(), 1), "30") << "a refused markup is not remembered";
  c.post(page(d) + "/rate", {{"pct", "1000"}});
  EXPECT_EQ(lines(d)[0].retail, 1100000);  // 999,99 × 11 = 10 999,89 → 11 000,00
  EXPECT_EQ(markupPct(srv_.app(), 1), "1000");

  // A sale gets no markup pricing, so its retail of 5 kopecks stays.
  int64_t sale = document("sale", keeper);
  line(sale, a, 1000, 99999, 5, 5);
  c.post(page(sale) + "/rate", {{"pct", "30"}});
  EXPECT_EQ(lines(sale)[0].retail, 5) << "pricing by markup is for incoming documents";
}

TEST_F(LinesTest, TheMarkupOfferedDefaultsToThirty) {
  EXPECT_EQ(markupPct(srv_.app(), 1), "30");
  // An empty stored value is treated as no value, so 30 is offered; a stored value comes back as
  // the text it was saved as.
  exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, 'markup_pct', '')");
  EXPECT_EQ(markupPct(srv_.app(), 1), "30");
  exec("UPDATE settings SET value = '12,5' WHERE tenant_id = 1 AND key = 'markup_pct'");
  EXPECT_EQ(markupPct(srv_.app(), 1), "12,5");
}

TEST_F(LinesTest, SavingWithPostHandsOverToThePosting) {
  int64_t seller = user("seller", "sale");
  int64_t d = document("sale", seller);
  // With "then=post" the form saves first and then hands over to posting, so the reply is no plain
  // redirect back to the page, and the comment is saved either way.
  Reply r = as(seller).post(page(d) + "/head", {{"comment", "в кредит"}, {"then", "post"}});
  EXPECT_FALSE(r.status == 302 && r.location() == page(d)) << "the posting answered";
  EXPECT_EQ(text("SELECT comment FROM documents WHERE id = ?", {d}), "в кредит");
}

}  // namespace
