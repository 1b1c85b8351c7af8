// The journal through the real server: which documents each filter lists,
// in which order, the totals of the posted ones and the printed list of sales.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http.h"
#include "core/units.h"
#include "core/user.h"
#include "documents/journal.h"
#include "harness/harness.h"
#include "harness/text.h"

namespace {

using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::has;

using testing_zz::count;

// The document numbers of the listed rows, in page order.
std::vector<int64_t> numbers(const std::string& body) {
  std::vector<int64_t> out;
  const std::string mark = "data-name=\"№";
  for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    size_t from = at + mark.size();
    out.push_back(atoi64(body.substr(from, body.find('"', from) - from)));
  }
  return out;
}

std::string str(const std::vector<int64_t>& v) {
  std::string s;
  for (int64_t n : v) s += (s.empty() ? "" : " ") + std::to_string(n);
  return s;
}

// A shop with documents of several types, states, dates, authors and
// counterparties:
//
//   №    type      state     date        author  counterparty  settlement  note
//   1    sale      posted    today       boss    Иванов        cash        2 lines, 100,00
//   2    sale      draft     2024-01-10  boss    Иванов        cash        50,00
//   3    supply    posted    2024-03-05  clerk   Ромашка       cash        phone holds 123
//   4    sale      canceled  2024-03-06  clerk   Иванов        cash
//   5    writeoff  posted    2024-03-07  clerk   —             cash        "бой стекла"
//   6    sale      draft     today       boss    —             cash        no lines
//   7    return    posted    2024-02-01  other   Иванов        card
//   8    sale      posted    2024-03-11  boss    —             cash        no lines
//   123  sale      posted    2024-03-10  boss    Петров        credit      1 line, 30,00
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    boss_ = srv_.addUser("boss", "journal,others_docs,see_purchase,users,show_deleted");
    clerk_ = srv_.addUser("clerk", "journal,show_deleted");
    other_ = srv_.addUser("other", "journal");
    plain_ = srv_.addUser("plain", "journal,others_docs");
    ivanov_ = person("client", "Иванов Пётр", "89990000000");
    romashka_ = person("supplier", "ООО Ромашка", "+7 (495) 123-00-00");
    petrov_ = person("client", "Петров", "");
    person("client", "Петрова Анна", "");
    both_ = person("both", "Универсал", "");
    gone_ = person("supplier", "Закрытая фирма", "", 1);
    person("client", "Сидоров без документов", "");
    goods_ = exec("INSERT INTO goods(uuid, tenant_id, name, price) VALUES ('g1', 1, 'Чехол', 5000)");

    int64_t d1 = docRow(1, "sale", "posted", today(), boss_, ivanov_, "cash", 10000, 6000);
    line(d1, 1000, 5000);
    line(d1, 1000, 5000);
    line(docRow(2, "sale", "draft", "2024-01-10", boss_, ivanov_, "cash", 5000, 3000), 1000, 5000);
    line(docRow(3, "supply", "posted", "2024-03-05", clerk_, romashka_, "cash", 20000, 20000), 1000,
         20000);
    line(docRow(4, "sale", "canceled", "2024-03-06", clerk_, ivanov_, "cash", 700, 0), 1000, 700);
    line(docRow(5, "writeoff", "posted", "2024-03-07", clerk_, 0, "cash", 0, 400, "бой стекла"), 1000,
         400);
    docRow(6, "sale", "draft", today(), boss_, 0, "cash", 0, 0);
    line(docRow(7, "return", "posted", "2024-02-01", other_, ivanov_, "card", 900, 0), 1000, 900);
    docRow(8, "sale", "posted", "2024-03-11", boss_, 0, "cash", 0, 0);
    line(docRow(123, "sale", "posted", "2024-03-10", boss_, petrov_, "credit", 3000, 1000), 1000,
         3000);
    // A buy-in from the counterparty of role "both" makes it a supplier choice.
    line(docRow(9, "purchase", "canceled", "2024-03-01", boss_, both_, "cash", 0, 0), 1000, 0);
    line(docRow(10, "supply", "posted", "2024-03-01", boss_, gone_, "cash", 0, 0), 1000, 0);
  }

  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  int64_t person(const std::string& ptype, const std::string& name, const std::string& phone,
                 int deleted = 0) {
    return exec(
        "INSERT INTO persons(uuid, tenant_id, ptype, short_name, full_name, phone, deleted) "
        "VALUES (lower(hex(randomblob(16))), 1, ?, ?, ?, ?, ?)",
        {ptype, name, name, phone, deleted});
  }
  int64_t docRow(int64_t number, const std::string& type, const std::string& state,
                 const std::string& date, int64_t user, int64_t person,
                 const std::string& settlement, int64_t sum, int64_t purchase,
                 const std::string& comment = "") {
    return exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
        "user_id, sum, sum_purchase, settlement, comment, posted_at) VALUES "
        "(lower(hex(randomblob(16))), 1, 1, ?, ?, ?, ?, nullif(?, 0), ?, ?, ?, ?, ?, "
        "CASE WHEN ? = 'draft' THEN NULL ELSE ? || ' 09:30:00' END)",
        {type, number, date, state, person, user, sum, purchase, settlement, comment, state, date});
  }
  void line(int64_t doc, int64_t qty, int64_t retail) {
    exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail) VALUES (?, ?, ?, 0, ?)",
         {doc, goods_, qty, retail});
  }

  Reply get(int64_t user, const std::string& path) {
    Client c(srv_);
    c.signInAs(user);
    return c.get(path);
  }

  TestServer srv_;
  int64_t boss_ = 0, clerk_ = 0, other_ = 0, plain_ = 0;
  int64_t ivanov_ = 0, romashka_ = 0, petrov_ = 0, both_ = 0, gone_ = 0, goods_ = 0;
};

