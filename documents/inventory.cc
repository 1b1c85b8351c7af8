// The inventory count: its rows, the page and the JSON calls the page
// script makes for every scan and correction.
#include "documents/inventory.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/categories.h"
#include "catalogue/goods.h"
#include "catalogue/search.h"
#include "core/funcs.h"
#include "core/log.h"
#include "core/tpl/record_json.h"
#include "core/units.h"
#include "documents/lines.h"

namespace {

// Texts shown to users.
constexpr const char* kNoInventory = "документ инвентаризации не найден";
// Each refusal text here reaches the page script as the "error" value of a JSON answer, through
// loadInv and the calls below.
constexpr const char* kNoRight = "нет права «Инвентаризация»";
constexpr const char* kNoOthers = "нет права «Видеть документы других пользователей»";
constexpr const char* kPosted = "инвентаризация уже проведена";
constexpr const char* kEmptyCode = "пустой код";
constexpr const char* kCodeNotFound = "код не найден";
constexpr const char* kNoBindRight =
    "привязать штрихкод может роль с правом «Редактировать товары»";
constexpr const char* kTitle = "Инвентаризация #";
constexpr const char* kOpScope = "охват инвентаризации";

// invFind stops adding hits at this many, and only after fzSortGoods has ordered them, so the best
// matches are the ones kept.
constexpr size_t kFindLimit = 30;

// Redirects from invScopeSet and invForm go here, and messages are added to it with withField.
std::string inventoryPage(int64_t id) { return "/docs/" + std::to_string(id); }

// Every JSON call answers with status 200, refusals included; the page script tells a refusal by
// its "error" key. Cache-Control is erased first so no-store is the only value and a scan's answer
// is never served from a cache.
void writeJSON(Res& res, const json& value) {
  res.headers.erase("Cache-Control");
  res.set_header("Cache-Control", "no-store");
  // Scanned codes are whatever the reader typed: bytes that are no UTF-8
  // are replaced rather than failing the answer.
  std::string body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  body += '\n';
  res.status = 200;
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

// A refusal is the object {"error": message}, still sent with status 200.
void writeError(Res& res, std::string_view message) {
  writeJSON(res, json{{"error", message}});
}

// Read is used for the state and the search, so a posted inventory can still be viewed. Write,
// used by every call that changes the count, also refuses an inventory that is no longer a draft.
enum class Access { Read, Write };

// The inventory of the path in the user's shop (another shop's is not
// found, as a missing one), with the rights of the document page; the
// error's text is the JSON refusal.
Result<Doc> loadInv(App& app, Req& req, Access access) {
  // The checks run in this order: a missing document or one of another type, then the inventory
  // right, then someone else's document, then the draft state for Write. Without a user the lookup
  // uses tenant 0 and is then refused.
  const User* u = req.user();
  auto d = doc(app, u ? u->TenantID : 0, atoi64(req.param("id")));
  if (!d || d->type() != DocType::Inventory) return Error::notFound(kNoInventory);
  if (!u || !u->Can("inventory")) return Error::forbidden(kNoRight);
  if (d->UserID != u->ID && !u->Can("others_docs")) return Error::forbidden(kNoOthers);
  if (access == Access::Write && d->state() != DocState::Draft) return Error::conflict(kPosted);
  return std::move(*d);
}

// Inside a write transaction: the inventory is still a draft.
Status requireInventoryDraft(db::Execer& tx, int64_t docID) {
  // This runs inside the transaction because loadInv's check comes before it, and the document
  // could be posted in between. The count must be exactly 1.
  auto n = TRY(tx.scalar("SELECT count(*) FROM documents WHERE id = ? AND state = 'draft'", {docID}));
  if (n != 1) return Error::conflict(kPosted);
  return {};
}

// Runs one change of a draft inventory in its own transaction. A failure
// that is not the user's is logged here; the caller's answer says it.
template <class Edit>
Status inDraft(App& app, int64_t docID, Edit edit) {
  // The draft check and the edit share one transaction, so an edit never lands after a posting.
  // Only Internal errors are logged; refusals such as Invalid or Conflict go back unlogged for the
  // caller to show.
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    TRY(requireInventoryDraft(tx, docID));
    return edit(tx);
  });
  if (st.is(ErrorKind::Internal)) logLine("инвентаризация", docID, st.error());
  return st;
}

