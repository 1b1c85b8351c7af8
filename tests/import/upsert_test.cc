// Goods brought in by an import: how an item is found again, what an update
// keeps, warranties and categories made once, and in-store barcodes.
#include <gtest/gtest.h>

#include <string>

#include "core/db.h"
#include "harness/harness.h"
#include "import/upsert.h"

namespace {

using testing_zz::TestServer;

class ImportGoodsTest : public ::testing::Test {
 protected:
  TestServer srv;
  db::DB& db() { return srv.db(); }

  int64_t exec(const std::string& sql, db::Args args = {}) {
    auto r = db().exec(sql, std::move(args));
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? r->lastInsertId : 0;
  }
  int64_t scalar(const std::string& sql, db::Args args = {}) {
    auto r = db().scalar(sql, std::move(args));
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? *r : 0;
  }
  std::string text(const std::string& sql, db::Args args = {}) {
    auto r = db().queryRow(sql, std::move(args));
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r && *r ? (*r)->s(0) : std::string("<none>");
  }
  int64_t goods(const std::string& uuid, const std::string& name, const std::string& barcode,
                bool deleted = false, int64_t price = 0) {
    return exec(
        "INSERT INTO goods(uuid, tenant_id, name, barcode, deleted, price) VALUES (?, 1, ?, ?, ?, ?)",
        {uuid, name, barcode, deleted, price});
  }
  // One import run: the records upserted in one transaction, committed.
  std::vector<Upserted> run(const std::vector<ImportGoods>& records) {
    std::vector<Upserted> out;
    auto tx = db().begin();
    EXPECT_TRUE(tx) << tx.error();
    auto cache = importCache(*tx, 1);
    EXPECT_TRUE(cache) << cache.error();
    for (const ImportGoods& g : records) {
      auto r = upsertGoods(*tx, *cache, g);
      EXPECT_TRUE(r) << g.Name << ": " << r.error();
      out.push_back(r ? *r : Upserted{});
    }
    EXPECT_TRUE(tx->commit());
    return out;
  }
  static ImportGoods record(std::string uuid, std::string name, std::string barcode = "") {
    ImportGoods g;
    g.UUID = std::move(uuid);
    g.Name = std::move(name);
    g.Barcode = std::move(barcode);
    return g;
  }
};

TEST_F(ImportGoodsTest, ItemsAreFoundByUuidThenBarcodeThenName) {
  int64_t deletedLegacy = goods("klavor-g-7", "Старый товар", "111", true);
  int64_t deletedPlain = goods("u-del", "Удалённый товар", "222", true);
  int64_t byBarcode = goods("u-bar", "Товар со штрихкодом", "333");
  int64_t byName = goods("u-name", "iPhone 11 чехол", "");
  int64_t cyrillic = goods("u-cyr", "Чехол", "");

  struct {
    ImportGoods g;
    int64_t want;  // 0: a new item
  } cases[] = {
      // A legacy uuid finds its row even when deleted.
      {record("klavor-g-7", "Старый товар"), deletedLegacy},
      // A workbook row never finds a deleted row, by barcode or by name.
      {record("", "Удалённый товар", "222"), 0},
      // A barcode of a live item: that item, whatever the name.
      {record("", "Другое имя", "333"), byBarcode},
      // The name folds ASCII letters only, as the database's lower() does.
      {record("", "IPHONE 11 чехол"), byName},
      {record("", "чехол"), 0},
  };
  for (auto& c : cases) {
    Upserted u = run({c.g})[0];
    if (c.want) {
      EXPECT_EQ(u.id, c.want) << c.g.Name;
      EXPECT_FALSE(u.inserted) << c.g.Name;
    } else {
      EXPECT_TRUE(u.inserted) << c.g.Name;
      EXPECT_NE(u.id, deletedPlain);
      EXPECT_NE(u.id, cyrillic);
    }
  }
  // Not deleted in the record: the legacy item is restored.
  EXPECT_EQ(scalar("SELECT deleted FROM goods WHERE id = ?", {deletedLegacy}), 0);
}

TEST_F(ImportGoodsTest, AnUpdateKeepsWhatTheRecordDoesNotGive) {
  int64_t id = goods("u-1", "Чехол", "4600000000017", false, 50000);
  exec("UPDATE goods SET purchase = 30000, qty = 5000, min_stock = 2000, print_label = 0, "
       "service = 1 WHERE id = ?",
       {id});
  ImportGoods g = record("klavor-g-55", "Чехол кожаный", "4600000000017");
  g.Attrs = {{"color", "чёрный"}, {"storage", "128 ГБ"}};
  g.Article = "A-1";
  Upserted u = run({g})[0];
  ASSERT_EQ(u.id, id);
  EXPECT_FALSE(u.inserted);
  // Prices of 0 are no prices; the found item takes the legacy uuid.
  EXPECT_EQ(scalar("SELECT price FROM goods WHERE id = ?", {id}), 50000);
  EXPECT_EQ(scalar("SELECT purchase FROM goods WHERE id = ?", {id}), 30000);
  EXPECT_EQ(text("SELECT uuid FROM goods WHERE id = ?", {id}), "klavor-g-55");
  EXPECT_EQ(text("SELECT name FROM goods WHERE id = ?", {id}), "Чехол кожаный");
  EXPECT_EQ(text("SELECT attrs FROM goods WHERE id = ?", {id}),
            R"({"color":"чёрный","storage":"128 ГБ"})");
  EXPECT_EQ(text("SELECT label_text FROM goods WHERE id = ?", {id}), "128 ГБ · чёрный");
  EXPECT_EQ(text("SELECT condition FROM goods WHERE id = ?", {id}), "new");
  // Stock, minimum, label flag and the service mark stay as they were.
  EXPECT_EQ(scalar("SELECT qty FROM goods WHERE id = ?", {id}), 5000);
  EXPECT_EQ(scalar("SELECT min_stock FROM goods WHERE id = ?", {id}), 2000);
  EXPECT_EQ(scalar("SELECT print_label FROM goods WHERE id = ?", {id}), 0);
  EXPECT_EQ(scalar("SELECT service FROM goods WHERE id = ?", {id}), 1);

  g.Price = 70000;
  run({g});
  EXPECT_EQ(scalar("SELECT price FROM goods WHERE id = ?", {id}), 70000);
}

TEST_F(ImportGoodsTest, TwoLegacyItemsWithOneBarcodeStayApart) {
  ImportGoods a = record("klavor-g-1", "Зарядка A", "4601111111111");
  ImportGoods b = record("klavor-g-2", "Зарядка B", "4601111111111");
  auto first = run({a, b});
  ASSERT_TRUE(first[0].inserted);
  ASSERT_TRUE(first[1].inserted);
  EXPECT_NE(first[0].id, first[1].id);
  for (int pass = 0; pass < 2; ++pass) {
    auto again = run({a, b});
    EXPECT_EQ(again[0].id, first[0].id);
    EXPECT_EQ(again[1].id, first[1].id);
    EXPECT_FALSE(again[0].inserted);
    EXPECT_FALSE(again[1].inserted);
  }
  EXPECT_EQ(text("SELECT name FROM goods WHERE uuid = 'klavor-g-1'"), "Зарядка A");
  EXPECT_EQ(text("SELECT name FROM goods WHERE uuid = 'klavor-g-2'"), "Зарядка B");
  // An item without a legacy uuid is still taken over by its barcode.
  int64_t plain = goods("u-plain", "Кабель", "4602222222222");
  EXPECT_EQ(run({record("klavor-g-3", "Кабель USB", "4602222222222")})[0].id, plain);
}

TEST_F(ImportGoodsTest, AWarrantyNameIsMadeOnceAcrossRuns) {
  int64_t before = scalar("SELECT count(*) FROM warranties WHERE tenant_id = 1");
  ImportGoods g = record("", "Телефон", "");
  g.Warranty = "Гарантия 1 мес.";
  ImportGoods h = record("", "Планшет", "");
  h.Warranty = "гарантия 1 мес.";
  run({g, h});
  run({g});
  EXPECT_EQ(scalar("SELECT count(*) FROM warranties WHERE tenant_id = 1"), before + 1);
  EXPECT_EQ(scalar("SELECT count(DISTINCT warranty_id) FROM goods WHERE name IN ('Телефон', "
                   "'Планшет')"),
            1);
  EXPECT_EQ(text("SELECT w.name FROM goods g JOIN warranties w ON w.id = g.warranty_id "
                 "WHERE g.name = 'Телефон'"),
            "Гарантия 1 мес.");
}

TEST_F(ImportGoodsTest, NewItemsGetTheFirstUnitAndAnInStoreBarcode) {
  auto u = run({record("", "Наушники", "")})[0];
  ASSERT_TRUE(u.inserted);
  EXPECT_EQ(scalar("SELECT unit_id FROM goods WHERE id = ?", {u.id}),
            scalar("SELECT min(id) FROM units WHERE tenant_id = 1"));
  EXPECT_EQ(scalar("SELECT print_label FROM goods WHERE id = ?", {u.id}), 1);
  EXPECT_EQ(scalar("SELECT qty FROM goods WHERE id = ?", {u.id}), 0);
  std::string code = text("SELECT barcode FROM goods WHERE id = ?", {u.id});
  std::string twelve = "200" + std::string(9 - std::to_string(u.id).size(), '0') +
                       std::to_string(u.id);
  EXPECT_EQ(code, twelve + ean13Check(twelve));
  EXPECT_EQ(text("SELECT length(uuid) FROM goods WHERE id = ?", {u.id}), "36");
}

TEST(Ean13Check, WeighsOddPositionsThree) {
  struct {
    const char* digits;
    const char* check;
  } cases[] = {
      {"200000000001", "5"}, {"200000000042", "8"}, {"200000000043", "5"},
      {"460123456789", "3"}, {"000000000000", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ean13Check(c.digits), c.check) << c.digits;
}

TEST_F(ImportGoodsTest, BarcodesFollowTheLargestIdAndSkipTakenCodes) {
  exec("INSERT INTO goods(id, uuid, tenant_id, name) VALUES (41, 'u-41', 1, 'x')");
  auto next = [&] {
    auto tx = db().begin();
    EXPECT_TRUE(tx);
    std::string code = nextBarcodeTx(*tx, 1);
    tx->rollback();
    return code;
  };
  EXPECT_EQ(next(), "2000000000428");
  // Taken by a deleted item of another tenant: still taken.
  exec("INSERT INTO goods(uuid, tenant_id, name, barcode, deleted) VALUES ('u-o', 2, 'y', "
       "'2000000000435', 1)");
  exec("UPDATE goods SET id = 9 WHERE uuid = 'u-o'");
  exec("INSERT INTO goods(uuid, tenant_id, name, barcode) VALUES ('u-t', 1, 'z', '2000000000428')");
  exec("UPDATE goods SET id = 10 WHERE uuid = 'u-t'");
  EXPECT_EQ(next(), "2000000000442");
}

TEST_F(ImportGoodsTest, OnlyAShortRunOfDigitsIsUsedAsPrefix) {
  struct {
    const char* prefix;
    const char* code;  // for n = 1
  } cases[] = {
      {"29", "2900000000018"},           {"", "0000000000017"},
      {"abc", "2000000000015"},          {"2x1", "2000000000015"},
      {"123456789012", "2000000000015"}, {"12345678901", "1234567890111"},
  };
  for (const auto& c : cases) {
    exec("UPDATE settings SET value = ? WHERE tenant_id = 1 AND key = 'barcode_prefix'",
         {c.prefix});
    auto tx = db().begin();
    ASSERT_TRUE(tx);
    EXPECT_EQ(nextBarcodeTx(*tx, 1), c.code) << c.prefix;
  }
  exec("DELETE FROM settings WHERE tenant_id = 1 AND key = 'barcode_prefix'");
  auto tx = db().begin();
  ASSERT_TRUE(tx);
  EXPECT_EQ(nextBarcodeTx(*tx, 1), "2000000000015");
}

TEST_F(ImportGoodsTest, CategoriesAreFoundOrMadeUnderTheirParent) {
  auto tx = db().begin();
  ASSERT_TRUE(tx);
  int64_t maxSort = *tx->scalar("SELECT coalesce(max(sort), 0) FROM categories WHERE tenant_id = 1");
  auto phones = categoryByName(*tx, 1, 0, "  Смартфоны \t  Apple ");
  ASSERT_TRUE(phones) << phones.error();
  EXPECT_EQ(*tx->scalar("SELECT sort FROM categories WHERE id = ?", {*phones}), maxSort + 1);
  EXPECT_EQ(*categoryByName(*tx, 1, 0, "Смартфоны Apple"), *phones);
  // ASCII letters fold, Cyrillic ones keep their case.
  EXPECT_EQ(*categoryByName(*tx, 1, 0, "Смартфоны APPLE"), *phones);
  EXPECT_NE(*categoryByName(*tx, 1, 0, "смартфоны Apple"), *phones);
  // The same name under another parent is another category.
  auto sub = categoryByName(*tx, 1, *phones, "Смартфоны Apple");
  ASSERT_TRUE(sub);
  EXPECT_NE(*sub, *phones);
  auto none = categoryByName(*tx, 1, 0, "   ");
  ASSERT_TRUE(none);
  auto name = tx->queryRow("SELECT name FROM categories WHERE id = ?", {*none});
  EXPECT_EQ((*name)->s(0), "Без категории");
  EXPECT_EQ(*categoryByName(*tx, 1, 0, ""), *none);
}

TEST_F(ImportGoodsTest, AttributesAreAddedOnceInTheirOrder) {
  int64_t cat = exec("INSERT INTO categories(tenant_id, name) VALUES (1, 'Телефоны')");
  exec("INSERT INTO category_attrs(category_id, code, name, sort) VALUES (?, 'color', 'Окрас', 7)",
       {cat});
  exec("INSERT INTO category_attrs(category_id, code, name, sort, deleted) VALUES (?, 'ram', 'x', "
       "9, 1)",
       {cat});
  auto tx = db().begin();
  ASSERT_TRUE(tx);
  ensureAttrs(*tx, cat, {"storage", "color", "brand", "ram", "serial"});
  ensureAttrs(*tx, cat, {"storage", "brand"});
  ASSERT_TRUE(tx->commit());
  auto rows = db().query(
      "SELECT code, name, kind, sort FROM category_attrs WHERE category_id = ? AND deleted = 0 "
      "ORDER BY sort",
      {cat});
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& r : *rows)
    got.push_back(r.s(0) + "|" + r.s(1) + "|" + r.s(2) + "|" + std::to_string(r.i(3)));
  EXPECT_EQ(got, (std::vector<std::string>{"color|Окрас|text|7", "brand|Бренд|text|10",
                                           "ram|ОЗУ|text|11", "storage|Память|text|12"}));
}

}  // namespace
