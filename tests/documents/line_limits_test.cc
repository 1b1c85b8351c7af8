// The ceilings of sale and return prices without "neg_discount", and what a
// return made from a sale may take back, on every way a line is made,
// changed or posted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http.h"
#include "documents/lines.h"
#include "harness/harness.h"
#include "harness/text.h"
#include "posting_fixture.h"

namespace {

using namespace posting_test;
using testing_zz::withMsg;

std::string aboveBase(const std::string& name, const std::string& base) {
  return "Цена «" + name + "» выше базовой " + base + " ₽ — только с правом «Отрицательная скидка»";
}
std::string aboveSale(const std::string& name, const std::string& price) {
  return "Цена возврата «" + name + "» выше цены продажи " + price +
         " ₽ — только с правом «Отрицательная скидка»";
}
std::string overSold(const std::string& name, const std::string& left) {
  return "Возврат «" + name + "» больше проданного: вернуть можно не больше " + left;
}

// ---- the rule itself ----

TEST(LineLimits, CeilingsAndWhatASaleLeavesToTakeBack) {
  // LineLimits is filled by hand, so no database is involved: `type` picks which ceiling applies,
  // `aboveAllowed` stands for the neg_discount right, and `sold` stays empty when the document is
  // not made from a sale.
  LineLimits sale{.type = DocType::Sale, .aboveAllowed = false, .sold = {}};
  LineLimits saleWithRight{.type = DocType::Sale, .aboveAllowed = true, .sold = {}};
  LineLimits bareReturn{.type = DocType::Return, .aboveAllowed = false, .sold = {}};
  // Goods 1 sold 2 at 3 000,00 of which nothing came back yet; goods 2 sold
  // 3 of which 3 came back.
  LineLimits fromSale{.type = DocType::Return, .aboveAllowed = false, .saleID = 7,
                      .sold = {{1, {2000, 300000}}, {2, {0, 5000}}}};
  // The copy keeps the same `sold` table and `saleID`, so only the right differs between the two
  // return limits.
  LineLimits fromSaleWithRight = fromSale;
  fromSaleWithRight.aboveAllowed = true;
  LineLimits supply{.type = DocType::Supply, .aboveAllowed = false, .sold = {}};

  // Goods ids are keys of `sold`; base and retail are in kopecks (349000 is 3 490,00) and qty in
  // thousandths of a piece (1000 is one phone).
  struct Case {
    const char* label;
    const LineLimits* limits;
    int64_t goods, base, retail, qty;
    std::string refusal;  // "" when the line keeps the limits
  };
  // Traced examples: a return from the sale at 2001 against the 2000 left is refused with "2"
  // whole pieces; goods 3 is not in `sold`, so it counts as 0 left even with the right; with the
  // right the return's price ceiling goes, which is why base 0 and retail 9 000,00 pass; a supply
  // is never refused.
  const Case cases[] = {
      {"sale at its base", &sale, 1, 349000, 349000, 1000, ""},
      {"sale below its base", &sale, 1, 349000, 100, 1000, ""},
      {"sale a kopeck above its base", &sale, 1, 349000, 349001, 1000, aboveBase("Т", "3 490,00")},
      {"sale above its base with the right", &saleWithRight, 1, 349000, 1000000, 1000, ""},
      {"return above its base", &bareReturn, 1, 349000, 1000000, 1000, aboveBase("Т", "3 490,00")},
      {"return at its base, any quantity", &bareReturn, 1, 349000, 349000, 50000, ""},
      {"return from a sale at the sale's price", &fromSale, 1, 349000, 300000, 2000, ""},
      {"return from a sale above the sale's price, below today's", &fromSale, 1, 349000, 300001, 1000,
       aboveSale("Т", "3 000,00")},
      {"return from a sale above the sale's price with the right", &fromSaleWithRight, 1, 0, 900000,
       1000, ""},
      {"more than was sold", &fromSale, 1, 349000, 300000, 2001, overSold("Т", "2")},
      {"more than was sold, whatever the right", &fromSaleWithRight, 1, 0, 1, 3000, overSold("Т", "2")},
      {"all of it taken back already", &fromSale, 2, 5000, 5000, 1000, overSold("Т", "0")},
      {"goods the sale did not sell", &fromSaleWithRight, 3, 100, 100, 1, overSold("Т", "0")},
      {"a supply has no ceiling", &supply, 1, 100, 1000000, 1000000, ""},
  };
  // The quantity is checked first, and the price only when the quantity passes, so a line breaking
  // both reports the quantity alone; "more than was sold, whatever the right" has retail 1 but
  // asks for 3000 against 2000 left.
  for (const Case& c : cases) {
    auto why = c.limits->quantityRefusal(c.goods, "Т", c.qty);
    if (!why) why = c.limits->priceRefusal(c.goods, "Т", c.base, c.retail);
    // value_or("") maps "no refusal" onto the empty string the cases use for an accepted line.
    EXPECT_EQ(why.value_or(""), c.refusal) << c.label;
  }
}

// ---- the pages, over the real server and database ----

class LineLimitsTest : public ::testing::Test {
 protected:
  // The seller lacks neg_discount, so prices above the base are refused for them; the chief has
  // it, plus the rights to post, cancel and work on others' documents that the return tests use.
  // Both roles allow 5 % off.
  void SetUp() override {
    seller_ = user("seller", "sale,return,cash", 5);
    chief_ = user("chief", "sale,return,cash,neg_discount,others_docs,cancel_posted", 5);
    phone_ = shop_.goods("Телефон", 100000, 349000);
  }

