#include "documents/fiscal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "harness/fake_kkt.h"
#include "harness/harness.h"

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using testing_zz::Client;
using testing_zz::FakeKkt;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;
using Types = std::vector<std::string>;

// The register pointed at the fake, polling fast.
kktConf confFor(const FakeKkt& fake) {
  kktConf c;
  c.URL = fake.url();
  c.PollInterval = milliseconds(1);
  return c;
}

User cashier() {
  User u;
  u.ID = 3;
  u.Name = "Кассир Анна";
  return u;
}

DocLine lineOf(int64_t goodsID, const std::string& name, int64_t qty, int64_t purchase,
               int64_t retail) {
  DocLine l;
  l.GoodsID = goodsID;
  l.Name = name;
  l.Qty = qty;
  l.Purchase = purchase;
  l.Retail = retail;
  l.Base = retail;
  return l;
}

Doc saleOf(std::string type, std::string settlement) {
  Doc d;
  d.ID = 10;
  d.Type = std::move(type);
  d.Settlement = std::move(settlement);
  d.Lines = {lineOf(1, "Чехол", 1500, 5000, 9999), lineOf(2, "Настройка", 2000, 0, 1000)};
  return d;
}

// ---- the receipt task ----

TEST(ReceiptTask, SaleBodyMatchesTheDriversFormat) {
  kktConf c;
  c.Cashier = "Петров";
  c.CashierINN = "771234567890";
  c.Taxation = "osn";
  c.VAT = "vat20";
  User u = cashier();
  auto task = c.receiptTask("sell", saleOf("sale", "cash"), {2}, &u);
  ASSERT_TRUE(task);
  json item = {{"type", "position"},   {"tax", {{"type", "vat20"}}},
               {"paymentMethod", "fullPayment"}, {"measurementUnit", 0}};
  json first = item, second = item;
  first.update({{"name", "Чехол"}, {"price", 99.99}, {"quantity", 1.5}, {"amount", 149.98},
                {"paymentObject", "commodity"}});
  second.update({{"name", "Настройка"}, {"price", 10.0}, {"quantity", 2.0}, {"amount", 20.0},
                 {"paymentObject", "service"}});
  json want = {
      {"type", "sell"},
      {"taxationType", "osn"},
      {"operator", {{"name", "Петров"}, {"vatin", "771234567890"}}},
      {"items", {first, second}},
      {"payments", {{{"type", "cash"}, {"sum", 169.98}}}},
      {"total", 169.98},
  };
  EXPECT_EQ(*task, want) << task->dump(2);
}

TEST(ReceiptTask, PaymentTypeFollowsTheSettlement) {
  kktConf c;
  struct Case {
    const char* settlement;
    const char* payment;  // nullptr: no receipt
  };
  for (const Case& k : {Case{"cash", "cash"}, Case{"card", "electronically"},
                        Case{"transfer", nullptr}, Case{"credit", nullptr}, Case{"debt", nullptr},
                        Case{"", nullptr}}) {
    auto task = c.receiptTask("sellReturn", saleOf("return", k.settlement), {}, nullptr);
    if (!k.payment) {
      EXPECT_FALSE(task) << k.settlement;
      continue;
    }
    ASSERT_TRUE(task) << k.settlement;
    EXPECT_EQ((*task)["payments"][0]["type"], k.payment);
    EXPECT_EQ((*task)["type"], "sellReturn");
    EXPECT_EQ((*task)["taxationType"], "usnIncome");
    EXPECT_EQ((*task)["items"][0]["tax"]["type"], "none");
  }
}

TEST(ReceiptTask, OperatorIsTheCashierElseTheUser) {
  kktConf c;
  User u = cashier();
  EXPECT_EQ(c.operatorOf(&u), (json{{"name", "Кассир Анна"}}));
  EXPECT_EQ(c.operatorOf(nullptr), (json{{"name", ""}}));
  c.Cashier = "Петров";
  EXPECT_EQ(c.operatorOf(&u), (json{{"name", "Петров"}}));
}