TEST_F(Journal, FiltersListTheirDocumentsDraftsFirstThenNewest) {
  auto id = [](int64_t v) { return std::to_string(v); };
  struct Case {
    int64_t user;
    std::string query;
    std::string numbers;
  };
  const Case cases[] = {
      // No field at all: today's documents and every draft with lines.
      {boss_, "", "2 1"},
      {boss_, "all=1", "2 1 8 123 5 3 10 7"},
      {boss_, "all=1&from=2024-03-01&to=2024-03-31", "2 8 123 5 3 10"},
      {boss_, "all=1&from=%202024-03-06%20&to=", "2 1 8 123 5"},
      // A draft of January stands in a period of today; a posted document of
      // last month does not.
      {boss_, "all=1&from=" + today() + "&to=" + today(), "2 1"},
      {boss_, "type=sale&all=1", "2 1 8 123"},
      {boss_, "ftype=dtype&fval=sale&type=supply", "2 1 8 123"},
      {boss_, "ftype=number&fval=", "2 1 8 123 5 3 10 7"},
      {boss_, "ftype=number&fval=%20123%20", "123"},
      {boss_, "ftype=supplier&fval=" + id(romashka_), "3"},
      {boss_, "ftype=buyer&fval=" + id(ivanov_) + "&person=" + id(romashka_), "2 1 7"},
      {boss_, "person=" + id(ivanov_) + "&all=1", "2 1 7"},
      {boss_, "ftype=settlement&fval=card", "7"},
      {boss_, "settlement=credit", "123"},
      {boss_, "ftype=nothing&fval=7", "2 1 8 123 5 3 10 7"},
      // A supplier or buyer typed without a pick: the one counterparty of
      // the role the text names, else nothing at all.
      {boss_, "ftype=buyer&fval=&ftext=" + queryEscape("иванов"), "2 1 7"},
      {boss_, "ftype=supplier&fval=&ftext=" + queryEscape(" ооо   РОМАШКА "), "3"},
      {boss_, "ftype=buyer&fval=&ftext=" + queryEscape("Петров"), "123"},  // the name of one of two
      {boss_, "ftype=buyer&fval=&ftext=" + queryEscape("Петр"), ""},       // both, and Пётр Иванов
      {boss_, "ftype=supplier&fval=&ftext=" + queryEscape("Иванов"), ""},  // a buyer only
      {boss_, "ftype=supplier&fval=&ftext=" + queryEscape("Закрытая фирма"), ""},  // deleted
      {boss_, "ftype=buyer&fval=&ftext=zzzz", ""},
      {boss_, "ftype=buyer&fval=&ftext=", "2 1 8 123 5 3 10 7"},
      // A pick wins over its text.
      {boss_, "ftype=buyer&fval=" + id(ivanov_) + "&ftext=" + queryEscape("Петров"), "2 1 7"},
      // The text of another filter chooses nothing.
      {boss_, "ftype=number&fval=&ftext=" + queryEscape("Петров"), "2 1 8 123 5 3 10 7"},
      {clerk_, "ftype=buyer&fval=&ftext=" + queryEscape("Иванов"), ""},  // his own only: none
      // The search: an exact number, a phone substring, a name typed on the
      // Latin layout, a word of the comment.
      {boss_, "q=123", "123 3"},
      {boss_, "q=Bdfyjd", "2 1 7"},
      {boss_, "q=%D0%B1%D0%BE%D0%B9", "5"},
      {boss_, "q=zzzz", ""},
      // Authors: by id for a user with "others_docs", and his own.
      {boss_, "user=" + id(clerk_) + "&all=1", "5 3"},
      {boss_, "ftype=user&fval=" + id(other_) + "&user=" + id(clerk_), "7"},
      {boss_, "mine=1&all=1", "2 1 8 123 10"},
      {boss_, "mine=0&all=1&type=writeoff", "5"},
      // Without "others_docs" only one's own, whatever is asked.
      {clerk_, "all=1", "5 3"},
      {clerk_, "user=" + id(boss_) + "&all=1", "5 3"},
      {clerk_, "ftype=user&fval=" + id(boss_), "5 3"},
      {other_, "all=1", "7"},
      {plain_, "all=1&type=return", "7"},
      {plain_, "mine=1&all=1", ""},
  };
  for (const Case& c : cases) {
    Reply r = get(c.user, "/journal?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(str(numbers(r.body)), c.numbers) << "user " << c.user << " /journal?" << c.query;
  }
}

TEST_F(Journal, CancelledDocumentsOnlyWithTheSwitchAndTheRight) {
  EXPECT_EQ(str(numbers(get(clerk_, "/journal?all=1").body)), "5 3");
  exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, ?, '1')",
       {"u" + std::to_string(clerk_) + ".show_del_docs"});
  EXPECT_EQ(str(numbers(get(clerk_, "/journal?all=1").body)), "5 4 3");
  // The same switch without the right "show_deleted" reads as off.
  exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, ?, '1')",
       {"u" + std::to_string(other_) + ".show_del_docs"});
  exec("UPDATE documents SET user_id = ? WHERE number = 4", {other_});
  EXPECT_EQ(str(numbers(get(other_, "/journal?all=1").body)), "7");
}

