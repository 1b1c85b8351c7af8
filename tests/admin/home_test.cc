/*
 * Tests the home page of the shop. Figure cards count tenant 1's data: sales for today, documents
 * posted today, goods in stock out of the live goods, and clients and suppliers. A cash card shows
 * the cash of the relevant shift at the user's point. The tests also cover a first-start panel for
 * an empty shop, quick-action buttons chosen by right, and which requests count as the home page.
 * The fixture helpers insert rows directly with SQL and random uuids. A second tenant, created in
 * SetUp, lets each helper add rows of another shop that must not count.
 */
#include "admin/home.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/units.h"
#include "harness/harness.h"
#include "harness/text.h"

namespace {

using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::has;

// Builds the exact markup expected for one figure card.
std::string card(const std::string& href, const std::string& value, const std::string& label) {
  return "<a class=\"home-card\" href=\"" + href + "\"><b>" + value + "</b><span>" + label +
         "</span></a>";
}
std::string cashCard(const std::string& value) {
  return card("/cash", value + " ₽", "наличных в кассе (текущая смена)");
}

class HomeTest : public ::testing::Test {
 protected:
  // Tenant 2 must exist before any helper writes rows for "another shop".
  void SetUp() override { exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой магазин')"); }

  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  void goods(int64_t qty, int deleted = 0, int64_t tenant = 1) {
    // qty is passed as stored. The tests below count any positive value as in stock.
    exec("INSERT INTO goods(uuid, tenant_id, name, qty, deleted) VALUES (lower(hex(randomblob(16))), ?, 'g', ?, ?)",
         {tenant, qty, deleted});
  }
  void document(const std::string& type, const std::string& state, const std::string& date, int64_t sum,
                int64_t tenant = 1) {
    // sum is in hundredths of a ruble, so 100050 shows as "1 000,50 ₽".
    exec("INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, sum) "
         "VALUES (lower(hex(randomblob(16))), ?, 1, ?, 1, ?, ?, 1, ?)",
         {tenant, type, date, state, sum});
  }
  void person(const std::string& ptype, int deleted = 0, int64_t tenant = 1) {
    exec("INSERT INTO persons(uuid, tenant_id, ptype, short_name, deleted) "
         "VALUES (lower(hex(randomblob(16))), ?, ?, 'p', ?)",
         {tenant, ptype, deleted});
  }
  // A shift; closedAt empty keeps it open.
  int64_t shift(int64_t point, int64_t cashStart, const std::string& closedAt = "", int64_t cashEnd = 0,
                int64_t tenant = 1) {
    // NULLIF turns an empty closedAt into NULL, which leaves the shift open. payment uses the
    // value that exec returns here as the shift id.
    return exec("INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at, closed_at, cash_start, cash_end) "
                "VALUES (lower(hex(randomblob(16))), ?, ?, 1, '2024-01-01 09:00:00', NULLIF(?, ''), ?, ?)",
                {tenant, point, closedAt, cashStart, cashEnd});
  }
  void payment(int64_t shiftID, const std::string& ptype, int64_t sum, const std::string& kind = "doc") {
    // doc_id is 0. The kind "doc" marks a document payment, while "cash_in" and "cash_out" mark
    // deposits and withdrawals.
    exec("INSERT INTO payments(tenant_id, doc_id, ptype, sum, shift_id, kind) VALUES (1, 0, ?, ?, ?, ?)",
         {ptype, sum, shiftID, kind});
  }
  Reply homeAs(const std::string& login, const std::string& perms) {
    // Each call signs in a new user with a fresh client, so logins must not repeat between calls.
    Client c(srv_);
    c.signInAs(srv_.addUser(login, perms));
    return c.get("/");
  }

  TestServer srv_;
};

TEST_F(HomeTest, FiguresCountTheLiveDataOfTheShopToday) {
  goods(2000);
  goods(500);
  goods(0);
  goods(-1000);          // sold short: not in stock
  goods(3000, 1);        // deleted
  goods(1000, 0, 2);     // another shop
  // Only documents dated today count, which is why the 2000-01-01 sale is left out.
  const std::string day = today();
  document("sale", "posted", day, 100050);
  document("sale", "posted", day, 20000);
  document("supply", "posted", day, 999900);  // counted, but no sale
  document("return", "posted", day, 5000);
  document("sale", "draft", day, 700);
  document("sale", "canceled", day, 800);
  document("sale", "posted", "2000-01-01", 900);
  document("sale", "posted", day, 1000, 2);
  person("client");
  person("supplier");
  person("both");
  person("client", 1);  // deleted
  person("self");       // besides the seeded own organisation
  person("client", 0, 2);

  Reply r = homeAs("seller", "sale");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "<title>Selvant Магазин — ")) << r.body;
  EXPECT_TRUE(has(r.body, "<h1>Сегодня, " + ruDate(day) + "</h1>"));
  // Only posted sales of today are added: 100050 + 20000 = 120050, shown as "1 200,50 ₽". The
  // return is not subtracted.
  EXPECT_TRUE(has(r.body, card("/journal?type=sale", "1 200,50 ₽", "продажи за день"))) << r.body;
  // Four posted documents today in tenant 1: two sales, the supply and the return. The draft, the
  // canceled sale, the old sale and tenant 2's sale are left out.
  EXPECT_TRUE(has(r.body, card("/journal", "4", "документов проведено")));
  // In stock means a positive qty (2000 and 500). The total of 4 also counts the goods with 0 and
  // -1000, but not the deleted ones or those of tenant 2.
  EXPECT_TRUE(has(r.body, card("/stock", "2", "товаров в наличии (из 4)")));
  // client, supplier and both are counted. self, the deleted client and tenant 2's client are not.
  EXPECT_TRUE(has(r.body, card("/persons", "3", "клиентов и поставщиков")));
  EXPECT_TRUE(has(r.body, cashCard("0,00")));
  // The home page belongs to the documents section.
  EXPECT_TRUE(has(r.body, "<a href=\"/journal\" class=\"on\">Документы</a>"));
}