TEST(ReceiptTask, CashAndShiftTasks) {
  kktConf c;
  User u = cashier();
  json op = {{"name", "Кассир Анна"}};
  EXPECT_EQ(c.cashInTask(150050, &u), (json{{"type", "cashIn"}, {"cashSum", 1500.5}, {"operator", op}}));
  EXPECT_EQ(c.cashOutTask(-2000, &u), (json{{"type", "cashOut"}, {"cashSum", 20.0}, {"operator", op}}));
  EXPECT_EQ(c.openShiftTask(&u), (json{{"type", "openShift"}, {"operator", op}}));
  EXPECT_EQ(c.closeShiftTask(&u), (json{{"type", "closeShift"}, {"operator", op}}));
  EXPECT_EQ(c.reportXTask(&u), (json{{"type", "reportX"}, {"operator", op}}));
  EXPECT_EQ(c.deviceStatusTask(&u), (json{{"type", "getDeviceStatus"}, {"operator", op}}));
}

// ---- the stand-in register ----

// The tests compare the books with the register's own shifts: the stand-in
// keeps them as a register does.
TEST(StandInRegister, KeepsItsShiftAsARegisterDoes) {
  FakeKkt fake;
  kktConf c = confFor(fake);
  c.MaxPolls = 5;
  User u = cashier();
  const json sale = *c.receiptTask("sell", saleOf("sale", "cash"), {}, &u);  // 169,98
  ASSERT_TRUE(c.run(sale));
  ASSERT_TRUE(c.run(c.cashInTask(50000, &u)));
  ASSERT_TRUE(c.run(c.cashOutTask(-20000, &u)));
  ASSERT_TRUE(c.run(c.receiptTask("sellReturn", saleOf("return", "card"), {}, &u).value()));
  fake.on("sell", FakeKkt::error(44, "Нет бумаги"));
  EXPECT_FALSE(c.run(sale));  // refused: no paper
  ASSERT_TRUE(c.run(c.closeShiftTask(&u)));
  ASSERT_TRUE(c.run(c.closeShiftTask(&u)));  // a Z with nothing open sums an empty shift
  using S = FakeKkt::RegisterShift;
  using T = FakeKkt::Tally;
  auto shift = [](int number, bool open, T sell, T sellReturn = {}, T cashIn = {}, T cashOut = {}) {
    S s;
    s.number = number;
    s.open = open;
    s.sell = sell;
    s.sellReturn = sellReturn;
    s.cashIn = cashIn;
    s.cashOut = cashOut;
    return s;
  };
  EXPECT_EQ(fake.zReports(), (std::vector<S>{shift(1, false, T{1, 16998}, T{1, 16998}, T{1, 50000}, T{1, 20000}),
                                             shift(2, false, T{})}));
  EXPECT_EQ(fake.zReports()[0].net(), 30000);

  // A held task prints only once released; until then every poll waits.
  fake.on("sell", FakeKkt::ready().held());
  EXPECT_FALSE(c.run(sale));
  EXPECT_EQ(fake.printed("sell"), 1);
  const std::string held = fake.bodies().back()["uuid"];
  EXPECT_FALSE(fake.printedUUID(held));
  fake.release();
  EXPECT_TRUE(fake.printedUUID(held));
  EXPECT_TRUE(c.ask(held, "sell").Answer);
  EXPECT_EQ(fake.shifts().back(), shift(3, true, T{1, 16998}));

  // Past 24 hours every paper is refused with the driver's "24", and the
  // recovery closes that shift before the retry opens the next.
  fake.on("sell", FakeKkt::ready());
  fake.expireShift();
  auto refused = c.run(c.cashInTask(100, &u));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("24"), std::string::npos) << refused.error();
  fake.clearRecord();
  ASSERT_TRUE(c.receipt(sale, &u));
  EXPECT_EQ(fake.types(), (Types{"sell", "closeShift", "openShift", "sell"}));
  EXPECT_EQ(fake.zReports().back(), shift(3, false, T{1, 16998}));
  EXPECT_EQ(fake.shifts().back(), shift(4, true, T{1, 16998}));
}

// ---- the exchange ----

