// The inventory count through the real server: the JSON calls and their
// exact answers, scanning, binding unknown codes, posting into the linked
// write-off and supply, cancelling, and the comparison sheet.
#include "documents/inventory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "posting_fixture.h"

namespace {

using json = nlohmann::json;
using namespace posting_test;
using testing_zz::Fields;

// The rights the counting user is created with. "inventory" lets it call the count's JSON
// endpoints, "others_docs" lets it touch documents it did not author, "goods_edit" lets it bind an
// unknown code to goods, and "see_purchase" makes the state carry "seeP": true.
constexpr const char* kCounterRights =
    "sale,supply,purchase,return,writeoff,revaluation,inventory,pack,sample,cancel_posted,"
    "others_docs,goods_edit,see_purchase";

// Each test gets its own server, shop and signed-in client. srv_ is declared before shop_ and
// clerk_, and members are built in declaration order, so the server exists before the other two
// are built from it.
class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The created user becomes the shop's author, so every draft made through shop_ belongs to the
    // same user the client signs in as.
    shop_.author = srv_.addUser("counter", kCounterRights);
    clerk_.signInAs(shop_.author);
  }

  int64_t inventory(const std::vector<L>& lines = {}) { return shop_.draft("inventory", lines); }
  std::string path(int64_t doc, const std::string& call) {
    return "/docs/" + std::to_string(doc) + "/" + call;
  }
  Reply call(int64_t doc, const std::string& name, const Fields& fields) {
    return clerk_.post(path(doc, name), fields);
  }
  // Checks what every JSON endpoint must send: status 200 even when the body is {"error": ...},
  // UTF-8 JSON, no-store caching and a body ending in a newline. A malformed body parses with
  // exceptions off into a discarded value, and a missing newline returns null, so a bad reply
  // fails the comparisons instead of throwing.
  json answer(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_FALSE(r.body.empty());
    if (r.body.empty() || r.body.back() != '\n') return json();
    return json::parse(r.body, nullptr, false);
  }
  json scan(int64_t doc, const std::string& code, const std::string& qty = "1") {
    return answer(call(doc, "invscan", {{"code", code}, {"qty", qty}}));
  }
  void withBarcode(int64_t goods, const std::string& code) {
    shop_.exec("UPDATE goods SET barcode = ? WHERE id = ?", {code, goods});
  }
  // Quantities are stored in thousandths, so one scanned unit is 1000. The coalesce gives -1 when
  // the goods item has no line at all, which keeps a missing line apart from a line counted to 0.
  int64_t lineQty(int64_t doc, int64_t goods) {
    return shop_.scalar("SELECT coalesce(sum(qty), -1) FROM document_lines WHERE doc_id = ? AND goods_id = ?",
                        {doc, goods});
  }
  // Builds the exact row object the endpoints return; "cat" is always empty here. nlohmann::json
  // keeps object keys sorted, so comparing against dump() also demands sorted keys from the
  // server.
  json row(int64_t gid, const std::string& name, const std::string& barcode, int64_t book,
           int64_t fact, bool scanned, int64_t price, int64_t purchase, int64_t seq) {
    return {{"gid", gid},   {"name", name},         {"barcode", barcode}, {"cat", ""},
            {"book", book}, {"fact", fact},         {"scanned", scanned}, {"price", price},
            {"purchase", purchase}, {"seq", seq}};
  }
  Reply post(int64_t doc, const Fields& fields) { return clerk_.post(path(doc, "post"), fields); }

  TestServer srv_;
  Shop shop_{srv_};
  Client clerk_{srv_};
};

// ---- the JSON calls ----

