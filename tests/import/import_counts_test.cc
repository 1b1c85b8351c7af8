// Both imports write goods in bulk; the category tree's kept counts must
// come out as the full count over the goods table after each run, first
// (inserts) and second (updates, moves, deletions), with another shop's
// goods beside them.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/category_counts_reference.h"
#include "harness/harness.h"
#include "import/excel.h"
#include "import/klavor_internal.h"
#include "import/klavor_shop.h"
#include "import/workbook.h"

namespace {

using counts_test::expectCountsAsCounted;
using namespace fake_legacy;
using namespace workbook_test;
using testing_zz::TestServer;
namespace sql = klavor_sql;

class ImportCountsTest : public ::testing::Test {
 protected:
  // A second tenant with its own category and three goods, whose counts must stay right while
  // tenant 1 imports beside it.
  void SetUp() override {
    srv.exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой магазин')");
    const int64_t other = srv.exec("INSERT INTO categories(tenant_id, name) VALUES (2, 'Чужая')");
    for (int i = 0; i < 3; ++i) {
      srv.exec("INSERT INTO goods(uuid, tenant_id, name, category_id) VALUES (lower(hex(randomblob(16))), 2, 'x', ?)",
               {other});
    }
  }
  // Number of the tenant's categories whose kept count is above zero, showing an import filled
  // something.
  int64_t nonEmpty(int64_t tenant) {
    return srv.scalar("SELECT count(*) FROM category_counts WHERE tenant_id = ? AND n > 0", {tenant});
  }

  TestServer srv;
  // Declared after srv because its initializer uses srv, and members are initialized in
  // declaration order.
  int64_t user = srv.addUser("importer", "settings");
};

Rows workbookRows(const std::string& redmiCategory) {
  return {
      {"Наименование", "Категория", "Цена, руб", "Количество"},
      {"Redmi Note 12 8/256", redmiCategory, "15 990", "2"},
      {"Apple iPhone 12 4/128 чёрный б/у", "Смартфоны / Apple", "50 000", "1"},
      {"Чехол силиконовый", "Аксессуары / Чехлы", "500", "3"},
      {"Кабель USB-C", "Аксессуары / Чехлы", "300", "0"},
  };
}

TEST_F(ImportCountsTest, AnExcelImportKeepsTheCounts) {
  // The second pass moves the Redmi row into another category, so it runs as an update over the
  // first pass's inserts.
  for (const char* redmiCategory : {"Смартфоны / Xiaomi", "Аксессуары"}) {
    auto wb = xlsx::Workbook::open(xlsxBytes({{"Товары", workbookRows(redmiCategory)}}));
    ASSERT_TRUE(wb) << wb.error();
    ImportLog log;
    Status st = importExcel(srv.app(), 1, user, *wb, ExcelStock::Load, log);
    ASSERT_TRUE(st) << st.error();
    expectCountsAsCounted(srv.db(), std::string("an Excel import, Redmi in ") + redmiCategory);
  }
  EXPECT_GT(nonEmpty(1), 0);
}

TEST_F(ImportCountsTest, ALegacyImportKeepsTheCounts) {
  constexpr KlavorSwitches kAll{true, true, true, true, true, true};
  FakeLegacy legacy = klavor_shop::shop();
  auto run = [&](const std::string& name) {
    ImportLog log;
    Status st = importKlavorFrom(srv.app(), legacy, {1, user, "/tmp/import-x/klavor.fdb", kAll}, log);
    ASSERT_TRUE(st) << st.error();
    expectCountsAsCounted(srv.db(), name);
  };
  run("the first legacy import");
  EXPECT_GT(nonEmpty(1), 0);
  // Since then one item moved to another group and one was deleted.
  legacy.rows[sql::kGoods][0][1] = I(1);
  legacy.rows[sql::kGoods][1][3] = I(1);
  run("the second legacy import");
}

}  // namespace