TEST(KktRun, PostsTheTaskOnceAndPollsItsUUID) {
  FakeKkt fake;
  fake.on("reportX", FakeKkt::readyWith({{"ok", 1}}).pending(3));
  kktConf c = confFor(fake);
  json task = c.reportXTask(nullptr);
  auto r = c.run(task);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"ok", 1}}));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);  // the POST, three waits, the outcome
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v2/requests");
  std::string uuid = reqs[0].body["uuid"];
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(reqs[0].body["request"], json::array({task}));
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].path, "/api/v2/requests/" + uuid);
  }
}

TEST(KktRun, IgnoresJunkPollsAndMatchesNamesWithoutCase) {
  FakeKkt fake;
  fake.on("reportX", FakeKkt::readyWith({{"ok", 2}}).junk(6).capitals());
  kktConf c = confFor(fake);
  auto r = c.run(c.reportXTask(nullptr));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"ok", 2}}));
  EXPECT_EQ(fake.polls(), 7);
}

TEST(KktRun, AddressUnderAPathAndWithoutTrailingSlash) {
  FakeKkt fake;
  kktConf c = confFor(fake);
  c.URL = fake.url() + "/sub";
  auto r = c.run(c.reportXTask(nullptr));
  EXPECT_FALSE(r);  // the fake serves only the root
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(fake.requests()[0].path, "/sub/api/v2/requests");
}

TEST(KktRun, ErrorTexts) {
  FakeKkt fake;
  std::string longText;
  for (int i = 0; i < 400; ++i) longText += "ж";
  fake.on("reportX", FakeKkt::error(44, "Нет бумаги"));
  fake.on("openShift", FakeKkt::canceled(2, "Отменено оператором"));
  fake.on("closeShift", FakeKkt::httpError(404, "  page not found \n"));
  fake.on("getDeviceStatus", FakeKkt::httpError(500, longText));
  kktConf c = confFor(fake);

  struct Case {
    json task;
    std::string message;
  };
  const Case cases[] = {
      {c.reportXTask(nullptr), "касса: Нет бумаги (код 44)"},
      {c.openShiftTask(nullptr), "касса: Отменено оператором (код 2)"},
      {c.closeShiftTask(nullptr), "драйвер АТОЛ ответил 404: page not found"},
  };
  for (const Case& k : cases) {
    auto r = c.run(k.task);
    ASSERT_FALSE(r) << k.task;
    EXPECT_EQ(r.error(), k.message);
  }

  // A driver's long text is cut to 300 characters on a character boundary.
  auto r = c.run(c.deviceStatusTask(nullptr));
  ASSERT_FALSE(r);
  std::string prefix = "драйвер АТОЛ ответил 500: ";
  ASSERT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "ж";
  EXPECT_EQ(r.error().substr(prefix.size()), cut + "…");
}

