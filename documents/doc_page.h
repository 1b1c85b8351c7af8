// Opening documents and the document page: a new draft of a type (or the
// user's empty one again), the page that is at once the document and, while
// it is a draft, the catalogue to fill it from, and the passport scans and
// files a document's counterparty gets from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/categories.h"
#include "catalogue/goods.h"
#include "core/app.h"
#include "documents/blanks.h"
#include "documents/doc.h"

// A line as the document page shows it: its price by the document's type,
// and its sum as the user may see it (the retail sum for a buy-in without
// "see_purchase").
struct DocLineRow {
  const DocLine* line = nullptr;
  int64_t LinePrice = 0;
  int64_t ShownSum = 0;
};
inline const tpl::Fields& tplFields(const DocLineRow*) {
  static const tpl::Fields f{tpl::field<&DocLineRow::LinePrice>("LinePrice"),
                             tpl::field<&DocLineRow::ShownSum>("ShownSum"),
                             tpl::embed<&DocLineRow::line>()};
  return f;
}

// The document as its page shows it; its own Lines hide the document's.
struct DocView {
  const Doc* doc = nullptr;
  std::vector<DocLineRow> Lines;
  bool HasPassport = false;  // stored, whether or not the user may see it
  int64_t ShownTotal = 0;    // the total as the user may see it
};
inline const tpl::Fields& tplFields(const DocView*) {
  static const tpl::Fields f{tpl::field<&DocView::Lines>("Lines"),
                             tpl::field<&DocView::HasPassport>("HasPassport"),
                             tpl::field<&DocView::ShownTotal>("ShownTotal"), tpl::embed<&DocView::doc>()};
  return f;
}

// The document page beside the frame; the catalogue (a draft's goods, their
// group tree and its links) stays empty on any other document.
struct DocPage {
  DocView D;
  std::vector<GoodsRow> Catalog;
  std::vector<Category> Cats;
  int64_t Cat = 0;
  std::string Q;
  bool Null = false;  // goods without stock offered too
  std::string TreeBase, TreeQ;
  int64_t ScanAsk = 0;  // the scanned goods item whose quantity the page asks
  bool ShiftWarn = false;
  bool SaleSettled = false;  // a return draft made from a sale: paid back as the sale was paid
  std::string Markup;
  std::vector<Blank> Blanks;
  std::string DefBlank;
};
TPL_FIELDS(DocPage, D, Catalog, Cats, Cat, Q, Null, TreeBase, TreeQ, ScanAsk, ShiftWarn, SaleSettled, Markup,
           Blanks, DefBlank)

// The view of a loaded document; `hasPassport` is whether its counterparty
// has a passport stored (read before the passport is hidden from the user).
DocView docView(const Doc& d, bool hasPassport, bool seesPurchase);

// The document page's title ("Продажа #12") and tab (" *" after a draft's).
std::string docTitle(const Doc& d);
std::string docTab(const Doc& d);

void docNew(App& app, Req& req, Res& res);     // GET /newdoc/{type}
void docForm(App& app, Req& req, Res& res);    // GET /docs/{id}
void docScan(App& app, Req& req, Res& res);    // POST /docs/{id}/scan
void docAttach(App& app, Req& req, Res& res);  // POST /docs/{id}/attach
// The gate of those two, and of every form that changes a document, before
// its body is read: the document must open for the user (loadDoc), else the
// handlers' answer to one that does not.
bool docOpens(App& app, Req& req, Res& res);
