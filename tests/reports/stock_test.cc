// The stock page and the stock reports against documents posted through the
// real posting path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/units.h"
#include "report_fixture.h"
#include "reports/period.h"

namespace {

using namespace report_test;

// Every May query uses this range, so a movement is counted in the month only if its date falls
// from the 1st to the 31st of May inclusive.
constexpr const char* kMayPeriod = "from=2024-05-01&to=2024-05-31";

// The reports are read back as table rows through the ReportTest helpers page, rowWith, tableRows
// and keysInOrder, and rowWith returns an empty row when no row carries the key.
class StockReports : public ReportTest {};

// Movement over May 2024: what was in stock before, what came and went
// within the month, and what moved after it.
TEST_F(StockReports, MovementCountsIncomingAndOutgoingByTypeAndDate) {
  const int64_t supplier = shop_.person("org", "ООО Поставщик", "", "", 0);
  // Quantities are in thousandths and money in kopecks, so 100000 shows as 1 000,00, and a line
  // {phone, 5000, 50000, 90000} is 5 pieces bought at 500,00 and sold at 900,00.
  const int64_t phone = shop_.goods("Телефон", 0, 100000);
  const int64_t cover = shop_.goods("Чехол", 0, 50000);
  // The quantity given here is the stock before the period, which is 2 pieces, with no supply
  // behind it, so a purchase-in of 0,00 is expected.
  const int64_t cable = shop_.goods("Кабель", 2000, 30000, 10000);  // opening stock, no lots
  const int64_t sold = shop_.goods("Распродан", 0, 10000);
  const int64_t counted = shop_.goods("Пересчёт", 0, 10000);
  shop_.goods("Пусто", 0, 10000);
  const int64_t before = shop_.goods("До периода", 0, 10000);

  // Posted in April, so these 5 pieces appear only in the opening column for May.
  posted("supply", "2024-04-01", {{phone, 5000, 50000, 90000}}, "card", supplier);
  posted("supply", "2024-05-10", {{phone, 3000, 50000, 90000}}, "card", supplier);
  posted("sale", "2024-05-15", {{phone, 1000, 50000, 90000}});
  // A June sale lies after the period, so it touches neither the outgoing column nor the closing
  // 7.
  posted("sale", "2024-06-10", {{phone, 2000, 50000, 90000}});
  // A revaluation moves no stock.
  posted("revaluation", "2024-05-20", {{phone, 5000, 0, 95000}});

  // A sale and its return within the month.
  posted("supply", "2024-04-01", {{cover, 2000, 20000, 50000}}, "card", supplier);
  // A sale followed by its return gives −1 and +1, with the return valued at purchase: 1 × 200,00.
  posted("sale", "2024-05-05", {{cover, 1000, 20000, 50000}});
  posted("return", "2024-05-06", {{cover, 1000, 20000, 50000}});

  // A cancelled sale counts nowhere; a write-off goes out.
  cancel(posted("sale", "2024-05-07", {{cable, 1000, 10000, 30000}}));
  // Only the write-off leaves the stock, at retail, 1 × 300,00, so the cable closes at 2 − 1 = 1.
  posted("writeoff", "2024-05-08", {{cable, 1000, 10000, 30000}});

  posted("supply", "2024-04-01", {{sold, 1000, 5000, 10000}}, "card", supplier);
  // This item sells out in May, so it keeps a row with a closing of 0.
  posted("sale", "2024-05-09", {{sold, 1000, 5000, 10000}});

  // An inventory counts through the supply it is the base of, not by itself.
  posted("supply", "2024-04-01", {{counted, 2000, 5000, 10000}}, "card", supplier);
  // The inventory is stored as posted directly, so it never passes through posting, and its own
  // line of 4 must not count.
  const int64_t inv = shop_.draft("inventory", {{counted, 4000, 5000, 10000}}, "cash", nullptr, "",
                                  "posted");
  // The date is set by hand so that the inventory falls inside May.
  shop_.exec("UPDATE documents SET ddate = '2024-05-20' WHERE id = ?", {inv});
  // The supply is linked to the inventory through base_doc_id and then posted through the clerk's
  // real post route. An empty message means the posting succeeded, and its +2 brings the item from
  // 2 to 4.
  const int64_t linked = shop_.draft("supply", {{counted, 2000, 5000, 10000}}, "card", supplier);
  shop_.exec("UPDATE documents SET ddate = '2024-05-20', base_doc_id = ? WHERE id = ?",
             {inv, linked});
  EXPECT_EQ(posting_test::messageOf(clerk_.post("/docs/" + std::to_string(linked) + "/post"),
                                    linked),
            "");

  // Stock comes in and goes out in April, so nothing is open or moving in May and the item has no
  // row, like "Пусто".
  posted("supply", "2024-04-01", {{before, 1000, 5000, 10000}}, "card", supplier);
  posted("sale", "2024-04-02", {{before, 1000, 5000, 10000}});

  std::string html = page(std::string("/reports/movement?") + kMayPeriod);
  // Товар, Категория, Нач., Приход, Расход, Кон., Приход ₽ (зак), Расход ₽ (роз)
  EXPECT_EQ(rowWith(html, "Телефон"),
            (Row{"Телефон", "", "5", "+3", "−1", "7", "1 500,00", "900,00"}));
  EXPECT_EQ(rowWith(html, "Чехол"), (Row{"Чехол", "", "2", "+1", "−1", "2", "200,00", "500,00"}));
  EXPECT_EQ(rowWith(html, "Кабель"), (Row{"Кабель", "", "2", "", "−1", "1", "0,00", "300,00"}));
  EXPECT_EQ(rowWith(html, "Распродан"),
            (Row{"Распродан", "", "1", "", "−1", "0", "0,00", "100,00"}));
  EXPECT_EQ(rowWith(html, "Пересчёт"),
            (Row{"Пересчёт", "", "2", "+2", "", "4", "100,00", "0,00"}));
  EXPECT_TRUE(rowWith(html, "Пусто").empty());
  EXPECT_TRUE(rowWith(html, "До периода").empty());
  // The total row has one cell fewer than an item row. Opening 5+2+2+1+2=12, in 3+1+2=6, out
  // 1+1+1+1=4, closing 7+2+1+0+4=14, purchase-in 1500+200+100=1 800,00, retail-out
  // 900+500+300+100=1 800,00.
  EXPECT_EQ(rowWith(html, "Итого"), (Row{"Итого", "12", "6", "4", "14", "1 800,00", "1 800,00"}));

  // One item: its lines of May of every posted type, by date.
  html = page("/reports/movement?goods=" + std::to_string(phone) + "&" + kMayPeriod);
  EXPECT_TRUE(contains(html, "Отчёт: Движение товара — Телефон"));
  EXPECT_TRUE(contains(html, "все товары"));
  std::vector<Row> lines;
  for (const Row& r : tableRows(html)) {
    // The document lines are picked out as 7-cell rows whose first cell is a dd.mm.yyyy date,
    // which skips the summary row of the item.
    if (r.size() == 7 && r[0].size() == 10 && r[0][2] == '.') lines.push_back(r);
  }
  // The three lines are the May supply, the May sale and the revaluation. The April supply and the
  // June sale are out of the period.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0][0], "10.05.2024");
  EXPECT_EQ(lines[0][2], "ООО Поставщик");
  // Column 3 holds the incoming quantity and column 4, checked next, the outgoing one.
  EXPECT_EQ(lines[0][3], "3");
  EXPECT_EQ(lines[1][0], "15.05.2024");
  EXPECT_EQ(lines[1][4], "1");
  EXPECT_EQ(lines[2][0], "20.05.2024");
  EXPECT_EQ(rowWith(html, "Телефон"),
            (Row{"Телефон", "", "5", "+3", "−1", "7", "1 500,00", "900,00"}));
  // With goods= only the chosen item keeps its summary row.
  EXPECT_TRUE(rowWith(html, "Чехол").empty());

  // The search by name narrows the list; no match says so.
  html = page(std::string("/reports/movement?q=Чехол&") + kMayPeriod);
  EXPECT_FALSE(rowWith(html, "Чехол").empty());
  EXPECT_TRUE(rowWith(html, "Телефон").empty());
  html = page(std::string("/reports/movement?q=zzzzqqq&") + kMayPeriod);
  EXPECT_TRUE(contains(html, "Движения за период нет."));
}

TEST_F(StockReports, PeriodDefaultsToTheMonthUpToTodayAndBadDatesFallBack) {
  // From is one month before today and is expected for every query in the loop.
  const std::string t = today(), from = dateBack(t, 1);
  // No query, a malformed date with an impossible one, and a from value that is not a date must
  // all give the default range.
  for (const std::string& q : {std::string(), std::string("?from=abc&to=2024-99-99"),
                               std::string("?from=%27%20OR%201%3D1--")}) {
    std::string html = page("/reports/movement" + q);
    EXPECT_TRUE(contains(html, "name=\"from\" value=\"" + from + "\"")) << q;
    EXPECT_TRUE(contains(html, "name=\"to\" value=\"" + t + "\"")) << q;
    html = page("/reports/need" + q);
    EXPECT_TRUE(contains(html, "name=\"from\" value=\"" + from + "\"")) << q;
  }
}

TEST_F(StockReports, NeedListsLowStockAndWhatSoldOutInThePeriod) {
  const int64_t a = shop_.goods("Наушники", 6000, 10000);   // sold 5, min 2, 1 left: need 4
  const int64_t b = shop_.goods("Зарядка", 2000, 10000);    // sold 1, min 3, 1 left: need 2
  const int64_t c = shop_.goods("Стекло", 2000, 10000);     // min 2, 2 left, unsold
  const int64_t d = shop_.goods("Держатель", 3000, 10000);  // min 2, 3 left
  const int64_t e = shop_.goods("Ремешок", 3000, 10000);    // sold 1, 2 left: enough
  // The minimum is set by an UPDATE because the fixture's goods call takes none, and "Ремешок"
  // keeps no minimum.
  for (auto [id, min] : {std::pair{a, 2000}, {b, 3000}, {c, 2000}, {d, 2000}}) {
    shop_.exec("UPDATE goods SET min_stock = ? WHERE id = ?", {min, id});
  }
  // Stock drops with each sale, so "Наушники" goes from 6 to 1 left.
  posted("sale", "2024-05-03", {{a, 5000, 0, 10000}, {b, 1000, 0, 10000}, {e, 1000, 0, 10000}});
  posted("sale", "2024-06-03", {{e, 1000, 0, 10000}});  // after the period

  // Only the May sales count as sold, so the June sale of "Ремешок" is not in its figure.
  std::string html = page(std::string("/reports/need?") + kMayPeriod);
  // Остаток ниже минимального, by name: Товар, Категория, Остаток, Минимум, Цена
  EXPECT_EQ(rowWith(html, "Стекло"), (Row{"Стекло", "", "2", "2", "100,00"}));
  // The low-stock table includes stock equal to the minimum, as "Стекло" shows with 2 of 2, while
  // "Держатель" with 3 over 2 is left out.
  EXPECT_EQ(rowWith(html, "Зарядка"), (Row{"Зарядка", "", "1", "3", "100,00"}));
  EXPECT_TRUE(rowWith(html, "Держатель").empty());
  // Потребность, largest first: Товар, Категория, Продано, Остаток, Минимум, Докупить
  EXPECT_EQ(keysInOrder(html, {"Наушники", "Зарядка", "Ремешок"}),
            (std::vector<std::string>{"Зарядка", "Наушники", "Наушники", "Зарядка"}));
  std::vector<Row> need;
  for (const Row& r : tableRows(html)) {
    // Six-cell rows belong only to the need table, which tells them apart from the five-cell
    // low-stock rows of the same goods.
    if (r.size() == 6 && (r[0] == "Наушники" || r[0] == "Зарядка")) need.push_back(r);
  }
  ASSERT_EQ(need.size(), 2u);
  // The two expected needs fit the larger of sold and minimum less what is left: max(5,2)−1=4 and
  // max(1,3)−1=2.
  EXPECT_EQ(need[0], (Row{"Наушники", "", "5", "1", "2", "4"}));
  EXPECT_EQ(need[1], (Row{"Зарядка", "", "1", "1", "3", "2"}));
}

TEST_F(StockReports, StaleGoodsAreThoseNeitherReceivedNorSoldSinceTheCutOff) {
  const std::string t = today();
  // A fourth argument of 5000 is the purchase price of 50,00 that the purchase sum uses.
  const int64_t old = shop_.goods("Старый", 0, 10000, 5000);
  const int64_t recent = shop_.goods("Свежий", 0, 10000, 5000);
  const int64_t selling = shop_.goods("Ходовой", 0, 10000, 5000);
  posted("supply", dateBack(t, 0, 40), {{old, 2000, 5000, 10000}}, "card",
         shop_.person("org", "Поставщик", "", "", 0));
  posted("purchase", dateBack(t, 0, 10), {{recent, 1000, 5000, 10000}}, "card",
         shop_.person("org", "Продавец", "", "", 0));
  posted("supply", dateBack(t, 0, 50), {{selling, 3000, 5000, 10000}}, "card",
         shop_.person("org", "Третий", "", "", 0));
  posted("sale", dateBack(t, 0, 10), {{selling, 1000, 5000, 10000}});
  // Only the latest posted receipt and sale count: not an earlier one, not a
  // cancelled one, a draft or a return.
  posted("supply", dateBack(t, 0, 60), {{old, 1000, 5000, 10000}}, "card",
         shop_.person("org", "Давний", "", "", 0));
  // The stock of "Старый" is 1 (60 days) + 2 (40 days) − 1 (45 days) + 1 (return) = 3. The
  // cancelled supply and the draft sale change nothing.
  posted("sale", dateBack(t, 0, 45), {{old, 1000, 5000, 10000}});
  cancel(posted("supply", dateBack(t, 0, 3), {{old, 1000, 5000, 10000}}, "card",
                shop_.person("org", "Отменённый", "", "", 0)));
  const int64_t drafted = shop_.draft("sale", {{old, 1000, 5000, 10000}});
  // A draft sale dated two days back must not replace the posted sale of 45 days ago as the last
  // sale.
  shop_.exec("UPDATE documents SET ddate = ? WHERE id = ?", {dateBack(t, 0, 2), drafted});
  posted("return", dateBack(t, 0, 1), {{old, 1000, 5000, 10000}});

  // An empty, zero, non-numeric and negative days value all fall back to a cut-off of 30 days.
  for (const char* days : {"", "?days=0", "?days=abc", "?days=-5"}) {
    std::string html = page(std::string("/reports/stale") + days);
    EXPECT_TRUE(contains(html, "name=\"days\" value=\"30\"")) << days;
    // Товар, Категория, Остаток, Последний приход, Последняя продажа, Лежит, Цена, Сумма (роз), (зак)
    EXPECT_EQ(rowWith(html, "Старый"), (Row{"Старый", "", "3", ruDate(dateBack(t, 0, 40)),
                                            ruDate(dateBack(t, 0, 45)), "40", "100,00", "300,00",
                                            "150,00"}))
        << days;
    // "Свежий" received by a purchase 10 days ago and "Ходовой" sold 10 days ago are inside 30
    // days, so neither is stale.
    EXPECT_TRUE(rowWith(html, "Свежий").empty());
    EXPECT_TRUE(rowWith(html, "Ходовой").empty());
  }
  // With a week, the item received ten days ago and the one sold then are stale too.
  std::string html = page("/reports/stale?days=7");
  EXPECT_FALSE(rowWith(html, "Свежий").empty());
  // Column 4 is the last sale.
  EXPECT_EQ(rowWith(html, "Ходовой")[4], ruDate(dateBack(t, 0, 10)));
  // Three positions hold 3+1+2=6 pieces, retail 6 × 100,00 = 600,00 and purchase 6 × 50,00 =
  // 300,00.
  EXPECT_EQ(rowWith(html, "Итого позиций: 3"),
            (Row{"Итого позиций: 3", "6", "", "600,00", "300,00"}));
}

TEST_F(StockReports, StockPageSumsLiveGoodsInStockByCategory) {
  // exec returns the new category's id, which the UPDATE below uses.
  const int64_t phones = shop_.exec("INSERT INTO categories(tenant_id, name) VALUES (1, 'Телефоны')");
  const int64_t a = shop_.goods("Телефон А", 0, 100000, 60000);
  const int64_t b = shop_.goods("Телефон Б", 0, 50000, 30000);
  const int64_t loose = shop_.goods("Кабель", 0, 1000, 400);
  shop_.exec("UPDATE goods SET category_id = ? WHERE id IN (?, ?)", {phones, a, b});
  const int64_t supplier = shop_.person("org", "Поставщик", "", "", 0);
  posted("supply", "2024-05-01",
         {{a, 2000, 60000, 100000}, {b, 1500, 30000, 50000}, {loose, 3000, 400, 1000}}, "card",
         supplier);
  // A fifth argument of 1 marks a service, which stays off the page despite its 5 pieces.
  shop_.goods("Услуга", 5000, 99900, 0, 1);   // a service has no stock
  shop_.goods("Нет в наличии", 0, 99900);
  const int64_t gone = shop_.goods("Удалённый", 4000, 99900);
  // A deleted item stays off the page even with 4 in stock.
  shop_.exec("UPDATE goods SET deleted = 1 WHERE id = ?", {gone});

  std::string html = page("/stock");
  // Категория, Позиций, Штук, Сумма (роз), Сумма (зак): the largest retail sum first.
  EXPECT_EQ(keysInOrder(html, {"Телефоны", "Без категории"}),
            (std::vector<std::string>{"Телефоны", "Без категории"}));
  // 2 × 1 000,00 + 1,5 × 500,00 = 2 750,00 retail, and 2 × 600,00 + 1,5 × 300,00 = 1 650,00
  // purchase.
  EXPECT_EQ(rowWith(html, "Телефоны"), (Row{"Телефоны", "2", "3,5", "2 750,00", "1 650,00"}));
  EXPECT_EQ(rowWith(html, "Без категории"), (Row{"Без категории", "1", "3", "30,00", "12,00"}));
  // ☐, Код, Наименование, Категория, Остаток, Цена, Закуп, Сумма (роз)
  EXPECT_EQ(rowWith(html, "Телефон Б", 2),
            (Row{"", std::to_string(b), "Телефон Б", "Телефоны", "1,5", "500,00", "300,00",
                 "750,00"}));
  for (const char* absent : {"Услуга", "Нет в наличии", "Удалённый"}) {
    // The third argument picks the column holding the key, which is 2 here, after the box and the
    // code.
    EXPECT_TRUE(rowWith(html, absent, 2).empty()) << absent;
  }
  // The grand totals are 2 750 + 30 = 2 780,00 and 1 650 + 12 = 1 662,00.
  EXPECT_TRUE(contains(html, "роз. 2 780,00, зак. 1 662,00"));
  EXPECT_TRUE(contains(html, "+ Новый товар"));

  // Without "see_purchase" or "goods_edit": no purchase figures, no boxes.
  Client viewer(srv_);
  // This user has only the "reports" permission.
  viewer.signInAs(srv_.addUser("viewer", "reports"));
  html = page(viewer, "/stock");
  EXPECT_EQ(rowWith(html, "Телефоны"), (Row{"Телефоны", "2", "3,5", "2 750,00"}));
  // With no box column the name sits at column 1, and the purchase column is gone.
  EXPECT_EQ(rowWith(html, "Телефон Б", 1),
            (Row{std::to_string(b), "Телефон Б", "Телефоны", "1,5", "500,00", "750,00"}));
  EXPECT_FALSE(contains(html, "1 662,00"));
  EXPECT_FALSE(contains(html, "<th>Закуп</th>"));
  EXPECT_FALSE(contains(html, "+ Новый товар"));
}

TEST_F(StockReports, PriceListAndInventoryListWithTheirPrintPages) {
  const int64_t top = shop_.exec("INSERT INTO categories(tenant_id, name) VALUES (1, 'Apple')");
  const int64_t sub =
      shop_.exec("INSERT INTO categories(tenant_id, parent_id, name) VALUES (1, ?, 'iPhone')", {top});
  const int64_t phone = shop_.goods("iPhone 13", 2000, 5000000);
  const int64_t missing = shop_.goods("iPhone 12", 0, 4000000);
  // A negative stock of −1 is hidden from the default price list but listed on the inventory list.
  const int64_t minus = shop_.goods("Кабель", -1000, 50000);
  shop_.goods("Ремонт", 0, 150000, 0, 1);
  shop_.exec("UPDATE goods SET category_id = ?, barcode = '2000000000017' WHERE id = ?", {sub, phone});
  shop_.exec("UPDATE goods SET category_id = ? WHERE id = ?", {sub, missing});
  (void)minus;

  // By default the list shows only goods in stock, which here is just "iPhone 13". "iPhone 12" has
  // 0, the cable is negative and "Ремонт" is a service.
  std::string html = page("/reports/pricelist");
  EXPECT_FALSE(rowWith(html, "iPhone 13").empty());
  for (const char* hidden : {"iPhone 12", "Кабель", "Ремонт"}) {
    EXPECT_TRUE(rowWith(html, hidden).empty()) << hidden;
  }
  EXPECT_TRUE(contains(html, "Позиций: 1"));
  html = page("/reports/pricelist?all=1");
  EXPECT_TRUE(contains(html, "Позиций: 4"));
  EXPECT_EQ(rowWith(html, "Ремонт"), (Row{"Ремонт", "", "б/у", "", "—", "1 500,00"}));
  // Filtering by the parent category also takes in its subcategory, which gives both iPhones.
  html = page("/reports/pricelist?all=1&cat=" + std::to_string(top));
  EXPECT_TRUE(contains(html, "Позиций: 2"));

  html = page("/reports/pricelist?print=1");
  EXPECT_TRUE(contains(html, "print.css"));
  EXPECT_TRUE(contains(html, "window.print()"));
  EXPECT_FALSE(contains(html, "class=\"menubar\""));
  // The print page numbers its rows, so "1" keys the first one.
  EXPECT_EQ(rowWith(html, "1"), (Row{"1", "iPhone 13", "iPhone", "б/у", "", "50 000,00"}));
  EXPECT_TRUE(contains(html, "Мой магазин на " + ruDate(today())));

  // The inventory list: every quantity but 0, negative ones with their sign.
  html = page("/reports/invlist");
  EXPECT_EQ(rowWith(html, "iPhone 13"),
            (Row{"iPhone 13", "2000000000017", "iPhone", "2", "50 000,00"}));
  EXPECT_EQ(rowWith(html, "Кабель"), (Row{"Кабель", "", "", "-1", "500,00"}));
  EXPECT_TRUE(rowWith(html, "iPhone 12").empty());
  // Two positions sum to 2 + (−1) = 1 piece.
  EXPECT_EQ(rowWith(html, "Позиций: 2"), (Row{"Позиций: 2", "1", ""}));
  EXPECT_TRUE(contains(html, "/newdoc/inventory"));

  html = page("/reports/invlist?print=1");
  EXPECT_TRUE(contains(html, "<title>Инвентаризационная опись</title>"));
  EXPECT_EQ(rowWith(html, "№"), (Row{"№", "Наименование", "Штрихкод", "Категория", "По учёту",
                                     "Факт", "Расхождение"}));
  // Goods without a category come first.
  EXPECT_EQ(rowWith(html, "1"), (Row{"1", "Кабель", "", "", "-1", "", ""}));
  EXPECT_EQ(rowWith(html, "2"), (Row{"2", "iPhone 13", "2000000000017", "iPhone", "2", "", ""}));
  EXPECT_EQ(rowWith(html, "Итого позиций: 2"), (Row{"Итого позиций: 2", "1", "", ""}));
  EXPECT_TRUE(contains(html, "Материально ответственный: ____________________"));
}

}  // namespace
