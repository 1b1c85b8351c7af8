// The plans of the report, journal, home and stock statements, read with
// EXPLAIN QUERY PLAN from the program's own functions on a generated shop as
// the program leaves it: without the planner's statistics, and after the
// program's own optimize(). And the statistics keeping itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "admin/home.h"
#include "app/program.h"
#include "catalogue/goods.h"
#include "core/db.h"
#include "core/units.h"
#include "core/user.h"
#include "documents/journal.h"
#include "documents/posting.h"
#include "harness/harness.h"
#include "harness/old_layout.h"
#include "import/excel.h"
#include "import/workbook.h"
#include "reports/movement.h"
#include "reports/need.h"
#include "reports/sales.h"
#include "reports/stale.h"
#include "reports/stock.h"

namespace {

using testing_zz::TempDir;
using testing_zz::TestServer;

// An Execer that runs nothing: each statement handed to it is planned on
// the real database with its own arguments, and the plan kept.
class PlanProbe : public db::Execer {
 public:
  explicit PlanProbe(db::DB& db) : db_(db) {}

  Result<db::ExecResult> exec(std::string_view, db::Args) override {
    return Error::internal("a plan probe writes nothing");
  }
  Status each(std::string_view sql, db::Args args,
              const std::function<bool(const db::Row&)>& fn) override {
    statements.emplace_back(sql);
    TRY(db_.each("EXPLAIN QUERY PLAN " + std::string(sql), args, [&](const db::Row& r) {
      plan.push_back(r.s(3));
      return true;
    }));
    // A statement whose answer the next one is made from is run too.
    if (reads) return db_.each(sql, args, fn);
    return {};
  }

  // The index the plan reads `table` (its alias) by: the index's name,
  // "PRIMARY KEY", or "SCAN" for a walk through the whole table.
  std::string indexFor(const std::string& table) const {
    for (const std::string& step : plan) {
      const bool search = step.rfind("SEARCH " + table + " ", 0) == 0;
      if (!search && step.rfind("SCAN " + table, 0) != 0) continue;
      if (!search) return "SCAN";
      if (step.find("PRIMARY KEY") != std::string::npos) return "PRIMARY KEY";
      const size_t at = step.find("INDEX ");
      if (at == std::string::npos) return step;
      const size_t from = at + 6, to = step.find(' ', from);
      return step.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
    return "(not in the plan)";
  }
  std::string shown() const {
    std::string out;
    for (const std::string& s : statements) out += s + "\n";
    for (const std::string& s : plan) out += "  " + s + "\n";
    return out;
  }

  std::vector<std::string> statements;
  std::vector<std::string> plan;
  bool reads = false;  // run each statement after planning it

 private:
  db::DB& db_;
};

// A shop past the analysis limit: 40 counterparties (the first ten
// suppliers, the eleventh the buyer of most sales), 3000 goods in ten
// categories, 6000 documents of five lines over the year up to today (a
// third of them supplies, some drafts and some cancelled, a few sales
// returned).
class ShopPlans : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = [](int to) {
      return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(to) + ") ";
    };
    srv_.exec(n(10) + "INSERT INTO categories(tenant_id, name) SELECT 1, 'План ' || i FROM n");
    srv_.exec(n(40) +
              "INSERT INTO persons(uuid, tenant_id, kind, ptype, short_name) SELECT 'plan-p-' || i, 1, "
              "'org', CASE WHEN i <= 10 THEN 'supplier' ELSE 'client' END, 'Партнёр ' || i FROM n");
    srv_.exec(n(3000) +
              "INSERT INTO goods(uuid, tenant_id, category_id, name, price, purchase, qty, service) "
              "SELECT 'plan-g-' || i, 1, (SELECT id FROM categories WHERE name = 'План ' || (1 + i % 10)), "
              "'Товар ' || i, 10000 + i, 6000 + i, (i % 5) * 1000, i % 50 = 0 FROM n");
    firstPerson_ = srv_.scalar("SELECT min(id) FROM persons WHERE uuid LIKE 'plan-p-%'");
    firstGoods_ = srv_.scalar("SELECT min(id) FROM goods WHERE uuid LIKE 'plan-g-%'");
    admin_ = srv_.scalar("SELECT id FROM users WHERE login = 'admin'");
    srv_.exec(n(6000) +
                  "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
                  "user_id, sum, sum_purchase) SELECT 'plan-d-' || i, 1, 1, "
                  "CASE WHEN i % 3 = 0 THEN 'supply' ELSE 'sale' END, 1000 + i, "
                  "date('now', 'localtime', '-' || (i % 365) || ' days'), "
                  "CASE WHEN i % 97 = 0 THEN 'draft' WHEN i % 89 = 0 THEN 'canceled' ELSE 'posted' END, "
                  "CASE WHEN i % 3 = 0 THEN ?1 + i % 10 WHEN i % 4 = 0 THEN ?1 + 11 + i % 29 ELSE ?1 + 10 END, "
                  "?2, 45000, 25000 FROM n",
              {firstPerson_, admin_});
    firstDoc_ = srv_.scalar("SELECT min(id) FROM documents WHERE uuid LIKE 'plan-d-%'");
    // Every hundredth sale returned.
    srv_.exec("UPDATE documents SET base_doc_id = id - 1, dtype = 'return' "
              "WHERE uuid LIKE 'plan-d-%' AND id % 100 = 5 AND dtype = 'sale'");
    srv_.exec(n(5) +
                  "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
                  "SELECT d.id, ? + (d.id * 7 + n.i * 13) % 3000, 1000, 5000, 9000, 10000, n.i "
                  "FROM documents d, n WHERE d.uuid LIKE 'plan-d-%'",
              {firstGoods_});
    user_.ID = admin_;
    user_.TenantID = 1;
    user_.Perms = {"others_docs"};
  }

