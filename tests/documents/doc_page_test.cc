/*
 * Tests the document page and the new-document routes of a live TestServer: which printed forms
 * each document type lists, how /newdoc/<type> creates or reuses drafts with their defaults,
 * returns built from sales, the page's query actions (add, person, phone, catalogue search,
 * scanning), how draft and posted pages render, rights checks, and counterparty attachments. The
 * DocPageTest fixture writes rows straight into the database with its exec helpers, drives the
 * server through signed-in Clients, and reads results back from redirect Locations, page bodies or
 * scalar and text queries. Quantities are stored in thousandths of a unit and money in hundredths,
 * as the rendered values show.
 */
#include "documents/doc_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tpl/record_json.h"
#include "core/units.h"
#include "documents/blanks.h"
#include "harness/harness.h"
#include "harness/text.h"

namespace {

using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

// A redirect with a message as the client reads its Location: percent
// escapes decoded, "+" left for the blanks.
using testing_zz::withMsg;

// A query value as a browser sends it; the test client takes "+" literally.
std::string q(const std::string& value) {
  std::string out;
  // Every '+' the escaper emits becomes "%20", so a space in the value reaches the server as a
  // space rather than as a literal plus; all other characters pass through unchanged.
  for (char c : queryEscape(value)) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

using testing_zz::has;

// ---- the printed forms each type offers ----

TEST(PrintedForms, EachTypeOffersItsListsInOrder) {
  // One row per document type: how many forms it lists, the keys of the first and last, and how
  // many of them are labels.
  struct Case {
    std::string type;
    size_t count;
    std::string first, last;
    size_t labels;  // price tags and stickers among them
  };
  // The empty type falls back to the single invoice form, as inventory, pack and sample do.
  const Case cases[] = {
      {"sale", 17, "rash", "torg12", 0},     {"return", 13, "prih", "stk58", 10},
      {"supply", 13, "prih", "stk58", 10},   {"purchase", 14, "act", "stk58", 10},
      {"writeoff", 4, "rash", "naryad", 0},  {"revaluation", 14, "label_norm2", "stk58", 13},
      {"inventory", 1, "invoice", "invoice", 0}, {"pack", 1, "invoice", "invoice", 0},
      {"sample", 1, "invoice", "invoice", 0},    {"", 1, "invoice", "invoice", 0},
  };
  for (const Case& c : cases) {
    std::vector<Blank> forms = blanksFor(c.type);
    // ASSERT rather than EXPECT, because front() and back() below are only valid on a non-empty
    // list.
    ASSERT_EQ(forms.size(), c.count) << c.type;
    EXPECT_EQ(forms.front().Key, c.first) << c.type;
    EXPECT_EQ(forms.back().Key, c.last) << c.type;
    size_t labels = 0;
    // Counts the forms whose Label flag is set; for revaluation that is 13 of 14, the fourth
    // ("reval") being the one that is not.
    for (const Blank& b : forms) labels += b.Label ? 1 : 0;
    EXPECT_EQ(labels, c.labels) << c.type;
  }
  std::vector<Blank> sale = blanksFor("sale");
  // Position matters: the receipt form is the sixth entry of the sale list.
  EXPECT_EQ(sale[5].Key, "receipt");
  EXPECT_EQ(sale[5].Name, "товарный чек");
  std::vector<Blank> reval = blanksFor("revaluation");
  EXPECT_EQ(reval[3].Key, "reval");
  EXPECT_FALSE(reval[3].Label);
  // Converting a Blank to JSON must yield exactly the three fields Key, Name and Label, with Label
  // as a boolean.
  nlohmann::json j = blanksFor("purchase").front();
  EXPECT_EQ(j, (nlohmann::json{{"Key", "act"}, {"Name", "закупочный акт"}, {"Label", false}}));
}

// Each test gets its own fixture and so a fresh server whose database starts with no documents,
// which the numbering checks below rely on.
class DocPageTest : public ::testing::Test {
 protected:
  // The value exec returns is used as the new row's id by the inserting helpers below.
  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  int64_t scalar(const std::string& sql, db::Args args = {}) { return srv_.scalar(sql, std::move(args)); }
  std::string text(const std::string& sql, db::Args args = {}) { return srv_.text(sql, std::move(args)); }
  // An upsert on (tenant_id, key) for tenant 1, so a test may set the same key again and the last
  // value wins.
  void setting(const std::string& key, const std::string& value) {
    exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, ?, ?) "
         "ON CONFLICT(tenant_id, key) DO UPDATE SET value = excluded.value",
         {key, value});
  }

  // Inserts a goods item with a random hex uuid, an empty article and a purchase price of half the
  // retail; the default qty 5000 is five units in thousandths.
  int64_t goods(const std::string& name, int64_t price, int64_t qty = 5000,
                const std::string& barcode = "", int64_t tenant = 1) {
    return exec(
        "INSERT INTO goods(uuid, tenant_id, name, price, purchase, qty, barcode, article) "
        "VALUES (lower(hex(randomblob(16))), ?, ?, ?, ?, ?, ?, '')",
        {tenant, name, price, price / 2, qty, barcode});
  }
  // Short and full names are the same string; a non-zero deleted marks the person as removed, and
  // tenant 2 puts them in another shop.
  int64_t person(const std::string& name, const std::string& phone = "", int deleted = 0,
                 int64_t tenant = 1, const std::string& kind = "individual") {
    return exec(
        "INSERT INTO persons(uuid, tenant_id, kind, short_name, full_name, phone, deleted) "
        "VALUES (lower(hex(randomblob(16))), ?, ?, ?, ?, ?, ?)",
        {tenant, kind, name, name, phone, deleted});
  }
  // A number of 0 takes one past the highest number among all documents; every document is dated
  // 2024-05-01 on point 1 of tenant 1, paid in cash.
  int64_t document(const std::string& type, int64_t author, const std::string& state = "draft",
                   int64_t number = 0) {
    return exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, "
        "deal_kind, settlement) VALUES (lower(hex(randomblob(16))), 1, 1, ?, "
        "CASE WHEN ? > 0 THEN ? ELSE (SELECT coalesce(max(number), 0) + 1 FROM documents) END, "
        "'2024-05-01', ?, ?, '', 'cash')",
        {type, number, number, state, author});
  }
  // The base price is set equal to the retail price, and sort takes one past the document's
  // highest sort, so lines keep insertion order.
  int64_t line(int64_t docID, int64_t goodsID, int64_t qty, int64_t purchase, int64_t retail) {
    return exec(
        "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
        "VALUES (?, ?, ?, ?, ?, ?, (SELECT coalesce(max(sort), 0) + 1 FROM document_lines "
        "WHERE doc_id = ?))",
        {docID, goodsID, qty, purchase, retail, retail, docID});
  }
  int64_t lineCount(int64_t docID) {
    return scalar("SELECT count(*) FROM document_lines WHERE doc_id = ?", {docID});
  }
  int64_t user(const std::string& login, const std::string& perms) {
    return srv_.addUser(login, perms);
  }
  // Each call returns a new Client signed in as the given user; clients of different users share
  // nothing.
  Client as(int64_t userID) {
    Client c(srv_);
    c.signInAs(userID);
    return c;
  }
  static std::string page(int64_t docID) { return "/docs/" + std::to_string(docID); }
  // The document a new-document link led to.
  static int64_t idOf(const Reply& r) {
    std::string loc = r.location();
    if (loc.rfind("/docs/", 0) != 0) return 0;
    // For "/docs/12?add=3", '?' sits at index 8, so substr(6, 2) yields "12"; without '?' the rest
    // of the string is taken.
    return atoi64(loc.substr(6, loc.find('?') == std::string::npos ? std::string::npos
                                                                    : loc.find('?') - 6));
  }

  TestServer srv_;
};

