#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/log.h"
#include "core/schema.h"
#include "core/session_token.h"
#include "core/upgrade.h"
#include "harness/harness.h"
#include "harness/old_layout.h"
#include "harness/process.h"

namespace {

using testing_zz::kOldSchema;
using testing_zz::TempDir;

std::unique_ptr<db::DB> openDB(const TempDir& dir) {
  auto db = db::DB::open(dir.path() + "/point.db");
  EXPECT_TRUE(db) << (db ? "" : db.error());
  return std::move(*db);
}

std::vector<std::string> columns(db::DB& db, const std::string& table) {
  std::vector<std::string> out;
  auto rows = db.query("SELECT name FROM pragma_table_info(?)", {table});
  for (const auto& r : *rows) out.push_back(r.s(0));
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

bool holds(const std::string& perms, std::string_view right) {
  return ("," + perms + ",").find("," + std::string(right) + ",") != std::string::npos;
}

// A role's rights `perms` as the steps after `step` leave them: each of
// their grants appends its right to a role holding the older one.
std::string withLaterGrants(std::string perms, std::string_view step) {
  bool after = false;
  for (const db::UpgradeStep& s : db::upgradeSteps()) {
    for (const db::Grant& g : after ? s.grants : std::span<const db::Grant>{}) {
      if (holds(perms, g.holders) && !holds(perms, g.right)) perms += "," + std::string(g.right);
    }
    after = after || s.name == step;
  }
  EXPECT_TRUE(after) << "no step " << step;
  return perms;
}

TEST(Storage, NewDatabaseHasTheWholeSchema) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->migrate());

