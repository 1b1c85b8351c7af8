// The report of goods without movement.
#include "reports/stale.h"

#include <algorithm>
#include <chrono>

#include "core/dates.h"
#include "core/units.h"
#include "documents/doc.h"

namespace {

constexpr const char* kOpStale = "без движения";

constexpr int kStaleLimit = 3000;
constexpr int64_t kDefaultStaleDays = 30;
// Far beyond any shop's history; keeps the date arithmetic in range.
constexpr int64_t kMaxStaleDays = 3650000;

// Each item's latest posted receipt and sale in one pass over the posted
// documents and their lines: probing the documents line by line for every
// item in stock reads the whole history at random. CROSS JOIN keeps that
// order (documents, then their lines); the planner would otherwise walk the
// lines by goods and probe a document for each.
constexpr const char* kStaleQuery =
    "WITH last AS (SELECT l.goods_id AS gid, "
    "max(CASE WHEN d.dtype IN ('supply', 'purchase') THEN d.ddate END) AS lastin, "
    "max(CASE WHEN d.dtype = 'sale' THEN d.ddate END) AS lastsale "
    "FROM documents d CROSS JOIN document_lines l ON l.doc_id = d.id "
    "WHERE d.state = 'posted' AND d.dtype IN ('supply', 'purchase', 'sale') GROUP BY l.goods_id) "
    "SELECT g.id, g.name, coalesce(g.label_text, ''), coalesce(c.name, ''), g.qty, "
    "coalesce(g.price, 0), coalesce(g.purchase, 0), "
    "coalesce(last.lastin, substr(g.created_at, 1, 10), '') AS lastin, "
    "coalesce(last.lastsale, '') AS lastsale "
    "FROM goods g LEFT JOIN categories c ON c.id = g.category_id LEFT JOIN last ON last.gid = g.id "
    "WHERE g.tenant_id = ? AND g.deleted = 0 AND g.qty > 0 AND coalesce(g.service, 0) = 0 "
    "ORDER BY lastin, g.name, g.id LIMIT ?";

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

void staleReport(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  int64_t days = atoi64(trimSpace(req.query("days")));
  if (days <= 0) days = kDefaultStaleDays;
  days = std::min(days, kMaxStaleDays);
  const std::string cutoff = dateBack(today(), 0, static_cast<int>(days));

  stalePage page;
  page.Days = days;
  std::vector<staleRow>& list = page.List;
  staleRow& tot = page.Tot;
  WideSum qty, price, purchase;
  Status st = app.db.each(kStaleQuery, {u.TenantID, kStaleLimit}, [&](const db::Row& r) {
    staleRow s{r.i(0), r.s(1), r.s(2), r.s(3), r.i(4), r.i(5), r.i(6), r.s(7), r.s(8), 0};
    if (s.LastIn > cutoff || s.LastSale > cutoff) return true;
    s.Days = daysSince(s.LastIn);
    qty += s.Qty;
    price += lineAmount(s.Price, s.Qty);
    purchase += lineAmount(s.Purchase, s.Qty);
    list.push_back(std::move(s));
    return true;
  });
  if (!st) return app.fail(res, req, kOpStale, st.err());
  tot.Qty = qty.value();
  tot.Price = price.value();
  tot.Purchase = purchase.value();
  app.stream(res, req, "stale.html", std::move(page), {.Title = kTitleStale, .Section = "reports"});
}
