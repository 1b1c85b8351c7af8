// Two shops in one database: every route that takes a document id answers
// the first shop's administrator about the second shop's document exactly
// as about a missing one, and changes nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

// What the tests compare of an answer.
struct Seen {
  // Defaulted equality compares all five fields, so two answers count as the same only when
  // status, redirect target, both headers and the whole body agree byte for byte.
  int status = 0;
  std::string location, type, disposition, body;
  bool operator==(const Seen&) const = default;
};

// Reduces a reply to the parts the foreign-versus-missing comparison needs. Anything else in the
// reply never affects equality.
Seen seenOf(const Reply& r) {
  return {r.status, r.location(), r.header("Content-Type"), r.header("Content-Disposition"), r.body};
}

// One request; "{id}", "{line}", "{goods}", "{own}", "{person}", "{code}"
// and "{unknown}" are filled per document.
struct DocRoute {
  // sendAll picks the client call from this value. Anything other than "GET" or "POST" is sent as
  // a multipart upload with one file part.
  std::string method;  // "GET", "POST" or "FILE" (a multipart POST)
  std::string path;
  // Values may hold placeholders too. They are filled per document exactly like the path.
  Fields fields;
};

// The function-local static is built once, so sendAll and the failure messages index the same
// vector. Result i then maps back to route i % size. The head, invscan, invset, invunknown and
// cancel routes each appear more than once with the same or different fields, so a repeated
// request is compared as well. The state-changing post and cancel routes come last.
const std::vector<DocRoute>& routes() {
  static const std::vector<DocRoute> all = {
      {"GET", "/docs/{id}", {}},
      {"GET", "/docs/{id}?add={own}", {}},
      {"GET", "/docs/{id}?add={goods}", {}},
      {"GET", "/docs/{id}?person={person}", {}},
      {"GET", "/docs/{id}?phone=89001234567", {}},
      {"GET", "/docs/{id}?q={code}", {}},
      {"POST", "/docs/{id}/scan", {}},
      {"FILE", "/docs/{id}/attach", {}},
      {"POST",
       "/docs/{id}/head",
       {{"comment", "чужой"},
        {"ddate", "2024-06-01"},
        {"settlement", "card"},
        {"person_id", "{person}"},
        {"line_id", "{line}"},
        {"line_qty", "9"},
        {"line_retail", "1"},
        {"line_purchase", "1"}}},
      {"POST", "/docs/{id}/head", {{"comment", "и провести"}, {"then", "post"}}},
      {"POST", "/docs/{id}/line", {{"goods_id", "{own}"}, {"qty", "2"}, {"retail", "5"}}},
      {"POST", "/docs/{id}/line", {{"goods_id", "{goods}"}, {"qty", "2"}}},
      {"POST", "/docs/{id}/line/{line}/delete", {}},
      {"POST", "/docs/{id}/discount", {{"pct", "10"}}},
      {"POST", "/docs/{id}/rate", {{"pct", "50"}}},
      {"GET", "/docs/{id}/print", {}},
      {"GET", "/docs/{id}/print?form=invoice&preview=1", {}},
      {"GET", "/docs/{id}/print?form=label_norm2&all=1", {}},
      {"GET", "/docs/{id}/inv.json", {}},
      {"POST", "/docs/{id}/invscan", {{"code", "{code}"}}},
      {"POST", "/docs/{id}/invscan", {{"code", "3*НЕВЕДОМЫЙ"}}},
      {"POST", "/docs/{id}/invset", {{"goods_id", "{goods}"}, {"qty", "7"}}},
      {"POST", "/docs/{id}/invset", {{"goods_id", "{goods}"}, {"del", "1"}}},
      {"POST", "/docs/{id}/invunknown", {{"uid", "{unknown}"}, {"act", "qty"}, {"qty", "4"}}},
      {"POST", "/docs/{id}/invunknown", {{"uid", "{unknown}"}, {"act", "bind"}, {"goods_id", "{own}"}}},
      {"POST", "/docs/{id}/invunknown", {{"uid", "{unknown}"}, {"act", "del"}}},
      {"GET", "/docs/{id}/invfind?q=a", {}},
      {"POST", "/docs/{id}/invscope", {{"cat", "1"}, {"comment", "чужая"}}},
      {"GET", "/docs/{id}/invsheet", {}},
      {"GET", "/docs/{id}/invsheet?only=all&csv=1", {}},
      {"GET", "/labels?doc={id}", {}},
      {"GET", "/labels/print?doc={id}&all=1", {}},
      {"POST", "/docs/{id}/post", {{"zero", "1"}, {"force", "1"}}},
      {"POST", "/docs/{id}/cancel", {}},
      {"POST", "/docs/{id}/cancel", {}},
  };
  return all;
}

