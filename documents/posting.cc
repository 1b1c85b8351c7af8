// Posting and cancelling documents, and kits.
//
//    draft ──docPost──▶ posted ──docCancel──▶ canceled
//      │                  (postInTx)            (cancelInTx)
//      └──docCancel──▶ deleted with its lines (deleteDraft)
//
//    pack kit:  posting of its pack ──▶ in stock, qty 1000 ──unpackKit──▶ deleted, qty 0
//                                         (also when its pack is cancelled)
//
//  (1) A posting or a cancel is one transaction: stock (goods.qty), lots,
//      prices, the kit, the payment and the state change commit together
//      or not at all. Every write in it is checked; audit and change-log
//      rows alone may fail (they log it).
//  (2) goods.qty and lots move together: each line adds to goods.qty exactly
//      what it adds to a new lot's qty_left, or takes from goods.qty exactly
//      its quantity while taking from lots oldest first (by lot id) what
//      they hold; stock beyond the lots (opening balances) comes from no
//      lot. So 0 ≤ qty_left ≤ qty on every lot made here.
//  (3) A draft is posted once and a posted document cancelled once: the
//      document is read and checked inside the transaction, and the state
//      change, made on condition of the expected state, must change exactly
//      one row before anything else is written; the loser of a race waits
//      for the writer, finds the new state and changes nothing.
//  (4) A receipt is printed only inside the posting (or cancel)
//      transaction, after the state change of (3): a double click never
//      prints twice, and a refused receipt rolls everything back. The call
//      is written down and committed before that transaction begins, and
//      the transaction marks it done (documents/register_calls.h): when the
//      posting is lost after the receipt (a failed write or commit, a kill),
//      the next attempt posts from the recorded answer and never prints it
//      again, and the page names the printed receipt.
//  (5) The document, its lines and what the checks need (rights, the
//      seller's card) are read inside the transaction, so what is checked is
//      what moves. Each line keeps what its posting moved (document_lines.
//      moved: 0 for a service), and a cancel gives back exactly that, not
//      what the goods flags say now; lines posted before it was kept go by
//      the flags as they are.
//  (6) Documents of the legacy import (uuid "klavor-d-…") moved no stock
//      here; cancelling one moves none either.
//  (7) A pack kit is unpacked once: its own row is claimed by a conditional
//      update (kit "pack", qty above 0) before its parts return to stock.
//  (8) A posting's payment goes to the shift open inside its transaction
//      (opened there when none is), never to one read before it. A closing
//      counts its shift and closes it in one transaction, so each payment is
//      in exactly one shift and counted by that shift's close.
//  (9) Nothing is posted past the line limits (documents/lines.h), checked
//      on the lines as stored before anything moves: a sale or return line
//      above its ceiling for a poster without "neg_discount", and a return
//      made from a sale taking back more than the sale sold less its earlier
//      posted returns. The returns of one sale post one at a time (the
//      writer's lock), so two of them never both take the last piece.
// (10) A closed shift stays as its close counted it: a cancel deletes the
//      document's payments of a shift still open, and reverses those of a
//      closed shift with payments in the shift open now (opened there when
//      none is), which the drawer pays from.
// (11) A document that posted documents were made from (base_doc_id: a
//      return from a sale) is cancelled only after them; an inventory's own
//      documents go with its cancel. A draft whose receipt went out to the
//      register is posted, never deleted. A sale whose cancel is out is no
//      base for a return until that cancel is written.
// (12) A receipt printed before is the sale or return: the repeat posts
//      the document as the receipt was paid (its settlement set back to the
//      receipt's), and past the stock of record, which then goes below zero
//      and the page says so. Only its lines and prices must match (a draft
//      keeps them while its receipt is out, documents/receipt_match.h). With
//      the register off, a receipt held is used and nothing new goes out.
#include "documents/posting.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/persons.h"
#include "core/fill_format.h"
#include "core/log.h"
#include "core/units.h"
#include "documents/cash.h"
#include "documents/doc.h"
#include "documents/fiscal.h"
#include "documents/inventory.h"
#include "documents/lines.h"
#include "documents/receipt_match.h"
#include "documents/register_calls.h"
#include "documents/vocabulary.h"

