// The report of goods without movement.
#include "reports/stale.h"

#include <algorithm>
#include <chrono>

#include "core/dates.h"
#include "core/units.h"
#include "documents/doc.h"
#include "reports/period.h"

namespace {

constexpr const char* kOpStale = "без движения";

constexpr int kStaleLimit = 3000;
constexpr int64_t kDefaultStaleDays = 30;
// Far beyond any shop's history; keeps the date arithmetic in range.
constexpr int64_t kMaxStaleDays = 3650000;

// The goods in stock by their last receipt, read from the index of that
// order (goods_stale) up to the report's limit: each item's last receipt
// and sale are kept on its row by the documents' triggers (core/schema.cc).
constexpr const char* kStaleQuery =
    "SELECT g.id, g.name, coalesce(g.label_text, ''), coalesce(c.name, ''), g.qty, "
    "coalesce(g.price, 0), coalesce(g.purchase, 0), "
    "coalesce(g.last_in, substr(g.created_at, 1, 10), ''), coalesce(g.last_sale, '') "
    "FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
    "WHERE g.tenant_id = ? AND g.deleted = 0 AND g.qty > 0 AND coalesce(g.service, 0) = 0 "
    "ORDER BY coalesce(g.last_in, substr(g.created_at, 1, 10), ''), g.name, g.id LIMIT ?";

// Whole days from the date's midnight (UTC) to now; 0 when it is no date.
int64_t daysSince(std::string_view date) {
  namespace chr = std::chrono;
  std::string_view d = date.substr(0, 10);
  if (!isDate(d)) return 0;
  int y = 0;
  unsigned m = 0, dd = 0;
  for (char c : d.substr(0, 4)) y = y * 10 + (c - '0');
  m = static_cast<unsigned>((d[5] - '0') * 10 + (d[6] - '0'));
  dd = static_cast<unsigned>((d[8] - '0') * 10 + (d[9] - '0'));
  chr::sys_days start{chr::year{y} / chr::month{m} / chr::day{dd}};
  auto since = chr::floor<chr::days>(chr::system_clock::from_time_t(clockNow()) - start);
  return since.count();
}

}  // namespace

StaleQuery staleStatement(int64_t tenantID) { return {kStaleQuery, {tenantID, kStaleLimit}}; }

bool StaleFold::operator()(const db::Row& r, staleRow& s) {
  s = staleRow{r.i(0), r.s(1), r.s(2), r.s(3), r.i(4), r.i(5), r.i(6), r.s(7), r.s(8), 0};
  if (s.LastIn > cutoff || s.LastSale > cutoff) return false;
  s.Days = daysSince(s.LastIn);
  qty += s.Qty;
  price += lineAmount(s.Price, s.Qty);
  purchase += lineAmount(s.Purchase, s.Qty);
  return true;
}

staleRow StalePage::Tot() const {
  staleRow tot;
  tot.Qty = List.fold().qty.value();
  tot.Price = List.fold().price.value();
  tot.Purchase = List.fold().purchase.value();
  return tot;
}

void staleReport(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  int64_t days = atoi64(trimSpace(req.query("days")));
  if (days <= 0) days = kDefaultStaleDays;
  days = std::min(days, kMaxStaleDays);

  StalePage page;
  page.Days = days;
  StaleFold fold;
  fold.cutoff = dateBack(today(), 0, static_cast<int>(days));
  page.List = RowSource<staleRow, StaleFold>(std::move(fold));
  StaleQuery q = staleStatement(u.TenantID);
  if (Status st = page.List.open(app.db, q.sql, std::move(q.args)); !st) {
    return app.fail(res, req, kOpStale, st.err());
  }
  app.stream(res, req, "stale.html", std::move(page), {.Title = kTitleStale, .Section = "reports"});
}