// ---- new drafts ----

TEST_F(DocPageTest, EachTypeStartsADraftWithItsDefaults) {
  // The supplier is an organisation and the buyer an individual, so each default setting below
  // applies to its own kind.
  int64_t supplier = person("ООО Поставщик", "", 0, 1, "org");
  int64_t buyer = person("Покупатель");
  setting("default_person_org", std::to_string(supplier));
  setting("default_person_individual", std::to_string(buyer));
  struct Case {
    std::string type;
    int64_t person;
    std::string dealKind;
  };
  // Only a supply takes the organisation default, and only a purchase gets a deal kind ("buyout");
  // every other type gets the individual default.
  const Case cases[] = {
      {"supply", supplier, ""},  {"purchase", buyer, "buyout"}, {"sale", buyer, ""},
      {"return", buyer, ""},     {"writeoff", buyer, ""},       {"revaluation", buyer, ""},
      {"inventory", buyer, ""},  {"pack", buyer, ""},           {"sample", buyer, ""},
  };
  // The database starts empty, so each new draft must be numbered exactly one more than the
  // previous case's draft.
  int64_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A return made from no sale needs the right to price above the catalogue.
    int64_t who = user("u-" + c.type, c.type == "return" ? "return,neg_discount" : c.type);
    // Each user holds only the right named after the type, which proves that right suffices to
    // open that type.
    Reply r = as(who).get("/newdoc/" + c.type);
    ASSERT_EQ(r.status, 302) << r.body;
    int64_t id = idOf(r);
    ASSERT_GT(id, 0) << r.location();
    EXPECT_EQ(r.location(), page(id));
    auto row = srv_.db().queryRow(
        "SELECT dtype, number, ddate, state, user_id, coalesce(person_id, 0), deal_kind, "
        "settlement, point_id, tenant_id FROM documents WHERE id = ?",
        {id});
    // Both the outer result and the row it holds must be present before the row is dereferenced.
    ASSERT_TRUE(row && *row);
    const db::Row& d = **row;
    EXPECT_EQ(d.s(0), c.type);
    EXPECT_EQ(d.i(1), ++number);
    EXPECT_EQ(d.s(2), today());
    EXPECT_EQ(d.s(3), "draft");
    EXPECT_EQ(d.i(4), who);
    EXPECT_EQ(d.i(5), c.person);
    EXPECT_EQ(d.s(6), c.dealKind);
    EXPECT_EQ(d.s(7), "cash");
    EXPECT_EQ(d.i(8), 1);
    EXPECT_EQ(d.i(9), 1);
  }
}

// "transfer" is no known type, so the route answers the plain 404 body; a seller holding only
// "sale" is refused a supply.
TEST_F(DocPageTest, AnUnknownTypeIsNotFoundAndATypeNeedsItsRight) {
  int64_t seller = user("seller", "sale");
  Client c = as(seller);
  Reply r = c.get("/newdoc/transfer");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  r = c.get("/newdoc/supply");
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(has(r.body, "Нет прав"));
  // Neither refusal may leave a document behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), 0);
}

TEST_F(DocPageTest, TheSettlementStartsFromTheShopsDefault) {
  struct Case {
    std::string stored, type, want;
  };
  // Traced outcomes: an empty or unknown stored value ("barter") gives cash; "debt" holds for a
  // sale but a supply gets cash; "credit" on a return gives cash; "card" and "transfer" are kept
  // for supply and purchase.
  const Case cases[] = {
      {"", "sale", "cash"},          {"debt", "sale", "debt"},   {"debt", "supply", "cash"},
      {"credit", "return", "cash"},  {"card", "supply", "card"}, {"transfer", "purchase", "transfer"},
      {"barter", "sale", "cash"},
  };
  int n = 0;
  for (const Case& c : cases) {
    setting("default_settlement", c.stored);
    // A distinct login per case, since the users are created inside the loop.
    int64_t who = user("u" + std::to_string(n++), c.type == "return" ? "return,neg_discount" : c.type);
    int64_t id = idOf(as(who).get("/newdoc/" + c.type));
    EXPECT_EQ(text("SELECT settlement FROM documents WHERE id = ?", {id}), c.want)
        << c.stored << " " << c.type;
  }
}

