// The opening stock keeps the stock invariants of posting: each line adds
// to goods.qty exactly the quantity of its new lot, whose qty_left starts
// equal to it. No payment, shift, audit or change-log row belongs to it: the
// goods were in the shop before the program was.
#include "import/stock.h"

#include <string>

#include "core/units.h"
#include "documents/doc.h"

namespace {

constexpr const char* kDocText = "Остатки из ";
constexpr const char* kAlreadyLoaded =
    "Остатки не загружены: они уже загружены документом Поступление №%d (%s). Чтобы загрузить "
    "заново, отмените тот документ.";
constexpr const char* kNothingToLoad = "Остатков для загрузки нет.";
constexpr const char* kLoaded =
    "Остатки загружены документом Поступление №%d «%s»: %d позиций на %s ₽ по закупу.";
constexpr const char* kStockCounter = "остатки (позиций)";

}  // namespace

Status stockDocument(App& app, db::Execer& tx, int64_t tenantID, int64_t userID,
                     std::string_view source, const std::vector<StockLine>& lines,
                     ImportLog& log) {
  std::string text = kDocText + std::string(source);
  auto loaded = TRY(tx.queryRow(
      "SELECT number FROM documents WHERE tenant_id = ? AND dtype = 'supply' AND state = 'posted' "
      "AND comment LIKE ? || '%' ORDER BY id LIMIT 1",
      {tenantID, text}));
  if (loaded) {
    log.say(kAlreadyLoaded, {std::to_string(loaded->i(0)), text});
    return {};
  }
  // A quantity that rounds to nothing would make a lot of nothing.
  std::vector<StockLine> load;
  for (const StockLine& l : lines)
    if (l.Qty > 0) load.push_back(l);
  if (load.empty()) {
    log.say(kNothingToLoad);
    return {};
  }

  int64_t number = TRY(nextDocNumber(tx, tenantID));
  int64_t sum = 0, sumPurchase = 0;
  for (const StockLine& l : load) {
    sum += lineAmount(l.Retail, l.Qty);
    sumPurchase += lineAmount(l.Purchase, l.Qty);
  }
  std::string date = today();
  auto docRow = TRY(tx.exec(
      "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, "
      "person_id, sum, sum_purchase, settlement, comment, posted_at) "
      "VALUES (?, ?, ?, 'supply', ?, ?, 'posted', ?, NULL, ?, ?, 'transfer', ?, CURRENT_TIMESTAMP)",
      {TRY(newUUID()), tenantID, app.point, number, date, userID, sum, sumPurchase,
       text + " " + ruDate(date)}));
  int64_t docID = docRow.lastInsertId;

  int64_t sort = 0;
  for (const StockLine& l : load) {
    TRY(tx.exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, sort) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                {docID, l.GoodsID, l.Qty, l.Purchase, l.Retail, ++sort}));
    TRY(tx.exec("INSERT INTO lots(tenant_id, goods_id, doc_id, qty, qty_left, purchase, retail) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                {tenantID, l.GoodsID, docID, l.Qty, l.Qty, l.Purchase, l.Retail}));
    auto moved = TRY(tx.exec(
        "UPDATE goods SET qty = qty + ?, purchase = CASE WHEN ? > 0 THEN ? ELSE purchase END, "
        "price = CASE WHEN ? > 0 THEN ? ELSE price END, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ?",
        {l.Qty, l.Purchase, l.Purchase, l.Retail, l.Retail, l.GoodsID}));
    if (moved.changes != 1)
      return Error::internal("товар " + std::to_string(l.GoodsID) + ": строка не найдена");
  }
  log.add(kStockCounter, static_cast<int64_t>(load.size()));
  log.say(kLoaded, {std::to_string(number), text, std::to_string(load.size()), money(sumPurchase)});
  return {};
}
