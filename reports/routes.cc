#include "reports/routes.h"

#include "reports/cash_report.h"
#include "reports/minost.h"
#include "reports/movement.h"
#include "reports/sales.h"
#include "reports/stock.h"

void reportsRoutes(App& app, Router& r) {
  r.handle("GET /stock", page(app, stock));
  r.handle("GET /reports/movement", page(app, movementReport));
  r.handle("GET /reports/need", page(app, needReport));
  r.handle("GET /reports/stale", page(app, staleReport));
  r.handle("GET /reports/pricelist", page(app, priceList));
  r.handle("GET /reports/invlist", page(app, inventoryList));
  r.handle("GET /reports/minost", page(app, minostReport));
  r.handle("GET /reports/cash", page(app, cashReport));
  r.handle("GET /reports/rating", page(app, ratingReport));
  r.handle("GET /reports", page(app, salesReport));
}