TEST(KktRun, NoConnectionAndAddressesThatAreNotHTTP) {
  std::string closed;
  {
    FakeKkt gone;
    closed = gone.url();
  }
  kktConf c;
  c.PollInterval = milliseconds(1);
  c.URL = closed;
  auto r = c.run(c.reportXTask(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "нет связи с драйвером АТОЛ (" + closed + "): нет соединения");

  FakeKkt fake;
  for (std::string url : {"ftp://127.0.0.1:" + std::to_string(fake.port()),
                          "127.0.0.1:" + std::to_string(fake.port()), std::string("file:///etc"),
                          std::string("http://")}) {
    c.URL = url;
    r = c.run(c.reportXTask(nullptr));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "нет связи с драйвером АТОЛ (" + url +
                             "): адрес должен начинаться с http:// или https://");
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST(KktRun, GivesUpAfter120Polls) {
  FakeKkt fake;
  fake.on("reportX", FakeKkt::neverReady());
  kktConf c = confFor(fake);
  auto r = c.run(c.reportXTask(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "касса не ответила за минуту — проверьте, включена ли она и есть ли бумага");
  EXPECT_EQ(fake.polls(), 120);
}

TEST(KktRun, PollRepliesAreJudgedByTheirBodyWhateverTheStatus) {
  const std::string noAnswer =
      "касса не ответила за минуту — проверьте, включена ли она и есть ли бумага";
  struct Case {
    std::string name;
    FakeKkt::Script script;
    std::string error;  // "" = the result {"ok": 3}
    int polls;
  };
  const Case cases[] = {
      {"ready with 404", FakeKkt::readyWith({{"ok", 3}}).pollsAnswered(404), "", 1},
      {"waits and ready with 503", FakeKkt::readyWith({{"ok", 3}}).pending(2).pollsAnswered(503),
       "", 3},
      {"error with 500", FakeKkt::error(44, "Нет бумаги").pollsAnswered(500),
       "касса: Нет бумаги (код 44)", 1},
      {"canceled with 404", FakeKkt::canceled(2, "Отменено").pollsAnswered(404),
       "касса: Отменено (код 2)", 1},
      {"waiting with 404", FakeKkt::neverReady().pollsAnswered(404), noAnswer, 120},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeKkt fake;
    fake.on("reportX", k.script);
    kktConf c = confFor(fake);
    auto r = c.run(c.reportXTask(nullptr));
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, (json{{"ok", 3}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), k.error);
    }
    EXPECT_EQ(fake.polls(), k.polls);
  }
}

TEST(KktRun, DeadlineLeavesRoomForEveryPoll) {
  // The shop's timing: a minute of polling, plus the request time-outs, and
  // still well short of holding a posting for many minutes.
  kktConf shop;
  EXPECT_GE(shop.deadline(), shop.PollInterval * shop.MaxPolls + shop.RequestTimeout);
  EXPECT_LE(shop.deadline(), std::chrono::minutes(2));

  // Polls that take as long to answer as the interval between them still
  // all happen before the deadline.
  FakeKkt fake;
  fake.on("reportX", FakeKkt::neverReady().slow(milliseconds(5)));
  kktConf c = confFor(fake);
  c.PollInterval = milliseconds(5);
  c.RequestTimeout = milliseconds(5000);
  auto r = c.run(c.reportXTask(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "касса не ответила за минуту — проверьте, включена ли она и есть ли бумага");
  EXPECT_EQ(fake.polls(), 120);
}

TEST(KktRun, OverallDeadlineEndsSlowPollingEarly) {
  FakeKkt fake;
  fake.on("reportX", FakeKkt::neverReady().slow(milliseconds(100)));
  kktConf c = confFor(fake);
  c.Deadline = milliseconds(600);
  auto r = c.run(c.reportXTask(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "касса не ответила за минуту — проверьте, включена ли она и есть ли бумага");
  // Each poll takes at least 100 ms, so the deadline allows a handful.
  EXPECT_LE(fake.polls(), 7);
}

TEST(KktRun, ARequestThatHangsIsNoConnection) {
  FakeKkt fake;
  fake.on("reportX", FakeKkt::ready().slow(milliseconds(5000)));
  kktConf c = confFor(fake);
  c.RequestTimeout = milliseconds(200);
  auto r = c.run(c.reportXTask(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "нет связи с драйвером АТОЛ (" + c.URL +
                           "): ответ не получен: соединение прервано или время ожидания истекло");
}

// ---- receipts and the shift recovery ----

TEST(Receipt, ShiftRecoverySequences) {
  const json params = {{"fiscalReceiptNumber", 7}, {"shiftNumber", 3}};
  struct Case {
    std::string name;
    FakeKkt::Script firstSell;
    Types sent;
  };
  const Case cases[] = {
      {"shift older than 24 hours", FakeKkt::error(68, "Смена превысила 24 часа"),
       {"sell", "closeShift", "openShift", "sell"}},
      {"shift not open", FakeKkt::error(11, "Смена не открыта"), {"sell", "openShift", "sell"}},
      {"24 only in the code", FakeKkt::error(124, "Смена закрыта"), {"sell", "openShift", "sell"}},
      {"no shift error", FakeKkt::error(44, "Нет бумаги 24 листа"), {"sell"}},
      {"ready at once", FakeKkt::ready(params), {"sell"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeKkt fake;
    fake.on("sell", k.firstSell, FakeKkt::ready(params));
    kktConf c = confFor(fake);
    User u = cashier();
    json task = *c.receiptTask("sell", saleOf("sale", "cash"), {}, &u);
    auto r = c.receipt(task, &u);
    EXPECT_EQ(fake.types(), k.sent);
    if (k.sent.size() == 1 && k.firstSell.outcome != FakeKkt::Script::Outcome::Ready) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "касса: Нет бумаги 24 листа (код 44)");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r), (json{{"fiscalReceiptNumber", 7}, {"shiftNumber", 3}, {"kind", "sell"}}));
    auto tasks = fake.tasks();
    EXPECT_EQ(tasks.front(), task);
    EXPECT_EQ(tasks.back(), task);
    for (const json& t : tasks) EXPECT_EQ(t["operator"], (json{{"name", "Кассир Анна"}}));
  }
}

TEST(Receipt, RecoveryTasksMayFailOnlyTheRetryCounts) {
  FakeKkt fake;
  fake.on("sellReturn", FakeKkt::error(68, "Смена превысила 24 часа"), FakeKkt::error(44, "Нет бумаги"));
  fake.on("closeShift", FakeKkt::error(1, "Ошибка"));
  fake.on("openShift", FakeKkt::httpError());
  kktConf c = confFor(fake);
  auto r = c.receipt(*c.receiptTask("sellReturn", saleOf("return", "card"), {}, nullptr), nullptr);
  EXPECT_EQ(fake.types(), (Types{"sellReturn", "closeShift", "openShift", "sellReturn"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "касса: Нет бумаги (код 44)");
}

TEST(Receipt, StoredAnswerIsTheFiscalParamsWithTheKind) {
  FakeKkt fake;
  fake.on("cashIn", FakeKkt::readyWith({{"other", 1}}));
  fake.on("sellReturn", FakeKkt::readyWith({{"fiscalParams", "not an object"}}));
  kktConf c = confFor(fake);
  auto in = c.receipt(c.cashInTask(100, nullptr), nullptr);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(json::parse(*in), (json{{"kind", "cashIn"}}));
  auto back = c.receipt(*c.receiptTask("sellReturn", saleOf("return", "cash"), {}, nullptr), nullptr);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(json::parse(*back), (json{{"kind", "sellReturn"}}));
}

// Whether a failed task may have printed decides whether it may ever be
// sent again: only a driver's own refusal, or a task it never took, says
// that nothing was printed.
TEST(Receipt, AFailureThatMayHavePrintedIsToldApart) {
  std::string closed;
  {
    FakeKkt gone;
    closed = gone.url();
  }
  struct Case {
    const char* name;
    FakeKkt::Script sell;
    bool printed;
    bool unknown;
    std::string url = {};  // the fake's when empty
  };
  const std::vector<Case> cases = {
      {"printed", FakeKkt::ready({{"fiscalReceiptNumber", 5}}), true, false},
      {"refused by the driver", FakeKkt::error(44, "Нет бумаги"), false, false},
      {"the task turned away", FakeKkt::httpError(500, "сбой"), false, false},
      {"no driver listening", FakeKkt::ready(), false, false, closed},
      {"no outcome in time", FakeKkt::neverReady(), false, true},
      {"the task's answer hangs", FakeKkt::ready().slow(milliseconds(3000)), false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeKkt fake;
    fake.on("sell", k.sell);
    kktConf c = confFor(fake);
    c.RequestTimeout = milliseconds(200);
    if (!k.url.empty()) c.URL = k.url;
    json task = *c.receiptTask("sell", saleOf("sale", "cash"), {}, nullptr);
    Sent sent = c.receiptAs(task, nullptr, {"uuid-task", "uuid-retry"});
    EXPECT_EQ(static_cast<bool>(sent.Answer), k.printed);
    EXPECT_EQ(sent.Unknown, k.unknown);
    if (k.url.empty()) {
      ASSERT_FALSE(fake.bodies().empty());
      EXPECT_EQ(fake.bodies()[0]["uuid"], "uuid-task");
    }
  }

  // After the shift recovery the task goes again under its retry's uuid.
  FakeKkt fake;
  fake.on("sell", FakeKkt::error(11, "Смена не открыта"), FakeKkt::ready());
  kktConf c = confFor(fake);
  Sent sent = c.receiptAs(*c.receiptTask("sell", saleOf("sale", "cash"), {}, nullptr), nullptr, {"a", "b"});
  ASSERT_TRUE(sent.Answer) << sent.Answer.error();
  std::vector<std::string> uuids;
  for (const json& b : fake.bodies()) {
    if (b["request"][0]["type"] == "sell") uuids.push_back(b["uuid"]);
  }
  EXPECT_EQ(uuids, (std::vector<std::string>{"a", "b"}));
}

// Asked about a task sent earlier, the driver's poll is the only witness.
TEST(Receipt, AskingForATaskSentEarlier) {
  FakeKkt fake;
  kktConf c = confFor(fake);
  auto sendAs = [&](const std::string& uuid, const std::string& type) {
    httplib::Client cli("127.0.0.1", fake.port());
    json body = {{"uuid", uuid}, {"request", json::array({{{"type", type}}})}};
    ASSERT_TRUE(cli.Post("/api/v2/requests", body.dump(), "application/json"));
  };
  fake.on("sell", FakeKkt::ready({{"fiscalReceiptNumber", 4}}));
  sendAs("done", "sell");
  fake.on("sell", FakeKkt::error(44, "Нет бумаги"));
  sendAs("refused", "sell");
  fake.on("sell", FakeKkt::neverReady());
  sendAs("running", "sell");

  struct Case {
    const char* uuid;
    bool printed;
    bool unknown;
  };
  for (const Case& k : {Case{"done", true, false}, Case{"refused", false, false}, Case{"running", false, true},
                        Case{"never-sent", false, true}}) {
    SCOPED_TRACE(k.uuid);
    Sent s = c.ask(k.uuid, "sell");
    EXPECT_EQ(static_cast<bool>(s.Answer), k.printed);
    EXPECT_EQ(s.Unknown, k.unknown);
    if (s.Answer) EXPECT_EQ(json::parse(*s.Answer), (json{{"fiscalReceiptNumber", 4}, {"kind", "sell"}}));
  }
  // Asking sends nothing.
  EXPECT_EQ(fake.types(), (Types{"sell", "sell", "sell"}));
}

// ---- the receipt summary ----

TEST(FiscalLine, ShowsWhatTheAnswerHoldsAndWholeNumbersInFigures) {
  struct Case {
    std::string stored;
    std::string line;
  };
  const Case cases[] = {
      {"", ""},
      {R"({"kind":"sell","fiscalReceiptNumber":12,"shiftNumber":3,"fiscalDocumentNumber":45,)"
          R"("fiscalDocumentSign":"0123456789"})",
       "Чек №12 · смена 3 · ФД 45 · ФП 0123456789"},
      // A driver that sends the sign as a number, whole or in exponent form.
      {R"({"kind":"sellReturn","fiscalReceiptNumber":1,"shiftNumber":2,"fiscalDocumentNumber":123456,)"
          R"("fiscalDocumentSign":1234567})",
       "Чек возврата №1 · смена 2 · ФД 123456 · ФП 1234567"},
      {R"({"kind":"sell","fiscalReceiptNumber":3,"fiscalDocumentSign":1.000021e6,)"
          R"("fiscalDocumentNumber":3826028862.0})",
       "Чек №3 · ФД 3826028862 · ФП 1000021"},
      {R"({"kind":"sell","fiscalReceiptNumber":1.5,"shiftNumber":0.00001})", "Чек №1.5 · смена 0.00001"},
      // What the cashier confirmed on the call's page: no numbers known.
      {R"({"kind":"sell","byCashier":true})", "Чек"},
      {R"({"kind":"sellReturn","byCashier":true})", "Чек возврата"},
      {R"({"kind":"sell","fiscalReceiptNumber":null,"shiftNumber":"","fiscalDocumentNumber":7})", "Чек · ФД 7"},
      {"not json", "Чек"},
      {R"({"kind":5,"fiscalReceiptNumber":true})", "Чек №true"},
  };
  for (const Case& k : cases) {
    Doc d;
    d.Fiscal = k.stored;
    EXPECT_EQ(d.FiscalLine(), k.line) << k.stored;
  }
}

// ---- settings, services and the equipment buttons, through the program ----

class KktPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adminID_ = srv_.addUser("keeper", "settings");
    admin_.signInAs(adminID_);
  }

  std::string stored(const std::string& key) { return setting(srv_.db(), 1, key, "<none>"); }
  void store(const std::string& key, const std::string& value) {
    ASSERT_TRUE(setSetting(srv_.db(), 1, key, value));
  }
  void registerOn() {
    store("kkt_mode", "atol");
    store("kkt_url", fake_.url());
    store(kKktPollSettingForTests, "1");
  }

  // The message of a redirect to the equipment page.
  static std::string messageOf(const Reply& r) {
    std::string loc = r.location();
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(loc.rfind("/equipment?msg=", 0), 0u) << loc;
    std::string msg = loc.substr(std::min(loc.size(), std::string("/equipment?msg=").size()));
    for (char& ch : msg) {
      if (ch == '+') ch = ' ';
    }
    return msg;
  }

  FakeKkt fake_;
  TestServer srv_;
  Client admin_{srv_};
  int64_t adminID_ = 0;
};

TEST_F(KktPageTest, ReadsTheSettingsFreshAndOnlyForAtol) {
  EXPECT_FALSE(kkt(srv_.app(), 1));
  store("kkt_mode", "ATOL");
  EXPECT_FALSE(kkt(srv_.app(), 1));
  store("kkt_mode", "atol");
  auto c = kkt(srv_.app(), 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->URL, "http://127.0.0.1:16732");
  EXPECT_EQ(c->Taxation, "usnIncome");
  EXPECT_EQ(c->VAT, "none");
  EXPECT_EQ(c->PollInterval, milliseconds(500));
  store("kkt_url", "http://10.0.0.5:16732///");
  store("kkt_vat", "vat10");
  store("kkt_cashier", "Петров");
  store(kKktPollSettingForTests, "5");
  c = kkt(srv_.app(), 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->URL, "http://10.0.0.5:16732");
  EXPECT_EQ(c->VAT, "vat10");
  EXPECT_EQ(c->Cashier, "Петров");
  EXPECT_EQ(c->PollInterval, milliseconds(5));
}

TEST_F(KktPageTest, ServiceSetReadsEachLinesGoods) {
  auto add = [&](int service) {
    return srv_.db()
        .exec("INSERT INTO goods(uuid, tenant_id, name, service) VALUES (lower(hex(randomblob(16))), 1, 'x', ?)",
              {service})
        ->lastInsertId;
  };
  int64_t goods = add(0), service = add(1), odd = add(2);
  Doc d;
  d.Lines = {lineOf(goods, "a", 1000, 0, 0), lineOf(service, "b", 1000, 0, 0),
             lineOf(odd, "c", 1000, 0, 0), lineOf(999999, "gone", 1000, 0, 0)};
  EXPECT_EQ(serviceSet(srv_.db(), d), (std::set<int64_t>{service}));
}

TEST_F(KktPageTest, CommitAfterReceiptCommits) {
  auto tx = srv_.db().begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, 'probe', 'x')"));
  ASSERT_TRUE(commitAfterReceipt(*tx, 5, R"({"kind":"sell"})"));
  EXPECT_EQ(stored("probe"), "x");
}

TEST_F(KktPageTest, ButtonsNeedTheSettingsRight) {
  Client clerk(srv_);
  clerk.signInAs(srv_.addUser("clerk", "sale"));
  registerOn();
  Reply r = clerk.post("/equipment/kkt", {{"do", "close"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(KktPageTest, RegisterOffSendsNothing) {
  for (const char* mode : {"", "ATOL", "shtrih"}) {
    Reply r = admin_.post("/equipment/kkt", {{"kkt_mode", mode}, {"kkt_url", fake_.url()}, {"do", "status"}});
    EXPECT_EQ(messageOf(r), "ККТ не включена — выберите «АТОЛ» и сохраните") << mode;
    EXPECT_EQ(stored("kkt_mode"), *mode ? mode : "<none>");
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(KktPageTest, SavesTheTrimmedFormThenChecksTheLink) {
  fake_.on("getDeviceStatus", FakeKkt::readyWith({{"deviceStatus", {{"shift", "opened"}, {"paperPresent", false}}}}));
  Reply r = admin_.post("/equipment/kkt", {{"kkt_mode", " atol "},
                                           {"kkt_url", " " + fake_.url() + "/ "},
                                           {"kkt_cashier", " Петров "},
                                           {"kkt_cashier_inn", ""},
                                           {"kkt_taxation", "osn"},
                                           {"kkt_vat", "vat20"},
                                           {"do", "status"}});
  // The poll interval is the shop's 500 ms here: one or two polls.
  EXPECT_EQ(messageOf(r), "Касса на связи: смена открыта, бумага нет");
  EXPECT_EQ(stored("kkt_mode"), "atol");
  EXPECT_EQ(stored("kkt_url"), fake_.url() + "/");
  EXPECT_EQ(stored("kkt_cashier"), "Петров");
  EXPECT_EQ(stored("kkt_cashier_inn"), "<none>");
  auto reqs = fake_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/api/v2/requests");
  EXPECT_EQ(fake_.tasks(), (std::vector<json>{{{"type", "getDeviceStatus"}, {"operator", {{"name", "Петров"}}}}}));
}

TEST_F(KktPageTest, EachButtonRunsItsTask) {
  registerOn();
  struct Case {
    const char* button;  // nullptr: not posted
    const char* type;
  };
  for (const Case& k : {Case{"x", "reportX"}, Case{"open", "openShift"}, Case{"close", "closeShift"}}) {
    fake_.clearRecord();
    Reply r = admin_.post("/equipment/kkt", {{"do", k.button}});
    EXPECT_EQ(messageOf(r), "Готово") << k.button;
    EXPECT_EQ(fake_.types(), Types{k.type});
    EXPECT_EQ(fake_.tasks()[0]["operator"], (json{{"name", "keeper"}}));
  }
  for (const Case& k : {Case{"status", "getDeviceStatus"}, Case{"bogus", "getDeviceStatus"},
                        Case{nullptr, "getDeviceStatus"}}) {
    fake_.clearRecord();
    Fields f;
    if (k.button) f.push_back({"do", k.button});
    Reply r = admin_.post("/equipment/kkt", f);
    EXPECT_EQ(messageOf(r), "Касса на связи: смена , бумага есть");
    EXPECT_EQ(fake_.types(), Types{k.type});
  }
}

TEST_F(KktPageTest, StatusLineTranslatesTheShift) {
  registerOn();
  struct Case {
    json status;
    std::string message;
  };
  const Case cases[] = {
      {{{"shift", "closed"}, {"paperPresent", true}}, "Касса на связи: смена закрыта, бумага есть"},
      {{{"shift", "expired"}, {"paperPresent", "yes"}}, "Касса на связи: смена старше 24 ч — закройте, бумага есть"},
      {{{"shift", "weird"}}, "Касса на связи: смена , бумага есть"},
  };
  for (const Case& k : cases) {
    fake_.on("getDeviceStatus", FakeKkt::readyWith({{"deviceStatus", k.status}}));
    EXPECT_EQ(messageOf(admin_.post("/equipment/kkt", {{"do", "status"}})), k.message);
  }
}

TEST_F(KktPageTest, ErrorsAndEmptyFormsActOnTheStoredSettings) {
  registerOn();
  store("kkt_cashier", "Сидоров");
  fake_.on("closeShift", FakeKkt::error(3, "Смена уже закрыта"));
  Reply r =
      admin_.post("/equipment/kkt", {{"kkt_mode", ""}, {"kkt_url", ""}, {"kkt_cashier", "Новый"}, {"do", "close"}});
  EXPECT_EQ(messageOf(r), "касса: Смена уже закрыта (код 3)");
  EXPECT_EQ(stored("kkt_cashier"), "Сидоров");
  EXPECT_EQ(fake_.types(), Types{"closeShift"});  // no recovery on the buttons
  EXPECT_EQ(fake_.tasks()[0]["operator"], (json{{"name", "Сидоров"}}));
}

}  // namespace
