// The minimum stock and need report.
#include "reports/need.h"

#include <algorithm>

#include "core/units.h"
#include "reports/period.h"

namespace {

constexpr const char* kOpNeed = "потребность";

#define ZZ_PERIOD "d.ddate >= ?1 AND d.ddate <= ?2"

constexpr const char* kNeedQuery =
    "WITH s AS (SELECT l.goods_id AS gid, total(l.qty) AS sold "
    "FROM documents d JOIN document_lines l ON l.doc_id = d.id "
    "WHERE d.tenant_id = ?3 AND d.state = 'posted' AND d.dtype = 'sale' AND " ZZ_PERIOD
    " GROUP BY l.goods_id) "
    "SELECT g.id, g.name, coalesce(g.label_text, ''), coalesce(c.name, '') AS cname, "
    "coalesce(g.qty, 0), coalesce(g.min_stock, 0), coalesce(g.price, 0), coalesce(s.sold, 0) "
    "FROM goods g LEFT JOIN categories c ON c.id = g.category_id LEFT JOIN s ON s.gid = g.id "
    "WHERE g.tenant_id = ?3 AND g.deleted = 0 AND (g.min_stock > 0 OR s.gid IS NOT NULL) "
    "ORDER BY cname, g.name, g.id";

#undef ZZ_PERIOD

}  // namespace

void needReport(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const period p = periodOf(req);
  std::vector<needRow> all;
  Status st = app.db.each(kNeedQuery, {p.From, p.To, u.TenantID}, [&](const db::Row& r) {
    all.push_back({r.i(0), r.s(1), r.s(2), r.s(3), r.i(4), r.i(5), r.i(7), 0, r.i(6)});
    return true;
  });
  if (!st) return app.fail(res, req, kOpNeed, st.err());

  needPage page;
  page.P = p;
  std::vector<needRow>& low = page.Min;
  std::vector<needRow>& need = page.Need;
  for (needRow& n : all) {
    if (n.MinStock > 0 && n.Qty <= n.MinStock) low.push_back(n);
    const int64_t target = std::max(n.MinStock, n.Sold);
    if (n.Sold > 0 && n.Qty < target) {
      n.Need = saturatedInt64(static_cast<__int128>(target) - n.Qty);
      need.push_back(n);
    }
  }
  std::stable_sort(need.begin(), need.end(),
                   [](const needRow& a, const needRow& b) { return a.Need > b.Need; });
  app.stream(res, req, "need.html", std::move(page), {.Title = kTitleNeed, .Section = "reports"});
}
