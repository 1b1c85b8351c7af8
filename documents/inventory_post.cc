// Posting an inventory into its linked write-off and supply, reversing them
// when the inventory is cancelled, and the comparison sheet.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/export.h"
#include "catalogue/goods.h"
#include "core/fill_format.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/tpl/value.h"
#include "core/units.h"
#include "documents/inventory.h"
#include "documents/lines.h"

namespace {

// Texts shown to users.
constexpr const char* kUnknownLeft =
    "Не найдено штрихкодов: %d. Привяжите их к товарам, создайте товары или уберите из списка.";
constexpr const char* kNothing = "Нечего проводить: отсканируйте товары";
constexpr const char* kPostedWith = "Инвентаризация проведена: ";
constexpr const char* kPostedEven = "Инвентаризация проведена, расхождений нет";
constexpr const char* kWriteoffNo = "списание №";
constexpr const char* kSupplyNo = "поступление №";
constexpr const char* kShortComment = "Недостача по инвентаризации №%d от %s";
constexpr const char* kSurplusComment = "Излишки по инвентаризации №%d от %s";
constexpr const char* kSheetTitle = "Сличительная ведомость";
// The sheet's column of the stock the difference is applied to.
constexpr const char* kStockNow = "Учёт сейчас";
constexpr const char* kStockPosted = "Учёт при проведении";
// Names of failed operations on the error page.
constexpr const char* kInvOpBase = "база";
constexpr const char* kOpCount = "инвентаризация";
constexpr const char* kOpShort = "списание недостачи";
constexpr const char* kOpSurplus = "оприходование излишков";
constexpr const char* kInvOpPost = "проведение";
constexpr const char* kOpSheet = "ведомость";

std::string postedPage(int64_t id) { return "/docs/" + std::to_string(id); }

// Clamps a 128-bit sum or difference into the int64 range, so arithmetic on quantities near the
// bounds pins at the edge instead of wrapping; for example, a Fact of the int64 maximum with a
// Book of -1 gives one past the maximum, which is returned as the maximum.
int64_t saturateSum(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// An exec that must change exactly one row.
Status execInventory(db::Execer& ex, std::string_view sql, db::Args args, std::string_view what) {
  // Any exec that changes no row or several (an UPDATE of a goods id that no longer exists, say)
  // becomes an Internal error naming `what`; returned through TRY inside the posting or the
  // cancel, it rolls the whole transaction back.
  auto r = TRY(ex.exec(sql, std::move(args)));
  if (r.changes != 1) return Error::internal(std::string(what) + ": строка не найдена");
  return {};
}

// One goods item with a difference: its size and the prices it moves at.
struct Movement {
  int64_t goodsID = 0;
  int64_t qty = 0;  // positive
  int64_t purchase = 0;
  int64_t price = 0;
};

// The inventory's head as read on the posting's transaction: number and date fill the linked
// documents' comment, point becomes their point_id, and uuid goes into the change log.
struct Head {
  int64_t number = 0;
  std::string date;
  int64_t point = 0;
  std::string uuid;
};

// A posted document linked to the inventory, with its lines.
Result<int64_t> linkedDoc(db::Tx& tx, const User& u, const Head& inv, int64_t invID,
                          std::string_view type, const char* comment,
                          const std::vector<Movement>& items) {
  // The number is taken on the same transaction, so a rolled-back posting holds no number.
  const int64_t number = TRY(nextDocNumber(tx, u.TenantID));
  // The linked document is inserted already posted, dated today, with base_doc_id set to the
  // inventory; invCancelLinked finds it again by that base_doc_id and the posted state.
  auto ins = TRY(tx.exec(
      "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, user_id, deal_kind, "
      "settlement, comment, base_doc_id, state, posted_at, person_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, '', 'cash', ?, ?, 'posted', CURRENT_TIMESTAMP, NULL)",
      {TRY(newUUID()), u.TenantID, inv.point, type, number, today(), u.ID,
       fillFormat(comment, {std::to_string(inv.number), ruDate(inv.date)}), invID}));
  const int64_t id = ins.lastInsertId;
  // Lines are sorted 1, 2, 3… in the order of `items`, which is the order of the inventory's rows.
  int64_t sort = 0;
  for (const Movement& m : items) {
    TRY(execInventory(tx,
                "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                {id, m.goodsID, m.qty, m.purchase, m.price, m.price, ++sort}, "строка"));
  }
  return id;
}

// Takes `qty` from the goods item's lots, oldest first: every lot is read
// before any is lowered; what the lots do not hold comes from no lot.
Status consumeCountedLots(db::Tx& tx, int64_t goodsID, int64_t qty) {
  std::vector<std::pair<int64_t, int64_t>> lots;  // id, qty_left
  TRY(tx.each("SELECT id, qty_left FROM lots WHERE goods_id = ? AND qty_left > 0 ORDER BY id",
              {goodsID}, [&](const db::Row& r) {
                lots.emplace_back(r.i(0), r.i(1));
                return true;
              }));
  int64_t remaining = qty;
  // Example in thousandths: lots holding 3000 and 2000 with qty 4000 take 3000 from the older lot
  // and 1000 from the newer; with qty 7000 both are emptied and 2000 stays with no lot, while the
  // caller still lowers goods.qty by the whole 7000.
  for (auto [lot, left] : lots) {
    if (remaining <= 0) break;
    const int64_t take = std::min(left, remaining);
    TRY(execInventory(tx, "UPDATE lots SET qty_left = qty_left - ? WHERE id = ?", {take, lot},
                "партия " + std::to_string(lot)));
    remaining -= take;
  }
  return {};
}

// Everything of a posting inside its transaction; the answer is the
// redirect's message. A refusal is Invalid with its message, a draft that is
// no longer one Conflict; both roll back. `step` names the step running, for
// the error page of a failure.
Result<std::string> postInventoryInTx(db::Tx& tx, const User& u, int64_t invID, bool zero,
                                      bool force, const char*& step) {
  // The claim comes first, so every read below happens after the draft has become posted; a second
  // posting or an edit arriving later finds no draft.
  step = kInvOpPost;
  auto claim = TRY(tx.exec("UPDATE documents SET state = 'posted', posted_at = CURRENT_TIMESTAMP, "
                           "updated_at = CURRENT_TIMESTAMP "
                           "WHERE id = ? AND dtype = 'inventory' AND state = 'draft'",
                           {invID}));
  // Zero changed rows means another request already posted or changed the inventory; Conflict
  // rolls back, and invPost answers with a plain redirect to the page.
  if (claim.changes != 1) return Error::conflict(kInvOpPost);

  step = kOpCount;
  auto headRow = TRY(tx.queryRow("SELECT number, ddate, point_id, uuid FROM documents WHERE id = ?",
                                 {invID}));
  // The row vanishing after a successful claim is treated as the same conflict.
  if (!headRow) return Error::conflict(kInvOpPost);
  const Head inv{headRow->i(0), headRow->s(1), headRow->i(2), headRow->s(3)};

  // Read here, so a scan that arrived after the page was loaded counts.
  const size_t unknown = invUnknown(tx, invID).size();
  // With `force` the posting goes on despite unmatched codes; they take no part in the
  // differences.
  if (unknown > 0 && !force) return Error::invalid(fillFormat(kUnknownLeft, {std::to_string(unknown)}));
  // Purchase prices are read whatever the user may see, since they become the prices of the linked
  // lines and new lots.
  auto rows = TRY(invRows(tx, invID, true, u.TenantID, invScope(tx, invID), true));
  // An empty count is refused as Invalid, which also undoes the claim above.
  if (rows.empty()) return Error::invalid(kNothing);

  std::vector<Movement> shortages, surpluses;
  for (const InvRow& r : rows) {
    // The rows are read on this transaction: the stock is the quantity
    // booked now, whatever the page showed.
    if (!r.Scanned) {
      // With `zero` set, an uncounted item gets a line counted at 0 with its current stock as
      // book_at_count; a stock of 4000 then becomes a shortage of 4000. Without `zero` it is
      // skipped and moves nothing.
      if (!zero) continue;
      TRY(tx.exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, "
                  "book_at_count, sort) VALUES (?, ?, 0, ?, ?, ?, ?, 0)",
                  {invID, r.GoodsID, r.Purchase, r.Price, r.Price, r.Stock}));
    }
    // Every posted line, including those just inserted, keeps the stock found now as book_qty;
    // after posting, invRows shows that as the row's Stock.
    TRY(tx.exec("UPDATE document_lines SET book_qty = ? WHERE doc_id = ? AND goods_id = ?",
                {r.Stock, invID, r.GoodsID}));
    // Counted against the stock of the count, applied to the stock of now.
    const int64_t diff = saturateSum(static_cast<__int128>(r.Fact) - r.Book);
    // Negating through __int128 keeps the int64 minimum from overflowing; it clamps to the maximum
    // instead.
    if (diff < 0) shortages.push_back({r.GoodsID, saturateSum(-static_cast<__int128>(diff)), r.Purchase, r.Price});
    if (diff > 0) surpluses.push_back({r.GoodsID, diff, r.Purchase, r.Price});
  }

  std::vector<std::string> notes;
  if (!shortages.empty()) {
    step = kOpShort;
    const int64_t wo = TRY(linkedDoc(tx, u, inv, invID, "writeoff", kShortComment, shortages));
    // Lots are taken before goods.qty is lowered; both writes sit on the same transaction, so
    // either failing undoes the whole posting.
    for (const Movement& m : shortages) {
      TRY(consumeCountedLots(tx, m.goodsID, m.qty));
      TRY(execInventory(tx, "UPDATE goods SET qty = qty - ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                        {m.qty, m.goodsID}, "товар " + std::to_string(m.goodsID)));
    }
    TRY(recalc(tx, wo));
    // The number is read back from the stored row to build the redirect's note.
    const int64_t number = TRY(tx.scalar("SELECT number FROM documents WHERE id = ?", {wo}));
    notes.push_back(kWriteoffNo + std::to_string(number));
    db::logChange(tx, u.TenantID, "documents", "", "post",
                  json{{"id", wo}, {"type", "writeoff"}, {"base", invID}});
  }
  if (!surpluses.empty()) {
    step = kOpSurplus;
    const int64_t sup = TRY(linkedDoc(tx, u, inv, invID, "supply", kSurplusComment, surpluses));
    // Each surplus item gets one new lot on the supply, fully available, at the row's purchase and
    // retail prices.
    for (const Movement& m : surpluses) {
      TRY(execInventory(tx,
                        "INSERT INTO lots(tenant_id, goods_id, doc_id, qty, qty_left, purchase, "
                        "retail, person_id) VALUES (?, ?, ?, ?, ?, ?, ?, NULL)",
                        {u.TenantID, m.goodsID, sup, m.qty, m.qty, m.purchase, m.price}, "партия"));
      TRY(execInventory(tx, "UPDATE goods SET qty = qty + ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                        {m.qty, m.goodsID}, "товар " + std::to_string(m.goodsID)));
    }
    TRY(recalc(tx, sup));
    const int64_t number = TRY(tx.scalar("SELECT number FROM documents WHERE id = ?", {sup}));
    notes.push_back(kSupplyNo + std::to_string(number));
    db::logChange(tx, u.TenantID, "documents", "", "post",
                  json{{"id", sup}, {"type", "supply"}, {"base", invID}});
  }

  step = kInvOpPost;  // also the commit's
  TRY(recalc(tx, invID));
  db::audit(tx, u.TenantID, u.ID, "doc_post", std::to_string(invID));
  db::logChange(tx, u.TenantID, "documents", inv.uuid, "post",
                json{{"id", invID},
                     {"type", "inventory"},
                     {"short", shortages.size()},
                     {"surplus", surpluses.size()}});

  // With a write-off numbered 12 and a supply numbered 13 the message is kPostedWith followed by
  // "списание №12, поступление №13"; with no differences, kPostedEven stands alone.
  std::string message = kPostedEven;
  if (!notes.empty()) {
    message = kPostedWith;
    for (size_t i = 0; i < notes.size(); ++i) message += (i ? ", " : "") + notes[i];
  }
  return message;
}

// A row of the sheet: the count's row, its difference and its stock of
// record (now, or as the posting found it).
struct SheetRow {
  // Points into the vector of rows invSheet builds, which must outlive rendering and not grow
  // after the pointers are taken.
  const InvRow* row = nullptr;
  int64_t diff = 0;  // fact − book, saturated
  int64_t stock = 0;
};
// embed exposes the InvRow's own fields (gid, name, book…) beside diff and stock in the template.
inline const tpl::Fields& tplFields(const SheetRow*) {
  static const tpl::Fields f{tpl::field<&SheetRow::diff>("diff"), tpl::field<&SheetRow::stock>("stock"),
                             tpl::embed<&SheetRow::row>()};
  return f;
}

// The sheet's totals over the listed rows: quantities, and amounts at retail
// and purchase prices.
struct SheetTotals {
  // Book and Fact are summed quantities; ShortQ/SurQ are shortage and surplus quantities;
  // ShortSum/SurSum are their retail amounts; ShortP/SurP are their purchase amounts.
  int64_t Book = 0, Fact = 0, ShortQ = 0, SurQ = 0, ShortSum = 0, SurSum = 0, ShortP = 0, SurP = 0;
};
TPL_FIELDS(SheetTotals, Book, Fact, ShortQ, SurQ, ShortSum, SurSum, ShortP, SurP)

// The comparison sheet: the inventory, the rows shown and their totals.
struct SheetPage {
  const Doc* D = nullptr;
  std::vector<SheetRow> List;
  SheetTotals Tot;
  bool SeeP = false;  // the purchase columns
  bool All = false;   // every row, not only the differences
  std::string Shop;
  bool Preview = false;
};
TPL_FIELDS(SheetPage, D, List, Tot, SeeP, All, Shop, Preview)

SheetTotals sheetTotals(const std::vector<InvRow>& rows) {
  // Sums run in 128 bits and are clamped only once at the end, so intermediate totals cannot wrap.
  __int128 book = 0, fact = 0, shortQ = 0, surQ = 0, shortSum = 0, surSum = 0, shortP = 0, surP = 0;
  for (const InvRow& r : rows) {
    book += r.Book;
    fact += r.Fact;
    const __int128 diff = static_cast<__int128>(r.Fact) - r.Book;
    if (diff < 0) {
      shortQ += -diff;
      // Quantities are in thousandths, hence the division by 1000 after multiplying by the price,
      // truncated toward zero per row: a shortage of 1500 at price 200 adds 300.
      shortSum += -diff * r.Price / 1000;
      shortP += -diff * r.Purchase / 1000;
    } else {
      surQ += diff;
      surSum += diff * r.Price / 1000;
      surP += diff * r.Purchase / 1000;
    }
  }
  return {saturateSum(book),     saturateSum(fact),   saturateSum(shortQ), saturateSum(surQ),
          saturateSum(shortSum), saturateSum(surSum), saturateSum(shortP), saturateSum(surP)};
}

// Signed, unlike the totals: Fact 2000, Book 3500 at price 100 gives -150.
int64_t diffAmount(int64_t price, const InvRow& r) {
  return saturateSum(static_cast<__int128>(price) * (static_cast<__int128>(r.Fact) - r.Book) / 1000);
}

std::string sheetCSV(const std::vector<InvRow>& rows, bool seeP, bool draft) {
  // The UTF-8 byte order mark opens the file, ahead of the header row.
  std::string out = "\xEF\xBB\xBF";
  std::vector<std::string> head{"№",    "Код",         "Штрихкод", "Наименование",
                                "Группа", "Учёт",      "Факт",     "Расхождение",
                                "Цена", "Сумма расхождения"};
  if (seeP) {
    head.emplace_back("Закуп");
    head.emplace_back("Сумма по закупу");
  }
  // Last, so the columns of before keep their places.
  head.emplace_back(draft ? kStockNow : kStockPosted);
  csvRecord(out, head);
  int64_t n = 0;
  for (const InvRow& r : rows) {
    // Fields follow the header's column order; the purchase pair and the stock column are appended
    // in the same order as in the header.
    std::vector<std::string> rec{std::to_string(++n), std::to_string(r.GoodsID), r.Barcode, r.Name,
                                 r.Category,          qtyStr(r.Book),           qtyStr(r.Fact),
                                 signedQty(saturateSum(static_cast<__int128>(r.Fact) - r.Book)),
                                 money(r.Price),      money(diffAmount(r.Price, r))};
    if (seeP) {
      rec.push_back(money(r.Purchase));
      rec.push_back(money(diffAmount(r.Purchase, r)));
    }
    rec.push_back(qtyStr(r.Stock));
    csvRecord(out, rec);
  }
  return out;
}

}  // namespace

void invPost(App& app, Req& req, Res& res, const Doc& d) {
  const User& u = *req.user();
  const std::string page = postedPage(d.ID);
  const char* step = kInvOpBase;
  // The posting runs in one transaction; `step` is updated from inside the lambda so a failure
  // anywhere names the step it happened in.
  auto done = db::inTx(app.db, [&](db::Tx& tx) {
    return postInventoryInTx(tx, u, d.ID, req.form("zero") == "1", req.form("force") == "1", step);
  });
  // Conflict means the draft was already posted or changed elsewhere; redirecting to the page
  // shows its current state.
  if (done.is(ErrorKind::Conflict)) return redirect(res, page);
  // A refusal shows its message on the page; any other error gets the error page naming the step.
  if (done.is(ErrorKind::Invalid)) return redirect(res, withField(page, "msg", done.error()));
  if (!done) return app.fail(res, req, step, done.err());
  redirect(res, withField(page, "msg", *done));
}

Status invCancelLinked(db::Tx& tx, int64_t tenantID, int64_t inventoryID) {
  struct Line {
    int64_t doc, goods, qty, purchase, retail;
    bool supply;
  };
  std::vector<Line> lines;
  // Every line of every posted document based on the inventory is read before anything is written;
  // any type other than supply is reversed the way a write-off is.
  TRY(tx.each(
      "SELECT l.doc_id, d.dtype, l.goods_id, l.qty, coalesce(l.purchase, 0), coalesce(l.retail, 0) "
      "FROM document_lines l JOIN documents d ON d.id = l.doc_id "
      "WHERE d.base_doc_id = ? AND d.state = 'posted' ORDER BY l.doc_id, l.sort, l.id",
      {inventoryID}, [&](const db::Row& r) {
        const bool supply = docTypeOf(r.text(1)) == DocType::Supply;
        lines.push_back({r.i(0), r.i(2), r.i(3), r.i(4), r.i(5), supply});
        return true;
      }));
  // Lines are processed in order of document, then sort, then id.
  for (const Line& l : lines) {
    const std::string goods = "товар " + std::to_string(l.goods);
    if (l.supply) {
      // Part of the surplus may be sold by now: the stock may go below zero.
      TRY(execInventory(tx, "UPDATE goods SET qty = qty - ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                  {l.qty, l.goods}, goods));
      // Lots of the reversed supply are emptied, not deleted; plain exec, since a lot already sold
      // out still matches and nothing requires a change count of one.
      TRY(tx.exec("UPDATE lots SET qty_left = 0 WHERE doc_id = ? AND goods_id = ?", {l.doc, l.goods}));
    } else {
      // The lots the write-off consumed stay as they are; one new lot
      // stands in for them.
      TRY(execInventory(tx, "UPDATE goods SET qty = qty + ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                  {l.qty, l.goods}, goods));
      // The restoring lot is tied to the write-off's id and carries the line's prices, 0 where
      // they were null.
      TRY(execInventory(tx,
                  "INSERT INTO lots(tenant_id, goods_id, doc_id, qty, qty_left, purchase, retail) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?)",
                  {tenantID, l.goods, l.doc, l.qty, l.qty, l.purchase, l.retail}, "партия"));
    }
  }
  // Uses the same condition as the read above, so the documents marked cancelled are the ones
  // whose lines were just reversed.
  TRY(tx.exec("UPDATE documents SET state = 'canceled', updated_at = CURRENT_TIMESTAMP "
              "WHERE base_doc_id = ? AND state = 'posted'",
              {inventoryID}));
  return {};
}

void invSheet(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) return app.fail(res, req, kOpDocument, d.err());
  if (d->type() != DocType::Inventory) return;
  const User& u = *req.user();
  const bool seeP = u.Can("see_purchase");
  // `only=all` lists every row; otherwise only rows whose count differs from the book.
  const bool all = req.query("only") == "all";
  // In a draft, `zero=0` also drops uncounted rows (as a posting without `zero` would), unless
  // every row is asked for.
  const bool hideUncounted = !all && d->Editable() && req.query("zero") == "0";
  // Editable selects the draft reading (current stock, uncounted items included) or the frozen one
  // of a posted inventory.
  auto rows = invRows(app.db, d->ID, d->Editable(), u.TenantID, invScope(app.db, d->ID), seeP);
  if (!rows) return app.fail(res, req, kOpSheet, rows.err());

  std::vector<InvRow> list;
  for (const InvRow& r : *rows) {
    if (!all && r.Fact == r.Book) continue;
    if (hideUncounted && !r.Scanned) continue;
    list.push_back(r);
  }
  // Sorted by name with byte-wise string order; stable, so equal names keep invRows' order.
  std::stable_sort(list.begin(), list.end(),
                   [](const InvRow& a, const InvRow& b) { return a.Name < b.Name; });

  if (req.query("csv") == "1") {
    const std::string name = "inventory-" + std::to_string(d->Number) + "-" + d->Date + ".csv";
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    // The CSV carries exactly the filtered, sorted rows the page would show.
    res.set_content(sheetCSV(list, seeP, d->Editable()), "text/csv; charset=utf-8");
    return;
  }
  SheetPage page{.D = &*d,
                 .Tot = sheetTotals(list),
                 .SeeP = seeP,
                 .All = all,
                 .Shop = app.setting(u.TenantID, "shop_name", ""),
                 .Preview = req.query("preview") == "1"};
  // SheetRows point into `list`, not into page.List, so the reserve only avoids reallocation of
  // the SheetRows themselves.
  page.List.reserve(list.size());
  for (const InvRow& r : list) {
    page.List.push_back({&r, saturateSum(static_cast<__int128>(r.Fact) - r.Book), r.Stock});
  }
  app.render(res, req, "inv_sheet.html", page, {.Title = kSheetTitle});
}