  struct Table {
    const char* name;
    const char* columns;
  };
  const Table tables[] = {
      {"tenants", "id,name,created_at"},
      {"points", "id,tenant_id,name,doc_prefix,created_at"},
      {"roles", "id,tenant_id,name,perms,max_discount,private"},
      {"users",
       "id,tenant_id,point_id,login,name,pass_hash,role_id,active,created_at,lastname,firstname,"
       "patronymic,comment,phone,uuid"},
      {"sessions", "token,user_id,created_at,user_uuid,seen_at,lifetime"},
      {"categories", "id,tenant_id,parent_id,name,name_template,label_template,sort,deleted"},
      {"category_attrs", "id,category_id,code,name,kind,options,required,sort,deleted"},
      {"units", "id,tenant_id,name"},
      {"warranties", "id,tenant_id,name"},
      {"markup_groups", "id,tenant_id,name,pct"},
      {"goods",
       "id,uuid,tenant_id,category_id,condition,name,label_text,article,barcode,unit_id,"
       "warranty_id,price,purchase,qty,min_stock,comment,attrs,print_label,deleted,created_at,"
       "updated_at,service,markup_group_id,kit,kit_doc,last_in,last_sale"},
      {"goods_barcodes", "id,tenant_id,goods_id,code"},
      {"persons",
       "id,uuid,tenant_id,kind,ptype,short_name,full_name,phone,email,inn,kpp,ogrn,legal_addr,"
       "actual_addr,boss_name,boss_pos,bank_name,bik,account,corr,passport_series,"
       "passport_number,passport_issued_by,passport_issued_at,passport_dept,birth_date,"
       "reg_address,comment,deleted,created_at,updated_at,boss_face,boss_basis,okpo"},
      {"attachments",
       "id,tenant_id,person_id,goods_id,doc_id,filename,mime,size,path,user_id,created_at"},
      {"documents",
       "id,uuid,tenant_id,point_id,dtype,number,ddate,state,person_id,user_id,deal_kind,"
       "pledge_until,pledge_sum,sum,sum_purchase,settlement,comment,created_at,posted_at,"
       "updated_at,base_doc_id,scope_cat,fiscal"},
      {"document_lines", "id,doc_id,goods_id,qty,purchase,retail,lot_id,sort,base_price,book_qty,book_at_count,moved"},
      {"lots", "id,tenant_id,goods_id,doc_id,qty,qty_left,purchase,retail,person_id,created_at"},
      {"payments", "id,tenant_id,doc_id,ptype,sum,user_id,created_at,shift_id,kind,comment"},
      {"shifts",
       "id,uuid,tenant_id,point_id,user_id,opened_at,closed_at,cash_start,cash_end,closed_by,"
       "comment"},
      {"inventory_unknown", "id,doc_id,code,qty,created_at"},
      {"outbox", "id,tenant_id,table_name,row_uuid,op,payload,created_at,synced_at"},
      {"settings", "tenant_id,key,value"},
      {"audit", "id,tenant_id,user_id,action,ref,created_at"},
      {"category_counts", "tenant_id,category_id,n"},
      {"goods_totals", "tenant_id,category_id,live,in_stock,items,qty,retail,purchase"},
      {"person_counts", "tenant_id,n"},
      {"register_calls",
       "id,tenant_id,what,ref,request,uuids,sum,comment,state,answer,user_id,created_at,finished_at"},
      {"shift_totals", "shift_id,sales,sale_cash,sale_card,purch_cash,cash_in,cash_out,cash"},
  };
  // The counterparties' search words need the search's functions, which a
  // handle of the core alone lacks (tests/catalogue/persons_test.cc).
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), std::ssize(tables));
  for (const Table& t : tables) EXPECT_EQ(joined(columns(*db, t.name)), t.columns) << t.name;

  auto idx = db->query(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  std::vector<std::string> names;
  for (const auto& r : *idx) names.push_back(r.s(0));
  EXPECT_EQ(joined(names),
            "document_lines_doc,document_lines_goods,documents_base,documents_commented,documents_number,"
            "documents_period,documents_person,goods_barcode,goods_barcodes_code,goods_below_min,goods_category,"
            "goods_category_list,goods_list,goods_stale,inventory_unknown_doc,lots_goods,payments_doc,payments_shift,"
            "persons_list,persons_odd_passport,persons_odd_phone,persons_self,register_calls_booked,"
            "register_calls_open");
  auto triggers = db->query("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
  names.clear();
  for (const auto& r : *triggers) names.push_back(r.s(0));
  EXPECT_EQ(joined(names),
            "category_counts_delete,category_counts_insert,category_counts_update,"
            "goods_moves_deleted,goods_moves_line_added,goods_moves_line_moved,goods_moves_line_removed,"
            "goods_moves_posted,goods_moves_unposted,"
            "goods_totals_delete,goods_totals_insert,goods_totals_update,"
            "person_counts_delete,person_counts_insert,person_counts_update,"
            "sessions_user,shift_totals_delete,shift_totals_documents_delete,shift_totals_documents_insert,"
            "shift_totals_documents_update,shift_totals_insert,shift_totals_update,users_sessions,users_uuid");
  // Every one-time step leaves its marker, and the markers files already
  // upgraded hold are among them (a renamed one would run its step again).
  std::vector<std::string> markers;
  for (const db::UpgradeStep& s : db::upgradeSteps()) {
    if (!s.once) continue;
    markers.push_back(s.name);
    EXPECT_EQ(*db->scalar("SELECT count(*) FROM settings WHERE tenant_id = 0 AND key = ?", {s.name}), 1) << s.name;
  }
  for (const char* shipped : {"mig_klavor_numbers", "mig_perms_083"}) {
    EXPECT_NE(std::find(markers.begin(), markers.end(), shipped), markers.end()) << shipped;
  }
  EXPECT_EQ(*db->scalar("PRAGMA foreign_keys"), 1);
  EXPECT_EQ((*db->queryRow("PRAGMA journal_mode"))->s(0), "wal");
}

TEST(Storage, MigratingTwiceChangesNothing) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->migrate());
  auto dump = [&] {
    std::string s;
    for (const auto& r : *db->query("SELECT sql FROM sqlite_master ORDER BY name")) s += r.s(0) + "\n";
    for (const auto& r : *db->query("SELECT key, value FROM settings ORDER BY key")) s += r.s(0) + r.s(1);
    return s;
  };
  std::string before = dump();
  ASSERT_TRUE(db->migrate());
  EXPECT_EQ(dump(), before);
}

int64_t tablesOfANewDatabase() {
  TempDir dir;
  auto fresh = openDB(dir);
  EXPECT_TRUE(fresh->migrate());
  return *fresh->scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
}


