#include "documents/routes.h"

#include "documents/fiscal.h"

void documentsRoutes(App& app, Router& r) {
  using K = Router::Kind;
  (void)K::Changes;
  r.handle("POST /equipment/kkt", page(app, kktAction));
}
