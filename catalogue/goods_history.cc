// One goods item's price history, sales or reserve: the document lines that
// carry it, newest first.
#include "catalogue/goods_history.h"

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/goods.h"
#include "core/log.h"
#include "core/units.h"

namespace {

constexpr int kHistoryLimit = 300;

struct HistoryKind {
  const char* kind;
  const char* title;
  const char* where;  // fixed SQL over the documents d
};
// The last entry serves "prices" and any unknown kind.
constexpr HistoryKind kKinds[] = {
    {"sale", "Отчёт продаж", "d.state = 'posted' AND d.dtype IN ('sale', 'return')"},
    {"reserve", "Отчет о резерве товара", "d.state = 'draft'"},
    {"prices", "История цен",
     "d.state = 'posted' AND d.dtype IN ('supply', 'purchase', 'revaluation')"},
};

const HistoryKind& kindOf(std::string_view kind) {
  for (const HistoryKind& k : kKinds) {
    if (kind == k.kind) return k;
  }
  return kKinds[2];
}

// A document line that carries the item.
struct HistoryRow {
  int64_t ID = 0;  // the document's
  int64_t Number = 0;
  std::string Date;
  std::string Type;
  std::string State;
  std::string Person;
  int64_t Qty = 0;
  int64_t Purchase = 0;
  int64_t Retail = 0;
  int64_t Sum = 0;
};
TPL_FIELDS(HistoryRow, ID, Number, Date, Type, State, Person, Qty, Purchase, Retail, Sum)

struct HistoryPage {
  Goods G;
  std::string_view Kind;
  std::vector<HistoryRow> Rows;
  bool SeeP = false;
  std::string Ret;
};
TPL_FIELDS(HistoryPage, G, Kind, Rows, SeeP, Ret)

}  // namespace

void goodsHistory(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t id = atoi64(req.param("id"));
  auto g = tenantGoods(app.db, u.TenantID, id);
  if (!g) return app.fail(res, req, "товары", Error::notFound(kGoodsNotFound));
  const HistoryKind& kind = kindOf(req.query("kind"));

  HistoryPage page;
  // A failing query leaves the table empty; the page still shows the item.
  Status read = app.db.each(
      std::string("SELECT d.id, d.number, d.ddate, d.dtype, d.state, COALESCE(p.short_name, ''), "
                  "l.qty, l.purchase, l.retail "
                  "FROM document_lines l JOIN documents d ON d.id = l.doc_id "
                  "LEFT JOIN persons p ON p.id = d.person_id "
                  "WHERE l.goods_id = ? AND d.tenant_id = ? AND ") +
          kind.where + " ORDER BY d.ddate DESC, d.id DESC LIMIT " + std::to_string(kHistoryLimit),
      {id, u.TenantID}, [&](const db::Row& r) {
        const int64_t qty = r.i(6), retail = r.i(8);
        __int128 sum = static_cast<__int128>(qty) * retail / 1000;
        sum = std::clamp<__int128>(sum, INT64_MIN, INT64_MAX);
        page.Rows.push_back({r.i(0), r.i(1), r.s(2), r.s(3), r.s(4), r.s(5), qty, r.i(7), retail,
                             static_cast<int64_t>(sum)});
        return true;
      });
  if (!read) logLine("история товара", id, read.error());

  std::string ret = req.query("ret");
  page.G = std::move(*g);
  page.Kind = kind.kind;
  page.SeeP = u.Can("see_purchase");
  page.Ret = safeTarget(ret) ? std::move(ret) : "/goods";
  app.render(res, req, "goods_history.html", page, {.Title = kind.title, .Section = "refs"});
}