TEST_F(Journal, TotalsCountOnlyPostedDocuments) {
  const std::string q = "/journal?type=sale&from=" + today() + "&to=" + today();
  Reply boss = get(boss_, q);
  EXPECT_EQ(str(numbers(boss.body)), "2 1");
  // The rows show 50,00 and 100,00; the totals only the posted 100,00.
  EXPECT_TRUE(has(boss.body, "<td class=\"num\">50,00</td>")) << boss.body;
  EXPECT_TRUE(has(boss.body, "<span data-col=\"6\">60,00</span>")) << boss.body;
  EXPECT_TRUE(has(boss.body, "<span data-col=\"7\">100,00</span>"));
  EXPECT_TRUE(has(boss.body, "<span data-col=\"8\">100,00</span>"));
  EXPECT_TRUE(has(boss.body, "<span data-col=\"2\">2</span>"));
  EXPECT_TRUE(has(boss.body, "<th>Сумма(зак)</th>"));
  // A draft shows its state where a posted document shows what was received.
  EXPECT_TRUE(has(boss.body, "<td class=\"num\">черновик</td>"));

  exec("UPDATE documents SET user_id = ?", {plain_});
  Reply plain = get(plain_, q);
  EXPECT_FALSE(has(plain.body, "Сумма(зак)"));
  EXPECT_FALSE(has(plain.body, "60,00"));
  EXPECT_TRUE(has(plain.body, "<span data-col=\"6\">100,00</span>")) << plain.body;
  EXPECT_TRUE(has(plain.body, "<span data-col=\"7\">100,00</span>"));
}

