// The route table of the main program.
#include "app/program.h"
#include "core/static_files.h"

namespace {

using PageFn = void (*)(App&, Req&, Res&);

}  // namespace

void mainRoutes(App& app, Router& r) {
  auto page = [&app](PageFn fn) { return [&app, fn](Req& q, Res& s) { fn(app, q, s); }; };
  using K = Router::Kind;
  (void)K::Changes;

  r.handle("GET /static/", page(staticFiles));
  r.handle("GET /focus", page(focusWindow));
}
