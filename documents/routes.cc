#include "documents/routes.h"

#include "documents/doc_page.h"
#include "documents/fiscal.h"
#include "documents/lines.h"

void documentsRoutes(App& app, Router& r) {
  using K = Router::Kind;
  (void)K::Changes;
  r.handle("POST /equipment/kkt", page(app, kktAction));
  r.handle("GET /newdoc/{type}", page(app, docNew), K::Changes);
  r.handle("GET /docs/{id}", page(app, docForm), K::Changes);
  r.handle("POST /docs/{id}/scan", page(app, docScan));
  r.handle("POST /docs/{id}/attach", page(app, docAttach));
  r.handle("POST /docs/{id}/head", page(app, docHead));
  r.handle("POST /docs/{id}/line", page(app, docAddLine));
  r.handle("POST /docs/{id}/line/{line}/delete", page(app, docDelLine));
  r.handle("POST /docs/{id}/discount", page(app, docDiscount));
  r.handle("POST /docs/{id}/rate", page(app, docRate));
}
