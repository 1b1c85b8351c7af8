#include "documents/head.h"

#include <optional>
#include <string>
#include <vector>

#include "core/units.h"
#include "documents/doc.h"
#include "documents/lines.h"
#include "documents/posting.h"

namespace {

constexpr const char* kOpSaveHead = "документ";

// The value of the i-th field of a repeated group, when the form carries one.
const std::string* nth(const std::vector<std::string>& values, size_t i) {
  return i < values.size() ? &values[i] : nullptr;
}

}  // namespace

void docHead(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) return app.fail(res, req, kOpDocument, d.err());
  if (!d->Editable()) return app.fail(res, req, kOpSaveHead, Error::conflict(kNotDraft));
  const User& u = *req.user();
  const std::string page = linesPage(d->ID);
  bool refused = false;  // a number out of range kept its old value
  std::optional<std::string> overLimit;  // a line price or quantity past its limit kept its old value

  std::string date = d->Date;
  if (const std::string typed = req.form("ddate"); u.Can("edit_date") && isDocDate(typed)) {
    date = typed;
  }
  const int64_t askedPerson = atoi64(req.form("person_id"));
  std::string settlement = d->Settlement;
  if (const std::string s = req.form("settlement");
      settlementOf(s) == SettlementKind::Cash || u.Can("pay_" + s)) {
    settlement = s;
  }
  std::string dealKind = req.form("deal_kind");
  if (!isDealKind(dealKind)) dealKind = d->DealKind;
  auto typedPledge = parseMoneyChecked(req.form("pledge_sum"));
  int64_t pledgeSum = typedPledge ? *typedPledge : -1;
  if (pledgeSum < 0) {
    pledgeSum = d->PledgeSum;
    refused = true;
  }

  // The i-th line_id goes with the i-th value of each other line field. A
  // line without its quantity field keeps its quantity; a price is written
  // only when it reads as a number of 0 or more.
  struct Edit {
    int64_t id;
    std::optional<int64_t> qty, purchase, retail;
  };
  const auto ids = req.formValues("line_id");
  const auto qtys = req.formValues("line_qty");
  const auto purchases = req.formValues("line_purchase");
  const auto retails = req.formValues("line_retail");
  // Purchase prices change only for a user who may see them, whatever the form carries.
  const bool seesPurchase = u.Can("see_purchase");
  auto price = [&](const std::string* text) -> std::optional<int64_t> {
    if (!text) return std::nullopt;
    auto v = tryParseMoney(*text);
    if (v && !moneyInRange(*v)) {
      refused = true;
      return std::nullopt;
    }
    if (!v || *v < 0) return std::nullopt;
    return v;
  };
  std::vector<Edit> edits;
  for (size_t i = 0; i < ids.size(); ++i) {
    Edit e{atoi64(ids[i]), {}, {}, {}};
    if (e.id <= 0) continue;
    if (const std::string* q = nth(qtys, i)) {
      if (auto qty = parseQtyChecked(*q)) {
        e.qty = *qty;
      } else {
        refused = true;
      }
    }
    if (seesPurchase) e.purchase = price(nth(purchases, i));
    e.retail = price(nth(retails, i));
    edits.push_back(e);
  }

  Status st = editDraft(app, d->ID, [&](db::Tx& tx) -> Status {
    std::optional<int64_t> person;
    if (d->PersonID > 0) person = d->PersonID;
    // Only a live counterparty of the user's own shop.
    if (askedPerson > 0) {
      auto live = TRY(tx.scalar(
          "SELECT count(*) FROM persons WHERE id = ? AND tenant_id = ? AND coalesce(deleted, 0) = 0",
          {askedPerson, u.TenantID}));
      if (live > 0) person = askedPerson;
    }
    // A return made from a sale pays back as the sale was paid, whatever
    // the form or the user's rights say (an older draft takes it here).
    if (d->type() == DocType::Return) {
      if (auto paid = TRY(saleSettlement(tx, d->ID))) settlement = *paid;
    }
    TRY(tx.exec("UPDATE documents SET ddate = ?, person_id = ?, deal_kind = ?, pledge_until = ?, "
                "pledge_sum = ?, settlement = ?, comment = ?, updated_at = CURRENT_TIMESTAMP "
                "WHERE id = ?",
                {date, person, dealKind, req.form("pledge_until"), pledgeSum, settlement,
                 req.form("comment"), d->ID}));
    const bool sale = d->type() == DocType::Sale, ret = d->type() == DocType::Return;
    const LineLimits limits = TRY(lineLimits(tx, d->ID, d->type(), &u));
    for (const Edit& e : edits) {
      std::optional<int64_t> retail = e.retail, qty = e.qty;
      // A price the seller changes keeps to the limits; a price already on
      // the line (a whole-sale discount) is not retyped.
      if ((retail || qty) && (sale || ret)) {
        auto line = TRY(tx.queryRow(
            "SELECT l.base_price, coalesce(l.retail, 0), l.goods_id, coalesce(g.name, ''), l.qty "
            "FROM document_lines l LEFT JOIN goods g ON g.id = l.goods_id "
            "WHERE l.id = ? AND l.doc_id = ?",
            {e.id, d->ID}));
        if (line && retail && *retail != line->i(1)) {
          std::optional<std::string> why;
          if (sale && !line->null(0)) why = linePriceRefusal(line->i(0), *retail, u.MaxDiscount);
          // A sale above its base goes back to the base below instead.
          if (ret) {
            const int64_t base = line->null(0) ? *retail : line->i(0);
            why = limits.priceRefusal(line->i(2), line->text(3), base, *retail);
          }
          if (why) {
            retail.reset();
            overLimit = std::move(why);
          }
        }
        if (line && qty && *qty > line->i(4)) {
          if (auto why = limits.quantityRefusal(line->i(2), line->text(3), *qty)) {
            qty.reset();
            overLimit = std::move(why);
          }
        }
      }
      TRY(tx.exec("UPDATE document_lines SET qty = coalesce(?, qty), "
                  "purchase = coalesce(?, purchase), retail = coalesce(?, retail) "
                  "WHERE id = ? AND doc_id = ?",
                  {qty, e.purchase, retail, e.id, d->ID}));
    }
    // Without the right a seller may lower prices but never sell above the
    // catalogue: such a price goes back to the base, and the page says why
    // as it does for a line added above it.
    if (sale && !limits.aboveAllowed) {
      auto above = TRY(tx.queryRow(
          "SELECT l.goods_id, coalesce(g.name, ''), l.base_price, l.retail FROM document_lines l "
          "LEFT JOIN goods g ON g.id = l.goods_id "
          "WHERE l.doc_id = ? AND l.base_price IS NOT NULL AND l.retail > l.base_price "
          "ORDER BY l.sort, l.id LIMIT 1",
          {d->ID}));
      if (above) {
        if (!overLimit) overLimit = limits.priceRefusal(above->i(0), above->text(1), above->i(2), above->i(3));
        TRY(tx.exec("UPDATE document_lines SET retail = base_price "
                    "WHERE doc_id = ? AND base_price IS NOT NULL AND retail > base_price",
                    {d->ID}));
      }
    }
    return {};
  });
  // Invalid: the receipt out for the draft holds what the save would change.
  if (st.is(ErrorKind::Invalid)) return redirect(res, withField(page, "msg", st.error()));
  if (!st) return app.fail(res, req, kOpSaveHead, st.err());  // Conflict: "документ уже проведён"

  if (overLimit) return redirect(res, withField(page, "msg", *overLimit));
  if (refused) return redirect(res, withField(page, "msg", kNumberOutOfRange));
  if (req.form("then") == "post") return docPost(app, req, res);
  redirect(res, page);
}
