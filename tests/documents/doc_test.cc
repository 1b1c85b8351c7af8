#include "documents/doc.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/funcs.h"
#include "core/tpl/template.h"
#include "core/tpl/value.h"
#include "harness/harness.h"

namespace {

using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TempDir;
using testing_zz::TestServer;

// ---- the pure methods ----

struct TypeCase {
  std::string type;
  bool isIn;
  bool buyIn;
  std::string postLabel;
  bool retailPriced;  // LinePrice is the retail price
  bool purchaseTotal;  // Total is SumPurchase
};

const TypeCase kTypes[] = {
    {"supply", true, true, "Принять", false, true},
    {"purchase", true, true, "Принять", false, true},
    {"sale", false, false, "Продать", true, false},
    {"return", true, false, "Вернуть", true, false},
    {"writeoff", false, false, "Списать", false, false},
    {"revaluation", false, false, "Переоценить", false, false},
    {"inventory", false, false, "Принять", false, false},
    {"pack", false, false, "Собрать", false, false},
    {"sample", false, false, "Создать", false, false},
};

TEST(DocTypes, EachTypeNeedsItsOwnRightAndNoOther) {
  ASSERT_EQ(docTypePerm.size(), 9u);
  for (const TypeCase& c : kTypes) {
    auto it = docTypePerm.find(c.type);
    ASSERT_NE(it, docTypePerm.end()) << c.type;
    EXPECT_EQ(it->second, c.type);
  }
  EXPECT_EQ(docTypePerm.count("cash"), 0u);
}

TEST(DocTypes, MethodsFollowTheTypeTable) {
  DocLine line;
  line.Qty = 2000;
  line.Purchase = 5000;
  line.Retail = 8000;
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(c.type);
    Doc d;
    d.Type = c.type;
    d.Sum = 111;
    d.SumPurchase = 222;
    EXPECT_EQ(d.IsIn(), c.isIn);
    EXPECT_EQ(d.BuyIn(), c.buyIn);
    EXPECT_EQ(d.NeedsPerson(), c.buyIn);
    EXPECT_EQ(d.PostLabel(), c.postLabel);
    EXPECT_EQ(d.LinePrice(line), c.retailPriced ? 8000 : 5000);
    EXPECT_EQ(d.LineSum(line), c.retailPriced ? 16000 : 10000);
    EXPECT_EQ(d.Total(), c.purchaseTotal ? 222 : 111);
  }
  Doc unknown;
  unknown.Type = "transfer";
  EXPECT_EQ(unknown.PostLabel(), "Принять");
  EXPECT_EQ(unknown.LinePrice(line), 5000);
}

TEST(DocTypes, OnlyADraftIsEditable) {
  for (auto [state, editable] : {std::pair{"draft", true}, {"posted", false}, {"canceled", false}}) {
    Doc d;
    d.State = state;
    EXPECT_EQ(d.Editable(), editable) << state;
  }
}

TEST(DocLines, DiscountAndAmountsTruncateLineByLine) {
  struct Case {
    int64_t qty, base, retail, discount, diff, retailSum;
  };
  const Case cases[] = {
      {1500, 10000, 9000, 1500, 1000, 13500},  // 1,5 at 90,00 from 100,00
      {1000, 10000, 10000, 0, 0, 10000},
      {1000, 9000, 10000, 0, 0, 10000},  // priced above the base: no discount
      {333, 100, 99, 0, 1, 32},          // 0,333 × 0,01 = 0,00333 → 0
      {-1500, 100, 1, -148, 99, -1},     // toward zero for negatives
  };
  for (const Case& c : cases) {
    DocLine l;
    l.Qty = c.qty;
    l.Base = c.base;
    l.Retail = c.retail;
    EXPECT_EQ(l.Discount(), c.discount) << c.qty << " " << c.base << " " << c.retail;
    EXPECT_EQ(l.Diff(), c.diff);
    EXPECT_EQ(l.RetailSum(), c.retailSum);
  }
}

TEST(DocLines, AmountsSaturateInsteadOfOverflowing) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(lineAmount(max, 2000), max);
  EXPECT_EQ(lineAmount(max, -2000), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(lineAmount(9999, 1500), 14998);
}

