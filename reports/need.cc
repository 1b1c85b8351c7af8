// The minimum stock and need report.
#include "reports/need.h"

#include <algorithm>

#include "core/units.h"
#include "reports/period.h"

namespace {

constexpr const char* kOpNeed = "потребность";

// The columns both lists read, as NeedFold reads them.
#define ZZ_NEED_COLUMNS                                                                   \
  "SELECT g.id, g.name, coalesce(g.label_text, ''), coalesce(c.name, '') AS cname, "      \
  "coalesce(g.qty, 0), coalesce(g.min_stock, 0), coalesce(g.price, 0) "
// What the period's sales call for beyond the stock, as NeedFold counts it.
#define ZZ_TARGET "max(coalesce(g.min_stock, 0), CAST(s.sold AS INTEGER))"

}  // namespace

// From the index of such goods (goods_below_min), not from every goods item.
const char* const kNeedMinQuery =
    ZZ_NEED_COLUMNS ", 0 FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
    "WHERE g.tenant_id = ?1 AND g.deleted = 0 AND g.min_stock > 0 AND g.min_stock >= coalesce(g.qty, 0) "
    "ORDER BY cname, g.name, g.id";

// The goods sold in the period, from its documents (documents_period), each
// read once.
const char* const kNeedSoldQuery =
    "WITH s AS (SELECT l.goods_id AS gid, total(l.qty) AS sold "
    "FROM documents d JOIN document_lines l ON l.doc_id = d.id "
    "WHERE d.tenant_id = ?3 AND d.state = 'posted' AND d.dtype = 'sale' AND d.ddate >= ?1 AND d.ddate <= ?2 "
    "GROUP BY l.goods_id) " ZZ_NEED_COLUMNS ", s.sold "
    "FROM s JOIN goods g ON g.id = s.gid LEFT JOIN categories c ON c.id = g.category_id "
    "WHERE g.tenant_id = ?3 AND g.deleted = 0 AND CAST(s.sold AS INTEGER) > 0 "
    "AND coalesce(g.qty, 0) < " ZZ_TARGET " "
    "ORDER BY " ZZ_TARGET " - coalesce(g.qty, 0) DESC, cname, g.name, g.id";

#undef ZZ_NEED_COLUMNS
#undef ZZ_TARGET

bool NeedFold::operator()(const db::Row& r, needRow& n) {
  n = needRow{r.i(0), r.s(1), r.s(2), r.s(3), r.i(4), r.i(5), r.i(7), 0, r.i(6)};
  if (!sold) return n.MinStock > 0 && n.Qty <= n.MinStock;
  const int64_t target = std::max(n.MinStock, n.Sold);
  if (n.Sold <= 0 || n.Qty >= target) return false;
  n.Need = saturatedInt64(static_cast<__int128>(target) - n.Qty);
  return true;
}

void needReport(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const period p = periodOf(req);
  NeedPage page;
  page.P = p;
  NeedFold sold;
  sold.sold = true;
  page.Need = RowSource<needRow, NeedFold>(sold);
  Status st = page.Min.open(app.db, kNeedMinQuery, {u.TenantID});
  if (st) st = page.Need.open(app.db, kNeedSoldQuery, {p.From, p.To, u.TenantID});
  if (!st) return app.fail(res, req, kOpNeed, st.err());
  app.stream(res, req, "need.html", std::move(page), {.Title = kTitleNeed, .Section = "reports"});
}
