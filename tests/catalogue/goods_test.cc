/*
 * Exercises the goods catalogue's pages and shared readers against a TestServer: the list with its
 * search, filters, deleted rows, rights-dependent columns and pick mode, the toggle, bulk and card
 * delete paths, the per-item document history, and the library functions goodsByID, goodsQueryOpt,
 * groupGoods and ean13. GoodsTest's SetUp creates an editor with editing, purchase-price and
 * show-deleted rights and a viewer with only the sale right, and signs one client in as each.
 * Helpers insert rows with plain SQL so each test sets ids, stock, flags and tenant itself. Page
 * results are read back by pulling row ids or document numbers out of the HTML with regexes, and
 * side effects are checked in the goods and audit tables.
 */
#include "catalogue/goods.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "catalogue/goods_list.h"
#include "harness/harness.h"
#include "harness/text.h"

namespace {

using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

// The ids of the list rows, in page order.
std::vector<int64_t> rowIDs(const std::string& html) {
  std::vector<int64_t> out;
  // Only rows whose opening tag starts with data-id count; the regex is compiled once and reused
  // by every call.
  static const std::regex row("<tr data-id=\"(\\d+)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoll((*it)[1]));
  return out;
}

using testing_zz::has;

using testing_zz::withMsg;

// Each test gets a fresh server, so ids and settings from one test never leak into another.
class GoodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The editor's rights are what the delete, purchase-column and deleted-rows tests rely on; the
    // viewer's sale right alone is the contrast case that hides them.
    editorID_ = srv_.addUser("editor", "goods_edit,see_purchase,show_deleted");
    viewerID_ = srv_.addUser("viewer", "sale");
    editor_.signInAs(editorID_);
    viewer_.signInAs(viewerID_);
  }

  // For inserts the tests use the result as the new row's id.
  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }

  // Defaults give a live, used, out-of-stock item of shop 1 with no category; category 0 becomes
  // NULL through NULLIF in add.
  struct Item {
    std::string name;
    std::string barcode = "";
    std::string article = "";
    int64_t qty = 0;
    int deleted = 0;
    std::string condition = "used";
    int64_t category = 0;
    int64_t tenant = 1;
  };
  // Price and purchase are fixed; with money in hundredths, purchase 99900 shows as 999,00 and
  // price 150000 as 1 500,00, and qty is in thousandths, so 1500 shows as 1,5.
  int64_t add(const Item& g) {
    return exec(
        "INSERT INTO goods(uuid, tenant_id, name, barcode, article, qty, deleted, condition, "
        "category_id, price, purchase) VALUES (lower(hex(randomblob(16))), ?, ?, ?, ?, ?, ?, ?, "
        "NULLIF(?, 0), 150000, 99900)",
        {g.tenant, g.name, g.barcode, g.article, g.qty, g.deleted, g.condition, g.category});
  }
  // Categories always belong to shop 1; the parent id is passed as given.
  int64_t addCategory(const std::string& name, int64_t parent = 0) {
    return exec("INSERT INTO categories(tenant_id, parent_id, name) VALUES (1, ?, ?)", {parent, name});
  }
  // Reads the raw deleted column, so a test sees what a delete path really wrote, not what a page
  // shows.
  int64_t deleted(int64_t id) { return *srv_.db().scalar("SELECT deleted FROM goods WHERE id = ?", {id}); }

  // A second shop with an item of its own.
  int64_t otherShopItem() {
    // Tenant 2 is a second shop whose goods every page and reader of shop 1 must ignore.
    exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой магазин')");
    return add({.name = "Чужой товар", .tenant = 2});
  }

  std::vector<int64_t> list(Client& c, const std::string& query) {
    Reply r = c.get("/goods" + query);
    // A non-200 answer is reported with its query and body, and its rows are still parsed so the
    // comparison that follows shows what came back.
    EXPECT_EQ(r.status, 200) << query << "\n" << r.body;
    return rowIDs(r.body);
  }

  TestServer srv_;
  Client editor_{srv_};
  Client viewer_{srv_};
  int64_t editorID_ = 0, viewerID_ = 0;
};

