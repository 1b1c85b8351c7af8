// The register is called at most once per posting, cancel, cash operation
// and close, whatever fails after it: a lost commit, a full disk, a program
// killed while the task was out.
#include "documents/register_calls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness/fake_kkt.h"
#include "harness/harness.h"
#include "harness/text.h"
#include "harness/wait.h"
#include "posting_fixture.h"

namespace {

using json = nlohmann::json;
using namespace posting_test;
using testing_zz::FakeKkt;
using testing_zz::has;
using Types = std::vector<std::string>;

constexpr const char* kDiskFull = "database or disk is full";

// The message of a refusal on the cash page.
std::string cashMessage(const Reply& r) {
  const std::string prefix = "/cash?msg=";
  std::string loc = r.location();
  EXPECT_EQ(loc.rfind(prefix, 0), 0u) << loc << r.body;
  std::string msg = loc.substr(std::min(loc.size(), prefix.size()));
  for (char& ch : msg) {
    if (ch == '+') ch = ' ';
  }
  return msg;
}

class RegisterCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.author = srv_.addUser("cashier", std::string(kEveryDocRight) + ",cash");
    cashier_.signInAs(shop_.author);
    shop_.registerOn(fake_);
    fake_.on("sell", FakeKkt::ready({{"fiscalReceiptNumber", 7}, {"shiftNumber", 3}}));
    fake_.on("sellReturn", FakeKkt::ready({{"fiscalReceiptNumber", 8}, {"shiftNumber", 3}}));
    phone_ = shop_.goods("Телефон", 5000, 100000);
  }

  Reply post(int64_t doc) { return cashier_.post("/docs/" + std::to_string(doc) + "/post"); }
  Reply cancel(int64_t doc) { return cashier_.post("/docs/" + std::to_string(doc) + "/cancel"); }
  int64_t postedSale() {
    const int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
    EXPECT_EQ(messageOf(post(sale), sale), "");
    fake_.clearRecord();
    return sale;
  }
  int64_t posts(const std::string& type) {
    int64_t n = 0;
    for (const std::string& t : fake_.types()) n += t == type;
    return n;
  }
  // The database rolls back the transaction that writes this audit row, as
  // on a full disk: every write before it was made, the commit fails.
  void loseCommitAt(const std::string& action) {
    shop_.exec("CREATE TRIGGER lost BEFORE INSERT ON audit WHEN NEW.action = '" + action +
               "' BEGIN SELECT RAISE(ROLLBACK, '" + kDiskFull + "'); END");
  }
  // The record of the call cannot be finished either.
  void freezeRecords() {
    shop_.exec("CREATE TRIGGER frozen BEFORE UPDATE ON register_calls BEGIN SELECT RAISE(ABORT, '" +
               std::string(kDiskFull) + "'); END");
  }
  void diskFreed() {
    shop_.exec("DROP TRIGGER IF EXISTS lost");
    shop_.exec("DROP TRIGGER IF EXISTS frozen");
  }
  std::string fiscal(int64_t doc) { return shop_.text("SELECT fiscal FROM documents WHERE id = ?", {doc}); }

  FakeKkt fake_;
  TestServer srv_;
  Shop shop_{srv_};
  Client cashier_{srv_};
  int64_t phone_ = 0;
};

