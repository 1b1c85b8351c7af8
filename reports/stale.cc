// The report of goods without movement.
#include <algorithm>
#include <chrono>

#include "core/units.h"
#include "documents/doc.h"
#include "reports/movement.h"

namespace {

constexpr const char* kOpStale = "без движения";

constexpr int kStaleLimit = 3000;
constexpr int64_t kDefaultStaleDays = 30;
// Far beyond any shop's history; keeps the date arithmetic in range.
constexpr int64_t kMaxStaleDays = 3650000;

// The latest date of a posted document of the given types with the item.
#define ZZ_LAST(types)                                                             \
  "(SELECT max(d.ddate) FROM document_lines l JOIN documents d ON d.id = l.doc_id " \
  "WHERE l.goods_id = g.id AND d.state = 'posted' AND d.dtype IN " types ")"

constexpr const char* kStaleQuery =
    "SELECT g.id, g.name, coalesce(g.label_text, ''), coalesce(c.name, ''), g.qty, "
    "coalesce(g.price, 0), coalesce(g.purchase, 0), "
    "coalesce(" ZZ_LAST("('supply', 'purchase')") ", substr(g.created_at, 1, 10), '') AS lastin, "
    "coalesce(" ZZ_LAST("('sale')") ", '') AS lastsale "
    "FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
    "WHERE g.tenant_id = ? AND g.deleted = 0 AND g.qty > 0 AND coalesce(g.service, 0) = 0 "
    "ORDER BY lastin, g.name, g.id LIMIT ?";

#undef ZZ_LAST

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
  auto since = chr::floor<chr::days>(chr::system_clock::now() - start);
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