  // A report's own statement, as its page runs it.
  static void run(db::Execer& ex, std::string_view sql, db::Args args) {
    (void)ex.each(sql, std::move(args), [](const db::Row&) { return true; });
  }

  struct Case {
    const char* name;
    std::function<void(db::Execer&)> run;
    std::vector<std::pair<std::string, std::string>> reads;  // table (alias) → index
    std::vector<std::string> seeks = {};                       // steps the plan holds
    bool alone = true;  // one statement; else the index of the counterparties' words is read first
    bool inOrder = false;  // read in the list's order: no sort of its own
    bool feeds = false;    // its statements read what the next is made from
  };

  std::vector<Case> cases() {
    const std::string to = today(), month = dateBack(to, 1), half = dateBack(to, 6);
    const int64_t supplier = firstPerson_, buyer = firstPerson_ + 10;
    auto docs = [](std::string index) {
      return std::vector<std::pair<std::string, std::string>>{{"d", std::move(index)}};
    };
    JournalFilter ofToday, all, number, person, typed, since, named, dialled;
    ofToday.From = ofToday.To = to;
    since.From = month;
    number.Number = 1500;
    person.PersonID = buyer;
    typed.Type = "sale";
    typed.From = month;
    typed.To = to;
    named.From = dialled.From = dateBack(to, 12);
    named.To = dialled.To = to;
    named.Q = "Партнёр 12";  // one counterparty's name
    dialled.Q = "12";        // a part of any phone: no bound
    const MovementQuery moved = movementStatement(1, month, to, 0, "");
    const MovementQuery movedOne = movementStatement(1, month, to, firstGoods_ + 7, "");
    return {
        {"the sales report's suppliers",
         [=, this](db::Execer& ex) { (void)salePartners(ex, 1, "supplier", "Партнёр"); }, docs("documents_person"),
         {}, false},
        {"the sales report's buyers", [=, this](db::Execer& ex) { (void)salePartners(ex, 1, "buyer", "Партнёр"); },
         docs("documents_person"), {}, false},
        {"the sales lines of a month",
         [=, this](db::Execer& ex) { (void)saleLines(ex, 1, month, to, false, 0, 0, 0); },
         {{"d", "documents_period"}, {"l", "document_lines_doc"}, {"g", "PRIMARY KEY"}}},
        {"the sales lines of a buyer",
         [=, this](db::Execer& ex) { (void)saleLines(ex, 1, month, to, false, 0, 0, buyer); },
         {{"d", "documents_period"}, {"l", "document_lines_doc"}}},
        {"the sales lines of a supplier's goods",
         [=, this](db::Execer& ex) { (void)saleLines(ex, 1, month, to, false, 0, supplier, 0); },
         {{"d", "documents_period"}, {"l", "document_lines_doc"}, {"sd", "documents_person"},
          {"sl", "document_lines_doc"}}},
        {"the sales rating of half a year",
         [=, this](db::Execer& ex) { (void)ratingRows(ex, 1, half, to, false, 0, "qty"); },
         {{"d", "documents_period"}, {"l", "document_lines_doc"}}},
        {"the sales documents of a month",
         [=, this](db::Execer& ex) { (void)saleDocs(ex, 1, month, to, 0, 0); },
         {{"d", "documents_period"}, {"p", "PRIMARY KEY"}}},
        {"the sales documents of a buyer",
         [=, this](db::Execer& ex) { (void)saleDocs(ex, 1, month, to, 0, buyer); }, docs("documents_period")},
        {"the journal of today", [=, this](db::Execer& ex) { (void)journalRows(ex, user_, ofToday, false); },
         {{"d", "documents_period"}, {"l", "document_lines_doc"}},
         {"SEARCH d USING INDEX documents_period (tenant_id=? AND state=? AND ddate>? AND ddate<?)"}},
        {"the journal of every date, cancelled too",
         [=, this](db::Execer& ex) { (void)journalRows(ex, user_, all, true); }, docs("documents_period")},
        {"the journal's sales of a month",
         [=, this](db::Execer& ex) { (void)journalRows(ex, user_, typed, false); },
         docs("documents_period"),
         {"SEARCH d USING INDEX documents_period (tenant_id=? AND state=? AND ddate>? AND ddate<?)"}},
        {"the journal from a date on",
         [=, this](db::Execer& ex) { (void)journalRows(ex, user_, since, true); }, docs("documents_period"),
         {"SEARCH d USING INDEX documents_period (tenant_id=? AND state=? AND ddate>?)"}},
        {"the journal's search of a year by a name",
         [=, this](db::Execer& ex) { (void)journalRows(ex, user_, named, false); },
         {{"d", "PRIMARY KEY"}},
         {"SEARCH documents USING COVERING INDEX documents_person (person_id=?)",
          "SEARCH documents USING INDEX documents_commented (tenant_id=?)",
          "SEARCH documents USING COVERING INDEX documents_number (tenant_id=? AND number=?)"},
         false, false, true},
        {"the journal's search of a year by digits",
         [=, this](db::Execer& ex) { (void)journalRows(ex, user_, dialled, false); },
         docs("documents_period"),
         {"SEARCH d USING INDEX documents_period (tenant_id=? AND state=? AND ddate>? AND ddate<?)"}, false, false,
         true},
        {"the movement of a month", [=](db::Execer& ex) { run(ex, moved.sql, moved.args); },
         {{"g", "goods_list"}, {"l", "document_lines_goods"}, {"d", "PRIMARY KEY"}},
         {"SEARCH g USING INDEX goods_list (tenant_id=?)", "SEARCH l USING INDEX document_lines_goods (goods_id=?)"}},
        {"the movement of one goods item", [=](db::Execer& ex) { run(ex, movedOne.sql, movedOne.args); },
         {{"g", "PRIMARY KEY"}, {"l", "document_lines_goods"}, {"d", "PRIMARY KEY"}}},
        {"the documents made from a sale, as its cancel reads them",
         [=, this](db::Execer& ex) { (void)postedMadeFrom(ex, firstDoc_ + 4, 1); },
         {{"documents", "documents_base"}}},
        {"the journal by number", [=, this](db::Execer& ex) { (void)journalRows(ex, user_, number, false); },
         docs("documents_number")},
        {"the journal of a counterparty",
         [=, this](db::Execer& ex) { (void)journalRows(ex, user_, person, false); },
         docs("documents_person")},
        {"the journal's suppliers",
         [=, this](db::Execer& ex) { (void)journalPartners(ex, 1, "supplier", "Партнёр"); },
         docs("documents_person"), {}, false},
        {"the home page's documents of today", [=, this](db::Execer& ex) { (void)postedOn(ex, 1, to); },
         {{"documents", "documents_period"}}},
        {"the home page's goods", [=, this](db::Execer& ex) { (void)goodsCounts(ex, 1); },
         {{"goods_totals", "PRIMARY KEY"}}},
        {"the home page's counterparties", [=, this](db::Execer& ex) { (void)partnersCount(ex, 1); },
         {{"person_counts", "PRIMARY KEY"}}},
        {"the stock page's totals", [=, this](db::Execer& ex) { (void)stockTotals(ex, 1); },
         {{"t", "PRIMARY KEY"}}},
        {"the stock page's categories", [=, this](db::Execer& ex) { (void)stockByCategory(ex, 1); },
         {{"t", "PRIMARY KEY"}, {"c", "PRIMARY KEY"}}},
        {"the stock page's list", [=, this](db::Execer& ex) { (void)stockGoods(ex, 1); },
         {{"g", "goods_list"}}, {}, true, true},
        {"the goods list", [](db::Execer& ex) { (void)goodsByName(ex, 1, GoodsDeleted::Hide); },
         {{"g", "goods_list"}}, {}, true, true},
        {"the goods list with the deleted", [](db::Execer& ex) { (void)goodsByName(ex, 1, GoodsDeleted::Include); },
         {{"g", "goods_list"}}, {}, true, true},
        {"the goods without movement",
         [](db::Execer& ex) {
           StaleQuery q = staleStatement(1);
           run(ex, q.sql, std::move(q.args));
         },
         {{"g", "goods_stale"}}},
        {"the goods below their minimum", [](db::Execer& ex) { run(ex, kNeedMinQuery, {1}); },
         {{"g", "goods_below_min"}}},
        {"the goods a month's sales need", [=](db::Execer& ex) { run(ex, kNeedSoldQuery, {month, to, 1}); },
         {{"d", "documents_period"}, {"l", "document_lines_doc"}, {"g", "PRIMARY KEY"}}},
    };
  }

