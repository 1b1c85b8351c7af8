#include "catalogue/goods_card.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "core/units.h"
#include "harness/harness.h"

namespace {

using nlohmann::json;
using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

// The seeded shop with three users: staff who see purchase prices, a cashier
// who may edit goods but not see them, and a seller who may not edit.
class GoodsCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    staffID_ = srv_.addUser("staff", "goods_edit,see_purchase,labels");
    cashierID_ = srv_.addUser("cashier", "sale,goods_edit");
    sellerID_ = srv_.addUser("seller", "sale");
    staff_.signInAs(staffID_);
    cashier_.signInAs(cashierID_);
    seller_.signInAs(sellerID_);
    iphone_ = categoryID("iPhone");
    unit_ = *srv_.db().scalar("SELECT min(id) FROM units WHERE tenant_id = 1");
    warranty_ = *srv_.db().scalar("SELECT max(id) FROM warranties WHERE tenant_id = 1");
    markup_ = exec("INSERT INTO markup_groups(tenant_id, name, pct) VALUES (1, 'Телефоны', 2500)");
  }

  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }

  int64_t categoryID(const std::string& name) {
    auto id = srv_.db().scalar("SELECT id FROM categories WHERE name = ? AND tenant_id = 1", {name});
    EXPECT_TRUE(id && *id > 0) << name;
    return id ? *id : 0;
  }

  // A goods item straight in the database.
  int64_t addGoods(const std::string& name, const std::string& barcode, int64_t tenant = 1,
                   int deleted = 0) {
    return exec(
        "INSERT INTO goods(uuid, tenant_id, name, barcode, deleted, price, purchase, qty) "
        "VALUES (lower(hex(randomblob(16))), ?, ?, ?, ?, 80000, 50000, 2000)",
        {tenant, name, barcode, deleted});
  }

  std::string col(int64_t id, const std::string& column) {
    // Column names come from the tests themselves.
    auto r = srv_.db().queryRow("SELECT coalesce(" + column + ", '') FROM goods WHERE id = ?", {id});
    EXPECT_TRUE(r && *r) << "no goods " << id;
    return r && *r ? (*r)->s(0) : "<none>";
  }

  // Every column of a row, to see that a refused save left it alone.
  std::string snapshot(int64_t id) {
    auto r = srv_.db().queryRow("SELECT * FROM goods WHERE id = ?", {id});
    EXPECT_TRUE(r && *r);
    std::string out;
    if (r && *r) {
      for (size_t c = 0; c < (*r)->size(); ++c) out += (*r)->s(c) + "|";
    }
    return out;
  }

  int64_t lastGoodsID() { return *srv_.db().scalar("SELECT max(id) FROM goods"); }

  struct Counts {
    int64_t goods, outbox, audit;
    bool operator==(const Counts&) const = default;
  };
  Counts counts() {
    return {*srv_.db().scalar("SELECT count(*) FROM goods"),
            *srv_.db().scalar("SELECT count(*) FROM outbox"),
            *srv_.db().scalar("SELECT count(*) FROM audit")};
  }

  // A complete, valid card of a new iPhone.
  Fields iphoneCard() const {
    return {{"id", "0"},
            {"ret", ""},
            {"category_id", std::to_string(iphone_)},
            {"condition", "used"},
            {"name", ""},
            {"auto_name", "1"},
            {"label_text", ""},
            {"auto_label", "1"},
            {"article", " A-1 "},
            {"barcode", ""},
            {"unit_id", std::to_string(unit_)},
            {"warranty_id", std::to_string(warranty_)},
            {"markup_group_id", std::to_string(markup_)},
            {"price", "1 234,56"},
            {"purchase", "1000"},
            {"min_stock", "1,5"},
            {"comment", " c "},
            {"print_label", "1"},
            {"attr_model", "13"},
            {"attr_storage", "128 ГБ"},
            {"attr_color", " Синий "},
            {"attr_battery", "87"},
            {"attr_imei", ""},
            {"attr_kit", ""},
            {"attr_sn", "not an attribute of iPhone"}};
  }

  // The card with some fields replaced (or added when missing).
  static Fields with(Fields f, const Fields& changes) {
    for (const auto& change : changes) {
      auto it = std::find_if(f.begin(), f.end(), [&](const auto& kv) { return kv.first == change.first; });
      if (it != f.end()) {
        it->second = change.second;
      } else {
        f.push_back(change);
      }
    }
    return f;
  }

  static Fields without(Fields f, const std::string& key) {
    std::erase_if(f, [&](const auto& kv) { return kv.first == key; });
    return f;
  }

  static bool has(const Reply& r, const std::string& text) {
    return r.body.find(text) != std::string::npos;
  }

  TestServer srv_;
  Client staff_{srv_};
  Client cashier_{srv_};
  Client seller_{srv_};
  int64_t staffID_ = 0, cashierID_ = 0, sellerID_ = 0;
  int64_t iphone_ = 0, unit_ = 0, warranty_ = 0, markup_ = 0;
};