TEST_F(InventoryTest, JsonCallsAnswerExactly) {
  // The expected rows read these numbers back as book 5000, price 10000 and purchase 4000.
  const int64_t cover = shop_.goods("Чехол", 5000, 10000, 4000);
  withBarcode(cover, "ABC");
  const int64_t sale = shop_.draft("sale", {});
  const int64_t inv = inventory();
  // A count created directly in the posted state, to check that scanning into it is refused.
  const int64_t posted = shop_.draft("inventory", {}, "cash", nullptr, "", "posted");
  // The stranger holds only "sale", so the "no right" case is turned away for lacking the
  // inventory right.
  const int64_t stranger = srv_.addUser("stranger", "sale");
  Client other(srv_);
  other.signInAs(stranger);

  struct Case {
    std::string what;
    std::function<Reply()> request;
    json body;
  };
  // The cases run in order against one count and depend on each other. The 3*ABC scan makes seq 1
  // and fact 3000, XYZ becomes unknown row 1, deleting it leaves "unknown" null, and the zero set
  // keeps "scanned" true with seq 1.
  const std::vector<Case> cases = {
      {"state of a new count", [&] { return clerk_.get(path(inv, "inv.json")); },
       {{"rows", json::array({row(cover, "Чехол", "ABC", 5000, 0, false, 10000, 4000, 0)})},
        {"unknown", json::array()},
        {"draft", true},
        {"seeP", true}}},
      {"blank search", [&] { return clerk_.get(path(inv, "invfind?q=%20")); }, json::array()},
      {"empty code", [&] { return call(inv, "invscan", {{"code", "  "}}); }, {{"error", "пустой код"}}},
      {"a count", [&] { return call(inv, "invscan", {{"code", "3*ABC"}, {"qty", "1"}}); },
       {{"status", "found"},
        {"code", "ABC"},
        {"qty", 3000},
        {"row", row(cover, "Чехол", "ABC", 5000, 3000, true, 10000, 4000, 1)}}},
      {"an unknown code", [&] { return call(inv, "invscan", {{"code", "XYZ"}}); },
       {{"status", "unknown"},
        {"code", "XYZ"},
        {"unknown", json::array({{{"id", 1}, {"code", "XYZ"}, {"qty", 1000}}})}}},
      {"the last unknown code removed",
       [&] { return call(inv, "invunknown", {{"uid", "1"}, {"act", "del"}}); },
       {{"status", "ok"}, {"unknown", nullptr}}},
      {"a code of another inventory",
       [&] { return call(inv, "invunknown", {{"uid", "999"}, {"act", "del"}}); },
       {{"error", "код не найден"}}},
      {"a count set to zero", [&] { return call(inv, "invset", {{"goods_id", std::to_string(cover)}, {"qty", "0"}}); },
       {{"status", "ok"}, {"row", row(cover, "Чехол", "ABC", 5000, 0, true, 10000, 4000, 1)}}},
      {"a line of another shop's goods removed",
       [&] { return call(inv, "invset", {{"goods_id", "99999"}, {"del", "1"}}); },
       {{"status", "ok"}, {"row", nullptr}}},
      {"a count beyond the limit",
       [&] { return call(inv, "invscan", {{"code", "ABC"}, {"qty", "2000000000000000"}}); },
       {{"error", "Число вне допустимых пределов"}}},
      {"a set beyond the limit",
       [&] { return call(inv, "invset", {{"goods_id", std::to_string(cover)}, {"qty", "1e30"}}); },
       {{"error", "Число вне допустимых пределов"}}},
      {"a posted inventory", [&] { return call(posted, "invscan", {{"code", "ABC"}}); },
       {{"error", "инвентаризация уже проведена"}}},
      {"no inventory", [&] { return call(sale, "invscan", {{"code", "ABC"}}); },
       {{"error", "документ инвентаризации не найден"}}},
      {"no right", [&] { return other.post(path(inv, "invscan"), {{"code", "ABC"}}); },
       {{"error", "нет права «Инвентаризация»"}}},
  };
  // Every reply, error or not, goes through answer() for the header checks. It is then compared
  // byte for byte with the expected dump plus a newline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = c.request();
    answer(r);
    EXPECT_EQ(r.body, c.body.dump() + "\n");
  }
  // The refused counts changed nothing.
  EXPECT_EQ(lineQty(inv, cover), 0);
}

// The user "own" may count but lacks "others_docs". Both reading the state and searching another
// user's count come back as errors inside a 200 reply.
TEST_F(InventoryTest, AnotherUsersCountNeedsTheRightToOthersDocuments) {
  const int64_t inv = inventory();
  const int64_t own = srv_.addUser("own", "inventory");
  Client other(srv_);
  other.signInAs(own);
  json a = answer(other.get(path(inv, "inv.json")));
  EXPECT_TRUE(a.contains("error")) << a;
  EXPECT_EQ(answer(other.get(path(inv, "invfind?q=x"))).contains("error"), true);
}

// ---- scanning ----