  void expectPlans(const std::string& state) {
    for (const Case& c : cases()) {
      PlanProbe probe(srv_.db());
      probe.reads = c.feeds;
      c.run(probe);
      if (c.alone) ASSERT_EQ(probe.statements.size(), 1u) << c.name;
      for (const auto& [table, index] : c.reads) {
        EXPECT_EQ(probe.indexFor(table), index)
            << state << ": " << c.name << ", " << table << "\n" << probe.shown();
      }
      if (c.inOrder) {
        for (const std::string& step : probe.plan) {
          EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << state << ": " << c.name << "\n" << probe.shown();
        }
      }
      for (const std::string& seek : c.seeks) {
        EXPECT_NE(std::find(probe.plan.begin(), probe.plan.end(), seek), probe.plan.end())
            << state << ": " << c.name << " lacks " << seek << "\n" << probe.shown();
      }
    }
  }

  TestServer srv_;
  User user_;
  int64_t firstPerson_ = 0, firstGoods_ = 0, firstDoc_ = 0, admin_ = 0;
};

TEST_F(ShopPlans, StatementsReadTheirIndexesWithAndWithoutStatistics) {
  srv_.exec("DROP TABLE IF EXISTS sqlite_stat1");
  // A statement that runs makes this thread's reader read the schema anew
  // (a plan alone is made with the schema it has).
  ASSERT_EQ(srv_.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), 0);
  expectPlans("without statistics");

  auto analysed = srv_.db().optimize();
  ASSERT_TRUE(analysed) << analysed.error();
  for (const char* table : {"documents", "document_lines", "goods", "goods_totals", "persons"}) {
    EXPECT_NE(std::find(analysed->begin(), analysed->end(), table), analysed->end()) << table;
  }
  ASSERT_GT(srv_.scalar("SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'documents'"), 0);
  expectPlans("after the program's optimize");

  // A file an older program analysed before the lists' indexes came: those
  // have no statistics beside the measured ones.
  std::vector<std::string> later;
  for (const char* index : {"goods_category_list", "persons_list", "persons_self", "persons_odd_phone",
                            "persons_odd_passport", "goods_stale", "goods_below_min"}) {
    later.push_back(srv_.text("SELECT sql FROM sqlite_master WHERE name = ?", {index}));
    ASSERT_FALSE(later.back().empty()) << index;
    srv_.exec(std::string("DROP INDEX ") + index);
  }
  srv_.exec("DELETE FROM sqlite_stat1");
  ASSERT_TRUE(srv_.db().optimize());
  for (const std::string& sql : later) srv_.exec(sql);
  ASSERT_EQ(srv_.scalar("SELECT count(*) FROM sqlite_stat1 WHERE idx = 'goods_category_list'"), 0);
  ASSERT_GT(srv_.scalar("SELECT count(*) FROM sqlite_stat1 WHERE idx = 'goods_list'"), 0);
  expectPlans("with the statistics of before the lists' indexes");
}

