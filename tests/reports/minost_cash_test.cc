// The minimum stock report and the cash report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/units.h"
#include "report_fixture.h"
#include "reports/minost.h"

namespace {

using namespace report_test;

TEST(MinimumStock, WhichGoodsAreListed) {
  struct Case {
    const char* what;
    MinostGoods g;
    MinostOptions o;
    bool listed;
  } cases[] = {
      // 5 in stock, 2 of them in a draft sale, "min" 3.
      {"free stock 3 ≤ 3", {5000, 0, 2000, true}, {3000, false, false, false}, true},
      {"with reserve 5 > 3", {5000, 0, 2000, true}, {3000, false, false, true}, false},
      {"own minimum 4 beats min 0", {4000, 4000, 0, true}, {0, false, true, false}, true},
      {"own minimum 0 uses min", {4000, 0, 0, true}, {3000, false, true, false}, false},
      {"no own minimum, min 0", {4000, 4000, 0, true}, {0, false, false, false}, false},
      {"sold out", {0, 0, 0, true}, {0, false, false, false}, true},
      {"no history, plain", {7000, 0, 0, false}, {0, false, false, false}, true},
      {"no history, reserve only", {7000, 0, 0, false}, {0, false, false, true}, false},
      {"no history, reserve and own minimum", {7000, 0, 0, false}, {0, false, true, true}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(minostListed(c.g, c.o), c.listed) << c.what;
}


class MinimumStockReport : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    const int64_t supplier = shop_.person("org", "Поставщик", "", "", 0);
    five_ = shop_.goods("Пятёрка", 0, 10000);
    four_ = shop_.goods("Четвёрка", 0, 10000);
    bare_ = shop_.goods("Без истории", 7000, 10000, 5000);  // opening stock only
    out_ = shop_.goods("Распродан", 0, 10000);
    legacy_ = shop_.goods("Старый код", 0, 10000);
    shop_.exec("UPDATE goods SET uuid = 'klavor-g-777' WHERE id = ?", {legacy_});
    shop_.exec("UPDATE goods SET min_stock = 4000 WHERE id = ?", {four_});
    posted("supply", "2024-04-01",
           {{five_, 5000, 5000, 10000}, {four_, 4000, 5000, 10000}, {out_, 2000, 5000, 10000},
            {legacy_, 1000, 5000, 10000}},
           "card", supplier);
    posted("sale", "2024-05-10", {{out_, 2000, 5000, 10000}});
    posted("return", "2024-05-11", {{out_, 1000, 5000, 10000}});
    posted("writeoff", "2024-05-12", {{out_, 1000, 5000, 10000}});
    // Two of the five lie in a draft sale.
    shop_.draft("sale", {{five_, 2000, 5000, 10000}});
  }

  // The names of the listed goods, in order.
  std::vector<std::string> listed(const std::string& query) {
    std::vector<std::string> out;
    for (const Row& r : tableRows(page("/reports/minost?run=1&" + query))) {
      if (r.size() == 11 && r[0] != "№ п/п") out.push_back(r[3]);
    }
    return out;
  }

  int64_t five_ = 0, four_ = 0, bare_ = 0, out_ = 0, legacy_ = 0;
};

TEST_F(MinimumStockReport, SwitchesChooseTheLimitAndTheComparedStock) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(listed(""), (Names{"Без истории", "Распродан"}));
  EXPECT_EQ(listed("min=3"), (Names{"Пятёрка", "Без истории", "Распродан", "Старый код"}));
  EXPECT_EQ(listed("min=3&resv=1"), (Names{"Распродан", "Старый код"}));
  EXPECT_EQ(listed("spr=1"), (Names{"Четвёрка", "Без истории", "Распродан"}));
  EXPECT_EQ(listed("spr=1&resv=1&min=0"), (Names{"Четвёрка", "Без истории", "Распродан"}));

  std::string html = page("/reports/minost?run=1&min=3");
  // №, Код, Артикул, Наименование, Продано, Мин., Остаток, Закуп, Сумма, Цена, Сумма
  EXPECT_EQ(rowWith(html, "Пятёрка", 3),
            (Row{"1", std::to_string(five_), "", "Пятёрка", "0", "0", "3", "50,00 р.", "150,00 р.",
                 "100,00 р.", "300,00 р."}));
  EXPECT_EQ(rowWith(html, "Без истории", 3),
            (Row{"2", std::to_string(bare_), "", "Без истории", "0", "0", "0", "0,00 р.",
                 "0,00 р.", "0,00 р.", "0,00 р."}));
  EXPECT_EQ(rowWith(html, "Старый код", 3)[1], "777");
  EXPECT_EQ(rowWith(html, "Всего:"), (Row{"Всего:", "200,00 р.", "", "400,00 р."}));
  EXPECT_TRUE(contains(html, "Остаток не больше 3<"));
  // A row opens the goods item's history.
  EXPECT_TRUE(contains(html, "data-href=\"/goods/" + std::to_string(five_) + "/history\""));

  // With the period: sales less returns within it.
  html = page("/reports/minost?run=1&useper=1&period=range&from=2024-05-01&to=2024-05-31");
  EXPECT_EQ(rowWith(html, "Распродан", 3)[4], "1");
  EXPECT_TRUE(contains(html, ", продажи с 01.05.2024 по 31.05.2024"));
  html = page("/reports/minost?run=1&period=range&from=2024-05-01&to=2024-05-31");
  EXPECT_EQ(rowWith(html, "Распродан", 3)[4], "0");