TEST_F(Journal, RowsCarryTheirTargetStateAndName) {
  Reply r = get(boss_, "/journal?ftype=number&fval=3");
  int64_t id = *srv_.db().scalar("SELECT id FROM documents WHERE number = 3");
  EXPECT_TRUE(has(r.body, "<tr data-id=\"" + std::to_string(id) + "\" data-href=\"/docs/" +
                              std::to_string(id) +
                              "\" data-name=\"№3\" data-state=\"posted\" class=\"st-posted\">"))
      << r.body;
  EXPECT_TRUE(has(r.body, "<table class=\"grid print-land\" data-menu=\"journal\""));
  EXPECT_TRUE(has(r.body, "<td>05.03.2024</td>\n<td>09:30</td>")) << r.body;
  EXPECT_TRUE(has(r.body, "title=\"Поступление\""));
  EXPECT_TRUE(has(r.body, "<td>ООО Ромашка</td>"));
  EXPECT_TRUE(has(r.body, "<td>clerk</td>"));
  // The chosen filter keeps its value; "all" is always sent.
  EXPECT_TRUE(has(r.body, "<option value=\"number\" selected>номер документа</option>"));
  EXPECT_TRUE(has(r.body, "data-f=\"number\" name=\"fval\" type=\"text\" placeholder=\"номер документа\" value=\"3\""));
  EXPECT_TRUE(has(r.body, "<input type=\"hidden\" name=\"all\" value=\"1\">"));

  Reply none = get(boss_, "/journal?all=1&q=zzzz");
  EXPECT_TRUE(has(none.body, "Документов нет."));
  EXPECT_TRUE(has(none.body, "<input type=\"hidden\" name=\"q\" value=\"zzzz\">"));
}