TEST(DocTotals, PrintedFormSumsAddTruncatedLines) {
  Doc d;
  d.Type = "sale";
  for (auto [qty, purchase, retail, base] :
       {std::tuple{1500, 6000, 9000, 10000}, {333, 1, 1, 1}, {2000, 100, 250, 200}}) {
    DocLine l;
    l.Qty = qty;
    l.Purchase = purchase;
    l.Retail = retail;
    l.Base = base;
    d.Lines.push_back(l);
  }
  EXPECT_EQ(d.SumRetail(), 13500 + 0 + 500);
  EXPECT_EQ(d.SumPurch(), 9000 + 0 + 200);
  EXPECT_EQ(d.SumBase(), 15000 + 0 + 400);
  EXPECT_EQ(d.SumDiscount(), 15400 - 14000);
  EXPECT_EQ(d.SumQty(), 3833);
}

TEST(DocScans, ScansOfDocCountsOnlyThisDocumentsFiles) {
  Doc d;
  d.ID = 7;
  d.Scans = {{1, 0, "a.jpg", 1, ""}, {2, 7, "b.jpg", 1, ""}, {3, 8, "c.jpg", 1, ""}};
  EXPECT_EQ(d.ScansOfDoc(), 1);
}

TEST(DocKinds, SettlementAndDealKinds) {
  for (const char* k : {"cash", "card", "transfer", "credit", "debt"}) EXPECT_TRUE(isSettlementKind(k)) << k;
  for (const char* k : {"", "CASH", "barter"}) EXPECT_FALSE(isSettlementKind(k)) << k;
  for (const char* k : {"", "buyout", "pledge", "commission"}) EXPECT_TRUE(isDealKind(k)) << k;
  for (const char* k : {"gift", "Pledge"}) EXPECT_FALSE(isDealKind(k)) << k;
}

TEST(DocView, PagesSeeMethodResultsByName) {
  Doc d;
  d.Type = "writeoff";
  d.State = "draft";
  DocLine l;
  l.Qty = 2000;
  l.Purchase = 5000;
  l.Retail = 8000;
  l.Base = 8000;
  d.Lines.push_back(l);
  d.Sum = 16000;
  auto set = tpl::Set::parse({{"t", "{{.Editable}}|{{.PostLabel}}|{{.Total}}|{{(index .Lines 0).RetailSum}}|"
                                    "{{if .Person}}person{{end}}|{{.FiscalLine}}"}},
                             funcMap());
  ASSERT_TRUE(set) << set.error();
  std::string out;
  ASSERT_TRUE((*set)->execute("t", tpl::view(d), out));
  EXPECT_EQ(out, "true|Списать|16000|16000||");
}

// ---- the loader, over the real database ----

class DocLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { authorID_ = srv_.addUser("author", "sale"); }

  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }

  int64_t addGoods(const std::string& name, db::Arg unit, db::Arg condition,
                   const std::string& attrs = "{}", db::Arg warranty = nullptr) {
    return exec(
        "INSERT INTO goods(uuid, tenant_id, name, unit_id, condition, attrs, warranty_id, barcode, "
        "article) VALUES (lower(hex(randomblob(16))), 1, ?, ?, ?, ?, ?, 'BC-' || ?, 'ART')",
        {name, unit, condition, attrs, warranty, name});
  }

  int64_t addDoc(const std::string& type, int64_t number, db::Arg person = nullptr,
                 const std::string& state = "draft", int64_t tenant = 1) {
    return exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
        "user_id, sum, sum_purchase, created_at) VALUES (lower(hex(randomblob(16))), ?, 1, ?, ?, "
        "'2024-05-01', ?, ?, ?, 100, 50, '2024-05-01 09:30:00')",
        {tenant, type, number, state, person, authorID_});
  }

  void addLine(int64_t docID, int64_t goodsID, int64_t qty, int64_t purchase, int64_t retail,
               db::Arg base, int64_t sort) {
    exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
         "VALUES (?, ?, ?, ?, ?, ?, ?)",
         {docID, goodsID, qty, purchase, retail, base, sort});
  }

  TestServer srv_;
  int64_t authorID_ = 0;
};

