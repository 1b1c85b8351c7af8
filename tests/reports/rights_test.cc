// Every report page is behind the right "reports".
#include <gtest/gtest.h>

#include "report_fixture.h"

namespace {

using namespace report_test;

class ReportRights : public ReportTest {};

TEST_F(ReportRights, EveryReportNeedsTheReportsRight) {
  Client seller(srv_);
  // The seller has sale and journal rights but lacks "reports", so every path below must refuse
  // them.
  seller.signInAs(srv_.addUser("seller", "sale,journal"));
  for (const char* path :
       {"/stock", "/reports/movement", "/reports/need", "/reports/stale", "/reports/pricelist",
        "/reports/invlist?print=1", "/reports", "/reports/rating?run=1", "/reports/minost?run=1",
        "/reports/cash?run=1", "/reports/partners?role=buyer&q=a"}) {
    Reply r = seller.get(path);
    // Each path must give both the 403 status and the refusal text in its body.
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_TRUE(contains(r.body, "Нет прав")) << path;
  }
}

}  // namespace
