#include "admin/cloud.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "harness/process.h"

namespace {

using namespace std::chrono_literals;
using testing_zz::TestServer;

// The shop's server: records every request and answers with the status set.
class CloudPeer {
 public:
  struct Request {
    std::string method, path, key, contentType, body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
  };

  CloudPeer() {
    srv_.Post(".*", [this](const httplib::Request& q, httplib::Response& s) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({q.method, q.path, q.get_header_value("X-POS-Key"),
                         q.get_header_value("Content-Type"), q.body});
      }
      s.status = status_.load();
      s.set_content("{\"ok\":true}", "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~CloudPeer() {
    srv_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status) { status_ = status; }
  std::vector<Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count() { return seen().size(); }
  Request last() {
    auto all = seen();
    EXPECT_FALSE(all.empty());
    return all.empty() ? Request{} : all.back();
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::atomic<int> status_{200};
  std::mutex mu_;
  std::vector<Request> seen_;  // guarded by mu_
  std::thread thread_;
};

using testing_zz::readFile;

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connect(peer_.base() + "/api/v1");
    srv_.app().setSetting(1, "cloud_key", kKey);
  }

  void connect(const std::string& url) { srv_.app().setSetting(1, "cloud_url", url); }

  int64_t good(const std::string& uuid, const std::string& name, int64_t price, int64_t qty,
               const std::string& condition = "used", int deleted = 0) {
    return srv_.exec(
        "INSERT INTO goods(uuid, tenant_id, name, price, qty, condition, deleted) "
        "VALUES (?, 1, ?, ?, ?, ?, ?)",
        {uuid, name, price, qty, condition, deleted});
  }
  int64_t person(const std::string& name, const std::string& phone) {
    return srv_.exec("INSERT INTO persons(uuid, tenant_id, short_name, phone) VALUES (?, 1, ?, ?)",
                     {"p-" + name, name, phone});
  }
  // A document with its lines ({goods id, qty, retail}) and its change-log row.
  int64_t document(const std::string& uuid, const std::string& type, const std::string& state,
                   std::optional<int64_t> personID, int64_t sum,
                   const std::vector<std::array<int64_t, 3>>& lines = {}) {
    int64_t id = srv_.exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
        "user_id, sum) VALUES (?, 1, 1, ?, 1, '2025-03-14', ?, ?, 1, ?)",
        {uuid, type, state, personID, sum});
    for (const auto& l : lines)
      srv_.exec("INSERT INTO document_lines(doc_id, goods_id, qty, retail) VALUES (?, ?, ?, ?)",
                {id, l[0], l[1], l[2]});
    logRow("documents", uuid);
    return id;
  }
  int64_t logRow(const std::string& table, const std::string& uuid) {
    return srv_.exec(
        "INSERT INTO outbox(tenant_id, table_name, row_uuid, op, payload) VALUES (1, ?, ?, 'post', '{}')",
        {table, uuid});
  }
  bool synced(int64_t outboxID) {
    return srv_.scalar("SELECT synced_at IS NOT NULL FROM outbox WHERE id = ?", {outboxID}) == 1;
  }
  int64_t unsent() { return srv_.scalar("SELECT count(*) FROM outbox WHERE synced_at IS NULL"); }
  std::vector<std::string> sentNames() {
    std::vector<std::string> out;
    nlohmann::json goods = peer_.last().json()["goods"];
    if (goods.is_array())
      for (auto& g : goods) out.push_back(g["name"]);
    return out;
  }

  static constexpr const char* kKey = "касса-секрет-42";
  TestServer srv_;
  CloudPeer peer_;
  cloudSent sent_;
};

