// Two requests at once on the same document or the same stock.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness/fake_kkt.h"
#include "harness/harness.h"
#include "posting_fixture.h"

namespace {

using namespace posting_test;
using testing_zz::FakeKkt;
using Types = std::vector<std::string>;

class PostingRaceTest : public ::testing::Test {
 protected:
  // Every client signs in as the one clerk with every document right, so both racing requests pass
  // the same rights check.
  void SetUp() override { shop_.author = srv_.addUser("clerk", kEveryDocRight); }

  // Sends the same POST from two clients released together.
  std::vector<Reply> twice(const std::string& path) {
    // Each thread builds and signs in its own Client before the barrier, so only the POSTs
    // themselves race. Each thread writes only its own slot, and both are joined before the
    // replies are returned.
    std::vector<Reply> replies(2);
    std::barrier start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        Client c(srv_);
        c.signInAs(shop_.author);
        start.arrive_and_wait();
        replies[i] = c.post(path);
      });
    }
    for (auto& t : threads) t.join();
    return replies;
  }

  TestServer srv_;
  Shop shop_{srv_};
};

// The message the losing request carries back while the other request's receipt is still being
// printed for the same document.
constexpr const char* kBusy = "Касса уже выполняет эту операцию — дождитесь её окончания";

TEST_F(PostingRaceTest, DoubleClickPostsOnceAndPrintsOnce) {
  FakeKkt fake;
  shop_.registerOn(fake);
  // A slow register keeps the first posting's transaction open while the
  // second request arrives.
  fake.on("sell", FakeKkt::ready({{"fiscalReceiptNumber", 1}}).slow(std::chrono::milliseconds(150)));
  const int64_t phone = shop_.goods("Телефон", 5000, 100000);
  // Three rounds on fresh drafts give the race more than one chance to land either way.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Cleared each round so that fake.types holds only this round's receipts.
    fake.clearRecord();
    int64_t sale = shop_.draft("sale", {{phone, 1000, 0, 100000}});
    const int64_t before = shop_.qty(phone);
    auto replies = twice("/docs/" + std::to_string(sale) + "/post");
    // The loser is told the register is doing it (while the receipt is
    // out) or that the document is posted (after it).
    int posted = 0;
    for (const Reply& r : replies) {
      // Only the winner is sent back to the document page itself. A redirect anywhere else must
      // carry the busy message.
      if (r.status == 302 && r.location() == "/docs/" + std::to_string(sale)) {
        ++posted;
      } else if (r.status == 302) {
        EXPECT_EQ(messageOf(r, sale), kBusy);
      } else {
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("документ уже проведён"), std::string::npos);
      }
    }
    // Exactly one of each: a winner, a stock drop of 1000, a payment, a sell receipt and a
    // doc_post audit row.
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(shop_.state(sale), "posted");
    EXPECT_EQ(shop_.qty(phone), before - 1000);
    EXPECT_EQ(shop_.payments(sale).size(), 1u);
    EXPECT_EQ(fake.types(), (Types{"sell"}));
    EXPECT_EQ(shop_.audits("doc_post", sale), 1);
  }
}

TEST_F(PostingRaceTest, DoubleCancelReversesOnceAndPrintsOneReverseReceipt) {
  FakeKkt fake;
  shop_.registerOn(fake);
  // The slow reverse receipt keeps the first cancel open while the second arrives.
  fake.on("sellReturn", FakeKkt::ready().slow(std::chrono::milliseconds(150)));
  const int64_t phone = shop_.goods("Телефон", 5000, 100000);
  int64_t sale = shop_.draft("sale", {{phone, 2000, 0, 100000}});
  Client c(srv_);
  c.signInAs(shop_.author);
  ASSERT_EQ(messageOf(c.post("/docs/" + std::to_string(sale) + "/post"), sale), "");
  // Cleared after the posting's sell receipt, so only receipts from the cancels are counted.
  fake.clearRecord();

  auto replies = twice("/docs/" + std::to_string(sale) + "/cancel");
  for (const Reply& r : replies) {
    const std::string said = messageOf(r, sale);
    // Either reply may be the plain redirect. Any message must be the busy one, never a second
    // reversal.
    if (!said.empty()) {
      EXPECT_EQ(said, kBusy);
    }
  }
  EXPECT_EQ(shop_.state(sale), "canceled");
  // The stock is back at 5000 once. A single lot means one cancel added its lot, where two
  // reversals would have left two.
  EXPECT_EQ(shop_.qty(phone), 5000);
  EXPECT_EQ(shop_.lots(phone).size(), 1u);
  EXPECT_EQ(fake.types(), (Types{"sellReturn"}));
  EXPECT_EQ(shop_.audits("doc_cancel", sale), 1);
}

