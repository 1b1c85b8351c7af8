#include "admin/denominate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "admin/backup.h"
#include "core/http.h"
#include "harness/harness.h"

namespace {

namespace fs = std::filesystem;
using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

const std::string kRefusal = "Деноминация не выполнена: нужен делитель от 2 и слово ДЕНОМИНАЦИЯ";

// Every amount the division must reach, as (table, column).
struct MoneyColumn {
  std::string table, column;
};
const std::vector<MoneyColumn> kMoney = {
    {"goods", "price"},          {"goods", "purchase"},          {"documents", "pledge_sum"},
    {"documents", "sum"},        {"documents", "sum_purchase"},  {"document_lines", "purchase"},
    {"document_lines", "retail"}, {"document_lines", "base_price"}, {"lots", "purchase"},
    {"lots", "retail"},          {"payments", "sum"},            {"shifts", "cash_start"},
    {"shifts", "cash_end"},
};
// Values the division must leave alone, as "SELECT … " expressions.
const std::vector<std::string> kUntouched = {
    "SELECT group_concat(qty || '/' || min_stock) FROM goods",
    "SELECT group_concat(qty) FROM document_lines",
    "SELECT group_concat(qty || '/' || qty_left) FROM lots",
    "SELECT group_concat(fiscal || '/' || number) FROM documents",
    "SELECT group_concat(pct) FROM markup_groups",
    "SELECT group_concat(max_discount) FROM roles",
    "SELECT group_concat(payload) FROM outbox",
    "SELECT group_concat(key || '=' || value) FROM settings WHERE key NOT LIKE 'u%'",
};

class DenominateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bossID_ = srv_.addUser("boss", "settings");
    boss_.signInAs(bossID_);
    clerk_.signInAs(srv_.addUser("clerk", "sale,reports,journal"));
    fixture();
  }

  // One row of every money table for tenant 1 and for tenant 2, each amount
  // a distinct value, plus a line whose base price is NULL.
  void fixture() {
    for (int64_t t : {1, 2}) {
      int64_t base = t * 1000000;
      int64_t g = srv_.exec(
          "INSERT INTO goods(uuid, tenant_id, name, price, purchase, qty, min_stock) "
          "VALUES (?, ?, 'Телефон', ?, ?, 2500, 1000)",
          {"g-" + std::to_string(t), t, base + 1250, base + 2250});
      int64_t d = srv_.exec(
          "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, "
          "pledge_sum, sum, sum_purchase, fiscal) "
          "VALUES (?, ?, 1, 'sale', 7, '2025-03-14', 'posted', 1, ?, ?, ?, ?)",
          {"d-" + std::to_string(t), t, base + 3250, base + 4250, base + 5250,
           "{\"sum\":4250,\"items\":[{\"price\":1250}]}"});
      srv_.exec(
          "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price) "
          "VALUES (?, ?, 1500, ?, ?, ?)",
          {d, g, base + 6250, base + 7250, base + 8250});
      srv_.exec(
          "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price) "
          "VALUES (?, ?, 500, 100, 100, NULL)",
          {d, g});
      srv_.exec(
          "INSERT INTO lots(tenant_id, goods_id, doc_id, qty, qty_left, purchase, retail) "
          "VALUES (?, ?, ?, 3000, 2000, ?, ?)",
          {t, g, d, base + 9250, base + 10250});
      srv_.exec("INSERT INTO payments(tenant_id, doc_id, ptype, sum) VALUES (?, ?, 'in_cash', ?)",
                {t, d, base + 11250});
      srv_.exec(
          "INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at, cash_start, cash_end) "
          "VALUES (?, ?, 1, 1, '2025-03-14 09:00:00', ?, ?)",
          {"s-" + std::to_string(t), t, base + 12250, base + 13250});
    }
    srv_.exec("INSERT INTO markup_groups(tenant_id, name, pct) VALUES (1, 'Розница', 1250)");
    srv_.exec(
        "INSERT INTO outbox(tenant_id, table_name, row_uuid, op, payload) "
        "VALUES (1, 'documents', 'd-1', 'post', '{\"sum\":1004250}')");
  }

  // The amounts of a column's rows of one tenant ("NULL" for NULL), in id order.
  std::string amounts(const MoneyColumn& c, int64_t tenant) {
    std::string owner = c.table == "document_lines"
                            ? "doc_id IN (SELECT id FROM documents WHERE tenant_id = ?)"
                            : "tenant_id = ?";
    return srv_.text("SELECT group_concat(ifnull(" + c.column + ", 'NULL'), ',') FROM (SELECT " +
                         c.column + " FROM " + c.table + " WHERE " + owner + " ORDER BY id)",
                     {tenant});
  }
  std::vector<std::string> snapshot() {
    std::vector<std::string> out;
    for (const MoneyColumn& c : kMoney)
      for (int64_t t : {1, 2}) out.push_back(amounts(c, t));
    for (const std::string& q : kUntouched) out.push_back(srv_.text(q));
    return out;
  }
  std::vector<std::string> copies() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backupDir(srv_.app()), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The message a redirect to the settings page carries; "" for another target.
  static std::string msgOf(const Reply& r) {
    const std::string want = "/settings?msg=";
    std::string loc = r.header("Location");
    if (loc.rfind(want, 0) != 0) return "";
    return unescape(loc.substr(want.size()), true);
  }
  Reply denominate(Client& c, const std::string& n, const std::string& confirm) {
    return c.post("/settings/denominate", {{"n", n}, {"confirm", confirm}});
  }

  TestServer srv_;
  Client boss_{srv_};
  Client clerk_{srv_};
  int64_t bossID_ = 0;
};

