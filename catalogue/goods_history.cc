// One goods item's price history, sales or reserve: the document lines that
// carry it, newest first.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <string>

#include "catalogue/goods.h"
#include "core/log.h"
#include "core/units.h"

using json = nlohmann::json;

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

}  // namespace

void goodsHistory(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t id = atoi64(req.param("id"));
  auto g = tenantGoods(app.db, u.TenantID, id);
  if (!g) return app.fail(res, req, "товары", Error::notFound(kGoodsNotFound));
  const HistoryKind& kind = kindOf(req.query("kind"));

  json rows = json::array();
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
        rows.push_back({{"ID", r.i(0)},
                        {"Number", r.i(1)},
                        {"Date", r.s(2)},
                        {"Type", r.s(3)},
                        {"State", r.s(4)},
                        {"Person", r.s(5)},
                        {"Qty", qty},
                        {"Purchase", r.i(7)},
                        {"Retail", retail},
                        {"Sum", static_cast<int64_t>(sum)}});
        return true;
      });
  if (!read) logLine("история товара", id, read.error());

  const std::string ret = req.query("ret");
  app.render(res, req, "goods_history.html",
             {{"Title", kind.title},
              {"Section", "refs"},
              {"G", *g},
              {"Kind", kind.kind},
              {"Rows", std::move(rows)},
              {"SeeP", u.Can("see_purchase")},
              {"Ret", safeTarget(ret) ? ret : "/goods"}});
}
