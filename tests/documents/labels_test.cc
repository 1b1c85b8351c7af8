// Price tags and stickers: how many tags each item gets, the layouts and
// their titles, the picker's choice of goods and the print page.
#include "documents/labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/text.h"

namespace {

using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::has;

using testing_zz::count;

size_t tags(const std::string& body) { return count(body, "<div class=\"tag "); }

// Each case calls tagCount(asked, all, qty, wholeFrom) and expects this pattern. A text that does
// not parse as a positive whole number, such as empty, "abc", "0", "-5" or "2,5", gives one tag.
// Surrounding spaces are accepted, and any count above 1000 is capped at 1000, even one too long
// for int64. Quantities are in thousandths of a piece.
TEST(TagCount, AskedNumberWholePiecesAndCaps) {
  struct Case {
    const char* asked;
    bool all;
    int64_t qty;
    int64_t wholeFrom;  // 1000 for a document's line, 0 for a goods item
    int64_t want;
  };
  const Case cases[] = {
      {"3", false, 0, 0, 3},
      {"", false, 0, 0, 1},
      {"abc", false, 0, 0, 1},
      {"0", false, 0, 0, 1},
      {"-5", false, 0, 0, 1},
      {"2,5", false, 0, 0, 1},
      {" 7 ", false, 0, 0, 7},
      {"1000", false, 0, 0, 1000},
      {"1001", false, 0, 0, 1000},
      {"1000000000", false, 0, 0, 1000},
      {"99999999999999999999999", false, 0, 0, 1000},
      // A document's line with "all": whole pieces above one piece.
      {"1", true, 2500, 1000, 3},
      {"4", true, 500, 1000, 4},
      {"", true, 500, 1000, 1},
      {"2", true, 1000, 1000, 2},
      {"1", true, 1001, 1000, 2},
      // A goods item with "all": its stock rounded up, whatever was asked.
      {"5", true, 0, 0, 5},
      {"7", true, 200, 0, 1},
      {"1", true, 3000, 0, 3},
      {"1", true, -2000, 0, 1},
      {"1", true, 3000000000000, 0, 1000},
      {"1", true, INT64_MAX, 0, 1000},
      {"4", false, 3000, 0, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tagCount(c.asked, c.all, c.qty, c.wholeFrom), c.want)
        << "asked [" << c.asked << "] all " << c.all << " qty " << c.qty;
  }
}

// Passing true puts the three two-price "…2" layouts in front of the ten shared ones, in a fixed
// order. A key with no known title, such as "reval" or "foo", is shown as the key itself after the
// common prefix.
TEST(LabelLayouts, OfferedListsAndTitles) {
  std::vector<std::string> keys;
  for (const Blank& b : labelBlanks(true)) keys.push_back(b.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"label_norm2", "label_big2", "label_small2",
                                             "label_norm", "label_big", "label_small",
                                             "label_mini", "big", "mid", "shelf", "stk43",
                                             "stk30", "stk58"}));
  keys.clear();
  for (const Blank& b : labelBlanks(false)) keys.push_back(b.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"label_norm", "label_big", "label_small",
                                             "label_mini", "big", "mid", "shelf", "stk43",
                                             "stk30", "stk58"}));
  struct Case {
    const char* size;
    const char* title;
  };
  const Case cases[] = {
      {"big", "Ценники: витрина большой (4 на лист)"},
      {"label_norm2", "Ценники: ценник обычный_2цены"},
      {"label_mini", "Ценники: ценник мини(40-30)"},
      {"stk30", "Ценники: этикетка (30x20)"},
      {"reval", "Ценники: reval"},
      {"foo", "Ценники: foo"},
  };
  for (const Case& c : cases) EXPECT_EQ(labelTitle(c.size), c.title) << c.size;
}