TEST_F(DenominateTest, RefusalsChangeNothing) {
  struct Case {
    std::string n, confirm;
  };
  const std::vector<Case> cases = {
      {"1", "ДЕНОМИНАЦИЯ"},   {"0", "ДЕНОМИНАЦИЯ"},     {"-1000", "ДЕНОМИНАЦИЯ"},
      {"", "ДЕНОМИНАЦИЯ"},    {"тысяча", "ДЕНОМИНАЦИЯ"}, {"2.5", "ДЕНОМИНАЦИЯ"},
      {"1000", ""},           {"1000", "ДЕНОМИНАЦИ"},    {"1000", "DENOMINATION"},
      {"1000", "ДЕНОМИНАЦИЯ!"}, {"1000", "ДЕНО МИНАЦИЯ"},
  };
  const std::vector<std::string> before = snapshot();
  for (const Case& c : cases) {
    Reply r = denominate(boss_, c.n, c.confirm);
    EXPECT_EQ(r.status, 302) << c.n << " " << c.confirm;
    EXPECT_EQ(msgOf(r), kRefusal) << c.n << " " << c.confirm;
  }
  // Without the right: the 403 page.
  Reply r = denominate(clerk_, "1000", "ДЕНОМИНАЦИЯ");
  EXPECT_EQ(r.status, 403);

  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM audit WHERE action = 'denominate'"), 0);
}

TEST_F(DenominateTest, DividesEveryAmountOfTheShopAndNothingElse) {
  const std::vector<std::string> before = snapshot();
  std::vector<std::string> otherTenant, untouched;
  for (const MoneyColumn& c : kMoney) otherTenant.push_back(amounts(c, 2));
  for (const std::string& q : kUntouched) untouched.push_back(srv_.text(q));

  // Lower case and surrounding blanks are accepted.
  Reply r = denominate(boss_, " 100 ", "  деноминация \t");
  ASSERT_EQ(r.status, 302) << r.body;
  ASSERT_NE(snapshot(), before);

  // Each amount was 1 000 000 × tenant + k·1000 + 250: divided by 100 it is
  // 10 000 × tenant + 10k + 2.5, and the half goes up.
  for (size_t k = 0; k < kMoney.size(); ++k) {
    const MoneyColumn& c = kMoney[k];
    std::string divided = std::to_string(10000 + 10 * (k + 1) + 3);
    std::string expected = divided;
    if (c.table == "document_lines") expected += c.column == "base_price" ? ",NULL" : ",1";
    EXPECT_EQ(amounts(c, 1), expected) << c.table << "." << c.column;
    EXPECT_EQ(amounts(c, 2), otherTenant[k]) << c.table << "." << c.column;
  }
  for (size_t i = 0; i < kUntouched.size(); ++i)
    EXPECT_EQ(srv_.text(kUntouched[i]), untouched[i]) << kUntouched[i];
}

