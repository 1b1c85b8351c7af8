// The route table of the main program: the core's own pages, then each
// subsystem's.
#include "admin/routes.h"
#include "app/program.h"
#include "catalogue/routes.h"
#include "core/login.h"
#include "core/settings.h"
#include "core/static_files.h"
#include "documents/routes.h"
#include "import/routes.h"
#include "reports/routes.h"

void mainRoutes(App& app, Router& r) {
  r.handle("GET /static/", page(app, staticFiles));
  r.handle("GET /focus", page(app, focusWindow));
  r.handle("GET /login", page(app, loginForm));
  r.handle("POST /login", page(app, loginPost));
  r.handle("POST /login/phone", page(app, loginPhone));
  r.handle("POST /logout", page(app, logout));
  r.handle("POST /settings/opts", page(app, optsSave));

  catalogueRoutes(app, r);
  documentsRoutes(app, r);
  reportsRoutes(app, r);
  adminRoutes(app, r);
  importRoutes(app, r);
}