TEST_F(DocPageTest, RepeatedClicksComeBackToTheSameEmptyDraft) {
  int64_t seller = user("seller", "sale");
  int64_t other = user("other", "sale");
  int64_t buyer = person("Покупатель");
  Client c = as(seller);
  int64_t first = idOf(c.get("/newdoc/sale"));
  // The draft is back-dated so the next click can be seen re-dating it to today.
  exec("UPDATE documents SET ddate = '2020-01-01' WHERE id = ?", {first});
  // The default is set only after the draft exists, to show that reuse fills a counterparty the
  // draft lacks.
  setting("default_person_individual", std::to_string(buyer));
  EXPECT_EQ(idOf(c.get("/newdoc/sale")), first);
  EXPECT_EQ(text("SELECT ddate FROM documents WHERE id = ?", {first}), today()) << "re-dated";
  EXPECT_EQ(scalar("SELECT person_id FROM documents WHERE id = ?", {first}), buyer)
      << "the default counterparty where it had none";
  int64_t chosen = person("Выбранный");
  // A counterparty already on the draft must survive another click rather than be replaced by the
  // default.
  exec("UPDATE documents SET person_id = ? WHERE id = ?", {chosen, first});
  c.get("/newdoc/sale");
  EXPECT_EQ(scalar("SELECT person_id FROM documents WHERE id = ?", {first}), chosen);

  // Reuse is per user: the same click by another seller makes a separate draft.
  EXPECT_NE(idOf(as(other).get("/newdoc/sale")), first) << "another user's draft is not reused";
  // One line makes the draft no longer empty, so the next click must open a new one.
  line(first, goods("Кабель", 100), 1000, 50, 100);
  int64_t second = idOf(c.get("/newdoc/sale"));
  EXPECT_NE(second, first);
  // The new draft takes the highest number in use.
  EXPECT_EQ(scalar("SELECT number FROM documents WHERE id = ?", {second}),
            scalar("SELECT max(number) FROM documents"));
  EXPECT_EQ(scalar("SELECT count(*) FROM documents WHERE user_id = ?", {seller}), 2);
}

TEST_F(DocPageTest, AGoodsItemPassedToANewDocumentIsAdded) {
  int64_t keeper = user("keeper", "supply");
  int64_t g = goods("Кабель", 50000);
  Client c = as(keeper);
  Reply r = c.get("/newdoc/supply?add=" + std::to_string(g));
  int64_t id = idOf(r);
  // The new draft's redirect carries the add parameter on to the document page, which adds the
  // line and then redirects to the bare page.
  EXPECT_EQ(r.location(), page(id) + "?add=" + std::to_string(g));
  EXPECT_EQ(c.get(r.location()).location(), page(id));
  EXPECT_EQ(lineCount(id), 1);
  EXPECT_EQ(scalar("SELECT retail FROM document_lines WHERE doc_id = ?", {id}), 50000);
  // A non-numeric id is dropped: the redirect carries no add parameter at all.
  r = c.get("/newdoc/supply?add=x");
  EXPECT_EQ(r.location().find("add"), std::string::npos);
}

TEST_F(DocPageTest, ADeletedDefaultCounterpartyIsNoDefault) {
  int64_t seller = user("seller", "sale");
  // The default names a person marked deleted, so the new draft is left without a counterparty.
  setting("default_person_individual", std::to_string(person("Ушедший", "", 1)));
  int64_t id = idOf(as(seller).get("/newdoc/sale"));
  EXPECT_EQ(scalar("SELECT count(*) FROM documents WHERE id = ? AND person_id IS NULL", {id}), 1);
}

TEST_F(DocPageTest, AnUnfinishedInventoryOfAnyUserIsContinued) {
  int64_t boss = user("boss", "inventory");
  int64_t clerk = user("clerk", "inventory");
  // The unfinished inventory belongs to another user, yet the boss is sent to it with a message.
  int64_t counted = document("inventory", clerk);
  line(counted, goods("Кабель", 100), 1000, 0, 100);
  Client c = as(boss);
  Reply r = c.get("/newdoc/inventory");
  EXPECT_EQ(r.location(), withMsg(page(counted), "Продолжаем незаконченную инвентаризацию"));
  // fresh=1 bypasses the continuation and makes a new inventory.
  int64_t fresh = idOf(c.get("/newdoc/inventory?fresh=1"));
  EXPECT_NE(fresh, counted);
  // Unknown codes alone make an inventory unfinished too, and the newest wins.
  exec("INSERT INTO inventory_unknown(doc_id, code) VALUES (?, '4600000000001')", {fresh});
  EXPECT_EQ(idOf(c.get("/newdoc/inventory")), fresh);
}

// ---- a return made from a sale ----

TEST_F(DocPageTest, AReturnFromASaleTakesItsLinesCounterpartyAndComment) {
  int64_t seller = user("seller", "sale,return,neg_discount");
  int64_t buyer = person("Петров");
  int64_t phone = goods("Телефон", 1200000);
  int64_t cover = goods("Чехол", 60000);
  // A posted sale numbered 15; the return is requested by that number, not by the row id.
  int64_t sale = document("sale", seller, "posted", 15);
  exec("UPDATE documents SET person_id = ? WHERE id = ?", {buyer, sale});
  line(sale, phone, 1000, 800000, 1100000);
  line(sale, cover, 2000, 20000, 50000);
  line(sale, cover, 1000, 20000, 45000);  // the same goods again merge
  // The catalogue price changes after the sale, so the return's base price can be told apart from
  // the sale's retail.
  exec("UPDATE goods SET price = 1300000 WHERE id = ?", {phone});
  Client c = as(seller);
  // An empty return made from no sale, kept to prove the return from a sale does not reuse it.
  int64_t empty = idOf(c.get("/newdoc/return"));

  Reply r = c.get("/newdoc/return?sale=15");
  int64_t id = idOf(r);
  ASSERT_GT(id, 0) << r.location();
  EXPECT_NE(id, empty) << "never the empty return draft made from no sale";
  EXPECT_EQ(scalar("SELECT person_id FROM documents WHERE id = ?", {id}), buyer);
  EXPECT_EQ(text("SELECT comment FROM documents WHERE id = ?", {id}),
            "Возврат по продаже №15 от 01.05.2024");
  auto rows = srv_.db().query(
      "SELECT goods_id, qty, purchase, retail, base_price FROM document_lines WHERE doc_id = ? "
      "ORDER BY sort",
      {id});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].i(0), phone);
  EXPECT_EQ((*rows)[0].i(2), 800000);
  EXPECT_EQ((*rows)[0].i(3), 1100000);
  EXPECT_EQ((*rows)[0].i(4), 1300000) << "the base is today's catalogue price";
  EXPECT_EQ((*rows)[1].i(0), cover);
  // The two cover lines merge into one of 2000 + 1000 = 3000, i.e. three units.
  EXPECT_EQ((*rows)[1].i(1), 3000);
  // The merged line keeps the first line's retail of 50000; the second line's 45000 is not used.
  EXPECT_EQ((*rows)[1].i(3), 50000);
  // Phone 1 × 1100000 plus covers 3 × 50000 = 150000 gives a total of 1250000.
  EXPECT_EQ(scalar("SELECT sum FROM documents WHERE id = ?", {id}), 1100000 + 150000);

  EXPECT_EQ(c.get("/newdoc/return?sale=99").location(),
            withMsg("/journal", "Документ продажи №99 не найден"));
  // A draft sale is no source for a return and is reported not found, just like a missing number.
  int64_t draftSale = document("sale", seller, "draft", 16);
  line(draftSale, phone, 1000, 1, 1);
  EXPECT_EQ(c.get("/newdoc/return?sale=16").location(),
            withMsg("/journal", "Документ продажи №16 не найден"));
  // sale=0 counts as no sale, so the empty return made above is reused.
  EXPECT_EQ(idOf(c.get("/newdoc/return?sale=0")), empty);
}