TEST_F(DenominateTest, RoundsHalvesAwayFromZeroInWholeNumbers) {
  struct Case {
    std::string n;
    int64_t before, after;
  };
  const std::vector<Case> cases = {
      {"1000", 1234567, 1235},
      {"1000", 1500, 2},
      {"1000", 499, 0},
      {"1000", 500, 1},
      {"1000", -1500, -2},
      {"1000", -1499, -1},
      {"1000", -500, -1},
      {"1000", 0, 0},
      {"3", 4, 1},
      {"3", 5, 2},
      {"3", -5, -2},
      // Past 2^53 a real division would lose the last kopeck.
      {"2", 9007199254740993, 4503599627370497},
      {"10", 9223372036854775807, 922337203685477581},
      {"10", -9223372036854775807 - 1, -922337203685477581},
      {"9223372036854775807", 4611686018427387904, 1},
      {"9223372036854775807", 4611686018427387903, 0},
  };
  for (const Case& c : cases) {
    srv_.exec("UPDATE goods SET price = ? WHERE uuid = 'g-1'", {c.before});
    Reply r = denominate(boss_, c.n, "ДЕНОМИНАЦИЯ");
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(srv_.scalar("SELECT price FROM goods WHERE uuid = 'g-1'"), c.after)
        << c.before << " / " << c.n;
  }
}

TEST_F(DenominateTest, CopiesTheDatabaseFirstAndNamesTheCopy) {
  std::error_code ec;
  fs::remove_all(backupDir(srv_.app()), ec);  // created when missing

  Reply r = denominate(boss_, "1000", "ДЕНОМИНАЦИЯ");
  ASSERT_EQ(r.status, 302) << r.body;
  std::vector<std::string> made = copies();
  ASSERT_EQ(made.size(), 1u);
  const std::string name = made[0];
  EXPECT_TRUE(RE2::FullMatch(name, R"(point-pre-denom-\d{4}-\d\d-\d\d-\d{6}\.db)")) << name;
  EXPECT_EQ(msgOf(r), "Цены по всей базе поделены на 1000. Копия до деноминации: " + name);
  EXPECT_EQ(srv_.text("SELECT ref FROM audit WHERE action = 'denominate' AND tenant_id = 1 AND "
                      "user_id = ?",
                      {bossID_}),
            "1/1000, копия " + name);

  // The copy opens and holds the amounts from before the division.
  auto copy = db::DB::open(backupDir(srv_.app()) + "/" + name);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*(*copy)->scalar("SELECT price FROM goods WHERE uuid = 'g-1'"), 1001250);
  EXPECT_EQ(*(*copy)->scalar("SELECT count(*) FROM audit WHERE action = 'denominate'"), 0);
  (*copy)->close();
  EXPECT_EQ(srv_.scalar("SELECT price FROM goods WHERE uuid = 'g-1'"), 1001);

  // A second run at once makes a copy of its own; the first stays as it was.
  r = denominate(boss_, "10", "ДЕНОМИНАЦИЯ");
  ASSERT_EQ(r.status, 302) << r.body;
  made = copies();
  ASSERT_EQ(made.size(), 2u);
  for (const std::string& f : made) {
    auto c = db::DB::open(backupDir(srv_.app()) + "/" + f);
    ASSERT_TRUE(c) << c.error();
    int64_t price = *(*c)->scalar("SELECT price FROM goods WHERE uuid = 'g-1'");
    EXPECT_EQ(price, f == name ? 1001250 : 1001) << f;
    (*c)->close();
  }
  EXPECT_EQ(srv_.scalar("SELECT price FROM goods WHERE uuid = 'g-1'"), 100);
}

TEST_F(DenominateTest, AFailedCopyChangesNothing) {
  std::error_code ec;
  fs::remove_all(backupDir(srv_.app()), ec);
  std::ofstream(backupDir(srv_.app())) << "not a folder";
  const std::vector<std::string> before = snapshot();

  Reply r = denominate(boss_, "1000", "ДЕНОМИНАЦИЯ");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("копия перед деноминацией: "), std::string::npos) << r.body;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM audit WHERE action = 'denominate'"), 0);
}