TEST_F(HomeTest, EmptyShopShowsZeroes) {
  Reply r = homeAs("seller", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, card("/journal?type=sale", "0,00 ₽", "продажи за день")));
  EXPECT_TRUE(has(r.body, card("/journal", "0", "документов проведено")));
  EXPECT_TRUE(has(r.body, card("/stock", "0", "товаров в наличии (из 0)")));
  EXPECT_TRUE(has(r.body, card("/persons", "0", "клиентов и поставщиков")));
  EXPECT_TRUE(has(r.body, cashCard("0,00")));
}

TEST_F(HomeTest, CashFollowsTheShiftOfTheUsersPoint) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* cash;
  };
  const std::vector<Case> cases = {
      {"no shift ever", [] {}, "0,00"},
      {"open shift: opening cash and cash payments, deposits and withdrawals included",
       [&] {
         // 100000 + 50000 - 20000 + 10000 - 5000 = 135000, shown as "1 350,00". Card and transfer
         // payments are left out, as are payments of the other shift.
         int64_t s = shift(1, 100000);
         payment(s, "in_cash", 50000);
         payment(s, "out_cash", -20000);
         payment(s, "in_card", 30000);
         payment(s, "in_transfer", 40000);
         payment(s, "in_cash", 10000, "cash_in");
         payment(s, "out_cash", -5000, "cash_out");
         payment(shift(1, 0, "2024-01-01 20:00:00", 777), "in_cash", 99900);  // another shift
       },
       "1 350,00"},
      {"open shift without payments", [&] { shift(1, 12345); }, "123,45"},
      {"the newest of two open shifts",
       [&] {
         // The first shift's payment is ignored, because the later open shift holds 5000 and gives
         // "50,00".
         payment(shift(1, 100), "in_cash", 100);
         shift(1, 5000);
       },
       "50,00"},
      {"open shift wins over the closed one", [&] {
         shift(1, 0, "2024-01-02 20:00:00", 70000);
         shift(1, 1000);
       },
       "10,00"},
      {"no open shift: the newest closed shift by id",
       [&] {
         // The closed shift inserted second wins even though its closed_at is earlier, so the
         // result is 70000, or "700,00".
         shift(1, 0, "2024-01-05 20:00:00", 50000);
         shift(1, 0, "2024-01-03 20:00:00", 70000);
       },
       "700,00"},
      {"shifts of another point or shop do not count",
       [&] {
         // Only this point-1 shift of tenant 1 counts: 25000, shown as "250,00".
         shift(1, 0, "2024-01-01 20:00:00", 25000);
         shift(2, 90000);
         shift(2, 0, "2024-01-02 20:00:00", 80000);
         shift(1, 60000, "", 0, 2);
         shift(1, 0, "2024-01-02 20:00:00", 40000, 2);
       },
       "250,00"},
  };
  Client c(srv_);
  c.signInAs(srv_.addUser("cashier", "cash"));
  for (const Case& k : cases) {
    // Empties both tables before each case, so one case's shifts don't decide the next one's
    // figure.
    exec("DELETE FROM payments");
    exec("DELETE FROM shifts");
    k.setup();
    Reply r = c.get("/");
    ASSERT_EQ(r.status, 200) << k.name;
    EXPECT_TRUE(has(r.body, cashCard(k.cash))) << k.name;
  }
}