// Adds a counted quantity to the goods item's line, or makes the line.
// The sums follow; their failure is only logged.
Status invAdd(db::Execer& tx, int64_t docID, int64_t tenantID, int64_t goodsID, int64_t qty) {
  // A negative quantity is allowed, since a correction subtracts from the line, but it must stay
  // within plus or minus kMaxInvQty.
  if (qty > kMaxInvQty || qty < -kMaxInvQty) return Error::invalid(kNumberOutOfRange);
  Goods g = TRY(tenantGoods(tx, tenantID, goodsID));
  // One statement, so two pages adding to the same line both count. The
  // stock of record now (read on this transaction) is what the count is
  // compared with.
  auto up = TRY(tx.exec(
      "UPDATE document_lines SET qty = max(0, qty + ?), book_at_count = ?, "
      "sort = (SELECT coalesce(max(sort), 0) + 1 FROM document_lines WHERE doc_id = ?) "
      "WHERE doc_id = ? AND goods_id = ? AND qty + ? <= ?",
      {qty, g.Qty, docID, docID, g.ID, qty, kMaxInvQty}));
  // No row changed in two cases: there is no line yet, or the guard qty + ? <= kMaxInvQty failed.
  // The count tells them apart: an existing line means the sum would pass the limit. The SET
  // clamps at 0, so adding -3000 to a line of 2000 leaves 0. On the new-line path a negative or
  // zero quantity is stored as 0. Either way sort becomes the document's highest plus one, so the
  // line touched last sorts last.
  if (up.changes == 0) {
    auto has = TRY(tx.scalar("SELECT count(*) FROM document_lines WHERE doc_id = ? AND goods_id = ?",
                             {docID, g.ID}));
    if (has > 0) return Error::invalid(kNumberOutOfRange);
    TRY(tx.exec(
        "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, book_at_count, sort) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, "
        "(SELECT coalesce(max(sort), 0) + 1 FROM document_lines WHERE doc_id = ?))",
        {docID, g.ID, qty < 1 ? 0 : qty, g.Purchase, g.Price, g.Price, g.Qty, docID}));
  }
  // The count stays committed even when recalc fails, because success is returned after logging.
  if (Status st = recalc(tx, docID); !st) logLine("инвентаризация", docID, st.error());
  return {};
}

// Adds a quantity to the unmatched code's row, or makes the row.
Status addUnknown(db::Execer& tx, int64_t docID, const std::string& code, int64_t qty) {
  // Only the upper limit is checked here. The oldest row for the code takes the sum.
  if (qty > kMaxInvQty) return Error::invalid(kNumberOutOfRange);
  auto row = TRY(tx.queryRow("SELECT id, qty FROM inventory_unknown WHERE doc_id = ? AND code = ? "
                             "ORDER BY id LIMIT 1",
                             {docID, code}));
  if (!row) {
    TRY(tx.exec("INSERT INTO inventory_unknown(doc_id, code, qty) VALUES (?, ?, ?)",
                {docID, code, qty}));
    return {};
  }
  // The limit is in the statement itself, so a row that would pass kMaxInvQty changes nothing and
  // is refused.
  auto up = TRY(tx.exec("UPDATE inventory_unknown SET qty = qty + ? WHERE id = ? AND qty + ? <= ?",
                        {qty, row->i(0), qty, kMaxInvQty}));
  if (up.changes != 1) return Error::invalid(kNumberOutOfRange);
  return {};
}

