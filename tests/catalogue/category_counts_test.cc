// The category tree's goods counts, kept by the goods triggers, against the
// full count over the goods table after every kind of write, in two shops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/category_counts_reference.h"
#include "harness/harness.h"

namespace {

using counts_test::expectCountsAsCounted;
using counts_test::referenceCounts;
using counts_test::treeCounts;
using testing_zz::Client;
using testing_zz::TestServer;

class CategoryCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой магазин')");
    a_ = cat(1, "Телефоны");
    b_ = cat(1, "Смартфоны", a_);
    c_ = cat(1, "Чехлы");
    gone_ = exec("INSERT INTO categories(tenant_id, name, deleted) VALUES (1, 'Удалённая', 1)");
    d_ = cat(2, "Ноутбуки");
    editor_.signInAs(srv_.addUser("editor", "goods_edit"));
  }

  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  int64_t cat(int64_t tenant, const std::string& name, int64_t parent = 0) {
    return exec("INSERT INTO categories(tenant_id, parent_id, name) VALUES (?, ?, ?)", {tenant, parent, name});
  }
  int64_t goods(int64_t tenant, db::Arg category, int deleted = 0) {
    return exec(
        "INSERT INTO goods(uuid, tenant_id, name, category_id, deleted) "
        "VALUES (lower(hex(randomblob(16))), ?, 'товар', ?, ?)",
        {tenant, std::move(category), deleted});
  }

  TestServer srv_;
  Client editor_{srv_};
  int64_t a_ = 0, b_ = 0, c_ = 0, gone_ = 0, d_ = 0;
};

TEST_F(CategoryCountsTest, KeptCountsEqualTheFullCountAfterEveryWrite) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(goods(1, a_));
  for (int i = 0; i < 2; ++i) ids.push_back(goods(1, b_));
  ids.push_back(goods(1, c_));
  ids.push_back(goods(1, nullptr));
  ids.push_back(goods(1, a_, 1));
  ids.push_back(goods(1, d_));     // tenant 1's goods in tenant 2's category: counted nowhere
  ids.push_back(goods(1, gone_));  // a deleted category is not listed
  for (int i = 0; i < 2; ++i) ids.push_back(goods(2, d_));
  expectCountsAsCounted(srv_.db(), "inserts");
  ASSERT_EQ(treeCounts(srv_.db(), 1)[a_], 3);
  ASSERT_EQ(treeCounts(srv_.db(), 2)[d_], 2);

  struct Step {
    const char* name;
    std::string sql;
    db::Args args;
  };
  const std::vector<Step> steps = {
      {"a move to another category", "UPDATE goods SET category_id = ? WHERE id = ?", {b_, ids[0]}},
      {"a whole category moved", "UPDATE goods SET category_id = ? WHERE category_id = ?", {c_, b_}},
      {"the category taken away", "UPDATE goods SET category_id = NULL WHERE id = ?", {ids[1]}},
      {"a category given", "UPDATE goods SET category_id = ? WHERE id = ?", {a_, ids[6]}},
      {"a soft delete", "UPDATE goods SET deleted = 1 WHERE id = ?", {ids[2]}},
      {"a restore", "UPDATE goods SET deleted = 0 WHERE id = ?", {ids[7]}},
      {"deleted set to another mark", "UPDATE goods SET deleted = 2 WHERE id = ?", {ids[5]}},
      {"deleted set to NULL", "UPDATE goods SET deleted = NULL WHERE id = ?", {ids[3]}},
      {"deleted back from NULL", "UPDATE goods SET deleted = 0 WHERE id = ?", {ids[3]}},
      {"a move to the other shop", "UPDATE goods SET tenant_id = 2, category_id = ? WHERE id = ?", {d_, ids[0]}},
      {"the shop alone changed", "UPDATE goods SET tenant_id = 1 WHERE id = ?", {ids[10]}},
      {"the same values written again",
       "UPDATE goods SET category_id = category_id, deleted = deleted, tenant_id = tenant_id", {}},
      {"moved and deleted at once", "UPDATE goods SET category_id = ?, deleted = 1 WHERE id = ?", {a_, ids[4]}},
      {"other columns only", "UPDATE goods SET name = 'другой', qty = 5000", {}},
      {"a row removed", "DELETE FROM goods WHERE id = ?", {ids[6]}},
      {"a deleted row removed", "DELETE FROM goods WHERE id = ?", {ids[2]}},
      {"many in one statement",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
       "INSERT INTO goods(uuid, tenant_id, name, category_id, deleted) "
       "SELECT 'many-' || i, 1 + i % 2, 'товар', CASE i % 4 WHEN 0 THEN ? WHEN 1 THEN ? WHEN 2 THEN ? END, "
       "i % 5 = 0 FROM n",
       {a_, d_, c_}},
      {"an upsert that moves",
       "INSERT INTO goods(uuid, tenant_id, name, category_id) VALUES ('many-4', 1, 'товар', ?) "
       "ON CONFLICT(uuid) DO UPDATE SET category_id = excluded.category_id, deleted = 0",
       {b_}},
      {"a category's goods all deleted", "UPDATE goods SET deleted = 1 WHERE category_id = ?", {c_}},
      {"the other shop emptied", "DELETE FROM goods WHERE tenant_id = 2", {}},
  };
  for (const Step& s : steps) {
    exec(s.sql, s.args);
    expectCountsAsCounted(srv_.db(), s.name);
  }
  EXPECT_GT(treeCounts(srv_.db(), 1)[a_], 0);
}