TEST_F(GoodsCardTest, NewItemInASeedCategoryIsNamedAndLabelledFromItsAttributes) {
  Reply r = staff_.post("/goods/save", iphoneCard());
  ASSERT_EQ(r.status, 302) << r.body;
  int64_t id = lastGoodsID();

  EXPECT_EQ(col(id, "name"), "iPhone 13 128 ГБ Синий");
  EXPECT_EQ(col(id, "label_text"), "б/у, АКБ 87%");
  // Only the category's attributes with a value, trimmed.
  EXPECT_EQ(json::parse(col(id, "attrs")),
            json({{"battery", "87"}, {"color", "Синий"}, {"model", "13"}, {"storage", "128 ГБ"}}));
  EXPECT_EQ(col(id, "category_id"), std::to_string(iphone_));
  EXPECT_EQ(col(id, "condition"), "used");
  EXPECT_EQ(col(id, "article"), " A-1 ");
  EXPECT_EQ(col(id, "comment"), " c ");
  EXPECT_EQ(col(id, "price"), "123456");
  EXPECT_EQ(col(id, "purchase"), "100000");
  EXPECT_EQ(col(id, "min_stock"), "1500");
  EXPECT_EQ(col(id, "unit_id"), std::to_string(unit_));
  EXPECT_EQ(col(id, "warranty_id"), std::to_string(warranty_));
  EXPECT_EQ(col(id, "markup_group_id"), std::to_string(markup_));
  EXPECT_EQ(col(id, "print_label"), "1");
  EXPECT_EQ(col(id, "service"), "0");
  EXPECT_EQ(col(id, "deleted"), "0");
  EXPECT_EQ(col(id, "qty"), "0");
  const std::string uuid = col(id, "uuid");
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');

  const std::string barcode = col(id, "barcode");
  EXPECT_EQ(r.location(), "/goods?q=" + barcode);

  auto log = srv_.db().query("SELECT tenant_id, table_name, row_uuid, op, payload FROM outbox");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].i(0), 1);
  EXPECT_EQ((*log)[0].s(1), "goods");
  EXPECT_EQ((*log)[0].s(2), uuid);
  EXPECT_EQ((*log)[0].s(3), "insert");
  EXPECT_EQ(json::parse((*log)[0].s(4)), json({{"id", id}, {"name", "iPhone 13 128 ГБ Синий"}}));

  auto au = srv_.db().query("SELECT tenant_id, user_id, action, ref FROM audit");
  ASSERT_TRUE(au);
  ASSERT_EQ(au->size(), 1u);
  EXPECT_EQ((*au)[0].i(0), 1);
  EXPECT_EQ((*au)[0].i(1), staffID_);
  EXPECT_EQ((*au)[0].s(2), "goods_save");
  EXPECT_EQ((*au)[0].s(3), std::to_string(id));
}

