// The real program killed with SIGKILL in the middle of a burst of postings.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "core/session_token.h"
#include "harness/harness.h"
#include "harness/process.h"

namespace {

using namespace testing_zz;
using namespace std::chrono_literals;

// Passed as the child's environment alongside -nobrowser, so the program finds no executable on
// PATH and no display to open a browser on.
const std::vector<std::string> kWithoutBrowser = {"PATH=/nonexistent", "DISPLAY=", "WAYLAND_DISPLAY="};

constexpr int kGoods = 4;
constexpr int kDrafts = 400;
// Quantities are in thousandths, so one unit is 1000 and the opening is a thousand units.
constexpr int64_t kOpening = 1000000;  // a thousand units each, all in one lot
// The session row stores sessionDigest of this token, while the clients send the token itself in
// the cookie.
constexpr const char* kToken = "crash-test-session";

// A shop with goods in stock and drafts of sales and supplies, one unit
// each; returns the draft ids.
std::vector<int64_t> prepare(const std::string& dir) {
  // Builds the database file before the program starts. Any failure throws, which ends the test
  // before the child is launched.
  auto opened = db::DB::open(dir + "/point.db");
  if (!opened) throw std::runtime_error(opened.error());
  db::DB& db = **opened;
  if (Status st = db.migrate(); !st) throw std::runtime_error(st.error());
  if (Status st = db.seed(); !st) throw std::runtime_error(st.error());
  // Throws with the SQL text on failure, otherwise returns the new row id.
  auto must = [&](const std::string& sql, db::Args args = {}) {
    auto r = db.exec(sql, std::move(args));
    if (!r) throw std::runtime_error(sql + ": " + r.error());
    return r->lastInsertId;
  };
  // The user needs both rights, since the drafts are sales and supplies.
  int64_t role = must("INSERT INTO roles(tenant_id, name, perms) VALUES (1, 'r', 'sale,supply')");
  int64_t user = must(
      "INSERT INTO users(tenant_id, point_id, login, name, pass_hash, role_id) VALUES (1, 1, 'u', "
      "'u', '', ?)",
      {role});
  must("INSERT INTO sessions(token, user_id) VALUES (?, ?)", {sessionDigest(kToken), user});
  int64_t supplier = must(
      "INSERT INTO persons(uuid, tenant_id, kind, short_name) VALUES ('sup', 1, 'org', 'ООО')");
  std::vector<int64_t> goods;
  // Each goods item's whole opening stock sits in a single lot with nothing used. The stock check
  // at the end starts from kOpening.
  for (int g = 0; g < kGoods; ++g) {
    int64_t id = must(
        "INSERT INTO goods(uuid, tenant_id, name, qty, price) VALUES (lower(hex(randomblob(16))), 1, "
        "?, ?, 10000)",
        {"Товар " + std::to_string(g), kOpening});
    must("INSERT INTO lots(tenant_id, goods_id, qty, qty_left) VALUES (1, ?, ?, ?)",
         {id, kOpening, kOpening});
    goods.push_back(id);
  }
  std::vector<int64_t> drafts;
  for (int i = 0; i < kDrafts; ++i) {
    // Every third draft is a supply (i = 0, 3, 6, ...), giving 134 supplies and 266 sales among
    // the 400. Sales have no person.
    bool supply = i % 3 == 0;
    int64_t id = must(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, user_id, person_id, "
        "sum, sum_purchase, settlement) VALUES (lower(hex(randomblob(16))), 1, 1, ?, ?, "
        "'2024-05-01', ?, ?, 10000, 5000, 'cash')",
        {supply ? "supply" : "sale", i + 1, user, supply ? db::Arg(supplier) : db::Arg(nullptr)});
    // Two lines on different goods, so a half posting would show.
    for (int k = 0; k < 2; ++k) {
      // Goods (i + k) % 4 makes the two lines differ, each of one unit. A supply posting must
      // therefore create two lots.
      must("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, sort) "
           "VALUES (?, ?, 1000, 2500, 5000, ?)",
           {id, goods[(i + k) % kGoods], k + 1});
    }
    drafts.push_back(id);
  }
  // Closed before the program opens the same file, so nothing in the test holds it during the
  // burst.
  db.close();
  return drafts;
}

TEST(PostingCrash, KilledMidBurstKeepsEveryAcknowledgedPostingWhole) {
  TempDir dir;
  std::vector<int64_t> drafts = prepare(dir.path());
  int port = freePort();
  Child child(ZZ_BINARY,
              {"-nobrowser", "-data", dir.path(), "-addr", "127.0.0.1:" + std::to_string(port)},
              kWithoutBrowser);
  // Requests start only after the program's log contains the given text.
  ASSERT_TRUE(waitForText(dir.path() + "/zazaviruvuz.log", "(данные: "));

  std::mutex mu;
  std::condition_variable enough;
  std::set<int64_t> acknowledged;  // guarded by mu
  std::atomic<bool> stop{false};
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t takes drafts t, t+4, t+8, ..., so no draft is posted by two threads.
    threads.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_read_timeout(scaled(30s));
      httplib::Headers h = {{"Cookie", std::string("zazaviruvuz=") + kToken}};
      // stop is checked before each request. Threads also leave on the first request that gets no
      // reply.
      for (size_t i = t; i < drafts.size() && !stop; i += kThreads) {
        std::string page = "/docs/" + std::to_string(drafts[i]);
        auto r = c.Post(page + "/post", h, "", "application/x-www-form-urlencoded");
        if (!r) return;  // the program is gone
        // Only a redirect to the bare document page counts as acknowledged. A redirect carrying a
        // message, or any other status, does not.
        if (r->status == 302 && r->get_header_value("Location") == page) {
          std::lock_guard lock(mu);
          acknowledged.insert(drafts[i]);
          enough.notify_all();
        }
      }
    });
  }
  {
    std::unique_lock lock(mu);
    // The predicate keeps spurious wakeups from ending the wait. The program is killed only after
    // at least 60 postings were acknowledged, or the test fails with the child's stderr.
    ASSERT_TRUE(enough.wait_for(lock, scaled(60s), [&] { return acknowledged.size() >= 60; }))
        << child.stderrText();
  }
  // SIGKILL gives the program no chance to finish or clean up. Whatever is in the file is what a
  // crash leaves.
  child.signal(SIGKILL);
  ASSERT_TRUE(child.wait(10s).has_value());
  // Set after the kill, so threads still mid-request exit on the failed reply and the joins
  // finish.
  stop = true;
  for (auto& th : threads) th.join();

  // Reopening the file the killed program left behind and running integrity_check shows the
  // database itself survived.
  auto opened = db::DB::open(dir.path() + "/point.db");
  ASSERT_TRUE(opened) << opened.error();
  db::DB& db = **opened;
  auto check = db.queryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check);
  EXPECT_EQ((*check)->s(0), "ok");

  // The threads are joined, but acknowledged is still read under its mutex.
  std::lock_guard lock(mu);
  int64_t posted = 0;
  for (int64_t id : drafts) {
    SCOPED_TRACE(id);
    // Columns: state, payments, doc_post audit rows, outbox rows by uuid, lots created by the
    // document, and type.
    auto row = db.queryRow(
        "SELECT state, (SELECT count(*) FROM payments WHERE doc_id = d.id), "
        "(SELECT count(*) FROM audit WHERE action = 'doc_post' AND ref = CAST(d.id AS TEXT)), "
        "(SELECT count(*) FROM outbox WHERE row_uuid = d.uuid), "
        "(SELECT count(*) FROM lots WHERE doc_id = d.id), dtype FROM documents d WHERE id = ?",
        {id});
    ASSERT_TRUE(row && *row);
    const db::Row& r = **row;
    const bool isPosted = r.s(0) == "posted";
    // An unacknowledged draft may still be posted, since the commit can land before the reply is
    // lost. Only the reverse is an error.
    if (acknowledged.count(id)) {
      EXPECT_TRUE(isPosted);
    }
    if (!isPosted) {
      EXPECT_EQ(r.s(0), "draft");
    }
    const bool supply = r.s(5) == "supply";
    // Whole or nothing: payment, audit, change log and lots with the state.
    EXPECT_EQ(r.i(1), isPosted ? 1 : 0);
    EXPECT_EQ(r.i(2), isPosted ? 1 : 0);
    EXPECT_EQ(r.i(3), isPosted ? 1 : 0);
    EXPECT_EQ(r.i(4), isPosted && supply ? 2 : 0);
    posted += isPosted;
  }
  EXPECT_GE(posted, static_cast<int64_t>(acknowledged.size()));

  // Every goods item's stock is its opening plus the posted movements, and
  // all of it is in lots.
  auto rows = db.query(
      "SELECT g.id, g.qty, "
      "(SELECT coalesce(sum(CASE d.dtype WHEN 'supply' THEN l.qty ELSE -l.qty END), 0) "
      " FROM document_lines l JOIN documents d ON d.id = l.doc_id "
      " WHERE l.goods_id = g.id AND d.state = 'posted'), "
      "(SELECT sum(qty_left) FROM lots WHERE goods_id = g.id) "
      "FROM goods g");
  // Per goods item: recorded qty, the signed sum of posted line quantities (supplies add, sales
  // subtract), and the total left in its lots.
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), static_cast<size_t>(kGoods));
  for (const db::Row& r : *rows) {
    // For example, one posted supply line and two posted sale lines give 1000000 + 1000 - 2000 =
    // 999000.
    EXPECT_EQ(r.i(1), kOpening + r.i(2)) << "goods " << r.i(0);
    EXPECT_EQ(r.i(1), r.i(3)) << "goods " << r.i(0);
  }
}

}  // namespace