// The list's own writes: deleting and restoring one item, deleting many.
TEST_F(CategoryCountsTest, DeletesAndRestoresFromTheListKeepTheCounts) {
  const int64_t one = goods(1, a_), two = goods(1, a_), three = goods(1, b_);
  auto toggle = [&](int64_t id) {
    EXPECT_EQ(editor_.post("/goods/" + std::to_string(id) + "/toggle", {{"ret", "/goods"}}).status, 302);
  };
  toggle(one);
  expectCountsAsCounted(srv_.db(), "deleted from the list");
  EXPECT_EQ(treeCounts(srv_.db(), 1)[a_], 1);
  toggle(one);
  expectCountsAsCounted(srv_.db(), "restored from the list");
  EXPECT_EQ(treeCounts(srv_.db(), 1)[a_], 2);
  EXPECT_EQ(editor_
                .post("/goods/bulkdel", {{"ids", std::to_string(two) + "," + std::to_string(three)},
                                         {"ret", "/goods"}})
                .status,
            302);
  expectCountsAsCounted(srv_.db(), "deleted as many");
  EXPECT_EQ(treeCounts(srv_.db(), 1)[a_], 1);
  EXPECT_EQ(treeCounts(srv_.db(), 1)[b_], 0);
}

// A database from before the counts were kept gets them filled on start,
// and one whose counting is incomplete (a trigger lost) gets it made anew.
TEST_F(CategoryCountsTest, AnUpgradeFillsTheCountsOfExistingGoods) {
  for (const char* drop : {"DROP TRIGGER category_counts_insert", "DROP TRIGGER category_counts_update",
                           "DROP TRIGGER category_counts_delete", "DROP TABLE category_counts"}) {
    exec(drop);
  }
  for (int i = 0; i < 4; ++i) goods(1, a_);
  goods(1, b_, 1);
  goods(2, d_);
  ASSERT_TRUE(srv_.db().migrate());
  expectCountsAsCounted(srv_.db(), "an older database upgraded");
  EXPECT_EQ(treeCounts(srv_.db(), 1)[a_], 4);

  exec("DROP TRIGGER category_counts_update");
  exec("UPDATE goods SET category_id = ? WHERE category_id = ?", {c_, a_});
  ASSERT_TRUE(srv_.db().migrate());
  expectCountsAsCounted(srv_.db(), "a lost trigger made anew");
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'goods' "
                        "AND name LIKE 'category_counts_%'"),
            3);
  exec("UPDATE goods SET category_id = ? WHERE category_id = ?", {b_, c_});
  expectCountsAsCounted(srv_.db(), "a move after the upgrade");
  EXPECT_EQ(treeCounts(srv_.db(), 1)[b_], 4);
}

}  // namespace