// A shop with four goods and two documents:
//   Кабель  2.5 pieces, an EAN-13, marked for tags
//   Зарядка none in stock, not marked
//   Шнур    0.2 of a piece
//   Старый  deleted, in stock
//   a revaluation (Кабель 1 200,00 → 999,00, Зарядка 50,00 unchanged) by
//   the clerk, and a supply by the boss (Кабель 0.5, Шнур 2.5).
class Labels : public ::testing::Test {
 protected:
  // Quantities are stored in thousandths of a piece and prices in hundredths, so 2500 is 2.5
  // pieces and 99900 prints as 999,00. The clerk lacks "others_docs", which the refusal test uses
  // against the boss's supply.
  void SetUp() override {
    boss_ = srv_.addUser("boss", "labels,others_docs,revaluation,supply");
    clerk_ = srv_.addUser("clerk", "labels,revaluation,supply");
    cable_ = goods("Кабель USB", 2500, 99900, "4006381333931", 1, "Код 5 м", "A-15");
    charger_ = goods("Зарядка", 0, 5000, "", 0);
    cord_ = goods("Шнур", 200, 1000, "ABC<1>", 1);
    old_ = goods("Старый товар", 3000, 100, "", 1);
    // Old goods still has stock, so only this flag keeps it out of the stock picker.
    exec("UPDATE goods SET deleted = 1 WHERE id = ?", {old_});
    reval_ = docRow("revaluation", clerk_);
    // The last argument is the price before revaluation: 120000 here prints struck through as 1
    // 200,00. For Зарядка both prices are 5000, so nothing is struck.
    line(reval_, cable_, 1000, 99900, 120000);
    line(reval_, charger_, 1000, 5000, 5000);
    supply_ = docRow("supply", boss_);
    line(supply_, cable_, 500, 99900, 99900);
    line(supply_, cord_, 2500, 1000, 1000);
  }

  // The returned value is used as the new row's id by goods and docRow below.
  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  int64_t goods(const std::string& name, int64_t qty, int64_t price, const std::string& barcode,
                int printLabel, const std::string& label = "", const std::string& article = "") {
    return exec(
        "INSERT INTO goods(uuid, tenant_id, name, qty, price, barcode, print_label, label_text, "
        "article, condition) VALUES (lower(hex(randomblob(16))), 1, ?, ?, ?, ?, ?, ?, ?, 'new')",
        {name, qty, price, barcode, printLabel, label, article});
  }
  int64_t docRow(const std::string& type, int64_t user) {
    // Each document number is one above the highest number already stored, so the two documents
    // get distinct numbers.
    return exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id) "
        "VALUES (lower(hex(randomblob(16))), 1, 1, ?, (SELECT coalesce(max(number), 0) + 1 FROM "
        "documents), '2024-05-01', 'posted', ?)",
        {type, user});
  }
  void line(int64_t doc, int64_t goods, int64_t qty, int64_t retail, int64_t base) {
    exec("INSERT INTO document_lines(doc_id, goods_id, qty, retail, base_price) VALUES (?, ?, ?, ?, ?)",
         {doc, goods, qty, retail, base});
  }
  Reply get(int64_t user, const std::string& path) {
    // A fresh client signs in for every request, so no session carries over between calls or
    // users.
    Client c(srv_);
    c.signInAs(user);
    return c.get(path);
  }
  std::string id(int64_t v) { return std::to_string(v); }

  TestServer srv_;
  int64_t boss_ = 0, clerk_ = 0;
  int64_t cable_ = 0, charger_ = 0, cord_ = 0, old_ = 0, reval_ = 0, supply_ = 0;
};