TEST(CloudBody, EscapesTextAsTheReceiversEncoderDoes) {
  struct Case {
    std::string name, json;
  };
  const std::vector<Case> cases = {
      {"Чехол <Samsung> & co", "\"Чехол \\u003cSamsung\\u003e \\u0026 co\""},
      {"дюйм \" и \\ слэш", "\"дюйм \\\" и \\\\ слэш\""},
      {"строка\nвторая\tтаб\r", "\"строка\\nвторая\\tтаб\\r\""},
      {std::string("bell\x07 esc\x1b", 10), "\"bell\\u0007 esc\\u001b\""},
      {"разделы\u2028абзацы\u2029", "\"разделы\\u2028абзацы\\u2029\""},
      {"€ 😀 ё", "\"€ 😀 ё\""},
      {"плохой \xff байт \xd0", "\"плохой \\ufffd байт \\ufffd\""},
      {"\xed\xa0\x80 суррогат", "\"\\ufffd\\ufffd\\ufffd суррогат\""},
      {"\xc0\xaf overlong", "\"\\ufffd\\ufffd overlong\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    cloudGood g{"u", c.name, 0, 0, "new", false};
    std::string expected = "{\"goods\":[{\"uuid\":\"u\",\"name\":" + c.json +
                           ",\"price\":0,\"qty\":0,\"condition\":\"new\",\"deleted\":false}],"
                           "\"sales\":null}";
    EXPECT_EQ(cloudBody({g}, {}), expected) << c.name;
  }
}

TEST(CloudBody, WholeBodyKeepsKeyOrderAndWritesEmptyListsAsNull) {
  std::vector<cloudGood> goods = {
      {"g-1", "Кабель <USB> & зарядка", 1999, 2, "used", false},
      {"g-2", "Снят", -5, 0, "new", true},
  };
  std::vector<CloudSale> sales = {
      {"d-1", "+7 (999) 123-45-67", "Иванов & сын", 3998, {{"g-1", "Кабель <USB> & зарядка", 1, 1999}}},
      {"d-2", "89990000000", "Без строк", 0, {}},
  };
  EXPECT_EQ(cloudBody(goods, sales),
            "{\"goods\":["
            "{\"uuid\":\"g-1\",\"name\":\"Кабель \\u003cUSB\\u003e \\u0026 зарядка\",\"price\":1999,"
            "\"qty\":2,\"condition\":\"used\",\"deleted\":false},"
            "{\"uuid\":\"g-2\",\"name\":\"Снят\",\"price\":-5,\"qty\":0,\"condition\":\"new\","
            "\"deleted\":true}],"
            "\"sales\":["
            "{\"uuid\":\"d-1\",\"phone\":\"+7 (999) 123-45-67\",\"name\":\"Иванов \\u0026 сын\","
            "\"sum\":3998,\"lines\":[{\"uuid\":\"g-1\",\"name\":\"Кабель \\u003cUSB\\u003e \\u0026 "
            "зарядка\",\"qty\":1,\"price\":1999}]},"
            "{\"uuid\":\"d-2\",\"phone\":\"89990000000\",\"name\":\"Без строк\",\"sum\":0,"
            "\"lines\":null}]}");
  EXPECT_EQ(cloudBody({}, {}), "{\"goods\":null,\"sales\":null}");
}

TEST_F(CloudTest, FirstPassSendsEveryGoodsItemInWholeUnitsThenOnlyChanges) {
  good("g-1", "Телефон <Nokia> & чехол", 199999, 2500);
  good("g-2", "Ноутбук", 5000000, 1000, "new");
  good("g-3", "Списанный", 150, 0, "used", 1);
  good("g-4", "Отрицательный", -199, -1500);

  ASSERT_TRUE(cloudSync(srv_.app(), 1, sent_));
  ASSERT_EQ(peer_.count(), 1u);
  CloudPeer::Request r = peer_.last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/pos/sync");
  EXPECT_EQ(r.key, kKey);
  EXPECT_EQ(r.contentType, "application/json");
  // The goods come in the order the database reads them.
  nlohmann::json body = r.json();
  ASSERT_TRUE(body["goods"].is_array());
  std::sort(body["goods"].begin(), body["goods"].end(),
            [](const nlohmann::json& a, const nlohmann::json& b) { return a["uuid"] < b["uuid"]; });
  EXPECT_EQ(body, nlohmann::json::parse(R"({"goods": [
    {"uuid": "g-1", "name": "Телефон <Nokia> & чехол", "price": 1999, "qty": 2,
     "condition": "used", "deleted": false},
    {"uuid": "g-2", "name": "Ноутбук", "price": 50000, "qty": 1, "condition": "new",
     "deleted": false},
    {"uuid": "g-3", "name": "Списанный", "price": 1, "qty": 0, "condition": "used",
     "deleted": true},
    {"uuid": "g-4", "name": "Отрицательный", "price": -1, "qty": -1, "condition": "used",
     "deleted": false}],
    "sales": null})"));
  EXPECT_NE(r.body.find("\\u003cNokia\\u003e \\u0026"), std::string::npos) << r.body;

  // Nothing changed and no change-log row: no request at all.
  ASSERT_TRUE(cloudSync(srv_.app(), 1, sent_));
  EXPECT_EQ(peer_.count(), 1u);

  // A restart forgets what was sent: everything goes again.
  cloudSent fresh;
  ASSERT_TRUE(cloudSync(srv_.app(), 1, fresh));
  EXPECT_EQ(peer_.count(), 2u);
  EXPECT_EQ(sentNames().size(), 4u);
}