TEST_F(RegisterCallsTest, EachOperationCallsTheRegisterOnceWhateverItsCommitDid) {
  struct Case {
    const char* name;
    const char* task;    // what the register is asked to print
    const char* action;  // the audit row whose transaction is lost
    std::function<int64_t()> prepare;
    std::function<Reply(int64_t)> run;
    const char* named;  // what the failed attempt's page says was printed
    std::function<void(int64_t)> written;
  };
  const std::vector<Case> cases = {
      {"sale", "sell", "doc_post", [&] { return shop_.draft("sale", {{phone_, 1000, 0, 100000}}); },
       [&](int64_t doc) { return post(doc); }, "Чек №7 · смена 3",
       [&](int64_t doc) {
         EXPECT_EQ(shop_.state(doc), "posted");
         EXPECT_EQ(json::parse(fiscal(doc)), (json{{"kind", "sell"}, {"fiscalReceiptNumber", 7}, {"shiftNumber", 3}}));
         EXPECT_EQ(shop_.payments(doc).size(), 1u);
       }},
      {"cancel", "sellReturn", "doc_cancel", [&] { return postedSale(); },
       [&](int64_t doc) { return cancel(doc); }, "Чек возврата №8 · смена 3",
       [&](int64_t doc) {
         EXPECT_EQ(shop_.state(doc), "canceled");
         EXPECT_TRUE(shop_.payments(doc).empty());
       }},
      {"deposit", "cashIn", "cash_in", [] { return int64_t{0}; },
       [&](int64_t) { return cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "777"}}); },
       "Внесение 777,00 ₽ принято кассой, но не записано",
       [&](int64_t) {
         EXPECT_EQ(shop_.scalar("SELECT count(*) FROM payments WHERE kind = 'cash_in' AND sum = 77700 "
                                "AND shift_id = (SELECT id FROM shifts WHERE closed_at IS NULL)"),
                   1);
       }},
      {"close", "closeShift", "shift_close",
       [&] {
         shop_.exec("INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at) "
                    "VALUES ('s-open', 1, 1, ?, '2024-05-01 09:00:00')",
                    {shop_.author});
         return shop_.openShift();
       },
       [&](int64_t) { return cashier_.post("/cash/close", {{"cash_fact", ""}}); }, "Z-отчёт напечатан, но смена",
       [&](int64_t shift) {
         EXPECT_EQ(shop_.text("SELECT closed_at IS NOT NULL FROM shifts WHERE id = ?", {shift}), "1");
         EXPECT_EQ(shop_.audits("shift_close", shift), 1);
       }},
  };
  for (const bool recordToo : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (recordToo ? ", the record's own write failing too" : ""));
      shop_.exec("DELETE FROM shifts");
      shop_.exec("DELETE FROM payments");
      shop_.exec("DELETE FROM audit");
      const int64_t id = k.prepare();
      fake_.clearRecord();
      loseCommitAt(k.action);
      if (recordToo) freezeRecords();

      Reply failed = k.run(id);
      EXPECT_EQ(failed.status, 400) << failed.location();
      EXPECT_TRUE(has(failed.body, k.named)) << failed.body;
      EXPECT_TRUE(has(failed.body, kDiskFull)) << failed.body;
      EXPECT_EQ(posts(k.task), 1);

      diskFreed();
      Reply again = k.run(id);
      EXPECT_EQ(again.status, 302) << again.body;
      EXPECT_EQ(posts(k.task), 1) << "printed again";
      k.written(id);
      // A third attempt is a new operation or none at all.
      EXPECT_EQ(shop_.scalar("SELECT count(*) FROM register_calls WHERE state IN ('out', 'printed')"), 0);
    }
  }
}

// Without its record a call would be sent blind: nothing goes out, and the
// page says nothing was printed.
TEST_F(RegisterCallsTest, NothingGoesOutWhenItsCallCannotBeWrittenDown) {
  // Its posting opened the shift the deposit and the close are of.
  const int64_t sold = postedSale();
  const int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
  shop_.exec(std::string("CREATE TRIGGER full BEFORE INSERT ON register_calls BEGIN SELECT RAISE(ABORT, '") +
             kDiskFull + "'); END");
  struct Case {
    const char* name;
    std::function<std::string()> run;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"sale", [&] { return messageOf(post(sale), sale); }, "Чек не пробит, документ не проведён: "},
      {"cancel", [&] { return messageOf(cancel(sold), sold); }, "Обратный чек не пробит, отмена не выполнена: "},
      {"deposit", [&] { return cashMessage(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "5"}})); },
       "Касса не вызвана на внесение: "},
      {"close", [&] { return cashMessage(cashier_.post("/cash/close", {{"cash_fact", ""}})); },
       "Касса не закрыла смену (Z-отчёт): "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string msg = k.run();
    EXPECT_EQ(msg.rfind(k.refusal, 0), 0u) << msg;
    EXPECT_TRUE(has(msg, kDiskFull)) << msg;
  }
  EXPECT_TRUE(fake_.types().empty());
  EXPECT_EQ(shop_.state(sale), "draft");
  EXPECT_EQ(shop_.state(sold), "posted");
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM payments WHERE doc_id IS NOT ?", {sold}), 0);
  EXPECT_EQ(shop_.payments(sold).size(), 1u);
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM shifts WHERE closed_at IS NULL"), 1);
}