TEST_F(GoodsTest, SearchOrdersByNameScoreAndCountsCodeMatchesAsBest) {
  int64_t apple = add({.name = "Apple iPhone 12"});                       // every word: 3
  int64_t cover = add({.name = "Чехол 12 iPhone"});                       // the whole query: 4
  int64_t glass = add({.name = "Стекло", .article = "12 iphone-x"});      // by article: 4
  int64_t layout = add({.name = "шзрщту 12 стекло"});                     // other layout: 2
  add({.name = "Кабель USB"});
  // Glass and cover both score 4, and glass comes first because its match is in a code field; the
  // USB cable matches no word and is left out.
  EXPECT_EQ(list(editor_, "?q=12%20iphone"), (std::vector<int64_t>{glass, cover, apple, layout}));

  int64_t byBarcode = add({.name = "Аккумулятор", .barcode = "4600123"});
  int64_t byName = add({.name = "Зарядка 4600 mAh"});
  int64_t byArticle = add({.name = "Блок питания", .article = "BP-4600"});
  // A code match outranks a name match, and a barcode match comes before an article match.
  EXPECT_EQ(list(editor_, "?q=4600"), (std::vector<int64_t>{byBarcode, byArticle, byName}));
}

TEST_F(GoodsTest, SearchTextIsOnlyEverAValue) {
  int64_t percent = add({.name = "Скидка", .article = "100%"});
  add({.name = "Кабель", .article = "1000"});
  // "%" and "_" are literal characters of the text, not patterns.
  EXPECT_EQ(list(editor_, "?q=100%25"), (std::vector<int64_t>{percent}));
  EXPECT_TRUE(list(editor_, "?q=_").empty());
  // Quotes with SQL words, invalid UTF-8, a NUL byte, a backslash and runs of percent signs must
  // each give an ordinary empty result page.
  for (const char* q : {"%27%22%3B%20DROP%20TABLE%20goods%3B--", "%27%20OR%201%3D1%20--", "%FF%FE%C3", "%00abc",
                        "%5C", "%25%25%25"}) {
    Reply r = editor_.get(std::string("/goods?q=") + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_TRUE(has(r.body, "Ничего не найдено.")) << q;
  }
  Reply longText = editor_.get("/goods?q=" + std::string(6000, 'x'));
  EXPECT_EQ(longText.status, 200);
  // Still two rows, so none of the queries above changed the table.
  EXPECT_EQ(*srv_.db().scalar("SELECT count(*) FROM goods"), 2);
}

TEST_F(GoodsTest, FiltersNarrowTheList) {
  int64_t a = addCategory("Тест A");
  int64_t b = addCategory("Тест B", a);
  int64_t c = addCategory("Тест C", b);
  int64_t other = addCategory("Другая");
  int64_t inA = add({.name = "Товар A", .qty = 1000, .condition = "new", .category = a});
  int64_t inC = add({.name = "Товар C", .qty = -1000, .category = c});
  int64_t inOther = add({.name = "Товар D", .qty = 0, .condition = "", .category = other});
  int64_t none = add({.name = "Товар E", .qty = 2000});
  // Item cannot express NULL, so the condition is cleared afterwards to test that NULL reads as
  // used.
  exec("UPDATE goods SET condition = NULL WHERE id = ?", {none});

  struct Case {
    std::string query;
    std::vector<int64_t> ids;
  };
  // A category filter takes in its descendants (a holds b, which holds c), instock means qty above
  // zero, an unknown condition or cat=0 is no filter, and the ids are in name order.
  const Case cases[] = {
      {"", {inA, inC, inOther, none}},
      {"?q=%20%20%20", {inA, inC, inOther, none}},  // blank search: no condition
      {"?cat=" + std::to_string(a), {inA, inC}},
      {"?cat=" + std::to_string(c), {inC}},
      {"?cat=0", {inA, inC, inOther, none}},
      {"?cond=new", {inA}},
      {"?cond=used", {inC, inOther, none}},  // empty and NULL read as used
      {"?cond=broken", {inA, inC, inOther, none}},
      {"?instock=1", {inA, none}},
      {"?instock=1&cond=used&cat=" + std::to_string(a), {}},
  };
  for (const Case& k : cases) EXPECT_EQ(list(editor_, k.query), k.ids) << k.query;
}

TEST_F(GoodsTest, DeletedGoodsFollowTheSwitchTheFormAndTheRight) {
  int64_t live = add({.name = "Живой"});
  int64_t gone = add({.name = "Удалённый", .deleted = 1});
  const std::vector<int64_t> both{live, gone}, liveOnly{live};  // by name

  // Without the switch or del=1, deleted goods are hidden.
  EXPECT_EQ(list(editor_, ""), liveOnly);
  EXPECT_EQ(list(editor_, "?del=1"), both);
  // The switch is a per-user setting keyed by the user's id.
  exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, ?, '1')",
       {"u" + std::to_string(editorID_) + ".show_del_goods"});
  EXPECT_EQ(list(editor_, ""), both);
  // f=1 marks a submitted form, so a missing del there means off and overrides the stored switch.
  EXPECT_EQ(list(editor_, "?f=1"), liveOnly);  // the form sent without "удалённые"
  EXPECT_EQ(list(editor_, "?f=1&del=1"), both);

  // The switch stored without the right "show_deleted" has no effect.
  exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, ?, '1')",
       {"u" + std::to_string(viewerID_) + ".show_del_goods"});
  EXPECT_EQ(list(viewer_, ""), liveOnly);

  Reply page = editor_.get("/goods?del=1");
  // Deleted rows are marked in the markup as well as listed.
  EXPECT_TRUE(has(page.body, "data-deleted=\"1\" class=\"st-canceled\"")) << page.body;
}

