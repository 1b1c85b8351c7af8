// The sales report and the sales rating against posted sales and returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http.h"
#include "report_fixture.h"
#include "reports/sales.h"

namespace {

using namespace report_test;

TEST(SalesFigures, MarkupIsRoundedToTwoDecimalsAndHundredWithoutPurchase) {
  struct Case {
    int64_t retail, purchase;
    double pct;
  } cases[] = {
      {10000, 6000, 66.67}, {9000, 6000, 50}, {100, 0, 100}, {0, 0, 100},
      {5000, 10000, -50},   {10001, 3, 333266.67},  // (9998 × 10000 / 3) rounds up
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(markupPct(c.retail, c.purchase), c.pct) << c.retail << "/" << c.purchase;
  }
}


constexpr const char* kMay = "period=range&from=2024-05-01&to=2024-05-31&run=1";

// Two goods brought by the legacy import (codes 9 and 10), a phone from a
// supplier, a service; in May a cash sale to a buyer with a discount and a
// line without a base price, a debt sale by a second seller, a return; a
// cancelled sale and a sale after May that count nowhere.
class SalesReports : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    ivan_ = srv_.addUser("klavor_ivan", std::string(posting_test::kEveryDocRight) + ",reports");
    g9_ = shop_.goods("Девятый", 10000, 5000, 0);
    g10_ = shop_.goods("Десятый", 10000, 10000, 6000);
    shop_.exec("UPDATE goods SET uuid = 'klavor-g-9' WHERE id = ?", {g9_});
    shop_.exec("UPDATE goods SET uuid = 'klavor-g-10', article = 'A-10' WHERE id = ?", {g10_});
    service_ = shop_.goods("Настройка", 0, 150000, 0, 1);
    phone_ = shop_.goods("Телефон", 0, 10000);
    supplier_ = shop_.person("org", "ООО Поставщик", "", "", 0);
    buyer_ = shop_.person("individual", "Иванов Пётр", "", "", 0);
    posted("supply", "2024-05-02", {{phone_, 3000, 6000, 10000}}, "card", supplier_);

    s1_ = shop_.draft("sale", {{g10_, 1000, 6000, 10000}, {g9_, 2000, 0, 5000}}, "cash", buyer_);
    shop_.exec("UPDATE document_lines SET base_price = 12000 WHERE doc_id = ? AND goods_id = ?",
               {s1_, g10_});
    shop_.exec("UPDATE document_lines SET base_price = NULL WHERE doc_id = ? AND goods_id = ?",
               {s1_, g9_});
    post(s1_, "2024-05-15");
    r1_ = posted("return", "2024-05-16", {{g10_, 1000, 6000, 10000}});

    Client ivan(srv_);
    ivan.signInAs(ivan_);
    s2_ = shop_.draft("sale", {{phone_, 1000, 6000, 10000}, {service_, 1000, 0, 150000}}, "debt");
    shop_.exec("UPDATE documents SET ddate = '2024-05-15', user_id = ? WHERE id = ?", {ivan_, s2_});
    EXPECT_EQ(posting_test::messageOf(ivan.post("/docs/" + std::to_string(s2_) + "/post"), s2_), "");

    cancel(posted("sale", "2024-05-20", {{g9_, 1000, 0, 5000}}));
    posted("sale", "2024-06-01", {{g9_, 1000, 0, 5000}});
  }

  void post(int64_t id, const std::string& date) {
    shop_.exec("UPDATE documents SET ddate = ? WHERE id = ?", {date, id});
    EXPECT_EQ(posting_test::messageOf(clerk_.post("/docs/" + std::to_string(id) + "/post"), id), "");
  }

  // The numbered rows of the report table.
  static std::vector<Row> numbered(const std::string& html) {
    std::vector<Row> out;
    for (const Row& r : tableRows(html)) {
      if (r.size() >= 5 && !r[0].empty() && std::isdigit(static_cast<unsigned char>(r[0][0])) &&
          r[1] != "Всего:") {
        out.push_back(r);
      }
    }
    return out;
  }

  int64_t ivan_ = 0, g9_ = 0, g10_ = 0, service_ = 0, phone_ = 0, supplier_ = 0, buyer_ = 0;
  int64_t s1_ = 0, s2_ = 0, r1_ = 0;
};

