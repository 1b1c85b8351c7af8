// Editing a draft: adding goods (merging, kits), deleting a line, the
// whole-sale discount and pricing by markup, and the totals every change
// recomputes. The head form (documents/head.h) keeps to the same rules.
//
//  (1) Lines change only while their document is a draft: every write of a
//      line runs in one BEGIN IMMEDIATE transaction that first finds the
//      document still a draft, and recomputes the totals before it commits,
//      so a line edit never lands on a document posted meanwhile.
//  (2) A document's sum and sum_purchase are what recalc last computed from
//      its lines: each line's price × quantity / 1000 truncated toward zero,
//      then summed.
//  (3) A line's base price is the catalogue price when the line was made and
//      never changes; discounts always start from it, so they do not compound.
//  (4) On a sale, a price a seller types or takes for a line (the add
//      dialog, the line form, the head form) lies at most the role's
//      max_discount below the line's base price; the whole-sale discount
//      keeps to the same limit by its percentage.
//  (5) Without "neg_discount" no sale or return line is priced above its
//      ceiling (LineLimits): the base price, or for a return made from a
//      sale that sale's price of the goods item. A line added or retyped
//      above it is refused (the head form puts a sale's price back to the
//      base instead), and posting refuses a document that holds one.
//  (6) A return made from a sale (documents.base_doc_id) takes back at most
//      what the sale sold less what its earlier posted returns took back,
//      whoever adds, changes or posts it, and pays back the way the sale was
//      paid (saleSettlement).
//  (7) Only a user with "neg_discount" opens a return made from no sale:
//      such a return would pay out whatever is put on it.
//
// Money in kopecks, quantities in thousandths, percents in hundredths of a
// percent (a typed 12,5 is 1250); the role's max_discount is whole percent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/db.h"
#include "core/result.h"
#include "core/user.h"
#include "core/units.h"
#include "documents/doc.h"

// The largest quantity and price a line takes: the bound of typed numbers
// (core/units.h). Larger input is refused, never wrapped or rounded.
inline constexpr int64_t kMaxLineQty = kMaxQty;
inline constexpr int64_t kMaxLinePrice = kMaxMoney;

// ---- the pricing rules (pure) ----

// A line's retail after a whole-sale discount of pct from its base price:
// the base itself for 0, else base × (10000 − pct) / 10000 cut down to whole
// roubles, every division truncating. A negative pct raises the price the
// same way.
int64_t discountedPrice(int64_t base, int64_t pct);

// Retail from a purchase price and a markup: purchase × (10000 + pct) / 10000
// rounded up to whole roubles.
int64_t markedUpPrice(int64_t purchase, int64_t pct);

// Why a whole-sale discount of pct is refused for a user, or nothing when it
// is allowed: out of −99,99 … 99,99 %, negative without "neg_discount", or
// above the role's limit (a negative pct never meets the limit).
std::optional<std::string> discountRefusal(int64_t pct, bool negativeAllowed, int64_t maxDiscount);

// Why a price typed for a sale line is refused for a role whose limit is
// `maxDiscount` whole percent: it lies more than that below the line's base
// price (the discount message of discountRefusal). The lowest price allowed
// is base × (100 − limit) / 100 cut down to the kopeck; a price above the
// base and a base of 0 or less never meet it, a limit of 100 or more lets
// every price pass, and a limit of 0 (or below) allows no discount.
std::optional<std::string> linePriceRefusal(int64_t base, int64_t retail, int64_t maxDiscount);

// The limits of the lines of one sale or return, read on the transaction
// that changes or posts them (lineLimits); every other type has none.
struct LineLimits {
  DocType type = DocType::Unknown;
  bool aboveAllowed = true;  // the user holds "neg_discount" (or no user is checked)
  int64_t saleID = 0;        // a return made from this sale; 0 for none
  struct Sold {
    int64_t left = 0;   // thousandths the sale sold less what its posted returns took back
    int64_t price = 0;  // the sale's (highest) retail of the goods item
  };
  std::map<int64_t, Sold> sold;  // by goods id; goods the sale did not sell have none