// A call of the register begun in the old money and finished in the new
// would be booked wrong (a deposit of 777 printed before ÷1000 booked as
// 777,00), and a printed receipt would no longer match its draft.
TEST_F(DenominateTest, WaitsForEveryUnfinishedCallOfTheRegister) {
  const int64_t sale = srv_.scalar("SELECT id FROM documents WHERE uuid = 'd-1'");
  const int64_t shift = srv_.scalar("SELECT id FROM shifts WHERE uuid = 's-1'");
  const std::string receipt = R"({"type":"sell","total":1004.25})";
  struct Case {
    const char* what;
    int64_t ref;
    int64_t sum;
    std::string request;
    const char* state;
    std::string named;  // how the refusal names it, after "вызов кассы №<id>: "
  };
  const std::vector<Case> cases = {
      {"post", sale, 0, receipt, "printed", "чек по документу «Продажа №7» на 1 004,25 ₽"},
      {"post", sale, 0, receipt, "out", "чек по документу «Продажа №7» на 1 004,25 ₽"},
      {"cancel", sale, 0, R"({"type":"sellReturn","total":1004.25})", "printed",
       "обратный чек по документу «Продажа №7» на 1 004,25 ₽"},
      {"cash_in", 1, 77700, R"({"type":"cashIn"})", "printed", "внесение 777,00 ₽"},
      {"cash_out", 1, -50000, R"({"type":"cashOut"})", "out", "изъятие 500,00 ₽"},
      {"close", shift, 0, R"({"type":"closeShift"})", "out", "Z-отчёт смены №" + std::to_string(shift)},
  };
  auto call = [&](int64_t tenant, const Case& k) {
    return srv_.exec(
        "INSERT INTO register_calls(tenant_id, what, ref, request, uuids, sum, state) VALUES (?, ?, ?, ?, 'u', ?, ?)",
        {tenant, k.what, k.ref, k.request, k.sum, k.state});
  };
  // Another shop's calls and finished ones stand in nobody's way.
  call(2, cases[0]);
  for (const char* state : {"done", "dropped"}) call(1, {"cash_in", 1, 100, "{}", state, ""});
  const std::vector<std::string> before = snapshot();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.what) + " " + k.state);
    const int64_t id = call(1, k);
    const std::string msg = msgOf(denominate(boss_, "1000", "ДЕНОМИНАЦИЯ"));
    EXPECT_EQ(msg.rfind("Деноминация не выполнена: касса не завершила операции", 0), 0u) << msg;
    EXPECT_NE(msg.find("вызов кассы №" + std::to_string(id) + ": " + k.named), std::string::npos) << msg;
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(copies().empty());
    srv_.exec("UPDATE register_calls SET state = 'done' WHERE id = ?", {id});
  }
  // Two at once are both named.
  const int64_t first = call(1, cases[3]), second = call(1, cases[4]);
  const std::string both = msgOf(denominate(boss_, "1000", "ДЕНОМИНАЦИЯ"));
  EXPECT_NE(both.find("№" + std::to_string(first) + ": внесение 777,00 ₽; вызов кассы №" +
                      std::to_string(second) + ": изъятие 500,00 ₽"),
            std::string::npos)
      << both;
  srv_.exec("UPDATE register_calls SET state = 'done' WHERE tenant_id = 1");

  EXPECT_EQ(msgOf(denominate(boss_, "1000", "ДЕНОМИНАЦИЯ")).rfind("Цены по всей базе поделены на 1000", 0), 0u);
  EXPECT_EQ(srv_.scalar("SELECT price FROM goods WHERE uuid = 'g-1'"), 1001);
}

// Books that balance before a division balance after it, rounded from the
// lines up: every document's sums are its rounded lines', every payment its
// document's amount, every shift opens with what the one before it counted,
// and a closed shift's count stands to its books as it stood.
class DenominateBooksTest : public ::testing::Test {
 protected:
  struct Line {
    int64_t qty, purchase, retail;
  };
  struct Paid {
    const char* ptype;
    int64_t sum;
    int sign;         // +1 or -1: the document's amount, or negated; 0: a part of it
    int64_t after;    // for a part: the sum divided by 1000, halves away from zero
    char shift = 0;   // another shift than the document's
  };
  struct Document {
    const char* what;
    const char* type;
    char shift;                // 'A', 'B' (closed) or 'C' (open)
    std::vector<Line> lines;
    std::vector<Paid> paid;
    int64_t importedSum = -1;  // a document whose sum is not its lines' (-1: it is)
    const char* state = "posted";
  };

  void SetUp() override { boss_.signInAs(srv_.addUser("boss", "settings")); }