  // Adds the user with exactly these rights, then sets max_discount on the role that user is
  // linked to, found through the users table.
  int64_t user(const std::string& login, const std::string& perms, int64_t maxDiscount) {
    const int64_t id = srv_.addUser(login, perms);
    shop_.exec("UPDATE roles SET max_discount = ? WHERE id = (SELECT role_id FROM users WHERE id = ?)",
               {maxDiscount, id});
    return id;
  }
  // Each call builds a fresh client signed in as `who`, so no session is carried from one request
  // to the next.
  Client as(int64_t who) {
    Client c(srv_);
    c.signInAs(who);
    return c;
  }
  // An empty draft of the type by `who`.
  int64_t draft(const std::string& type, int64_t who) {
    shop_.author = who;
    return shop_.draft(type, {});
  }
  static std::string page(int64_t doc) { return "/docs/" + std::to_string(doc); }
  int64_t lines(int64_t doc) {
    return shop_.scalar("SELECT count(*) FROM document_lines WHERE doc_id = ?", {doc});
  }
  int64_t lineID(int64_t doc) {
    return shop_.scalar("SELECT id FROM document_lines WHERE doc_id = ? ORDER BY id LIMIT 1", {doc});
  }
  // coalesce turns a document with no lines into 0 rather than NULL; lineID and lineRetail read
  // the line with the lowest id.
  int64_t lineQty(int64_t doc) {
    return shop_.scalar("SELECT coalesce(sum(qty), 0) FROM document_lines WHERE doc_id = ?", {doc});
  }
  int64_t lineRetail(int64_t doc) {
    return shop_.scalar("SELECT retail FROM document_lines WHERE doc_id = ? ORDER BY id LIMIT 1", {doc});
  }
  // A line as someone with the right left it: base price 3 490,00.
  void lineAt(int64_t doc, int64_t qty, int64_t retail) {
    // The row goes straight into the database, past every page check, so a draft can hold a price
    // no page would take, such as 10 000,00 for a 3 490,00 phone.
    shop_.exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
               "VALUES (?, ?, ?, 100000, ?, 349000, 1)",
               {doc, phone_, qty, retail});
    // The total is overwritten, not added to: with qty in thousandths, 349000 × 1000 / 1000 gives
    // 349000 for one phone.
    shop_.exec("UPDATE documents SET sum = ? * ? / 1000 WHERE id = ?", {retail, qty, doc});
  }
  // A posted cash sale of `qty` phones at `retail`; its number.
  int64_t postedSale(int64_t qty, int64_t retail) {
    // The chief both drafts and posts, so a sale priced below or above the base still posts; the
    // empty message asserts that it did.
    const int64_t sale = draft("sale", chief_);
    lineAt(sale, qty, retail);
    EXPECT_EQ(messageOf(as(chief_).post(page(sale) + "/post"), sale), "");
    // The document number is returned rather than its id, because the new-return page looks the
    // sale up by number.
    return shop_.scalar("SELECT number FROM documents WHERE id = ?", {sale});
  }
  // The return made from the sale of that number, by `who`.
  int64_t returnOf(int64_t saleNumber, int64_t who) {
    // The page answers with a redirect to the new return; its id is the part of Location after
    // "/docs/".
    Reply r = as(who).get("/newdoc/return?sale=" + std::to_string(saleNumber));
    EXPECT_EQ(r.status, 302);
    return atoi64(r.location().substr(std::string("/docs/").size()));
  }