TEST_F(InventoryTest, ScannedCodesFindTheirGoodsAndQuantities) {
  // The helper's arguments are name, book quantity and price, as the rows of the previous test
  // show.
  const int64_t abc = shop_.goods("Кабель", 0, 100);
  withBarcode(abc, "ABC");
  const int64_t spaced = shop_.goods("Код с пробелом", 0, 100);
  // The article holds a star and a space. The case "3*A BC" adds 1000, not 3000, so the whole text
  // matched the article before any multiplier split.
  shop_.exec("UPDATE goods SET article = '3*A BC' WHERE id = ?", {spaced});
  // The same barcode twice: the one in stock wins, then the lowest id.
  const int64_t empty = shop_.goods("Пустой", 0, 100);
  const int64_t stocked = shop_.goods("В наличии", 2000, 100);
  withBarcode(empty, "DUP");
  withBarcode(stocked, "DUP");
  // A main barcode beats another item's additional one.
  const int64_t mainOne = shop_.goods("Основной", 0, 100);
  const int64_t extraOne = shop_.goods("Дополнительный", 5000, 100);
  withBarcode(mainOne, "MIX");
  shop_.exec("INSERT INTO goods_barcodes(tenant_id, goods_id, code) VALUES (1, ?, 'MIX')", {extraOne});
  shop_.exec("INSERT INTO goods_barcodes(tenant_id, goods_id, code) VALUES (1, ?, 'EXTRA')", {extraOne});
  const int64_t byArticle = shop_.goods("По артикулу", 0, 100);
  shop_.exec("UPDATE goods SET article = 'ART-1' WHERE id = ?", {byArticle});

  struct Case {
    std::string code, qty;
    int64_t goods;
    int64_t added;
  };
  // Each case is code, qty field, expected goods and amount added. "2,5 * ABC" shows a comma
  // decimal and spaces around the star. A 0 multiplier, an empty qty and qty -2 each add 1000.
  const std::vector<Case> cases = {
      {"3*ABC", "1", abc, 3000},      {"2,5 * ABC", "1", abc, 2500}, {"0*ABC", "1", abc, 1000},
      {"ABC", "", abc, 1000},         {"ABC", "1,5", abc, 1500},     {"ABC", "-2", abc, 1000},
      {"3*A BC", "1", spaced, 1000},  {"DUP", "1", stocked, 1000},   {"MIX", "1", mainOne, 1000},
      {"EXTRA", "1", extraOne, 1000}, {"ART-1", "1", byArticle, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " × " + c.qty);
    // A fresh count per case, so lineQty measures this single scan only.
    const int64_t inv = inventory();
    json a = scan(inv, c.code, c.qty);
    EXPECT_EQ(a["status"], "found") << a;
    EXPECT_EQ(a["qty"], c.added);
    EXPECT_EQ(a["row"]["gid"], c.goods);
    EXPECT_EQ(lineQty(inv, c.goods), c.added);
  }
}

TEST_F(InventoryTest, RepeatedScansAddToOneLineAndOneUnknownRow) {
  const int64_t abc = shop_.goods("Кабель", 4000, 100);
  withBarcode(abc, "ABC");
  const int64_t inv = inventory();
  scan(inv, "ABC");
  // 1000 from the first scan plus 2000 gives fact 3000, and seq becomes 2.
  json second = scan(inv, "ABC", "2");
  EXPECT_EQ(second["row"]["fact"], 3000);
  EXPECT_EQ(second["row"]["seq"], 2);  // the last count on top
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM document_lines WHERE doc_id = ?", {inv}), 1);
  // The document sum is the fact times the price in thousandths: 3000 × 100 / 1000 = 300.
  EXPECT_EQ(shop_.scalar("SELECT sum FROM documents WHERE id = ?", {inv}), 300);

  scan(inv, "NOPE");
  // Repeated unknown codes accumulate in one row: 1000 + 4000 = 5000.
  json again = scan(inv, "NOPE", "4");
  ASSERT_EQ(again["unknown"].size(), 1u);
  EXPECT_EQ(again["unknown"][0]["qty"], 5000);
}

// Two separately signed-in clients scan the same code in parallel. A lost update would leave less
// than 2 × 40 × 1000, and a race on creating the line would leave two lines.
TEST_F(InventoryTest, TwoPagesCountingTheSameLineLoseNothing) {
  const int64_t abc = shop_.goods("Кабель", 0, 100);
  withBarcode(abc, "ABC");
  const int64_t inv = inventory();
  constexpr int kScans = 40;
  // Atomic because both threads increment it.
  std::atomic<int> failures{0};
  auto count = [&] {
    Client page(srv_);
    page.signInAs(shop_.author);
    for (int i = 0; i < kScans; ++i) {
      Reply r = page.post(path(inv, "invscan"), {{"code", "ABC"}, {"qty", "1"}});
      if (r.status != 200 || r.body.find("\"found\"") == std::string::npos) ++failures;
    }
  };
  std::thread a(count), b(count);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(lineQty(inv, abc), 2 * kScans * 1000);
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM document_lines WHERE doc_id = ?", {inv}), 1);
}

