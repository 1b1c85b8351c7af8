#include "import/routes.h"

#include "import/pages.h"

void importRoutes(App& app, Router& r) {
  using enum Section;
  using enum Router::Kind;
  using enum Router::Access;
  using enum Router::BodyErrors;
  // Pattern, handler, menu section, right ({}: any signed-in user), whether
  // it changes data, and Page where the page answers a broken upload itself.
  addPages(app, r, {
      {"GET /import",         importForm,       Settings, "settings", Reads},
      // Opens a dialog on the desktop: a request from another site must not.
      {"GET /import/pick",    importPick,       Settings, "settings", Changes},
      {"POST /import/klavor", importKlavorPost, Settings, "settings", Changes},
      {"POST /import/excel",  importExcelPost,  Settings, "settings", Changes, SignedIn, Page},
  });
}

