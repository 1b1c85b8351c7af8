#include "documents/shift_figures.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "core/db.h"
#include "core/money.h"

namespace {

ShiftFigures figuresOf(const ShiftTotals& t) {
  return {t.Sales, t.SaleCash, t.SaleCard, t.PurchCash, t.In, t.Out, t.Cash};
}

}  // namespace

Result<std::vector<ShiftFigures>> shiftFigures(App& app, const std::vector<Shift>& shifts) {
  std::vector<int64_t> ids;
  ids.reserve(shifts.size());
  for (const Shift& s : shifts) ids.push_back(s.ID);
  struct Kept {
    ShiftFigures f;
    bool exact = false;
  };
  std::map<int64_t, Kept> kept;
  TRY(app.db.each(
      "SELECT shift_id, sales, sale_cash, sale_card, purch_cash, cash_in, cash_out, cash, "
      "typeof(sales) = 'integer' AND typeof(sale_cash) = 'integer' AND typeof(sale_card) = 'integer' "
      "AND typeof(purch_cash) = 'integer' AND typeof(cash_in) = 'integer' "
      "AND typeof(cash_out) = 'integer' AND typeof(cash) = 'integer' "
      "FROM shift_totals WHERE shift_id IN (SELECT value FROM json_each(?))",
      {nlohmann::json(ids).dump()}, [&](const db::Row& r) {
        kept[r.i(0)] = {{r.i(1), r.i(2), r.i(3), r.i(4), r.i(5), r.i(6), r.i(7)}, r.i(8) != 0};
        return true;
      }));
  std::vector<ShiftFigures> out;
  out.reserve(shifts.size());
  for (const Shift& s : shifts) {
    auto it = kept.find(s.ID);
    if (it == kept.end()) {
      // No payment yet: the drawer holds what the shift opened with.
      out.push_back({.Cash = s.CashStart});
    } else if (it->second.exact) {
      ShiftFigures f = it->second.f;
      WideSum cash;
      cash += f.Cash;
      cash += s.CashStart;
      f.Cash = cash.value();
      out.push_back(f);
    } else {
      out.push_back(figuresOf(totalsOf(s.CashStart, TRY(shiftOpsOn(app.db, s.ID)))));
    }
  }
  return out;
}