// ---- counts and unmatched codes ----

TEST_F(InventoryTest, SettingAndRemovingCounts) {
  const int64_t stocked = shop_.goods("На складе", 2000, 100);
  const int64_t none = shop_.goods("Нет на складе", 0, 100);
  const int64_t inv = inventory();
  // invset replaces the count rather than adding to it: "1,5" becomes 1500.
  json a = answer(call(inv, "invset", {{"goods_id", std::to_string(none)}, {"qty", "1,5"}}));
  EXPECT_EQ(a["row"]["fact"], 1500);
  // Removing the count of goods with no book stock leaves the row unscanned with book 0. That is
  // why the later state lists only the stocked item.
  a = answer(call(inv, "invset", {{"goods_id", std::to_string(none)}, {"del", "1"}}));
  EXPECT_EQ(a["row"]["scanned"], false);
  EXPECT_EQ(a["row"]["book"], 0);  // the page drops it
  answer(call(inv, "invset", {{"goods_id", std::to_string(stocked)}, {"qty", "3"}}));
  a = answer(call(inv, "invset", {{"goods_id", std::to_string(stocked)}, {"del", "1"}}));
  EXPECT_EQ(a["row"]["book"], 2000);  // still listed, not counted
  json state = answer(clerk_.get(path(inv, "inv.json")));
  ASSERT_EQ(state["rows"].size(), 1u);
  EXPECT_EQ(state["rows"][0]["gid"], stocked);
}