TEST_F(Journal, FilterChoicesFollowRolesDocumentsAndRights) {
  Reply boss = get(boss_, "/journal?all=1");
  auto select = [&](const std::string& body, const std::string& f) {
    size_t from = body.find("data-f=\"" + f + "\"");
    if (from == std::string::npos) return std::string();
    return body.substr(from, body.find("</select>", from) - from);
  };
  // The supplier's and buyer's fields suggest by name: counterparties of
  // the role, or standing on a document of the role's types in any state;
  // never a deleted one.
  auto names = [&](const std::string& role, const std::string& q) {
    Reply r = get(boss_, "/journal/partners?role=" + role + "&q=" + q);
    EXPECT_EQ(r.status, 200) << role << " " << q;
    std::vector<std::string> out;
    const std::string mark = "\"name\":\"";
    for (size_t at = r.body.find(mark); at != std::string::npos; at = r.body.find(mark, at + 1)) {
      const size_t from = at + mark.size();
      out.push_back(r.body.substr(from, r.body.find('"', from) - from));
    }
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names("supplier", "%D0%BE%D0%BE%D0%BE"), (Names{"ООО Ромашка"}));  // "ооо"
  EXPECT_EQ(names("supplier", "%D0%A3%D0%BD%D0%B8"), (Names{"Универсал"}));    // through its buy-in
  EXPECT_EQ(names("supplier", "%D0%97%D0%B0%D0%BA"), (Names{}));               // deleted
  EXPECT_EQ(names("supplier", "%D0%98%D0%B2%D0%B0%D0%BD"), (Names{}));         // a buyer
  EXPECT_EQ(names("buyer", "bdfyjd"), (Names{"Иванов Пётр"}));
  EXPECT_EQ(names("buyer", "%D0%A1%D0%B8%D0%B4"), (Names{"Сидоров без документов"}));
  EXPECT_EQ(names("buyer", "%D0%A3%D0%BD%D0%B8"), (Names{}));
  EXPECT_EQ(names("buyer", ""), (Names{}));
  EXPECT_EQ(names("user", "clerk"), (Names{}));
  EXPECT_EQ(get(srv_.addUser("seller", "sale"), "/journal/partners?role=buyer&q=bdfyjd").status, 403);

  // The chosen one is shown by name, and sent again as it came.
  const std::string ivanov = std::to_string(ivanov_);
  Reply chosen = get(boss_, "/journal?ftype=buyer&fval=" + ivanov);
  EXPECT_TRUE(has(chosen.body,
                  "<span class=\"jfv suggest\" data-f=\"buyer\" data-suggest=\"/journal/partners?role=buyer\">"
                  "<input type=\"text\" name=\"ftext\" placeholder=\"покупатель\" value=\"Иванов Пётр\" "
                  "autocomplete=\"off\"><input type=\"hidden\" name=\"fval\" value=\"" +
                      ivanov + "\"></span>"))
      << chosen.body;
  EXPECT_TRUE(has(chosen.body, "placeholder=\"поставщик\" value=\"\" autocomplete=\"off\">"
                               "<input type=\"hidden\" name=\"fval\" value=\"\">"));
  EXPECT_FALSE(has(chosen.body, "<select class=\"jfv\" data-f=\"buyer\""));
  // Typed and sent without a pick: the one named comes back as chosen; a
  // text naming several or none stays, and the page says nobody is chosen.
  Reply typed = get(boss_, "/journal?ftype=buyer&fval=&ftext=" + queryEscape("иванов"));
  EXPECT_TRUE(has(typed.body, "value=\"Иванов Пётр\" autocomplete=\"off\"><input type=\"hidden\" name=\"fval\" value=\"" +
                                  ivanov + "\">"))
      << typed.body;
  EXPECT_FALSE(has(typed.body, "не выбран"));
  struct Unchosen {
    std::string query, kept, said;
  };
  for (const Unchosen& u :
       {Unchosen{"ftype=buyer&ftext=" + queryEscape("Петр"), "Петр",
                 "Покупатель не выбран: «Петр» — под это подходят несколько."},
        Unchosen{"ftype=supplier&fval=&ftext=zzzz", "zzzz", "Поставщик не выбран: «zzzz» — такого нет."}}) {
    Reply r = get(boss_, "/journal?" + u.query);
    EXPECT_TRUE(has(r.body, u.said)) << u.query << r.body;
    EXPECT_TRUE(has(r.body, "name=\"ftext\" placeholder=\"" + std::string(u.kept == "zzzz" ? "поставщик" : "покупатель") +
                                "\" value=\"" + u.kept + "\""))
        << u.query;
    EXPECT_TRUE(has(r.body, "Документы не показаны")) << u.query;
  }
  std::string users = select(boss.body, "user");
  EXPECT_TRUE(has(users, ">clerk<")) << users;
  EXPECT_TRUE(has(boss.body, "<option value=\"user\">пользователь</option>"));

  // Without the right "users" the page offers no user filter.
  Reply clerk = get(clerk_, "/journal?all=1");
  EXPECT_EQ(select(clerk.body, "user"), "");
  EXPECT_FALSE(has(clerk.body, "<option value=\"user\""));

  // The all-users switch and the hidden fields of a link from elsewhere.
  Reply mine = get(boss_, "/journal?mine=1&type=sale&person=" + std::to_string(ivanov_));
  EXPECT_TRUE(has(mine.body, "<input type=\"hidden\" name=\"mine\" value=\"1\">"));
  EXPECT_TRUE(has(mine.body, "title=\"Показать документы всех пользователей\""));
  EXPECT_TRUE(has(mine.body, "<input type=\"hidden\" name=\"type\" value=\"sale\">"));
  EXPECT_TRUE(has(mine.body, "<input type=\"hidden\" name=\"person\" value=\"" +
                                 std::to_string(ivanov_) + "\">"));
  EXPECT_TRUE(has(boss.body, "class=\"on\" title=\"Только мои документы\""));
}

TEST_F(Journal, NeedsItsRight) {
  int64_t none = srv_.addUser("none", "sale");
  EXPECT_EQ(get(none, "/journal").status, 403);
  EXPECT_EQ(get(none, "/journal?print=sales").status, 403);
}

TEST_F(Journal, SalesListHasTheLinesOfThePostedSalesListed) {
  Reply r = get(boss_, "/journal?all=1&from=2024-03-01&to=2024-03-31&print=sales");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "<h1>Список продаж с 01.03.2024 по 31.03.2024</h1>")) << r.body;
  EXPECT_TRUE(has(r.body, "window.print()"));
  // Sales 8 (no lines: counted, no row) and 123; not the draft 2.
  EXPECT_TRUE(has(r.body, "<td class=\"center\" rowspan=\"1\">123</td>")) << r.body;
  EXPECT_TRUE(has(r.body, "<td rowspan=\"1\">10.03.2024 09:30</td>"));
  EXPECT_TRUE(has(r.body, "<td rowspan=\"1\">Петров</td>"));
  EXPECT_FALSE(has(r.body, ">8</td>"));
  EXPECT_EQ(count(r.body, "<td>Чехол</td>"), 1u);
  EXPECT_TRUE(has(r.body, "Документов: 2. Итого 30,00")) << r.body;

  Reply all = get(boss_, "/journal?all=1&print=sales");
  EXPECT_TRUE(has(all.body, "<h1>Список продаж</h1>"));
  EXPECT_TRUE(has(all.body, "<td class=\"center\" rowspan=\"2\">1</td>")) << all.body;
  EXPECT_EQ(count(all.body, "<td>Чехол</td>"), 3u);
  EXPECT_TRUE(has(all.body, "Документов: 3. Итого 130,00"));

  Reply empty = get(boss_, "/journal?all=1&q=zzzz&print=sales");
  EXPECT_TRUE(has(empty.body, "Продаж за период нет."));
  EXPECT_TRUE(has(empty.body, "Документов: 0. Итого 0,00"));
}