  html = page("/reports/minost?run=1&min=-5&spr=1");
  EXPECT_TRUE(contains(html, "Остаток не больше -5, неуменьшаемый остаток"));
}

TEST_F(MinimumStockReport, WithoutSeePurchaseOnlyRetailFigures) {
  Client viewer(srv_);
  viewer.signInAs(srv_.addUser("viewer", "reports"));
  std::string html = page(viewer, "/reports/minost?run=1&min=3");
  EXPECT_EQ(rowWith(html, "Пятёрка", 3),
            (Row{"1", std::to_string(five_), "", "Пятёрка", "0", "0", "3", "100,00 р.",
                 "300,00 р."}));
  EXPECT_EQ(rowWith(html, "Всего:"), (Row{"Всего:", "400,00 р."}));
  EXPECT_FALSE(contains(html, "Закупочная"));
  EXPECT_TRUE(contains(html, "<th>Кол-во</th>"));

  // Before a run only the dialog shows.
  html = page(viewer, "/reports/minost");
  EXPECT_TRUE(contains(html, "id=\"srepDlg\">"));
  EXPECT_FALSE(contains(html, "class=\"srep-page\""));
}

class CashReport : public ReportTest {
 protected:
  void op(const std::string& kind, const std::string& sum, const std::string& comment) {
    Reply r = clerk_.post("/cash/op", {{"kind", kind}, {"sum", sum}, {"comment", comment}});
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.location(), "/cash");
  }
  void close() {
    Reply r = clerk_.post("/cash/close");
    EXPECT_EQ(r.status, 302) << r.body;
  }
  std::vector<Row> rows(const std::string& type) {
    std::vector<Row> out;
    for (const Row& r : tableRows(page("/reports/cash?period=today&run=1&type=" + type))) {
      if (!r.empty() && !r[0].empty() && std::isdigit(static_cast<unsigned char>(r[0][0]))) {
        out.push_back(r);
      }
    }
    return out;
  }
};

TEST_F(CashReport, ClosedShiftsOrDepositsAndWithdrawals) {
  const int64_t phone = shop_.goods("Телефон", 5000, 10000);
  op("in", "500", "размен");
  op("out", "200", "инкассация");
  posted("sale", today(), {{phone, 1000, 0, 10000}});  // a document's payment is no cash operation
  close();
  op("in", "100", "");
  close();
  op("in", "50", "утро");  // a third shift, still open

  const std::string day = ruDate(today());
  std::vector<Row> shifts = rows("total");
  ASSERT_EQ(shifts.size(), 2u);
  // № смены, Начало, Конец, Сумма в кассе, Комментарий: the highest number first.
  const std::string first = shop_.text("SELECT min(id) FROM shifts");
  const std::string second = shop_.text("SELECT min(id) + 1 FROM shifts");
  EXPECT_EQ(shifts[0][0], second);
  EXPECT_EQ(shifts[0][3], "500");
  EXPECT_EQ(shifts[1][0], first);
  EXPECT_EQ(shifts[1][3], "400");
  EXPECT_EQ(shifts[1][1].substr(0, 10), day);
  EXPECT_EQ(shifts[1][1].size(), 16u);

  EXPECT_EQ(rows("in"), (std::vector<Row>{{"1", day, "500,00 р.", "размен"},
                                          {"2", day, "100,00 р.", ""},
                                          {"3", day, "50,00 р.", "утро"}}));
  EXPECT_EQ(rows("out"), (std::vector<Row>{{"1", day, "-200,00 р.", "инкассация"}}));
  EXPECT_EQ(rows("io"), (std::vector<Row>{{"1", day, "500,00 р.", "", "размен"},
                                          {"2", day, "", "-200,00 р.", "инкассация"},
                                          {"3", day, "100,00 р.", "", ""},
                                          {"4", day, "50,00 р.", "", "утро"}}));
  std::string html = page("/reports/cash?period=today&run=1&type=io");
  EXPECT_EQ(rowWith(html, "ИТОГО:"), (Row{"ИТОГО:", "650,00 р.", "-200,00 р.", ""}));
  EXPECT_EQ(rowWith(html, "Разница:"), (Row{"Разница:", "450,00 р.", ""}));
  EXPECT_TRUE(contains(html, "Внесение/изъятие денег, с " + day + " по " + day));

  html = page("/reports/cash?period=today&run=1&type=in");
  EXPECT_TRUE(contains(html, "Отчет о внесении денежных средств по кассе (1 : Основная касса)"));
  EXPECT_EQ(rowWith(html, "Итого:"), (Row{"Итого:", "650,00 р.", ""}));
  html = page("/reports/cash?period=today&run=1&type=out");
  EXPECT_TRUE(contains(html, "Отчет об изъятии денежных средств по кассе"));

  // Another period: nothing of today.
  html = page("/reports/cash?run=1&type=in&period=range&from=2000-01-01&to=2000-12-31");
  EXPECT_EQ(rowWith(html, "Итого:"), (Row{"Итого:", "0,00 р.", ""}));
  // Any other type is the total.
  html = page("/reports/cash?period=today&run=1&type=zzz");
  EXPECT_TRUE(contains(html, "<th>№ смены</th>"));
}

}  // namespace