  // srv_ is declared before shop_, so it is constructed first and is already live when shop_ is
  // built from it.
  TestServer srv_;
  Shop shop_{srv_};
  int64_t seller_ = 0, chief_ = 0, phone_ = 0;
};

TEST_F(LineLimitsTest, APriceAboveTheBaseNeedsTheRightOnEveryWayIn) {
  enum class Way { Dialog, LineForm, Markup, Posting };
  struct Case {
    const char* label;
    std::string type;
    Way way;
    bool chief;
    std::string price;  // typed (the markup's percent); the posting case has 10 000,00 on its line
    bool refused;
  };
  const Case cases[] = {
      {"sale in the dialog above the base", "sale", Way::Dialog, false, "3500,00", true},
      {"sale in the dialog at the base", "sale", Way::Dialog, false, "3490,00", false},
      {"sale in the dialog above the base, with the right", "sale", Way::Dialog, true, "3500,00", false},
      {"sale by the line form above the base", "sale", Way::LineForm, false, "3491", true},
      {"sale posted with a line above the base", "sale", Way::Posting, false, "", true},
      {"the same sale posted with the right", "sale", Way::Posting, true, "", false},
      {"return of an item at 10 000,00 with no sale behind it", "return", Way::Dialog, false,
       "10000,00", true},
      {"return at its base", "return", Way::Dialog, false, "3490,00", false},
      {"return far below its base: returns know no discount limit", "return", Way::Dialog, false,
       "100,00", false},
      {"return by the line form above the base", "return", Way::LineForm, false, "3500", true},
      {"return above the base, with the right", "return", Way::LineForm, true, "10000", false},
      {"return priced by a markup above its base", "return", Way::Markup, false, "300", true},
      {"return priced by a markup below its base", "return", Way::Markup, false, "200", false},
      {"return priced by a markup above its base, with the right", "return", Way::Markup, true, "300", false},
      {"return posted with a line above the base", "return", Way::Posting, false, "", true},
      {"the same return posted with the right", "return", Way::Posting, true, "", false},
  };
  // Every case gets its own draft, so cases share only the phone's stock, which is read before the
  // request and compared after posting.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t who = c.chief ? chief_ : seller_;
    const int64_t d = draft(c.type, who);
    const std::string id = std::to_string(phone_);
    const std::string message = c.refused ? aboveBase("Телефон", "3 490,00") : "";
    const int64_t stock = shop_.qty(phone_);
    Client client = as(who);
    switch (c.way) {
      case Way::Dialog:
        EXPECT_EQ(messageOf(client.get(page(d) + "?add=" + id + "&qty=1&retail=" + queryEscape(c.price)), d),
                  message);
        EXPECT_EQ(lines(d), c.refused ? 0 : 1);
        break;
      case Way::LineForm:
        EXPECT_EQ(messageOf(client.post(page(d) + "/line", {{"goods_id", id}, {"qty", "1"}, {"retail", c.price}}),
                            d),
                  message);
        EXPECT_EQ(lines(d), c.refused ? 0 : 1);
        break;
      // The markup is applied to the 1 000,00 purchase price of the line: 300 % gives 4 000,00,
      // above the 3 490,00 base, and 200 % gives 3 000,00, below it.
      case Way::Markup:  // of a purchase price of 1 000,00
        lineAt(d, 1000, 349000);
        EXPECT_EQ(messageOf(client.post(page(d) + "/rate", {{"pct", c.price}}), d), message);
        // A refused markup leaves the line's 3 490,00; an accepted one sets (100 + pct) × 1000
        // kopecks, e.g. 300000 for 200 %.
        EXPECT_EQ(lineRetail(d), c.refused ? 349000 : (100 + atoi64(c.price)) * 1000);
        break;
      case Way::Posting:
        // A refused posting leaves the document a draft with stock and payments untouched; an
        // accepted one moves one phone (1000) out for a sale or in for a return and records one
        // payment.
        lineAt(d, 1000, 1000000);
        EXPECT_EQ(messageOf(client.post(page(d) + "/post"), d), message);
        EXPECT_EQ(shop_.state(d), c.refused ? "draft" : "posted");
        EXPECT_EQ(shop_.qty(phone_), c.refused ? stock : stock + (c.type == "sale" ? -1000 : 1000));
        EXPECT_EQ(shop_.payments(d).size(), c.refused ? 0u : 1u);
        break;
    }
  }
}

