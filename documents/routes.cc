#include "documents/routes.h"

#include "documents/cash.h"
#include "documents/doc_page.h"
#include "documents/fiscal.h"
#include "documents/head.h"
#include "documents/inventory.h"
#include "documents/journal.h"
#include "documents/labels.h"
#include "documents/lines.h"
#include "documents/print.h"
#include "documents/posting.h"
#include "documents/register_calls.h"

void documentsRoutes(App& app, Router& r) {
  using enum Section;
  using enum Router::Kind;
  using enum Router::Access;
  using enum Router::BodyErrors;
  // Pattern, handler, menu section, right ({}: any signed-in user), whether
  // it changes data, Page where the page answers a broken upload itself,
  // and the gate that decides from the record before the body is read.
  addPages(app, r, {
      {"POST /equipment/kkt",                kktAction,      Settings, "settings", Changes},
      {"GET /journal",                       journal,        Docs,     "journal",  Reads},
      {"GET /journal/partners",              journalPartnersFind, Docs, "journal",  Reads},
      {"GET /labels",                        labelsPick,     Refs,     "labels",   Reads},
      {"GET /labels/print",                  labelsPrint,    Refs,     "labels",   Reads},
      {"GET /newdoc/{type}",                 docNew,         Refs,     {},         Changes},
      {"GET /docs/{id}",                     docForm,        Docs,     {},         Changes},
      {"POST /docs/{id}/scan",               docScan,        Docs,     {},         Changes, SignedIn, Page, docOpens},
      {"POST /docs/{id}/attach",             docAttach,      Docs,     {},         Changes, SignedIn, Page, docOpens},
      {"POST /docs/{id}/head",               docHead,        Docs,     {},         Changes, SignedIn, Frame, docOpens},
      {"POST /docs/{id}/line",               docAddLine,     Docs,     {},         Changes, SignedIn, Frame, docOpens},
      {"POST /docs/{id}/line/{line}/delete", docDelLine,     Docs,     {},         Changes, SignedIn, Frame, docOpens},
      {"POST /docs/{id}/discount",           docDiscount,    Docs,     {},         Changes, SignedIn, Frame, docOpens},
      {"POST /docs/{id}/rate",               docRate,        Docs,     {},         Changes, SignedIn, Frame, docOpens},
      {"GET /docs/{id}/print",               docPrint,       Docs,     {},         Reads},
      {"GET /persons/{id}/contract",         personContract, Refs,     "persons",  Reads},
      {"POST /docs/{id}/post",               docPost,        Docs,     {},         Changes, SignedIn, Frame, docOpens},
      {"POST /docs/{id}/cancel",             docCancel,      Docs,     {},         Changes, SignedIn, Frame, docOpens},
      {"POST /goods/{id}/unpack",            goodsUnpack,    Refs,     "pack",     Changes},
      {"GET /docs/{id}/inv.json",            invState,       Docs,     {},         Reads},
      {"POST /docs/{id}/invscan",            invScan,        Docs,     {},         Changes, SignedIn, Frame, invOpens},
      {"POST /docs/{id}/invset",             invSet,         Docs,     {},         Changes, SignedIn, Frame, invOpens},
      {"POST /docs/{id}/invunknown",         invUnknownAct,  Docs,     {},         Changes, SignedIn, Frame, invOpens},
      {"GET /docs/{id}/invfind",             invFind,        Docs,     {},         Reads},
      {"POST /docs/{id}/invscope",           invScopeSet,    Docs,     {},         Changes, SignedIn, Frame, docOpens},
      {"GET /docs/{id}/invsheet",            invSheet,       Docs,     {},         Reads},
      {"GET /cash",                          cashPage,       Docs,     "cash",     Reads},
      {"POST /cash/open",                    cashOpen,       Docs,     "cash",     Changes},
      {"POST /cash/op",                      cashOp,         Docs,     "cash",     Changes},
      {"POST /cash/close",                   cashClose,      Docs,     "cash",     Changes},
      {"GET /cash/shifts",                   shiftsList,     Docs,     "cash",     Reads},
      {"GET /cash/shifts/{id}",              shiftPage,      Docs,     "cash",     Reads},
      {"GET /cash/register/{id}",            registerCallPage,   Docs, {},       Reads},
      {"POST /cash/register/{id}",           registerCallDecide, Docs, {},       Changes, SignedIn, Frame,
       registerCallOpens},
  });
}

