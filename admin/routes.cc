#include "admin/routes.h"

#include "admin/backup.h"
#include "admin/home.h"
void adminRoutes(App& app, Router& r) {
  using K = Router::Kind;
  (void)K::Changes;
  r.handle("GET /{$}", page(app, home));
  r.handle("GET /backup/now", page(app, backupNow));
  r.handle("GET /backup/{name}", page(app, backupGet));
  r.handle("POST /shutdown", page(app, shutdown));
}
