// A small shop for the posting tests: goods, lots and documents made by
// direct SQL, and readers of what posting and cancelling leave behind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/db.h"
#include "core/settings.h"
#include "harness/fake_kkt.h"
#include "harness/harness.h"

namespace posting_test {

using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

// A comma-separated rights list in the same form as the perms column of the roles the tests
// create.
inline constexpr const char* kEveryDocRight =
    "sale,supply,purchase,return,writeoff,revaluation,inventory,pack,sample,cancel_posted,"
    "others_docs,pay_card,pay_transfer,pay_credit,pay_debt";

// One line of a document made by a fixture.
struct L {
  // qty is in thousandths of a unit. Prices are per whole unit, so a line totals price * qty /
  // 1000.
  int64_t goods;
  int64_t qty;
  int64_t purchase;
  int64_t retail;
};

// A lot as the tests compare it.
struct Lot {
  int64_t qty;
  int64_t left;
  int64_t purchase;
  int64_t retail;
  // doc and person read as 0 when the lot's column is null.
  int64_t doc;
  int64_t person;
  bool operator==(const Lot&) const = default;
};
// Lets gtest print a Lot when an EXPECT_EQ on lots fails.
inline std::ostream& operator<<(std::ostream& os, const Lot& l) {
  return os << "{qty " << l.qty << ", left " << l.left << ", " << l.purchase << "/" << l.retail
            << ", doc " << l.doc << ", person " << l.person << "}";
}

struct Payment {
  std::string ptype;
  int64_t sum;
  // shift reads 0 and kind reads "" when the payment's column is null.
  int64_t shift;
  std::string kind;
  bool operator==(const Payment&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Payment& p) {
  return os << "{" << p.ptype << " " << p.sum << " shift " << p.shift << " " << p.kind << "}";
}

class Shop {
 public:
  explicit Shop(TestServer& srv) : srv_(srv) {}

  db::DB& db() { return srv_.db(); }

  // Returns the new row id, or 0 when the statement failed.
  int64_t exec(const std::string& sql, db::Args args = {}) {
    auto r = db().exec(sql, std::move(args));
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? r->lastInsertId : 0;
  }
  int64_t scalar(const std::string& sql, db::Args args = {}) {
    auto r = db().scalar(sql, std::move(args));
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? *r : 0;
  }
  std::string text(const std::string& sql, db::Args args = {}) {
    auto r = db().queryRow(sql, std::move(args));
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r && *r ? (*r)->s(0) : std::string("<none>");
  }

  // A goods item with stock of record but no lots (an opening balance).
  int64_t goods(const std::string& name, int64_t qty = 0, int64_t price = 0, int64_t purchase = 0,
                int service = 0) {
    // The opening qty goes on the goods row only, with no lot behind it.
    return exec(
        "INSERT INTO goods(uuid, tenant_id, name, qty, price, purchase, service) "
        "VALUES (lower(hex(randomblob(16))), 1, ?, ?, ?, ?, ?)",
        {name, qty, price, purchase, service});
  }
  int64_t person(const std::string& kind, const std::string& fullName, const std::string& phone,
                 const std::string& passport, int files) {
    // short_name falls back to a fixed placeholder when fullName is empty, while full_name keeps
    // the empty value.
    int64_t id = exec(
        "INSERT INTO persons(uuid, tenant_id, kind, short_name, full_name, phone, passport_number) "
        "VALUES (lower(hex(randomblob(16))), 1, ?, ?, ?, ?, ?)",
        {kind, fullName.empty() ? std::string("Без имени") : fullName, fullName, phone, passport});
    // Attaches files dummy attachment rows to the person.
    for (int i = 0; i < files; ++i) {
      exec("INSERT INTO attachments(tenant_id, person_id, filename, path) VALUES (1, ?, 'p.jpg', 'x')",
           {id});
    }
    return id;
  }

