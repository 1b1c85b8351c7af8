// Documents: the vocabulary every document page shares, the records Doc and
// DocLine, their loaders and the numbering of new documents.
//
// A document is a header (documents) and lines (document_lines). Its states:
//
//    draft ──post──▶ posted ──cancel──▶ canceled
//      └──cancel──▶ (deleted with its lines)
//
//  (1) Only a draft changes: its header and lines are edited, nothing else
//      moves. Posting and cancelling change stock, lots and payments.
//  (2) There is no way back from "canceled" and no edit of a posted document.
//  (3) Numbers are one sequence per tenant over every type and state; the
//      number of a new document is read in the transaction that inserts it.
//
// Money in kopecks, quantities in thousandths (core/units.h). Every product
// price × quantity is divided by 1000 truncating toward zero, line by line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/goods.h"
#include "catalogue/persons.h"
#include "core/app.h"
#include "core/db.h"
#include "core/result.h"
#include "core/tpl/value.h"
#include "core/units.h"
#include "documents/vocabulary.h"

// The nine document types of the vocabulary, each to the right it needs
// (its own code). A key missing here is no document type.
extern const std::map<std::string, std::string, std::less<>> docTypePerm;

// Deal kinds of a buy-in with their names; "buyout" is a new buy-in's.
inline constexpr KeyName kDealKinds[] = {
    {"buyout", "выкуп"},
    {"pledge", "залог"},
    {"commission", "комиссия"},
};

// One of kDealKinds' keys, or empty.
bool isDealKind(std::string_view kind);

// price × quantity / 1000, truncating toward zero, saturating at the int64
// limits instead of overflowing.
int64_t lineAmount(int64_t price, int64_t qty);

// One line of a document.
struct DocLine {
  int64_t ID = 0;
  int64_t GoodsID = 0;
  int64_t Qty = 0;       // thousandths
  int64_t Purchase = 0;  // kopecks
  int64_t Retail = 0;
  int64_t Sum = 0;   // LinePrice × Qty / 1000, set by the loader
  int64_t Base = 0;  // the catalogue price when the line was made, else Retail
  std::string Name;
  std::string Barcode;
  std::string LabelText;
  std::string Condition;  // "new" or "used" ("used" when not stored)
  std::string Warranty;   // "" when none
  std::string Serial;     // from the goods attributes
  std::string Article;
  std::string Unit;  // "шт" when the goods item has none
  std::string GoodsComment;

  // (Base − Retail) × Qty / 1000 when Retail is below Base, else 0.
  int64_t Discount() const;
  // Base − Retail when Retail is below Base, else 0: the discount per unit.
  int64_t Diff() const;
  int64_t BaseSum() const { return lineAmount(Base, Qty); }
  int64_t RetailSum() const { return lineAmount(Retail, Qty); }
  int64_t PurchSum() const { return lineAmount(Purchase, Qty); }
};

// One document, built fresh for each request.
struct Doc {
  int64_t ID = 0;
  int64_t PointID = 0;
  int64_t PersonID = 0;  // 0 when none
  int64_t UserID = 0;    // the author
  int64_t Number = 0;
  int64_t Sum = 0;          // retail total, kept by the line editing
  int64_t SumPurchase = 0;  // purchase total
  int64_t PledgeSum = 0;    // buy-back sum of a pledge or commission
  std::string UUID;
  std::string Type;
  std::string Date;  // YYYY-MM-DD
  std::string State;
  std::string DealKind;
  std::string PledgeUntil;  // YYYY-MM-DD or ""
  std::string Settlement;
  std::string Comment;
  std::string PersonName;  // the counterparty's short name; "" when none
  std::string UserName;    // the author's name; "" when none
  std::string Time;        // local HH:MM of the posting, else of the creation
  std::string Fiscal;      // the stored receipt answer (JSON text) or ""
  std::vector<DocLine> Lines;
  // The counterparty with its files; empty when there is none or it is
  // deleted (PersonID and PersonName stay as stored).
  std::optional<::Person> Person;
  // Every file of the counterparty, not only this document's.
  std::vector<Attachment> Scans;

  // The stored codes as the vocabulary's enums (Unknown for a code of no
  // table); Type, State and Settlement keep the codes as stored.
  DocType type() const { return docTypeOf(Type); }
  DocState state() const { return docStateOf(State); }
  SettlementKind settlement() const { return settlementOf(Settlement); }