// With no query, the picker lists goods in stock that are not deleted; 0.2 of a piece counts. A
// search also finds goods with no stock, and "638133" matches part of a barcode. With doc=, the
// document's goods are listed and the search text is ignored, as "zzz" shows.
TEST_F(Labels, PickerListsStockSearchOrTheDocumentsGoods) {
  struct Case {
    std::string query;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const Case cases[] = {
      {"", {"Кабель USB", "Шнур"}, {"Зарядка", "Старый товар"}},
      {"q=%D0%97%D0%B0%D1%80%D1%8F%D0%B4%D0%BA%D0%B0", {"Зарядка"}, {"Кабель USB", "Шнур"}},
      {"q=638133", {"Кабель USB"}, {"Зарядка", "Шнур"}},
      {"q=Pfhzlrf", {"Зарядка"}, {"Кабель USB"}},
      {"doc=" + id(reval_) + "&q=zzz", {"Кабель USB", "Зарядка"}, {"Шнур"}},
      {"doc=" + id(supply_), {"Кабель USB", "Шнур"}, {"Зарядка"}},
  };
  for (const Case& c : cases) {
    Reply r = get(boss_, "/labels?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    for (const std::string& s : c.shown) EXPECT_TRUE(has(r.body, "<b>" + s + "</b>")) << c.query << " " << s;
    for (const std::string& s : c.hidden) EXPECT_FALSE(has(r.body, "<b>" + s + "</b>")) << c.query << " " << s;
  }

  Reply stock = get(boss_, "/labels");
  EXPECT_TRUE(has(stock.body, "<table class=\"grid\" data-menu=\"labels\">"));
  EXPECT_TRUE(has(stock.body, "name=\"id\" value=\"" + id(cable_) + "\" checked>"));
  EXPECT_TRUE(has(stock.body, "name=\"n_" + id(cord_) + "\" value=\"1\""));
  EXPECT_TRUE(has(stock.body, "placeholder=\"Поиск товара (пусто — всё в наличии)\""));
  EXPECT_TRUE(has(stock.body, "action=\"/labels/print\" target=\"_blank\""));
  // Without a document, only the ten layouts shared by both lists are offered; a revaluation adds
  // the three two-price ones and puts label_norm2 first.
  EXPECT_EQ(count(stock.body, "<option value=\""), 10u);
  EXPECT_FALSE(has(stock.body, "name=\"doc\""));

  Reply reval = get(boss_, "/labels?doc=" + id(reval_));
  EXPECT_EQ(count(reval.body, "<option value=\""), 13u);
  EXPECT_TRUE(has(reval.body, "<select name=\"size\"><option value=\"label_norm2\">"));
  EXPECT_TRUE(has(reval.body, "<input type=\"hidden\" name=\"doc\" value=\"" + id(reval_) + "\">"));
  // Зарядка has print_label 0, so it is not ticked in advance.
  EXPECT_FALSE(has(reval.body, "name=\"id\" value=\"" + id(charger_) + "\" checked"));
}

TEST_F(Labels, RevaluationTagsShowTheOldPriceStruckThrough) {
  // No n_ counts are given, so each of the two lines prints one tag. Prices use a space between
  // thousands and a comma for decimals.
  Reply r = get(boss_, "/labels/print?doc=" + id(reval_) + "&size=label_norm2");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(tags(r.body), 2u) << r.body;
  EXPECT_TRUE(has(r.body, "<div class=\"price\"><span class=\"old\">1 200,00</span>999,00</div>"))
      << r.body;
  EXPECT_TRUE(has(r.body, "<div class=\"price\">50,00</div>"));
  EXPECT_TRUE(has(r.body, "<title>Ценники: ценник обычный_2цены</title>"));
  EXPECT_TRUE(has(r.body, "@page { size: A4 landscape; margin: 8mm; }"));
  EXPECT_TRUE(has(r.body, "<div class=\"code\">Код: " + id(cable_) + "</div>"));
  EXPECT_TRUE(has(r.body, "<div class=\"small\">Код 5 м</div>") == false);
  EXPECT_TRUE(has(r.body, "Подпись ответственного лица: ________"));
  EXPECT_TRUE(has(r.body, "<svg class=\"bcsvg\" viewBox=\"0 0 95 28\""));

  // One-price tags print the new price alone.
  Reply plain = get(boss_, "/labels/print?doc=" + id(reval_) + "&size=label_norm");
  EXPECT_FALSE(has(plain.body, "class=\"old\""));
  EXPECT_TRUE(has(plain.body, "<div class=\"price\">999,00</div>"));
  // Only the ticked goods of the document.
  Reply one = get(boss_, "/labels/print?doc=" + id(reval_) + "&size=label_norm&id=" + id(charger_));
  EXPECT_EQ(tags(one.body), 1u);
  EXPECT_TRUE(has(one.body, "<div class=\"name\">Зарядка</div>"));
}

// Without "all", a document line uses its asked number. "x" and "-3" fall back to one each.
TEST_F(Labels, CountsOfDocumentLinesAndGoods) {
  struct Case {
    std::string query;
    size_t tags;
  };
  const std::string sup = "/labels/print?size=label_small&doc=" + id(supply_);
  const std::string ids = "/labels/print?size=label_small&id=";
  const Case cases[] = {
      // "all" on a document: 2.5 pieces are three tags, 0.5 the number asked.
      {sup + "&all=1", 1 + 3},
      {sup + "&all=1&n_" + id(cable_) + "=4", 4 + 3},
      {sup + "&n_" + id(cable_) + "=2&n_" + id(cord_) + "=5", 2 + 5},
      {sup + "&n_" + id(cable_) + "=x&n_" + id(cord_) + "=-3", 1 + 1},
      // "all" without a document: none in stock prints the number asked,
      // 0.2 in stock one tag whatever was asked.
      {ids + id(charger_) + "&n_" + id(charger_) + "=5&all=1", 5},
      {ids + id(cord_) + "&n_" + id(cord_) + "=7&all=1", 1},
      {ids + id(cable_) + "&n_" + id(cable_) + "=7&all=1", 3},
      {ids + id(cable_) + "&n_" + id(cable_) + "=7", 7},
      {ids + id(cable_) + "&id=999999&id=abc&id=" + id(cord_), 2},
      // The caps: one item, then a page.
      {ids + id(cable_) + "&n_" + id(cable_) + "=1000000000", 1000},
  };
  for (const Case& c : cases) {
    Reply r = get(boss_, c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(tags(r.body), c.tags) << c.query;
  }
  // Eleven thousand asked of an item without a barcode, to keep the page light.
  std::string many = "/labels/print?size=label_mini&n_" + id(charger_) + "=1000";
  for (int i = 0; i < 11; ++i) many += "&id=" + id(charger_);
  Reply r = get(boss_, many);
  EXPECT_EQ(tags(r.body), 10000u);
}

// Each size gets three tags of Кабель and must contain its parts and lack its absent strings.
// Every page prints itself once loaded.
TEST_F(Labels, LayoutsTitlesPageRulesAndPreview) {
  const std::string base = "/labels/print?id=" + id(cable_) + "&n_" + id(cable_) + "=3";
  struct Case {
    std::string size;
    std::vector<std::string> parts;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"",
       {"<body class=\"labels big\">", "<div class=\"tag show\">",
        "<title>Ценники: витрина большой (4 на лист)</title>", "<div class=\"price\">999<small>₽</small></div>",
        "<span class=\"cond\">новый</span>", "<div class=\"desc\">Код 5 м</div>",
        "<span class=\"mono\">4006381333931</span>"},
       {"@page {", "bcsvg\" viewBox"}},
      {"mid", {"<body class=\"labels mid\">", "<div class=\"tag show\">"}, {"@page {"}},
      {"stk43",
       {"@page { size: 43mm 25mm; margin: 0; }", "<div class=\"tag stk\">", "viewBox=\"0 0 95 30\"",
        "<span>Код: " + id(cable_) + "</span>", "<b>999,00</b>"},
       {"Арт.:", "class=\"org\""}},
      {"stk30",
       {"@page { size: 30mm 20mm; margin: 0; }", "<div class=\"name\">" + id(cable_) + " Кабель USB</div>"},
       {"Код: "}},
      {"stk58",
       {"@page { size: 58mm 40mm; margin: 0; }", "<span>Арт.: A-15</span>", "Цена: <b>999,00</b>",
        "<div class=\"org\">ИП Лавкин</div>"},
       {}},
      {"label_mini",
       {"@page { size: A4; margin: 8mm; }", "<div class=\"code\">A-15</div>", "viewBox=\"0 0 95 28\""},
       {"class=\"org\"", "Подпись"}},
      {"label_big",
       {"<div class=\"org\">ИП Лавкин</div>", "Подпись ответственного лица: ________", "<div class=\"date\">"},
       {"class=\"small\""}},
      {"label_norm", {"<div class=\"small\">Код 5 м</div>"}, {}},
      {"foo",
       {"<title>Ценники: foo</title>", "<body class=\"labels foo\">", "<div class=\"tag ptag\">",
        "@page { size: A4; margin: 8mm; }"},
       {}},
  };
  exec("UPDATE persons SET short_name = 'ИП Лавкин' WHERE ptype = 'self'");
  exec("UPDATE goods SET comment = 'Код 5 м' WHERE id = ?", {cable_});
  for (const Case& c : cases) {
    Reply r = get(boss_, base + (c.size.empty() ? "" : "&size=" + c.size));
    ASSERT_EQ(r.status, 200) << c.size;
    EXPECT_EQ(tags(r.body), 3u) << c.size;
    for (const std::string& p : c.parts) EXPECT_TRUE(has(r.body, p)) << c.size << ": " << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(has(r.body, p)) << c.size << ": " << p;
    EXPECT_TRUE(has(r.body, "window.print(); });")) << c.size;
  }

  // preview=1 drops the automatic print and puts a caption with the title and the tag count ("3
  // шт.") at the top.
  Reply preview = get(boss_, base + "&size=mid&preview=1");
  EXPECT_TRUE(has(preview.body, "Предпросмотр: Ценники: витрина средний (9 на лист) · 3 шт."));
  EXPECT_FALSE(has(preview.body, "window.addEventListener('load'"));
  // The caption of a code that is no EAN, escaped.
  Reply cord = get(boss_, "/labels/print?size=stk43&id=" + id(cord_));
  EXPECT_TRUE(has(cord.body, "<div class=\"bctext\">ABC&lt;1&gt;</div>")) << cord.body;
}

// The organisation line comes from the own organisation's short name. Once that is deleted the
// line stays, but empty, until a shop_name setting supplies the text, which the shelf layout also
// shows.
TEST_F(Labels, ShopAndOrganisationLines) {
  const std::string q = "/labels/print?size=stk58&id=" + id(charger_);
  // The seeded own organisation.
  EXPECT_TRUE(has(get(boss_, q).body, "<div class=\"org\">Мой магазин</div>"));
  exec("UPDATE persons SET deleted = 1 WHERE ptype = 'self'");
  EXPECT_TRUE(has(get(boss_, q).body, "<div class=\"org\"></div>"));
  exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, 'shop_name', 'Лавка')");
  EXPECT_TRUE(has(get(boss_, q).body, "<div class=\"org\">Лавка</div>"));
  EXPECT_TRUE(has(get(boss_, "/labels/print?size=shelf&id=" + id(charger_)).body, "<span>Лавка</span>"));
}

// A user without the "labels" right gets 403 on both the picker and the print page. Every other
// refusal sends the user back to the picker.
TEST_F(Labels, RefusalsRedirectToThePicker) {
  int64_t none = srv_.addUser("none", "journal");
  EXPECT_EQ(get(none, "/labels").status, 403);
  EXPECT_EQ(get(none, "/labels/print?id=" + id(cable_)).status, 403);
  int64_t noReval = srv_.addUser("noreval", "labels,others_docs,supply");

  struct Case {
    int64_t user;
    std::string path;
  };
  const Case cases[] = {
      {boss_, "/labels/print"},
      {boss_, "/labels/print?size=big&all=1"},
      {boss_, "/labels/print?doc=999999"},
      // The document's type right, and another author's document without
      // "others_docs".
      {noReval, "/labels/print?doc=" + id(reval_)},
      {clerk_, "/labels/print?doc=" + id(supply_)},
      {clerk_, "/labels?doc=" + id(supply_)},
  };
  for (const Case& c : cases) {
    Reply r = get(c.user, c.path);
    EXPECT_EQ(r.status, 302) << c.path;
    EXPECT_EQ(r.location(), "/labels") << c.path;
  }
  // The clerk may print his own revaluation, which still gives one tag per line.
  EXPECT_EQ(tags(get(clerk_, "/labels/print?doc=" + id(reval_)).body), 2u);
}

}  // namespace