// What optimize() analyses: tables that hold rows and have no statistics,
// or whose size changed tenfold since; a second pass over an unchanged
// shop writes nothing.
TEST_F(ShopPlans, OptimizeAnalysesTablesNewOrGrownTenfold) {
  auto first = srv_.db().optimize();
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(std::find(first->begin(), first->end(), "documents"), first->end());
  // Tables the start analysed and nothing has changed since are left.
  EXPECT_EQ(std::find(first->begin(), first->end(), "roles"), first->end());
  EXPECT_EQ(std::find(first->begin(), first->end(), "inventory_unknown"), first->end())
      << "an empty table";

  auto again = srv_.db().optimize();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty()) << again->front();

  // 41 counterparties become 441: persons alone is analysed again; a tenth
  // more documents changes nothing.
  srv_.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
            "INSERT INTO persons(uuid, tenant_id, short_name) SELECT 'more-' || i, 1, 'Ещё' FROM n");
  srv_.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
            "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, user_id) "
            "SELECT 'more-' || i, 1, 1, 'sale', 9000 + i, '2024-01-01', ? FROM n",
            {admin_});
  auto grown = srv_.db().optimize();
  ASSERT_TRUE(grown) << grown.error();
  EXPECT_EQ(*grown, std::vector<std::string>{"persons"});
}