// A program killed while the receipt was out leaves the record going out;
// here the driver took the task and gave no answer in time, which leaves
// the same. The next attempt asks the driver for the task by its uuid.
TEST_F(RegisterCallsTest, ACallLeftGoingOutIsFinishedFromWhatTheDriverSays) {
  struct Case {
    const char* name;
    std::function<void()> driver;  // what the driver makes of the task meanwhile
    const char* said;              // the cashier's answer on the call's page; nullptr: none asked
    int64_t sells;                 // receipts sent in all
    const char* fiscal;            // the stored answer's receipt number key, or "byCashier"
  };
  const std::vector<Case> cases = {
      {"the driver printed it", [&] { fake_.resolve("sell", FakeKkt::ready({{"fiscalReceiptNumber", 9}})); },
       nullptr, 1, "fiscalReceiptNumber"},
      {"the driver refused it", [&] { fake_.resolve("sell", FakeKkt::error(44, "Нет бумаги")); }, nullptr, 2,
       "fiscalReceiptNumber"},
      {"the driver lost it, the cashier finds it printed", [&] { fake_.forget(); }, "printed", 1, "byCashier"},
      {"the driver lost it, the cashier finds nothing", [&] { fake_.forget(); }, "none", 2,
       "fiscalReceiptNumber"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.clearRecord();
    // Polls answered with nothing the program can read: no outcome, and no
    // word that the driver holds the task either.
    fake_.on("sell", FakeKkt::ready().junk(1000));
    const int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
    const std::string lost = messageOf(post(sale), sale);
    EXPECT_EQ(lost.rfind("Касса не ответила, пробит ли чек", 0), 0u) << lost;
    EXPECT_EQ(shop_.state(sale), "draft");
    EXPECT_EQ(shop_.text("SELECT state FROM register_calls WHERE ref = ?", {sale}), "out");

    k.driver();
    fake_.on("sell", FakeKkt::ready({{"fiscalReceiptNumber", 10}}));
    Reply again = post(sale);
    if (k.said) {
      const int64_t call = shop_.scalar("SELECT id FROM register_calls WHERE ref = ?", {sale});
      const std::string page = "/cash/register/" + std::to_string(call);
      ASSERT_EQ(again.location(), page);
      EXPECT_EQ(shop_.state(sale), "draft");
      Reply shown = cashier_.get(page);
      EXPECT_TRUE(has(shown.body, "чек по документу «Продажа №")) << shown.body;
      EXPECT_TRUE(has(shown.body, "на 1 000,00 ₽")) << shown.body;
      Reply decided = cashier_.post(page, {{"said", k.said}});
      EXPECT_EQ(decided.location().rfind("/docs/" + std::to_string(sale) + "?msg=Отмечено", 0), 0u)
          << decided.location();
      // Decided once: the page no longer asks.
      EXPECT_FALSE(has(cashier_.get(page).body, "name=\"said\""));
      again = post(sale);
    }
    EXPECT_EQ(messageOf(again, sale), "");
    EXPECT_EQ(shop_.state(sale), "posted");
    EXPECT_EQ(posts("sell"), k.sells);
    EXPECT_TRUE(json::parse(fiscal(sale)).contains(k.fiscal)) << fiscal(sale);
    EXPECT_EQ(shop_.text("SELECT state FROM register_calls WHERE ref = ? ORDER BY id DESC", {sale}), "done");
  }
}

// The Z report counts what the register took, so the close waits for a
// receipt printed but not posted, and books a deposit taken but not booked.
TEST_F(RegisterCallsTest, TheCloseCountsWhatTheRegisterTookBeforeIt) {
  const int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
  loseCommitAt("doc_post");
  EXPECT_EQ(post(sale).status, 400);
  shop_.exec("DROP TRIGGER lost");
  // Its receipt is out: the draft is posted, never deleted.
  EXPECT_EQ(messageOf(cancel(sale), sale),
            "Чек по этому документу ушёл в кассу — проведите документ ещё раз, удалить его нельзя");
  const int64_t shift = shop_.openShift();
  ASSERT_GT(shift, 0);

  const std::string refused = cashMessage(cashier_.post("/cash/close", {{"cash_fact", ""}}));
  EXPECT_TRUE(has(refused, "чек по документу №" + shop_.text("SELECT number FROM documents WHERE id = ?", {sale})))
      << refused;
  EXPECT_EQ(posts("closeShift"), 0);
  EXPECT_EQ(messageOf(post(sale), sale), "");

  loseCommitAt("cash_in");
  EXPECT_EQ(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "500"}}).status, 400);
  shop_.exec("DROP TRIGGER lost");
  ASSERT_EQ(cashier_.post("/cash/close", {{"cash_fact", ""}}).location(), "/cash/shifts/" + std::to_string(shift));
  EXPECT_EQ(fake_.types(), (Types{"sell", "cashIn", "closeShift"}));
  EXPECT_EQ(shop_.payments(sale), (std::vector<Payment>{{"in_cash", 100000, shift, "doc"}}));
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM payments WHERE kind = 'cash_in' AND sum = 50000 AND shift_id = ?",
                         {shift}),
            1);
  EXPECT_EQ(shop_.scalar("SELECT cash_end FROM shifts WHERE id = ?", {shift}), 150000);
}

