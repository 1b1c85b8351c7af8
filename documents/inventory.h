// The inventory count: the page that counts stock by scanner, its JSON
// calls, its posting into linked write-off and supply documents, its
// cancelling and the comparison sheet.
//
// The counted quantity of a goods item is the one line of that item in the
// inventory; codes that match no goods item wait in inventory_unknown until
// they are bound to an item or removed. The document page and the post and
// cancel routes hand inventories here.
//
//  (1) Counting only changes a draft: every write of a JSON call runs in a
//      BEGIN IMMEDIATE transaction that finds the inventory still a draft.
//  (2) Adding to a counted line is one UPDATE (qty = max(0, qty + n)), so
//      two pages counting the same inventory never lose a scan.
//  (3) Posting is one transaction that first claims the draft (a
//      conditional state change that must change one row), then reads the
//      counted rows, the unmatched codes and every booked quantity inside
//      it; any failed write rolls the whole posting back.
//  (4) goods.qty and lots move together as in every posting: a shortage
//      takes from lots oldest first (stock beyond them from no lot), a
//      surplus makes one new lot.
//  (5) Every count of a line (a scan, a correction, a bound code) stores
//      the booked quantity of that moment beside it (book_at_count), on the
//      transaction that counts. Posting takes the difference counted −
//      booked at the count and applies it to the stock as it is then, so
//      what was sold or supplied between the count and the posting stays
//      sold or supplied; book_qty keeps the stock the posting found. A
//      line without book_at_count (counted before it was kept) compares
//      with the stock at the posting, as it always did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/db.h"
#include "core/result.h"
#include "core/tpl/template.h"
#include "core/tpl/value.h"
#include "core/units.h"
#include "documents/doc.h"

// Counts and codes beyond the bound of typed quantities (core/units.h) are
// refused rather than overflowing later sums.
inline constexpr int64_t kMaxInvQty = kMaxQty;

// One row of the count as the page sees it.
struct InvRow {
  int64_t GoodsID = 0;
  std::string Name;
  std::string Barcode;   // the main one, "" when none
  std::string Category;  // "" when none
  int64_t Book = 0;      // booked quantity the count is compared with, thousandths
  int64_t Fact = 0;      // counted, 0 when not counted
  bool Scanned = false;  // the goods item has a line
  int64_t Price = 0;     // current retail
  int64_t Purchase = 0;  // current purchase; 0 unless the user sees purchase prices
  int64_t Seq = 0;       // the line's sort, 0 when not counted
  // The stock of record: now in a draft, as the posting found it after;
  // the comparison sheet's, not the page's.
  int64_t Stock = 0;

  // Positive: surplus; negative: shortage.
  int64_t Diff() const { return Fact - Book; }
};
// Under the names the page script reads, in the JSON calls and the sheet alike.
inline const tpl::Fields& tplFields(const InvRow*) {
  static const tpl::Fields f{
      tpl::field<&InvRow::GoodsID>("gid"),   tpl::field<&InvRow::Name>("name"),
      tpl::field<&InvRow::Barcode>("barcode"), tpl::field<&InvRow::Category>("cat"),
      tpl::field<&InvRow::Book>("book"),     tpl::field<&InvRow::Fact>("fact"),
      tpl::field<&InvRow::Scanned>("scanned"), tpl::field<&InvRow::Price>("price"),
      tpl::field<&InvRow::Purchase>("purchase"), tpl::field<&InvRow::Seq>("seq")};
  return f;
}

// One unmatched code.
struct InvUnknown {
  int64_t ID = 0;
  std::string Code;
  int64_t Qty = 0;
};
inline const tpl::Fields& tplFields(const InvUnknown*) {
  static const tpl::Fields f{tpl::field<&InvUnknown::ID>("id"), tpl::field<&InvUnknown::Code>("code"),
                             tpl::field<&InvUnknown::Qty>("qty")};
  return f;
}

// The rows of the count. While `draft`: every goods item with a line, and
// every live goods item of the tenant that is no service and has stock
// other than 0 (within the scope's subtree when `scope` > 0), its stock the
// current quantity. Otherwise only the counted items, their stock the
// frozen book_qty. A counted item is booked at the quantity of its count,
// an uncounted one (or one counted before that was kept) at its stock. By
// name.
Result<std::vector<InvRow>> invRows(db::Execer& ex, int64_t docID, bool draft, int64_t tenantID,
                                    int64_t scope, bool seePurchase);
// One goods item of the tenant as a row of a draft; nothing when it is not
// the tenant's.
std::optional<InvRow> invRow(db::Execer& ex, int64_t docID, int64_t tenantID, int64_t goodsID,
                             bool seePurchase);
// The unmatched codes, newest first; empty when they cannot be read.
std::vector<InvUnknown> invUnknown(db::Execer& ex, int64_t docID);
// The document's scope category, 0 for the whole shop.
int64_t invScope(db::Execer& ex, int64_t docID);
// The goods item a scanned code names: a main barcode, else an additional
// barcode, else an article; in stock first, then the lowest id.
std::optional<int64_t> goodsByCode(db::Execer& ex, int64_t tenantID, std::string_view code);

// "-1,5", "0", "+2": a difference of quantities.
std::string signedQty(int64_t thousandths);
// Puts "sqty" into the template function set.
void inventoryFuncs(tpl::FuncMap& funcs);

// The inventory page in place of the ordinary document page.
void invForm(App& app, Req& req, Res& res, Doc& d);
// Posts a draft inventory: the write-off of shortages and the supply of
// surpluses, linked to it, in one transaction; answers the request itself.
void invPost(App& app, Req& req, Res& res, const Doc& d);
// Inside the cancel transaction of a posted inventory: reverses the
// documents its posting made that are still posted. Any failure is
// returned, so the caller rolls the whole cancel back.
Status invCancelLinked(db::Tx& tx, int64_t tenantID, int64_t inventoryID);

// The JSON calls and pages under "/docs/{id}".
void invState(App& app, Req& req, Res& res);       // GET  inv.json
void invScan(App& app, Req& req, Res& res);        // POST invscan
void invSet(App& app, Req& req, Res& res);         // POST invset
void invUnknownAct(App& app, Req& req, Res& res);  // POST invunknown
void invFind(App& app, Req& req, Res& res);        // GET  invfind
void invScopeSet(App& app, Req& req, Res& res);    // POST invscope
void invSheet(App& app, Req& req, Res& res);       // GET  invsheet
// The gate of the calls that change a draft inventory, before their body
// is read: the draft must open for the user, else the calls' answer.
bool invOpens(App& app, Req& req, Res& res);
