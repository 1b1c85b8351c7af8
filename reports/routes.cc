/*
 * Registers the stock page and every report page with the router in one addPages call. Each entry
 * binds a GET pattern to its handler, places it in the Reports menu section, requires the
 * "reports" right, and marks it as only reading data.
 */
#include "reports/routes.h"

#include "reports/cash_report.h"
#include "reports/minost.h"
#include "reports/movement.h"
#include "reports/need.h"
#include "reports/sales.h"
#include "reports/stale.h"
#include "reports/stock.h"

// "/reports/partners" is the supplier and buyer suggestion lookup used by the sales report's
// filters, not a page of its own.
void reportsRoutes(App& app, Router& r) {
  using enum Section;
  using enum Router::Kind;
  // Pattern, handler, menu section, right ({}: any signed-in user), whether
  // it changes data.
  addPages(app, r, {
      {"GET /stock",             stock,          Reports, "reports", Reads},
      {"GET /reports/movement",  movementReport, Reports, "reports", Reads},
      {"GET /reports/partners",  salePartnersFind, Reports, "reports", Reads},
      {"GET /reports/need",      needReport,     Reports, "reports", Reads},
      {"GET /reports/stale",     staleReport,    Reports, "reports", Reads},
      {"GET /reports/pricelist", priceList,      Reports, "reports", Reads},
      {"GET /reports/invlist",   inventoryList,  Reports, "reports", Reads},
      {"GET /reports/minost",    minostReport,   Reports, "reports", Reads},
      {"GET /reports/cash",      cashReport,     Reports, "reports", Reads},
      {"GET /reports/rating",    ratingReport,   Reports, "reports", Reads},
      {"GET /reports",           salesReport,    Reports, "reports", Reads},
  });
}