TEST_F(GoodsCardTest, TemplatesApplyWhenTheirBoxIsTickedOrTheFieldIsEmpty) {
  int64_t phones = exec(
      "INSERT INTO categories(tenant_id, parent_id, name, name_template, label_template) "
      "VALUES (1, 0, 'Телефоны', 'iPhone {model} {storage}', '{condition}, {storage}')");
  exec("INSERT INTO category_attrs(category_id, code, name, required) VALUES (?, 'model', 'Модель', 1)",
       {phones});
  exec("INSERT INTO category_attrs(category_id, code, name) VALUES (?, 'storage', 'Память')",
       {phones});
  int64_t plain = exec("INSERT INTO categories(tenant_id, parent_id, name) VALUES (1, 0, 'Прочее')");

  struct Case {
    int64_t category;
    const char *name, *autoName, *label, *autoLabel, *condition;
    const char *wantName, *wantLabel;
  };
  const Case cases[] = {
      {phones, "", "", "", "", "used", "iPhone 13 128 ГБ", "б/у, 128 ГБ"},
      {phones, "Свой", "1", "Свой ценник", "1", "new", "iPhone 13 128 ГБ", "новый, 128 ГБ"},
      {phones, " Свой ", "", " Свой ценник ", "", "used", "Свой", "Свой ценник"},
      {phones, "Свой", "0", "", "", "broken", "Свой", "б/у, 128 ГБ"},
      // An empty name template leaves the typed name; an empty label
      // template still empties the label it is asked to build.
      {plain, "Свой", "1", "Свой ценник", "1", "used", "Свой", ""},
      {plain, "Свой", "1", "Свой ценник", "", "used", "Свой", "Свой ценник"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.autoName + "/" + c.label + "/" + c.autoLabel);
    Reply r = staff_.post("/goods/save", {{"id", "0"},
                                          {"category_id", std::to_string(c.category)},
                                          {"condition", c.condition},
                                          {"name", c.name},
                                          {"auto_name", c.autoName},
                                          {"label_text", c.label},
                                          {"auto_label", c.autoLabel},
                                          {"attr_model", "13"},
                                          {"attr_storage", "128 ГБ"}});
    ASSERT_EQ(r.status, 302) << r.body;
    int64_t id = lastGoodsID();
    EXPECT_EQ(col(id, "name"), c.wantName);
    EXPECT_EQ(col(id, "label_text"), c.wantLabel);
    EXPECT_EQ(col(id, "condition"), std::string(c.condition) == "new" ? "new" : "used");
  }

  // Without a name template nothing can stand in for an empty name.
  Counts before = counts();
  Reply r = staff_.post("/goods/save", {{"id", "0"},
                                        {"category_id", std::to_string(plain)},
                                        {"name", "  "},
                                        {"auto_name", "1"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(has(r, "у товара должно быть название")) << r.body;
  EXPECT_EQ(counts(), before);
}

TEST_F(GoodsCardTest, EditingAnItemRewritesItAndKeepsOnlyTheAttributesOfItsCategory) {
  ASSERT_EQ(staff_.post("/goods/save", iphoneCard()).status, 302);
  int64_t id = lastGoodsID();
  const std::string uuid = col(id, "uuid");
  const std::string barcode = col(id, "barcode");
  Counts before = counts();

  // Moved to another category: the iPhone's battery value is dropped.
  Reply r =
      staff_.post("/goods/save", with(iphoneCard(), {{"id", std::to_string(id)},
                                                     {"category_id", std::to_string(categoryID("Android-смартфоны"))},
                                                     {"condition", "new"},
                                                     {"barcode", barcode},
                                                     {"attr_brand", "Samsung"},
                                                     {"attr_model", "A55"},
                                                     {"attr_storage", "256 ГБ"},
                                                     {"attr_color", "Чёрный"},
                                                     {"price", "999"},
                                                     {"print_label", ""},
                                                     {"service", "1"}}));
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.location(), "/goods?q=" + barcode);
  EXPECT_EQ(col(id, "name"), "Samsung A55 /256 ГБ Чёрный");
  EXPECT_EQ(col(id, "label_text"), "новый");
  EXPECT_EQ(json::parse(col(id, "attrs")),
            json({{"brand", "Samsung"}, {"color", "Чёрный"}, {"model", "A55"}, {"storage", "256 ГБ"}}));
  EXPECT_EQ(col(id, "condition"), "new");
  EXPECT_EQ(col(id, "price"), "99900");
  EXPECT_EQ(col(id, "print_label"), "0");
  EXPECT_EQ(col(id, "service"), "1");
  EXPECT_EQ(col(id, "uuid"), uuid);
  // An update is audited but not written to the change log.
  Counts after = counts();
  EXPECT_EQ(after.goods, before.goods);
  EXPECT_EQ(after.outbox, before.outbox);
  EXPECT_EQ(after.audit, before.audit + 1);

  // Without a category no attribute is kept, and the name stays as typed.
  r = staff_.post("/goods/save", {{"id", std::to_string(id)},
                                  {"category_id", "0"},
                                  {"name", " Телефон "},
                                  {"auto_name", "1"},
                                  {"attr_model", "A55"},
                                  {"unit_id", "0"},
                                  {"markup_group_id", "0"}});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(col(id, "name"), "Телефон");
  EXPECT_EQ(col(id, "attrs"), "{}");
  EXPECT_EQ(col(id, "category_id"), "");  // 0 is stored as NULL
  EXPECT_EQ(col(id, "unit_id"), "");
  EXPECT_EQ(col(id, "markup_group_id"), "");
  // Clearing the barcode of an existing item generates none.
  EXPECT_EQ(col(id, "barcode"), "");
  EXPECT_EQ(r.location(), "/goods?q=");
}

TEST_F(GoodsCardTest, NewItemWithoutBarcodeGetsTheInStoreEan13OfItsId) {
  exec("INSERT INTO goods(id, uuid, tenant_id, name) VALUES (16, 'u16', 1, 'до')");
  Reply r = staff_.post("/goods/save", {{"id", "0"}, {"name", "Кабель"}, {"barcode", "  "}});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(lastGoodsID(), 17);
  EXPECT_EQ(col(17, "barcode"), "2000000000176");
  EXPECT_EQ(r.location(), "/goods?q=2000000000176");

  // The shop's own prefix.
  exec("UPDATE settings SET value = '2' WHERE tenant_id = 1 AND key = 'barcode_prefix'");
  ASSERT_EQ(staff_.post("/goods/save", {{"id", "0"}, {"name", "Кабель 2"}}).status, 302);
  EXPECT_EQ(col(18, "barcode"), "2000000000183");
}

TEST_F(GoodsCardTest, GeneratedBarcodeNeverDuplicatesALiveItemsBarcode) {
  // Item 16 already carries the code that id 17 would get.
  exec("INSERT INTO goods(id, uuid, tenant_id, name, barcode) VALUES (16, 'u16', 1, 'до', "
       "'2000000000176')");
  ASSERT_EQ(staff_.post("/goods/save", {{"id", "0"}, {"name", "Кабель"}}).status, 302);
  EXPECT_EQ(col(17, "barcode"), "2000000000183");
}

TEST_F(GoodsCardTest, TypedBarcodeMustNotBeAnotherLiveItemsBarcode) {
  int64_t live = addGoods("Живой", "4600000000001");
  addGoods("Удалённый", "4600000000002", 1, 1);
  int64_t other = addGoods("С доп. кодом", "4600000000009");
  exec("INSERT INTO goods_barcodes(tenant_id, goods_id, code) VALUES (1, ?, '4600000000003')",
       {other});
  addGoods("Чужой магазин", "4600000000004", 2);

  struct Case {
    const char* barcode;
    bool saved;
  };
  const Case cases[] = {
      {"4600000000001", false},
      {" 4600000000001 ", false},
      {"4600000000002", true},  // deleted items do not count
      {"4600000000003", true},  // nor do additional barcodes
      {"4600000000004", true},  // nor another shop's goods
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.barcode);
    Counts before = counts();
    Reply r = staff_.post("/goods/save", {{"id", "0"}, {"name", "Новый"}, {"barcode", c.barcode}});
    if (c.saved) {
      ASSERT_EQ(r.status, 302) << r.body;
      EXPECT_EQ(col(lastGoodsID(), "barcode"), std::string(trimSpace(c.barcode)));
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(has(r, "товар с таким штрихкодом уже есть")) << r.body;
      EXPECT_EQ(counts(), before);
    }
  }

  // An item keeps its own barcode when saved again.
  EXPECT_EQ(staff_.post("/goods/save",
                        {{"id", std::to_string(live)}, {"name", "Живой"}, {"barcode", "4600000000001"}})
                .status,
            302);
  // Another item cannot take it.
  std::string was = snapshot(other);
  Reply r = staff_.post("/goods/save",
                        {{"id", std::to_string(other)}, {"name", "С доп. кодом"}, {"barcode", "4600000000001"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(snapshot(other), was);
}

TEST_F(GoodsCardTest, PurchasePriceIsHiddenAndKeptForAUserWithoutTheRight) {
  int64_t id = addGoods("Телефон", "4600000000001");  // purchase 500,00, price 800,00

  Reply card = cashier_.get("/goods/" + std::to_string(id));
  ASSERT_EQ(card.status, 200) << card.body;
  EXPECT_FALSE(has(card, "name=\"purchase\""));
  EXPECT_FALSE(has(card, "500,00"));
  Reply seen = staff_.get("/goods/" + std::to_string(id));
  EXPECT_TRUE(has(seen, "name=\"purchase\" value=\"500,00\"")) << seen.body;

  // Whatever the form carries, the stored purchase price stays.
  for (const Fields& extra : {Fields{{"purchase", "1"}}, Fields{}, Fields{{"purchase", "abc"}}}) {
    Fields f = with({{"id", std::to_string(id)}, {"name", "Телефон"}, {"price", "900"}}, extra);
    Reply r = cashier_.post("/goods/save", f);
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(col(id, "purchase"), "50000");
    EXPECT_EQ(col(id, "price"), "90000");
  }
  // A new item of such a user has none.
  ASSERT_EQ(cashier_.post("/goods/save", {{"id", "0"}, {"name", "Новый"}, {"purchase", "700"}}).status,
            302);
  EXPECT_EQ(col(lastGoodsID(), "purchase"), "0");

  // A user with the right sets it.
  ASSERT_EQ(staff_.post("/goods/save", {{"id", std::to_string(id)}, {"name", "Телефон"}, {"purchase", "600"}})
                .status,
            302);
  EXPECT_EQ(col(id, "purchase"), "60000");
}

TEST_F(GoodsCardTest, ChangeLogAndAuditCommitTogetherWithTheItem) {
  // The audit row is the last write before the commit; when it takes the
  // whole transaction down, the item and its change-log row go too.
  exec(
      "CREATE TRIGGER audit_down BEFORE INSERT ON audit WHEN NEW.action = 'goods_save' "
      "BEGIN SELECT RAISE(ROLLBACK, 'audit refused'); END");
  Counts before = counts();
  Reply r = staff_.post("/goods/save", iphoneCard());
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(has(r, "сохранение")) << r.body;
  EXPECT_EQ(counts(), before);
}

TEST_F(GoodsCardTest, SavedItemGoesBackToTheCallingPageWithAdd) {
  struct Case {
    const char* ret;
    const char* want;  // "#" stands for the new id, "$" for its barcode
  };
  const Case cases[] = {
      {"/docs/7", "/docs/7?add=#"},
      {"/docs/7?tab=1", "/docs/7?tab=1&add=#"},
      {"/newdoc/supply", "/newdoc/supply?add=#"},
      {"//evil.example/x", "/goods?q=$"},
      {"http://evil.example/", "/goods?q=$"},
      {"/\\evil.example", "/goods?q=$"},
      {"", "/goods?q=$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ret);
    Reply r = staff_.post("/goods/save", {{"id", "0"}, {"name", "Чехол"}, {"ret", c.ret}});
    ASSERT_EQ(r.status, 302) << r.body;
    int64_t id = lastGoodsID();
    std::string want = c.want;
    if (auto p = want.find('#'); p != std::string::npos) want.replace(p, 1, std::to_string(id));
    if (auto p = want.find('$'); p != std::string::npos) want.replace(p, 1, col(id, "barcode"));
    EXPECT_EQ(r.location(), want);
  }
}

TEST_F(GoodsCardTest, RefusedSavesLeaveTheDatabaseUnchanged) {
  int64_t item = addGoods("Старый", "4600000000005");
  addGoods("Живой", "4600000000001");
  int64_t gone = exec("INSERT INTO categories(tenant_id, parent_id, name, deleted) VALUES (1, 0, 'Снята', 1)");
  int64_t foreignCat = exec("INSERT INTO categories(tenant_id, parent_id, name) VALUES (2, 0, 'Чужая')");
  int64_t foreignUnit = exec("INSERT INTO units(tenant_id, name) VALUES (2, 'кг')");
  int64_t foreignGroup = exec("INSERT INTO markup_groups(tenant_id, name, pct) VALUES (2, 'x', 100)");

  struct Case {
    Fields changes;
    const char* message;
  };
  const Case cases[] = {
      {{{"attr_model", ""}}, "заполните характеристику «Модель»"},
      {{{"attr_color", "  "}}, "заполните характеристику «Цвет»"},
      {{{"category_id", "0"}, {"name", " "}}, "у товара должно быть название"},
      {{{"barcode", "4600000000001"}}, "товар с таким штрихкодом уже есть"},
      {{{"price", "12,3,4"}}, "сохранение: цена — не число"},
      {{{"price", "inf"}}, "сохранение: цена — не число"},
      {{{"purchase", "тысяча"}}, "сохранение: закупочная цена — не число"},
      {{{"min_stock", "много"}}, "сохранение: минимальный остаток — не число"},
      {{{"min_stock", "1 000"}}, "сохранение: минимальный остаток — не число"},
      {{{"category_id", "999999"}}, "сохранение: категория не найдена"},
      {{{"category_id", std::to_string(gone)}}, "сохранение: категория не найдена"},
      {{{"category_id", std::to_string(foreignCat)}}, "сохранение: категория не найдена"},
      {{{"category_id", "-3"}}, "сохранение: категория не найдена"},
      {{{"unit_id", "999999"}}, "сохранение: единица измерения не найдена"},
      {{{"unit_id", std::to_string(foreignUnit)}}, "сохранение: единица измерения не найдена"},
      {{{"warranty_id", "999999"}}, "сохранение: гарантия не найдена"},
      {{{"markup_group_id", "999999"}}, "сохранение: группа наценки не найдена"},
      {{{"markup_group_id", std::to_string(foreignGroup)}}, "сохранение: группа наценки не найдена"},
      {{{"attr_model", "\xFF\xFE"}}, "сохранение: текст не в кодировке UTF-8"},
      {{{"attr_color", "Синий \xED\xA0\x80"}}, "сохранение: текст не в кодировке UTF-8"},
      {{{"name", "Чехол \xC0\xAF"}, {"auto_name", "0"}}, "сохранение: текст не в кодировке UTF-8"},
      {{{"comment", "\xD7\xE5\xF5\xEE\xEB"}}, "сохранение: текст не в кодировке UTF-8"},
  };
  const std::string was = snapshot(item);
  for (const std::string& id : {std::string("0"), std::to_string(item)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("id " + id + ": " + c.message + " / " + c.changes[0].first + "=" +
                   c.changes[0].second);
      Counts before = counts();
      Reply r = staff_.post("/goods/save", with(with(iphoneCard(), {{"id", id}}), c.changes));
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(has(r, c.message)) << r.body;
      EXPECT_EQ(counts(), before);
      EXPECT_EQ(snapshot(item), was);
    }
  }

  // An id that names no item of the shop is not answered as saved.
  int64_t foreign = addGoods("Чужой", "", 2);
  const std::string foreignWas = snapshot(foreign);
  for (int64_t id : {int64_t{999999}, foreign}) {
    Counts before = counts();
    Reply r = staff_.post("/goods/save", {{"id", std::to_string(id)}, {"name", "Подмена"}});
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_TRUE(has(r, "товар не найден")) << r.body;
    EXPECT_EQ(counts(), before);
  }
  EXPECT_EQ(snapshot(foreign), foreignWas);

  // Saving needs the right.
  Counts before = counts();
  EXPECT_EQ(seller_.post("/goods/save", iphoneCard()).status, 403);
  EXPECT_EQ(seller_.post("/goods/save", {{"id", std::to_string(item)}, {"name", "x"}}).status, 403);
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(snapshot(item), was);
}

TEST_F(GoodsCardTest, TheDeleteButtonDeletesAndASaveRestores) {
  int64_t id = addGoods("Телефон", "4600000000001");
  exec("UPDATE goods SET qty = 0 WHERE id = ?", {id});  // with stock it would stay (GoodsTest)
  Fields card{{"id", std::to_string(id)}, {"name", "Телефон"}, {"barcode", "4600000000001"}};
  ASSERT_EQ(staff_.post("/goods/save", with(card, {{"delete", "1"}})).status, 302);
  EXPECT_EQ(col(id, "deleted"), "1");
  ASSERT_EQ(staff_.post("/goods/save", card).status, 302);
  EXPECT_EQ(col(id, "deleted"), "0");
  EXPECT_EQ(*srv_.db().scalar("SELECT count(*) FROM audit WHERE action = 'goods_save' AND ref = ?",
                              {std::to_string(id)}),
            2);
  EXPECT_EQ(*srv_.db().scalar("SELECT count(*) FROM outbox"), 0);
}

TEST_F(GoodsCardTest, NewCardStartsFromTheShopDefaults) {
  exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, 'default_units', ?), "
       "(1, 'default_warranties', ?)",
       {std::to_string(unit_), std::to_string(warranty_)});
  Reply r = staff_.get("/goods/new");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r, "Создать новую позицию"));
  EXPECT_TRUE(has(r, "<option value=\"" + std::to_string(unit_) + "\" selected>"));
  EXPECT_TRUE(has(r, "<option value=\"" + std::to_string(warranty_) + "\" selected>"));
  EXPECT_TRUE(has(r, "<option value=\"used\" selected>"));
  EXPECT_TRUE(has(r, "name=\"print_label\" value=\"1\" checked"));
  EXPECT_TRUE(has(r, "name=\"id\" value=\"0\""));
  EXPECT_FALSE(has(r, "Характеристики"));
  EXPECT_FALSE(has(r, "name=\"auto_name\""));
  EXPECT_FALSE(has(r, "name=\"delete\""));
  // A seller sees the card but not its save button.
  Reply s = seller_.get("/goods/new");
  ASSERT_EQ(s.status, 200);
  EXPECT_FALSE(has(s, ">Сохранить</button>"));
  EXPECT_TRUE(has(r, ">Сохранить</button>"));

  Reply service = staff_.get("/goods/new?service=1");
  EXPECT_TRUE(has(service, "Создать новую услугу"));
  EXPECT_TRUE(has(service, "name=\"service\" value=\"1\" checked"));
}

TEST_F(GoodsCardTest, CardOpenedForACategoryAsksItsAttributes) {
  Reply r = staff_.get("/goods/new?cat=" + std::to_string(iphone_) +
                       "&barcode=%204600000000007%20&ret=%2Fdocs%2F5");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r, "<option value=\"" + std::to_string(iphone_) + "\" selected>"));
  EXPECT_TRUE(has(r, "Характеристики: Apple / iPhone"));
  EXPECT_TRUE(has(r, "name=\"auto_name\" value=\"1\" checked"));
  EXPECT_TRUE(has(r, "собрать из характеристик: iPhone {model} {storage} {color}"));
  EXPECT_TRUE(has(r, "Модель *:"));
  EXPECT_TRUE(has(r, "name=\"attr_model\" required"));
  EXPECT_TRUE(has(r, "<option value=\"13 Pro\">13 Pro</option>"));
  EXPECT_TRUE(has(r, "type=\"number\" step=\"any\" name=\"attr_battery\""));
  EXPECT_TRUE(has(r, "name=\"barcode\" value=\"4600000000007\""));
  EXPECT_TRUE(has(r, "name=\"ret\" value=\"/docs/5\""));
  // A category the shop does not have shows no attributes.
  Reply none = staff_.get("/goods/new?cat=999999");
  ASSERT_EQ(none.status, 200);
  EXPECT_FALSE(has(none, "Характеристики"));
}

