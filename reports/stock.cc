#include "reports/stock.h"

#include <ctime>

#include "catalogue/categories.h"
#include "core/log.h"
#include "core/units.h"

using json = nlohmann::json;

namespace {

constexpr const char* kOpStock = "остатки";
constexpr const char* kOpPriceList = "прайс-лист";
constexpr const char* kOpInvList = "список для инвентаризации";
constexpr const char* kTitleStock = "Остатки";
constexpr const char* kTitlePriceList = "Прайс-лист";
constexpr const char* kTitleInvList = "Список для инвентаризации";
constexpr const char* kNoCategory = "Без категории";
constexpr const char* kDefaultShop = "Мой магазин";

// Goods that count as stock on the stock page.
constexpr const char* kInStock = "g.qty > 0 AND coalesce(g.service, 0) = 0";

// The category choice and the print header the two lists share.
json listFrame(App& app, Req& req, const User& u, int64_t cat) {
  auto cats = categories(app.db, u.TenantID);
  return {{"Cat", cat},
          {"Cats", cats ? json(*cats) : json::array()},
          {"Print", req.query("print") == "1"},
          {"Shop", app.setting(u.TenantID, "shop_name", kDefaultShop)},
          {"Date", ruDate(today())}};
}

}  // namespace

std::vector<stockCat> stockByCategory(db::Execer& ex, int64_t tenantID) {
  std::vector<stockCat> out;
  Status st = ex.each(
      "SELECT coalesce(c.name, ?) AS cname, count(*), total(g.qty), total(g.price * g.qty / 1000), "
      "total(g.purchase * g.qty / 1000) "
      "FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
      "WHERE g.tenant_id = ? AND g.deleted = 0 AND g.qty > 0 AND coalesce(g.service, 0) = 0 "
      "GROUP BY cname ORDER BY 4 DESC, cname",
      {kNoCategory, tenantID}, [&](const db::Row& r) {
        out.push_back({r.s(0), r.i(1), r.i(2), r.i(3), r.i(4)});
        return true;
      });
  if (!st) {
    logLine("остатки по категориям:", st.error());
    return {};
  }
  return out;
}

Result<std::vector<Goods>> goodsAll(db::Execer& ex, int64_t tenantID, int64_t category,
                                    std::string_view extra, db::Args args) {
  std::string sql = std::string(kGoodsSelect) + " WHERE g.tenant_id = ? AND g.deleted = 0";
  std::vector<db::Arg> params{tenantID};
  if (!extra.empty()) {
    sql += " AND (";
    sql += extra;
    sql += ")";
    for (const db::Arg& a : args) params.push_back(a);
  }
  if (category > 0) {
    auto ids = TRY(subtree(ex, tenantID, category));
    sql += " AND g.category_id IN (SELECT value FROM json_each(?))";
    params.emplace_back(json(ids).dump());
  }
  sql += " ORDER BY c.name, g.name, g.id";
  std::vector<Goods> out;
  std::optional<Error> bad;
  TRY(ex.each(sql, params, [&](const db::Row& row) {
    auto g = scanGoods(row);
    if (!g) {
      bad = std::move(g).takeError();
      return false;
    }
    out.push_back(std::move(*g));
    return true;
  }));
  if (bad) return *bad;
  return out;
}

void stock(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  auto list = goodsQueryOpt(app.db, u.TenantID, GoodsDeleted::Hide, kInStock);
  if (!list) return app.fail(res, req, kOpStock, list.err());

  int64_t sumRetail = 0, sumPurchase = 0;
  auto totals = app.db.queryRow(
      "SELECT total(price * qty / 1000), total(purchase * qty / 1000) "
      "FROM goods g WHERE tenant_id = ? AND deleted = 0 AND " + std::string(kInStock),
      {u.TenantID});
  if (totals && *totals) {
    sumRetail = (*totals)->i(0);
    sumPurchase = (*totals)->i(1);
  } else if (!totals) {
    logLine("остатки: итоги:", totals.error());
  }
  app.render(res, req, "stock.html",
             {{"Title", kTitleStock},
              {"List", *list},
              {"SumRetail", sumRetail},
              {"SumPurchase", sumPurchase},
              {"Cats", stockByCategory(app.db, u.TenantID)}});
}

void priceList(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t cat = atoi64(req.query("cat"));
  const bool all = req.query("all") == "1";
  auto list = goodsAll(app.db, u.TenantID, cat, all ? "" : "g.qty > 0");
  if (!list) return app.fail(res, req, kOpPriceList, list.err());
  json data = listFrame(app, req, u, cat);
  data["Title"] = kTitlePriceList;
  data["Section"] = "reports";
  data["All"] = all;
  data["List"] = *list;
  app.render(res, req, "pricelist.html", std::move(data));
}

void inventoryList(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t cat = atoi64(req.query("cat"));
  auto list = goodsAll(app.db, u.TenantID, cat, "g.qty <> 0");
  if (!list) return app.fail(res, req, kOpInvList, list.err());
  int64_t sumQty = 0;
  for (const Goods& g : *list) sumQty += g.Qty;
  json data = listFrame(app, req, u, cat);
  data["Title"] = kTitleInvList;
  data["Section"] = "reports";
  data["List"] = *list;
  data["SumQty"] = sumQty;
  app.render(res, req, "invlist.html", std::move(data));
}
