#include "import/routes.h"

void importRoutes(App& app, Router& r) {
  using K = Router::Kind;
  (void)K::Changes;
}