TEST_F(GoodsTest, ListShowsRightsDependentColumnsAndRowData) {
  // The name checks HTML escaping, and qty 1500 checks the thousandths formatting in data-qty.
  int64_t id = add({.name = "Чехол <b>", .qty = 1500});
  Reply editor = editor_.get("/goods");
  EXPECT_TRUE(has(editor.body, "<th>Закуп</th>"));
  EXPECT_TRUE(has(editor.body, "999,00"));
  EXPECT_TRUE(has(editor.body, "class=\"gsel\""));
  EXPECT_TRUE(has(editor.body, "Новый товар"));
  EXPECT_TRUE(has(editor.body, "data-menu=\"goods\" data-ret=\"/goods\""));
  const std::string sid = std::to_string(id);
  EXPECT_TRUE(has(editor.body, "<tr data-id=\"" + sid + "\" data-href=\"/goods/" + sid +
                                   "\" data-name=\"Чехол &lt;b&gt;\" data-qty=\"1,5\" data-price=\"1 500,00\">"))
      << editor.body;

  Reply viewer = viewer_.get("/goods");
  EXPECT_FALSE(has(viewer.body, "<th>Закуп</th>"));
  EXPECT_FALSE(has(viewer.body, "999,00"));
  EXPECT_FALSE(has(viewer.body, "class=\"gsel\""));
  EXPECT_FALSE(has(viewer.body, "Новый товар"));

  // Settings are keyed per user, so hiding the warranty column for the editor leaves it shown for
  // the viewer.
  exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, ?, '0')",
       {"u" + std::to_string(editorID_) + ".col_warranty"});
  EXPECT_FALSE(has(editor_.get("/goods").body, "<th>Гарантия</th>"));
  EXPECT_TRUE(has(viewer_.get("/goods").body, "<th>Гарантия</th>"));
}

TEST_F(GoodsTest, PickModeLinksRowsBackToTheDocument) {
  int64_t id = add({.name = "Кабель"});
  int64_t cat = addCategory("Кабели");
  // pick is the document to return to, and q is the Cyrillic search text, URL-encoded.
  Reply pick = editor_.get("/goods?pick=%2Fdocs%2F7&q=%D0%BA%D0%B0%D0%B1");
  EXPECT_TRUE(has(pick.body, "data-menu=\"docgoods\" data-ret=\"/docs/7\"")) << pick.body;
  // In pick mode a row links back to the document with the item id in add, and selection and bulk
  // delete are absent.
  EXPECT_TRUE(has(pick.body, "data-href=\"/docs/7?add=" + std::to_string(id) + "\""));
  EXPECT_FALSE(has(pick.body, "class=\"gsel\""));
  EXPECT_FALSE(has(pick.body, "bulkdel"));
  // The tree keeps the search and the picker.
  EXPECT_TRUE(has(pick.body, "href=\"/goods?pick=%2Fdocs%2F7&amp;q=%D0%BA%D0%B0%D0%B1&amp;cat=" +
                                 std::to_string(cat) + "\""))
      << pick.body;

  // A pick value starting with // is not a local path, so the page falls back to the plain list
  // and never prints it.
  Reply unsafe = editor_.get("/goods?pick=%2F%2Fevil.example");
  EXPECT_TRUE(has(unsafe.body, "data-menu=\"goods\""));
  EXPECT_TRUE(has(unsafe.body, "data-href=\"/goods/" + std::to_string(id) + "\""));
  EXPECT_FALSE(has(unsafe.body, "evil.example"));
}