// With nullWhenEmpty an empty list is sent as null, as the scan and unknown-code answers send it;
// invState sends [].
json unknownList(db::Execer& ex, int64_t docID, bool nullWhenEmpty) {
  std::vector<InvUnknown> list = invUnknown(ex, docID);
  if (list.empty() && nullWhenEmpty) return nullptr;
  return json(list);
}

// invRow gives nothing for goods outside the shop or on a failed read, and the answer then carries
// null.
json rowOrNull(const std::optional<InvRow>& r) { return r ? json(*r) : json(nullptr); }

// This is false when there is no user.
bool seesPurchase(const Req& req) { return req.user() && req.user()->Can("see_purchase"); }

// "5*CODE", "2,5 * CODE": a quantity before the code.
const RE2& qtyTimesCode() {
  // The pattern is a quantity with an optional decimal part after "." or ",", then "*", then a
  // code without spaces. For "2,5 * ABC" the count is "2,5" and the code is "ABC".
  static const RE2 re(R"re(^(\d+(?:[.,]\d+)?)\s*\*\s*(\S+)$)re");
  return re;
}

// The placeholders are the document id, then for a draft the tenant and scopeCount category ids,
// in the order invRows builds them. Column positions must match the indices scanRow reads.
std::string rowsSQL(bool draft, size_t scopeCount) {
  // The inventory's line of each goods item; one per item as the count
  // keeps them, summed should old data hold more.
  std::string sql =
      "SELECT g.id, g.name, coalesce(g.barcode, ''), coalesce(c.name, ''), "
      "coalesce(g.qty, 0), coalesce(l.qty, 0), coalesce(l.sort, 0), l.goods_id IS NOT NULL, "
      "coalesce(g.price, 0), coalesce(g.purchase, 0), coalesce(l.book, 0), l.at_count "
      "FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
      "LEFT JOIN (SELECT goods_id, total(qty) AS qty, max(sort) AS sort, max(book_qty) AS book, "
      "max(book_at_count) AS at_count "
      "FROM document_lines WHERE doc_id = ? GROUP BY goods_id) l ON l.goods_id = g.id ";
  // A posted inventory lists only counted goods. A draft also lists the shop's live, non-service
  // goods with non-zero stock, optionally within the scope categories, so stock not yet counted
  // shows with a fact of 0.
  if (!draft) return sql + "WHERE l.goods_id IS NOT NULL ORDER BY g.name, g.id";
  sql += "WHERE l.goods_id IS NOT NULL OR (g.tenant_id = ? AND g.deleted = 0 "
         "AND coalesce(g.service, 0) = 0 AND coalesce(g.qty, 0) <> 0";
  if (scopeCount > 0) {
    sql += " AND g.category_id IN (";
    for (size_t i = 0; i < scopeCount; ++i) sql += i ? ", ?" : "?";
    sql += ")";
  }
  return sql + ") ORDER BY g.name, g.id";
}

// A document the posting of the inventory made.
struct LinkedDoc {
  int64_t ID = 0;
  std::string Type;
  int64_t Number = 0, Sum = 0, SumPurchase = 0;
  std::string State;
};
TPL_FIELDS(LinkedDoc, ID, Type, Number, Sum, SumPurchase, State)

// The count's page: the rows come from the JSON calls, not from here.
struct InvPage {
  // This points at the caller's Doc, so the page must be rendered before that Doc goes away, as
  // invForm does.
  const Doc* D = nullptr;
  std::vector<Category> Cats;
  int64_t Scope = 0;  // the counted category, 0 for the whole shop
  std::vector<LinkedDoc> Linked;
};
TPL_FIELDS(InvPage, D, Cats, Scope, Linked)