// A return made from no sale pays out whatever is put on it: only a user who
// may price above the catalogue opens one; a return made from a sale is
// anyone's with the right to returns.
TEST_F(DocPageTest, AReturnMadeFromNoSaleNeedsTheRightToPriceAboveTheCatalogue) {
  // The seller has returns but not neg_discount; the chief has both.
  const int64_t seller = user("seller", "journal,sale,return");
  const int64_t chief = user("chief", "journal,sale,return,neg_discount");
  const int64_t phone = goods("Телефон", 1000000);
  line(document("sale", chief, "posted", 15), phone, 1000, 500000, 1000000);
  const std::string refused =
      "Возврат оформляется по документу продажи: без продажи — только с правом «Отрицательная скидка»";
  struct Case {
    const char* label;
    int64_t who;
    std::string path;
    bool opened;
  };
  // Every way of asking for a return without a sale, including a non-numeric number and a goods
  // item passed along, is refused for the seller; only a real sale opens one.
  const Case cases[] = {
      {"the return prompt left empty", seller, "/newdoc/return", false},
      {"a sale numbered 0", seller, "/newdoc/return?sale=0", false},
      {"a sale number that is no number", seller, "/newdoc/return?sale=abc", false},
      {"a goods item passed along", seller, "/newdoc/return?add=" + std::to_string(phone), false},
      {"made from a sale", seller, "/newdoc/return?sale=15", true},
      {"the return prompt left empty, with the right", chief, "/newdoc/return", true},
      {"made from a sale, with the right", chief, "/newdoc/return?sale=15", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Counted before each request so a refusal can be shown to create no draft.
    const int64_t before = scalar("SELECT count(*) FROM documents");
    Reply r = as(c.who).get(c.path);
    EXPECT_EQ(r.status, 302);
    if (c.opened) {
      EXPECT_GT(idOf(r), 0) << r.location();
    } else {
      EXPECT_EQ(r.location(), withMsg("/journal", refused));
      EXPECT_EQ(scalar("SELECT count(*) FROM documents"), before) << "no draft is made";
    }
  }
  // The refusal message, escaped as a browser would, must appear on the journal page it redirects
  // to.
  EXPECT_TRUE(has(as(seller).get("/journal?msg=" + q(refused)).body, refused)) << "the journal says it";
}

// A return made from a sale pays back the way the sale was paid, whatever the
// shop's default or the seller's rights, so the drawer never pays out cash
// for money that came by card. A sale has one settlement, so there is no mix
// to share out.
TEST_F(DocPageTest, AReturnMadeFromASalePaysBackAsTheSaleWasPaid) {
  // A shop default that differs from every fixed case, so a wrong fallback would show.
  setting("default_settlement", "transfer");
  const int64_t seller = user("seller", "sale,return,cash");  // no "pay_" right at all
  const int64_t phone = goods("Телефон", 1000000);
  struct Case {
    std::string paid, back;
    bool fixed = true;
  };
  // The last case is not fixed: the sale has no known kind, so the default "transfer" applies and
  // the field stays editable.
  const Case cases[] = {
      {"card", "card"},     {"cash", "cash"},     {"transfer", "transfer"},
      {"debt", "debt"},     {"credit", "credit"},
      // A sale of no known kind (old data) takes the shop's default, to choose.
      {"", "transfer", false},
  };
  // Sales are numbered 101 onward, one per case, so each return names its own sale.
  int64_t number = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE("paid by \"" + c.paid + "\"");
    const int64_t sale = document("sale", seller, "posted", ++number);
    exec("UPDATE documents SET settlement = ? WHERE id = ?", {c.paid, sale});
    line(sale, phone, 1000, 500000, 1000000);
    Client client = as(seller);
    const int64_t ret = idOf(client.get("/newdoc/return?sale=" + std::to_string(number)));
    ASSERT_GT(ret, 0);
    EXPECT_EQ(text("SELECT settlement FROM documents WHERE id = ?", {ret}), c.back);

    // The page shows it fixed; a form that sends another kind changes nothing.
    const std::string body = client.get(page(ret)).body;
    // A fixed settlement renders the select disabled, and the pay-cycle button appears only when
    // it is not fixed.
    EXPECT_EQ(has(body, "<select name=\"settlement\" disabled>"), c.fixed) << body;
    EXPECT_TRUE(has(body, "<option value=\"" + c.back + "\" selected>")) << body;
    EXPECT_EQ(has(body, "paycycle"), !c.fixed);
    // Posting the head with "cash" must leave a fixed settlement unchanged and change only the
    // editable one.
    client.post(page(ret) + "/head", {{"settlement", "cash"}});
    const std::string kept = c.fixed ? c.back : "cash";
    EXPECT_EQ(text("SELECT settlement FROM documents WHERE id = ?", {ret}), kept);

    client.post(page(ret) + "/post");
    EXPECT_EQ(text("SELECT state FROM documents WHERE id = ?", {ret}), "posted");
    // The payment row's type is "out_" followed by the settlement that was kept.
    EXPECT_EQ(text("SELECT ptype FROM payments WHERE doc_id = ?", {ret}), "out_" + kept);
  }
  // A return made from no sale keeps choosing by the seller's rights.
  const int64_t chief = user("chief", "sale,return,neg_discount");
  // With no sale, the shop default "transfer" applies and the select is enabled.
  const int64_t free = idOf(as(chief).get("/newdoc/return"));
  EXPECT_EQ(text("SELECT settlement FROM documents WHERE id = ?", {free}), "transfer");
  EXPECT_TRUE(has(as(chief).get(page(free)).body, "<select name=\"settlement\">"));
}

