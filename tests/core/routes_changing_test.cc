// Every route of the main program that changes data, taken from the real
// route table: none runs for a request from another site, and none answers
// as if it had saved when its writes fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/perms.h"
#include "core/settings.h"
#include "core/units.h"
#include "harness/harness.h"
#include "harness/route_sample.h"
#include "harness/text.h"

namespace {

using namespace testing_zz;

constexpr const char* kRefusedText = "Запрос с другого сайта отклонён\n";

bool changes(const Router::Entry& e) {
  return e.facts.kind == Router::Kind::Changes || !e.pattern.starts_with("GET ");
}

class ChangingRoutes : public ::testing::Test {
 protected:
  static void capture(App&, Router& r) { table() = r.entries(); }
  static std::vector<Router::Entry>& table() {
    static std::vector<Router::Entry> e;
    return e;
  }
  std::vector<Router::Entry> changing() {
    std::vector<Router::Entry> out;
    for (const Router::Entry& e : table()) {
      if (changes(e)) out.push_back(e);
    }
    return out;
  }

  TestServer server{Mode::Main, capture};
};

// Routes whose handler, let through, acts outside the test's server.
const std::set<std::string> kActsOutsideServer = {
    "POST /shutdown", "GET /admintool/open", "GET /import/pick", "POST /import/klavor",
    "POST /equipment/kkt", "POST /update/apply", "POST /login/phone",
};

TEST_F(ChangingRoutes, RefuseRequestsFromAnotherSite) {
  const std::string self = server.base();
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  const Case refused[] = {
      {"another site, Referer suppressed", {{"Sec-Fetch-Site", "cross-site"}}},
      {"another port of this host", {{"Sec-Fetch-Site", "same-site"}}},
      {"another origin", {{"Origin", "http://evil.example"}}},
      {"another referer", {{"Referer", "http://evil.example/page"}}},
  };
  const Case let[] = {
      {"typed address or own window", {{"Sec-Fetch-Site", "none"}}},
      {"own page", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", self}, {"Referer", self + "/"}}},
      {"a script on this computer", {}},
  };
  const int64_t boss = server.addUser("boss", everyPerm());
  int checked = 0;
  for (const Router::Entry& e : changing()) {
    auto [method, path] = sampleOf(e.pattern);
    for (const Case& c : refused) {
      SCOPED_TRACE(e.pattern + " / " + c.name);
      Client client(server);
      client.signInAs(boss);
      Reply r = method == "GET" ? client.get(path, c.headers) : client.post(path, {}, c.headers);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, kRefusedText);
    }
    if (kActsOutsideServer.count(e.pattern)) continue;
    for (const Case& c : let) {
      SCOPED_TRACE(e.pattern + " / " + c.name);
      Client client(server);
      client.signInAs(boss);
      Reply r = method == "GET" ? client.get(path, c.headers) : client.post(path, {}, c.headers);
      EXPECT_NE(r.body, kRefusedText);
    }
    ++checked;
  }
  EXPECT_GT(checked, 40);
}

// A draft's line comes from a link only when the link is this program's.
TEST_F(ChangingRoutes, ALinkFromAnotherSiteAddsNoLine) {
  const int64_t boss = server.addUser("boss", everyPerm());
  Client c(server);
  c.signInAs(boss);
  const int64_t goods = server.exec(
      "INSERT INTO goods(uuid, tenant_id, name, qty, price) VALUES ('g-link', 1, 'Кабель', 5000, 10000)");
  Reply made = c.get("/newdoc/sale");
  ASSERT_EQ(made.status, 302);
  const std::string page = made.location();
  const std::string add = page + "?add=" + std::to_string(goods);
  auto lines = [&] {
    return server.scalar("SELECT count(*) FROM document_lines WHERE doc_id = ?",
                         {atoi64(page.substr(page.rfind('/') + 1))});
  };
  EXPECT_EQ(c.get(add, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(c.get(add, {{"Sec-Fetch-Site", "same-site"}}).status, 403);
  EXPECT_EQ(lines(), 0);
  EXPECT_EQ(c.get(add, {{"Sec-Fetch-Site", "same-origin"}}).location(), page);
  EXPECT_EQ(lines(), 1);
}

// ---- failing writes ----

constexpr const char* kDiskFull = "диск полон";

struct Send {
  std::string method;  // "GET", "POST" or "MULTIPART"
  std::string path;
  Fields fields = {};
  httplib::MultipartFormDataItems parts = {};
  Client* as = nullptr;  // the shop's administrator when not set
};

// One row per changing route: the requests that would change data, each
// of which must name the failure, or why the route never writes.
struct Row {
  std::vector<Send> sends;
  std::string refusesBefore = {};
};

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(ChangingRoutes, EveryWriteThatFailsIsNamedAndLogged) {
  // The shop as the requests find it.
  const int64_t boss = server.addUser("boss", everyPerm());
  server.exec("UPDATE roles SET max_discount = 100 WHERE id = (SELECT role_id FROM users WHERE id = ?)",
              {boss});
  Client admin(server), leaving(server), opener(server), anonymous(server);
  admin.signInAs(boss);
  leaving.signInAs(boss);
  const int64_t cashier = server.addUser("cashier", "cash");
  server.exec("UPDATE users SET point_id = 2 WHERE id = ?", {cashier});  // no shift open there
  opener.signInAs(cashier);
  server.addUser("clerk", "journal", "secret");
  const int64_t bossRole = server.scalar("SELECT role_id FROM users WHERE id = ?", {boss});
  ASSERT_TRUE(setSetting(server.db(), 1, "scanner_mode", "test"));

  const int64_t cable = server.exec(
      "INSERT INTO goods(uuid, tenant_id, name, barcode, qty, price) "
      "VALUES ('g-cable', 1, 'Кабель', '2000000000017', 0, 10000)");
  const int64_t phone = server.exec(
      "INSERT INTO goods(uuid, tenant_id, name, barcode, qty, price, purchase) "
      "VALUES ('g-phone', 1, 'Телефон', '2000000000024', 3000, 100000, 70000)");
  const int64_t person = server.exec(
      "INSERT INTO persons(uuid, tenant_id, kind, short_name, full_name, phone) "
      "VALUES ('p-1', 1, 'individual', 'Иванов', 'Иванов Иван', '+7 912 345-67-89')");
  const int64_t unit = server.exec("INSERT INTO units(tenant_id, name) VALUES (1, 'упак')");
  auto draft = [&](const std::string& type, db::Arg who, int64_t goods) {
    int64_t number = server.scalar("SELECT coalesce(max(number), 0) + 1 FROM documents WHERE tenant_id = 1");
    int64_t id = server.exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, user_id, "
        "settlement) VALUES (lower(hex(randomblob(16))), 1, 1, ?, ?, date('now'), 'draft', ?, ?, 'cash')",
        {type, number, who, boss});
    if (goods > 0) {
      server.exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
                  "VALUES (?, ?, 1000, 70000, 100000, 100000, 1)",
                  {id, goods});
    }
    return id;
  };
  const int64_t sale = draft("sale", person, phone);
  const int64_t line = server.scalar("SELECT id FROM document_lines WHERE doc_id = ?", {sale});
  const int64_t supply = draft("supply", person, phone);
  const int64_t buyIn = draft("purchase", nullptr, 0);
  const int64_t inventory = draft("inventory", nullptr, 0);
  const int64_t unknown = server.exec(
      "INSERT INTO inventory_unknown(doc_id, code, qty) VALUES (?, '4600000000000', 1000)", {inventory});
  const int64_t pack = draft("pack", nullptr, phone);
  ASSERT_EQ(admin.post("/docs/" + std::to_string(pack) + "/post").location(), "/docs/" + std::to_string(pack));
  const int64_t kit = server.scalar("SELECT id FROM goods WHERE kit_doc = ?", {pack});
  ASSERT_GT(kit, 0);
  ASSERT_EQ(admin.post("/cash/open", {{"cash_start", "0"}}).status, 302);
  // A deposit at the second point that a program gone left going out, the
  // driver unable to tell.
  const int64_t leftCall = server.exec(
      "INSERT INTO register_calls(tenant_id, what, ref, request, uuids, sum, user_id) VALUES (1, "
      "'cash_in', 2, '{\"type\": \"cashIn\", \"cashSum\": 1}', 'left-uuid', 100, ?)",
      {cashier});
  // That call would stop the first shop's denomination before any write:
  // the second shop's keeper denominates, over a goods item of its own.
  const int64_t keeperRole =
      server.exec("INSERT INTO roles(tenant_id, name, perms) VALUES (2, 'Хозяин', 'settings')");
  const int64_t keeperID = server.exec(
      "INSERT INTO users(tenant_id, point_id, login, name, pass_hash, role_id) VALUES (2, 1, 'keeper', "
      "'keeper', '', ?)",
      {keeperRole});
  server.exec("INSERT INTO goods(uuid, tenant_id, name, price) VALUES ('g-other', 2, 'Кабель', 10000)");
  Client keeper(server);
  keeper.signInAs(keeperID);

  auto doc = [](int64_t id) { return "/docs/" + std::to_string(id); };
  const std::string cableID = std::to_string(cable);
  const std::string personID = std::to_string(person);
  const httplib::MultipartFormDataItems photo = {{"file", "jpeg bytes", "скан.jpg", "image/jpeg"}};
  const std::string workbook = sourceFile("tests/fixtures/goods.xlsx");
  ASSERT_FALSE(workbook.empty());

  const std::map<std::string, Row> rows = {
      {"GET /focus", {{}, "moves the program's window; nothing is stored"}},
      {"POST /login", {{{"POST", "/login", {{"login", "clerk"}, {"password", "secret"}}, {}, &anonymous}}}},
      {"POST /login/phone", {{}, "asks the vendor's sign-in service first (outside the test)"}},
      {"POST /logout", {{{"POST", "/logout", {}, {}, &leaving}}}},
      {"POST /settings/opts", {{{"POST", "/settings/opts", {{"col_print", "1"}, {"currency", "2"}}}}}},

      {"POST /categories/save", {{{"POST", "/categories/save", {{"id", "0"}, {"name", "Кабели"}}}}}},
      {"POST /goods/{id}/toggle", {{{"POST", "/goods/" + cableID + "/toggle"}}}},
      {"POST /goods/bulkdel", {{{"POST", "/goods/bulkdel", {{"ids", cableID}}}}}},
      {"POST /goods/save", {{{"POST", "/goods/save", {{"id", "0"}, {"name", "Зарядка"}, {"price", "100"}}}}}},
      {"POST /refs/{table}/save",
       {{{"POST", "/refs/units/save", {{"id", "0"}, {"name", "кг"}}},
         {"POST", "/refs/units/save", {{"id", std::to_string(unit)}, {"name", "пачка"}}},
         {"POST", "/refs/units/save", {{"id", std::to_string(unit)}, {"delete", "1"}}},
         {"POST", "/refs/markup_groups/save", {{"id", "0"}, {"name", "Аксессуары"}, {"pct", "12,5"}}}}}},
      {"POST /refs/{table}/default",
       {{{"POST", "/refs/units/default", {{"id", std::to_string(unit)}}},
         {"POST", "/refs/units/default", {{"id", "0"}}}}}},
      {"POST /persons/save", {{{"POST", "/persons/save", {{"id", "0"}, {"short_name", "Петров"}}},
                               {"POST", "/persons/save", {{"id", personID}, {"short_name", "Сидоров"}}}}}},
      {"POST /persons/{id}/delete", {{{"POST", "/persons/" + personID + "/delete", {{"kind", "individual"}}}}}},
      {"POST /persons/{id}/default",
       {{{"POST", "/persons/" + personID + "/default", {{"kind", "individual"}}},
         {"POST", "/persons/" + personID + "/default", {{"kind", "individual"}, {"off", "1"}}}}}},
      {"POST /persons/{id}/attach", {{{"MULTIPART", "/persons/" + personID + "/attach", {}, photo}}}},
      {"POST /persons/{id}/scan", {{{"POST", "/persons/" + personID + "/scan"}}}},
      {"POST /scanner/push", {{}, "puts the code into the reader's buffer in memory; nothing is stored"}},

      // Its settings are saved before the register is asked.
      {"POST /equipment/kkt",
       {{{"POST", "/equipment/kkt", {{"kkt_mode", "atol"}, {"kkt_url", "http://127.0.0.1:1"}, {"do", "status"}}}}}},
      {"GET /newdoc/{type}", {{{"GET", "/newdoc/sale"}}}},
      {"GET /docs/{id}",
       {{{"GET", doc(sale) + "?add=" + cableID},
         {"GET", doc(sale) + "?q=2000000000024"},
         {"GET", doc(buyIn) + "?person=" + personID},
         {"GET", doc(buyIn) + "?phone=89123456789"},
         {"GET", doc(inventory) + "?add=" + cableID}}}},
      {"POST /docs/{id}/scan", {{{"POST", doc(sale) + "/scan"}}}},
      {"POST /docs/{id}/attach", {{{"MULTIPART", doc(sale) + "/attach", {}, photo}}}},
      {"POST /docs/{id}/head", {{{"POST", doc(sale) + "/head", {{"comment", "в подарок"}}}}}},
      {"POST /docs/{id}/line", {{{"POST", doc(sale) + "/line", {{"goods_id", cableID}, {"qty", "1"}}}}}},
      {"POST /docs/{id}/line/{line}/delete",
       {{{"POST", doc(sale) + "/line/" + std::to_string(line) + "/delete"}}}},
      {"POST /docs/{id}/discount", {{{"POST", doc(sale) + "/discount", {{"pct", "10"}}}}}},
      {"POST /docs/{id}/rate", {{{"POST", doc(supply) + "/rate", {{"pct", "30"}}}}}},
      {"POST /docs/{id}/post", {{{"POST", doc(supply) + "/post"}}}},
      {"POST /docs/{id}/cancel", {{{"POST", doc(sale) + "/cancel"}}}},
      {"POST /goods/{id}/unpack", {{{"POST", "/goods/" + std::to_string(kit) + "/unpack"}}}},
      {"POST /docs/{id}/invscan", {{{"POST", doc(inventory) + "/invscan", {{"code", "2000000000017"}}}}}},
      {"POST /docs/{id}/invset", {{{"POST", doc(inventory) + "/invset", {{"goods_id", cableID}, {"qty", "2"}}}}}},
      {"POST /docs/{id}/invunknown",
       {{{"POST", doc(inventory) + "/invunknown", {{"uid", std::to_string(unknown)}, {"act", "qty"}, {"qty", "2"}}},
         {"POST", doc(inventory) + "/invunknown", {{"uid", std::to_string(unknown)}, {"act", "del"}}},
         {"POST", doc(inventory) + "/invunknown",
          {{"uid", std::to_string(unknown)}, {"act", "bind"}, {"goods_id", cableID}}}}}},
      {"POST /docs/{id}/invscope", {{{"POST", doc(inventory) + "/invscope", {{"cat", "0"}, {"comment", "склад"}}}}}},
      {"POST /cash/open", {{{"POST", "/cash/open", {{"cash_start", "100"}}, {}, &opener}}}},
      {"POST /cash/op", {{{"POST", "/cash/op", {{"sum", "100"}, {"kind", "in"}}}}}},
      {"POST /cash/close", {{{"POST", "/cash/close", {{"cash_fact", "0"}}}}}},
      // Decided by a cashier of its point.
      {"POST /cash/register/{id}",
       {{{"POST", "/cash/register/" + std::to_string(leftCall), {{"said", "none"}}, {}, &opener}}}},

      {"POST /users/save",
       {{{"POST", "/users/save",
          {{"id", "0"}, {"login", "newbie"}, {"name", "Новый"}, {"password", "secret"},
           {"role_id", std::to_string(bossRole)}, {"active", "1"}}}}}},
      {"POST /roles/save", {{{"POST", "/roles/save", {{"id", "0"}, {"name", "Продавец"}, {"perm", "sale"}}}}}},
      {"POST /settings", {{{"POST", "/settings", {{"shop_name", "Лавка"}}}}}},
      {"POST /settings/denominate",
       {{{"POST", "/settings/denominate", {{"n", "10"}, {"confirm", "ДЕНОМИНАЦИЯ"}}, {}, &keeper}}}},
      {"POST /equipment", {{{"POST", "/equipment", {{"scanner_port", "COM2"}}}}}},
      {"POST /shutdown", {{}, "ends the program; nothing is stored"}},
      {"POST /update/apply", {{}, "downloads the offered update first (outside the test)"}},
      {"GET /admintool/open", {{}, "starts the administration tool's process; nothing is stored"}},

      {"GET /import/pick", {{}, "opens the desktop's file dialog; nothing is stored"}},
      {"POST /import/klavor", {{}, "reads the legacy database through its own server (outside the test)"}},
      {"POST /import/excel", {{{"MULTIPART", "/import/excel", {}, {{"file", workbook, "товары.xlsx", ""}}}}}},
  };

  // Every changing route has its row, and every row its route.
  std::set<std::string> patterns;
  for (const Router::Entry& e : changing()) {
    patterns.insert(e.pattern);
    EXPECT_TRUE(rows.count(e.pattern)) << e.pattern << " changes data but has no row here";
  }
  for (const auto& [pattern, row] : rows) {
    EXPECT_TRUE(patterns.count(pattern)) << pattern << " is no changing route";
    EXPECT_NE(row.sends.empty(), row.refusesBefore.empty()) << pattern;
  }

  // From here on every write of the shop fails, as on a full disk. A
  // virtual table takes no trigger; its own tables are written only
  // through the goods, whose triggers fail first.
  auto tables = server.db().query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' "
      "AND sql NOT LIKE 'CREATE VIRTUAL TABLE%'");
  ASSERT_TRUE(tables);
  for (const db::Row& t : *tables) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      server.exec("CREATE TRIGGER \"fail_" + std::string(op) + "_" + t.s(0) + "\" BEFORE " + op + " ON \"" +
                  t.s(0) + "\" BEGIN SELECT RAISE(ABORT, '" + kDiskFull + "'); END");
    }
  }

  const std::string log = server.dataDir() + "/zazaviruvuz.log";
  for (const auto& [pattern, row] : rows) {
    for (const Send& s : row.sends) {
      SCOPED_TRACE(pattern + ": " + s.method + " " + s.path);
      Client& c = s.as ? *s.as : admin;
      const size_t logged = count(fileText(log), kDiskFull);
      Reply r = s.method == "GET"    ? c.get(s.path)
                : s.method == "POST" ? c.post(s.path, s.fields)
                                     : c.postMultipart(s.path, s.parts);
      std::string location = r.location();  // decoded, but a blank still reads '+'
      std::replace(location.begin(), location.end(), '+', ' ');
      const bool named = has(r.body, kDiskFull) || has(location, kDiskFull);
      EXPECT_TRUE(named) << r.status << " " << r.location() << "\n" << r.body.substr(0, 400);
      EXPECT_GT(count(fileText(log), kDiskFull), logged) << "not logged";
    }
  }
}

}  // namespace
