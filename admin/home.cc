// The home page: the day's figures of the user's shop, the first-start panel
// of an empty shop and the quick actions.
//
// A figure whose query fails shows 0 (and the failure goes to the log): the
// home page is where every sign-in lands, so it must always open.
#include "admin/home.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/units.h"

using json = nlohmann::json;

namespace {

// The cash desk work will replace the three helpers below with its shared
// pointOf, openShift and shift totals; until then the home page computes the
// one figure it needs on its own.

// The user's point of sale: the user's own, else the tenant's first point,
// else 1.
int64_t pointOfUser(App& app, const User& u) {
  if (u.PointID > 0) return u.PointID;
  auto first = app.db.scalar("SELECT id FROM points WHERE tenant_id = ? ORDER BY id LIMIT 1",
                             {u.TenantID});
  if (!first) logLine("главная: точка:", first.error());
  return first && *first > 0 ? *first : 1;
}

struct OpenShift {
  int64_t id = 0;
  int64_t cashStart = 0;
};

// The open shift of a tenant and point, the newest when there are several;
// none when there is none or the read fails.
std::optional<OpenShift> openShiftOf(App& app, int64_t tenantID, int64_t pointID) {
  auto row = app.db.queryRow(
      "SELECT id, COALESCE(cash_start, 0) FROM shifts "
      "WHERE tenant_id = ? AND point_id = ? AND closed_at IS NULL ORDER BY id DESC LIMIT 1",
      {tenantID, pointID});
  if (!row) {
    logLine("главная: смена:", row.error());
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  return OpenShift{(*row)->i(0), (*row)->i(1)};
}

// Cash in the drawer by the books: during a shift its opening cash plus
// every cash payment (deposits and withdrawals carry the cash types too);
// between shifts what the last one closed with.
Result<int64_t> cashNow(App& app, const User& u) {
  const int64_t point = pointOfUser(app, u);
  if (auto shift = openShiftOf(app, u.TenantID, point)) {
    auto moved = app.db.scalar(
        "SELECT COALESCE(SUM(sum), 0) FROM payments "
        "WHERE shift_id = ? AND ptype IN ('in_cash', 'out_cash')",
        {shift->id});
    if (!moved) return Error{moved.error()};
    return shift->cashStart + *moved;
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

void home(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t tenant = u.TenantID;
  const std::string day = today();

  auto goods = app.db.queryRow(
      "SELECT count(*), COALESCE(SUM(qty > 0), 0) FROM goods WHERE tenant_id = ? AND deleted = 0",
      {tenant});
  if (!goods) logLine("главная: товары:", goods.error());
  const bool haveGoods = goods && *goods;
  auto docs = app.db.queryRow(
      "SELECT count(*), COALESCE(SUM(CASE WHEN dtype = 'sale' THEN sum END), 0) FROM documents "
      "WHERE tenant_id = ? AND state = 'posted' AND ddate = ?",
      {tenant, day});
  if (!docs) logLine("главная: документы:", docs.error());
  const bool haveDocs = docs && *docs;

  app.render(
      res, req, "home.html",
      {{"Title", "Selvant Магазин"},
       {"Goods", haveGoods ? (*goods)->i(0) : 0},
       {"InStock", haveGoods ? (*goods)->i(1) : 0},
       {"DocsToday", haveDocs ? (*docs)->i(0) : 0},
       {"SalesToday", haveDocs ? (*docs)->i(1) : 0},
       {"Persons", figure("партнёры", app.db.scalar("SELECT count(*) FROM persons WHERE tenant_id = ? "
                                                    "AND deleted = 0 AND ptype <> 'self'",
                                                    {tenant}))},
       {"Cash", figure("касса", cashNow(app, u))},
       {"Today", ruDate(day)}});
}