TEST_F(InventoryTest, BindingAnUnknownCode) {
  const int64_t bare = shop_.goods("Без штрихкода", 0, 100);
  const int64_t same = shop_.goods("Тот же код", 0, 100);
  const int64_t other = shop_.goods("Другой код", 0, 100);
  withBarcode(other, "OLD");
  const int64_t gone = shop_.goods("Удалённый", 0, 100);
  shop_.exec("UPDATE goods SET deleted = 1 WHERE id = ?", {gone});

  struct Case {
    std::string code;
    int64_t goods;
    std::string barcode;  // the goods item's main barcode afterwards
    int64_t extra;        // additional barcodes of the code afterwards
  };
  // C1 becomes the main barcode of goods that had none. C2 was already given to its goods by the
  // card, so no extra barcode row is added. C3 goes to goods whose main barcode is OLD, so OLD
  // stays and C3 is stored as one additional barcode.
  const std::vector<Case> cases = {
      {"C1", bare, "C1", 0},
      {"C2", same, "C2", 0},
      {"C3", other, "OLD", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const int64_t inv = inventory();
    json first = scan(inv, c.code, "2");
    // Given its barcode by the card meanwhile.
    if (c.goods == same) withBarcode(same, c.code);
    const int64_t uid = first["unknown"][0]["id"];
    json a = answer(call(inv, "invunknown", {{"uid", std::to_string(uid)}, {"act", "bind"},
                                             {"goods_id", std::to_string(c.goods)}}));
    EXPECT_EQ(a["status"], "ok") << a;
    EXPECT_EQ(a["unknown"], nullptr);
    // The waiting quantity, from the scan with qty "2", moves onto the goods line as fact 2000.
    EXPECT_EQ(a["row"]["fact"], 2000);
    EXPECT_EQ(shop_.text("SELECT barcode FROM goods WHERE id = ?", {c.goods}), c.barcode);
    EXPECT_EQ(shop_.scalar("SELECT count(*) FROM goods_barcodes WHERE code = ?", {c.code}), c.extra);
    // Each bind writes exactly one audit entry whose ref is "<goods id>:<code>".
    EXPECT_EQ(shop_.scalar("SELECT count(*) FROM audit WHERE action = 'barcode_bind' AND ref = ?",
                           {std::to_string(c.goods) + ":" + c.code}),
              1);
    // The next scan of the code finds the goods item.
    json next = scan(inv, c.code);
    EXPECT_EQ(next["status"], "found");
    EXPECT_EQ(next["row"]["gid"], c.goods);
  }

  const int64_t inv = inventory();
  const int64_t uid = scan(inv, "C9")["unknown"][0]["id"];
  const std::string u = std::to_string(uid);
  // Binding to a deleted goods item is refused as not found.
  EXPECT_EQ(answer(call(inv, "invunknown", {{"uid", u}, {"act", "bind"}, {"goods_id", std::to_string(gone)}})),
            json({{"error", "товар не найден"}}));
  // Having "others_docs" is not enough: without "goods_edit" the bind is refused.
  const int64_t clerk = srv_.addUser("noedit", "inventory,others_docs");
  Client plain(srv_);
  plain.signInAs(clerk);
  EXPECT_EQ(answer(plain.post(path(inv, "invunknown"),
                              {{"uid", u}, {"act", "bind"}, {"goods_id", std::to_string(bare)}})),
            json({{"error", "привязать штрихкод может роль с правом «Редактировать товары»"}}));
  // The qty action sets the unknown code's quantity to 7000 rather than adding 7. Setting it to 0
  // removes the row, and the list comes back null once empty.
  json q = answer(call(inv, "invunknown", {{"uid", u}, {"act", "qty"}, {"qty", "7"}}));
  EXPECT_EQ(q["unknown"][0]["qty"], 7000);
  q = answer(call(inv, "invunknown", {{"uid", u}, {"act", "qty"}, {"qty", "0"}}));
  EXPECT_EQ(q["unknown"], nullptr);
}

TEST_F(InventoryTest, TheGoodsCardComingBackCountsTheWaitingCode) {
  const int64_t inv = inventory();
  scan(inv, "NEW1", "4");
  const int64_t made = shop_.goods("Новый", 0, 100);
  withBarcode(made, "NEW1");
  // This is the return from the goods card. The request redirects to the count and moves the
  // waiting NEW1 quantity, 4 scans × 1000, onto a line for the new goods. It also deletes the
  // unknown row.
  Reply r = clerk_.get("/docs/" + std::to_string(inv) + "?add=" + std::to_string(made));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/docs/" + std::to_string(inv));
  EXPECT_EQ(lineQty(inv, made), 4000);
  EXPECT_EQ(shop_.scalar("SELECT count(*) FROM inventory_unknown WHERE doc_id = ?", {inv}), 0);
}

TEST_F(InventoryTest, FindsGoodsForTheBindDialog) {
  const int64_t phone = shop_.goods("Телефон Samsung", 3000, 100);
  withBarcode(phone, "4601234567890");
  // The second Samsung item is created with a fifth argument of 1 and must not appear among the
  // hits.
  shop_.goods("Услуга ремонта Samsung", 0, 100, 0, 1);
  const int64_t inv = inventory();
  json hits = answer(clerk_.get(path(inv, "invfind?q=Samsung")));
  // A hit carries the goods' stock in "qty": 3000 here.
  EXPECT_EQ(hits, json::array({{{"id", phone}, {"name", "Телефон Samsung"},
                                {"barcode", "4601234567890"}, {"qty", 3000}}}));
  // A barcode substring and the goods id each find the phone too.
  EXPECT_EQ(answer(clerk_.get(path(inv, "invfind?q=45678"))).size(), 1u);
  EXPECT_EQ(answer(clerk_.get(path(inv, "invfind?q=" + std::to_string(phone)))).size(), 1u);
}

TEST_F(InventoryTest, ThePageRendersForADraftAndAPostedCount) {
  const int64_t inv = inventory();
  Reply page = clerk_.get("/docs/" + std::to_string(inv));
  EXPECT_EQ(page.status, 200);
  // Only a draft count shows the scan field; the posted one offers cancelling instead.
  EXPECT_NE(page.body.find("id=\"scanCode\""), std::string::npos);
  EXPECT_NE(page.body.find("data-menu=\"invlines\""), std::string::npos);
  const int64_t done = shop_.draft("inventory", {}, "cash", nullptr, "", "posted");
  page = clerk_.get("/docs/" + std::to_string(done));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("id=\"scanCode\""), std::string::npos);
  EXPECT_NE(page.body.find("Отменить"), std::string::npos);
}

TEST(SignedQty, WritesTheSign) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-1500, "-1,5"}, {0, "0"}, {2000, "+2"}, {1, "+0,001"}};
  for (const auto& [q, text] : cases) EXPECT_EQ(signedQty(q), text) << q;
}

}  // namespace