namespace {

// Texts shown to users.
constexpr const char* kAlreadyPosted = "документ уже проведён";
constexpr const char* kNoLines = "Добавьте хотя бы один товар";
constexpr const char* kNoPerson = "Укажите поставщика или клиента";
constexpr const char* kSellerMissing = "Для скупки у физлица не хватает: ";
constexpr const char* kMissingFullName = "ФИО";
constexpr const char* kMissingPhone = "телефон";
constexpr const char* kMissingPassport = "серия и номер паспорта";
constexpr const char* kMissingScan =
    "скан паспорта (кнопка «Сканировать паспорт» или загрузка файла)";
constexpr const char* kNoShift = "Не удалось открыть кассовую смену, документ не проведён";
constexpr const char* kShortStock = "Не хватает остатка: ";
constexpr const char* kReceiptFailed = "Чек не пробит, документ не проведён: ";
constexpr const char* kReverseFailed = "Обратный чек не пробит, отмена не выполнена: ";
constexpr const char* kPrintedNotPosted =
    "%s пробит, но документ не записан: %s. Не пробивайте чек заново: проведите документ ещё раз, "
    "когда ошибка пройдёт, — он запишется по этому чеку без новой печати";
constexpr const char* kPrintedNotCanceled =
    "%s пробит, но отмена не записана: %s. Не пробивайте чек заново: отмените документ ещё раз, "
    "когда ошибка пройдёт, — отмена запишется по этому чеку без новой печати";
constexpr const char* kReceiptUnknown =
    "Касса не ответила, пробит ли чек (%s), — документ не записан. Не пробивайте чек вручную: "
    "повторите, когда касса будет на связи, — программа сначала спросит её об этом чеке";
constexpr const char* kChangedBeforeReceipt =
    "Документ изменился, пока готовился чек, — повторите";
constexpr const char* kDiffersFromReceipt =
    "По этому документу касса уже напечатала %s, а документ отличается от чека: %s. Верните как в "
    "чеке и проведите снова — чек второй раз не печатается";
constexpr const char* kPaidAsReceipt = "Проведено по напечатанному чеку: оплата «%s», как в чеке";
constexpr const char* kBelowZero =
    "Проведено по напечатанному чеку, хотя на складе уже не хватало: %s — остаток ушёл в минус, "
    "сверьте его пересчётом";
constexpr const char* kNowHave = "%s (стало %s)";
constexpr const char* kPastReturned =
    "Проведено по напечатанному чеку возврата, хотя по продаже уже вернули другим возвратом: %s — "
    "возвращено больше, чем продано, сверьте продажу и её возвраты";
constexpr const char* kReceiptGoneOut =
    "Чек по этому документу ушёл в кассу — проведите документ ещё раз, удалить его нельзя";
constexpr const char* kMadeFrom = "Сначала отмените документы, сделанные из этого: ";
constexpr const char* kNoShiftForCancel = "Не удалось открыть кассовую смену, отмена не выполнена";
// The register closed its own shift past 24 hours (the shift recovery's Z
// report) and opened the next: the books' shift closed with it.
constexpr const char* kRegisterClosedShift =
    "Касса закрыла свою смену старше 24 часов (Z-отчёт) и открыла новую; смена №%s закрыта вместе с "
    "ней, в кассе по учёту — как записано";
// The comment of a payment that reverses one of a closed shift.
constexpr const char* kReversalNote = "отмена документа";
constexpr const char* kKitGone = "Комплект уже продан или раскомплектован — отменить нельзя";
constexpr const char* kKitNotInStock = "комплект %s уже продан или раскомплектован";
constexpr const char* kUnpacked = "Комплект раскомплектован, товары вернулись на склад";
constexpr const char* kPackName = "КОМПЛЕКТ ТОВАРОВ №";
constexpr const char* kSampleName = "ШАБЛОН ТОВАРОВ №";
// Names of failed operations on the error page.
constexpr const char* kOpBase = "база";
constexpr const char* kOpPost = "проведение";
constexpr const char* kOpCancel = "отмена";

constexpr std::string_view kLegacyPrefix = "klavor-d-";
constexpr std::string_view kKitBarcodePrefix = "2";

// What a line of each document type does to stock.
enum class Move { In, Out, Reprice, None };

Move moveOf(DocType type) {
  switch (type) {
    case DocType::Supply:
    case DocType::Purchase:
    case DocType::Return:
      return Move::In;
    case DocType::Sale:
    case DocType::Writeoff:
    case DocType::Pack:
      return Move::Out;
    case DocType::Revaluation:
      return Move::Reprice;
    default:
      return Move::None;
  }
}

std::string postingPage(int64_t id) { return "/docs/" + std::to_string(id); }

// An exec that must change exactly one row.
Status execOne(db::Execer& ex, std::string_view sql, db::Args args, std::string_view what) {
  auto r = TRY(ex.exec(sql, std::move(args)));
  if (r.changes != 1) return Error::internal(std::string(what) + ": строка не найдена");
  return {};
}

// The document of the shop as it is stored now, read through the
// transaction: the header fields posting and cancelling use, and the lines
// whose goods row exists, in their order. Another shop's is no row.
Result<Doc> docInTx(db::Execer& ex, int64_t tenantID, int64_t id) {
  auto head = TRY(ex.queryRow(
      "SELECT dtype, state, uuid, number, coalesce(settlement, ''), coalesce(person_id, 0), "
      "coalesce(sum, 0), coalesce(sum_purchase, 0), coalesce(fiscal, ''), user_id "
      "FROM documents WHERE id = ? AND tenant_id = ?",
      {id, tenantID}));
  if (!head) return Error::notFound(kNoRows);
  Doc d;
  d.ID = id;
  d.UserID = head->i(9);
  d.Type = head->s(0);
  d.State = head->s(1);
  d.UUID = head->s(2);
  d.Number = head->i(3);
  d.Settlement = head->s(4);
  d.PersonID = head->i(5);
  d.Sum = head->i(6);
  d.SumPurchase = head->i(7);
  d.Fiscal = head->s(8);
  TRY(ex.each(
      "SELECT l.id, l.goods_id, l.qty, coalesce(l.purchase, 0), coalesce(l.retail, 0), "
      "coalesce(g.name, ''), l.base_price FROM document_lines l JOIN goods g ON g.id = l.goods_id "
      "WHERE l.doc_id = ? ORDER BY l.sort, l.id",
      {id}, [&](const db::Row& r) {
        DocLine l;
        l.ID = r.i(0);
        l.GoodsID = r.i(1);
        l.Qty = r.i(2);
        l.Purchase = r.i(3);
        l.Retail = r.i(4);
        l.Base = r.null(6) ? l.Retail : r.i(6);
        l.Name = r.s(5);
        l.Sum = d.LineSum(l);
        d.Lines.push_back(std::move(l));
        return true;
      }));
  return d;
}

Status insertLot(db::Execer& ex, int64_t tenantID, int64_t goodsID, int64_t docID, int64_t qty,
                 int64_t purchase, int64_t retail, int64_t personID) {
  return execOne(ex,
                 "INSERT INTO lots(tenant_id, goods_id, doc_id, qty, qty_left, purchase, retail, "
                 "person_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                 {tenantID, goodsID, docID, qty, qty, purchase, retail, personID}, "партия");
}

Status addStock(db::Execer& ex, int64_t goodsID, int64_t qty) {
  return execOne(ex,
                 "UPDATE goods SET qty = qty + ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {qty, goodsID}, "товар " + std::to_string(goodsID));
}

// Takes `qty` from the goods item's lots, oldest first. The lots are read
// whole before any is lowered; what they do not hold comes from no lot.
Status consumeLots(db::Execer& ex, int64_t goodsID, int64_t qty) {
  if (qty <= 0) return {};
  std::vector<std::pair<int64_t, int64_t>> taken;  // lot id, amount
  int64_t remaining = qty;
  TRY(ex.each("SELECT id, qty_left FROM lots WHERE goods_id = ? AND qty_left > 0 ORDER BY id",
              {goodsID}, [&](const db::Row& r) {
                int64_t take = std::min(remaining, r.i(1));
                taken.emplace_back(r.i(0), take);
                remaining -= take;
                return remaining > 0;
              }));
  for (auto [lot, amount] : taken) {
    TRY(execOne(ex, "UPDATE lots SET qty_left = qty_left - ? WHERE id = ? AND qty_left >= ?",
                {amount, lot, amount}, "партия " + std::to_string(lot)));
  }
  return {};
}

// What the posting of `d` moved on each of its lines, in their order: the
// quantity it kept on the line, else (a line posted before that was kept)
// the line's quantity unless its goods item is a service now.
Result<std::vector<int64_t>> movedByLine(db::Execer& ex, const Doc& d) {
  std::map<int64_t, int64_t> kept;
  TRY(ex.each("SELECT id, moved FROM document_lines WHERE doc_id = ? AND moved IS NOT NULL", {d.ID},
              [&](const db::Row& r) {
                kept[r.i(0)] = r.i(1);
                return true;
              }));
  std::set<int64_t> services;
  if (kept.size() < d.Lines.size()) services = serviceSet(ex, d);
  std::vector<int64_t> moved;
  moved.reserve(d.Lines.size());
  for (const DocLine& l : d.Lines) {
    auto it = kept.find(l.ID);
    moved.push_back(it != kept.end() ? it->second : services.count(l.GoodsID) ? 0 : l.Qty);
  }
  return moved;
}

// The goods of `d` its posting moved no stock of, as services: what its
// receipt named services (a sale or return moves every other line).
Result<std::set<int64_t>> servicesAtPosting(db::Execer& ex, const Doc& d) {
  const std::vector<int64_t> moved = TRY(movedByLine(ex, d));
  std::set<int64_t> services;
  for (size_t i = 0; i < d.Lines.size(); ++i) {
    if (moved[i] == 0) services.insert(d.Lines[i].GoodsID);
  }
  return services;
}

// The receipt task the operation on `d` (as read now) prints: a posting's
// of a sale or return draft, a cancel's (the reverse) of a posted one with a
// stored receipt; nothing when it prints none.
Result<std::optional<nlohmann::json>> receiptOf(const kktConf& conf, db::Execer& ex, const Doc& d,
                                                const User& u, CallFor what) {
  const bool sale = d.type() == DocType::Sale;
  if (!sale && d.type() != DocType::Return) return std::optional<nlohmann::json>{};
  if (what == CallFor::Post) {
    if (d.state() != DocState::Draft) return std::optional<nlohmann::json>{};
    return conf.receiptTask(sale ? "sell" : "sellReturn", d, serviceSet(ex, d), &u);
  }
  if (d.state() != DocState::Posted || d.Fiscal.empty() || !u.Can("cancel_posted")) {
    return std::optional<nlohmann::json>{};
  }
  return conf.receiptTask(sale ? "sellReturn" : "sell", d, TRY(servicesAtPosting(ex, d)), &u);
}

Status refuseWhileMadeFrom(db::Execer& ex, const Doc& d, int64_t tenant);
Status checkLimits(db::Execer& ex, const Doc& d, const User& u, std::vector<std::string>* pastReturned = nullptr);

// The refusals of a posting or cancel that print, as they stand now.
Status refusalBeforeReceipt(db::Execer& ex, const Doc& d, const User& u, CallFor what) {
  if (what == CallFor::Cancel) return refuseWhileMadeFrom(ex, d, u.TenantID);
  if (d.Lines.empty()) return Error::invalid(kNoLines);
  if (d.NeedsPerson() && d.PersonID <= 0) return Error::invalid(kNoPerson);
  if (d.type() == DocType::Return && d.state() == DocState::Draft) {
    const int64_t sale = TRY(ex.scalar("SELECT coalesce(base_doc_id, 0) FROM documents WHERE id = ?", {d.ID}));
    TRY(refuseWhileCancelOut(ex, u.TenantID, sale));
  }
  return checkLimits(ex, d, u);
}

// The register call the operation will make, written down before its
// transaction (invariant 4): nothing when the register is off or the
// document prints no receipt now. Conflict: another request makes it now.
// Invalid: refused (refusalBeforeReceipt) before anything is written down.
Result<std::optional<RegisterCall>> receiptCall(App& app, const User& u, int64_t id, CallFor what) {
  // A receipt out for the operation is finished from its record, whatever
  // the register's settings or the document say now.
  auto out = TRY(receiptOut(app.db, u.TenantID, what == CallFor::Post ? "post" : "cancel", id));
  auto conf = kkt(app, u.TenantID);
  if (!conf && !out) return std::optional<RegisterCall>{};
  // Read as it stands; the transaction reads it again and compares.
  auto d = openedBy(&u, docInTx(app.db, u.TenantID, id));
  if (!d) return std::optional<RegisterCall>{};
  auto task = TRY(receiptOf(conf.value_or(kktConf{}), app.db, *d, u, what));
  if (!task && out) task = out->Task;
  if (!task) return std::optional<RegisterCall>{};
  // What would refuse it is decided before anything is written down; the
  // transaction decides it again on what it reads. An earlier attempt's
  // call is finished first, whatever refuses now.
  if (!out) TRY(refusalBeforeReceipt(app.db, *d, u, what));
  return std::optional<RegisterCall>{TRY(RegisterCall::begin(app, u, what, id, *task))};
}

// The operation's receipt inside its transaction, through the call written
// down before it; `printed` receives the stored answer. `failed` prefixes a
// driver's error.
Status printReceipt(db::Tx& tx, const Doc& d, const User& u, CallFor what, RegisterCall* call,
                    std::string& printed, const char* failed) {
  auto conf = kkt(tx, u.TenantID);
  // A receipt printed before is the operation's whether the register is on
  // now or not; nothing new goes out while it is off.
  const bool held = call && call->printed();
  const kktConf used = conf.value_or(kktConf{});
  std::optional<nlohmann::json> task;
  if (conf || held) task = TRY(receiptOf(used, tx, d, u, what));
  if (!task) {
    if (held) {
      // A receipt printed for it before is no receipt of what it is now.
      nlohmann::json was = nlohmann::json::parse(call->recorded(), nullptr, false);
      const std::string differs = was.is_discarded() ? std::string() : TRY(draftDifference(tx, was, d.ID));
      return Error::invalid(differs.empty() ? std::string(kChangedBeforeReceipt)
                                            : fillFormat(kDiffersFromReceipt, {receiptLine(call->answer()), differs}));
    }
    // Nothing of its call was printed, and nothing goes out now.
    if (call) TRY(call->drop(tx));
    return {};
  }
  if (!call) return Error::invalid(kChangedBeforeReceipt);
  if (!conf && !held) {
    TRY(call->drop(tx));
    return {};
  }
  const int64_t point = pointOn(tx, u);
  // The register's Z report counted its shift up to here; this receipt is
  // in its next shift: the books' shift closes first, before the payments.
  TRY(call->closeWithRegister(tx, u, point));
  // A receipt printed before is finished whatever closes: the Z report
  // counted it.
  if (!call->printed()) TRY(call->refuseWhileClosing(tx, point));
  auto answer = call->print(used, *task, &u);
  if (!answer) {
    if (answer.is(ErrorKind::Invalid) || call->shiftRefused()) return Error::invalid(answer.error());
    if (call->unknown()) return Error::invalid(fillFormat(kReceiptUnknown, {answer.error()}));
    return Error::invalid(failed + answer.error());
  }
  printed = *answer;
  return call->finish(tx);
}

bool isLegacy(const Doc& d) { return d.UUID.rfind(kLegacyPrefix, 0) == 0; }

// What the card of a buy-in's private seller lacks, in the order shown,
// read with the posting; nothing for an organisation or a counterparty
// that is gone. Any file of the seller counts as the scan.
Result<std::vector<std::string>> sellerGaps(db::Execer& ex, int64_t personID) {
  std::vector<std::string> gaps;
  auto p = TRY(ex.queryRow(
      "SELECT coalesce(kind, ''), coalesce(full_name, ''), coalesce(phone, ''), "
      "coalesce(passport_number, ''), EXISTS (SELECT 1 FROM attachments a WHERE a.person_id = p.id) "
      "FROM persons p WHERE id = ? AND coalesce(deleted, 0) = 0",
      {personID}));
  if (!p || p->text(0) != "individual") return gaps;
  if (trimSpace(p->text(1)).empty()) gaps.emplace_back(kMissingFullName);
  if (phoneDigits(p->text(2)).size() < 10) gaps.emplace_back(kMissingPhone);
  if (p->text(3).empty()) gaps.emplace_back(kMissingPassport);
  if (p->i(4) == 0) gaps.emplace_back(kMissingScan);
  return gaps;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The kit goods item a posted pack or sample becomes, with its barcode and,
// for a pack, its one lot.
Status makeKit(db::Execer& ex, const Doc& d, int64_t tenantID) {
  const bool pack = d.type() == DocType::Pack;
  std::string name = (pack ? kPackName : kSampleName) + std::to_string(d.Number);
  auto kit = TRY(ex.exec(
      "INSERT INTO goods(uuid, tenant_id, name, price, purchase, qty, service, kit, kit_doc) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {TRY(newUUID()), tenantID, name, d.Sum, d.SumPurchase, pack ? 1000 : 0, pack ? 0 : 1, d.Type,
       d.ID}));
  const int64_t kitID = kit.lastInsertId;
  TRY(execOne(ex, "UPDATE goods SET barcode = ? WHERE id = ?", {ean13(kKitBarcodePrefix, kitID), kitID},
              "штрихкод комплекта"));
  if (pack) TRY(insertLot(ex, tenantID, kitID, d.ID, 1000, d.SumPurchase, d.Sum, 0));
  return {};
}

// The limits of sale and return lines, on the lines as stored: a price
// above its ceiling without "neg_discount", and more than a return made
// from a sale may take back (each goods item's lines together). With
// `pastReturned` (a return whose refund printed: the money is paid) the
// quantity is no refusal: each goods item past it is named there instead.
Status checkLimits(db::Execer& ex, const Doc& d, const User& u, std::vector<std::string>* pastReturned) {
  if (d.type() != DocType::Sale && d.type() != DocType::Return) return {};
  const LineLimits limits = TRY(lineLimits(ex, d.ID, d.type(), &u));
  std::map<int64_t, int64_t> totals;
  std::set<int64_t> named;
  for (const DocLine& l : d.Lines) totals[l.GoodsID] += l.Qty;
  for (const DocLine& l : d.Lines) {
    if (auto why = limits.quantityRefusal(l.GoodsID, l.Name, totals[l.GoodsID])) {
      if (!pastReturned) return Error::invalid(*why);
      if (named.insert(l.GoodsID).second) pastReturned->push_back(l.Name);
    }
    if (auto why = limits.priceRefusal(l.GoodsID, l.Name, l.Base, l.Retail)) return Error::invalid(*why);
  }
  return {};
}

// Everything of a posting after the checks, inside its transaction, on the
// document `d` as read there. Invalid: a refusal for the document page.
// Internal: a failed write. `printed` receives the stored receipt as soon
// as the register has printed it; `notes`, what the page should say of a
// posting made from a receipt printed before.
Status postInTx(db::Tx& tx, const Doc& read, const User& u, RegisterCall* call, std::string& printed,
                std::vector<std::string>& notes) {
  auto claim = TRY(tx.exec("UPDATE documents SET state = 'posted' WHERE id = ? AND state = 'draft'",
                           {read.ID}));
  if (claim.changes != 1) return Error::conflict(kAlreadyPosted);
  // A receipt printed before is the sale or return itself (invariant 12).
  const bool fromReceipt = call && call->printed();
  Doc d = read;
  if (fromReceipt) {
    const std::string paid = settlementOfReceipt(nlohmann::json::parse(call->recorded(), nullptr, false));
    if (!paid.empty() && paid != d.Settlement) {
      TRY(execOne(tx, "UPDATE documents SET settlement = ? WHERE id = ?", {paid, d.ID}, "документ"));
      d.Settlement = paid;
      notes.push_back(fillFormat(kPaidAsReceipt, {settleName(paid)}));
    }
  } else if (d.type() == DocType::Return) {
    const int64_t sale = TRY(tx.scalar("SELECT coalesce(base_doc_id, 0) FROM documents WHERE id = ?", {d.ID}));
    TRY(refuseWhileCancelOut(tx, u.TenantID, sale));
  }
  // A refund printed is paid: another return of the same sale posted
  // meanwhile does not undo it, and the books take it past the limit.
  std::vector<std::string> pastReturned;
  TRY(checkLimits(tx, d, u, fromReceipt ? &pastReturned : nullptr));
  if (!pastReturned.empty()) notes.push_back(fillFormat(kPastReturned, {joined(pastReturned, ", ")}));
  std::vector<std::string> belowZero;

  const int64_t tenant = u.TenantID;
  const std::set<int64_t> services = serviceSet(tx, d);
  const Move move = moveOf(d.type());
  // A return's retail is what the customer paid, often after a discount:
  // it must not become the shelf price. Supplies and buy-ins set it.
  const int64_t repricing = d.type() == DocType::Return ? 0 : 1;
  for (const DocLine& l : d.Lines) {
    // What the line moves is kept on it, for its cancel to give back.
    if (move == Move::In || move == Move::Out) {
      TRY(execOne(tx, "UPDATE document_lines SET moved = ? WHERE id = ?",
                  {services.count(l.GoodsID) ? 0 : l.Qty, l.ID}, "строка " + std::to_string(l.ID)));
    }
    if (services.count(l.GoodsID)) continue;
    const std::string goods = "товар " + std::to_string(l.GoodsID);
    switch (move) {
      case Move::In:
        TRY(insertLot(tx, tenant, l.GoodsID, d.ID, l.Qty, l.Purchase, l.Retail, d.PersonID));
        TRY(execOne(tx,
                    "UPDATE goods SET qty = qty + ?, purchase = ?, "
                    "price = CASE WHEN ? AND ? > 0 THEN ? ELSE price END, "
                    "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                    {l.Qty, l.Purchase, repricing, l.Retail, l.Retail, l.GoodsID}, goods));
        break;
      case Move::Out: {
        auto stock = tx.scalar("SELECT coalesce(qty, 0) FROM goods WHERE id = ?", {l.GoodsID});
        int64_t have = stock ? *stock : 0;
        if (have < l.Qty) {
          if (!fromReceipt) return Error::invalid(kShortStock + l.Name + " (есть " + qtyStr(have) + ")");
          // The goods left with the buyer: the books' stock was wrong, and
          // goes below zero until a count puts it right.
          belowZero.push_back(fillFormat(kNowHave, {l.Name, qtyStr(have - l.Qty)}));
        }
        TRY(consumeLots(tx, l.GoodsID, l.Qty));
        TRY(execOne(tx, "UPDATE goods SET qty = qty - ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                    {l.Qty, l.GoodsID}, goods));
        break;
      }
      case Move::Reprice:
        TRY(execOne(tx, "UPDATE goods SET price = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                    {l.Retail, l.GoodsID}, goods));
        break;
      case Move::None:
        break;
    }
  }
  if (d.type() == DocType::Pack || d.type() == DocType::Sample) TRY(makeKit(tx, d, tenant));
  if (!belowZero.empty()) notes.push_back(fillFormat(kBelowZero, {joined(belowZero, ", ")}));

  TRY(printReceipt(tx, d, u, CallFor::Post, call, printed, kReceiptFailed));
  if (!printed.empty()) {
    TRY(execOne(tx, "UPDATE documents SET fiscal = ? WHERE id = ?", {printed, d.ID}, "чек документа"));
  }

  std::string ptype;
  int64_t sum = 0;
  if (d.type() == DocType::Sale) {
    ptype = "in_" + d.Settlement;
    sum = d.Sum;
  } else if (d.type() == DocType::Return) {
    ptype = "out_" + d.Settlement;
    sum = -d.Sum;
  } else if (d.BuyIn() && d.settlement() == SettlementKind::Cash) {
    ptype = "out_cash";
    sum = -d.SumPurchase;
  }
  // The shift open now, not one seen before the transaction: a closing
  // holds the writer from its totals to its commit, so this payment is
  // either counted in that close or lands in the next shift.
  auto shift = ensureShiftOn(tx, u, pointOn(tx, u));
  if (!shift) {
    logLine("проведение", d.ID, "смена:", shift.error());
    return Error::invalid(kNoShift);
  }
  const int64_t shiftID = *shift;
  if (!ptype.empty()) {
    TRY(execOne(tx,
                "INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, created_at, shift_id, "
                "kind) VALUES (?, ?, ?, ?, ?, ?, ?, 'doc')",
                {tenant, d.ID, ptype, sum, u.ID, nowStr(), shiftID}, "оплата"));
  }
  TRY(execOne(tx,
              "UPDATE documents SET posted_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
              "WHERE id = ? AND state = 'posted'",
              {d.ID}, "документ"));
  db::audit(tx, tenant, u.ID, "doc_post", std::to_string(d.ID));
  db::logChange(tx, tenant, "documents", d.UUID, "post",
                nlohmann::json{{"id", d.ID}, {"sum", d.Sum}, {"type", d.Type}});
  return {};
}

Status reverseStock(db::Tx& tx, const Doc& d, int64_t tenant) {
  const std::vector<int64_t> moved = TRY(movedByLine(tx, d));
  const Move move = moveOf(d.type());
  for (size_t i = 0; i < d.Lines.size(); ++i) {
    const DocLine& l = d.Lines[i];
    if (moved[i] == 0) continue;
    const std::string goods = "товар " + std::to_string(l.GoodsID);
    if (move == Move::In) {
      // Part of it may be sold by now: the stock may go below zero.
      TRY(execOne(tx, "UPDATE goods SET qty = qty - ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                  {moved[i], l.GoodsID}, goods));
      TRY(tx.exec("UPDATE lots SET qty_left = 0 WHERE doc_id = ? AND goods_id = ?",
                  {d.ID, l.GoodsID}));
    } else if (d.type() == DocType::Sale || d.type() == DocType::Writeoff) {
      // The consumed lots stay as they are; one new lot stands in for them.
      TRY(addStock(tx, l.GoodsID, moved[i]));
      TRY(insertLot(tx, tenant, l.GoodsID, d.ID, moved[i], l.Purchase, l.Retail, 0));
    }
  }
  if (d.type() == DocType::Inventory) TRY(invCancelLinked(tx, tenant, d.ID));
  return {};
}

// The parts of a pack kit back to stock, inside the caller's transaction.
// `kitDoc` is the kit's document with its lines.
Status unpackKitTx(db::Execer& ex, const Goods& kit, const Doc& kitDoc) {
  auto claim = TRY(ex.exec(
      "UPDATE goods SET qty = 0, deleted = 1, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ? AND kit = 'pack' AND qty > 0",
      {kit.ID}));
  if (claim.changes != 1) return Error::conflict(fillFormat(kKitNotInStock, {kit.Name}));
  const std::vector<int64_t> moved = TRY(movedByLine(ex, kitDoc));
  for (size_t i = 0; i < kitDoc.Lines.size(); ++i) {
    const DocLine& l = kitDoc.Lines[i];
    if (moved[i] == 0) continue;
    TRY(addStock(ex, l.GoodsID, moved[i]));
    TRY(execOne(ex,
                "INSERT INTO lots(tenant_id, goods_id, doc_id, qty, qty_left, purchase, retail, "
                "person_id) SELECT tenant_id, id, ?, ?, ?, ?, ?, 0 FROM goods WHERE id = ?",
                {kitDoc.ID, moved[i], moved[i], l.Purchase, l.Retail, l.GoodsID}, "партия"));
  }
  TRY(ex.exec("UPDATE lots SET qty_left = 0 WHERE goods_id = ?", {kit.ID}));
  return {};
}

// A closed shift stays as its Z report counted it: the document's payments
// of closed shifts are reversed in the shift open now (opened here when
// none is); those of a shift still open, or of none, are deleted.
Status reversePayments(db::Tx& tx, const Doc& d, const User& u) {
  struct Paid {
    std::string ptype;
    int64_t sum;
  };
  std::vector<Paid> closed;
  // The document's payments first, their shifts by key: the order stays
  // whatever the statistics say (CROSS JOIN keeps it).
  TRY(tx.each(
      "SELECT p.ptype, p.sum FROM payments p CROSS JOIN shifts s ON s.id = p.shift_id "
      "WHERE p.doc_id = ? AND s.closed_at IS NOT NULL ORDER BY p.id",
      {d.ID}, [&](const db::Row& r) {
        closed.push_back({r.s(0), r.i(1)});
        return true;
      }));
  TRY(tx.exec(
      "DELETE FROM payments WHERE doc_id = ? AND "
      "NOT EXISTS (SELECT 1 FROM shifts s WHERE s.id = payments.shift_id AND s.closed_at IS NOT NULL)",
      {d.ID}));
  if (closed.empty()) return {};
  auto shift = ensureShiftOn(tx, u, pointOn(tx, u));
  if (!shift) {
    logLine("отмена", d.ID, "смена:", shift.error());
    return Error::invalid(kNoShiftForCancel);
  }
  for (const Paid& p : closed) {
    const int64_t back = p.sum == INT64_MIN ? INT64_MAX : -p.sum;
    TRY(execOne(tx,
                "INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, created_at, shift_id, "
                "kind, comment) VALUES (?, ?, ?, ?, ?, ?, ?, 'doc', ?)",
                {u.TenantID, d.ID, p.ptype, back, u.ID, nowStr(), *shift, kReversalNote}, "оплата"));
  }
  return {};
}

// An inventory's own documents go with its cancel.
Status refuseWhileMadeFrom(db::Execer& ex, const Doc& d, int64_t tenant) {
  if (d.type() == DocType::Inventory) return {};
  const std::vector<std::string> made = TRY(postedMadeFrom(ex, d.ID, tenant));
  if (made.empty()) return {};
  return Error::invalid(kMadeFrom + joined(made, ", "));
}

// Everything of cancelling a posted document, inside its transaction, on
// the document `d` as read there. Invalid: a refusal for the document
// page. Internal: a failed write. `printed` receives the reverse receipt's
// answer once printed.
Status cancelInTx(db::Tx& tx, const Doc& d, const User& u, RegisterCall* call, std::string& printed) {
  auto claim = TRY(tx.exec(
      "UPDATE documents SET state = 'canceled', updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ? AND state = 'posted'",
      {d.ID}));
  if (claim.changes != 1) return Error::conflict(kAlreadyPosted);
  const int64_t tenant = u.TenantID;
  TRY(refuseWhileMadeFrom(tx, d, tenant));
  TRY(printReceipt(tx, d, u, CallFor::Cancel, call, printed, kReverseFailed));

  if (isLegacy(d)) {
    // Its stock came with the import, not from a posting here.
  } else if (d.type() == DocType::Pack || d.type() == DocType::Sample) {
    auto kit = kitOf(tx, d.ID);
    if (!kit) {
      if (kit.is(ErrorKind::NotFound)) return Error::invalid(kKitGone);
      return std::move(kit).takeError();
    }
    if (docTypeOf(kit->Kit) == DocType::Pack && kit->Qty <= 0) return Error::invalid(kKitGone);
    if (docTypeOf(kit->Kit) == DocType::Pack) {
      if (Status st = unpackKitTx(tx, *kit, d); !st) {
        return Error::internal(st.error());
      }
    }
    TRY(execOne(tx, "UPDATE goods SET deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                {kit->ID}, "комплект"));
  } else {
    TRY(reverseStock(tx, d, tenant));
  }
  TRY(reversePayments(tx, d, u));
  db::audit(tx, tenant, u.ID, "doc_cancel", std::to_string(d.ID));
  return {};
}

Status deleteDraft(db::Tx& tx, int64_t docID) {
  // The draft's files stay with their counterparty but lose the tie: the
  // freed id goes to the next document, which must not show them as its own.
  TRY(tx.exec("UPDATE attachments SET doc_id = NULL WHERE doc_id = ?", {docID}));
  TRY(tx.exec("DELETE FROM document_lines WHERE doc_id = ?", {docID}));
  TRY(tx.exec("DELETE FROM inventory_unknown WHERE doc_id = ?", {docID}));
  auto gone = TRY(tx.exec("DELETE FROM documents WHERE id = ? AND state = 'draft'", {docID}));
  if (gone.changes != 1) return Error::conflict(kAlreadyPosted);
  return {};
}

void logUnrecorded(int64_t docID, std::string_view printed, const Error& e) {
  logLine("!!! ЧЕК ПРОБИТ, НО ДОКУМЕНТ", docID,
          "НЕ ЗАПИСАН — сверьте кассу вручную. Ответ кассы:", printed, "Ошибка:", e.message);
}

}  // namespace

Result<std::vector<std::string>> postedMadeFrom(db::Execer& ex, int64_t docID, int64_t tenantID) {
  // Through documents_base whatever the statistics say: the "+" keeps the
  // tenant's indexes, which hold every document of the shop, out.
  std::vector<std::string> made;
  TRY(ex.each("SELECT dtype, number FROM documents WHERE base_doc_id = ? AND +tenant_id = ? "
              "AND +state = 'posted' ORDER BY number, id",
              {docID, tenantID}, [&](const db::Row& r) {
                made.push_back(docTypeName(r.text(0)) + " №" + std::to_string(r.i(1)));
                return true;
              }));
  return made;
}

Result<Goods> kitOf(db::Execer& ex, int64_t docID) {
  auto row = TRY(ex.queryRow(std::string(kGoodsSelect) +
                                 " WHERE g.kit_doc = ? AND g.kit <> '' ORDER BY g.id DESC LIMIT 1",
                             {docID}));
  if (!row) return Error::notFound(kNoRows);
  return scanGoods(*row);
}

Status unpackKit(App& app, const Goods& kit) {
  if (docTypeOf(kit.Kit) != DocType::Pack || kit.Qty <= 0) {
    return Error::conflict(fillFormat(kKitNotInStock, {kit.Name}));
  }
  Doc kitDoc = TRY(docOfKit(app, kit));
  return db::inTx(app.db, [&](db::Tx& tx) { return unpackKitTx(tx, kit, kitDoc); });
}

namespace {

// How far a posting or cancel got: what its failure answers.
enum class Reached {
  Begin,    // the transaction did not begin: "база"
  Load,     // the document did not load or may not be opened: loadDoc's answer
  Checks,   // refused before anything moved
  Changes,  // refused or failed while moving things, or at the commit
};

// Runs a posting or cancel in one transaction from the reading of the
// document on, so what is checked is what moves: `step(tx, printed,
// reached)`. A printed receipt is logged before the commit (and loudly
// when the posting is lost after it).
template <class Step>
Status inOneTx(App& app, int64_t docID, Reached& reached, Step step) {
  std::string printed;
  return db::inTx(app.db, [&](db::Tx& tx) -> Status {
    reached = Reached::Load;
    if (Status st = step(tx, printed, reached); !st) {
      if (!printed.empty()) logUnrecorded(docID, printed, st.err());
      return st;
    }
    return printed.empty() ? Status{} : commitAfterReceipt(tx, docID, printed);
  });
}

// The answer to a posting or cancel that stopped with `st`: a refusal goes
// to the document page; `op` names any other failure past the loading.
void answerStopped(App& app, Req& req, Res& res, Reached reached, const Status& st,
                   const std::string& page, const char* op) {
  if (reached == Reached::Begin) return app.fail(res, req, kOpBase, st.err());
  if (reached == Reached::Load) return app.fail(res, req, kOpDocument, st.err());
  if (st.is(ErrorKind::Invalid)) return redirect(res, withField(page, "msg", st.error()));
  app.fail(res, req, op, st.err());
}

}  // namespace

namespace {

// Writes down the operation's register call before its transaction; false
// when the request is answered here: another request makes the call now
// (`busy`), the call could not be written down (nothing is sent), or the
// driver could not tell what became of an earlier one (its page decides).
bool callWrittenDown(App& app, Req& req, Res& res, const User& u, int64_t id, CallFor what,
                     std::optional<RegisterCall>& call) {
  auto made = receiptCall(app, u, id, what);
  if (!made) {
    if (made.is(ErrorKind::Conflict) || made.is(ErrorKind::Invalid)) {
      // Another request makes the call now, a close is unfinished, or the
      // operation is refused: the document's page says so.
      redirect(res, withField(postingPage(id), "msg", made.error()));
    } else {
      const char* failed = what == CallFor::Post ? kReceiptFailed : kReverseFailed;
      redirect(res, withField(postingPage(id), "msg", failed + made.error()));
    }
    return false;
  }
  if (*made) call.emplace(std::move(**made));
  if (call && call->onItsPage()) {
    redirect(res, call->pagePath());
    return false;
  }
  return true;
}

// The register refused the receipt for its shift: the recovery runs
// between the operation's transactions, and the operation once more.
template <class Attempt>
Status recoveredAndAgain(App& app, const User& u, RegisterCall& call, Attempt& attempt) {
  TRY(call.recoverShift(app, u, pointOf(app, u)));
  return attempt();
}

// The page to go to after a posting or cancel, saying so when the
// register closed its shift on the way.
std::string closedWithRegister(const std::string& page, const std::optional<RegisterCall>& call) {
  if (!call || call->closedShift() == 0) return page;
  return withField(page, "msg", fillFormat(kRegisterClosedShift, {std::to_string(call->closedShift())}));
}

// After a posting or cancel stopped with `st`: what is known of its call is
// written down, and a receipt printed for it is named on the page, with
// what to do.
bool answeredPrinted(App& app, Req& req, Res& res, std::optional<RegisterCall>& call,
                     const Status& st, const char* op, const char* text) {
  if (!call) return false;
  call->settle();
  // The driver holds the receipt still: its page says so.
  if (call->waiting()) {
    redirect(res, call->pagePath());
    return true;
  }
  if (!call->used()) return false;
  app.fail(res, req, op, Error::internal(fillFormat(text, {receiptLine(call->answer()), st.error()})));
  return true;
}

}  // namespace

void docPost(App& app, Req& req, Res& res) {
  const User* user = req.user();
  if (!user) return app.fail(res, req, kOpDocument, loadDoc(app, req).err());
  const User& u = *user;
  const int64_t id = atoi64(req.param("id"));
  const std::string page = postingPage(id);

  std::optional<RegisterCall> call;
  if (!callWrittenDown(app, req, res, u, id, CallFor::Post, call)) return;
  // The document is read and checked on the writer, inside the posting:
  // a reader would fetch its pages afresh after every write.
  Reached reached = Reached::Begin;
  bool inventory = false;
  std::vector<std::string> notes;
  auto attempt = [&] {
    notes.clear();
    return inOneTx(app, id, reached, [&](db::Tx& tx, std::string& printed, Reached& at) -> Status {
    const Doc d = TRY(openedBy(&u, docInTx(tx, u.TenantID, id)));
    at = Reached::Checks;
    if (d.type() == DocType::Inventory && d.state() == DocState::Draft) {
      inventory = true;
      return Error::conflict(kAlreadyPosted);
    }
    if (d.state() != DocState::Draft) return Error::conflict(kAlreadyPosted);
    if (d.Lines.empty()) return Error::invalid(kNoLines);
    if (d.NeedsPerson() && d.PersonID <= 0) return Error::invalid(kNoPerson);
    if (d.type() == DocType::Purchase) {
      auto gaps = TRY(sellerGaps(tx, d.PersonID));
      if (!gaps.empty()) return Error::invalid(kSellerMissing + joined(gaps, ", "));
    }
    at = Reached::Changes;
    return postInTx(tx, d, u, call ? &*call : nullptr, printed, notes);
    });
  };
  Status st = attempt();
  if (!st && call && call->shiftRefused()) st = recoveredAndAgain(app, u, *call, attempt);
  if (inventory) {
    auto d = loadDoc(app, req);
    if (!d) return app.fail(res, req, kOpDocument, d.err());
    if (d->type() == DocType::Inventory && d->state() == DocState::Draft) return invPost(app, req, res, *d);
    return app.fail(res, req, kOpPost, Error::conflict(kAlreadyPosted));
  }
  if (st) {
    if (notes.empty()) return redirect(res, closedWithRegister(page, call));
    if (call && call->closedShift() != 0) {
      notes.push_back(fillFormat(kRegisterClosedShift, {std::to_string(call->closedShift())}));
    }
    return redirect(res, withField(page, "msg", joined(notes, ". ")));
  }
  // The posting opens the shift when none is open, and a shift opened for
  // it stays open whatever became of the posting.
  if (reached == Reached::Changes && ensureShift(app, u) <= 0) {
    logLine("проведение", id, "смена не открыта");
  }
  if (answeredPrinted(app, req, res, call, st, kOpPost, kPrintedNotPosted)) return;
  // Conflict: "документ уже проведён".
  answerStopped(app, req, res, reached, st, page, kOpPost);
}

void docCancel(App& app, Req& req, Res& res) {
  const User* user = req.user();
  if (!user) return app.fail(res, req, kOpDocument, loadDoc(app, req).err());
  const User& u = *user;
  const int64_t id = atoi64(req.param("id"));
  const std::string page = postingPage(id);

  std::optional<RegisterCall> call;
  if (!callWrittenDown(app, req, res, u, id, CallFor::Cancel, call)) return;
  enum class Outcome { Canceled, DraftDeleted, NotPosted, NoRight };
  Outcome outcome = Outcome::Canceled;
  Reached reached = Reached::Begin;
  auto attempt = [&] {
    return inOneTx(app, id, reached, [&](db::Tx& tx, std::string& printed, Reached& at) -> Status {
    const Doc d = TRY(openedBy(&u, docInTx(tx, u.TenantID, id)));
    at = Reached::Changes;
    if (d.state() == DocState::Draft) {
      outcome = Outcome::DraftDeleted;
      // Its receipt may be out: the sale must be posted, not lost.
      if (TRY(tx.scalar("SELECT count(*) FROM register_calls WHERE what = 'post' AND ref = ? "
                        "AND state IN ('out', 'printed')",
                        {d.ID})) > 0) {
        return Error::invalid(kReceiptGoneOut);
      }
      return deleteDraft(tx, d.ID);
    }
    at = Reached::Checks;
    if (!u.Can("cancel_posted")) {
      outcome = Outcome::NoRight;
      return Error::forbidden("cancel_posted");
    }
    if (d.state() != DocState::Posted) {
      outcome = Outcome::NotPosted;
      return {};
    }
    at = Reached::Changes;
    return cancelInTx(tx, d, u, call ? &*call : nullptr, printed);
    });
  };
  Status st = attempt();
  if (!st && call && call->shiftRefused()) st = recoveredAndAgain(app, u, *call, attempt);
  if (outcome == Outcome::NoRight) {
    (void)app.need(res, req, "cancel_posted");
    return;
  }
  if (st) return redirect(res, outcome == Outcome::DraftDeleted ? std::string("/journal") : closedWithRegister(page, call));
  if (answeredPrinted(app, req, res, call, st, kOpCancel, kPrintedNotCanceled)) return;
  // Posted, cancelled or deleted meanwhile: the page shows what it is now.
  const bool loaded = reached == Reached::Checks || reached == Reached::Changes;
  if (loaded && st.is(ErrorKind::Conflict)) return redirect(res, page);
  answerStopped(app, req, res, reached, st, page, kOpCancel);
}

void goodsUnpack(App& app, Req& req, Res& res) {
  auto back = [&](std::string_view message) {
    redirect(res, withField("/goods", "msg", message));
  };
  auto kit = tenantGoods(app.db, req.user()->TenantID, atoi64(req.param("id")));
  if (!kit) return back(kit.error());
  if (Status st = unpackKit(app, *kit); !st) {
    if (st.is(ErrorKind::Internal)) logLine("раскомплектация", kit->ID, st.error());
    return back(st.error());
  }
  back(kUnpacked);
}