// The tables a document route could touch, every row of every shop.
const char* const kTables[] = {"documents", "document_lines", "lots",      "payments",
                               "goods",     "goods_barcodes", "persons",   "attachments",
                               "inventory_unknown", "shifts", "outbox",    "audit"};

// Signs in tenant 1's administrator and aims every document route at tenant 2's documents. It then
// compares those answers with the answers for the same ids after tenant 2's documents are deleted,
// and checks that the listed tables did not change.
class OtherShopTest : public ::testing::Test {
 protected:
  // Both helpers forward to the test server's database, moving the arguments through.
  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  int64_t scalar(const std::string& sql, db::Args args = {}) { return srv_.scalar(sql, std::move(args)); }

  void SetUp() override {
    // The seeded tenant 1 administrator makes every request in the first test. Its role's perms
    // are copied onto tenant 2's role in the second test.
    admin_ = scalar("SELECT id FROM users WHERE login = 'admin' AND tenant_id = 1");
    ASSERT_GT(admin_, 0);
    // Both tenants get the same scanner_mode setting, so a difference in answers cannot come from
    // this setting differing between shops.
    for (int tenant : {1, 2}) {
      exec("INSERT INTO settings(tenant_id, key, value) VALUES (?, 'scanner_mode', 'test')",
           {tenant});
    }
    // This barcode is also the {code} value. A scan or search by {code} therefore hits only tenant
    // 1's own goods.
    own_ = goods(1, "Свой товар", "2000000000101");
    // The phone matches the foreign buyer's and the fixed ?phone= route. A lookup by that phone
    // could find a person in either shop.
    ownPerson_ = person(1, "Свой клиент", "89001234567");

    exec("INSERT INTO tenants(id, name) VALUES (2, 'Второй магазин')");
    exec("INSERT INTO points(id, tenant_id, name) VALUES (2, 2, 'Вторая точка')");
    // Tenant 2's role holds only 'sale' perms. The second test widens it before signing in as this
    // user.
    int64_t role = exec("INSERT INTO roles(tenant_id, name, perms) VALUES (2, 'Все', 'sale')");
    int64_t author = exec(
        "INSERT INTO users(tenant_id, point_id, login, name, pass_hash, role_id) "
        "VALUES (2, 2, 'admin2', 'Второй', '', ?)",
        {role});
    // Every name given to tenant 2's goods and customer begins with the same word. The first test
    // searches every foreign answer for it.
    int64_t phone = goods(2, "Чужой телефон", "2000000000200");
    int64_t cable = goods(2, "Чужой кабель", "2000000000217");
    int64_t buyer = person(2, "Чужой клиент", "89001234567");
    exec("INSERT INTO attachments(tenant_id, person_id, filename, path) VALUES (2, ?, 'п.jpg', 'x')",
         {buyer});
    // The shift gives the posted sale's payment somewhere to belong.
    int64_t shift = exec(
        "INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at) "
        "VALUES ('shift-2', 2, 2, ?, CURRENT_TIMESTAMP)",
        {author});

    // Six documents numbered 1 to 6 in docs_ order, covering supply, sale, purchase and inventory
    // in draft and posted states. The second test relies on document i+1 being docs_[i].
    int64_t supply = document(author, "supply", "posted", 1, nullptr);
    line(supply, phone, 6000, 5000, 10000);
    // The lot holds 6000 with 5000 left, which matches the 1000 sold by the posted sale.
    exec("INSERT INTO lots(tenant_id, goods_id, doc_id, qty, qty_left, purchase, retail) "
         "VALUES (2, ?, ?, 6000, 5000, 5000, 10000)",
         {phone, supply});
    int64_t sold = document(author, "sale", "posted", 2, buyer);
    line(sold, phone, 1000, 5000, 10000);
    exec("INSERT INTO payments(tenant_id, doc_id, ptype, sum, kind, shift_id, user_id) "
         "VALUES (2, ?, 'in_cash', 10000, 'doc', ?, ?)",
         {sold, shift, author});
    int64_t sale = document(author, "sale", "draft", 3, buyer);
    line(sale, phone, 1000, 5000, 12000);
    int64_t buyIn = document(author, "purchase", "draft", 4, buyer);
    line(buyIn, cable, 1000, 300, 900);
    int64_t supplyDraft = document(author, "supply", "draft", 5, nullptr);
    line(supplyDraft, cable, 2000, 400, 0);
    int64_t inventory = document(author, "inventory", "draft", 6, nullptr);
    line(inventory, phone, 3000, 5000, 10000);
    // The unknown inventory row's id fills {unknown}, so the invunknown routes name a real row of
    // the foreign inventory.
    int64_t unknown = exec(
        "INSERT INTO inventory_unknown(doc_id, code, qty) VALUES (?, 'НЕВЕДОМЫЙ', 2000)", {inventory});
    docs_ = {supply, sold, sale, buyIn, supplyDraft, inventory};
    // {goods} is a foreign goods id and {own} is tenant 1's. {person} is tenant 1's customer. {id}
    // and {line} are added per document in filled.
    fill_ = {{"{goods}", std::to_string(phone)},
             {"{own}", std::to_string(own_)},
             {"{person}", std::to_string(ownPerson_)},
             {"{code}", "2000000000101"},
             {"{unknown}", std::to_string(unknown)}};
  }

