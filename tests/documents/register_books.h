// The books' closed shifts and the register's Z reports, as the tests of the
// register's shifts compare them.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "core/db.h"
#include "harness/fake_kkt.h"

namespace register_books {

// A shift as a Z report sums it: the receipts' net, deposits, withdrawals.
struct Summed {
  int64_t receipts = 0;
  int64_t cashIn = 0;
  int64_t cashOut = 0;
  bool operator==(const Summed&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Summed& s) {
  return os << "{receipts " << s.receipts << ", in " << s.cashIn << ", out " << s.cashOut << "}";
}

// The Z reports the stand-in register printed, in order.
inline std::vector<Summed> zReports(const testing_zz::FakeKkt& fake) {
  std::vector<Summed> out;
  for (const testing_zz::FakeKkt::RegisterShift& z : fake.zReports()) {
    out.push_back({z.sell.sum - z.sellReturn.sum, z.cashIn.sum, z.cashOut.sum});
  }
  return out;
}

// The closed shifts of the books in the order they were opened: what their
// payments of receipts (sales and returns paid in cash or by card) and of
// deposits and withdrawals hold.
inline std::vector<Summed> closedShifts(db::DB& db) {
  std::vector<Summed> out;
  auto rows = db.query(
      "SELECT (SELECT coalesce(sum(p.sum), 0) FROM payments p JOIN documents d ON d.id = p.doc_id "
      "  WHERE p.shift_id = s.id AND d.dtype IN ('sale', 'return') "
      "  AND p.ptype IN ('in_cash', 'in_card', 'out_cash', 'out_card')), "
      "(SELECT coalesce(sum(sum), 0) FROM payments WHERE shift_id = s.id AND kind = 'cash_in'), "
      "(SELECT -coalesce(sum(sum), 0) FROM payments WHERE shift_id = s.id AND kind = 'cash_out') "
      "FROM shifts s WHERE s.closed_at IS NOT NULL ORDER BY s.id");
  EXPECT_TRUE(rows) << rows.error();
  if (rows) {
    for (const db::Row& r : *rows) out.push_back({r.i(0), r.i(1), r.i(2)});
  }
  return out;
}

}  // namespace register_books
