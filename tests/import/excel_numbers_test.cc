// Numbers in workbook cells: a price, purchase or stock cell past the bound
// of typed numbers stops the import as an error of its row; text that is no
// finite number reads as the parse rules say.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/units.h"
#include "harness/harness.h"
#include "import/excel.h"
#include "import/workbook.h"

namespace {

using namespace workbook_test;
using testing_zz::TestServer;

struct Case {
  const char* what;
  Cell price, purchase, qty;
  ExcelStock stock;
  // The error of the import, or the goods item's price, purchase and stock.
  std::string error;
  int64_t storedPrice = 0, storedPurchase = 0, storedQty = 0;
};

TEST(ExcelNumbers, ACellPastTheBoundIsAnErrorOfItsRow) {
  const std::string refused = std::string("строка 2 «Телефон»: ") + kNumberOutOfRange;
  constexpr int64_t kBound = 1'000'000'000'000'000;
  const ExcelStock load = ExcelStock::Load;
  const std::vector<Case> cases = {
      {"a price as text", "12,5", "", "", load, "", 1250, 0, 0},
      {"a price as a number", 12.5, "", "", load, "", 1250, 0, 0},
      {"the bound as text", "10 000 000 000 000", "", "", load, "", kBound, 0, 0},
      {"the bound as a number", 1e13, "", "", load, "", kBound, 0, 0},
      {"just past the bound", "10000000000000,01", "", "", load, refused},
      {"a number cell past the bound", 1e20, "", "", load, refused},
      {"twenty digits", "12345678901234567890", "", "", load, refused},
      {"too large for a double", "1e309", "", "", load, "", 0, 0, 0},
      {"inf", "inf", "", "", load, "", 0, 0, 0},
      {"a negative price", "-5", "", "", load, "", -500, 0, 0},
      {"a purchase past the bound", "", "-10000000000000,01", "", load, refused},
      {"a purchase at the bound", "", "-10000000000000", "", load, "", 0, -kBound, 0},
      {"stock at the bound", "1", "", "1000000000000", load, "", 100, 0, kBound},
      {"stock past the bound", "1", "", "1000000000000,001", load, refused},
      {"stock of twenty digits", "1", "", "12345678901234567890", load, refused},
      {"stock that is no number counts one", "1", "", "1e309", load, "", 100, 0, 1000},
      {"stock without the switch is not read", "1", "", "12345678901234567890", ExcelStock::Skip,
       "", 100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer srv;
    const int64_t user = srv.addUser("importer", "settings");
    const std::string bytes = xlsxBytes(
        {{"Товары", {{"Наименование", "Цена", "Закуп", "Количество"}, {"Телефон", c.price, c.purchase, c.qty}}}});
    auto wb = xlsx::Workbook::open(bytes);
    ASSERT_TRUE(wb) << wb.error();
    ImportLog log;
    Status st = importExcel(srv.app(), 1, user, *wb, c.stock, log);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error(), c.error);
      EXPECT_TRUE(st.is(ErrorKind::Invalid));
      EXPECT_EQ(srv.scalar("SELECT count(*) FROM goods"), 0) << "rolled back";
      EXPECT_EQ(srv.scalar("SELECT count(*) FROM documents"), 0) << "rolled back";
      continue;
    }
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(srv.scalar("SELECT price FROM goods WHERE name = 'Телефон'"), c.storedPrice);
    EXPECT_EQ(srv.scalar("SELECT purchase FROM goods WHERE name = 'Телефон'"), c.storedPurchase);
    EXPECT_EQ(srv.scalar("SELECT qty FROM goods WHERE name = 'Телефон'"), c.storedQty);
  }
}

}  // namespace