// Repeated clicks come back to an empty return draft only of the same kind:
// made from the same sale, or from none. A plain return never lands on a
// draft that only takes back what one sale sold.
TEST_F(DocPageTest, AnEmptyReturnDraftIsReusedOnlyForTheSameSale) {
  const int64_t chief = user("chief", "sale,return,neg_discount");
  const int64_t phone = goods("Телефон", 1000000);
  const int64_t cable = goods("Кабель", 50000);
  line(document("sale", chief, "posted", 15), phone, 1000, 500000, 1000000);
  line(document("sale", chief, "posted", 16), phone, 2000, 500000, 1000000);
  Client c = as(chief);
  const int64_t from15 = idOf(c.get("/newdoc/return?sale=15"));
  // With its lines removed the draft is empty, yet it remains a return made from sale 15.
  exec("DELETE FROM document_lines WHERE doc_id = ?", {from15});  // every line taken off

  const int64_t plain = idOf(c.get("/newdoc/return"));
  EXPECT_NE(plain, from15);
  // The plain return has no base document.
  EXPECT_EQ(scalar("SELECT coalesce(base_doc_id, 0) FROM documents WHERE id = ?", {plain}), 0);
  // Goods that sale 15 never sold can still be added to the plain return, which redirects back
  // without a message.
  EXPECT_EQ(c.get(page(plain) + "?add=" + std::to_string(cable)).location(), page(plain))
      << "goods no sale sold go onto a plain return";
  exec("DELETE FROM document_lines WHERE doc_id = ?", {plain});

  struct Case {
    const char* label;
    std::string path;
    int64_t want;  // 0: a new draft
    int64_t lineQty;
  };
  // A want of 0 means a new draft; lineQty is the summed quantity the chosen draft must hold
  // afterwards.
  const Case cases[] = {
      {"a plain return again", "/newdoc/return", plain, 0},
      {"from the same sale: filled again", "/newdoc/return?sale=15", from15, 1000},
      {"from another sale", "/newdoc/return?sale=16", 0, 2000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const int64_t got = idOf(c.get(k.path));
    if (k.want > 0) {
      EXPECT_EQ(got, k.want);
    } else {
      EXPECT_NE(got, plain);
      EXPECT_NE(got, from15);
    }
    // coalesce turns the sum over no lines into 0 for the plain draft.
    EXPECT_EQ(scalar("SELECT coalesce(sum(qty), 0) FROM document_lines WHERE doc_id = ?", {got}), k.lineQty);
  }
  // Reuse must leave the original comment of the return from sale 15 intact.
  EXPECT_EQ(text("SELECT comment FROM documents WHERE id = ?", {from15}), "Возврат по продаже №15 от 01.05.2024");
}

// ---- the actions of the document page ----

TEST_F(DocPageTest, AddingFromTheGridOrTheGoodsCard) {
  int64_t seller = user("seller", "sale");
  int64_t g = goods("Кабель", 50000);
  // A goods item of tenant 2, which the tenant 1 document must not take.
  int64_t foreign = goods("Чужой", 100, 5000, "", 2);
  int64_t d = document("sale", seller);
  Client c = as(seller);
  Reply r = c.get(page(d) + "?add=" + std::to_string(g));
  EXPECT_EQ(r.location(), page(d));
  // One add puts one unit, 1000 in thousandths, at the catalogue price.
  EXPECT_EQ(scalar("SELECT qty FROM document_lines WHERE doc_id = ?", {d}), 1000);
  EXPECT_EQ(scalar("SELECT retail FROM document_lines WHERE doc_id = ?", {d}), 50000);
  c.get(page(d) + "?add=" + std::to_string(foreign));
  EXPECT_EQ(lineCount(d), 1) << "goods of another shop are not added";
  // On a posted document the add is ignored: the page renders with 200 and no line is added.
  int64_t posted = document("sale", seller, "posted");
  r = c.get(page(posted) + "?add=" + std::to_string(g));
  EXPECT_EQ(r.status, 200) << "on a posted document the page is shown";
  EXPECT_EQ(lineCount(posted), 0);
}

TEST_F(DocPageTest, ChoosingACounterpartyTakesOnlyALiveOneOfTheShop) {
  int64_t seller = user("seller", "sale");
  int64_t d = document("sale", seller);
  int64_t buyer = person("Петров");
  int64_t gone = person("Ушедший", "", 1);
  int64_t foreign = person("Чужой", "", 0, 2);
  Client c = as(seller);
  EXPECT_EQ(c.get(page(d) + "?person=" + std::to_string(buyer)).location(), page(d));
  EXPECT_EQ(scalar("SELECT person_id FROM documents WHERE id = ?", {d}), buyer);
  // A deleted person, one of another shop and an id that does not exist are each ignored silently:
  // the redirect is the same, and the earlier choice stays.
  for (int64_t bad : {gone, foreign, int64_t{987654}}) {
    EXPECT_EQ(c.get(page(d) + "?person=" + std::to_string(bad)).location(), page(d));
    EXPECT_EQ(scalar("SELECT person_id FROM documents WHERE id = ?", {d}), buyer) << bad;
  }
  int64_t posted = document("sale", seller, "posted");
  // A posted document shows its page instead and keeps no counterparty.
  EXPECT_EQ(c.get(page(posted) + "?person=" + std::to_string(buyer)).status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM documents WHERE id = ? AND person_id IS NULL", {posted}), 1);
}

TEST_F(DocPageTest, ASellerIsFoundByPhoneOrByName) {
  int64_t buyer = user("buyer", "purchase,persons,sale");
  // Phones are stored in mixed formats, so matching must normalise them.
  int64_t one = person("Иванов", "+7 (912) 345-67-89");
  person("Сидоров", "8 999 111 22 33");
  person("Сидорова", "+79991112233");
  int64_t d = document("purchase", buyer);
  Client c = as(buyer);
  const std::string pick = "pick=/docs/" + std::to_string(d);
  struct Case {
    std::string phone, location;
  };
  // Traced: a name goes to the persons list; a partial number asks for the whole number; "+7 (999)
  // 111-22-33" normalises to 9991112233 and matches both Sidorov entries, so the list is shown; an
  // unknown full number opens a new-person form with the phone as typed; "89123456789" matches
  // Ivanov alone and is set directly.
  const Case cases[] = {
      {"Иванов", "/persons?kind=individual&" + pick + "&q=Иванов"},
      {"12345", withMsg(page(d), "Введите номер телефона клиента целиком")},
      {"+7 (999) 111-22-33", "/persons?kind=individual&" + pick + "&q=9991112233"},
      {"8 900 000 00 00",
       "/persons/new?kind=individual&ret=/docs/" + std::to_string(d) + "&phone=8+900+000+00+00"},
      {"89123456789", page(d)},
  };
  for (const Case& k : cases) {
    // The value is padded with spaces to show that they are trimmed before matching.
    Reply r = c.get(page(d) + "?phone=" + q("  " + k.phone + " "));
    EXPECT_EQ(r.location(), k.location) << k.phone;
  }
  // Only the last case, the single match, sets the counterparty.
  EXPECT_EQ(scalar("SELECT person_id FROM documents WHERE id = ?", {d}), one);

  int64_t sale = document("sale", buyer);
  // The phone search works only on purchases; on a sale the parameter is ignored and the page
  // renders.
  EXPECT_EQ(c.get(page(sale) + "?phone=89123456789").status, 200) << "a sale has no phone search";
}

TEST_F(DocPageTest, TheCatalogueFindsByNameCodeAndGroup) {
  int64_t seller = user("seller", "sale");
  // A top-level group (parent 0) with a subgroup beneath it, to show that a group lists its
  // subgroups' goods.
  int64_t cat = exec("INSERT INTO categories(tenant_id, parent_id, name) VALUES (1, 0, 'Кабели')");
  int64_t sub = exec("INSERT INTO categories(tenant_id, parent_id, name) VALUES (1, ?, 'USB')", {cat});
  int64_t usb = goods("Кабель USB", 50000, 3000, "4601234567890");
  exec("UPDATE goods SET category_id = ?, article = 'ART-7' WHERE id = ?", {sub, usb});
  int64_t cover = goods("Чехол кожаный", 70000);
  exec("INSERT INTO goods_barcodes(tenant_id, goods_id, code) VALUES (1, ?, '2000000000017')", {cover});
  // Zero stock, to be hidden by default; the service below also has zero stock but is listed all
  // the same.
  int64_t none = goods("Пусто", 100, 0);
  int64_t service = goods("Установка", 100000, 0);
  exec("UPDATE goods SET service = 1 WHERE id = ?", {service});
  int64_t d = document("sale", seller);
  Client c = as(seller);
  // Renders the page with the given query and returns which of the four goods carry an add link,
  // always in the fixed order usb, cover, none, service.
  auto listed = [&](const std::string& query) {
    Reply r = c.get(page(d) + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.location();
    std::vector<int64_t> out;
    for (int64_t g : {usb, cover, none, service}) {
      if (has(r.body, "data-href=\"/docs/" + std::to_string(d) + "?add=" + std::to_string(g) + "\"")) {
        out.push_back(g);
      }
    }
    return out;
  };
  // Without null=1 goods with no stock are hidden, except services.
  EXPECT_EQ(listed(""), (std::vector<int64_t>{usb, cover, service})) << "no stock: only services";
  EXPECT_EQ(listed("?null=1"), (std::vector<int64_t>{usb, cover, none, service}));
  EXPECT_EQ(listed("?q=xt[jk"), (std::vector<int64_t>{cover})) << "the wrong layout";
  EXPECT_EQ(listed("?q=ART-7"), (std::vector<int64_t>{usb}));
  // A code from the additional barcode table finds its goods too, but only lists them.
  EXPECT_EQ(listed("?q=2000000000017"), (std::vector<int64_t>{cover})) << "an additional code lists";
  // None of the searches above added a line, the barcode queries included.
  EXPECT_EQ(lineCount(d), 0);
  // Choosing the parent group lists the goods of its subgroup.
  EXPECT_EQ(listed("?cat=" + std::to_string(cat)), (std::vector<int64_t>{usb}));
  EXPECT_EQ(listed("?cat=" + std::to_string(sub) + "&q=чехол"), (std::vector<int64_t>{}));

  // The tree links keep the search and the stock switch.
  Reply r = c.get(page(d) + "?q=" + q("кабель") + "&null=1");
  // Tree links repeat the search percent-escaped, keep null=1, escape '&' as "&amp;" and put cat
  // last.
  EXPECT_TRUE(has(r.body, "href=\"/docs/" + std::to_string(d) +
                              "?q=%D0%BA%D0%B0%D0%B1%D0%B5%D0%BB%D1%8C&amp;null=1&amp;cat=" +
                              std::to_string(cat) + "\""));
  EXPECT_FALSE(has(r.body, "Ничего не найдено"));
  r = c.get(page(d) + "?q=" + q("нет такого"));
  // The empty-result message quotes the query.
  EXPECT_TRUE(has(r.body, "Ничего не найдено по «нет такого»"));
}

TEST_F(DocPageTest, AScannedCodeAddsOneUnitOrAsksTheQuantity) {
  int64_t seller = user("seller", "sale");
  int64_t usb = goods("Кабель USB", 50000, 3000, "4601234567890");
  int64_t d = document("sale", seller);
  Client c = as(seller);
  Reply r = c.get(page(d) + "?q=4601234567890");
  // A query equal to a main barcode adds the goods and redirects instead of listing.
  EXPECT_EQ(r.location(), page(d));
  c.get(page(d) + "?q=4601234567890");
  // Two scans give 2000, one unit each.
  EXPECT_EQ(scalar("SELECT qty FROM document_lines WHERE doc_id = ?", {d}), 2000);

  // A per-user setting keyed "u<id>.scanner_qty" makes a scan ask for the quantity instead of
  // adding.
  setting("u" + std::to_string(seller) + ".scanner_qty", "1");
  r = c.get(page(d) + "?q=4601234567890");
  EXPECT_EQ(r.status, 200);
  // The page renders a prompt carrying the goods id, and the quantity stays at 2000.
  EXPECT_TRUE(has(r.body, "id=\"scanAsk\" data-id=\"" + std::to_string(usb) + "\""));
  EXPECT_EQ(scalar("SELECT qty FROM document_lines WHERE doc_id = ?", {d}), 2000);
}

TEST_F(DocPageTest, WriteoffsAndPacksOfferGoodsInStock) {
  int64_t boss = user("boss", "writeoff,pack,supply");
  int64_t inStock = goods("Есть", 100, 1000);
  int64_t none = goods("Нет", 100, 0);
  Client c = as(boss);
  struct Case {
    std::string type, query;
    bool noneListed;
  };
  // Writeoffs and packs hide goods with no stock unless null=1 is given; a supply lists them even
  // without it.
  for (const Case& k : {Case{"writeoff", "", false}, Case{"writeoff", "?null=1", true},
                        Case{"pack", "", false}, Case{"supply", "", true}}) {
    int64_t d = document(k.type, boss);
    Reply r = c.get(page(d) + k.query);
    EXPECT_TRUE(has(r.body, "?add=" + std::to_string(inStock) + "\"")) << k.type << k.query;
    EXPECT_EQ(has(r.body, "?add=" + std::to_string(none) + "\""), k.noneListed) << k.type << k.query;
  }
}

TEST_F(DocPageTest, TheDraftPageCarriesItsFormsListsAndHooks) {
  int64_t seller = user("seller", "sale,pay_card,edit_date");
  // Markup in the name checks that the page escapes it.
  int64_t g = goods("Кабель <b>USB</b>", 50000);
  int64_t d = document("sale", seller);
  // 1500 thousandths render as "1,5" and a retail of 45000 as "450,00"; the preset sum 67500
  // renders as "675,00".
  line(d, g, 1500, 20000, 45000);
  exec("UPDATE documents SET sum = 67500, sum_purchase = 30000 WHERE id = ?", {d});
  Client c = as(seller);
  Reply r = c.get(page(d));
  ASSERT_EQ(r.status, 200);
  const std::string& b = r.body;
  const std::string n = text("SELECT number FROM documents WHERE id = ?", {d});
  EXPECT_TRUE(has(b, "<title>Продажа #" + n + " — Selvantteam Магазин</title>"));
  EXPECT_TRUE(has(b, "Продажа #" + n + " *"));
  // The forms, menus and controls the page's scripts and posting rely on; the card option appears
  // because the user holds pay_card.
  for (const std::string& hook : {
           "action=\"/docs/" + std::to_string(d) + "/head\"",
           "id=\"searchForm\" method=\"get\" action=\"/docs/" + std::to_string(d) + "\"",
           "id=\"scanForm\" method=\"post\" action=\"/docs/" + std::to_string(d) + "/scan\"",
           "id=\"attachForm\" method=\"post\" action=\"/docs/" + std::to_string(d) + "/attach\"",
           std::string("name=\"q\" form=\"searchForm\""), std::string("id=\"hideTree\""),
           std::string("data-menu=\"docgoods\""), std::string("data-menu=\"lines\""),
           std::string("class=\"tree"), std::string("name=\"null\""),
           std::string("class=\"btn paycycle\""), std::string("name=\"then\" value=\"post\""),
           std::string("name=\"ddate\" value=\"2024-05-01\""),
           "data-del=\"/docs/" + std::to_string(d) + "/line/",
           "formaction=\"/docs/" + std::to_string(d) + "/discount\"",
           std::string("<option value=\"card\">карта</option>"),
           std::string("name=\"line_qty\" value=\"1,5\""),
           std::string("name=\"line_retail\" value=\"450,00\""),
           std::string("Кабель &lt;b&gt;USB&lt;/b&gt;"),
           std::string("Итого: <b class=\"sum\">675,00</b>"),
           std::string("<option value=\"receipt\">товарный чек</option>"),
       }) {
    EXPECT_TRUE(has(b, hook)) << hook;
  }
  // No debt option without the pay_debt right.
  EXPECT_FALSE(has(b, "<option value=\"debt\"")) << "without pay_debt";
  EXPECT_FALSE(has(b, "Обнаружена открытая кассовая смена"));
}

TEST_F(DocPageTest, APostedDocumentShowsNoCatalogueAndNoInputs) {
  int64_t seller = user("seller", "sale,cancel_posted,labels");
  int64_t g = goods("Кабель", 50000);
  int64_t d = document("sale", seller, "posted");
  line(d, g, 1000, 20000, 50000);
  // The shop's default form for sales, which the print select must preselect.
  setting("blank_sale", "warranty");
  Reply r = as(seller).get(page(d));
  ASSERT_EQ(r.status, 200);
  const std::string& b = r.body;
  // A posted page drops the catalogue, tree, line inputs, search, post-after-save and line
  // deletion.
  for (const char* gone : {"data-menu=\"docgoods\"", "class=\"tree", "name=\"line_qty\"",
                           "name=\"then\"", "name=\"q\"", "data-del="}) {
    EXPECT_FALSE(has(b, gone)) << gone;
  }
  EXPECT_TRUE(has(b, "data-menu=\"none\""));
  // The settlement is shown but disabled, and cancel and print actions are offered instead.
  EXPECT_TRUE(has(b, "<select name=\"settlement\" disabled>"));
  EXPECT_TRUE(has(b, "(оформлен)"));
  EXPECT_TRUE(has(b, "<option value=\"warranty\" selected>"));
  EXPECT_TRUE(has(b, "formaction=\"/docs/" + std::to_string(d) + "/cancel\""));
  EXPECT_TRUE(has(b, "data-print=\"/docs/" + std::to_string(d) + "/print\""));
}

TEST_F(DocPageTest, PurchaseAmountsAndPassportsShowOnlyWithTheirRights) {
  // The keeper may see purchase prices and passports; the clerk sees the document only through
  // others_docs.
  int64_t keeper = user("keeper", "purchase,see_purchase,passport_view");
  int64_t clerk = user("clerk", "purchase,others_docs");
  int64_t seller = person("Иванов Иван", "+79123456789");
  exec("UPDATE persons SET passport_series = '4510', passport_number = '778899' WHERE id = ?", {seller});
  exec("INSERT INTO attachments(tenant_id, person_id, filename, path) VALUES (1, ?, 'паспорт-ivanov.jpg', 'x')",
       {seller});
  int64_t d = document("purchase", keeper);
  exec("UPDATE documents SET person_id = ? WHERE id = ?", {seller, d});
  line(d, goods("Телефон", 900000), 2000, 300000, 900000);
  // Retail 1800000 and purchase 600000, shown with a space as thousands separator.
  exec("UPDATE documents SET sum = 1800000, sum_purchase = 600000 WHERE id = ?", {d});

  Reply full = as(keeper).get(page(d));
  EXPECT_TRUE(has(full.body, "<th>Закуп.</th>"));
  // The purchase price 300000 renders as "3 000,00".
  EXPECT_TRUE(has(full.body, "name=\"line_purchase\" value=\"3 000,00\""));
  EXPECT_TRUE(has(full.body, "6 000,00"));
  EXPECT_TRUE(has(full.body, "паспорт 4510 778899"));
  EXPECT_TRUE(has(full.body, "паспорт-ivanov.jpg"));
  EXPECT_TRUE(has(full.body, "Сканы паспорта: 1"));

  Reply part = as(clerk).get(page(d));
  ASSERT_EQ(part.status, 200);
  // For the clerk every purchase figure, the passport number and the scan's file name must be
  // absent.
  for (const char* hidden : {"Закуп.", "line_purchase", "3 000,00", "6 000,00", "778899",
                             "паспорт-ivanov.jpg", "закуп <b>"}) {
    EXPECT_FALSE(has(part.body, hidden)) << hidden;
  }
  // The clerk learns only that a passport is on file and which right shows it.
  EXPECT_TRUE(has(part.body, "паспорт указан"));
  EXPECT_TRUE(has(part.body, "файлы видны с правом «Видеть паспортные данные»"));
  // Without the purchase right the total shows the retail sum 1800000 as "18 000,00".
  EXPECT_TRUE(has(part.body, "Итого: <b class=\"sum\">18 000,00</b>")) << "the retail total instead";
}

TEST_F(DocPageTest, ASupplyDraftWarnsOfAnOpenShift) {
  int64_t keeper = user("keeper", "supply");
  int64_t d = document("supply", keeper);
  Client c = as(keeper);
  EXPECT_FALSE(has(c.get(page(d)).body, "Обнаружена открытая кассовая смена!"));
  // A shift row with an opening time and no close is enough to count as an open shift.
  exec("INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at) "
       "VALUES ('s1', 1, 1, ?, '2024-05-01 09:00:00')",
       {keeper});
  Reply r = c.get(page(d));
  EXPECT_TRUE(has(r.body, "Обнаружена открытая кассовая смена!"));
  // The warning comes with a default markup of 30 offered.
  EXPECT_TRUE(has(r.body, "data-def=\"30\"")) << "the markup offered";
}

TEST_F(DocPageTest, InventoriesGoToTheirOwnPage) {
  int64_t boss = user("boss", "inventory");
  int64_t d = document("inventory", boss);
  // The inventory page answers, with its own script and without the
  // document page's catalogue.
  Reply r = as(boss).get(page(d));
  EXPECT_EQ(r.status, 200);
  // Inventories render their own page, without the document page's catalogue menu.
  EXPECT_FALSE(has(r.body, "data-menu=\"docgoods\""));
  EXPECT_TRUE(has(r.body, "/static/inventory.js"));
}

TEST_F(DocPageTest, TheDocumentPageChecksTheRights) {
  int64_t seller = user("seller", "sale");
  int64_t other = user("other", "sale");
  int64_t keeper = user("keeper", "supply,others_docs");
  int64_t d = document("sale", seller);
  int64_t g = goods("Кабель", 100);
  // Neither a seller without others_docs nor a keeper without the sale right may view, add to or
  // scan into the seller's draft.
  for (int64_t who : {other, keeper}) {
    Client c = as(who);
    EXPECT_EQ(c.get(page(d)).status, 403);
    EXPECT_EQ(c.get(page(d) + "?add=" + std::to_string(g)).status, 403);
    EXPECT_EQ(c.post(page(d) + "/scan").status, 403);
  }
  EXPECT_EQ(lineCount(d), 0);
  // A document id that does not exist answers 400, not 404.
  EXPECT_EQ(as(seller).get("/docs/987654").status, 400);
}

// ---- scans and files of the counterparty ----

TEST_F(DocPageTest, ScansAndFilesNeedACounterpartyAndAreTiedToTheDocument) {
  int64_t buyer = user("buyer", "purchase");
  int64_t d = document("purchase", buyer);
  Client c = as(buyer);
  // Both scanning and attaching redirect with this message while the document has no counterparty.
  const std::string choose = withMsg(page(d), "Сначала выберите клиента");
  EXPECT_EQ(c.post(page(d) + "/scan").location(), choose);
  // One multipart item: field name "file", the file content, the file name and its content type.
  httplib::MultipartFormDataItems file = {{"file", "скан", "passport.jpg", "image/jpeg"}};
  EXPECT_EQ(c.postMultipart(page(d) + "/attach", file).location(), choose);

  int64_t seller = person("Иванов");
  exec("UPDATE documents SET person_id = ? WHERE id = ?", {seller, d});
  EXPECT_EQ(c.postMultipart(page(d) + "/attach", file).location(), page(d));
  // A plain form post with no file part is refused with a message.
  EXPECT_EQ(c.post(page(d) + "/attach", {{"file", "x"}}).location(),
            withMsg(page(d), "файл не прочитан"));
  // The test scanner mode lets the scan route store a file without a device.
  setting("scanner_mode", "test");
  Reply r = c.post(page(d) + "/scan");
  EXPECT_EQ(r.location(), page(d)) << r.location();
  // One attached file and one scan, both tied to the counterparty and to this document.
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments WHERE person_id = ? AND doc_id = ?", {seller, d}), 2);

  // In any state: a posted buy-in still takes its scans.
  exec("UPDATE documents SET state = 'posted' WHERE id = ?", {d});
  // The state does not matter: a posted document still takes files, bringing the count to 3.
  EXPECT_EQ(c.postMultipart(page(d) + "/attach", file).location(), page(d));
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments WHERE doc_id = ?", {d}), 3);
}

}  // namespace
