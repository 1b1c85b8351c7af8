// The real program killed with SIGKILL while the register holds its task,
// then started again on the same data folder: the record of the call
// outlives the program, and the next attempt finishes the operation from
// what the driver says of that task instead of printing it again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "core/session_token.h"
#include "core/settings.h"
#include "harness/fake_kkt.h"
#include "harness/harness.h"
#include "harness/process.h"

namespace {

using namespace testing_zz;
using namespace std::chrono_literals;

// No browser may open on this machine.
const std::vector<std::string> kWithoutBrowser = {"PATH=/nonexistent", "DISPLAY=", "WAYLAND_DISPLAY="};
constexpr const char* kCashierToken = "register-restart-session";

// The program on a data folder, answering on a port of its own.
class Running {
 public:
  explicit Running(const std::string& dir)
      : port_(freePort()),
        child_(ZZ_BINARY, {"-nobrowser", "-data", dir, "-addr", "127.0.0.1:" + std::to_string(port_)},
               kWithoutBrowser) {}
  Running(const Running&) = delete;
  ~Running() {
    if (child_.running()) {
      child_.signal(SIGTERM);
      child_.wait(30s);
    }
  }

  // Its own sign-in page, not the one that answers while the database is
  // upgraded.
  bool started() {
    return waitUntil(
        [&] {
          auto r = client(2s).Get("/login");
          return r && r->status == 200;
        },
        30s, 50ms);
  }
  // The answer to the cashier's form; nullopt when the program gave none.
  std::optional<httplib::Response> post(const std::string& path, const std::string& form = "") {
    auto r = client(60s).Post(path, {{"Cookie", std::string("zazaviruvuz=") + kCashierToken}}, form,
                              "application/x-www-form-urlencoded");
    if (!r) return std::nullopt;
    return *r;
  }
  void kill() {
    child_.signal(SIGKILL);
    child_.wait(10s);
  }
  std::string stderrText() { return child_.stderrText(); }

 private:
  httplib::Client client(std::chrono::seconds readLimit) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(scaled(2s));
    c.set_read_timeout(scaled(readLimit));
    return c;
  }

  int port_;
  Child child_;
};

// A shop with the register on, a cashier signed in and a draft sale of one
// phone, on a folder of its own; its database is opened only while no
// program runs.
class RestartShop {
 public:
  explicit RestartShop(const FakeKkt& fake) {
    const int64_t role =
        exec("INSERT INTO roles(tenant_id, name, perms) VALUES (1, 'r', 'sale,return,cancel_posted,cash')");
    const int64_t user =
        exec("INSERT INTO users(tenant_id, point_id, login, name, pass_hash, role_id) VALUES (1, 1, 'u', 'u', '', ?)",
             {role});
    exec("INSERT INTO sessions(token, user_id) VALUES (?, ?)", {sessionDigest(kCashierToken), user});
    const int64_t phone =
        exec("INSERT INTO goods(uuid, tenant_id, name, qty, price) VALUES ('g', 1, 'Телефон', 5000, 100000)");
    exec("INSERT INTO lots(tenant_id, goods_id, qty, qty_left) VALUES (1, ?, 5000, 5000)", {phone});
    sale = exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, user_id, sum, settlement) "
        "VALUES ('d', 1, 1, 'sale', 1, '2024-05-01', ?, 100000, 'cash')",
        {user});
    exec(
        "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
        "VALUES (?, ?, 1000, 0, 100000, 100000, 1)",
        {sale, phone});
    // Slow polls leave the kill time to come while the task is out; a poll
    // answered "ready" ends the wait at once.
    for (auto [key, value] : {std::pair<std::string, std::string>{"kkt_mode", "atol"},
                              {"kkt_url", fake.url()},
                              {"kkt_test_poll_ms", "100"}}) {
      EXPECT_TRUE(setSetting(db(), 1, key, value));
    }
    close();
  }

  const std::string& dir() const { return dir_.path(); }
  int64_t exec(const std::string& sql, db::Args args = {}) {
    auto r = db().exec(sql, std::move(args));
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? r->lastInsertId : 0;
  }
  std::string text(const std::string& sql, db::Args args = {}) {
    auto row = db().queryRow(sql, std::move(args));
    EXPECT_TRUE(row) << sql << ": " << row.error();
    return row && *row ? (**row).s(0) : "";
  }
  void close() { db_.reset(); }

  int64_t sale = 0;

 private:
  db::DB& db() {
    if (!db_) {
      auto opened = db::DB::open(dir_.path() + "/point.db");
      if (!opened) throw std::runtime_error(opened.error());
      db_ = std::move(*opened);
      if (Status st = db_->migrate(); !st) throw std::runtime_error(st.error());
      if (Status st = db_->seed(); !st) throw std::runtime_error(st.error());
    }
    return *db_;
  }

  TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

int64_t sentOf(const FakeKkt& fake, const std::string& type) {
  int64_t n = 0;
  for (const std::string& t : fake.types()) n += t == type;
  return n;
}

