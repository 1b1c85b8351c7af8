#include <gtest/gtest.h>

#include <string>

#include "core/units.h"
#include "harness/harness.h"

namespace {

using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

const std::string kBOM = "\xEF\xBB\xBF";

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой магазин')");
    admin_.signInAs(srv_.addUser("boss", "settings"));
    seller_.signInAs(srv_.addUser("seller", "sale,goods_edit"));
  }
  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  struct Item {
    std::string name;
    std::string article = "";
    std::string barcode = "";
    std::string comment = "";
    int64_t price = 0;
    int64_t qty = 0;
    int deleted = 0;
    int service = 0;
    int64_t category = 0;
    int64_t tenant = 1;
  };
  std::string add(const Item& g) {
    return std::to_string(exec(
        "INSERT INTO goods(uuid, tenant_id, name, article, barcode, comment, price, qty, deleted, "
        "service, category_id) VALUES (lower(hex(randomblob(16))), ?, ?, ?, ?, ?, ?, ?, ?, ?, NULLIF(?, 0))",
        {g.tenant, g.name, g.article, g.barcode, g.comment, g.price, g.qty, g.deleted, g.service, g.category}));
  }
  int64_t cat(const std::string& name, int64_t parent = 0) {
    return exec("INSERT INTO categories(tenant_id, parent_id, name) VALUES (1, ?, ?)", {parent, name});
  }

  TestServer srv_;
  Client admin_{srv_};
  Client seller_{srv_};
};

TEST_F(ExportTest, BothLayoutsByteForByte) {
  int64_t phones = cat("Смартфоны");
  int64_t samsung = cat("Samsung", phones);
  int64_t gone = cat("Удалённая");
  exec("UPDATE categories SET deleted = 1 WHERE id = ?", {gone});

  std::string cable = add({.name = "Кабель; USB", .article = "A-1", .barcode = "4600", .comment = "Сказал \"да\"",
                           .price = 5, .qty = 1500, .category = samsung});
  std::string lead = add({.name = " Пробел впереди", .comment = "строка1\nстрока2", .price = 100000,
                          .qty = 3000, .deleted = 1});
  std::string repair = add({.name = "Ремонт", .price = 150000, .service = 1});
  std::string minus = add({.name = "Возврат", .comment = "a\rb", .price = -5, .qty = -500, .category = gone});
  std::string nbsp = add({.name = "\u00a0Неразрывный", .article = "\tTAB", .price = 12345, .qty = 0,
                          .category = phones});
  add({.name = "Чужой", .price = 1, .tenant = 2});

  Reply spr = admin_.get("/goods/export");
  ASSERT_EQ(spr.status, 200) << spr.body;
  EXPECT_EQ(spr.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(spr.header("Content-Disposition"), "attachment; filename=\"goods-spr-" + today() + ".csv\"");
  EXPECT_EQ(spr.body, kBOM +
                          "Код;Название;Артикул;Штрихкод;Комментарий;Удалён\n" +
                          cable + ";\"Кабель; USB\";A-1;4600;\"Сказал \"\"да\"\"\";нет\n" +
                          lead + ";\" Пробел впереди\";;;\"строка1\nстрока2\";да\n" +
                          repair + ";Ремонт;;;;нет\n" +
                          minus + ";Возврат;;;\"a\rb\";нет\n" +
                          nbsp + ";\"\u00a0Неразрывный\";\"\tTAB\";;;нет\n");

  Reply net = admin_.get("/goods/export?kind=nethouse");
  ASSERT_EQ(net.status, 200);
  EXPECT_EQ(net.header("Content-Disposition"), "attachment; filename=\"goods-nethouse-" + today() + ".csv\"");
  EXPECT_EQ(net.body, kBOM +
                          "Код;Название;Артикул;Категория;Цена;Остаток;Описание\n" +
                          cable + ";\"Кабель; USB\";A-1;Смартфоны / Samsung;0,05;1,5;\"Сказал \"\"да\"\"\"\n" +
                          minus + ";Возврат;;;-0,05;-0,5;\"a\rb\"\n" +
                          nbsp + ";\"\u00a0Неразрывный\";\"\tTAB\";Смартфоны;123,45;0;\n");
}

TEST_F(ExportTest, PricesAndQuantitiesInTheShopLayout) {
  struct Case {
    int64_t price, qty;
    const char* line;  // price and quantity fields
  };
  const Case cases[] = {
      {5, 1500, "0,05;1,5"},           {100000, 3000, "1000,00;3"},   {123456789, 1, "1234567,89;0,001"},
      {0, 0, "0,00;0"},                {-123456, -3000, "-1234,56;-3"}, {99, 1000000, "0,99;1000"},
  };
  std::string want = kBOM + "Код;Название;Артикул;Категория;Цена;Остаток;Описание\n";
  for (const Case& c : cases) {
    std::string id = add({.name = "g", .price = c.price, .qty = c.qty});
    want += id + ";g;;;" + c.line + ";\n";
  }
  EXPECT_EQ(admin_.get("/goods/export?kind=nethouse").body, want);
}

TEST_F(ExportTest, AnyOtherKindIsTheFullListAndTheRightIsNeeded) {
  add({.name = "Единственный"});
  for (const char* kind : {"xlsx", "", "NETHOUSE", "spr"}) {
    Reply r = admin_.get(std::string("/goods/export?kind=") + kind);
    EXPECT_EQ(r.status, 200) << kind;
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"goods-spr-" + today() + ".csv\"") << kind;
    EXPECT_EQ(r.body.substr(0, 3), kBOM);
  }
  Reply refused = seller_.get("/goods/export");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("Content-Disposition"), "");
  EXPECT_EQ(refused.body.find("Единственный"), std::string::npos);
}

TEST_F(ExportTest, LargeCataloguesStreamInIdOrder) {
  auto tx = srv_.db().begin();
  ASSERT_TRUE(tx);
  for (int i = 0; i < 2345; ++i) {
    ASSERT_TRUE(tx->exec("INSERT INTO goods(uuid, tenant_id, name, deleted) VALUES (?, 1, ?, ?)",
                         {"u" + std::to_string(i), "Товар " + std::to_string(i), i % 3 == 0 ? 1 : 0}));
  }
  ASSERT_TRUE(tx->commit());

  std::string body = admin_.get("/goods/export").body;
  size_t lines = 0;
  for (char c : body) lines += c == '\n';
  EXPECT_EQ(lines, 2346u);
  EXPECT_NE(body.find("\n1;Товар 0;;;;да\n"), std::string::npos);
  EXPECT_NE(body.find("\n2345;Товар 2344;;;;нет\n"), std::string::npos);
  EXPECT_TRUE(body.ends_with("\n2345;Товар 2344;;;;нет\n"));

  std::string net = admin_.get("/goods/export?kind=nethouse").body;
  lines = 0;
  for (char c : net) lines += c == '\n';
  EXPECT_EQ(lines, 1u + 2345 - 782);
}

}  // namespace