  bool Editable() const { return state() == DocState::Draft; }
  // "supply", "purchase", "return".
  bool IsIn() const;
  // "supply", "purchase".
  bool BuyIn() const;
  // The counterparty is required on posting: the same types as BuyIn.
  bool NeedsPerson() const { return BuyIn(); }
  // The post button's text.
  std::string PostLabel() const;
  // The line's Retail for "sale" and "return", else its Purchase.
  int64_t LinePrice(const DocLine& l) const;
  int64_t LineSum(const DocLine& l) const { return lineAmount(LinePrice(l), l.Qty); }
  // SumPurchase for "supply" and "purchase", else Sum.
  int64_t Total() const;
  // How many of Scans are tied to this document.
  int64_t ScansOfDoc() const;

  // Totals of printed forms, line by line.
  int64_t SumRetail() const;
  int64_t SumPurch() const;
  int64_t SumBase() const;
  int64_t SumDiscount() const { return SumBase() - SumRetail(); }
  int64_t SumQty() const;

  // "Чек №… · смена … · ФД … · ФП …" of the stored receipt; "" without one.
  // Defined with the fiscal register (documents/fiscal.cc).
  std::string FiscalLine() const;
};

// Pages read the fields and the results of the methods without arguments
// under their names ({{.D.Editable}}, {{.D.Total | money}}). A line's
// LinePrice depends on its document, so a page that shows it gives each line
// in a row of its own.
TPL_FIELDS(DocLine, ID, GoodsID, Qty, Purchase, Retail, Sum, Base, Name, Barcode, LabelText, Condition,
           Warranty, Serial, Article, Unit, GoodsComment, Discount, Diff, BaseSum, RetailSum, PurchSum)
TPL_FIELDS(Doc, ID, PointID, PersonID, UserID, Number, Sum, SumPurchase, PledgeSum, UUID, Type, Date,
           State, DealKind, PledgeUntil, Settlement, Comment, PersonName, UserName, Time, Fiscal, Lines,
           Person, Scans, Editable, IsIn, BuyIn, NeedsPerson, PostLabel, Total, ScansOfDoc, SumRetail,
           SumPurch, SumBase, SumDiscount, SumQty, FiscalLine)

// The whole document of the tenant (no right checked): the header with the
// counterparty's short name and the author's name, the lines in their order
// (lines whose goods row is gone left out), and the counterparty with its
// files. No row, or a failed read, is an error; another tenant's document is
// no row, exactly as a missing one, so no page can show or change it.
Result<Doc> doc(App& app, int64_t tenantID, int64_t id);

// The document that made a kit or template goods item (its kit_doc), in the
// goods item's own shop; NotFound when there is none.
Result<Doc> docOfKit(App& app, const Goods& kit);

// The right the user lacks to open the document: the type's right, else
// "others_docs" for another user's document; nothing when allowed. A type
// that is no document type needs the right "", which nobody holds.
std::optional<std::string> missingRight(const User* u, const Doc& d);

// For the handlers under "/docs/{id}": the document of the path segment
// {id} in the signed-in user's shop, after the rights check. A missing or
// unreadable document, also another shop's, is NotFound ("документ не
// найден" with the cause); a missing right is Forbidden. The state is not
// checked here.
//   auto d = loadDoc(app, req);
//   if (!d) return app.fail(res, req, kOpDocument, d.err());
inline constexpr const char* kOpDocument = "документ";
Result<Doc> loadDoc(App& app, Req& req);
// loadDoc's answer for a document read otherwise (`d`: a handler that reads
// it inside its own transaction, of the user's shop only): the same errors
// for a document that did not load or that the user may not open.
Result<Doc> openedBy(const User* u, Result<Doc> d);

// The next document number of the tenant: the largest number of all its
// documents (every type and state) plus 1, or 1. Call it on the transaction
// that inserts the document, so two creations never share a number.
//   db::inTx(app.db, [&](db::Tx& tx) -> Status {
//     int64_t number = TRY(nextDocNumber(tx, u.TenantID)); …
Result<int64_t> nextDocNumber(db::Execer& ex, int64_t tenantID);