TEST_F(HomeTest, UserWithoutAPointUsesTheShopsFirstPoint) {
  Client c(srv_);
  int64_t id = srv_.addUser("roamer", "");
  exec("UPDATE users SET point_id = NULL WHERE id = ?", {id});
  c.signInAs(id);
  exec("DELETE FROM points");
  exec("INSERT INTO points(id, tenant_id, name) VALUES (7, 1, 'Склад'), (4, 1, 'Зал'), (2, 2, 'Чужая')");
  // Point 4 (22200, shown as "222,00") wins over point 7, so the shop's first point is the one
  // with the lowest id, not the first inserted.
  shift(7, 11100);
  shift(4, 22200);
  shift(2, 33300);
  shift(1, 44400);
  EXPECT_TRUE(has(c.get("/").body, cashCard("222,00")));

  // Without any point of the shop, point 1.
  exec("DELETE FROM points WHERE tenant_id = 1");
  EXPECT_TRUE(has(c.get("/").body, cashCard("444,00")));

  // A user's own point comes first.
  exec("UPDATE users SET point_id = 7 WHERE id = ?", {id});
  EXPECT_TRUE(has(c.get("/").body, cashCard("111,00")));
}

// The panel needs both the settings right and a shop with no goods that are still live.
TEST_F(HomeTest, FirstStartPanelOnlyForSettingsInAShopWithoutGoods) {
  struct Case {
    const char* perms;
    std::vector<int> goodsDeleted;  // one goods item per entry
    bool panel;
  };
  const std::vector<Case> cases = {
      {"settings", {}, true},
      {"settings", {1}, true},  // deleted goods leave the shop empty
      {"settings", {0}, false},
      {"sale,goods_edit,users", {}, false},
  };
  int n = 0;
  for (const Case& k : cases) {
    exec("DELETE FROM goods");
    for (int deleted : k.goodsDeleted) goods(1000, deleted);
    // n gives each case a new login, as homeAs requires.
    Reply r = homeAs("u" + std::to_string(n++), k.perms);
    ASSERT_EQ(r.status, 200) << k.perms;
    EXPECT_EQ(has(r.body, "<h2>База пока пустая</h2>"), k.panel) << k.perms << " " << k.goodsDeleted.size();
    EXPECT_EQ(has(r.body, "<a class=\"btn primary\" href=\"/import?first=1\">Загрузить базу КЛАВОР</a>"), k.panel)
        << k.perms;
  }
}

TEST_F(HomeTest, QuickActionsShowByRight) {
  struct Action {
    const char* perm;
    std::string button;
  };
  const std::vector<Action> actions = {
      {"sale", "<a class=\"btn\" href=\"/newdoc/sale\">Продажа</a>"},
      {"purchase", "<a class=\"btn\" href=\"/newdoc/purchase\">Скупка у физлица</a>"},
      {"supply", "<a class=\"btn\" href=\"/newdoc/supply\">Поступление</a>"},
      {"goods_edit", "<a class=\"btn\" href=\"/goods/new\">Новый товар</a>"},
      {"labels", "<a class=\"btn\" href=\"/labels\">Ценники</a>"},
  };
  for (const Action& a : actions) {
    Reply r = homeAs(std::string("only_") + a.perm, a.perm);
    ASSERT_EQ(r.status, 200) << a.perm;
    EXPECT_TRUE(has(r.body, "<h2>Быстрые действия</h2>")) << a.perm;
    for (const Action& other : actions) {
      // Comparing addresses means each single right shows its own button and no other.
      EXPECT_EQ(has(r.body, other.button), &other == &a) << a.perm << " sees " << other.perm;
    }
  }
  Reply all = homeAs("all", "sale,purchase,supply,goods_edit,labels");
  for (const Action& a : actions) EXPECT_TRUE(has(all.body, a.button)) << a.perm;

  // Any signed-in user opens the page; without those rights it has no actions.
  Reply none = homeAs("none", "cash,reports");
  ASSERT_EQ(none.status, 200);
  EXPECT_FALSE(has(none.body, "Быстрые действия"));
  EXPECT_FALSE(has(none.body, "/newdoc/"));
}

TEST_F(HomeTest, OnlyTheExactRootIsTheHomePage) {
  Client c(srv_);
  c.signInAs(srv_.addUser("seller", "sale"));
  EXPECT_EQ(c.get("/").status, 200);
  EXPECT_EQ(c.get("/nothing-here").status, 404);
  // Only GET is accepted on the root; POST gets 405.
  EXPECT_EQ(c.post("/").status, 405);
  Client anonymous(srv_);
  // A visitor who is not signed in is redirected to /login.
  EXPECT_EQ(anonymous.get("/").location(), "/login");
}

}  // namespace
