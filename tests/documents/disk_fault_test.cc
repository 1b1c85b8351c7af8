// A disk that fills or fails while the register prints: the cashier reads
// what happened in Russian, the log keeps SQLite's own words, and the repeat
// finishes from the receipt without printing it again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/settings.h"
#include "documents/fiscal.h"
#include "harness/fake_kkt.h"
#include "harness/faulty_disk.h"
#include "harness/harness.h"
#include "harness/process.h"
#include "harness/text.h"
#include "harness/wait.h"
#include "posting_fixture.h"

namespace {

using namespace posting_test;
using namespace std::chrono_literals;
using testing_zz::FakeKkt;
using testing_zz::FaultyDisk;
using testing_zz::has;

class DiskFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.author = srv_.addUser("cashier", std::string(kEveryDocRight) + ",cash");
    cashier_.signInAs(shop_.author);
    shop_.registerOn(fake_);
    // Polls slow enough for the disk to fail while the receipt prints.
    ASSERT_TRUE(setSetting(shop_.db(), 1, kKktPollSettingForTests, "20"));
    phone_ = shop_.goods("Телефон", 5000, 100000);
  }
  std::string log() { return testing_zz::readFile(srv_.dataDir() + "/zazaviruvuz.log"); }

  FaultyDisk disk_;  // before the server: its database opens on it
  FakeKkt fake_;
  TestServer srv_;
  Shop shop_{srv_};
  Client cashier_{srv_};
  int64_t phone_ = 0;
};

TEST_F(DiskFaultTest, TheCashierReadsTheDiskFaultInRussian) {
  struct Case {
    int code;
    const char* shown;
    const char* logged;
  };
  const Case cases[] = {
      {SQLITE_FULL, "диск заполнен", "database or disk is full"},
      {SQLITE_IOERR_WRITE, "ошибка чтения или записи диска", "disk I/O error"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shown);
    const int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
    const int sells = fake_.printed("sell");
    fake_.clearRecord();  // its polls are counted anew
    fake_.on("sell", FakeKkt::ready({{"fiscalReceiptNumber", 7}}).pending(100));
    Reply failed;
    std::thread posting([&] { failed = cashier_.post("/docs/" + std::to_string(sale) + "/post"); });
    // The call is written down before it goes out; the posting's own
    // commit comes after the receipt.
    ASSERT_TRUE(testing_zz::waitUntil([&] { return fake_.polls() > 0; }, 10s, 1ms));
    disk_.fail(k.code);
    posting.join();
    disk_.heal();
    EXPECT_GT(disk_.failures(), 0);

    EXPECT_EQ(failed.status, 400);
    EXPECT_TRUE(has(failed.body, "Чек №7 пробит, но документ не записан")) << failed.body;
    EXPECT_TRUE(has(failed.body, k.shown)) << failed.body;
    EXPECT_FALSE(has(failed.body, k.logged)) << failed.body;
    EXPECT_TRUE(has(log(), k.logged));
    EXPECT_EQ(shop_.state(sale), "draft");

    fake_.on("sell", FakeKkt::ready({{"fiscalReceiptNumber", 8}}));
    EXPECT_EQ(messageOf(cashier_.post("/docs/" + std::to_string(sale) + "/post"), sale), "");
    EXPECT_EQ(shop_.state(sale), "posted");
    EXPECT_EQ(shop_.text("SELECT json_extract(fiscal, '$.fiscalReceiptNumber') FROM documents WHERE id = ?", {sale}),
              "7");
    EXPECT_EQ(fake_.printed("sell"), sells + 1) << "printed twice";
  }
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM register_calls WHERE state IN ('out', 'printed')"), 0);
}

}  // namespace