  // A draft with totals as the line editing keeps them.
  int64_t draft(const std::string& type, const std::vector<L>& lines,
                const std::string& settlement = "cash", db::Arg person = nullptr,
                const std::string& uuid = "", const std::string& state = "draft") {
    // Integer division truncates per line. For example, qty 1500 at retail 333 adds 499500 / 1000
    // = 499.
    int64_t sum = 0, sumPurchase = 0;
    for (const L& l : lines) {
      sum += l.retail * l.qty / 1000;
      sumPurchase += l.purchase * l.qty / 1000;
    }
    // Numbers continue from the highest existing one in tenant 1, so drafts made in sequence get
    // 1, 2, 3 on an empty table.
    int64_t number = scalar("SELECT coalesce(max(number), 0) + 1 FROM documents WHERE tenant_id = 1");
    // An empty uuid becomes a random one through nullif. author is stamped as user_id, so it stays
    // 0 unless the test sets it first.
    int64_t id = exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
        "user_id, sum, sum_purchase, settlement) VALUES (coalesce(nullif(?, ''), "
        "lower(hex(randomblob(16)))), 1, 1, ?, ?, '2024-05-01', ?, ?, ?, ?, ?, ?)",
        {uuid, type, number, state, person, author, sum, sumPurchase, settlement});
    // Lines are sorted from 1 in the order given. base_price copies retail.
    int sort = 0;
    for (const L& l : lines) {
      exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
           "VALUES (?, ?, ?, ?, ?, ?, ?)",
           {id, l.goods, l.qty, l.purchase, l.retail, l.retail, ++sort});
    }
    return id;
  }

  int64_t qty(int64_t goods) { return scalar("SELECT qty FROM goods WHERE id = ?", {goods}); }
  int64_t price(int64_t goods) { return scalar("SELECT price FROM goods WHERE id = ?", {goods}); }
  int64_t purchase(int64_t goods) {
    return scalar("SELECT purchase FROM goods WHERE id = ?", {goods});
  }
  std::string state(int64_t doc) { return text("SELECT state FROM documents WHERE id = ?", {doc}); }

  // Lots come back in creation order, so a test can compare against an expected list.
  std::vector<Lot> lots(int64_t goods) {
    std::vector<Lot> out;
    auto rows = db().query(
        "SELECT qty, qty_left, purchase, retail, coalesce(doc_id, 0), coalesce(person_id, 0) "
        "FROM lots WHERE goods_id = ? ORDER BY id",
        {goods});
    EXPECT_TRUE(rows) << rows.error();
    if (rows) {
      for (const db::Row& r : *rows) out.push_back({r.i(0), r.i(1), r.i(2), r.i(3), r.i(4), r.i(5)});
    }
    return out;
  }
  std::vector<Payment> payments(int64_t doc) {
    std::vector<Payment> out;
    auto rows = db().query(
        "SELECT ptype, sum, coalesce(shift_id, 0), coalesce(kind, '') FROM payments "
        "WHERE doc_id = ? ORDER BY id",
        {doc});
    EXPECT_TRUE(rows) << rows.error();
    if (rows) {
      for (const db::Row& r : *rows) out.push_back({r.s(0), r.i(1), r.i(2), r.s(3)});
    }
    return out;
  }
  // audit.ref holds the document id as text, so the id is converted before comparing.
  int64_t audits(const std::string& action, int64_t doc) {
    return scalar("SELECT count(*) FROM audit WHERE action = ? AND ref = ?",
                  {action, std::to_string(doc)});
  }
  // The newest shift with no closing time, or 0 when none is open.
  int64_t openShift() {
    return scalar("SELECT coalesce(max(id), 0) FROM shifts WHERE closed_at IS NULL");
  }

  // Points tenant 1's cash register settings at the fake device. A failed ASSERT returns only from
  // this function, so the caller keeps running.
  void registerOn(const testing_zz::FakeKkt& fake) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"kkt_mode", "atol"},
                              {"kkt_url", fake.url()},
                              {"kkt_test_poll_ms", "1"}}) {
      ASSERT_TRUE(setSetting(db(), 1, key, value));
    }
  }

  // The user id stamped on every draft. Tests set it before calling draft.
  int64_t author = 0;

 private:
  // Held by reference, so a Shop must not outlive the server it was built on.
  TestServer& srv_;
};

// The message of a redirect to the document page; "" for a plain redirect
// to it. Any other answer fails the test.
inline std::string messageOf(const Reply& r, int64_t doc) {
  // For example, "/docs/7?msg=not+enough" gives "not enough", while "/docs/7" gives "".
  const std::string page = "/docs/" + std::to_string(doc);
  EXPECT_EQ(r.status, 302) << r.body;
  std::string loc = r.location();
  if (loc == page) return "";
  EXPECT_EQ(loc.rfind(page + "?msg=", 0), 0u) << loc;
  // The 5 is the length of "?msg=". A bare "?msg=" with nothing after it yields "". Only '+' is
  // turned back into a space. Percent escapes stay as they are.
  std::string msg = loc.size() > page.size() + 5 ? loc.substr(page.size() + 5) : "";
  for (char& ch : msg) {
    if (ch == '+') ch = ' ';
  }
  return msg;
}

}  // namespace posting_test
