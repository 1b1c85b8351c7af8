/*
 * Builds the goods movement report. movementStatement assembles one statement: a gl set of shown
 * goods (one id, a name/barcode/article search, or all), limited to goods with stock or movement
 * in the period and to kMovementLimit rows, then per-item sums of incoming and outgoing quantities
 * and money in the period, plus the net movement after it. movementReport runs the statement,
 * derives each row's end and start stock, and totals the columns. For a single goods item it also
 * lists that item's posted lines in the period, and it shows the page even if that second read
 * fails.
 */
#include "reports/movement.h"

#include <algorithm>

#include "catalogue/goods.h"
#include "core/log.h"
#include "documents/doc.h"
#include "core/units.h"
#include "reports/period.h"

namespace {

constexpr const char* kOpMovement = "движение";

// The cap on the gl set; it is appended as text right after the LIMIT that ends kShownMoved.
constexpr int kMovementLimit = 2000;

// The movement rules in SQL, over the alias d of documents.
#define ZZ_IN "d.dtype IN ('supply', 'purchase', 'return')"
#define ZZ_OUT "d.dtype IN ('sale', 'writeoff')"
#define ZZ_PERIOD "d.ddate >= ?1 AND d.ddate <= ?2"

// One query. The goods shown come first: the shop's live goods in name
// order (goods_list, whatever the statistics say), those in stock or moved
// within the period, at most kMovementLimit; then the movement of their
// lines alone, in the period and after it, summed per goods item; the
// lines are read by goods item and their documents by key (CROSS JOIN
// keeps that order, the "+" the documents' own indexes out). ?1 from, ?2
// to, ?3 tenant; the selection's parameters follow. Dates compare as text.
#define ZZ_POSTED_LINES(goods)                                                    \
  "FROM document_lines l CROSS JOIN documents d ON d.id = l.doc_id WHERE l.goods_id " goods \
  " AND +d.tenant_id = ?3 AND +d.state = 'posted'"
constexpr const char* kShownByName =
    "WITH gl AS (SELECT g.id AS id FROM goods g INDEXED BY goods_list "
    "WHERE g.tenant_id = ?3 AND g.deleted = 0";
constexpr const char* kShownByID = "WITH gl AS (SELECT g.id AS id FROM goods g WHERE g.id = ?4 "
                                   "AND g.tenant_id = ?3 AND g.deleted = 0";
// Ordering by name and then id gives LIMIT a stable set when names repeat.
constexpr const char* kShownMoved =
    " AND (g.qty <> 0 OR EXISTS (SELECT 1 " ZZ_POSTED_LINES("= g.id") " AND " ZZ_PERIOD "))"
    " ORDER BY g.name, g.id LIMIT ";
// The body opens with ")" to close the gl CTE begun by either head. Money is price × qty / 1000
// because quantities are in thousandths. The bound min(?1, ?2) means that with reversed dates the
// empty period still lets "after" see every line past ?2.
constexpr const char* kMovementBody =
    "), mv AS (SELECT l.goods_id AS gid, "
    "total(CASE WHEN " ZZ_PERIOD " AND " ZZ_IN " THEN l.qty ELSE 0 END) AS inq, "
    "total(CASE WHEN " ZZ_PERIOD " AND " ZZ_IN
    " THEN coalesce(l.purchase, 0) * l.qty / 1000 ELSE 0 END) AS insum, "
    "total(CASE WHEN " ZZ_PERIOD " AND " ZZ_OUT " THEN l.qty ELSE 0 END) AS outq, "
    "total(CASE WHEN " ZZ_PERIOD " AND " ZZ_OUT
    " THEN coalesce(l.retail, 0) * l.qty / 1000 ELSE 0 END) AS outsum, "
    "total(CASE WHEN d.ddate > ?2 AND " ZZ_IN " THEN l.qty "
    "WHEN d.ddate > ?2 AND " ZZ_OUT " THEN -l.qty ELSE 0 END) AS after "
    ZZ_POSTED_LINES("IN (SELECT id FROM gl)") " AND d.ddate >= min(?1, ?2) GROUP BY l.goods_id) "
    "SELECT g.id, g.name, coalesce(g.label_text, ''), coalesce(c.name, ''), coalesce(g.qty, 0), "
    "coalesce(mv.inq, 0), coalesce(mv.insum, 0), coalesce(mv.outq, 0), coalesce(mv.outsum, 0), "
    "coalesce(mv.after, 0) "
    "FROM goods g LEFT JOIN categories c ON c.id = g.category_id LEFT JOIN mv ON mv.gid = g.id "
    "WHERE g.id IN (SELECT id FROM gl) ORDER BY g.name, g.id";

#undef ZZ_POSTED_LINES
#undef ZZ_IN
#undef ZZ_OUT
#undef ZZ_PERIOD

}  // namespace