InvRow scanRow(const db::Row& r, bool draft, bool seePurchase) {
  InvRow row;
  row.GoodsID = r.i(0);
  row.Name = r.s(1);
  row.Barcode = r.s(2);
  row.Category = r.s(3);
  // A draft compares with the live goods stock (column 4), a posted count with the stock booked on
  // its line (column 10).
  row.Stock = draft ? r.i(4) : r.i(10);
  // A line counted before counts kept their booked quantity has none and
  // compares with the stock.
  row.Book = r.null(11) ? row.Stock : r.i(11);
  row.Fact = r.i(5);
  row.Seq = r.i(6);
  row.Scanned = r.i(7) != 0;
  row.Price = r.i(8);
  // Purchase is sent as 0 to a user without the right, so the JSON never carries it.
  row.Purchase = seePurchase ? r.i(9) : 0;
  return row;
}

}  // namespace

// The scope is widened to its whole subtree, so goods in subcategories are counted too. A posted
// inventory ignores the scope.
Result<std::vector<InvRow>> invRows(db::Execer& ex, int64_t docID, bool draft, int64_t tenantID,
                                    int64_t scope, bool seePurchase) {
  std::vector<int64_t> cats;
  if (draft && scope > 0) cats = TRY(subtree(ex, tenantID, scope));
  std::vector<db::Arg> args{docID};
  if (draft) {
    args.emplace_back(tenantID);
    for (int64_t c : cats) args.emplace_back(c);
  }
  std::vector<InvRow> out;
  // Returning true from the callback lets each read on to the next row.
  TRY(ex.each(rowsSQL(draft, cats.size()), db::Args(std::move(args)), [&](const db::Row& r) {
    out.push_back(scanRow(r, draft, seePurchase));
    return true;
  }));
  return out;
}

// The row is always mapped as a draft, so column 10 is a literal 0 and the stock comes from the
// live goods. Goods of another tenant give no row.
std::optional<InvRow> invRow(db::Execer& ex, int64_t docID, int64_t tenantID, int64_t goodsID,
                             bool seePurchase) {
  std::optional<InvRow> out;
  Status st = ex.each(
      "SELECT g.id, g.name, coalesce(g.barcode, ''), coalesce(c.name, ''), coalesce(g.qty, 0), "
      "coalesce(l.qty, 0), coalesce(l.sort, 0), l.goods_id IS NOT NULL, coalesce(g.price, 0), "
      "coalesce(g.purchase, 0), 0, l.at_count "
      "FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
      "LEFT JOIN (SELECT goods_id, total(qty) AS qty, max(sort) AS sort, max(book_at_count) AS at_count "
      "FROM document_lines WHERE doc_id = ? AND goods_id = ? GROUP BY goods_id) l ON l.goods_id = g.id "
      "WHERE g.id = ? AND g.tenant_id = ?",
      {docID, goodsID, goodsID, tenantID}, [&](const db::Row& r) {
        out = scanRow(r, true, seePurchase);
        // Returning false stops after the first row.
        return false;
      });
  if (!st) logLine("инвентаризация", docID, "товар", goodsID, st.error());
  return out;
}

// The newest codes come first. On a read error the list is emptied, so no partial list is shown.
std::vector<InvUnknown> invUnknown(db::Execer& ex, int64_t docID) {
  std::vector<InvUnknown> out;
  Status st = ex.each("SELECT id, code, qty FROM inventory_unknown WHERE doc_id = ? ORDER BY id DESC",
                      {docID}, [&](const db::Row& r) {
                        out.push_back({r.i(0), r.s(1), r.i(2)});
                        return true;
                      });
  if (!st) {
    logLine("инвентаризация", docID, "не найденные коды", st.error());
    out.clear();
  }
  return out;
}

// A missing, unreadable or negative scope reads as 0, the whole shop.
int64_t invScope(db::Execer& ex, int64_t docID) {
  auto s = ex.scalar("SELECT coalesce(scope_cat, 0) FROM documents WHERE id = ?", {docID});
  return s ? std::max<int64_t>(0, *s) : 0;
}