TEST(RegisterRestart, AnOperationKilledWhileItsTaskIsOutIsFinishedFromItsRecord) {
  struct Case {
    const char* name;
    const char* task;
    const char* action;  // the operation's audit row
    std::function<void(RestartShop&, Running&)> before;
    std::function<std::string(RestartShop&)> path;
    std::string form;
    std::function<std::string(RestartShop&)> landing;  // where the finished operation answers
    std::function<void(RestartShop&)> written;
    // After the restart, before the repeat: what another cashier is told
    // meanwhile, and the task that must not go out for it.
    std::function<std::string(RestartShop&)> meanwhilePath = {};
    std::string meanwhileTold = {};
    const char* meanwhileTask = nullptr;
  };
  auto docPath = [](RestartShop& s) { return "/docs/" + std::to_string(s.sale); };
  FakeKkt fake;
  const std::vector<Case> cases = {
      {"sale", "sell", "doc_post", [](RestartShop&, Running&) {}, [&](RestartShop& s) { return docPath(s) + "/post"; },
       "", docPath,
       [](RestartShop& s) {
         EXPECT_EQ(s.text("SELECT state FROM documents WHERE id = ?", {s.sale}), "posted");
         EXPECT_EQ(s.text("SELECT json_extract(fiscal, '$.fiscalReceiptNumber') FROM documents WHERE id = ?", {s.sale}),
                   "9");
         EXPECT_EQ(s.text("SELECT group_concat(sum) FROM payments WHERE doc_id = ?", {s.sale}), "100000");
         EXPECT_EQ(s.text("SELECT qty FROM goods"), "4000");
       },
       // The receipt is printed before any Z report: no close goes first.
       [](RestartShop&) { return std::string("/cash/close"); }, "чек+по+документу+№1+ушёл+в+кассу", "closeShift"},
      {"cancel", "sellReturn", "doc_cancel",
       [&](RestartShop& s, Running& p) {
         fake.on("sell", FakeKkt::ready({{"fiscalReceiptNumber", 7}}));
         auto posted = p.post(docPath(s) + "/post");
         ASSERT_TRUE(posted);
         ASSERT_EQ(posted->get_header_value("Location"), docPath(s)) << posted->body;
       },
       [&](RestartShop& s) { return docPath(s) + "/cancel"; }, "", docPath,
       [](RestartShop& s) {
         EXPECT_EQ(s.text("SELECT state FROM documents WHERE id = ?", {s.sale}), "canceled");
         EXPECT_EQ(s.text("SELECT count(*) FROM payments WHERE doc_id = ?", {s.sale}), "0");
         EXPECT_EQ(s.text("SELECT qty FROM goods"), "5000");
       }},
      {"deposit", "cashIn", "cash_in", [](RestartShop&, Running&) {},
       [](RestartShop&) { return std::string("/cash/op"); }, "kind=in&sum=777",
       [](RestartShop&) { return std::string("/cash"); },
       [](RestartShop& s) {
         EXPECT_EQ(s.text("SELECT group_concat(sum) FROM payments WHERE kind = 'cash_in'"), "77700");
       }},
      {"close", "closeShift", "shift_close",
       [](RestartShop&, Running& p) {
         auto opened = p.post("/cash/open", "cash_start=");
         ASSERT_TRUE(opened);
         ASSERT_EQ(opened->get_header_value("Location"), "/cash") << opened->body;
       },
       [](RestartShop&) { return std::string("/cash/close"); },
       "cash_fact=", [](RestartShop& s) { return "/cash/shifts/" + s.text("SELECT max(id) FROM shifts"); },
       [](RestartShop& s) {
         EXPECT_EQ(s.text("SELECT count(*) FROM shifts WHERE closed_at IS NULL"), "0");
         EXPECT_EQ(s.text("SELECT count(*) FROM audit WHERE action = 'shift_close'"), "1");
         EXPECT_EQ(s.text("SELECT state FROM documents WHERE id = ?", {s.sale}), "draft");
       },
       // The Z report may be out: no receipt goes before the close is done.
       [&](RestartShop& s) { return docPath(s) + "/post"; }, "закрывается", "sell"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RestartShop shop(fake);
    fake.clearRecord();
    {
      Running first(shop.dir());
      ASSERT_TRUE(first.started()) << first.stderrText();
      k.before(shop, first);
      fake.on(k.task, FakeKkt::neverReady());
      std::thread lost([&] { EXPECT_FALSE(first.post(k.path(shop), k.form)) << "answered before the kill"; });
      const bool out = waitUntil([&] { return sentOf(fake, k.task) == 1; }, 20s);
      first.kill();
      lost.join();
      ASSERT_TRUE(out) << first.stderrText();
    }
    // The kill left the call going out, and nothing of its operation.
    EXPECT_EQ(shop.text("SELECT group_concat(state) FROM register_calls WHERE state <> 'done'"), "out");
    EXPECT_EQ(shop.text("SELECT count(*) FROM audit WHERE action = ?", {k.action}), "0");
    const std::string landing = k.landing(shop);
    shop.close();

    // Meanwhile the register printed it.
    fake.resolve(k.task, FakeKkt::ready({{"fiscalReceiptNumber", 9}, {"shiftNumber", 4}}));
    {
      Running second(shop.dir());
      ASSERT_TRUE(second.started()) << second.stderrText();
      if (k.meanwhilePath) {
        auto told = second.post(k.meanwhilePath(shop));
        ASSERT_TRUE(told) << second.stderrText();
        EXPECT_NE(told->get_header_value("Location").find(k.meanwhileTold), std::string::npos)
            << told->get_header_value("Location");
        EXPECT_EQ(sentOf(fake, k.meanwhileTask), 0);
      }
      auto again = second.post(k.path(shop), k.form);
      ASSERT_TRUE(again) << second.stderrText();
      EXPECT_EQ(again->status, 302) << again->body;
      EXPECT_EQ(again->get_header_value("Location"), landing) << again->body;
      EXPECT_EQ(sentOf(fake, k.task), 1) << "printed again";
    }
    k.written(shop);
    EXPECT_EQ(shop.text("SELECT count(*) FROM register_calls WHERE state IN ('out', 'printed')"), "0");
  }
}

// Killed while the register's own Z report of its expired shift is out, or
// while the receipt after it is: the record of that Z report outlives the
// program, and the repeat closes the books' shift with it once.
TEST(RegisterRestart, AKillInTheShiftRecoveryLeavesTheBooksShiftToItsZReport) {
  struct Case {
    const char* name;
    const char* held;  // the task out at the kill
    int sent;          // how many of them went out by then
  };
  const std::vector<Case> cases = {
      {"killed while its Z report is out", "closeShift", 1},
      // The sale before, the receipt refused for the shift, its retry.
      {"killed while the receipt after the Z report is out", "sell", 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeKkt fake;
    RestartShop shop(fake);
    const int64_t second = shop.exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, user_id, sum, settlement) "
        "SELECT 'd2', tenant_id, point_id, dtype, 2, ddate, user_id, sum, settlement FROM documents WHERE id = ?",
        {shop.sale});
    shop.exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
              "SELECT ?, goods_id, qty, purchase, retail, base_price, sort FROM document_lines WHERE doc_id = ?",
              {second, shop.sale});
    const std::string postSecond = "/docs/" + std::to_string(second) + "/post";
    shop.close();
    {
      Running first(shop.dir());
      ASSERT_TRUE(first.started()) << first.stderrText();
      auto posted = first.post("/docs/" + std::to_string(shop.sale) + "/post");
      ASSERT_TRUE(posted);
      ASSERT_EQ(posted->get_header_value("Location"), "/docs/" + std::to_string(shop.sale)) << posted->body;
      fake.expireShift();
      if (std::string(k.held) == "sell") {
        fake.on("sell", FakeKkt::ready(), FakeKkt::neverReady());
      } else {
        fake.on(k.held, FakeKkt::neverReady());
      }
      std::thread lost([&] { EXPECT_FALSE(first.post(postSecond)) << "answered before the kill"; });
      const bool out = waitUntil([&] { return sentOf(fake, k.held) == k.sent; }, 20s);
      first.kill();
      lost.join();
      ASSERT_TRUE(out) << first.stderrText();
    }
    // Meanwhile the register did it.
    fake.resolve(k.held, FakeKkt::ready());
    fake.on("sell", FakeKkt::ready());
    fake.on("closeShift", FakeKkt::ready());
    {
      Running again(shop.dir());
      ASSERT_TRUE(again.started()) << again.stderrText();
      auto repeated = again.post(postSecond);
      ASSERT_TRUE(repeated) << again.stderrText();
      const std::string said = repeated->get_header_value("Location");
      EXPECT_NE(said.find("/docs/" + std::to_string(second) + "?msg="), std::string::npos) << said << repeated->body;
      EXPECT_NE(said.find("24"), std::string::npos) << said;
      auto closed = again.post("/cash/close", "cash_fact=");
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->get_header_value("Location").rfind("/cash/shifts/", 0), 0u) << closed->body;
    }
    EXPECT_EQ(fake.printed("sell"), 2);
    EXPECT_EQ(fake.printed("closeShift"), 2);
    // Each closed shift of the books holds what its Z report counted.
    std::string reports;
    for (const FakeKkt::RegisterShift& z : fake.zReports()) reports += std::to_string(z.net()) + ",";
    EXPECT_EQ(reports, "100000,100000,");
    EXPECT_EQ(shop.text("SELECT group_concat(t, ',') || ',' FROM (SELECT (SELECT coalesce(sum(p.sum), 0) FROM "
                        "payments p WHERE p.shift_id = s.id) AS t FROM shifts s WHERE s.closed_at IS NOT NULL "
                        "ORDER BY s.id)"),
              reports);
    EXPECT_EQ(shop.text("SELECT state FROM documents WHERE id = ?", {second}), "posted");
    EXPECT_EQ(shop.text("SELECT count(*) FROM register_calls WHERE state IN ('out', 'printed')"), "0");
  }
}

}  // namespace
