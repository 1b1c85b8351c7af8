// The home page: the day's figures of the user's shop, the first-start panel
// of an empty shop and the quick actions.
//
// A figure whose query fails shows 0 (and the failure goes to the log): the
// home page is where every sign-in lands, so it must always open.
#include "admin/home.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/log.h"
#include "core/units.h"
#include "documents/cash.h"
#include "documents/shift_figures.h"

namespace {

// Cash in the drawer by the books: during a shift its cash by the books
// (deposits and withdrawals carry the cash types too); between shifts what
// the newest closed one counted.
Result<int64_t> cashNow(App& app, const User& u) {
  const int64_t point = pointOf(app, u);
  if (auto shift = openShift(app, u.TenantID, point)) {
    auto figures = TRY(shiftFigures(app, {*shift}));
    return figures.front().Cash;
  }
  return app.db.scalar(
      "SELECT COALESCE(cash_end, 0) FROM shifts "
      "WHERE tenant_id = ? AND point_id = ? AND closed_at IS NOT NULL ORDER BY id DESC LIMIT 1",
      {u.TenantID, point});
}

// One figure: its value, or 0 with the failure logged.
int64_t figure(std::string_view name, const Result<int64_t>& r) {
  if (r) return *r;
  logLine("главная:", name, r.error());
  return 0;
}

}  // namespace

Result<GoodsCount> goodsCounts(db::Execer& ex, int64_t tenantID) {
  // The figures the goods triggers keep per category: a row per category,
  // however many goods the shop has (goods_totals).
  auto row = TRY(ex.queryRow(
      "SELECT coalesce(sum(live), 0), coalesce(sum(in_stock), 0) FROM goods_totals "
      "WHERE tenant_id = ?",
      {tenantID}));
  if (!row) return GoodsCount{};
  return GoodsCount{row->i(0), row->i(1)};
}

Result<int64_t> partnersCount(db::Execer& ex, int64_t tenantID) {
  // Kept by the counterparties' triggers, as the goods figures are.
  return ex.scalar("SELECT coalesce(sum(n), 0) FROM person_counts WHERE tenant_id = ?", {tenantID});
}

Result<PostedToday> postedOn(db::Execer& ex, int64_t tenantID, std::string_view day) {
  auto row = TRY(ex.queryRow(
      "SELECT count(*), total(CASE WHEN dtype = 'sale' THEN sum END) FROM documents "
      "WHERE tenant_id = ? AND state = 'posted' AND ddate = ?",
      {tenantID, day}));
  if (!row) return PostedToday{};
  return PostedToday{row->i(0), row->i(1)};
}

void home(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t tenant = u.TenantID;
  const std::string day = today();

  HomePage page;
  if (auto goods = goodsCounts(app.db, tenant)) {
    page.Goods = goods->Goods;
    page.InStock = goods->InStock;
  } else {
    logLine("главная: товары:", goods.error());
  }
  if (auto docs = postedOn(app.db, tenant, day)) {
    page.DocsToday = docs->Docs;
    page.SalesToday = docs->Sales;
  } else {
    logLine("главная: документы:", docs.error());
  }
  page.Persons = figure("партнёры", partnersCount(app.db, tenant));
  page.Cash = figure("касса", cashNow(app, u));
  page.Today = ruDate(day);
  app.render(res, req, "home.html", page, {.Title = kHomeTitle});
}