// A period's documents of every state the shop's documents hold, the
// drafts whatever their date.
TEST(JournalStates, EveryStateStandsInItsPeriod) {
  TestServer srv;
  int64_t boss = srv.addUser("boss", "journal,others_docs,show_deleted");
  srv.exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, ?, '1')",
           {"u" + std::to_string(boss) + ".show_del_docs"});
  struct Row {
    int64_t number;
    const char* state;
    const char* date;
  };
  for (const Row& r : {Row{1, "posted", "2024-05-02"}, Row{2, "canceled", "2024-05-03"},
                       Row{3, "archived", "2024-05-04"}, Row{4, "", "2024-05-05"}, Row{5, "zzz", "2024-06-01"},
                       Row{6, "draft", "2023-01-01"}, Row{7, "posted", "2024-04-30"}}) {
    const int64_t id = srv.exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id) "
        "VALUES (lower(hex(randomblob(16))), 1, 1, 'sale', ?, ?, ?, ?)",
        {r.number, r.date, r.state, boss});
    srv.exec("INSERT INTO document_lines(doc_id, goods_id, qty) VALUES (?, 1, 1000)", {id});
  }
  Client c(srv);
  c.signInAs(boss);
  struct Case {
    std::string query;
    std::string numbers;
  };
  for (const Case& k : {Case{"from=2024-05-01&to=2024-05-31", "6 4 3 2 1"}, Case{"from=2024-05-04", "6 5 4 3"},
                        Case{"to=2024-05-02", "6 1 7"}, Case{"all=1", "6 5 4 3 2 1 7"}}) {
    EXPECT_EQ(str(numbers(c.get("/journal?" + k.query).body)), k.numbers) << k.query;
  }
}

TEST(JournalCap, ListsAndTotalsTheFirstFiveHundred) {
  TestServer srv;
  int64_t boss = srv.addUser("boss", "journal,others_docs");
  auto r = srv.db().exec(
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 505) "
      "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, sum) "
      "SELECT 'u' || n, 1, 1, 'sale', n, '2024-05-01', 'posted', ?, 100 FROM c",
      {boss});
  ASSERT_TRUE(r) << r.error();
  Client c(srv);
  c.signInAs(boss);
  Reply page = c.get("/journal?all=1");
  std::vector<int64_t> listed = numbers(page.body);
  ASSERT_EQ(listed.size(), 500u);
  EXPECT_EQ(listed.front(), 505);
  EXPECT_EQ(listed.back(), 6);
  EXPECT_TRUE(has(page.body, "<span data-col=\"6\">500,00</span>")) << page.body.substr(0, 200);
}