  // Each item gets a random uuid, price 10000, purchase 5000 and qty 5000. Only the tenant, name
  // and barcode vary.
  int64_t goods(int64_t tenant, const std::string& name, const std::string& barcode) {
    return exec(
        "INSERT INTO goods(uuid, tenant_id, name, barcode, price, purchase, qty) "
        "VALUES (lower(hex(randomblob(16))), ?, ?, ?, 10000, 5000, 5000)",
        {tenant, name, barcode});
  }
  int64_t person(int64_t tenant, const std::string& name, const std::string& phone) {
    return exec(
        "INSERT INTO persons(uuid, tenant_id, kind, short_name, full_name, phone, passport_number) "
        "VALUES (lower(hex(randomblob(16))), ?, 'individual', ?, ?, ?, '123456')",
        {tenant, name, name, phone});
  }
  // Every document lands in tenant 2 at point 2 with a fixed date and totals. The person may be
  // null through db::Arg.
  int64_t document(int64_t author, const std::string& type, const std::string& state,
                   int64_t number, db::Arg person) {
    return exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
        "user_id, sum, sum_purchase, settlement) VALUES (lower(hex(randomblob(16))), 2, 2, ?, ?, "
        "'2024-05-01', ?, ?, ?, 10000, 5000, 'cash')",
        {type, number, state, person, author});
  }
  // base_price is set to the retail price. Sort is always 1.
  void line(int64_t docID, int64_t goodsID, int64_t qty, int64_t purchase, int64_t retail) {
    exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
         "VALUES (?, ?, ?, ?, ?, ?, 1)",
         {docID, goodsID, qty, purchase, retail, retail});
  }

  // {line} becomes the document's smallest line id, or 0 when it has none. Because the second run
  // deletes only documents, the lookup runs again per request and sees whatever lines remain at
  // that point.
  std::string filled(std::string s, int64_t docID) {
    // Works on a copy, so the per-document keys never stay in fill_.
    std::map<std::string, std::string> all = fill_;
    all["{id}"] = std::to_string(docID);
    all["{line}"] =
        std::to_string(scalar("SELECT coalesce(min(id), 0) FROM document_lines WHERE doc_id = ?", {docID}));
    // No key is a substring of another, so the map's alphabetical order does not change the
    // result. Each key's every occurrence is replaced before the next key.
    for (const auto& [key, value] : all) {
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
  }

  // Every route on every document of the second shop, in order.
  std::vector<Seen> sendAll(Client& c, const std::vector<int64_t>& ids) {
    // Results are stored document-major: the answer for document d and route r sits at d *
    // routes().size() + r.
    std::vector<Seen> out;
    for (int64_t id : ids) {
      for (const DocRoute& r : routes()) {
        const std::string path = filled(r.path, id);
        Fields fields;
        for (const auto& [k, v] : r.fields) fields.emplace_back(k, filled(v, id));
        if (r.method == "GET") {
          out.push_back(seenOf(c.get(path)));
        } else if (r.method == "POST") {
          out.push_back(seenOf(c.post(path, fields)));
        } else {
          out.push_back(seenOf(
              c.postMultipart(path, {{"file", "скан", "passport.jpg", "image/jpeg"}})));
        }
      }
    }
    return out;
  }

  // Each row becomes its columns as text joined with "|", with nulls shown as "∅". Ordering by
  // rowid makes two dumps of unchanged tables compare equal.
  std::map<std::string, std::vector<std::string>> dump() {
    std::map<std::string, std::vector<std::string>> out;
    for (const char* table : kTables) {
      auto rows = srv_.db().query(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      // A failed query is recorded as a test failure and its table is left out of the map. The
      // comparison then treats it as empty.
      EXPECT_TRUE(rows) << table << ": " << rows.error();
      if (!rows) continue;
      for (const db::Row& r : *rows) {
        std::string line;
        for (size_t c = 0; c < r.size(); ++c) line += (r.null(c) ? "∅" : r.s(c)) + "|";
        out[table].push_back(std::move(line));
      }
    }
    return out;
  }

  TestServer srv_;
  // admin_ is tenant 1's administrator. own_ and ownPerson_ are tenant 1's goods and customer,
  // filled into {own}, {code} and {person}.
  int64_t admin_ = 0, own_ = 0, ownPerson_ = 0;
  std::vector<int64_t> docs_;
  std::map<std::string, std::string> fill_;
};

TEST_F(OtherShopTest, EveryDocumentRouteAnswersAsForAMissingIdAndChangesNothing) {
  Client c(srv_);
  // All requests in this test carry tenant 1's administrator's session.
  c.signInAs(admin_);
  const auto before = dump();
  const std::vector<Seen> foreign = sendAll(c, docs_);
  const auto after = dump();
  // A table missing from a dump compares as an empty row list. A failed query therefore does not
  // crash the comparison.
  for (const char* table : kTables) {
    EXPECT_EQ(after.count(table) ? after.at(table) : std::vector<std::string>{},
              before.count(table) ? before.at(table) : std::vector<std::string>{})
        << table;
  }

  // The same requests once the ids name no document at all.
  exec("DELETE FROM documents WHERE tenant_id = 2");
  // Same ids and same order as the first run, so foreign[i] and missing[i] are the same request.
  const std::vector<Seen> missing = sendAll(c, docs_);
  ASSERT_EQ(foreign.size(), missing.size());
  const size_t perDoc = routes().size();
  for (size_t i = 0; i < foreign.size(); ++i) {
    // For example, with 40 routes, i = 85 is route 5 on document docs_[2].
    const DocRoute& r = routes()[i % perDoc];
    EXPECT_EQ(foreign[i], missing[i])
        << r.method << " " << filled(r.path, docs_[i / perDoc]) << "\nforeign: " << foreign[i].status
        << " " << foreign[i].location << "\n"
        << foreign[i].body.substr(0, 400) << "\nmissing: " << missing[i].status << " "
        << missing[i].location << "\n"
        << missing[i].body.substr(0, 400);
  }
  // Not found, never shown: no answer carries the other shop's data.
  for (const Seen& a : foreign) {
    // The foreign goods and customer names all start with this word. Finding it in any body means
    // tenant 2's data leaked into an answer.
    EXPECT_EQ(a.body.find("Чужой"), std::string::npos) << a.body.substr(0, 400);
  }
}

// Guards the first test against passing only because the routes fail for everyone. Tenant 2's own
// user, given the same rights, gets the document pages.
TEST_F(OtherShopTest, TheShopsOwnAdministratorStillWorksOnThem) {
  // The same document routes do answer the document's own shop.
  int64_t role = scalar("SELECT role_id FROM users WHERE login = 'admin2'");
  // Copies the perms of tenant 1's administrator's role onto admin2's role. Any refusal here then
  // cannot come from the narrow 'sale' role.
  exec("UPDATE roles SET perms = (SELECT perms FROM roles WHERE id = (SELECT role_id FROM users "
       "WHERE id = ?)) WHERE id = ?",
       {admin_, role});
  Client c(srv_);
  c.signInAs(scalar("SELECT id FROM users WHERE login = 'admin2'"));
  for (size_t i = 0; i < docs_.size(); ++i) {
    Reply r = c.get("/docs/" + std::to_string(docs_[i]));
    EXPECT_EQ(r.status, 200) << docs_[i] << "\n" << r.body.substr(0, 400);
    // Document number i+1 belongs to docs_[i], following the creation order in SetUp.
    EXPECT_NE(r.body.find("#" + std::to_string(i + 1)), std::string::npos) << docs_[i];
  }
  // The inventory document is last in docs_. Its JSON must carry a "rows" key.
  Reply inv = c.get("/docs/" + std::to_string(docs_.back()) + "/inv.json");
  EXPECT_NE(inv.body.find("\"rows\""), std::string::npos) << inv.body;
}

}  // namespace