// The lookups go main barcode, then extra barcodes, then article, and the first hit wins. Within
// each step goods in stock come before others, then the lowest id. A database error ends the
// search as not found, so the scan goes to the unknown codes.
std::optional<int64_t> goodsByCode(db::Execer& ex, int64_t tenantID, std::string_view code) {
  if (code.empty()) return std::nullopt;
  static constexpr const char* kSteps[] = {
      "SELECT id FROM goods WHERE tenant_id = ? AND deleted = 0 AND barcode = ? "
      "ORDER BY qty > 0 DESC, id LIMIT 1",
      "SELECT g.id FROM goods_barcodes b JOIN goods g ON g.id = b.goods_id "
      "WHERE b.tenant_id = ? AND b.code = ? AND g.deleted = 0 "
      "ORDER BY g.qty > 0 DESC, g.id LIMIT 1",
      "SELECT id FROM goods WHERE tenant_id = ? AND deleted = 0 AND article = ? AND article <> '' "
      "ORDER BY qty > 0 DESC, id LIMIT 1",
  };
  for (const char* sql : kSteps) {
    auto row = ex.queryRow(sql, {tenantID, code});
    if (!row) {
      logLine("инвентаризация", "поиск кода", code, row.error());
      return std::nullopt;
    }
    if (*row) return (*row)->i(0);
  }
  return std::nullopt;
}

// Zero has no sign, and a negative value keeps the sign qtyStr gives it. A positive value such as
// 1500 gets "+" before qtyStr(1500).
std::string signedQty(int64_t thousandths) {
  if (thousandths == 0) return "0";
  if (thousandths < 0) return qtyStr(thousandths);
  return "+" + qtyStr(thousandths);
}

void inventoryFuncs(tpl::FuncMap& funcs) {
  // The template function takes exactly one integer. An unsigned value above the int64 maximum is
  // refused before the cast, so it cannot wrap to a negative.
  tpl::Func sqty = [](std::span<const tpl::Val> a) -> Result<tpl::Val> {
    if (a.size() != 1) return Error::internal("sqty: want 1 arguments, got " + std::to_string(a.size()));
    const tpl::Val& j = a[0];
    if (j.kind() == tpl::Val::Kind::Uint &&
        j.asUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error::internal("sqty: argument 1: out of range");
    }
    if (!j.isInteger()) return Error::internal("sqty: argument 1: want integer");
    return tpl::own(signedQty(j.kind() == tpl::Val::Kind::Uint ? static_cast<int64_t>(j.asUint()) : j.asInt()));
  };
  // If registration fails it is only logged, and templates then lack sqty.
  if (Status st = setFunc(funcs, "sqty", std::move(sqty)); !st) logLine(st.error());
}

// ---- the JSON calls ----

void invState(App& app, Req& req, Res& res) {
  // Read access, so a posted inventory answers too; the "draft" flag tells the script whether
  // editing is open.
  auto d = loadInv(app, req, Access::Read);
  if (!d) return writeError(res, d.error());
  const User& u = *req.user();
  const bool seeP = u.Can("see_purchase");
  auto rows = invRows(app.db, d->ID, d->Editable(), u.TenantID, invScope(app.db, d->ID), seeP);
  if (!rows) return writeError(res, rows.error());
  writeJSON(res, json{{"rows", json(*rows)},
                      {"unknown", unknownList(app.db, d->ID, false)},
                      {"draft", d->Editable()},
                      {"seeP", seeP}});
}

