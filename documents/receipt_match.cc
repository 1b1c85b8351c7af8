#include "documents/receipt_match.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "catalogue/persons.h"
#include "core/fill_format.h"
#include "core/money.h"
#include "core/units.h"
#include "documents/doc.h"
#include "documents/fiscal.h"
#include "documents/vocabulary.h"

using json = nlohmann::json;

namespace {

// Texts shown to users.
constexpr const char* kPaidDiffers = "оплата в чеке — «%s», в документе — «%s»";
constexpr const char* kNameDiffers = "строка %s: в чеке «%s», в документе «%s»";
constexpr const char* kQtyDiffers = "«%s»: в чеке %s, в документе %s";
constexpr const char* kPriceDiffers = "«%s»: цена в чеке %s ₽, в документе %s ₽";
constexpr const char* kKindDiffers = "«%s»: в чеке %s, в документе %s";
constexpr const char* kExtraLine = "в документе лишняя строка «%s»";
constexpr const char* kMissingLine = "в документе нет строки «%s» из чека";
constexpr const char* kService = "услуга";
constexpr const char* kCommodity = "товар";
constexpr const char* kNoSettlement = "без оплаты";
constexpr const char* kPrintedBinds =
    "По этому документу касса уже напечатала %s — строки, цены и оплата остаются как в чеке, а "
    "изменение их меняет: %s. Проведите документ как есть: он запишется по этому чеку без новой печати";
constexpr const char* kOutBinds =
    "Чек по этому документу ушёл в кассу — строки, цены и оплата остаются как в чеке, а изменение "
    "их меняет: %s. Проведите документ как есть: программа сначала спросит кассу об этом чеке";
constexpr const char* kCancelOut =
    "%s №%s не может быть основанием возврата, пока не завершена её отмена: обратный чек ушёл в "
    "кассу, а отмена не записана. Отмените её ещё раз — отмена запишется по этому чеку без новой "
    "печати";

// The payment type of a receipt task to the settlement it stands for.
struct PaidBy {
  const char* payment;
  const char* settlement;
};
constexpr PaidBy kPaidBy[] = {{"cash", "cash"}, {"electronically", "card"}};

// What the document makes of a receipt (invariant 2).
struct Item {
  std::string name;
  int64_t price = 0;  // kopecks
  int64_t qty = 0;    // thousandths
  bool service = false;
};
struct Content {
  std::string paid;  // a settlement code
  std::vector<Item> items;
};

int64_t scaled(const json& v, double by) {
  if (!v.is_number()) return 0;
  const double d = v.get<double>() * by;
  return std::isfinite(d) ? std::llround(d) : 0;
}

Content ofTask(const json& task) {
  Content c;
  c.paid = settlementOfReceipt(task);
  auto items = task.find("items");
  if (items == task.end() || !items->is_array()) return c;
  for (const json& i : *items) {
    if (!i.is_object()) continue;
    c.items.push_back({i.value("name", ""), scaled(i.value("price", json()), 100),
                       scaled(i.value("quantity", json()), 1000), i.value("paymentObject", "") == "service"});
  }
  return c;
}

Result<Content> ofDraft(db::Execer& ex, int64_t docID) {
  auto head = TRY(ex.queryRow("SELECT dtype, coalesce(settlement, '') FROM documents WHERE id = ?", {docID}));
  if (!head) return Error::notFound(kNoRows);
  Doc d;
  d.ID = docID;
  d.Type = head->s(0);
  TRY(ex.each(
      "SELECT l.goods_id, l.qty, coalesce(l.purchase, 0), coalesce(l.retail, 0), coalesce(g.name, '') "
      "FROM document_lines l JOIN goods g ON g.id = l.goods_id WHERE l.doc_id = ? ORDER BY l.sort, l.id",
      {docID}, [&](const db::Row& r) {
        DocLine l;
        l.GoodsID = r.i(0);
        l.Qty = r.i(1);
        l.Purchase = r.i(2);
        l.Retail = r.i(3);
        l.Name = r.s(4);
        d.Lines.push_back(std::move(l));
        return true;
      }));
  const std::set<int64_t> services = serviceSet(ex, d);
  Content c;
  c.paid = head->s(1);
  for (const DocLine& l : d.Lines) c.items.push_back({l.Name, d.LinePrice(l), l.Qty, services.count(l.GoodsID) > 0});
  return c;
}

std::string paidName(const std::string& settlement) {
  const std::string name = settleName(settlement);
  return name.empty() ? std::string(kNoSettlement) : name;
}

std::string differenceOf(const Content& printed, const Content& now) {
  std::vector<std::string> parts;
  if (printed.paid != now.paid) parts.push_back(fillFormat(kPaidDiffers, {paidName(printed.paid), paidName(now.paid)}));
  const size_t common = std::min(printed.items.size(), now.items.size());
  for (size_t i = 0; i < common; ++i) {
    const Item& was = printed.items[i];
    const Item& is = now.items[i];
    if (was.name != is.name) {
      parts.push_back(fillFormat(kNameDiffers, {std::to_string(i + 1), was.name, is.name}));
      continue;
    }
    if (was.qty != is.qty) parts.push_back(fillFormat(kQtyDiffers, {was.name, qtyStr(was.qty), qtyStr(is.qty)}));
    if (was.price != is.price) {
      parts.push_back(fillFormat(kPriceDiffers, {was.name, money(was.price), money(is.price)}));
    }
    if (was.service != is.service) {
      parts.push_back(fillFormat(kKindDiffers, {was.name, was.service ? kService : kCommodity,
                                                is.service ? kService : kCommodity}));
    }
  }
  for (size_t i = common; i < now.items.size(); ++i) parts.push_back(fillFormat(kExtraLine, {now.items[i].name}));
  for (size_t i = common; i < printed.items.size(); ++i) {
    parts.push_back(fillFormat(kMissingLine, {printed.items[i].name}));
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// The same content, as text to compare.
std::string keyOf(const Content& c) {
  json j = json::array({c.paid});
  for (const Item& i : c.items) j.push_back(json::array({i.name, i.price, i.qty, i.service}));
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Result<std::optional<ReceiptOut>> receiptOut(db::Execer& ex, int64_t tenantID, std::string_view what,
                                             int64_t docID) {
  auto row = TRY(ex.queryRow(
      "SELECT id, state, request, answer FROM register_calls WHERE tenant_id = ? AND what = ? AND ref = ? "
      "AND state IN ('out', 'printed') ORDER BY id DESC LIMIT 1",
      {tenantID, what, docID}));
  if (!row) return std::optional<ReceiptOut>{};
  ReceiptOut out;
  out.CallID = row->i(0);
  out.Printed = row->text(1) == "printed";
  out.Task = json::parse(row->text(2), nullptr, false);
  if (out.Task.is_discarded()) out.Task = json::object();
  out.Answer = row->s(3);
  return std::optional<ReceiptOut>{std::move(out)};
}

std::string settlementOfReceipt(const json& task) {
  auto payments = task.find("payments");
  if (payments == task.end() || !payments->is_array() || payments->empty()) return {};
  const json& first = payments->front();
  if (!first.is_object()) return {};
  const std::string type = first.value("type", "");
  for (const PaidBy& p : kPaidBy) {
    if (type == p.payment) return p.settlement;
  }
  return {};
}

std::string receiptDifference(const json& printed, const json& now) {
  return differenceOf(ofTask(printed), ofTask(now));
}

Result<std::string> draftDifference(db::Execer& ex, const json& printed, int64_t docID) {
  return differenceOf(ofTask(printed), TRY(ofDraft(ex, docID)));
}

Result<ReceiptBound> ReceiptBound::before(db::Execer& ex, int64_t docID) {
  ReceiptBound b;
  b.docID_ = docID;
  const int64_t tenant = TRY(ex.scalar("SELECT coalesce(max(tenant_id), 0) FROM documents WHERE id = ?", {docID}));
  b.out_ = TRY(receiptOut(ex, tenant, "post", docID));
  if (b.out_) b.was_ = keyOf(TRY(ofDraft(ex, docID)));
  return b;
}

namespace {

Error bindsRefusal(const ReceiptOut& out, const std::string& differs) {
  if (!out.Printed) return Error::invalid(fillFormat(kOutBinds, {differs}));
  return Error::invalid(fillFormat(kPrintedBinds, {receiptLine(out.Answer), differs}));
}

}  // namespace

Status ReceiptBound::after(db::Execer& ex) const {
  if (!out_) return {};
  const Content now = TRY(ofDraft(ex, docID_));
  // Untouched by the edit, or brought back to the receipt.
  if (keyOf(now) == was_) return {};
  const std::string differs = differenceOf(ofTask(out_->Task), now);
  if (differs.empty()) return {};
  return bindsRefusal(*out_, differs);
}

Status refuseAddingWhileOut(db::Execer& ex, int64_t docID, std::string_view name) {
  const int64_t tenant = TRY(ex.scalar("SELECT coalesce(max(tenant_id), 0) FROM documents WHERE id = ?", {docID}));
  auto out = TRY(receiptOut(ex, tenant, "post", docID));
  if (!out) return {};
  return bindsRefusal(*out, fillFormat(kExtraLine, {name}));
}

Status refuseWhileCancelOut(db::Execer& ex, int64_t tenantID, int64_t saleID) {
  if (saleID <= 0) return {};
  auto out = TRY(receiptOut(ex, tenantID, "cancel", saleID));
  if (!out) return {};
  auto sale = TRY(ex.queryRow("SELECT dtype, number FROM documents WHERE id = ?", {saleID}));
  if (!sale) return {};
  return Error::invalid(fillFormat(kCancelOut, {docTypeName(sale->text(0)), std::to_string(sale->i(1))}));
}