TEST_F(RegisterCallsTest, TheCallsPageIsForWhoMayDoTheOperation) {
  const int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
  auto left = [&](const std::string& what, int64_t ref, int64_t tenant) {
    return shop_.exec(
        "INSERT INTO register_calls(tenant_id, what, ref, request, uuids, sum, user_id) VALUES (?, ?, ?, "
        "'{\"type\": \"cashIn\"}', 'u', 100, ?)",
        {tenant, what, ref, shop_.author});
  };
  shop_.exec("INSERT INTO points(id, tenant_id, name) VALUES (2, 1, 'Вторая касса')");
  const int64_t shiftThere = shop_.exec(
      "INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at) VALUES ('s-2', 1, 2, ?, "
      "'2024-05-01 09:00:00')",
      {shop_.author});
  const int64_t deposit = left("cash_in", 1, 1);
  const int64_t receipt = left("post", sale, 1);
  const int64_t foreign = left("cash_in", 1, 2);
  const int64_t depositThere = left("cash_out", 2, 1);
  const int64_t closeThere = left("close", shiftThere, 1);
  Client seller(srv_);
  seller.signInAs(srv_.addUser("seller", "sale"));
  Client stranger(srv_);
  stranger.signInAs(srv_.addUser("stranger", "cash,supply"));
  // A cashier of the second point, with every right the first one has.
  Client neighbour(srv_);
  const int64_t neighbourID = srv_.addUser("neighbour", std::string(kEveryDocRight) + ",cash");
  shop_.exec("UPDATE users SET point_id = 2 WHERE id = ?", {neighbourID});
  neighbour.signInAs(neighbourID);

  struct Case {
    Client* who;
    int64_t call;
    int status;
  };
  for (const Case& k : {Case{&cashier_, deposit, 200}, Case{&seller, deposit, 403}, Case{&cashier_, foreign, 400},
                        Case{&stranger, receipt, 403}, Case{&neighbour, deposit, 403},
                        Case{&cashier_, depositThere, 403}, Case{&cashier_, closeThere, 403},
                        Case{&neighbour, closeThere, 200}, Case{&neighbour, depositThere, 200},
                        Case{&cashier_, receipt, 200}}) {
    const std::string page = "/cash/register/" + std::to_string(k.call);
    SCOPED_TRACE(page);
    EXPECT_EQ(k.who->get(page).status, k.status);
    Reply decided = k.who->post(page, {{"said", "none"}});
    EXPECT_EQ(decided.status, k.status == 200 ? 302 : k.status);
  }
  EXPECT_EQ(shop_.text("SELECT group_concat(state) FROM (SELECT state FROM register_calls ORDER BY id)"),
            "dropped,dropped,out,dropped,dropped");
}