// A shop of the first version's layout, analysed as that version left it,
// upgraded and opened by this program: the goods list and the stock page
// read goods_list in name order, and so does the planner's own choice for
// the plain list, its new indexes measured with the rest.
TEST(UpgradedShopPlans, TheListsReadTheGoodsByName) {
  TempDir dir;
  {
    auto old = db::DB::open(dir.path() + "/point.db");
    ASSERT_TRUE(old) << old.error();
    ASSERT_TRUE((*old)->execScript(testing_zz::kOldSchema));
    ASSERT_TRUE((*old)->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                             "INSERT INTO goods(uuid, tenant_id, category_id, name, qty) SELECT 'u-' || i, 1, "
                             "1 + i % 7, 'Товар ' || i, (i % 3) * 1000 FROM n"));
    ASSERT_TRUE((*old)->exec("ANALYZE"));
  }
  auto program = Program::open(dir.path(), Mode::Main);
  ASSERT_TRUE(program) << program.error();
  db::DB& db = (*program)->db();
  const std::vector<std::pair<const char*, std::function<void(db::Execer&)>>> lists = {
      {"the goods list", [](db::Execer& ex) { (void)goodsByName(ex, 1, GoodsDeleted::Hide); }},
      {"the stock page's list", [](db::Execer& ex) { (void)stockGoods(ex, 1); }},
      {"the plain list as planned", [](db::Execer& ex) { (void)goodsQueryOpt(ex, 1, GoodsDeleted::Hide); }},
  };
  for (const auto& [name, run] : lists) {
    PlanProbe probe(db);
    run(probe);
    EXPECT_EQ(probe.indexFor("g"), "goods_list") << name << "\n" << probe.shown();
    for (const std::string& step : probe.plan) {
      EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << name << "\n" << probe.shown();
    }
  }
}