TEST(Storage, OldDatabaseIsUpgradedStepByStep) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->execScript(kOldSchema));
  ASSERT_TRUE(db->migrate());

  struct Perms {
    int role;
    const char* perms;
  };
  const Perms roles[] = {
      {1, "sale,cash,pay_card,pay_transfer,pay_credit,pay_debt"},
      {2, "sale,cash,pay_card,pay_transfer,pay_credit,pay_debt"},
      {3, "presale"},
      {4, "journal,writeoff,pack,sample,show_deleted"},
      {5, "settings,users,cancel_posted,pack,edit_date,others_docs,neg_discount"},
      {6, ""},
  };
  // The rights as the steps up to mig_perms_083 grant them; later steps may
  // grant more.
  for (const Perms& p : roles) {
    EXPECT_EQ((*db->queryRow("SELECT perms FROM roles WHERE id = ?", {p.role}))->s(0),
              withLaterGrants(p.perms, "mig_perms_083"))
        << "role " << p.role;
  }

  struct Cond {
    int goods;
    const char* condition;
  };
  // SQLite's LIKE folds only ASCII, so "Новый" stays used.
  for (const Cond& c : {Cond{1, "new"}, Cond{2, "used"}, Cond{3, "new"}, Cond{4, "used"}, Cond{5, "used"}}) {
    EXPECT_EQ((*db->queryRow("SELECT condition FROM goods WHERE id = ?", {c.goods}))->s(0), c.condition)
        << "goods " << c.goods;
  }
  EXPECT_EQ(*db->scalar("SELECT deleted FROM category_attrs WHERE code = 'condition'"), 1);
  EXPECT_EQ(*db->scalar("SELECT deleted FROM category_attrs WHERE code = 'color'"), 0);

  struct Num {
    int doc;
    int number;
  };
  for (const Num& n : {Num{1, 123}, Num{2, 0}, Num{3, 7}}) {
    EXPECT_EQ(*db->scalar("SELECT number FROM documents WHERE id = ?", {n.doc}), n.number);
  }

  // Every user gets an identity of its own, and a session the identity of
  // its user; sessions of no user's row are gone, the tool's stay.
  EXPECT_EQ(*db->scalar("SELECT count(DISTINCT uuid) FROM users WHERE length(uuid) = 32"), 2);
  // The table keeps only the tokens' digests; the sessions of the main
  // program made before last as long as any cookie was given.
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM sessions"), 2);
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM sessions s JOIN users u ON u.uuid = s.user_uuid "
                        "WHERE s.token = ? AND u.id = 1 AND s.lifetime = 2592000",
                        {sessionDigest("kept")}),
            1);
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM sessions WHERE token = ? AND user_id = 0 AND lifetime = 0",
                        {sessionDigest("tool")}),
            1);

  // New columns exist with their defaults on old rows.
  EXPECT_EQ(*db->scalar("SELECT parent_id FROM categories WHERE id = 1"), 0);
  EXPECT_EQ(*db->scalar("SELECT service FROM goods WHERE id = 1"), 0);
  EXPECT_EQ((*db->queryRow("SELECT kit FROM goods WHERE id = 1"))->s(0), "");
  EXPECT_TRUE(db->hasColumn("persons", "okpo"));
  EXPECT_TRUE(db->hasColumn("users", "phone"));
  EXPECT_TRUE(db->hasColumn("roles", "private"));
  EXPECT_TRUE(db->hasColumn("payments", "shift_id"));
  // A line of before knows no booked quantity of its count.
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM document_lines WHERE id = 1 AND book_at_count IS NULL"), 1);
  EXPECT_TRUE(db->hasColumn("document_lines", "moved"));
  EXPECT_TRUE(db->hasColumn("register_calls", "answer"));
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), tablesOfANewDatabase());
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'shift_totals%'"), 7);
  // The goods' last receipt and sale come from the posted documents there
  // were: goods 1 came by a posted supply, its draft sale counts for nothing.
  const char* moved = "SELECT coalesce(last_in, '-') || '|' || coalesce(last_sale, '-') FROM goods WHERE id = ?";
  EXPECT_EQ((*db->queryRow(moved, {1}))->s(0), "2024-02-03|-");
  EXPECT_EQ((*db->queryRow(moved, {2}))->s(0), "-|-");

  // The one-time steps do not run again: a role made afterwards keeps its rights.
  ASSERT_TRUE(db->exec("INSERT INTO roles(tenant_id, name, perms) VALUES (1, 'new', 'sale')"));
  ASSERT_TRUE(db->exec("UPDATE documents SET number = 9 WHERE id = 1"));
  ASSERT_TRUE(db->migrate());
  EXPECT_EQ((*db->queryRow("SELECT perms FROM roles WHERE name = 'new'"))->s(0), "sale");
  EXPECT_EQ(*db->scalar("SELECT number FROM documents WHERE id = 1"), 9);

  // Deleting a marker runs its step again.
  ASSERT_TRUE(db->exec("DELETE FROM settings WHERE key = 'mig_klavor_numbers'"));
  ASSERT_TRUE(db->migrate());
  EXPECT_EQ(*db->scalar("SELECT number FROM documents WHERE id = 1"), 123);
}

