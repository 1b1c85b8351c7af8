#include "catalogue/routes.h"

#include "catalogue/attachments.h"
#include "catalogue/categories.h"
#include "catalogue/goods.h"
#include "catalogue/goods_card.h"
#include "catalogue/persons.h"
#include "catalogue/refs.h"
#include "catalogue/scanner.h"

void catalogueRoutes(App& app, Router& r) {
  r.handle("GET /categories", page(app, categoriesList));
  r.handle("GET /categories/{id}", page(app, categoryForm));
  r.handle("POST /categories/save", page(app, categorySave));
  r.handle("GET /goods", page(app, goodsList));
  r.handle("POST /goods/{id}/toggle", page(app, goodsToggle));
  r.handle("POST /goods/bulkdel", page(app, goodsBulkDel));
  r.handle("GET /goods/{id}/history", page(app, goodsHistory));
  r.handle("GET /goods/export", page(app, goodsExport));
  r.handle("GET /goods/new", page(app, goodsForm));
  r.handle("GET /goods/{id}", page(app, goodsForm));
  r.handle("POST /goods/save", page(app, goodsSave));
  r.handle("GET /refs/{table}", page(app, simpleRefs));
  r.handle("POST /refs/{table}/save", page(app, simpleRefsSave));
  r.handle("POST /refs/{table}/default", page(app, simpleRefsDefault));

  r.handle("GET /persons", page(app, personsList));
  r.handle("GET /persons/new", page(app, personForm));
  r.handle("GET /persons/{id}", page(app, personForm));
  r.handle("POST /persons/save", page(app, personSave));
  r.handle("POST /persons/{id}/delete", page(app, personDelete));
  r.handle("POST /persons/{id}/default", page(app, personDefault));
  r.handle("POST /persons/{id}/attach", page(app, personAttach), Router::BodyErrors::Page);
  r.handle("POST /persons/{id}/scan", page(app, personScan), Router::BodyErrors::Page);
  r.handle("GET /attachments/{id}", page(app, attachmentGet));
  r.handle("GET /scanner/next", page(app, scannerNext));
  r.handle("POST /scanner/push", page(app, scannerPush));
}
