#include "documents/routes.h"

void documentsRoutes(App& app, Router& r) {
  using K = Router::Kind;
  (void)K::Changes;
}