TEST_F(DocLoadTest, LinesInOrderWithTheirGoodsAndDefaults) {
  int64_t unit = exec("INSERT INTO units(tenant_id, name) VALUES (1, 'кг')");
  int64_t warranty = exec("INSERT INTO warranties(tenant_id, name) VALUES (1, '1 год')");
  int64_t phone = addGoods("Телефон", nullptr, nullptr, R"({"imei":" 356 "})", warranty);
  int64_t sugar = addGoods("Сахар", unit, "new");
  int64_t gone = addGoods("Пропавший", nullptr, "new");
  int64_t d = addDoc("sale", 5);
  addLine(d, sugar, 1500, 6000, 9000, 10000, 2);
  addLine(d, gone, 1000, 1, 1, nullptr, 1);
  addLine(d, phone, 1000, 100000, 150000, nullptr, 1);
  exec("DELETE FROM goods WHERE id = ?", {gone});

  App& app = srv_.app();
  auto loaded = doc(app, 1, d);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->Number, 5);
  EXPECT_EQ(loaded->UserName, "author");
  EXPECT_EQ(loaded->PersonID, 0);
  ASSERT_EQ(loaded->Lines.size(), 2u);

  const DocLine& first = loaded->Lines[0];
  EXPECT_EQ(first.GoodsID, phone);
  EXPECT_EQ(first.Unit, "шт");
  EXPECT_EQ(first.Condition, "used");
  EXPECT_EQ(first.Warranty, "1 год");
  EXPECT_EQ(first.Serial, "356");
  EXPECT_EQ(first.Base, 150000);  // no base price: the retail price
  EXPECT_EQ(first.Barcode, "BC-Телефон");

  const DocLine& second = loaded->Lines[1];
  EXPECT_EQ(second.GoodsID, sugar);
  EXPECT_EQ(second.Unit, "кг");
  EXPECT_EQ(second.Condition, "new");
  EXPECT_EQ(second.Warranty, "");
  EXPECT_EQ(second.Sum, 13500);
  EXPECT_EQ(second.Discount(), 1500);
}

TEST_F(DocLoadTest, TimeIsThePostingElseTheCreationInLocalTime) {
  int64_t d = addDoc("sale", 1);
  auto row = *srv_.db().queryRow("SELECT strftime('%H:%M', '2024-05-01 09:30:00', 'localtime'), "
                                 "strftime('%H:%M', '2024-05-02 18:05:00', 'localtime')");
  auto loaded = doc(srv_.app(), 1, d);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Time, row->s(0));
  exec("UPDATE documents SET posted_at = '2024-05-02 18:05:00' WHERE id = ?", {d});
  loaded = doc(srv_.app(), 1, d);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Time, row->s(1));
}

TEST_F(DocLoadTest, WritesOffAtPurchaseButTotalsAtRetail) {
  int64_t g = addGoods("Кабель", nullptr, "new");
  for (const char* type : {"writeoff", "revaluation"}) {
    int64_t d = addDoc(type, 1);
    addLine(d, g, 2000, 5000, 8000, nullptr, 0);
    exec("UPDATE documents SET sum = 16000, sum_purchase = 10000 WHERE id = ?", {d});
    auto loaded = doc(srv_.app(), 1, d);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Lines[0].Sum, 10000) << type;
    EXPECT_EQ(loaded->Total(), 16000) << type;
  }
}

TEST_F(DocLoadTest, SellerWithFilesAndDeletedSeller) {
  int64_t seller = exec(
      "INSERT INTO persons(uuid, tenant_id, short_name, full_name) VALUES ('p1', 1, 'Иванов', "
      "'Иванов Иван')");
  int64_t d = addDoc("purchase", 3, seller);
  int64_t other = addDoc("purchase", 4, seller);
  for (db::Arg tied : {db::Arg(nullptr), db::Arg(d), db::Arg(other)}) {
    exec("INSERT INTO attachments(tenant_id, person_id, doc_id, filename, path) "
         "VALUES (1, ?, ?, 'scan.jpg', 'x')",
         {seller, tied});
  }
  auto loaded = doc(srv_.app(), 1, d);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->Person.has_value());
  EXPECT_EQ(loaded->Person->FullName, "Иванов Иван");
  EXPECT_EQ(loaded->PersonName, "Иванов");
  EXPECT_EQ(loaded->Scans.size(), 3u);
  EXPECT_EQ(loaded->ScansOfDoc(), 1);

  exec("UPDATE persons SET deleted = 1 WHERE id = ?", {seller});
  loaded = doc(srv_.app(), 1, d);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->PersonID, seller);
  EXPECT_EQ(loaded->PersonName, "Иванов");
  EXPECT_FALSE(loaded->Person.has_value());
  EXPECT_TRUE(loaded->Scans.empty());
}

