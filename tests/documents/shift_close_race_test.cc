// Payments that arrive while the cash shift closes: each belongs to exactly
// one shift, and that shift's close counts it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness/fake_kkt.h"
#include "harness/harness.h"
#include "harness/wait.h"
#include "posting_fixture.h"

namespace {

using namespace posting_test;
using testing_zz::FakeKkt;

// Clients that post cash sales and supplies and make deposits and
// withdrawals, each this many operations in turn, while one more closes the
// shift again and again.
constexpr int kClients = 3;
constexpr int kOpsPerClient = 24;
constexpr int kMaxCloseAttempts = 200;

constexpr int64_t kSalePrice = 150000;
constexpr int64_t kSupplyPrice = 70000;

class ShiftCloseRaceTest : public ::testing::Test {
 protected:
  TestServer srv_;
  Shop shop_{srv_};
};

TEST_F(ShiftCloseRaceTest, EveryPaymentIsCountedByTheCloseOfItsShift) {
  FakeKkt fake;
  shop_.registerOn(fake);
  // A Z report that takes a while keeps each close going while payments
  // arrive; receipts and cash tasks answer at once.
  fake.on("closeShift", FakeKkt::ready().slow(std::chrono::milliseconds(60)));
  const int64_t cashier = srv_.addUser("cashier", std::string(kEveryDocRight) + ",cash");
  shop_.author = cashier;
  const int64_t supplier = shop_.person("org", "ООО Поставщик", "", "", 0);
  const int64_t phone = shop_.goods("Телефон", 1000000, kSalePrice);

  std::vector<std::vector<int64_t>> drafts(kClients);
  for (auto& mine : drafts) {
    for (int i = 0; i < kOpsPerClient; ++i) {
      if (i % 4 == 0) mine.push_back(shop_.draft("sale", {{phone, 1000, 0, kSalePrice}}));
      if (i % 4 == 1) {
        mine.push_back(shop_.draft("supply", {{phone, 1000, kSupplyPrice, kSalePrice}}, "cash", supplier));
      }
    }
  }

  std::atomic<int> running{kClients};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(srv_);
      client.signInAs(cashier);
      size_t next = 0;
      for (int i = 0; i < kOpsPerClient; ++i) {
        if (i % 4 < 2) {
          const int64_t doc = drafts[c][next++];
          EXPECT_EQ(messageOf(client.post("/docs/" + std::to_string(doc) + "/post"), doc), "");
        } else {
          Reply r = client.post("/cash/op", {{"kind", i % 4 == 2 ? "in" : "out"},
                                             {"sum", i % 4 == 2 ? "100,50" : "33,10"}});
          EXPECT_EQ(r.location(), "/cash");
        }
      }
      --running;
    });
  }
  int closes = 0;
  {
    Client closer(srv_);
    closer.signInAs(cashier);
    for (int attempt = 0; attempt < kMaxCloseAttempts; ++attempt) {
      // Each close waits for a shift to be open again, or for the clients to end.
      EXPECT_TRUE(testing_zz::waitUntil([&] { return running == 0 || shop_.openShift() > 0; },
                                        std::chrono::seconds(20)));
      if (running == 0) break;
      Reply r = closer.post("/cash/close", {{"cash_fact", ""}});
      if (r.location().rfind("/cash/shifts/", 0) == 0) {
        ++closes;
      } else {
        EXPECT_EQ(r.location().rfind("/cash?msg=", 0), 0u) << r.location();  // none open just now
      }
    }
  }
  for (auto& t : clients) t.join();
  ASSERT_GE(closes, 2) << "the closes did not meet the payments";

  const int64_t ops = kClients * kOpsPerClient;
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM payments"), ops);
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM payments p WHERE NOT EXISTS "
                         "(SELECT 1 FROM shifts s WHERE s.id = p.shift_id)"),
            0);
  EXPECT_LE(shop_.scalar("SELECT count(*) FROM shifts WHERE closed_at IS NULL"), 1);

  // Every closed shift ends with its start plus its cash payments, and the
  // next one starts where it ended.
  auto shifts = srv_.db().query(
      "SELECT s.id, s.cash_start, s.cash_end, s.closed_at IS NOT NULL, "
      "(SELECT coalesce(sum(p.sum), 0) FROM payments p WHERE p.shift_id = s.id "
      "AND p.ptype IN ('in_cash', 'out_cash')) FROM shifts s ORDER BY s.id");
  ASSERT_TRUE(shifts) << shifts.error();
  int64_t books = 0;  // the cash by the books after the last shift seen
  int closed = 0;
  for (const db::Row& s : *shifts) {
    SCOPED_TRACE("shift " + std::to_string(s.i(0)));
    EXPECT_EQ(s.i(1), books) << "starts where the previous one ended";
    books = s.i(1) + s.i(4);
    if (s.i(3)) {
      ++closed;
      EXPECT_EQ(s.i(2), books) << "cash_end is the start plus the shift's cash payments";
    }
  }
  EXPECT_EQ(closed, closes);
  const int64_t perClient = kOpsPerClient / 4 * (kSalePrice - kSupplyPrice + 10050 - 3310);
  EXPECT_EQ(books, kClients * perClient) << "the chain of shifts holds every cash payment";
  EXPECT_EQ(shop_.scalar("SELECT coalesce(sum(sum), 0) FROM payments WHERE ptype IN ('in_cash', 'out_cash')"),
            books);
}

}  // namespace
