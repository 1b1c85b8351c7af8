// The category tree's counts as they were counted before the goods triggers
// kept them: live goods of the tenant per category over the whole goods
// table, joined to the tenant's live categories. The kept counts must equal
// these after every kind of goods write.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "catalogue/categories.h"
#include "core/db.h"

namespace counts_test {

// Category id → live goods.
using Counts = std::map<int64_t, int64_t>;

inline Counts referenceCounts(db::Execer& ex, int64_t tenantID) {
  Counts out;
  Status st = ex.each(
      "SELECT c.id, COALESCE(n.cnt, 0) "
      "FROM categories c LEFT JOIN (SELECT category_id, count(*) AS cnt FROM goods "
      "WHERE tenant_id = ? AND deleted = 0 GROUP BY category_id) n ON n.category_id = c.id "
      "WHERE c.tenant_id = ? AND c.deleted = 0 ORDER BY c.sort, c.name",
      {tenantID, tenantID}, [&](const db::Row& r) {
        out[r.i(0)] = r.i(1);
        return true;
      });
  EXPECT_TRUE(st) << st.error();
  return out;
}

// The counts the tree shows now.
inline Counts treeCounts(db::Execer& ex, int64_t tenantID) {
  Counts out;
  auto tree = categories(ex, tenantID);
  EXPECT_TRUE(tree) << tree.error();
  if (tree) {
    for (const Category& c : *tree) out[c.ID] = c.Count;
  }
  return out;
}

// Both tenants' kept counts equal the reference; `step` names the write.
inline void expectCountsAsCounted(db::Execer& ex, const std::string& step) {
  for (int64_t tenant : {1, 2}) {
    EXPECT_EQ(treeCounts(ex, tenant), referenceCounts(ex, tenant)) << step << ", tenant " << tenant;
  }
}

}  // namespace counts_test