// A step whose writes fail keeps neither its writes, its added columns nor
// its marker: the upgrade stops with the step's name and the cause, and the
// next start runs the whole step again.
TEST(Storage, AStepThatFailsOnceRunsAgainAtTheNextStart) {
  constexpr const char* kFull = "диск полон";
  struct Case {
    const char* step;   // its name in the steps' table
    const char* trap;   // makes the step fail
    const char* cause;  // in the error
    const char* probe;  // what the step does, as text
    const char* undone;
    const char* done;
    int role = 0;  // whose rights the step changes
    const char* rightsUndone = "";
    const char* rightsDone = "";  // as the steps up to mig_perms_083 leave them
    const char* release = "DROP TRIGGER trap";
  };
  const Case cases[] = {
      {"goods.condition",
       "CREATE TRIGGER trap BEFORE UPDATE ON category_attrs BEGIN SELECT RAISE(ABORT, 'диск полон'); END", kFull,
       "SELECT (SELECT count(*) FROM pragma_table_info('goods') WHERE name = 'condition') || '|' || "
       "(SELECT deleted FROM category_attrs WHERE id = 1)",
       "0|0", "1|1"},
      {"payments.shift_id",
       "CREATE TRIGGER trap BEFORE UPDATE ON roles WHEN instr(NEW.perms, 'cash') > 0 "
       "BEGIN SELECT RAISE(ABORT, 'диск полон'); END",
       kFull, "SELECT count(*) FROM pragma_table_info('payments') WHERE name IN ('shift_id', 'kind', 'comment')",
       "0", "3", 1, "sale", "sale,cash,pay_card,pay_transfer,pay_credit,pay_debt"},
      {"mig_klavor_numbers",
       "CREATE TRIGGER trap BEFORE UPDATE OF number ON documents BEGIN SELECT RAISE(ABORT, 'диск полон'); END",
       kFull,
       "SELECT (SELECT number FROM documents WHERE id = 1) || '|' || "
       "(SELECT count(*) FROM settings WHERE tenant_id = 0 AND key = 'mig_klavor_numbers')",
       "5|0", "123|1"},
      // The grant fails half-way: the rights granted before it go back too.
      {"mig_perms_083",
       "CREATE TRIGGER trap BEFORE UPDATE ON roles WHEN instr(NEW.perms, 'pay_card') > 0 "
       "BEGIN SELECT RAISE(ABORT, 'диск полон'); END",
       kFull, "SELECT count(*) FROM settings WHERE tenant_id = 0 AND key = 'mig_perms_083'", "0", "1", 4,
       "journal,writeoff", "journal,writeoff,pack,sample,show_deleted"},
      {"sessions.lifetime",
       "CREATE TRIGGER trap BEFORE UPDATE OF token ON sessions BEGIN SELECT RAISE(ABORT, 'диск полон'); END", kFull,
       "SELECT (SELECT count(*) FROM pragma_table_info('sessions') WHERE name = 'lifetime') || '|' || "
       "(SELECT group_concat(length(token)) FROM sessions WHERE user_id = 1)",
       "0|4", "1|64"},
      // A step that checks for itself stops the start the same way.
      {"goods_list", "CREATE TABLE goods_list(x)", "there is already a table named goods_list",
       "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'goods_list'", "0", "1", 0,
       "", "", "DROP TABLE goods_list"},
  };
  // Once every step has run, the tables are those of a shop made new.
  const int64_t tables = tablesOfANewDatabase();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir dir;
    auto db = openDB(dir);
    ASSERT_TRUE(db->execScript(kOldSchema));
    ASSERT_TRUE(db->exec(c.trap));
    auto rights = [&] { return (*db->queryRow("SELECT perms FROM roles WHERE id = ?", {c.role}))->s(0); };
    for (int start = 0; start < 2; ++start) {
      Status st = db->migrate();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().find(std::string(c.step) + ": "), 0u) << st.error();
      EXPECT_NE(st.error().find(c.cause), std::string::npos) << st.error();
      EXPECT_EQ((*db->queryRow(c.probe))->s(0), c.undone);
      if (c.role) {
        EXPECT_EQ(rights(), c.rightsUndone);
      }
    }
    ASSERT_TRUE(db->exec(c.release));
    Status st = db->migrate();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ((*db->queryRow(c.probe))->s(0), c.done);
    if (c.role) {
      EXPECT_EQ(rights(), withLaterGrants(c.rightsDone, "mig_perms_083"));
    }
    EXPECT_EQ(*db->scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), tables);
  }
}