// A price above the ceiling that a line does not take (the head form puts a
// sale's back to its base; a goods item added again keeps its line's price)
// is said on the page with the message a line added above it gets, and a
// head form meant to post stops there, so the seller sees the price first.
TEST_F(LineLimitsTest, APriceAboveTheCeilingThatIsNotTakenIsSaid) {
  enum class Way { Head, HeadThenPost, AddAgain, LineFormAgain };
  struct Case {
    const char* label;
    Way way;
    bool chief;
    std::string price;
    int64_t retailAfter;
    bool said;
  };
  // retailAfter shows how each way treats the price: the head form puts a sale above the base back
  // to 349000 but keeps 3 400,00 (within the 5 % limit), and a repeated add always keeps the
  // line's own price.
  const Case cases[] = {
      {"head form above the base", Way::Head, false, "3500", 349000, true},
      {"head form above the base, meant to post", Way::HeadThenPost, false, "3500", 349000, true},
      {"head form at the base", Way::Head, false, "3490", 349000, false},
      {"head form below the base", Way::Head, false, "3400", 340000, false},
      {"head form above the base, with the right", Way::Head, true, "3500", 350000, false},
      {"added again above the base", Way::AddAgain, false, "3500,00", 349000, true},
      {"added again below the base: the line keeps its price unsaid", Way::AddAgain, false, "3400,00", 349000,
       false},
      {"added again above the base, with the right", Way::AddAgain, true, "3500,00", 349000, false},
      {"the line form again above the base", Way::LineFormAgain, false, "3500", 349000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t who = c.chief ? chief_ : seller_;
    const int64_t d = draft("sale", who);
    lineAt(d, 1000, 349000);
    const std::string line = std::to_string(lineID(d)), id = std::to_string(phone_);
    Client client = as(who);
    Reply r;
    switch (c.way) {
      case Way::Head:
      case Way::HeadThenPost:
        r = client.post(page(d) + "/head", {{"line_id", line}, {"line_qty", "1"}, {"line_retail", c.price},
                                            {"then", c.way == Way::HeadThenPost ? "post" : ""}});
        break;
      case Way::AddAgain:
        r = client.get(page(d) + "?add=" + id + "&qty=1&retail=" + queryEscape(c.price));
        break;
      case Way::LineFormAgain:
        r = client.post(page(d) + "/line", {{"goods_id", id}, {"qty", "1"}, {"retail", c.price}});
        break;
    }
    EXPECT_EQ(messageOf(r, d), c.said ? aboveBase("Телефон", "3 490,00") : "");
    EXPECT_EQ(lineRetail(d), c.retailAfter);
    // A repeated add merges one more phone into the line (2000), while the head form sets the
    // quantity to the typed 1 (1000).
    const bool again = c.way == Way::AddAgain || c.way == Way::LineFormAgain;
    EXPECT_EQ(lineQty(d), again ? 2000 : 1000) << "the quantity is taken either way";
    // Even a head form meant to post leaves the sale a draft, since a said price stops it before
    // posting.
    EXPECT_EQ(shop_.state(d), "draft");
  }
}

// The sale's price of 3 000,00 becomes the return's ceiling even though the catalogue's 3 490,00
// is higher.
TEST_F(LineLimitsTest, AReturnFromASaleTakesBackAtMostWhatWasSoldAtItsPrice) {
  // 2 phones sold at 3 000,00 (the catalogue says 3 490,00 now).
  const int64_t number = postedSale(2000, 300000);

  // The first return starts with everything sold: 2 phones at the sale's price.
  const int64_t first = returnOf(number, seller_);
  EXPECT_EQ(lineQty(first), 2000);
  EXPECT_EQ(lineRetail(first), 300000);
  const std::string line = std::to_string(lineID(first));
  struct Edit {
    const char* label;
    std::string qty, retail;
    std::string refusal;
    int64_t qtyAfter, retailAfter;
  };
  // The edits run in order on the same line, so each starts from what the one before left; refused
  // edits leave quantity and price at 2 and 3 000,00.
  const Edit edits[] = {
      {"five where two were sold", "5", "3000", overSold("Телефон", "2"), 2000, 300000},
      {"above the sale's price, though below the catalogue's", "2", "3200", aboveSale("Телефон", "3 000,00"),
       2000, 300000},
      {"fewer and cheaper", "1", "2500", "", 1000, 250000},
      {"back to both of the sale", "2", "3000", "", 2000, 300000},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.label);
    Reply r = as(seller_).post(page(first) + "/head",
                               {{"line_id", line}, {"line_qty", e.qty}, {"line_retail", e.retail}});
    EXPECT_EQ(r.location(), e.refusal.empty() ? page(first) : withMsg(page(first), e.refusal));
    EXPECT_EQ(lineQty(first), e.qtyAfter);
    EXPECT_EQ(lineRetail(first), e.retailAfter);
  }
  // Adding the goods again would take back a third phone.
  EXPECT_EQ(messageOf(as(seller_).get(page(first) + "?add=" + std::to_string(phone_)), first),
            overSold("Телефон", "2"));
  EXPECT_EQ(lineQty(first), 2000);

  // A second return made meanwhile from the same sale; the first posts.
  const int64_t second = returnOf(number, seller_);
  EXPECT_EQ(lineQty(second), 2000);
  EXPECT_EQ(messageOf(as(seller_).post(page(first) + "/post"), first), "");
  // The payout is 2 phones × 3 000,00 = 6 000,00 from the cash, recorded as a negative amount on
  // the open shift.
  EXPECT_EQ(shop_.payments(first), (std::vector<Payment>{{"out_cash", -600000, shop_.openShift(), "doc"}}));
  // The second would pay out the same phones again.
  const int64_t stock = shop_.qty(phone_);
  // Posting the first return used up all 2000 left, so the second, though made while both were
  // drafts, is refused with "0" even for the chief, and stock stays as it was.
  EXPECT_EQ(messageOf(as(chief_).post(page(second) + "/post"), second), overSold("Телефон", "0"));
  EXPECT_EQ(shop_.state(second), "draft");
  EXPECT_EQ(shop_.qty(phone_), stock);
  // A third made now starts with nothing left to take back.
  EXPECT_EQ(lineQty(returnOf(number, seller_)), 0);

  // Once the first return is cancelled, its phones may be taken back again.
  EXPECT_EQ(messageOf(as(chief_).post(page(first) + "/cancel"), first), "");
  // Cancelling the first return gives its 2 phones back to what the sale leaves, so the second now
  // posts.
  EXPECT_EQ(messageOf(as(chief_).post(page(second) + "/post"), second), "");
}

TEST_F(LineLimitsTest, AReturnFromAPartlyReturnedSaleOffersWhatIsLeft) {
  // 3 phones sold at the base price; the first return is cut to 1 and posted, so 3 − 1 = 2 are
  // left for the second.
  const int64_t number = postedSale(3000, 349000);
  const int64_t first = returnOf(number, seller_);
  as(seller_).post(page(first) + "/head", {{"line_id", std::to_string(lineID(first))}, {"line_qty", "1"}});
  ASSERT_EQ(messageOf(as(seller_).post(page(first) + "/post"), first), "");
  const int64_t second = returnOf(number, seller_);
  EXPECT_EQ(lineQty(second), 2000);
  EXPECT_EQ(messageOf(as(seller_).post(page(second) + "/post"), second), "");
}

}  // namespace