TEST_F(GoodsTest, ToggleDeletesWithoutStockRefusesWithStockAndRestores) {
  int64_t empty = add({.name = "Пустой", .qty = 0});
  int64_t stocked = add({.name = "На складе", .qty = 2000});
  int64_t gone = add({.name = "Старый", .qty = 5000, .deleted = 1});
  auto toggle = [&](int64_t id, const std::string& ret) {
    return editor_.post("/goods/" + std::to_string(id) + "/toggle", {{"ret", ret}});
  };

  Reply r = toggle(empty, "/goods?cat=3");
  // A successful toggle redirects to ret as given, with no message added.
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/goods?cat=3");
  EXPECT_EQ(deleted(empty), 1);

  r = toggle(stocked, "/goods");
  // Stock above zero refuses the delete, and the reason travels in the redirect.
  EXPECT_EQ(r.location(), withMsg("/goods", "Позиция \"На складе\" есть на остатках. Удаление запрещено!"));
  EXPECT_EQ(deleted(stocked), 0);

  r = toggle(gone, "/goods?cat=3");
  EXPECT_EQ(r.location(), withMsg("/goods?cat=3", "Позиция \"Старый\" восстановлена"));
  EXPECT_EQ(deleted(gone), 0);

  // Each ret here is protocol-relative, empty, absolute or backslashed, so it is replaced by
  // /goods; the item is marked deleted again after each pass so every toggle restores it.
  for (const char* ret : {"//evil.example", "", "http://evil.example/", "/\\evil"}) {
    EXPECT_EQ(toggle(empty, ret).location(), withMsg("/goods", "Позиция \"Пустой\" восстановлена")) << ret;
    exec("UPDATE goods SET deleted = 1 WHERE id = ?", {empty});
  }
}

TEST_F(GoodsTest, ToggleIsRefusedWithoutTheRightAndForNoItemOfTheShop) {
  int64_t mine = add({.name = "Мой"});
  int64_t foreign = otherShopItem();

  Reply r = viewer_.post("/goods/" + std::to_string(mine) + "/toggle", {{"ret", "/goods"}});
  // The viewer lacks the edit right, so the toggle is refused and the row is untouched.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(deleted(mine), 0);

  // Another shop's item, a missing id and a non-numeric id all get the same not-found answer.
  for (const std::string& id : {std::to_string(foreign), std::string("999999"), std::string("abc")}) {
    r = editor_.post("/goods/" + id + "/toggle", {{"ret", "/goods"}});
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_TRUE(has(r.body, "товар не найден")) << id;
  }
  EXPECT_EQ(deleted(foreign), 0);
}

TEST_F(GoodsTest, BulkDeleteCountsEachItemOnce) {
  int64_t five = add({.name = "Пятый", .qty = 0});
  int64_t owed = add({.name = "В минусе", .qty = -1000});
  int64_t already = add({.name = "Уже удалён", .qty = 2000, .deleted = 1});
  int64_t foreign = otherShopItem();
  exec("UPDATE goods SET qty = 2000 WHERE id = ?", {foreign});
  // The list holds junk, zero, a duplicate, a negative number and a trailing comma; only five and
  // owed are deletable, already is deleted and foreign belongs to tenant 2.
  std::string ids = std::to_string(five) + ",abc,0," + std::to_string(five) + "," +
                    std::to_string(owed) + "," + std::to_string(already) + "," +
                    std::to_string(foreign) + ",-4,";

  Reply r = editor_.post("/goods/bulkdel", {{"ids", ids}, {"ret", "/goods?cat=2"}});
  EXPECT_EQ(r.status, 302);
  // The duplicate five counts once, and owed's negative stock does not block it; the foreign
  // item's stock of 2000 refuses nothing because items of another shop are skipped.
  EXPECT_EQ(r.location(), withMsg("/goods?cat=2", "Удалено позиций: 2"));
  EXPECT_EQ(deleted(five), 1);
  EXPECT_EQ(deleted(owed), 1);
  EXPECT_EQ(deleted(foreign), 0);
  // One audit row per deleted item, its ref being the item id as text and its user the editor.
  auto audited = srv_.db().query("SELECT ref, user_id FROM audit WHERE action = 'goods_del' ORDER BY id");
  ASSERT_TRUE(audited);
  ASSERT_EQ(audited->size(), 2u);
  EXPECT_EQ((*audited)[0].s(0), std::to_string(five));
  EXPECT_EQ((*audited)[1].s(0), std::to_string(owed));
  EXPECT_EQ((*audited)[0].i(1), editorID_);

  // An empty id list deletes nothing and still redirects, with the bad ret replaced by /goods.
  EXPECT_EQ(editor_.post("/goods/bulkdel", {{"ids", ""}, {"ret", "//x"}}).location(),
            withMsg("/goods", "Удалено позиций: 0"));
  EXPECT_EQ(viewer_.post("/goods/bulkdel", {{"ids", std::to_string(already)}}).status, 403);
}