TEST_F(DocLoadTest, MissingDocumentAndAnotherTenantsAreTheSameError) {
  auto loaded = doc(srv_.app(), 1, 987654);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.is(ErrorKind::NotFound));
  int64_t theirs = addDoc("sale", 1, nullptr, "draft", 2);
  auto foreign = doc(srv_.app(), 1, theirs);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.is(ErrorKind::NotFound));
  EXPECT_EQ(foreign.error(), loaded.error());
  EXPECT_TRUE(doc(srv_.app(), 2, theirs));
}

// ---- numbering ----

TEST_F(DocLoadTest, NumbersRunOnePerTenantOverEveryTypeAndState) {
  auto first = nextDocNumber(srv_.db(), 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  addDoc("supply", 41, nullptr, "canceled", 2);
  addDoc("sale", 900, nullptr, "posted", 3);  // another tenant's
  auto next = nextDocNumber(srv_.db(), 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 42);
}

TEST_F(DocLoadTest, ConcurrentCreationsInTransactionsNeverShareANumber) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int64_t> numbers(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto tx = srv_.db().begin();
      ASSERT_TRUE(tx) << tx.error();
      auto n = nextDocNumber(*tx, 5);
      ASSERT_TRUE(n) << n.error();
      auto ins = tx->exec(
          "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, user_id) "
          "VALUES (lower(hex(randomblob(16))), 5, 1, 'sale', ?, '2024-05-01', 1)",
          {*n});
      ASSERT_TRUE(ins) << ins.error();
      ASSERT_TRUE(tx->commit());
      numbers[t] = *n;
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> distinct(numbers.begin(), numbers.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(*distinct.rbegin(), kThreads);
}

TEST(DocNumbers, AFailedQueryIsAnErrorNotNumberZero) {
  TempDir dir;
  auto bare = db::DB::open(dir.path() + "/empty.db");  // no tables at all
  ASSERT_TRUE(bare) << bare.error();
  auto n = nextDocNumber(**bare, 1);
  EXPECT_FALSE(n);
}

// ---- loadDoc: the rights of document pages ----

// A page that only loads the document, so the rights are seen alone.
void probe(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) return app.fail(res, req, kOpDocument, d.err());
  res.set_content("loaded " + std::to_string(d->Number), "text/plain");
}

class LoadDocRightsTest : public ::testing::Test {
 protected:
  TestServer srv_{Mode::Main, [](App& app, Router& r) {
                    r.handle("GET /probe/docs/{id}", page(app, probe));
                  }};

  int64_t saleOf(int64_t userID, int64_t number) {
    auto r = srv_.db().exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, user_id) "
        "VALUES (lower(hex(randomblob(16))), 1, 1, 'sale', ?, '2024-05-01', ?)",
        {number, userID});
    EXPECT_TRUE(r) << r.error();
    return r ? r->lastInsertId : 0;
  }
};

TEST_F(LoadDocRightsTest, TypeRightAndOthersDocs) {
  int64_t seller = srv_.addUser("seller", "sale");
  int64_t chief = srv_.addUser("chief", "sale,others_docs");
  int64_t stranger = srv_.addUser("stranger", "supply,others_docs");
  int64_t own = saleOf(seller, 11);
  int64_t foreign = saleOf(chief, 12);

  struct Case {
    int64_t user;
    int64_t doc;
    int status;
  };
  const Case cases[] = {
      {seller, own, 200},     {seller, foreign, 403}, {chief, own, 200},
      {chief, foreign, 200},  {stranger, own, 403},
  };
  for (const Case& c : cases) {
    Client cl(srv_);
    cl.signInAs(c.user);
    Reply r = cl.get("/probe/docs/" + std::to_string(c.doc));
    EXPECT_EQ(r.status, c.status) << "user " << c.user << " doc " << c.doc << "\n" << r.body;
    if (c.status == 403) {
      EXPECT_NE(r.body.find("Нет прав"), std::string::npos);
    }
  }
}

TEST_F(LoadDocRightsTest, AnIdThatIsNoDocumentAnswersNotFound) {
  int64_t seller = srv_.addUser("seller", "sale");
  Client cl(srv_);
  cl.signInAs(seller);
  for (const char* id : {"abc", "0", "999999", "12x"}) {
    Reply r = cl.get(std::string("/probe/docs/") + id);
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_NE(r.body.find("документ не найден"), std::string::npos) << id << "\n" << r.body;
  }
}

}  // namespace