// A register that holds a task (paper out, cover open) answers "wait" to
// every poll: the program waits for it, and nobody is asked to say it did
// not print.
TEST_F(RegisterCallsTest, ATaskTheRegisterHoldsIsNeitherSentAgainNorLeftToTheCashier) {
  struct Case {
    const char* name;
    const char* task;
    std::function<int64_t()> prepare;
    std::function<Reply(int64_t)> run;
    std::function<std::string(int64_t)> landing;  // where the finished operation answers
  };
  auto docPage = [](int64_t doc) { return "/docs/" + std::to_string(doc); };
  auto cashOp = [&](const char* kind) {
    return [this, kind](int64_t) { return cashier_.post("/cash/op", {{"kind", kind}, {"sum", "204"}}); };
  };
  const std::vector<Case> cases = {
      {"sale", "sell", [&] { return shop_.draft("sale", {{phone_, 1000, 0, 20400}}); },
       [&](int64_t doc) { return post(doc); }, docPage},
      {"cancel", "sellReturn", [&] { return postedSale(); }, [&](int64_t doc) { return cancel(doc); }, docPage},
      {"deposit", "cashIn", [] { return int64_t{0}; }, cashOp("in"), [](int64_t) { return std::string("/cash"); }},
      {"withdrawal", "cashOut", [] { return int64_t{0}; }, cashOp("out"),
       [](int64_t) { return std::string("/cash"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t id = k.prepare();
    const int before = fake_.printed(k.task);
    fake_.on(k.task, FakeKkt::ready({{"fiscalReceiptNumber", 11}}).held());
    // No answer in time, and the driver says it holds the task.
    Reply first = k.run(id);
    const int64_t call = shop_.scalar("SELECT max(id) FROM register_calls");
    ASSERT_EQ(shop_.text("SELECT state FROM register_calls WHERE id = ?", {call}), "out");
    const std::string page = "/cash/register/" + std::to_string(call);
    EXPECT_EQ(first.location(), page) << first.body;

    // The repeat asks the driver, which holds the task still.
    EXPECT_EQ(k.run(id).location(), page);
    Reply shown = cashier_.get(page);
    EXPECT_TRUE(has(shown.body, "касса ещё выполняет его")) << shown.body;
    EXPECT_FALSE(has(shown.body, "name=\"said\"")) << shown.body;
    // A cashier's answer sent anyway is not taken.
    EXPECT_EQ(cashier_.post(page, {{"said", "none"}}).location(), page);
    EXPECT_EQ(shop_.text("SELECT state FROM register_calls WHERE id = ?", {call}), "out");
    EXPECT_EQ(fake_.printed(k.task), before);

    fake_.release();
    Reply again = k.run(id);
    EXPECT_EQ(again.location(), k.landing(id)) << again.body;
    EXPECT_EQ(fake_.printed(k.task), before + 1) << "one paper";
    EXPECT_EQ(shop_.text("SELECT state FROM register_calls WHERE id = ?", {call}), "done");
    fake_.on(k.task, FakeKkt::ready({{"fiscalReceiptNumber", 12}}));
  }
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM payments WHERE kind = 'cash_in' AND sum = 20400"), 1);
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM payments WHERE kind = 'cash_out' AND sum = -20400"), 1);
}

// A deposit printed but not booked is booked by the next cash operation or
// close of its point; the cashier told to repeat it is told it is booked.
TEST_F(RegisterCallsTest, ARepeatedDepositBookedMeanwhileIsToldSoAndNotTakenAgain) {
  Client other(srv_);
  other.signInAs(srv_.addUser("other", "cash"));
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
  };
  const std::vector<Case> cases = {
      {"booked by another cashier's withdrawal",
       [&] { EXPECT_EQ(other.post("/cash/op", {{"kind", "out"}, {"sum", "100"}}).location(), "/cash"); }},
      {"booked by the close",
       [&] { EXPECT_EQ(other.post("/cash/close", {{"cash_fact", ""}}).location().rfind("/cash/shifts/", 0), 0u); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    shop_.exec("DELETE FROM payments");
    fake_.clearRecord();
    loseCommitAt("cash_in");
    EXPECT_EQ(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "777"}}).status, 400);
    diskFreed();
    k.meanwhile();
    const std::string told = cashMessage(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "777"}}));
    EXPECT_TRUE(has(told, "Внесение 777,00 ₽ уже принято кассой и записано")) << told;
    EXPECT_EQ(posts("cashIn"), 1);
    EXPECT_EQ(shop_.scalar("SELECT count(*) FROM payments WHERE kind = 'cash_in'"), 1);
    // Told once: a deposit of the same sum after that is a new one.
    EXPECT_EQ(cashier_.post("/cash/op", {{"kind", "in"}, {"sum", "777"}}).location(), "/cash");
    EXPECT_EQ(posts("cashIn"), 2);
  }
}