TEST_F(CloudTest, AGoodsItemIsSentAgainOnlyWhenOneOfItsSixFieldsChanges) {
  struct Case {
    std::string what, set;
    db::Args args;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"name", "name = ?", {"Телефон Nokia 3310"}, true},
      {"whole units of price", "price = ?", {200099}, true},
      {"kopecks only", "price = ?", {200050}, false},
      {"whole pieces", "qty = ?", {3000}, true},
      {"a fraction of a piece", "qty = ?", {3400}, false},
      {"condition", "condition = ?", {"new"}, true},
      {"deletion", "deleted = ?", {1}, true},
      {"a field that is not sent", "comment = ?", {"витрина"}, false},
  };
  good("g-1", "Телефон", 199999, 2500);
  good("g-2", "Соседний", 100, 1000);
  ASSERT_TRUE(cloudSync(srv_.app(), 1, sent_));
  for (const Case& c : cases) {
    size_t before = peer_.count();
    srv_.exec("UPDATE goods SET " + c.set + " WHERE uuid = 'g-1'", c.args);
    ASSERT_TRUE(cloudSync(srv_.app(), 1, sent_)) << c.what;
    if (c.sent) {
      ASSERT_EQ(peer_.count(), before + 1) << c.what;
      EXPECT_EQ(peer_.last().json()["goods"].size(), 1u) << c.what;
      EXPECT_EQ(peer_.last().json()["goods"][0]["uuid"], "g-1") << c.what;
    } else {
      EXPECT_EQ(peer_.count(), before) << c.what;
    }
  }
}

TEST_F(CloudTest, PostedSalesWithAPhoneAreSentAndEveryDocumentRowReadIsMarked) {
  int64_t g1 = good("g-1", "Кабель", 59999, 10000);
  int64_t g2 = good("g-2", "Адаптер & <переходник>", 25050, 5000);
  int64_t withPhone = person("Иванов", "+7 (999) 123-45-67");
  int64_t noPhone = person("Петров", "");
  document("d-sale", "sale", "posted", withPhone, 144999, {{g1, 2000, 59999}, {g2, 500, 25050}});
  document("d-nolines", "sale", "posted", withPhone, 100);
  document("d-nophone", "sale", "posted", noPhone, 5000, {{g1, 1000, 5000}});
  document("d-noperson", "sale", "posted", std::nullopt, 5000, {{g1, 1000, 5000}});
  document("d-canceled", "sale", "canceled", withPhone, 5000, {{g1, 1000, 5000}});
  document("d-supply", "supply", "posted", withPhone, 5000, {{g1, 1000, 5000}});
  int64_t goodsRow = logRow("goods", "g-1");
  int64_t orphanRow = logRow("documents", "");
  int64_t missingRow = logRow("documents", "no-such-document");
  // Already sent before: never read again.
  int64_t oldRow = logRow("documents", "d-sale");
  srv_.exec("UPDATE outbox SET synced_at = '2025-01-01 00:00:00' WHERE id = ?", {oldRow});

  ASSERT_TRUE(cloudSync(srv_.app(), 1, sent_));
  ASSERT_EQ(peer_.count(), 1u);
  nlohmann::json sales = peer_.last().json()["sales"];
  nlohmann::json expected = nlohmann::json::parse(R"([
    {"uuid": "d-sale", "phone": "+7 (999) 123-45-67", "name": "Иванов", "sum": 1449,
     "lines": [{"uuid": "g-1", "name": "Кабель", "qty": 2, "price": 599},
               {"uuid": "g-2", "name": "Адаптер & <переходник>", "qty": 1, "price": 250}]},
    {"uuid": "d-nolines", "phone": "+7 (999) 123-45-67", "name": "Иванов", "sum": 1,
     "lines": null}
  ])");
  EXPECT_EQ(sales, expected);

  for (const char* uuid : {"d-sale", "d-nolines", "d-nophone", "d-noperson", "d-canceled", "d-supply"}) {
    EXPECT_EQ(srv_.scalar("SELECT count(*) FROM outbox WHERE row_uuid = ? AND synced_at IS NULL",
                          {uuid}),
              0)
        << uuid;
  }
  EXPECT_FALSE(synced(goodsRow));
  EXPECT_FALSE(synced(orphanRow));
  EXPECT_FALSE(synced(missingRow));
  EXPECT_EQ(srv_.text("SELECT synced_at FROM outbox WHERE id = ?", {oldRow}), "2025-01-01 00:00:00");

  // Nothing new: the rows never read stay unsent and no request goes.
  ASSERT_TRUE(cloudSync(srv_.app(), 1, sent_));
  EXPECT_EQ(peer_.count(), 1u);
}