TEST_F(PostingRaceTest, SaleOfTheLastUnitFromTwoClientsPostsOnce) {
  const int64_t phone = shop_.goods("Телефон", 1000, 100000);
  // One lot for the one unit, so the winning sale has a lot to drain.
  shop_.exec("INSERT INTO lots(tenant_id, goods_id, qty, qty_left) VALUES (1, ?, 1000, 1000)", {phone});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Reset on every round, because the previous round's winner sold the unit and drained its lot.
    shop_.exec("UPDATE goods SET qty = 1000 WHERE id = ?", {phone});
    shop_.exec("UPDATE lots SET qty_left = 1000 WHERE goods_id = ?", {phone});
    int64_t a = shop_.draft("sale", {{phone, 1000, 0, 100000}});
    int64_t b = shop_.draft("sale", {{phone, 1000, 0, 100000}});
    std::vector<std::string> messages(2);
    std::barrier start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        Client c(srv_);
        c.signInAs(shop_.author);
        int64_t doc = i == 0 ? a : b;
        start.arrive_and_wait();
        messages[i] = messageOf(c.post("/docs/" + std::to_string(doc) + "/post"), doc);
      });
    }
    for (auto& t : threads) t.join();
    int posted = (shop_.state(a) == "posted") + (shop_.state(b) == "posted");
    EXPECT_EQ(posted, 1);
    for (const std::string& m : messages) {
      if (!m.empty()) {
        // The loser reports 0 left, the stock after the winner's sale.
        EXPECT_EQ(m, "Не хватает остатка: Телефон (есть 0)");
      }
    }
    EXPECT_EQ(shop_.qty(phone), 0);
    EXPECT_EQ(shop_.lots(phone).at(0).left, 0);
  }
}

// A cancel of a draft deletes it, so the race can end deleted, posted, or posted and then
// cancelled.
TEST_F(PostingRaceTest, DraftDeletedAndPostedAtOnceEndsOneWay) {
  const int64_t phone = shop_.goods("Телефон", 5000, 100000);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const int64_t before = shop_.qty(phone);
    int64_t sale = shop_.draft("sale", {{phone, 1000, 0, 100000}});
    std::barrier start(2);
    std::thread poster([&] {
      Client c(srv_);
      c.signInAs(shop_.author);
      start.arrive_and_wait();
      c.post("/docs/" + std::to_string(sale) + "/post");
    });
    std::thread deleter([&] {
      Client c(srv_);
      c.signInAs(shop_.author);
      start.arrive_and_wait();
      c.post("/docs/" + std::to_string(sale) + "/cancel");
    });
    poster.join();
    deleter.join();
    // No row means the cancel deleted the draft before the posting could take it.
    int64_t rows = shop_.scalar("SELECT count(*) FROM documents WHERE id = ?", {sale});
    int64_t lines = shop_.scalar("SELECT count(*) FROM document_lines WHERE doc_id = ?", {sale});
    if (rows == 0) {
      // Deleted as a draft: nothing moved.
      EXPECT_EQ(lines, 0);
      EXPECT_EQ(shop_.qty(phone), before);
      EXPECT_TRUE(shop_.payments(sale).empty());
    } else {
      // Posted (and possibly cancelled after): the lines are all there and
      // the stock agrees with the state.
      EXPECT_EQ(lines, 1);
      std::string state = shop_.state(sale);
      // Whether the cancel came after the posting or never took effect, the stock must match the
      // state: 1000 lower only while posted.
      EXPECT_EQ(shop_.qty(phone), state == "posted" ? before - 1000 : before) << state;
    }
  }
}

}  // namespace