// The search text lists what scoring every document of the period lists,
// whichever way the journal bounds it: the documents of the few
// counterparties whose names the text matches fetched by id, the many
// read in order and tested for them first, a text in a comment or split
// between the name and the comment, an odd phone, digits (no bound).
TEST(JournalSearch, FindsWhatScoringEveryDocumentFinds) {
  TestServer srv;
  User boss;
  boss.ID = srv.addUser("boss", "journal,others_docs");
  boss.TenantID = 1;
  boss.Perms = {"journal", "others_docs"};
  auto n = [](int to) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to) + ") ";
  };
  // More namesakes than the journal fetches by id, a few others, one with
  // a phone that holds more than digits.
  srv.exec(n(1100) + "INSERT INTO persons(uuid, tenant_id, ptype, short_name, full_name, phone) SELECT 'iv-' || i, "
                     "1, 'client', 'Иванов ' || i, 'Иванов Сергей', '8999' || i FROM n");
  srv.exec(n(5) + "INSERT INTO persons(uuid, tenant_id, ptype, short_name, phone) SELECT 'pe-' || i, 1, 'client', "
                  "'Петров ' || i, '' FROM n");
  srv.exec("INSERT INTO persons(uuid, tenant_id, ptype, short_name, phone) VALUES ('si', 1, 'client', 'Сидоров', "
           "'доб. 77')");
  // A document per counterparty over two years, some cancelled, some
  // drafts, a comment on every seventh; and documents of no counterparty.
  srv.exec("INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, user_id, "
           "comment) SELECT 'd-' || p.id, 1, 1, 'sale', 1000 + p.id, date('2023-01-01', '+' || (p.id % 700) || "
           "' days'), CASE WHEN p.id % 11 = 0 THEN 'canceled' WHEN p.id % 13 = 0 THEN 'draft' ELSE 'posted' END, "
           "p.id, ?, CASE WHEN p.id % 7 = 0 THEN 'скидка постоянному' ELSE '' END FROM persons p "
           "WHERE p.uuid LIKE 'iv-%' OR p.uuid LIKE 'pe-%' OR p.uuid = 'si'",
           {boss.ID});
  srv.exec(n(40) + "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, comment) "
                   "SELECT 'x-' || i, 1, 1, 'writeoff', 4200 + i, date('2024-01-01', '+' || i || ' days'), "
                   "'posted', ?, CASE WHEN i % 2 = 0 THEN 'скидка Петрову' ELSE 'бой' END FROM n",
           {boss.ID});
  srv.exec("INSERT INTO document_lines(doc_id, goods_id, qty) SELECT id, 1, 1000 FROM documents");

  struct Case {
    const char* q;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"Иванов", "2023-01-01", "2024-12-31"},      // many namesakes: read in order, page full
      {"Иванов", "2023-06-01", "2023-06-30"},      // the same, a month
      {"Bdfyjd 12", "2023-01-01", "2024-12-31"},   // the other layout, a few
      {"Петров", "", ""},                          // few, and comments that name them
      {"Петров скидка", "2023-01-01", ""},         // a name's word and a comment's
      {"скидка", "", "2024-12-31"},                // comments alone
      {"доб", "", ""},                             // an odd phone
      {"4242", "", ""},                            // a number, and digits of phones
      {"8999101", "", ""},                         // digits of phones
      {"нет такого", "", ""},
  };
  for (bool shown : {false, true}) {
    for (const Case& c : cases) {
      JournalFilter f;
      f.Q = c.q;
      f.From = c.from;
      f.To = c.to;
      auto rows = journalRows(srv.db(), boss, f, shown);
      ASSERT_TRUE(rows) << rows.error();
      std::vector<int64_t> got;
      for (const Doc& d : *rows) got.push_back(d.Number);
      std::vector<int64_t> want;
      std::vector<db::Arg> args{c.q, "%" + std::string(c.q) + "%", c.q, c.from, c.from, c.to, c.to, shown ? 1 : 0};
      ASSERT_TRUE(srv.db().each(
          "SELECT d.number FROM documents d LEFT JOIN persons p ON p.id = d.person_id WHERE d.tenant_id = 1 "
          "AND (d.state <> 'draft' OR EXISTS (SELECT 1 FROM document_lines l WHERE l.doc_id = d.id)) "
          "AND (fz(coalesce(p.short_name,'') || ' ' || coalesce(p.full_name,'') || ' ' || coalesce(d.comment,''), "
          "?1) > 0 OR coalesce(p.phone,'') LIKE ?2 OR cast(d.number AS TEXT) = ?3) "
          "AND (?4 = '' OR d.state = 'draft' OR d.ddate >= ?5) AND (?6 = '' OR d.state = 'draft' OR d.ddate <= ?7) "
          "AND (?8 OR d.state <> 'canceled') "
          "ORDER BY d.state = 'draft' DESC, d.ddate DESC, d.id DESC LIMIT 500",
          db::Args(std::move(args)), [&](const db::Row& r) {
            want.push_back(r.i(0));
            return true;
          }));
      EXPECT_EQ(str(got), str(want)) << c.q << " " << c.from << ".." << c.to << (shown ? " with the cancelled" : "");
    }
  }
}

}  // namespace