// A reader plans with the statistics optimize() took, from its next
// statement on: a connection reads them only with its schema.
TEST(PlannerStatistics, ReadersPlanWithTheNewStatistics) {
  TestServer srv;
  // Without statistics the planner takes the one-column index for three
  // equalities; with them it knows that b picks every row and (a, c) one.
  srv.exec("CREATE TABLE skew(a INTEGER, b INTEGER, c INTEGER)");
  srv.exec("CREATE INDEX skew_ac ON skew(a, c)");
  srv.exec("CREATE INDEX skew_b ON skew(b)");
  srv.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
           "INSERT INTO skew SELECT i, 1, i FROM n");
  auto planned = [&] {
    PlanProbe probe(srv.db());
    EXPECT_TRUE(probe.each("SELECT * FROM skew WHERE a = ? AND b = ? AND c = ?", {7, 1, 7},
                           [](const db::Row&) { return true; }));
    return probe.indexFor("skew");
  };
  EXPECT_EQ(planned(), "skew_b");  // this thread's reader is open from here on
  auto analysed = srv.db().optimize();
  ASSERT_TRUE(analysed) << analysed.error();
  EXPECT_NE(std::find(analysed->begin(), analysed->end(), "skew"), analysed->end());
  EXPECT_EQ(planned(), "skew_ac");
}

// A bulk write takes the statistics when it is done: goods written since
// the start have none until an import or a denomination ends.
TEST(PlannerStatistics, AnImportOrADenominationTakesThemWhenDone) {
  struct Case {
    const char* name;
    std::function<void(TestServer&)> write;
  };
  const std::vector<Case> cases = {
      {"an Excel import",
       [](TestServer& srv) {
         auto cell = [](const char* text) {
           return std::string("<c t=\"inlineStr\"><is><t>") + text + "</t></is></c>";
         };
         auto wb = xlsx::Workbook::open(workbook_test::zipOf(workbook_test::bookParts(workbook_test::sheetXML(
             "<row>" + cell("Наименование") + "</row><row>" + cell("Наушники") + "</row>"))));
         ASSERT_TRUE(wb) << wb.error();
         ImportLog log;
         Status st = importExcel(srv.app(), 1, srv.addUser("importer", "settings"), *wb, ExcelStock::Skip, log);
         ASSERT_TRUE(st) << st.error();
       }},
      {"a denomination",
       [](TestServer& srv) {
         testing_zz::Client boss(srv);
         boss.signInAs(srv.addUser("boss", "settings"));
         ASSERT_EQ(boss.post("/settings/denominate", {{"n", "10"}, {"confirm", "ДЕНОМИНАЦИЯ"}}).status, 302);
         ASSERT_EQ(srv.scalar("SELECT count(*) FROM audit WHERE action = 'denominate'"), 1);
       }},
  };
  for (const Case& c : cases) {
    TestServer srv;
    srv.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
             "INSERT INTO goods(uuid, tenant_id, name, price) SELECT 'g-' || i, 1, 'Товар ' || i, 100 FROM n");
    ASSERT_EQ(srv.scalar("SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'goods'"), 0) << c.name;
    c.write(srv);
    EXPECT_GT(srv.scalar("SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'goods'"), 0) << c.name;
  }
}

}  // namespace