  // Why `totalQty` of the goods item on the document is too much (a return
  // made from a sale only); nothing when it is not.
  std::optional<std::string> quantityRefusal(int64_t goodsID, std::string_view name,
                                             int64_t totalQty) const;
  // Why a line of the goods item at `retail` with base price `base` is
  // priced too high for the user; nothing when it is not.
  std::optional<std::string> priceRefusal(int64_t goodsID, std::string_view name, int64_t base,
                                          int64_t retail) const;
};

// The limits of the document's lines for `user` (null: prices unchecked,
// quantities still), read on `ex`.
Result<LineLimits> lineLimits(db::Execer& ex, int64_t docID, DocType type, const User* user);

// The refusal of a return made from no sale to a user without "neg_discount".
inline constexpr const char* kReturnNeedsSale =
    "Возврат оформляется по документу продажи: без продажи — только с правом «Отрицательная скидка»";

// The settlement a return made from a sale keeps: the sale's, when it is a
// kind; nothing for any other document.
Result<std::optional<std::string>> saleSettlement(db::Execer& ex, int64_t returnID);

// Whether a typed markup is allowed: 0 … 1000 %.
bool markupAllowed(int64_t pct);

// A real calendar date written "YYYY-MM-DD".
bool isDocDate(std::string_view text);

// ---- lines ----

// Adds goods to the draft `d` (its ID and Type are used): a negative price
// means the goods item's own price. A goods item already on the document
// (inventories aside) gets the quantity added to its line, prices kept. A
// template kit, and a packed kit on a sale, writeoff or pack, is expanded
// into its parts instead (a packed kit is unpacked first). Refused: goods
// not found, a quantity below 0 or above kMaxLineQty (after merging too), a
// price above kMaxLinePrice, a document that is no longer a draft. With a
// `seller`, a new sale line whose retail breaks the seller's discount limit
// (linePriceRefusal against the catalogue price), and a new sale or return
// line above its ceiling without "neg_discount" (LineLimits), is refused as
// Forbidden with the message; kit parts keep their kit's prices unchecked.
// More than a return made from a sale may take back is refused as Forbidden
// with or without a seller. A line already on the document keeps its price:
// when the seller typed one above the line's ceiling, `kept` (when given)
// gets the refusal a new line would have had. Each write runs in its own
// transaction; do not call it while holding one.
Status addLine(App& app, const Doc& d, int64_t goodsID, int64_t qty, int64_t purchase,
               int64_t retail, const User* seller = nullptr, std::string* kept = nullptr);

// The refusal of a change to a document that is no longer a draft.
inline constexpr const char* kNotDraft = "документ уже проведён";

// One change of a draft: `edit` runs in a transaction that first finds the
// document still a draft (Conflict with kNotDraft otherwise, NotFound without
// the document); the totals are recomputed before the commit. While the
// draft's receipt is out, an edit that changes what the receipt holds is
// refused as Invalid, saying what (documents/receipt_match.h).
Status editDraft(App& app, int64_t docID, const std::function<Status(db::Tx&)>& edit);

// The document page every line and head form returns to.
std::string linesPage(int64_t docID);

// A document's totals as its lines give them (invariant 2): Sum of the
// retail prices, Purchase of the purchase prices.
struct LineTotals {
  int64_t Sum = 0;
  int64_t Purchase = 0;
};
Result<LineTotals> lineTotals(db::Execer& ex, int64_t docID);

// Recomputes the document's sum and sum_purchase from its lines and stamps
// updated_at. Call it on the transaction that changed the lines.
Status recalc(db::Execer& ex, int64_t docID);

// The price markup the pricing question offers: the tenant setting
// "markup_pct" as typed last, "30" when missing or empty.
std::string markupPct(App& app, int64_t tenantID);

// Pages, all under "/docs/{id}" and answered with a redirect to the
// document page.
void docAddLine(App& app, Req& req, Res& res);   // POST /docs/{id}/line
void docDelLine(App& app, Req& req, Res& res);   // POST /docs/{id}/line/{line}/delete
void docDiscount(App& app, Req& req, Res& res);  // POST /docs/{id}/discount
void docRate(App& app, Req& req, Res& res);      // POST /docs/{id}/rate