// An item with stock stays whichever page deletes it, with the same
// message; stock of 0 or below (a service, goods owed) does not stop it. A
// bulk delete that meets one deletes none of the others.
TEST_F(GoodsTest, NoWayOfDeletingTakesAnItemWithStock) {
  // Toggle and bulk paths redirect with a message; Card posts the item form with delete set, which
  // answers with the form page instead.
  enum class Way { Toggle, Bulk, BulkWithOthers, Card };
  struct Case {
    const char* label;
    Way way;
    int64_t qty;
    bool refused;
  };
  const Case cases[] = {
      {"the list's toggle, in stock", Way::Toggle, 2000, true},
      {"the bulk delete, in stock", Way::Bulk, 2000, true},
      {"the bulk delete, in stock among others without", Way::BulkWithOthers, 2000, true},
      {"the card, in stock", Way::Card, 2000, true},
      {"the card, a fraction in stock", Way::Card, 1, true},
      {"the list's toggle, none in stock", Way::Toggle, 0, false},
      {"the bulk delete, owed", Way::BulkWithOthers, -1000, false},
      {"the card, none in stock", Way::Card, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case adds its own pair of items, so earlier cases never affect the ids or flags checked
    // here.
    const int64_t item = add({.name = "Телефон", .qty = c.qty});
    const int64_t empty = add({.name = "Пустой"});
    const std::string refusal = "Позиция \"Телефон\" есть на остатках. Удаление запрещено!";
    Reply r;
    switch (c.way) {
      case Way::Toggle:
        r = editor_.post("/goods/" + std::to_string(item) + "/toggle", {{"ret", "/goods"}});
        break;
      case Way::Bulk:
        r = editor_.post("/goods/bulkdel", {{"ids", std::to_string(item)}, {"ret", "/goods"}});
        break;
      case Way::BulkWithOthers:
        r = editor_.post("/goods/bulkdel",
                         {{"ids", std::to_string(empty) + "," + std::to_string(item)}, {"ret", "/goods"}});
        break;
      case Way::Card:
        r = editor_.post("/goods/save", {{"id", std::to_string(item)}, {"name", "Телефон"}, {"delete", "1"}});
        break;
    }
    if (c.way == Way::Card) {
      EXPECT_EQ(r.status, c.refused ? 400 : 302);
      // The card page shows the refusal inline, with the quotes escaped as &#34;.
      EXPECT_EQ(has(r.body, "<p class=\"err big\">Позиция &#34;Телефон&#34; есть на остатках. Удаление запрещено!</p>"),
                c.refused)
          << r.body;
    } else if (c.refused) {
      EXPECT_EQ(r.location(), withMsg("/goods", refusal));
    } else {
      EXPECT_EQ(r.location().find("есть на остатках"), std::string::npos) << r.location();
    }
    EXPECT_EQ(deleted(item), c.refused ? 0 : 1);
    // One stocked item in a bulk list refuses the whole list, so its stockless companion stays
    // too.
    if (c.way == Way::BulkWithOthers) EXPECT_EQ(deleted(empty), c.refused ? 0 : 1) << "all or nothing";
  }
  // A refused delete leaves no audit row behind for a still-live item.
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM audit WHERE action = 'goods_del' AND ref IN "
                        "(SELECT CAST(id AS TEXT) FROM goods WHERE deleted = 0)"),
            0);
}

// A write that fails half-way leaves every item as it was, and the page says
// why nothing was deleted.
TEST_F(GoodsTest, BulkDeleteThatFailsDeletesNothingAndSaysWhy) {
  int64_t first = add({.name = "Первый", .qty = 0});
  int64_t second = add({.name = "Второй", .qty = 0});
  // The trigger aborts any update of the second item, standing for a write that fails part-way
  // through the bulk delete.
  exec("CREATE TRIGGER no_second BEFORE UPDATE ON goods WHEN old.id = " + std::to_string(second) +
       " BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  Reply r = editor_.post("/goods/bulkdel",
                         {{"ids", std::to_string(first) + "," + std::to_string(second)}, {"ret", "/goods"}});
  // The failure is shown as a 400 page with the database's message, not a redirect.
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(has(r.body, "<p class=\"err big\">товары не удалены: диск полон</p>")) << r.body;
  // The first item was updated before the failure but is back at 0, so the bulk writes are all or
  // nothing.
  EXPECT_EQ(deleted(first), 0);
  EXPECT_EQ(deleted(second), 0);
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM audit WHERE action = 'goods_del'"), 0);
}