void invScan(App& app, Req& req, Res& res) {
  auto d = loadInv(app, req, Access::Write);
  if (!d) return writeError(res, d.error());
  const User& u = *req.user();
  std::string code(trimSpace(req.form("code")));
  const std::string qtyText(trimSpace(req.form("qty")));
  // An empty quantity field counts as 1000, the same default invForm uses when no waiting code
  // carries a count.
  Result<int64_t> qty = qtyText.empty() ? Result<int64_t>(int64_t{1000}) : parseQtyChecked(qtyText);
  std::string count, rest;
  // A "5*CODE" entry overrides the quantity field: its count is parsed and the code is the part
  // after "*".
  if (RE2::FullMatch(code, qtyTimesCode(), &count, &rest)) {
    qty = parseQtyChecked(count);
    code = rest;
  }
  // An empty code is refused before a bad quantity.
  if (code.empty()) return writeError(res, kEmptyCode);
  if (!qty) return writeError(res, qty.error());

  // Known goods are added to their line. Any other code is kept in the unknown list. The row in
  // the answer is read after the commit, outside the transaction.
  if (auto goodsID = goodsByCode(app.db, u.TenantID, code)) {
    Status st = inDraft(app, d->ID, [&](db::Tx& tx) { return invAdd(tx, d->ID, u.TenantID, *goodsID, *qty); });
    if (!st) return writeError(res, st.error());
    return writeJSON(res, json{{"status", "found"},
                               {"code", code},
                               {"qty", *qty},
                               {"row", rowOrNull(invRow(app.db, d->ID, u.TenantID, *goodsID,
                                                        seesPurchase(req)))}});
  }
  Status st = inDraft(app, d->ID, [&](db::Tx& tx) { return addUnknown(tx, d->ID, code, *qty); });
  if (!st) return writeError(res, st.error());
  writeJSON(res, json{{"status", "unknown"}, {"code", code}, {"unknown", unknownList(app.db, d->ID, true)}});
}

// Unlike a scan, this sets the line's quantity rather than adding to it, and books the stock at
// this moment. With del=1 the line is removed and the quantity field is not needed.
void invSet(App& app, Req& req, Res& res) {
  auto d = loadInv(app, req, Access::Write);
  if (!d) return writeError(res, d.error());
  const User& u = *req.user();
  const int64_t goodsID = atoi64(req.form("goods_id"));
  const bool del = req.form("del") == "1";
  auto checked = parseQty0Checked(req.form("qty"));
  if (!del && !checked) return writeError(res, checked.error());
  const int64_t qty = checked ? *checked : 0;
  Status st = inDraft(app, d->ID, [&](db::Tx& tx) -> Status {
    if (del) {
      TRY(tx.exec("DELETE FROM document_lines WHERE doc_id = ? AND goods_id = ?", {d->ID, goodsID}));
    } else {
      auto up = TRY(tx.exec("UPDATE document_lines SET qty = ?, "
                            "book_at_count = (SELECT coalesce(qty, 0) FROM goods WHERE id = ?) "
                            "WHERE doc_id = ? AND goods_id = ?",
                            {qty, goodsID, d->ID, goodsID}));
      // Only a missing line leaves the UPDATE unchanged; invAdd then creates it with this
      // quantity, 0 included.
      if (up.changes == 0) TRY(invAdd(tx, d->ID, u.TenantID, goodsID, qty));
    }
    if (Status r = recalc(tx, d->ID); !r) logLine("инвентаризация", d->ID, r.error());
    return {};
  });
  if (!st) return writeError(res, st.error());
  writeJSON(res, json{{"status", "ok"},
                      {"row", rowOrNull(invRow(app.db, d->ID, u.TenantID, goodsID, seesPurchase(req)))}});
}

