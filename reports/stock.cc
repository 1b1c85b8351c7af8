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
constexpr const char* kNoCategory = "Без категории";
constexpr const char* kDefaultShop = "Мой магазин";

// Goods that count as stock on the stock page.
constexpr const char* kInStock = "g.qty > 0 AND coalesce(g.service, 0) = 0";

// The category choice and the print header the two lists share.
goodsListPage listFrame(App& app, Req& req, const User& u, int64_t cat) {
  goodsListPage page;
  page.Cat = cat;
  if (auto cats = categories(app.db, u.TenantID)) {
    page.Cats.reserve(cats->size());
    for (Category& c : *cats) page.Cats.push_back({c.ID, std::move(c.Path)});
  }
  page.Print = req.query("print") == "1";
  page.Shop = app.setting(u.TenantID, "shop_name", kDefaultShop);
  page.Date = ruDate(today());
  return page;
}

const tpl::Fields& goodsFields() {
  static const tpl::Fields fields{
      tpl::field<&Goods::ID>("ID"),
      tpl::field<&Goods::Name>("Name"),
      tpl::field<&Goods::LabelText>("LabelText"),
      tpl::field<&Goods::Category>("Category"),
      tpl::field<&Goods::Qty>("Qty"),
      tpl::field<&Goods::Price>("Price"),
      tpl::field<&Goods::Purchase>("Purchase"),
  };
  return fields;
}

}  // namespace

tpl::Val reportGoods(const std::vector<Goods>& list) {
  using List = std::vector<Goods>;
  static constexpr tpl::ListOps ops{
      [](const void* l) { return static_cast<const List*>(l)->size(); },
      [](const void* l, size_t i) {
        return tpl::Val::record(&(*static_cast<const List*>(l))[i], goodsFields());
      }};
  return tpl::Val::list(&list, ops);
}

namespace {

// Both read the figures the goods triggers keep per category (goods_totals)
// rather than the goods: a row per category of the shop, whatever its
// number of goods. A figure that went past the int64 range (a price times
// a quantity, or their sum) has turned real and cannot be taken back
// exactly when the item leaves; a shop with one is summed over its goods,
// as the kept figures stand in for.
constexpr const char* kInexact =
    "max(typeof(t.qty) = 'real' OR typeof(t.retail) = 'real' OR typeof(t.purchase) = 'real')";
const std::string kKeptByCategory =
    std::string("SELECT coalesce(c.name, ?) AS cname, sum(t.items), total(t.qty), total(t.retail), "
                "total(t.purchase), ") + kInexact +
    " FROM goods_totals t LEFT JOIN categories c ON c.id = t.category_id "
    "WHERE t.tenant_id = ? AND t.items > 0 GROUP BY cname ORDER BY 4 DESC, cname";
constexpr const char* kSummedByCategory =
    "SELECT coalesce(c.name, ?) AS cname, count(*), total(g.qty), total(g.price * g.qty / 1000), "
    "total(g.purchase * g.qty / 1000), 0 "
    "FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
    "WHERE g.tenant_id = ? AND g.deleted = 0 AND g.qty > 0 AND coalesce(g.service, 0) = 0 "
    "GROUP BY cname ORDER BY 4 DESC, cname";
const std::string kKeptTotals = std::string("SELECT total(t.retail), total(t.purchase), ") +
                                kInexact + " FROM goods_totals t WHERE t.tenant_id = ?";
constexpr const char* kSummedTotals =
    "SELECT total(price * qty / 1000), total(purchase * qty / 1000), 0 "
    "FROM goods g WHERE tenant_id = ? AND deleted = 0 AND g.qty > 0 AND coalesce(g.service, 0) = 0";

}  // namespace

std::vector<stockCat> stockByCategory(db::Execer& ex, int64_t tenantID) {
  std::vector<stockCat> out;
  bool inexact = false;
  auto read = [&](std::string_view sql) {
    out.clear();
    return ex.each(sql, {kNoCategory, tenantID}, [&](const db::Row& r) {
      out.push_back({r.s(0), r.i(1), r.i(2), r.i(3), r.i(4)});
      inexact = inexact || r.i(5) != 0;
      return true;
    });
  };
  Status st = read(kKeptByCategory);
  if (st && inexact) st = read(kSummedByCategory);
  if (!st) {
    logLine("остатки по категориям:", st.error());
    return {};
  }
  return out;
}

Result<stockSums> stockTotals(db::Execer& ex, int64_t tenantID) {
  auto row = TRY(ex.queryRow(kKeptTotals, {tenantID}));
  if (row && row->i(2) != 0) row = TRY(ex.queryRow(kSummedTotals, {tenantID}));
  if (!row) return stockSums{};
  return stockSums{row->i(0), row->i(1)};
}

Result<std::vector<listedGoods>> goodsAll(db::Execer& ex, int64_t tenantID, int64_t category,
                                          std::string_view extra, db::Args args) {
  std::string sql =
      "SELECT g.id, g.name, g.label_text, c.name, g.condition, w.name, g.barcode, g.qty, g.price, "
      "g.service FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
      "LEFT JOIN warranties w ON w.id = g.warranty_id WHERE g.tenant_id = ? AND g.deleted = 0";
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
  std::vector<listedGoods> out;
  TRY(ex.each(sql, params, [&](const db::Row& r) {
    listedGoods g{r.i(0), r.s(1), r.s(2), r.s(3), r.s(4), r.s(5), r.s(6), r.i(7), r.i(8),
                  !r.null(9) && r.i(9) == 1};
    if (g.Condition.empty()) g.Condition = "used";
    out.push_back(std::move(g));
    return true;
  }));
  return out;
}

Result<std::vector<Goods>> stockGoods(db::Execer& ex, int64_t tenantID) {
  return goodsQueryOpt(ex, tenantID, GoodsDeleted::Hide, kInStock);
}

void stock(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  auto list = stockGoods(app.db, u.TenantID);
  if (!list) return app.fail(res, req, kOpStock, list.err());

  stockPage page;
  page.Rows = std::move(*list);
  if (auto totals = stockTotals(app.db, u.TenantID)) {
    page.SumRetail = totals->Retail;
    page.SumPurchase = totals->Purchase;
  } else {
    logLine("остатки: итоги:", totals.error());
  }
  page.Cats = stockByCategory(app.db, u.TenantID);
  app.stream(res, req, "stock.html", std::move(page), {.Title = kTitleStock});
}

void priceList(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t cat = atoi64(req.query("cat"));
  const bool all = req.query("all") == "1";
  auto list = goodsAll(app.db, u.TenantID, cat, all ? "" : "g.qty > 0");
  if (!list) return app.fail(res, req, kOpPriceList, list.err());
  goodsListPage page = listFrame(app, req, u, cat);
  page.All = all;
  page.List = std::move(*list);
  app.stream(res, req, "pricelist.html", std::move(page),
             {.Title = kTitlePriceList, .Section = "reports"});
}

void inventoryList(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t cat = atoi64(req.query("cat"));
  auto list = goodsAll(app.db, u.TenantID, cat, "g.qty <> 0");
  if (!list) return app.fail(res, req, kOpInvList, list.err());
  goodsListPage page = listFrame(app, req, u, cat);
  for (const listedGoods& g : *list) page.SumQty += g.Qty;
  page.List = std::move(*list);
  app.stream(res, req, "invlist.html", std::move(page),
             {.Title = kTitleInvList, .Section = "reports"});
}