class GoodsHistoryTest : public GoodsTest {
 protected:
  int64_t doc(const std::string& type, const std::string& state, int number, const std::string& date,
              int64_t goods, int64_t qty, int64_t retail, int64_t tenant = 1, int64_t person = 0) {
    // Point and user are fixed; person 0 becomes NULL through NULLIF.
    int64_t d = exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
        "user_id) VALUES (lower(hex(randomblob(16))), ?, 1, ?, ?, ?, ?, NULLIF(?, 0), 1)",
        {tenant, type, number, date, state, person});
    // Each document gets a single line with purchase 77700, which shows as 777,00.
    exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail) VALUES (?, ?, ?, 77700, ?)",
         {d, goods, qty, retail});
    return d;
  }
  // The document numbers in the table, in page order.
  std::vector<int64_t> numbers(const std::string& html) {
    std::vector<int64_t> out;
    // The number cell is taken as the cell on the line after the icon cell, so this depends on
    // that layout.
    static const std::regex cell("<td class=\"ico\">[^\n]*\n<td>(\\d+)</td>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), cell); it != std::sregex_iterator(); ++it)
      out.push_back(std::stoll((*it)[1]));
    return out;
  }
};

TEST_F(GoodsHistoryTest, EachKindListsItsDocumentsNewestFirst) {
  int64_t g = add({.name = "Телефон", .qty = 1000});
  int64_t person = exec(
      "INSERT INTO persons(uuid, tenant_id, short_name) VALUES (lower(hex(randomblob(16))), 1, 'Иванов И.')");
  // This sale has qty 1,5 and retail 100,01, checked below, and the only person, checked by name.
  doc("sale", "posted", 1, "2024-03-01", g, 1500, 10001, 1, person);
  doc("return", "posted", 2, "2024-03-05", g, 1000, 500);
  doc("sale", "draft", 3, "2024-03-02", g, 1000, 500);
  doc("supply", "draft", 4, "2024-03-02", g, 1000, 500);
  doc("supply", "posted", 5, "2024-02-01", g, 1000, 500);
  doc("revaluation", "posted", 6, "2024-02-01", g, 1000, 500);
  doc("purchase", "posted", 7, "2024-01-01", g, 1000, 500);
  doc("sale", "canceled", 8, "2024-03-09", g, 1000, 500);
  doc("writeoff", "posted", 9, "2024-03-09", g, 1000, 500);
  exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой')");
  // A posted sale of shop 2 for this item must not show in shop 1's history.
  doc("sale", "posted", 10, "2024-03-09", g, 1000, 500, 2);

  struct Case {
    std::string kind;
    std::string title;
    std::vector<int64_t> numbers;
  };
  // Sales list posted sales and returns; the reserve lists drafts; prices lists posted
  // revaluations, supplies and purchases; canceled documents and the write-off show in none, and
  // an unknown kind falls back to prices.
  const Case cases[] = {
      {"sale", "Отчёт продаж", {2, 1}},
      {"reserve", "Отчет о резерве товара", {4, 3}},  // same date: the later document first
      {"prices", "История цен", {6, 5, 7}},
      {"whatever", "История цен", {6, 5, 7}},
  };
  for (const Case& c : cases) {
    // ret decodes to /goods?cat=2, which must come back as the Назад link.
    Reply r = editor_.get("/goods/" + std::to_string(g) + "/history?kind=" + c.kind + "&ret=%2Fgoods%3Fcat%3D2");
    ASSERT_EQ(r.status, 200) << c.kind;
    EXPECT_TRUE(has(r.body, "<h1>" + c.title + ": Телефон</h1>")) << c.kind;
    EXPECT_EQ(numbers(r.body), c.numbers) << c.kind << "\n" << r.body;
    EXPECT_TRUE(has(r.body, "<a class=\"btn\" href=\"/goods?cat=2\">Назад</a>")) << c.kind;
  }

  Reply sales = editor_.get("/goods/" + std::to_string(g) + "/history?kind=sale");
  // 1,5 × 100,01 = 150,015, cut to whole kopecks.
  EXPECT_TRUE(has(sales.body, "<td class=\"num\">150,01</td>")) << sales.body;
  EXPECT_TRUE(has(sales.body, "Иванов И."));
  EXPECT_TRUE(has(sales.body, "data-href=\"/docs/"));
  EXPECT_TRUE(has(sales.body, "Закупочная:"));
  EXPECT_TRUE(has(sales.body, "777,00"));

  // Without the purchase right the purchase price and its labels are absent, and the ret starting
  // with // falls back to /goods.
  Reply seller = viewer_.get("/goods/" + std::to_string(g) + "/history?kind=sale&ret=%2F%2Fevil");
  EXPECT_EQ(seller.status, 200);
  EXPECT_FALSE(has(seller.body, "Закупочная:"));
  EXPECT_FALSE(has(seller.body, "777,00"));
  EXPECT_FALSE(has(seller.body, "Закуп."));
  EXPECT_TRUE(has(seller.body, "<a class=\"btn\" href=\"/goods\">Назад</a>"));
}

