// The route table of the main program: the core's own pages, then each
// subsystem's.
#include "admin/routes.h"
#include "app/program.h"
#include "catalogue/routes.h"
#include "core/focus.h"
#include "core/login.h"
#include "core/settings.h"
#include "core/static_files.h"
#include "documents/routes.h"
#include "import/routes.h"
#include "reports/routes.h"

void mainRoutes(App& app, Router& r) {
  using enum Section;
  using enum Router::Kind;
  using enum Router::Access;
  // Pattern, handler, menu section, right ({}: any signed-in user), whether
  // it changes data, and Public for the few pages served without a sign-in.
  addPages(app, r, {
      {"GET /static/",        staticFiles, Refs,     {},         Reads,   Public},
      {"GET /login",          loginForm,   Refs,     {},         Reads,   Public},
      {"POST /login",         loginPost,   Refs,     {},         Changes, Public},
      {"POST /login/phone",   loginPhone,  Refs,     {},         Changes, Public},
      {"POST /logout",        logout,      Refs,     {},         Changes},
      {"POST /settings/opts", optsSave,    Settings, "settings", Changes},
  });
  // Sends the window to a page, which it opens as if typed: a request from
  // another site must not. It judges the page by this table.
  r.handle("GET /focus", [&app, &r](Req& q, Res& s) { focusWindow(app, r, q, s); },
           {.kind = Changes, .access = Public});

  catalogueRoutes(app, r);
  documentsRoutes(app, r);
  reportsRoutes(app, r);
  adminRoutes(app, r);
  importRoutes(app, r);
}

