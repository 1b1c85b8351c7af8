#include "documents/routes.h"

#include "documents/cash.h"
#include "documents/doc_page.h"
#include "documents/fiscal.h"
#include "documents/inventory.h"
#include "documents/journal.h"
#include "documents/labels.h"
#include "documents/lines.h"
#include "documents/print.h"
#include "documents/posting.h"

void documentsRoutes(App& app, Router& r) {
  using K = Router::Kind;
  (void)K::Changes;
  r.handle("POST /equipment/kkt", page(app, kktAction));
  r.handle("GET /journal", page(app, journal));
  r.handle("GET /labels", page(app, labelsPick));
  r.handle("GET /labels/print", page(app, labelsPrint));
  r.handle("GET /newdoc/{type}", page(app, docNew), K::Changes);
  r.handle("GET /docs/{id}", page(app, docForm), K::Changes);
  r.handle("POST /docs/{id}/scan", page(app, docScan), Router::BodyErrors::Page);
  r.handle("POST /docs/{id}/attach", page(app, docAttach), Router::BodyErrors::Page);
  r.handle("POST /docs/{id}/head", page(app, docHead));
  r.handle("POST /docs/{id}/line", page(app, docAddLine));
  r.handle("POST /docs/{id}/line/{line}/delete", page(app, docDelLine));
  r.handle("POST /docs/{id}/discount", page(app, docDiscount));
  r.handle("POST /docs/{id}/rate", page(app, docRate));
  r.handle("GET /docs/{id}/print", page(app, docPrint));
  r.handle("GET /persons/{id}/contract", page(app, personContract));
  r.handle("POST /docs/{id}/post", page(app, docPost));
  r.handle("POST /docs/{id}/cancel", page(app, docCancel));
  r.handle("POST /goods/{id}/unpack", page(app, goodsUnpack));
  r.handle("GET /docs/{id}/inv.json", page(app, invState));
  r.handle("POST /docs/{id}/invscan", page(app, invScan));
  r.handle("POST /docs/{id}/invset", page(app, invSet));
  r.handle("POST /docs/{id}/invunknown", page(app, invUnknownAct));
  r.handle("GET /docs/{id}/invfind", page(app, invFind));
  r.handle("POST /docs/{id}/invscope", page(app, invScopeSet));
  r.handle("GET /docs/{id}/invsheet", page(app, invSheet));
  r.handle("GET /cash", page(app, cashPage));
  r.handle("POST /cash/open", page(app, cashOpen));
  r.handle("POST /cash/op", page(app, cashOp));
  r.handle("POST /cash/close", page(app, cashClose));
  r.handle("GET /cash/shifts", page(app, shiftsList));
  r.handle("GET /cash/shifts/{id}", page(app, shiftPage));
}