TEST_F(GoodsHistoryTest, NoDocumentsAndNoItem) {
  int64_t g = add({.name = "Новый"});
  Reply r = viewer_.get("/goods/" + std::to_string(g) + "/history");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "Записей нет."));
  // A missing id and another shop's item both give 400.
  EXPECT_EQ(viewer_.get("/goods/424242/history").status, 400);
  EXPECT_EQ(viewer_.get("/goods/" + std::to_string(otherShopItem()) + "/history").status, 400);
}

// ---- the shared readers ----

class GoodsReaders : public GoodsTest {};

TEST_F(GoodsReaders, NullColumnsReadAsTheirDefaults) {
  int64_t id = add({.name = "Старый"});
  exec("UPDATE goods SET condition = NULL, kit = NULL, kit_doc = NULL, attrs = NULL, service = NULL, "
       "deleted = NULL, unit_id = 4242 WHERE id = ?",
       {id});
  // Every NULL column reads as a default instead of failing the read.
  auto g = goodsByID(srv_.db(), id);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->Condition, "used");
  EXPECT_EQ(g->Kit, "");
  EXPECT_EQ(g->KitDoc, 0);
  EXPECT_TRUE(g->Attrs.empty());
  EXPECT_FALSE(g->Service);
  EXPECT_FALSE(g->Deleted);
  EXPECT_EQ(g->UnitID, 4242);  // the entry is gone: its name reads empty
  EXPECT_EQ(g->Unit, "");
  EXPECT_EQ(g->CategoryID, 0);

  // A missing id gives an empty result, not a default item.
  EXPECT_FALSE(goodsByID(srv_.db(), 987654));
}

TEST_F(GoodsReaders, AttrsKeepWhatDecodedBeforeAFault) {
  int64_t id = add({.name = "Телефон"});
  struct Case {
    const char* attrs;
    std::map<std::string, std::string> want;
  };
  // Pairs are read in order and kept until the first value that is not a string; text that is not
  // a JSON object gives an empty map.
  const Case cases[] = {
      {R"({"imei":"35","color":"чёрный"})", {{"imei", "35"}, {"color", "чёрный"}}},
      {R"({"b":"1","a":2,"c":"3"})", {{"b", "1"}}},  // the number ends the reading
      {R"({"a":"1")", {}},                           // not JSON at all
      {R"(["x"])", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    exec("UPDATE goods SET attrs = ? WHERE id = ?", {c.attrs, id});
    auto g = goodsByID(srv_.db(), id);
    ASSERT_TRUE(g) << c.attrs;
    EXPECT_EQ(g->Attrs, c.want) << c.attrs;
  }
}

TEST_F(GoodsReaders, QueryAddsTheCallersConditionsAndParameters) {
  int64_t a = add({.name = "Б товар", .qty = 3000});
  int64_t b = add({.name = "А товар", .qty = 1000});
  add({.name = "В удалён", .qty = 3000, .deleted = 1});
  otherShopItem();
  // Arguments are the database, tenant and deleted mode; without conditions it lists every live
  // goods item of shop 1 in name order.
  auto all = goodsQueryOpt(srv_.db(), 1, GoodsDeleted::Hide);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, b);  // by name

  // The caller's condition is joined to the query and its two placeholders take the two arguments;
  // Include keeps the deleted В, which sorts after Б.
  auto big = goodsQueryOpt(srv_.db(), 1, GoodsDeleted::Include, "g.qty >= ? AND g.name <> ?", {2000, "x"});
  ASSERT_TRUE(big) << big.error();
  ASSERT_EQ(big->size(), 2u);
  EXPECT_EQ((*big)[0].ID, a);
  EXPECT_TRUE((*big)[1].Deleted);

  // A placeholder with no argument makes the query fail, so the result is empty.
  EXPECT_FALSE(goodsQueryOpt(srv_.db(), 1, GoodsDeleted::Hide, "g.qty > ?", {}));
}

