#include "import/routes.h"

#include "import/pages.h"

void importRoutes(App& app, Router& r) {
  using K = Router::Kind;
  r.handle("GET /import", page(app, importForm));
  // Opens a dialog on the desktop: a request from another site must not.
  r.handle("GET /import/pick", page(app, importPick), K::Changes);
  r.handle("POST /import/klavor", page(app, importKlavorPost));
  r.handle("POST /import/excel", page(app, importExcelPost), Router::BodyErrors::Page);
}