  int64_t shift(const char* opened, bool closed, int64_t cashStart) {
    return srv_.exec(
        "INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at, closed_at, cash_start) "
        "VALUES (lower(hex(randomblob(16))), 1, 1, 1, ?, iif(?, ?, NULL), ?)",
        {opened, closed, opened, cashStart});
  }
  // Opening cash plus the cash payments.
  int64_t books(int64_t shiftID) {
    return srv_.scalar(
        "SELECT s.cash_start + coalesce((SELECT sum(sum) FROM payments WHERE shift_id = s.id AND "
        "ptype IN ('in_cash', 'out_cash')), 0) FROM shifts s WHERE s.id = ?",
        {shiftID});
  }
  int64_t cashStart(int64_t id) { return srv_.scalar("SELECT cash_start FROM shifts WHERE id = ?", {id}); }
  int64_t cashEnd(int64_t id) { return srv_.scalar("SELECT cash_end FROM shifts WHERE id = ?", {id}); }

  // The documents whose stored sums are not the sums of their lines, each
  // line's price × quantity / 1000 truncated.
  std::string documentsOffTheirLines() {
    return srv_.text(
        "SELECT coalesce(group_concat(d.comment, '; '), '') FROM documents d WHERE d.tenant_id = 1 "
        "AND d.comment <> 'imported' AND (d.sum <> (SELECT coalesce(sum(retail * qty / 1000), 0) "
        "FROM document_lines WHERE doc_id = d.id) OR d.sum_purchase <> (SELECT "
        "coalesce(sum(purchase * qty / 1000), 0) FROM document_lines WHERE doc_id = d.id))");
  }
  int64_t amountOf(int64_t doc) {
    return srv_.scalar(
        "SELECT CASE WHEN dtype IN ('supply', 'purchase') THEN sum_purchase ELSE sum END "
        "FROM documents WHERE id = ?",
        {doc});
  }

  TestServer srv_;
  Client boss_{srv_};
};