// Every step that writes is in the log from its start to its end, with the
// rows it wrote, in the steps' order; a start of an upgraded file writes
// nothing and says nothing.
TEST(Storage, AnUpgradeLogsEachStepThatWritesFromItsStartToItsEnd) {
  TempDir dir;
  const std::string log = dir.path() + "/upgrade.log";
  logOpen(log);
  auto db = openDB(dir);
  ASSERT_TRUE(db->execScript(kOldSchema));
  db::UpgradeProgress progress;
  ASSERT_TRUE(db->migrate(progress));
  const std::string first = testing_zz::readFile(log);
  const auto steps = db::upgradeSteps();
  const std::string count = std::to_string(steps.size());
  size_t at = first.find("обновление базы: начато, шагов " + count);
  ASSERT_NE(at, std::string::npos) << first;
  size_t started = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string n = std::to_string(i + 1), name = steps[i].name;
    const size_t start = first.find("обновление базы: шаг " + n + " из " + count + " " + name + " начат\n");
    const size_t end = first.find("обновление базы: шаг " + n + " " + name + " готов за ");
    if (start == std::string::npos) {
      EXPECT_EQ(end, std::string::npos) << name;
      continue;
    }
    ++started;
    EXPECT_GT(start, at) << name;
    EXPECT_GT(end, start) << name;
    at = std::max(at, end);
  }
  // The first version lacks most of what came later.
  EXPECT_GT(started, steps.size() / 2) << first;
  // The condition moves from the attributes: the goods that had it new and
  // the attribute itself.
  const int64_t moved = *db->scalar(
      "SELECT (SELECT count(*) FROM goods WHERE condition = 'new') + "
      "(SELECT count(*) FROM category_attrs WHERE code = 'condition')");
  const size_t line = first.find(" goods.condition готов за ");
  ASSERT_NE(line, std::string::npos) << first;
  const std::string ended = first.substr(line, first.find('\n', line) - line);
  EXPECT_TRUE(ended.ends_with(", записано строк: " + std::to_string(moved))) << ended;
  EXPECT_GT(first.find("обновление базы: закончено за "), at) << first;
  EXPECT_EQ(progress.view().step, steps.size());

  ASSERT_TRUE(db->migrate());
  EXPECT_EQ(testing_zz::readFile(log), first);
  // Nor a start of a file made new.
  TempDir made;
  auto fresh = openDB(made);
  ASSERT_TRUE(fresh->migrate());
  const std::string madeLog = testing_zz::readFile(log);
  ASSERT_TRUE(fresh->migrate());
  EXPECT_EQ(testing_zz::readFile(log), madeLog);

  // A step that fails ends the upgrade in the log as stopped, not done.
  TempDir other;
  const std::string failed = other.path() + "/upgrade.log";
  logOpen(failed);
  auto trapped = openDB(other);
  ASSERT_TRUE(trapped->execScript(kOldSchema));
  ASSERT_TRUE(trapped->exec(
      "CREATE TRIGGER trap BEFORE UPDATE ON category_attrs BEGIN SELECT RAISE(ABORT, 'диск полон'); END"));
  EXPECT_FALSE(trapped->migrate());
  const std::string stopped = testing_zz::readFile(failed);
  EXPECT_NE(stopped.find(" goods.condition прерван через "), std::string::npos) << stopped;
  EXPECT_NE(stopped.find("обновление базы: остановлено через "), std::string::npos) << stopped;
  EXPECT_EQ(stopped.find("закончено"), std::string::npos) << stopped;
  EXPECT_EQ(stopped.find(" goods.condition готов"), std::string::npos) << stopped;
  logClose();
}

// How far a step says it is shows while it runs, and only then.
TEST(Storage, AStepSaysHowFarItIsWithinItsUpgradeOnly) {
  db::UpgradeProgress progress;
  db::stepProgress(1, 2);
  EXPECT_EQ(progress.view().total, 0);
  {
    db::UpgradeRun run(progress, 3);
    run.enter(2, "goods_words");
    db::stepProgress(40, 100);
    db::UpgradeView v = progress.view();
    EXPECT_EQ(v.step, 2u);
    EXPECT_EQ(v.steps, 3u);
    EXPECT_EQ(v.name, "goods_words");
    EXPECT_EQ(v.done, 40);
    EXPECT_EQ(v.total, 100);
    // The next step starts without the last one's measure.
    run.enter(3, "goods_fts");
    EXPECT_EQ(progress.view().total, 0);
  }
  db::stepProgress(7, 9);
  EXPECT_EQ(progress.view().total, 0);
}

// An index an upgrade step makes on a table the planner has statistics of
// is measured with it at once, and the statistics pass measures a table
// again when one of its whole indexes has none (an index made by an older
// program, or between two passes). A partial index that holds no row gets
// no statistics even from ANALYZE: it makes no pass analyse again.
TEST(Storage, NewIndexesAreMeasuredWithTheirTable) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->execScript(kOldSchema));
  ASSERT_TRUE(db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                       "INSERT INTO goods(uuid, tenant_id, category_id, name) SELECT 'm-' || i, 1, 1 + i % 7, "
                       "'Товар ' || i FROM n"));
  ASSERT_TRUE(db->exec("ANALYZE"));  // as the first version's start left it
  auto unmeasured = [&](const char* table) {
    return (*db->queryRow("SELECT coalesce(group_concat(name), '') FROM pragma_index_list(?) i "
                          "WHERE partial = 0 AND NOT EXISTS (SELECT 1 FROM sqlite_stat1 s "
                          "WHERE s.tbl = ?1 AND s.idx = i.name)",
                          {table}))
        ->s(0);
  };
  ASSERT_TRUE(db->migrate());
  EXPECT_EQ(unmeasured("goods"), "");
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM sqlite_stat1 WHERE idx = 'goods_category_list'"), 1);
  auto quiet = db->optimize();
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(std::find(quiet->begin(), quiet->end(), "goods"), quiet->end()) << joined(*quiet);

  // The stat rows of an index lost: the pass measures its table, once.
  ASSERT_TRUE(db->exec("DELETE FROM sqlite_stat1 WHERE idx = 'goods_category_list'"));
  EXPECT_EQ(unmeasured("goods"), "goods_category_list");
  auto pass = db->optimize();
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_NE(std::find(pass->begin(), pass->end(), "goods"), pass->end()) << joined(*pass);
  EXPECT_EQ(unmeasured("goods"), "");
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM sqlite_stat1 WHERE idx = 'goods_stale'"), 0) << "no goods in stock";
  auto again = db->optimize();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty()) << joined(*again);

  // A step's index on a table with no statistics yet is left to the pass.
  ASSERT_TRUE(db->exec("DROP TABLE sqlite_stat1"));
  ASSERT_TRUE(db->exec("DROP INDEX goods_category_list"));
  ASSERT_TRUE(db->migrate());
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), 0);
}

