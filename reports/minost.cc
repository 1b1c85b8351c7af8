/*
 * Builds the minimum stock report. One statement reads every live goods item of the tenant with
 * its stock, minimum, prices, draft reserve, period sales and a history flag. MinostFold passes
 * each row through minostListed, then fills, numbers and sums the rows it keeps. minostReport
 * turns the query fields into MinostOptions and opens the row source only when "run" is present,
 * so without it the page streams with an empty list.
 */
#include "reports/minost.h"

#include "core/units.h"
#include "documents/doc.h"
#include "reports/columns.h"
#include "reports/period.h"

namespace {

constexpr const char* kOpMinost = "минимальные остатки";

// ?1 tenant, ?2 from, ?3 to, ?4 whether the period is used. The reserve and
// the sales are summed once per goods item from the documents they need
// (drafts; the period's sales and returns); the history is a probe of the
// item's lots and lines, which stops at the first row.
constexpr const char* kMinostQuery =
    "WITH r AS (SELECT l.goods_id AS gid, total(l.qty) AS q "
    "FROM documents d JOIN document_lines l ON l.doc_id = d.id "
    "WHERE d.tenant_id = ?1 AND d.state = 'draft' AND d.dtype IN ('sale', 'writeoff') "
    "GROUP BY l.goods_id), "
    "s AS (SELECT l.goods_id AS gid, total(CASE WHEN d.dtype = 'sale' THEN l.qty ELSE -l.qty END) AS q "
    "FROM documents d JOIN document_lines l ON l.doc_id = d.id "
    "WHERE ?4 = 1 AND d.tenant_id = ?1 AND d.state = 'posted' AND d.dtype IN ('sale', 'return') "
    "AND d.ddate >= ?2 AND d.ddate <= ?3 GROUP BY l.goods_id) "
    "SELECT g.id, g.uuid, coalesce(g.article, ''), g.name, coalesce(g.qty, 0), "
    "coalesce(g.min_stock, 0), coalesce(g.purchase, 0), coalesce(g.price, 0), coalesce(r.q, 0), "
    "coalesce(s.q, 0), "
    "EXISTS (SELECT 1 FROM lots WHERE goods_id = g.id) OR EXISTS (SELECT 1 FROM document_lines l "
    "JOIN documents d ON d.id = l.doc_id WHERE l.goods_id = g.id AND d.state = 'posted') "
    "FROM goods g LEFT JOIN r ON r.gid = g.id LEFT JOIN s ON s.gid = g.id "
    "WHERE g.tenant_id = ?1 AND g.deleted = 0 ORDER BY g.id";

// A switch counts as on only when its query value is exactly "1".
bool on(const Req& req, std::string_view name) { return req.query(name) == "1"; }

}  // namespace

bool minostListed(const MinostGoods& g, const MinostOptions& o) {
  // An item without history skips the stock comparison: it is hidden only when reserve mode is on
  // and own minimum is off, and listed in every other combination.
  if (!g.History) return !(o.WithReserve && !o.OwnMinimum);
  // A positive own minimum replaces the threshold only under OwnMinimum. For example, with
  // Threshold 5000, MinStock 2000 and OwnMinimum on, the limit is 2000.
  const int64_t limit = o.OwnMinimum && g.MinStock > 0 ? g.MinStock : o.Threshold;
  const int64_t compared =
      o.WithReserve ? g.Qty : saturatedInt64(static_cast<__int128>(g.Qty) - g.Reserved);
  return compared <= limit;
}

bool MinostFold::operator()(const db::Row& r, minRow& m) {
  // Columns 4, 5, 8 and 10 are stock, min_stock, draft reserve and the history flag.
  MinostGoods g{r.i(4), r.i(5), r.i(8), r.i(10) != 0};
  if (!minostListed(g, o)) return false;
  m = minRow{};
  m.ID = r.i(0);
  m.Code = goodsCode(m.ID, r.text(1));
  m.Article = r.s(2);
  m.Name = r.s(3);
  m.Sold = r.i(9);
  m.MinStock = g.MinStock;
  // Without history, Amount, Purchase and Price keep 0, so both sums below come out as 0.
  if (g.History) {
    m.Amount = saturatedInt64(static_cast<__int128>(g.Qty) - g.Reserved);
    m.Purchase = r.i(6);
    m.Price = r.i(7);
  }
  m.PurchSum = lineAmount(m.Purchase, m.Amount);
  m.RetSum = lineAmount(m.Price, m.Amount);
  // N counts only the rows that are listed, so the numbering has no gaps where rows were left out.
  m.N = ++listed;
  purchSum += m.PurchSum;
  retSum += m.RetSum;
  return true;
}

// Only the two money sums are filled; every other field of the totals row stays at 0.
minRow MinostPage::Tot() const {
  minRow tot;
  tot.PurchSum = List.fold().purchSum.value();
  tot.RetSum = List.fold().retSum.value();
  return tot;
}

void minostReport(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const KeyedPeriod kp = opPeriod(req, "month");
  std::string min(trimSpace(req.query("min")));
  // An empty threshold becomes "0", which is both shown back on the page and parsed.
  if (min.empty()) min = "0";
  MinostOptions o{parseQty0(min), on(req, "useper"), on(req, "spr"), on(req, "resv")};
  const bool run = !req.query("run").empty();

  MinostPage page;
  page.P = kp.P;
  page.Period = kp.Key;
  page.UsePer = o.UsePeriod;
  page.Spr = o.OwnMinimum;
  page.Resv = o.WithReserve;
  page.Min = min;
  page.SP = u.Can("see_purchase");
  page.Run = run;
  MinostFold fold;
  fold.o = o;
  page.List = RowSource<minRow, MinostFold>(std::move(fold));
  if (run) {
    Status st = page.List.open(app.db, kMinostQuery,
                               {u.TenantID, kp.P.From, kp.P.To, o.UsePeriod ? 1 : 0});
    if (!st) return app.fail(res, req, kOpMinost, st.err());
  }
  app.stream(res, req, "minost.html", std::move(page),
             {.Title = kTitleMinost, .Section = "reports"});
}