TEST_F(DenominateBooksTest, WhatBalancedBeforeBalancesAfter) {
  const int64_t g = srv_.exec("INSERT INTO goods(uuid, tenant_id, name, qty) VALUES ('g', 1, 'Кабель', 9000)");
  // Three lines that round down, each to 1,23, whose sum rounds up: 3 695,00
  // divided by 1000 is 3,70 on its own, 3,69 from the lines.
  const std::vector<Line> roundDown = {{1000, 0, 123400}, {1000, 0, 123400}, {1000, 0, 122700}};
  const std::vector<Document> docs = {
      {"a sale in cash", "sale", 'A', roundDown, {{"in_cash", 369500, 1, 0}}},
      {"a sale of 2,5 at 14,99", "sale", 'A', {{2500, 0, 1499}}, {{"in_cash", 3747, 1, 0}}},
      {"a sale by card", "sale", 'A', {{1000, 0, 77770}}, {{"in_card", 77770, 1, 0}}},
      {"a sale on debt and a part repaid", "sale", 'A', roundDown,
       {{"in_debt", 369500, 1, 0}, {"in_cash", 100501, 0, 101}}},
      {"a return in cash", "return", 'A', {{1000, 0, 123400}, {500, 0, 3333}}, {{"out_cash", -125066, -1, 0}}},
      {"a buy-in from the drawer", "purchase", 'A', {{1000, 55550, 99990}, {3000, 10501, 15000}},
       {{"out_cash", -87053, -1, 0}}},
      {"a supply by transfer", "supply", 'A', {{3000, 10501, 15000}}, {}},
      {"an imported sale", "sale", 'A', {}, {{"in_cash", 500400, 1, 0}}, 500400},
      {"a sale of the next shift", "sale", 'B', {{1500, 0, 33333}}, {{"in_cash", 49999, 1, 0}}},
      {"a sale of the open shift", "sale", 'C', roundDown, {{"in_cash", 369500, 1, 0}}},
      {"a sale cancelled after its shift closed, paid back in the open one", "sale", 'A', roundDown,
       {{"in_cash", 369500, 1, 0}, {"in_cash", -369500, -1, 0, 'C'}}, -1, "canceled"},
      {"a draft", "sale", 'C', roundDown, {}, -1, "draft"},
  };

  const int64_t a = shift("2024-05-01 09:00:00", true, 1000000);
  const int64_t b = shift("2024-05-02 09:00:00", true, 0);
  const int64_t c = shift("2024-05-03 09:00:00", false, 0);
  auto shiftOf = [&](char s) { return s == 'A' ? a : s == 'B' ? b : c; };
  std::vector<std::pair<int64_t, Paid>> payments;
  int64_t number = 0;
  for (const Document& d : docs) {
    int64_t sum = 0, purchase = 0;
    for (const Line& l : d.lines) {
      sum += l.retail * l.qty / 1000;
      purchase += l.purchase * l.qty / 1000;
    }
    if (d.importedSum >= 0) sum = d.importedSum;
    const int64_t doc = srv_.exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, sum, "
        "sum_purchase, settlement, comment) VALUES (lower(hex(randomblob(16))), 1, 1, ?, ?, '2024-05-01', "
        "?, 1, ?, ?, 'cash', ?)",
        {d.type, ++number, d.state, sum, purchase, d.importedSum >= 0 ? "imported" : d.what});
    for (const Line& l : d.lines) {
      srv_.exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                {doc, g, l.qty, l.purchase, l.retail, l.retail});
    }
    for (const Paid& p : d.paid) {
      srv_.exec("INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, created_at, shift_id, kind) "
                "VALUES (1, ?, ?, ?, 1, '2024-05-01 10:00:00', ?, 'doc')",
                {doc, p.ptype, p.sum, shiftOf(p.shift ? p.shift : d.shift)});
      payments.emplace_back(srv_.scalar("SELECT max(id) FROM payments"), p);
    }
  }
  // A deposit and a withdrawal of half a kopeck after the division.
  for (int64_t sum : {1234567, -500}) {
    srv_.exec("INSERT INTO payments(tenant_id, ptype, sum, user_id, created_at, shift_id, kind) "
              "VALUES (1, ?, ?, 1, '2024-05-01 11:00:00', ?, ?)",
              {sum > 0 ? "in_cash" : "out_cash", sum, a, sum > 0 ? "cash_in" : "cash_out"});
  }
  // A closed on its books; B opened with that and closed 200,00 short; C
  // opened with what B counted.
  srv_.exec("UPDATE shifts SET cash_end = ? WHERE id = ?", {books(a), a});
  srv_.exec("UPDATE shifts SET cash_start = ? WHERE id = ?", {cashEnd(a), b});
  srv_.exec("UPDATE shifts SET cash_end = ? WHERE id = ?", {books(b) - 20000, b});
  srv_.exec("UPDATE shifts SET cash_start = ? WHERE id = ?", {cashEnd(b), c});

  auto balanced = [&](int64_t shortBy) {
    EXPECT_EQ(documentsOffTheirLines(), "");
    for (const auto& [id, p] : payments) {
      if (p.sign == 0) continue;
      const int64_t doc = srv_.scalar("SELECT doc_id FROM payments WHERE id = ?", {id});
      EXPECT_EQ(srv_.scalar("SELECT sum FROM payments WHERE id = ?", {id}), p.sign * amountOf(doc))
          << srv_.text("SELECT comment FROM documents WHERE id = ?", {doc});
    }
    EXPECT_EQ(cashEnd(a), books(a));
    EXPECT_EQ(cashStart(b), cashEnd(a));
    EXPECT_EQ(cashEnd(b), books(b) - shortBy);
    EXPECT_EQ(cashStart(c), cashEnd(b));
  };
  {
    SCOPED_TRACE("before");
    balanced(20000);
  }

  Reply r = boss_.post("/settings/denominate", {{"n", "1000"}, {"confirm", "ДЕНОМИНАЦИЯ"}});
  ASSERT_EQ(r.status, 302) << r.body;
  {
    SCOPED_TRACE("after");
    balanced(20);
  }
  // The sale of the example: 3,69 as its lines, paid 3,69.
  EXPECT_EQ(srv_.scalar("SELECT sum FROM documents WHERE comment = 'a sale in cash'"), 369);
  EXPECT_EQ(srv_.scalar("SELECT p.sum FROM payments p JOIN documents d ON d.id = p.doc_id "
                        "WHERE d.comment = 'a sale in cash'"),
            369);
  // What did not balance is divided as it stands: the imported sale, the
  // part of a debt repaid, the deposit and the withdrawal.
  EXPECT_EQ(srv_.scalar("SELECT sum FROM documents WHERE comment = 'imported'"), 500);
  for (const auto& [id, p] : payments) {
    if (p.sign == 0) EXPECT_EQ(srv_.scalar("SELECT sum FROM payments WHERE id = ?", {id}), p.after) << p.ptype;
  }
  EXPECT_EQ(srv_.text("SELECT group_concat(sum) FROM payments WHERE doc_id IS NULL ORDER BY id"), "1235,-1");
}

}  // namespace