// The counterparties' index of an earlier version (without the document
// type) is made anew with it; one of the new shape is left as it is.
TEST(Storage, TheCounterpartyIndexGetsTheDocumentType) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->migrate());
  auto shape = [&] {
    std::vector<std::string> cols;
    for (const auto& r : *db->query("SELECT name FROM pragma_index_info('documents_person') ORDER BY seqno"))
      cols.push_back(r.s(0));
    return joined(cols);
  };
  EXPECT_EQ(shape(), "person_id,state,dtype");
  ASSERT_TRUE(db->execScript("DROP INDEX documents_person; "
                             "CREATE INDEX documents_person ON documents(person_id, state);"));
  ASSERT_TRUE(db->migrate());
  EXPECT_EQ(shape(), "person_id,state,dtype");
  ASSERT_TRUE(db->execScript("DROP INDEX documents_person;"));
  ASSERT_TRUE(db->migrate());
  EXPECT_EQ(shape(), "person_id,state,dtype");
}

TEST(Storage, HasColumnMatchesExactly) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->migrate());
  EXPECT_TRUE(db->hasColumn("goods", "qty"));
  EXPECT_FALSE(db->hasColumn("goods", "QTY"));
  EXPECT_FALSE(db->hasColumn("goods", "qt"));
  EXPECT_FALSE(db->hasColumn("no_such_table", "id"));
}

TEST(Storage, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->migrate());
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO tenants(name) VALUES ('a')"));
    // An early return: the transaction object goes out of scope.
  }
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM tenants"), 0);
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx->exec("INSERT INTO tenants(name) VALUES ('b')"));
    EXPECT_EQ(*tx->scalar("SELECT count(*) FROM tenants"), 1);
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->exec("INSERT INTO tenants(name) VALUES ('c')"));
  }
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM tenants"), 1);
}

// When the database rolls a transaction back on its own (here a trigger's
// ROLLBACK; a full disk or an I/O error may do the same), the statements a
// careless caller runs after it do not commit one by one outside any
// transaction, and the whole write is reported as failed.
TEST(Storage, TransactionTheDatabaseRolledBackSavesNothing) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->migrate());
  ASSERT_TRUE(db->exec("CREATE TRIGGER lost BEFORE INSERT ON tenants WHEN NEW.name = 'lost' "
                       "BEGIN SELECT RAISE(ROLLBACK, 'диск полон'); END"));
  struct Case {
    const char* name;
    std::function<Status(db::Tx&)> after;  // what the caller runs after the lost statement, if anything
  };
  const Case cases[] = {
      {"a write",
       [](db::Tx& tx) -> Status {
         TRY(tx.exec("INSERT INTO tenants(name) VALUES ('c')"));
         return {};
       }},
      {"a read",
       [](db::Tx& tx) -> Status {
         TRY(tx.scalar("SELECT count(*) FROM tenants"));
         return {};
       }},
      {"nothing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status afterLost;
    Status st = db::inTx(*db, [&](db::Tx& tx) -> Status {
      TRY(tx.exec("INSERT INTO tenants(name) VALUES ('a')"));
      (void)tx.exec("INSERT INTO tenants(name) VALUES ('lost')");  // its failure ignored
      if (c.after) afterLost = c.after(tx);
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("диск полон"), std::string::npos) << st.error();
    EXPECT_EQ(*db->scalar("SELECT count(*) FROM tenants"), 0);
    if (c.after) {
      EXPECT_FALSE(afterLost);
    }
  }
  // The handle is whole again for the next transaction.
  ASSERT_TRUE(db::inTx(*db, [](db::Tx& tx) -> Status {
    TRY(tx.exec("INSERT INTO tenants(name) VALUES ('b')"));
    return {};
  }));
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM tenants"), 1);
}

// A helper that takes the handle while its own thread holds a transaction
// has bypassed it: debug builds stop at once, release builds run the
// statement inside the transaction rather than deadlock.
TEST(Storage, HandleUsedInsideOwnTransactionIsCaught) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->migrate());
#ifndef NDEBUG
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto tx = db->begin();
        (void)db->scalar("SELECT count(*) FROM tenants");
      },
      "");
