#include "catalogue/routes.h"

#include "catalogue/attachments.h"
#include "catalogue/categories.h"
#include "catalogue/export.h"
#include "catalogue/goods_card.h"
#include "catalogue/goods_history.h"
#include "catalogue/goods_list.h"
#include "catalogue/persons.h"
#include "catalogue/refs.h"
#include "catalogue/scanner.h"

void catalogueRoutes(App& app, Router& r) {
  using enum Section;
  using enum Router::Kind;
  using enum Router::Access;
  using enum Router::BodyErrors;
  // Pattern, handler, menu section, right ({}: any signed-in user), whether
  // it changes data, and Page where the page answers a broken upload itself.
  addPages(app, r, {
      {"GET /categories",            categoriesList,    Refs, {},              Reads},
      {"GET /categories/{id}",       categoryForm,      Refs, "goods_edit",    Reads},
      {"POST /categories/save",      categorySave,      Refs, "goods_edit",    Changes},
      {"GET /goods",                 goodsList,         Refs, {},              Reads},
      {"POST /goods/{id}/toggle",    goodsToggle,       Refs, "goods_edit",    Changes},
      {"POST /goods/bulkdel",        goodsBulkDel,      Refs, "goods_edit",    Changes},
      {"GET /goods/{id}/history",    goodsHistory,      Refs, {},              Reads},
      {"GET /goods/export",          goodsExport,       Refs, "settings",      Reads},
      {"GET /goods/new",             goodsForm,         Refs, {},              Reads},
      {"GET /goods/{id}",            goodsForm,         Refs, {},              Reads},
      {"POST /goods/save",           goodsSave,         Refs, "goods_edit",    Changes},
      {"GET /refs/{table}",          simpleRefs,        Refs, {},              Reads},
      {"POST /refs/{table}/save",    simpleRefsSave,    Refs, "goods_edit",    Changes},
      {"POST /refs/{table}/default", simpleRefsDefault, Refs, "goods_edit",    Changes},

      {"GET /persons",               personsList,       Refs, "persons",       Reads},
      {"GET /persons/new",           personForm,        Refs, "persons",       Reads},
      {"GET /persons/{id}",          personForm,        Refs, "persons",       Reads},
      {"POST /persons/save",         personSave,        Refs, "persons",       Changes},
      {"POST /persons/{id}/delete",  personDelete,      Refs, "persons",       Changes},
      {"POST /persons/{id}/default", personDefault,     Refs, "persons",       Changes},
      {"POST /persons/{id}/attach",  personAttach,      Refs, "persons",       Changes, SignedIn, Page,
       personAttachOpens},
      {"POST /persons/{id}/scan",    personScan,        Refs, "persons",       Changes, SignedIn, Page,
       personScanOpens},
      {"GET /attachments/{id}",      attachmentGet,     Refs, "passport_view", Reads},
      {"GET /scanner/next",          scannerNext,       Refs, {},              Reads},
      {"POST /scanner/push",         scannerPush,       Refs, "settings",      Changes},
  });
}