// What refuses an operation is decided before its call is written down, and
// a call that never went out never stands for a paper.
TEST_F(RegisterCallsTest, ACallThatNeverWentOutBlocksNothing) {
  // A sale with a posted return made from it: its cancel is refused.
  const int64_t sale = postedSale();
  const int64_t back = shop_.draft("return", {{phone_, 1000, 0, 100000}});
  shop_.exec("UPDATE documents SET base_doc_id = ? WHERE id = ?", {sale, back});
  ASSERT_EQ(messageOf(post(back), back), "");
  fake_.clearRecord();
  const int64_t calls = shop_.scalar("SELECT count(*) FROM register_calls");
  freezeRecords();
  EXPECT_EQ(messageOf(cancel(sale), sale).rfind("Сначала отмените документы, сделанные из этого", 0), 0u);
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM register_calls"), calls) << "written down for nothing";

  // Refused inside the posting, before the receipt, its record's drop lost.
  const int64_t scarce = shop_.goods("Последний", 0, 5000);
  const int64_t draft = shop_.draft("sale", {{scarce, 1000, 0, 5000}});
  EXPECT_EQ(messageOf(post(draft), draft).rfind("Не хватает остатка", 0), 0u);
  EXPECT_EQ(shop_.text("SELECT state FROM register_calls WHERE ref = ? AND what = 'post'", {draft}), "out");
  diskFreed();
  EXPECT_TRUE(fake_.types().empty());
  EXPECT_EQ(cashier_.post("/cash/close", {{"cash_fact", ""}}).location().rfind("/cash/shifts/", 0), 0u);
  EXPECT_EQ(fake_.types(), (Types{"closeShift"}));
}

// A second press while the first one's receipt is out is answered at once,
// not after the register, and says what is going on.
TEST_F(RegisterCallsTest, ASecondPressWhileTheReceiptIsOutIsToldAtOnce) {
  const int64_t sale = shop_.draft("sale", {{phone_, 1000, 0, 100000}});
  fake_.on("sell", FakeKkt::ready().held());
  // The first press waits for the register, holding the writer, for many
  // seconds of polls.
  ASSERT_TRUE(setSetting(shop_.db(), 1, "kkt_test_poll_ms", "100"));
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    Client tab(srv_);
    tab.signInAs(shop_.author);
    tab.post("/docs/" + std::to_string(sale) + "/post");
    firstDone = true;
  });
  ASSERT_TRUE(testing_zz::waitUntil([&] { return posts("sell") == 1; }, std::chrono::seconds(20)));
  const std::string told = messageOf(post(sale), sale);
  EXPECT_FALSE(firstDone) << "answered only once the register was done";
  EXPECT_EQ(told, "Касса уже выполняет эту операцию — дождитесь её окончания");
  fake_.release();
  first.join();
  EXPECT_EQ(shop_.state(sale), "posted");
  EXPECT_EQ(fake_.printed("sell"), 1);
}

}  // namespace
