#include "admin/routes.h"

#include "admin/home.h"
void adminRoutes(App& app, Router& r) {
  using K = Router::Kind;
  (void)K::Changes;
  r.handle("GET /{$}", page(app, home));
}