MovementQuery movementStatement(int64_t tenantID, const std::string& from, const std::string& to, int64_t goodsID,
                                const std::string& q) {
  std::string sql;
  // The argument order is fixed: ?1 from, ?2 to, ?3 tenant. ?4 is then the goods id or the search
  // text, and ?5 the LIKE pattern.
  std::vector<db::Arg> args{from, to, tenantID};
  // A chosen goods id takes priority, so q is ignored and no search condition is added.
  if (goodsID > 0) {
    sql = kShownByID;
    args.emplace_back(goodsID);
  } else {
    sql = kShownByName;
    if (!q.empty()) {
      sql += " AND (fz(g.name, ?4) > 0 OR g.barcode LIKE ?5 ESCAPE '\\' OR g.article LIKE ?5 ESCAPE '\\')";
      args.emplace_back(q);
      args.emplace_back(db::containsPattern(q));
    }
  }
  // The statement is assembled as a head, the moved-or-in-stock filter, the limit number, and then
  // the body.
  sql += kShownMoved + std::to_string(kMovementLimit) + kMovementBody;
  return {std::move(sql), std::move(args)};
}

void movementReport(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const period p = periodOf(req);
  // A negative goods value becomes 0, so no single item is selected.
  const int64_t goodsID = std::max<int64_t>(0, atoi64(req.query("goods")));
  const std::string q(trimSpace(req.query("q")));
  MovementQuery mq = movementStatement(u.TenantID, p.From, p.To, goodsID, q);

  MovementPage page;
  page.P = p;
  page.Q = q;
  page.GoodsID = goodsID;
  std::vector<moveRow>& list = page.List;
  moveRow& tot = page.Tot;
  WideSum start, in, out, end, inSum, outSum;
  Status st = app.db.each(mq.sql, db::Args(std::move(mq.args)), [&](const db::Row& r) {
    moveRow m;
    m.ID = r.i(0);
    m.Name = r.s(1);
    m.Label = r.s(2);
    m.Category = r.s(3);
    m.In = r.i(5);
    m.InSum = r.i(6);
    m.Out = r.i(7);
    m.OutSum = r.i(8);
    // The current stock minus what moved after the period gives the stock at its end. For example,
    // qty 10000 with after +2000 gives End 8000.
    m.End = saturatedInt64(static_cast<__int128>(r.i(4)) - r.i(9));
    // Stepping back through the period's movement: with In 3000 and Out 1000, Start = 8000 + 1000
    // − 3000 = 6000.
    m.Start = saturatedInt64(static_cast<__int128>(m.End) + m.Out - m.In);
    start += m.Start;
    in += m.In;
    out += m.Out;
    end += m.End;
    inSum += m.InSum;
    outSum += m.OutSum;
    list.push_back(std::move(m));
    return true;
  });
  // A failed read stops here, before any totals are set.
  if (!st) return app.fail(res, req, kOpMovement, st.err());
  tot.Start = start.value();
  tot.In = in.value();
  tot.Out = out.value();
  tot.End = end.value();
  tot.InSum = inSum.value();
  tot.OutSum = outSum.value();

  std::vector<moveLine>& lines = page.Lines;
  if (goodsID > 0) {
    auto g = tenantGoods(app.db, u.TenantID, goodsID);
    // When the item is not found, the page keeps an empty goods name.
    if (g) page.GoodsName = g->Name;
    Status ls = app.db.each(
        "SELECT d.id, d.number, d.dtype, d.ddate, coalesce(p.short_name, ''), l.qty, "
        "coalesce(l.purchase, 0), coalesce(l.retail, 0) "
        "FROM document_lines l JOIN documents d ON d.id = l.doc_id "
        "LEFT JOIN persons p ON p.id = d.person_id "
        "WHERE l.goods_id = ? AND d.tenant_id = ? AND d.state = 'posted' "
        "AND d.ddate >= ? AND d.ddate <= ? ORDER BY d.ddate, d.id, l.id",
        {goodsID, u.TenantID, p.From, p.To}, [&](const db::Row& r) {
          moveLine l{r.i(0), r.i(1), r.s(2), r.s(3), r.s(4), r.i(5), r.i(6), r.i(7), false};
          const DocType t = docTypeOf(l.Type);
          // Direction follows the document type and matches the incoming set used in the SQL.
          l.In = t == DocType::Supply || t == DocType::Purchase || t == DocType::Return;
          lines.push_back(std::move(l));
          return true;
        });
    // A failure in the lines query only logs and empties the list; the movement table still
    // streams.
    if (!ls) {
      logLine("движение: документы товара:", ls.error());
      lines.clear();
    }
  }
  app.stream(res, req, "movement.html", std::move(page),
             {.Title = kTitleMovement, .Section = "reports"});
}