TEST_F(SalesReports, ProfitLinesNetReturnsAndOrderByDateThenCodeAsNumber) {
  std::string html = page(std::string("/reports?") + kMay);
  const std::string phone = std::to_string(phone_);
  // №, Код, Артикул, Дата, Наименование, Вид опл, Кол-во, Закуп, Розница, Скидка, Сумма, %, Прибыль
  EXPECT_EQ(numbered(html),
            (std::vector<Row>{
                {"1", phone, "", "15.05.2024", "Телефон", "длг", "1", "60,00 р.", "100,00 р.",
                 "0,00 р.", "100,00 р.", "66,67", "40,00 р."},
                {"2", "9", "", "15.05.2024", "Девятый", "нал", "2", "0,00 р.", "50,00 р.", "0,00 р.",
                 "100,00 р.", "100,00", "100,00 р."},
                {"3", "10", "A-10", "15.05.2024", "Десятый", "нал", "1", "60,00 р.", "120,00 р.",
                 "20,00 р.", "100,00 р.", "66,67", "40,00 р."},
                {"4", "10", "A-10", "16.05.2024", "Десятый", "нал", "-1", "60,00 р.", "100,00 р.",
                 "0,00 р.", "-100,00 р.", "66,67", "-40,00 р."},
            }));
  // The total percent is the plain average of the lines' percents.
  EXPECT_EQ(rowWith(html, "Всего:"),
            (Row{"Всего:", "3", "60,00 р.", "", "", "200,00 р.", "75,00", "140,00 р."}));
  EXPECT_TRUE(contains(html, "Прибыль от продаж — товар, с 01.05.2024 по 31.05.2024"));
  EXPECT_TRUE(contains(html, "class=\"srep-page"));
  EXPECT_TRUE(contains(html, "window.print()"));
  EXPECT_TRUE(contains(html, "id=\"srepDlg\" hidden"));

  html = page(std::string("/reports?kind=services&") + kMay);
  EXPECT_EQ(numbered(html), (std::vector<Row>{{"1", std::to_string(service_), "", "15.05.2024",
                                               "Настройка", "длг", "1", "0,00 р.", "1 500,00 р.",
                                               "0,00 р.", "1 500,00 р.", "100,00", "1 500,00 р."}}));
}

// Lines alike in date and code keep the order of their documents and lines;
// a document posted later with an earlier date comes first.
TEST_F(SalesReports, LinesAlikeInDateAndCodeKeepTheirDocumentsOrder) {
  int64_t a = shop_.draft("sale", {{g10_, 1000, 0, 10000}, {g9_, 1000, 0, 5000}, {g9_, 2000, 0, 5000}});
  post(a, "2024-08-03");
  int64_t b = shop_.draft("sale", {{g10_, 4000, 0, 10000}});
  post(b, "2024-08-02");
  int64_t c = shop_.draft("sale", {{g9_, 3000, 0, 5000}, {g10_, 5000, 0, 10000}});
  post(c, "2024-08-03");
  std::string html = page("/reports?run=1&period=range&from=2024-08-01&to=2024-08-31");
  std::vector<std::string> shown;
  for (const Row& r : numbered(html)) shown.push_back(r[3] + " " + r[1] + " " + r[6]);  // date, code, qty
  EXPECT_EQ(shown, (std::vector<std::string>{"02.08.2024 10 4", "03.08.2024 9 1", "03.08.2024 9 2",
                                             "03.08.2024 9 3", "03.08.2024 10 1", "03.08.2024 10 5"}));
}