TEST_F(GoodsCardTest, ExistingItemAndItsCopy) {
  ASSERT_EQ(staff_.post("/goods/save", with(iphoneCard(), {{"barcode", "4600000000008"}})).status, 302);
  int64_t id = lastGoodsID();
  exec("UPDATE goods SET qty = 3000 WHERE id = ?", {id});
  // A value the list no longer offers stays chosen instead of vanishing on
  // the next save.
  exec("UPDATE goods SET attrs = json_set(attrs, '$.storage', '3 ТБ') WHERE id = ?", {id});

  Reply r = staff_.get("/goods/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r, "Редактировать текущую позицию"));
  EXPECT_TRUE(has(r, "name=\"id\" value=\"" + std::to_string(id) + "\""));
  EXPECT_TRUE(has(r, "name=\"barcode\" value=\"4600000000008\""));
  EXPECT_TRUE(has(r, "name=\"name\" value=\"iPhone 13 128 ГБ Синий\""));
  EXPECT_TRUE(has(r, "<option value=\"13\" selected>13</option>"));
  EXPECT_TRUE(has(r, "<option value=\"3 ТБ\" selected>3 ТБ</option>"));
  EXPECT_TRUE(has(r, "name=\"auto_name\" value=\"1\">"));  // not ticked for an existing item
  EXPECT_TRUE(has(r, "3 шт."));
  EXPECT_TRUE(has(r, "/labels/print?id=" + std::to_string(id)));
  EXPECT_TRUE(has(r, "name=\"delete\" value=\"1\""));

  // "Дубликат": every value but the id, uuid, barcode and quantity.
  Reply copy = staff_.get("/goods/new?from=" + std::to_string(id));
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_TRUE(has(copy, "Создать новую позицию"));
  EXPECT_TRUE(has(copy, "name=\"id\" value=\"0\""));
  EXPECT_TRUE(has(copy, "name=\"name\" value=\"iPhone 13 128 ГБ Синий\""));
  EXPECT_TRUE(has(copy, "name=\"barcode\" value=\"\""));
  EXPECT_TRUE(has(copy, "name=\"price\" value=\"1234,56\""));
  EXPECT_FALSE(has(copy, "3 шт."));
  ASSERT_EQ(staff_.post("/goods/save", iphoneCard()).status, 302);
  int64_t saved = lastGoodsID();
  EXPECT_NE(saved, id);
  EXPECT_EQ(col(saved, "barcode").size(), 13u);

  // Reloaded for another category, the card shows that one's attributes.
  Reply moved = staff_.get("/goods/" + std::to_string(id) + "?cat=" +
                           std::to_string(categoryID("Компьютеры")));
  EXPECT_TRUE(has(moved, "Характеристики: Компьютеры"));
  EXPECT_FALSE(has(moved, "name=\"attr_storage\""));
}

TEST_F(GoodsCardTest, CardOfNoItemOfTheShopIsRefused) {
  int64_t foreign = addGoods("Чужой", "", 2);
  const std::vector<std::string> paths = {"/goods/999999", "/goods/abc", "/goods/new?from=999999",
                                         "/goods/" + std::to_string(foreign),
                                         "/goods/new?from=" + std::to_string(foreign)};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    Reply r = staff_.get(path);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(has(r, "товар не найден")) << r.body;
  }
}

}  // namespace