// The uid must belong to this inventory. It is read before any transaction, and an act not listed
// here changes nothing and answers only the list.
void invUnknownAct(App& app, Req& req, Res& res) {
  auto d = loadInv(app, req, Access::Write);
  if (!d) return writeError(res, d.error());
  const User& u = *req.user();
  const int64_t uid = atoi64(req.form("uid"));
  auto found = app.db.queryRow("SELECT code, qty FROM inventory_unknown WHERE id = ? AND doc_id = ?",
                               {uid, d->ID});
  if (!found) return writeError(res, found.error());
  if (!*found) return writeError(res, kCodeNotFound);
  const std::string code = (*found)->s(0);
  const std::string act = req.form("act");
  json answer{{"status", "ok"}};

  if (act == "del") {
    Status st = inDraft(app, d->ID, [&](db::Tx& tx) -> Status {
      TRY(tx.exec("DELETE FROM inventory_unknown WHERE id = ?", {uid}));
      return {};
    });
    if (!st) return writeError(res, st.error());
  } else if (act == "qty") {
    auto checked = parseQty0Checked(req.form("qty"));
    if (!checked) return writeError(res, checked.error());
    const int64_t qty = *checked;
    Status st = inDraft(app, d->ID, [&](db::Tx& tx) -> Status {
      // A quantity of 0 removes the code rather than keeping a zero row.
      if (qty == 0) {
        TRY(tx.exec("DELETE FROM inventory_unknown WHERE id = ?", {uid}));
      } else {
        TRY(tx.exec("UPDATE inventory_unknown SET qty = ? WHERE id = ?", {qty, uid}));
      }
      return {};
    });
    if (!st) return writeError(res, st.error());
  } else if (act == "bind") {
    // Binding writes to the goods card, so it needs the goods-editing right on top of the
    // inventory right.
    if (!u.Can("goods_edit")) return writeError(res, kNoBindRight);
    const int64_t goodsID = atoi64(req.form("goods_id"));
    auto g = tenantGoods(app.db, u.TenantID, goodsID);
    if (!g || g->Deleted) return writeError(res, kGoodsNotFound);
    // The barcode and the count are two steps: a count that fails keeps the
    // barcode, and the code stays listed so the binding can be repeated.
    Status bound = inDraft(app, d->ID, [&](db::Tx& tx) -> Status {
      // An empty main barcode takes the code. A different one leaves the code as an extra barcode.
      // An equal one only adds the audit entry.
      auto main = TRY(tx.queryRow("SELECT coalesce(barcode, '') FROM goods WHERE id = ?", {g->ID}));
      const std::string barcode = main ? main->s(0) : std::string();
      if (barcode.empty()) {
        TRY(tx.exec("UPDATE goods SET barcode = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                    {code, g->ID}));
      } else if (barcode != code) {
        TRY(tx.exec("INSERT INTO goods_barcodes(tenant_id, goods_id, code) VALUES (?, ?, ?)",
                    {u.TenantID, g->ID, code}));
      }
      db::audit(tx, u.TenantID, u.ID, "barcode_bind", std::to_string(g->ID) + ":" + code);
      return {};
    });
    if (!bound) return writeError(res, bound.error());
    Status moved = inDraft(app, d->ID, [&](db::Tx& tx) -> Status {
      // The quantity is read again in this transaction because it may have changed since the read
      // above. A row already gone is refused.
      auto left = TRY(tx.queryRow("SELECT qty FROM inventory_unknown WHERE id = ?", {uid}));
      if (!left) return Error::notFound(kCodeNotFound);
      TRY(invAdd(tx, d->ID, u.TenantID, g->ID, left->i(0)));
      TRY(tx.exec("DELETE FROM inventory_unknown WHERE id = ?", {uid}));
      return {};
    });
    if (!moved) return writeError(res, moved.error());
    answer["row"] = rowOrNull(invRow(app.db, d->ID, u.TenantID, g->ID, seesPurchase(req)));
  }
  answer["unknown"] = unknownList(app.db, d->ID, true);
  writeJSON(res, answer);
}

// An empty query answers an empty array. Goods match by fuzzy name, barcode substring, exact
// article or exact id, and service items are left out.
void invFind(App& app, Req& req, Res& res) {
  auto d = loadInv(app, req, Access::Read);
  if (!d) return writeError(res, d.error());
  const User& u = *req.user();
  const std::string q(trimSpace(req.query("q")));
  if (q.empty()) return writeJSON(res, json::array());
  auto list = goodsQueryOpt(app.db, u.TenantID, GoodsDeleted::Hide,
                            "coalesce(g.service, 0) = 0 AND (fz(g.name, ?) > 0 OR "
                            "instr(coalesce(g.barcode, ''), ?) > 0 OR g.article = ? OR "
                            "CAST(g.id AS TEXT) = ?)",
                            {q, q, q, q});
  if (!list) return writeError(res, list.error());
  fzSortGoods(*list, q);
  json hits = json::array();
  for (const Goods& g : *list) {
    if (hits.size() >= kFindLimit) break;
    hits.push_back({{"id", g.ID}, {"name", g.Name}, {"barcode", g.Barcode}, {"qty", g.Qty}});
  }
  writeJSON(res, hits);
}

// On refusal the JSON error is already written, so a caller getting false must write nothing more.
bool invOpens(App& app, Req& req, Res& res) {
  auto d = loadInv(app, req, Access::Write);
  if (!d) writeError(res, d.error());
  return d.ok();
}

// A document that is not a draft inventory is left as it is and the page just opens. A negative
// category is stored as 0, and the state test in the WHERE clause covers a posting in between.
void invScopeSet(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) return app.fail(res, req, kOpDocument, d.err());
  if (d->type() == DocType::Inventory && d->Editable()) {
    auto r = app.db.exec(
        "UPDATE documents SET scope_cat = ?, comment = ?, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ? AND state = 'draft'",
        {std::max<int64_t>(0, atoi64(req.form("cat"))), req.form("comment"), d->ID});
    if (!r) return app.fail(res, req, kOpScope, r.err());
  }
  redirect(res, inventoryPage(d->ID));
}

// ---- the page ----

void invForm(App& app, Req& req, Res& res, Doc& d) {
  const User& u = *req.user();
  const std::string page = inventoryPage(d.ID);
  // A new goods id coming back from the goods card is handled only for a draft; the page is then
  // redirected rather than rendered.
  if (int64_t add = atoi64(req.query("add")); add > 0 && d.Editable()) {
    // The goods card came back with a new goods item: its code's count
    // moves to it.
    Status st = inDraft(app, d.ID, [&](db::Tx& tx) -> Status {
      auto main = TRY(tx.queryRow(
          "SELECT coalesce(barcode, '') FROM goods WHERE id = ? AND tenant_id = ?", {add, u.TenantID}));
      int64_t qty = 1000;
      if (main && !main->s(0).empty()) {
        auto waiting = TRY(tx.queryRow(
            "SELECT id, qty FROM inventory_unknown WHERE doc_id = ? AND code = ? ORDER BY id LIMIT 1",
            {d.ID, main->s(0)}));
        // The waiting code's count moves to the line, and its row is deleted in the same
        // transaction as the add, so the quantity is never counted twice.
        if (waiting) {
          qty = waiting->i(1);
          TRY(tx.exec("DELETE FROM inventory_unknown WHERE id = ?", {waiting->i(0)}));
        }
      }
      return invAdd(tx, d.ID, u.TenantID, add, qty);
    });
    if (!st) return redirect(res, withField(page, "msg", st.error()));
    return redirect(res, page);
  }

  // The rows are not loaded here. A failed category read is logged and the page shows no
  // categories.
  InvPage inv{.D = &d, .Scope = invScope(app.db, d.ID)};
  if (auto c = categories(app.db, u.TenantID)) {
    inv.Cats = std::move(*c);
  } else {
    logLine("инвентаризация", d.ID, "группы", c.error());
  }
  // These are the documents whose base_doc_id is this inventory, oldest first.
  Status st = app.db.each(
      "SELECT id, dtype, number, coalesce(sum, 0), coalesce(sum_purchase, 0), state "
      "FROM documents WHERE base_doc_id = ? ORDER BY id",
      {d.ID}, [&](const db::Row& r) {
        inv.Linked.push_back({r.i(0), r.s(1), r.i(2), r.i(3), r.i(4), r.s(5)});
        return true;
      });
  if (!st) logLine("инвентаризация", d.ID, "связанные документы", st.error());
  app.render(res, req, "inventory.html", inv,
             {.Title = kTitle + std::to_string(d.Number), .Wide = true, .Msg = req.query("msg")});
}