TEST(Ean13, PrefixNumberAndCheckDigit) {
  struct Case {
    const char* prefix;
    int64_t n;
    const char* code;
  };
  // The code is the prefix's digits, then n's digits padded with zeros to 12 digits, then a check
  // digit; for 200 and 17, 200000000017 has weighted sum 3 + 3×7 = 24, giving check 6.
  const Case cases[] = {
      {"200", 17, "2000000000176"},
      {"2", 123, "2000000001234"},
      {"200", 0, "2000000000008"},
      {"", 5, "0000000000055"},
      {"29", 123456789012345, "2912345678906"},  // cut to 12 digits
      {"2000000000000", 1, "2000000000008"},
      {"2x0", 1, "2000000000015"},  // only the prefix's digits
  };
  for (const Case& c : cases) EXPECT_EQ(ean13(c.prefix, c.n), c.code) << c.prefix << " " << c.n;
}

}  // namespace

namespace {

// A group's list reads each of its groups' first goods by name: the same
// rows, in the same order, as sorting every goods item of the groups, when
// a group holds more than the list shows, goods are deleted, out of stock,
// new or used, and names tie.
TEST(GroupGoods, ListTheFirstGoodsOfTheGroupsAsSortingThemAllWould) {
  TestServer srv;
  const int64_t top = srv.exec("INSERT INTO categories(tenant_id, name) VALUES (1, 'Телефоны')");
  const int64_t sub = srv.exec("INSERT INTO categories(tenant_id, name, parent_id) VALUES (1, 'Смартфоны', ?)", {top});
  const int64_t other = srv.exec("INSERT INTO categories(tenant_id, name) VALUES (1, 'Чехлы')");
  // 1500 goods cycle over the three groups; every 97th goes to shop 2, every 11th is deleted,
  // every 5th is new and the rest have an empty condition; qty runs 0 to 3000, and names repeat
  // every 700, so names tie.
  srv.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
           "INSERT INTO goods(uuid, tenant_id, category_id, name, qty, deleted, condition) "
           "SELECT 'gg-' || i, 1 + (i % 97 = 0), CASE i % 3 WHEN 0 THEN ?1 WHEN 1 THEN ?2 ELSE ?3 END, "
           "'Товар ' || (i % 700), (i % 4) * 1000, i % 11 = 0, CASE WHEN i % 5 = 0 THEN 'new' ELSE '' END FROM n",
           {top, sub, other});
  struct Case {
    std::vector<int64_t> groups;
    GoodsDeleted deleted;
    std::string conditions;
    std::vector<db::Arg> args;
  };
  // The last case names a group that does not exist, and both reads must return nothing.
  const std::vector<Case> cases = {
      {{top, sub}, GoodsDeleted::Hide, "", {}},
      {{top, sub}, GoodsDeleted::Include, "", {}},
      {{sub}, GoodsDeleted::Hide, "g.qty > 0", {}},
      {{top}, GoodsDeleted::Include, "COALESCE(NULLIF(g.condition, ''), 'used') = ?", {"new"}},
      {{other, sub, top}, GoodsDeleted::Hide, "COALESCE(NULLIF(g.condition, ''), 'used') = ? AND g.qty > 0", {"used"}},
      {{424242}, GoodsDeleted::Hide, "", {}},
  };
  for (const Case& c : cases) {
    auto kept = groupGoods(srv.db(), 1, c.deleted, c.groups, c.conditions, c.args);
    ASSERT_TRUE(kept) << kept.error();
    // The reference read limits groups through a JSON array of ids, with that argument first and
    // then the caller's own, matching the order of the placeholders in where.
    std::string where = "g.category_id IN (SELECT value FROM json_each(?))";
    std::vector<db::Arg> args{nlohmann::json(c.groups).dump()};
    if (!c.conditions.empty()) where += " AND " + c.conditions;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto all = goodsQueryOpt(srv.db(), 1, c.deleted, where, args);
    ASSERT_TRUE(all) << all.error();
    std::string a, b;
    for (const Goods& g : *kept) a += std::to_string(g.ID) + " ";
    for (const Goods& g : *all) b += std::to_string(g.ID) + " ";
    // The ids are compared as one string, so any order difference, a tie broken the other way
    // included, fails the case.
    EXPECT_EQ(a, b) << c.conditions;
  }
  auto whole = groupGoods(srv.db(), 1, GoodsDeleted::Include, {top, sub}, "", {});
  // Groups top and sub with deleted goods hold more than the cap, so groupGoods returns exactly
  // kGoodsListLimit rows.
  EXPECT_EQ(whole->size(), static_cast<size_t>(kGoodsListLimit));
}

}  // namespace