#else
  auto tx = db->begin();
  ASSERT_TRUE(tx->exec("INSERT INTO tenants(name) VALUES ('b')"));
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM tenants"), 1);
  EXPECT_FALSE(db->begin());
  tx->rollback();
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM tenants"), 0);
#endif
}

// Readers beside the writer: while one thread holds a write transaction,
// another thread's read answers at once with the last commit, and its write
// waits for the transaction to end.
TEST(Storage, ReadsAnswerWhileAWriteTransactionIsOpen) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->migrate());
  ASSERT_TRUE(db->exec("INSERT INTO tenants(name) VALUES ('old')"));
  auto tx = db->begin();
  ASSERT_TRUE(tx->exec("INSERT INTO tenants(name) VALUES ('new')"));

  int64_t seen = -1;
  std::thread([&] { seen = *db->scalar("SELECT count(*) FROM tenants"); }).join();
  EXPECT_EQ(seen, 1);  // answered while the transaction is still open

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    ASSERT_TRUE(db->exec("INSERT INTO tenants(name) VALUES ('later')"));
    wrote = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(wrote);  // the writer waits for the transaction
  ASSERT_TRUE(tx->commit());
  writer.join();
  // A read after a commit sees it.
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM tenants"), 3);
}

// Many threads reading at once, each nesting a query inside its rows, never
// wait for one another's reader or see another thread's statement.
TEST(Storage, ConcurrentNestedReadersShareThePool) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->execScript("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int k = 0; k < 24; ++k) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        int64_t sum = 0;
        Status st = db->each("SELECT x FROM t ORDER BY x", {}, [&](const db::Row& r) {
          sum += *db->scalar("SELECT max(x) FROM t") * 100 + r.i(0);
          return true;
        });
        if (!st || sum != 906) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

// More threads than there are processors, each inside a statement at the
// same moment: every one reads on a reader of its own, none waits for
// another's to be given back.
TEST(Storage, ManyThreadsHoldStatementsAtOnce) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->execScript("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"));
  constexpr int kThreads = 40;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool all = true;
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&] {
      bool first = true;
      (void)db->each("SELECT x FROM t", {}, [&](const db::Row&) {
        if (!first) return false;
        first = false;
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside == kThreads; })) all = false;
        return true;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(all) << inside << " of " << kThreads << " threads got into a statement";
}

// A thread keeps its reader between statements, yet every read sees the
// commits made since its last one: no snapshot outlives a statement.
TEST(Storage, AKeptReaderSeesEveryNewCommit) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->execScript("CREATE TABLE t(x);"));
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;  // even: the reader's turn, odd: the writer's
  std::vector<int64_t> seen;
  std::thread reader([&] {
    for (int round = 0; round < 5; ++round) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return turn == 2 * round; });
      // A query stopped after its first row must not hold a snapshot either.
      (void)db->queryRow("SELECT x FROM t");
      seen.push_back(*db->scalar("SELECT count(*) FROM t"));
      ++turn;
      cv.notify_all();
    }
  });
  for (int round = 0; round < 5; ++round) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return turn == 2 * round + 1; });
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (?)", {round}));
    ++turn;
    cv.notify_all();
  }
  reader.join();
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

// close() closes the readers that live threads keep (the last connection
// gone, SQLite folds the log back into the file and removes it); those
// threads then get an error, not a closed connection, and end cleanly.
TEST(Storage, CloseClosesTheReadersOfLiveThreads) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->execScript("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  std::mutex mu;
  std::condition_variable cv;
  int read = 0;
  bool closed = false;
  std::atomic<int> failedAfter{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      (void)db->scalar("SELECT count(*) FROM t");
      std::unique_lock lock(mu);
      ++read;
      cv.notify_all();
      cv.wait(lock, [&] { return closed; });
      lock.unlock();
      if (!db->scalar("SELECT count(*) FROM t")) ++failedAfter;
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return read == 4; });
  }
  const std::string wal = dir.path() + "/point.db-wal";
  EXPECT_TRUE(std::filesystem::exists(wal));
  db->close();
  EXPECT_FALSE(std::filesystem::exists(wal)) << "a reader stayed open";
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failedAfter, 4);
}