TEST_F(CloudTest, AFailedPushKeepsEverythingForTheNextPass) {
  good("g-1", "Телефон", 100000, 1000);
  int64_t buyer = person("Иванов", "89991234567");
  document("d-1", "sale", "posted", buyer, 100000);

  struct Case {
    int status;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{{500, "500 Internal Server Error"},
                                         {201, "201 Created"},
                                         {404, "404 Not Found"}}) {
    peer_.answer(c.status);
    Status st = cloudSync(srv_.app(), 1, sent_);
    ASSERT_FALSE(st) << c.status;
    EXPECT_EQ(st.error(), peer_.base() + "/api/v1/pos/sync: " + c.line);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(unsent(), 1);
  }
  size_t failed = peer_.count();
  peer_.answer(200);
  ASSERT_TRUE(cloudSync(srv_.app(), 1, sent_));
  ASSERT_EQ(peer_.count(), failed + 1);
  nlohmann::json body = peer_.last().json();
  EXPECT_EQ(body["goods"].size(), 1u);
  EXPECT_EQ(body["sales"].size(), 1u);
  EXPECT_EQ(unsent(), 0);

  // Unreachable: the same failure path, nothing marked.
  good("g-2", "Второй", 100, 1000);
  connect("http://127.0.0.1:1");
  Status unreachable = cloudSync(srv_.app(), 1, sent_);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "нет соединения с http://127.0.0.1:1/pos/sync");
  EXPECT_EQ(sent_.count("g-2"), 0u);
}

TEST_F(CloudTest, AddressesLoseTrailingSlashesAndOnlyWebAddressesAreUsed) {
  struct Case {
    std::string url;  // "@" stands for the peer's base address
    std::string path;  // "" when the push must fail without a request
  };
  const std::vector<Case> cases = {
      {"@/api/v1", "/api/v1/pos/sync"},
      {"@/api/v1///", "/api/v1/pos/sync"},
      {"@/", "/pos/sync"},
      {"@", "/pos/sync"},
      {"ftp://127.0.0.1/api", ""},
      {"file:///etc/passwd", ""},
      {"127.0.0.1/api", ""},
      {"http://", ""},
      {"http://user:pass@127.0.0.1/api", ""},
      {"http://127.0.0.1/a b", ""},
  };
  for (const Case& c : cases) {
    std::string url = c.url;
    if (url.starts_with("@")) url = peer_.base() + url.substr(1);
    connect(url);
    good("g-" + url, "Товар", 100, 1000);
    size_t before = peer_.count();
    Status st = cloudSync(srv_.app(), 1, sent_);
    if (c.path.empty()) {
      EXPECT_FALSE(st) << url;
      EXPECT_EQ(peer_.count(), before) << url;
    } else {
      ASSERT_TRUE(st) << url << ": " << st.error();
      ASSERT_EQ(peer_.count(), before + 1) << url;
      EXPECT_EQ(peer_.last().path, c.path) << url;
    }
  }
}

TEST_F(CloudTest, EachPassSendsAtMostTwoHundredRows) {
  int64_t buyer = person("Иванов", "89991234567");
  document("d-1", "sale", "posted", buyer, 100);
  for (int i = 0; i < 204; ++i) logRow("documents", "d-1");
  ASSERT_TRUE(cloudSync(srv_.app(), 1, sent_));
  EXPECT_EQ(peer_.last().json()["sales"].size(), 200u);
  EXPECT_EQ(unsent(), 5);
  ASSERT_TRUE(cloudSync(srv_.app(), 1, sent_));
  EXPECT_EQ(peer_.last().json()["sales"].size(), 5u);
  EXPECT_EQ(unsent(), 0);
}

TEST_F(CloudTest, TheLoopPushesConnectedShopsAndLogsFailuresWithoutTheKey) {
  good("g-1", "Телефон", 100000, 1000);
  peer_.answer(500);
  {
    CloudLoop loop(srv_.app(), 1h);
    ASSERT_TRUE(loop.waitPasses(1, testing_zz::scaled(30s)));
  }
  EXPECT_EQ(peer_.count(), 1u);
  std::string log = readFile(srv_.dataDir() + "/zazaviruvuz.log");
  EXPECT_NE(log.find("облако: " + peer_.base() + "/api/v1/pos/sync: 500 Internal Server Error"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kKey), std::string::npos);

  // A pass with a working server, then a later one with nothing new.
  peer_.answer(200);
  {
    CloudLoop loop(srv_.app(), 10ms);
    ASSERT_TRUE(loop.waitPasses(3, testing_zz::scaled(30s)));
  }
  // The new loop starts with an empty record: one push, then nothing to send.
  EXPECT_EQ(peer_.count(), 2u);

  // Without an address no request is ever sent.
  connect("");
  good("g-2", "Второй", 100, 1000);
  {
    CloudLoop loop(srv_.app(), 10ms);
    ASSERT_TRUE(loop.waitPasses(2, testing_zz::scaled(30s)));
  }
  EXPECT_EQ(peer_.count(), 2u);
}

}  // namespace
