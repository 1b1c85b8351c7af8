// The route table of the main program.
#include "admin/home.h"
#include "app/program.h"
#include "catalogue/attachments.h"
#include "catalogue/categories.h"
#include "catalogue/goods.h"
#include "catalogue/goods_card.h"
#include "catalogue/persons.h"
#include "catalogue/refs.h"
#include "catalogue/scanner.h"
#include "core/login.h"
#include "core/settings.h"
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
  r.handle("GET /login", page(loginForm));
  r.handle("POST /login", page(loginPost));
  r.handle("POST /login/phone", page(loginPhone));
  r.handle("POST /logout", page(logout));
  r.handle("POST /settings/opts", page(optsSave));
  r.handle("GET /{$}", page(home));

  r.handle("GET /categories", page(categoriesList));
  r.handle("GET /categories/{id}", page(categoryForm));
  r.handle("POST /categories/save", page(categorySave));
  r.handle("GET /goods", page(goodsList));
  r.handle("POST /goods/{id}/toggle", page(goodsToggle));
  r.handle("POST /goods/bulkdel", page(goodsBulkDel));
  r.handle("GET /goods/{id}/history", page(goodsHistory));
  r.handle("GET /goods/export", page(goodsExport));
  r.handle("GET /goods/new", page(goodsForm));
  r.handle("GET /goods/{id}", page(goodsForm));
  r.handle("POST /goods/save", page(goodsSave));
  r.handle("GET /refs/{table}", page(simpleRefs));
  r.handle("POST /refs/{table}/save", page(simpleRefsSave));
  r.handle("POST /refs/{table}/default", page(simpleRefsDefault));

  r.handle("GET /persons", page(personsList));
  r.handle("GET /persons/new", page(personForm));
  r.handle("GET /persons/{id}", page(personForm));
  r.handle("POST /persons/save", page(personSave));
  r.handle("POST /persons/{id}/delete", page(personDelete));
  r.handle("POST /persons/{id}/default", page(personDefault));
  r.handle("POST /persons/{id}/attach", page(personAttach));
  r.handle("POST /persons/{id}/scan", page(personScan));
  r.handle("GET /attachments/{id}", page(attachmentGet));
  r.handle("GET /scanner/next", page(scannerNext));
  r.handle("POST /scanner/push", page(scannerPush));
}