// close() while a statement runs: the statement keeps its connection to its
// last row, and the connection closes when the statement ends.
TEST(Storage, CloseDuringAStatementLetsItFinish) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->execScript("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"));
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, closed = false;
  int64_t sum = 0;
  Status st;
  std::thread reader([&] {
    st = db->each("SELECT x FROM t ORDER BY x", {}, [&](const db::Row& r) {
      sum += r.i(0);
      std::unique_lock lock(mu);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return closed; });
      return true;
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  db->close();
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  cv.notify_all();
  reader.join();
  EXPECT_TRUE(st) << st.error();
  EXPECT_EQ(sum, 6);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/point.db-wal")) << "the reader stayed open";
}

// A thread that read from handles since closed and destroyed reads the next
// handle's file, never a connection left from an earlier one.
TEST(Storage, AThreadOutlivesTheHandlesItReadFrom) {
  std::mutex mu;
  std::condition_variable cv;
  db::DB* current = nullptr;
  int ready = -1, done = 0;  // the round whose handle is open, rounds read
  std::vector<int64_t> seen;
  std::thread reader([&] {
    for (int round = 0; round < 20; ++round) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ready == round; });
      seen.push_back(*current->scalar("SELECT x FROM t"));
      ++done;
      cv.notify_all();
    }
  });
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    auto db = openDB(dir);
    ASSERT_TRUE(db->execScript("CREATE TABLE t(x); INSERT INTO t VALUES (" + std::to_string(round) + ");"));
    std::unique_lock lock(mu);
    current = db.get();
    ready = round;
    cv.notify_all();
    cv.wait(lock, [&] { return done == round + 1; });
    current = nullptr;
    lock.unlock();
    db.reset();
  }
  reader.join();
  std::vector<int64_t> want;
  for (int round = 0; round < 20; ++round) want.push_back(round);
  EXPECT_EQ(seen, want);
}

TEST(Storage, ErrorsAreValues) {
  TempDir dir;
  auto db = openDB(dir);
  auto bad = db->exec("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("no such table"), std::string::npos);
  auto wrongArgs = db->query("SELECT ?", {1, 2});
  EXPECT_FALSE(wrongArgs);
  // A value with quotes and SQL stays a value.
  auto r = db->queryRow("SELECT ?", {"'); DROP TABLE x; --"});
  EXPECT_EQ((*r)->s(0), "'); DROP TABLE x; --");
}

TEST(Storage, NestedQueryInsideEachUsesItsOwnStatement) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->execScript("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"));
  int64_t sum = 0;
  ASSERT_TRUE(db->each("SELECT x FROM t ORDER BY x", {}, [&](const db::Row& r) {
    sum += *db->scalar("SELECT x FROM t ORDER BY x") * 100 + r.i(0);
    return true;
  }));
  EXPECT_EQ(sum, 306);
}

TEST(Storage, ChangeLogCommitsWithItsTransaction) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->migrate());
  {
    auto tx = db->begin();
    db::logChange(*tx, 1, "goods", "u-1", "insert", {{"name", "Телефон"}, {"id", 7}});
  }
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM outbox"), 0);
  {
    auto tx = db->begin();
    db::logChange(*tx, 1, "goods", "u-1", "insert", {{"name", "Телефон"}, {"id", 7}});
    ASSERT_TRUE(tx->commit());
  }
  auto row = db->queryRow("SELECT tenant_id, table_name, row_uuid, op, payload FROM outbox");
  EXPECT_EQ((*row)->i(0), 1);
  EXPECT_EQ((*row)->s(1), "goods");
  EXPECT_EQ((*row)->s(2), "u-1");
  EXPECT_EQ((*row)->s(3), "insert");
  EXPECT_EQ((*row)->s(4), R"({"id":7,"name":"Телефон"})");

  db::audit(*db, 1, 2, "goods_save", "7");
  EXPECT_EQ(*db->scalar("SELECT count(*) FROM audit WHERE action = 'goods_save' AND ref = '7'"), 1);
}

TEST(Storage, ConditionNames) {
  struct Case {
    const char* key;
    const char* name;
  };
  for (const Case& c : {Case{"new", "новый"}, Case{"used", "б/у"}, Case{"", "б/у"},
                        Case{"refurbished", "б/у"}}) {
    EXPECT_EQ(db::condName(c.key), c.name) << c.key;
  }
}

TEST(Storage, ContainsPatternMatchesTheTextLiterally) {
  TempDir dir;
  auto db = openDB(dir);
  ASSERT_TRUE(db->execScript(
      "CREATE TABLE t(x); INSERT INTO t VALUES ('50%'), ('50x'), ('a_b'), ('axb'), ('a\\b'), ('ab');"));
  struct Case {
    std::string q;
    const char* want;  // the matching rows, in order
  };
  const Case cases[] = {
      {"50%", "50%"},
      {"_", "a_b"},
      {"\\", "a\\b"},
      {"b", "a_b,axb,a\\b,ab"},
      // A NUL byte would end the pattern and match every row: it is left out.
      {std::string("a\0b", 3), "ab"},
  };
  for (const Case& c : cases) {
    auto rows = db->query("SELECT x FROM t WHERE x LIKE ? ESCAPE '\\' ORDER BY rowid",
                          {db::containsPattern(c.q)});
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::string> got;
    for (const auto& r : *rows) got.push_back(r.s(0));
    EXPECT_EQ(joined(got), c.want) << c.q;
  }
}

}  // namespace
