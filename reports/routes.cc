#include "reports/routes.h"

void reportsRoutes(App& app, Router& r) {
  using K = Router::Kind;
  (void)K::Changes;
}