TEST_F(SalesReports, BasePriceZeroIsAPriceAndOnlyAMissingOneFallsBackToRetail) {
  // One sale in July, outside every other case: a free item sold for 50,00,
  // a line without a base price, a line sold at its base price.
  int64_t s = shop_.draft("sale", {{g9_, 1000, 0, 5000}, {g10_, 1000, 6000, 7000},
                                   {phone_, 1000, 6000, 10000}});
  shop_.exec("UPDATE document_lines SET base_price = 0 WHERE doc_id = ? AND goods_id = ?",
             {s, g9_});
  shop_.exec("UPDATE document_lines SET base_price = NULL WHERE doc_id = ? AND goods_id = ?",
             {s, g10_});
  // Selling above the base price needs the right.
  shop_.exec("UPDATE roles SET perms = perms || ',neg_discount' "
             "WHERE id = (SELECT role_id FROM users WHERE id = ?)",
             {shop_.author});
  post(s, "2024-07-10");
  std::vector<Row> rows =
      numbered(page("/reports?period=range&from=2024-07-01&to=2024-07-31&run=1"));
  ASSERT_EQ(rows.size(), 3u);
  struct Case {
    std::string name, price, discount;
  } cases[] = {
      {"Девятый", "0,00 р.", "-50,00 р."},
      {"Десятый", "70,00 р.", "0,00 р."},
      {"Телефон", "100,00 р.", "0,00 р."},
  };
  for (const Case& c : cases) {
    bool found = false;
    for (const Row& r : rows) {
      if (r[4] != c.name) continue;
      found = true;
      EXPECT_EQ(r[8], c.price) << c.name;
      EXPECT_EQ(r[9], c.discount) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST_F(SalesReports, FiltersByUserBuyerAndSupplier) {
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const Row& r : numbered(page("/reports?" + query + "&" + kMay))) out.push_back(r[4]);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names("user=" + std::to_string(ivan_)), (Names{"Телефон"}));
  EXPECT_EQ(names("buyer=" + std::to_string(buyer_)), (Names{"Девятый", "Десятый"}));
  // The supplier filter keeps the goods ever received from that supplier.
  EXPECT_EQ(names("supplier=" + std::to_string(supplier_)), (Names{"Телефон"}));
  EXPECT_EQ(names("supplier=" + std::to_string(buyer_)), (Names{}));
  EXPECT_EQ(names("user=0&buyer=-3"), (Names{"Телефон", "Девятый", "Десятый", "Десятый"}));
  // Typed without a pick: the one the field would offer, or the one of
  // that name; a pick wins over its text.
  EXPECT_EQ(names("supplier=0&supplier_name=" + queryEscape("ооо  поставщик")), (Names{"Телефон"}));
  EXPECT_EQ(names("buyer=0&buyer_name=" + queryEscape("Иванов")), (Names{"Девятый", "Десятый"}));
  EXPECT_EQ(names("buyer=" + std::to_string(buyer_) + "&buyer_name=zzzz"), (Names{"Девятый", "Десятый"}));
  // A text that names nobody runs no report: the dialog keeps it and says
  // why; the document list has no supplier filter to miss.
  struct Unchosen {
    std::string query, said;
  };
  for (const Unchosen& u : {Unchosen{"supplier=0&supplier_name=" + queryEscape("Иванов"),
                                     "Поставщик не выбран: «Иванов» — такого нет."},
                            Unchosen{"type=docs&buyer=0&buyer_name=zzzz", "Покупатель не выбран: «zzzz» — такого нет."}}) {
    const std::string html = page("/reports?" + u.query + "&" + kMay);
    EXPECT_TRUE(contains(html, u.said)) << u.query << html;
    EXPECT_FALSE(contains(html, "class=\"srep-page")) << u.query;
    EXPECT_TRUE(contains(html, "id=\"srepDlg\">")) << u.query;
  }
  EXPECT_EQ(numbered(page("/reports?type=docs&supplier_name=zzzz&" + std::string(kMay))).size(), 3u);

  // The fields' suggestions: suppliers of posted supplies, buyers of posted
  // sales, whose names match what is typed; another shop's never.
  srv_.exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой магазин')");
  const int64_t stranger = shop_.exec(
      "INSERT INTO persons(uuid, tenant_id, ptype, short_name) VALUES ('stranger', 2, 'client', 'Иванов Чужой')");
  shop_.exec("INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, user_id) "
             "VALUES ('strange', 2, 1, 'sale', 1, '2024-05-03', 'posted', ?, 1)",
             {stranger});
  struct Suggest {
    const char* query;
    std::string answer;
  };
  const std::string supplier = std::to_string(supplier_), buyer = std::to_string(buyer_);
  const Suggest suggests[] = {
      {"role=supplier&q=%D0%BF%D0%BE%D1%81%D1%82", "[{\"id\":" + supplier + ",\"name\":\"ООО Поставщик\"}]"},
      {"role=supplier&q=%D0%98%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2", "[]"},  // a buyer only
      {"role=buyer&q=bdfyjd", "[{\"id\":" + buyer + ",\"name\":\"Иванов Пётр\"}]"},  // the Latin layout
      {"role=buyer&q=%D0%9E%D0%9E%D0%9E", "[]"},
      {"role=buyer&q=", "[]"},
      {"role=other&q=%D0%98", "[]"},
  };
  for (const Suggest& c : suggests) {
    Reply r = clerk_.get(std::string("/reports/partners?") + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.answer + "\n") << c.query;
  }
  // The chosen ones are shown by name, and sent again as they came.
  std::string html = page("/reports?supplier=" + supplier + "&buyer=" + buyer);
  EXPECT_TRUE(contains(html, "<input type=\"text\" name=\"supplier_name\" value=\"ООО Поставщик\" autocomplete=\"off\">"
                             "<input type=\"hidden\" name=\"supplier\" value=\"" + supplier + "\">")) << html;
  EXPECT_TRUE(contains(html, "value=\"Иванов Пётр\" autocomplete=\"off\"><input type=\"hidden\" name=\"buyer\" "
                             "value=\"" + buyer + "\">"));
  html = page("/reports?buyer=" + std::to_string(stranger));
  EXPECT_TRUE(contains(html, "<input type=\"text\" name=\"buyer_name\" value=\"\" autocomplete=\"off\"><input type=\"hidden\" "
                             "name=\"buyer\" value=\"0\">"));
  EXPECT_FALSE(contains(html, "Чужой"));
  html = page("/reports");
  EXPECT_TRUE(contains(html, "id=\"srepDlg\">"));  // open before a run
  EXPECT_FALSE(contains(html, "class=\"srep-page"));

  html = page("/reports?user=" + std::to_string(ivan_) + "&" + kMay);
  EXPECT_TRUE(contains(html, "<span>klavor_ivan</span>"));
}

TEST_F(SalesReports, DocumentListShowsReceivedAndDebtBySettlement) {
  std::string html = page(std::string("/reports?type=docs&kind=services&supplier=") +
                          std::to_string(supplier_) + "&" + kMay);
  std::vector<Row> docs = numbered(html);
  ASSERT_EQ(docs.size(), 3u);
  auto number = [&](int64_t id) {
    return shop_.text("SELECT number FROM documents WHERE id = ?", {id});
  };
  // №, Номер, Дата, Время, Покупатель, Закуп, Розница, Получено, Долг, Вид оплаты
  EXPECT_EQ(docs[0][1], number(s1_));
  EXPECT_EQ(docs[1][1], number(s2_));
  EXPECT_EQ(docs[2][1], number(r1_));
  EXPECT_EQ(docs[0][3].size(), 8u);
  EXPECT_EQ(docs[0][3][2], ':');
  docs[0][3] = docs[1][3] = docs[2][3] = "";
  EXPECT_EQ(docs[0], (Row{"1", number(s1_), "15.05.2024", "", "Иванов Пётр", "60,00 р.",
                          "200,00 р.", "200,00 р.", "0,00 р.", "Наличные"}));
  EXPECT_EQ(docs[1], (Row{"2", number(s2_), "15.05.2024", "", "", "60,00 р.", "1 600,00 р.",
                          "0,00 р.", "1 600,00 р.", "Долг"}));
  EXPECT_EQ(docs[2], (Row{"3", number(r1_), "16.05.2024", "", "", "-60,00 р.", "-100,00 р.",
                          "-100,00 р.", "0,00 р.", "Наличные"}));
  bool total = false;
  for (const Row& r : tableRows(html)) {
    if (r.size() > 1 && r[1] == "Всего:") {
      EXPECT_EQ(r, (Row{"3", "Всего:", "60", "1700", "100", "1600", ""}));
      total = true;
    }
  }
  EXPECT_TRUE(total);
}

TEST_F(SalesReports, PurchasePricesAndProfitOnlyWithSeePurchase) {
  Client viewer(srv_);
  viewer.signInAs(srv_.addUser("viewer", "reports"));
  std::string html = page(viewer, std::string("/reports?") + kMay);
  EXPECT_EQ(numbered(html)[0], (Row{"1", std::to_string(phone_), "", "15.05.2024", "Телефон",
                                    "длг", "1", "100,00 р.", "0,00 р.", "100,00 р."}));
  EXPECT_EQ(rowWith(html, "Всего:"), (Row{"Всего:", "3", "", "", "200,00 р."}));
  for (const char* hidden : {"Закупочная", "Прибыль</th>", "60,00", "140,00"}) {
    EXPECT_FALSE(contains(html, hidden)) << hidden;
  }
  html = page(viewer, std::string("/reports?type=docs&") + kMay);
  EXPECT_FALSE(contains(html, "Закупочная сумма"));
  html = page(viewer, std::string("/reports/rating?") + kMay);
  EXPECT_FALSE(contains(html, "Сумма прибыли"));
  EXPECT_EQ(numbered(html)[0], (Row{"1", "9", "Девятый", "2,00", "100,00 р."}));
}

TEST_F(SalesReports, RatingFoldsLinesPerGoodsAndSortsByTheChosenKey) {
  const std::string phone = std::to_string(phone_);
  auto codes = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const Row& r : numbered(page("/reports/rating?" + query + "&" + kMay))) out.push_back(r[1]);
    return out;
  };
  using Codes = std::vector<std::string>;
  EXPECT_EQ(codes("sort=qty"), (Codes{"9", phone, "10"}));
  // Equal sums go by code as a number.
  EXPECT_EQ(codes("sort=sum"), (Codes{phone, "9", "10"}));
  EXPECT_EQ(codes("sort=profit"), (Codes{"9", phone, "10"}));
  EXPECT_EQ(codes("sort=bogus&user=" + std::to_string(ivan_)), (Codes{phone}));

  std::string html = page(std::string("/reports/rating?") + kMay);
  // A sale and its return net to nothing.
  EXPECT_EQ(numbered(html)[2], (Row{"3", "10", "Десятый", "0,00", "0,00 р.", "0,00 р."}));
  EXPECT_EQ(numbered(html)[0], (Row{"1", "9", "Девятый", "2,00", "100,00 р.", "100,00 р."}));
  EXPECT_TRUE(contains(html, "data-href=\"/reports/movement?goods=" + std::to_string(g9_) +
                                 "&from=2024-05-01&to=2024-05-31\""));
  // The legacy login is shown upper-cased without its prefix.
  EXPECT_TRUE(contains(html, "<option value=\"" + std::to_string(ivan_) + "\">IVAN</option>"));
  EXPECT_TRUE(contains(html, "&lt; Все &gt;"));
  html = page("/reports/rating?user=" + std::to_string(ivan_) + "&" + kMay);
  EXPECT_TRUE(contains(html, "Пользователь: IVAN"));

  // The default period of the rating is half a year; nothing of 2024 is in it.
  html = page("/reports/rating?run=1");
  EXPECT_TRUE(contains(html, "За период продаж нет."));
  EXPECT_TRUE(contains(html, "<option value=\"half\" selected>"));
}

}  // namespace
