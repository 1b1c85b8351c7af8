/*
 * Builds the stock page and the printable price and inventory lists. The stock page takes its
 * goods in stock, its totals and its per-category figures from separate reads; a failed totals or
 * category read is only logged, and the page still shows. The two lists build their statement in
 * goodsAll, frame it with listFrame and stream rows through ListedFold as the page renders, so no
 * full list is held.
 */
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
GoodsListPage listFrame(App& app, Req& req, const User& u, int64_t cat) {
  GoodsListPage page;
  page.Cat = cat;
  // A failed category read leaves the choice empty rather than failing the page.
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
  // The callbacks read the vector through the pointer handed to Val::list, so each goods record is
  // shown in place rather than copied.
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
// The first placeholder is the no-category name and the second the tenant; stockByCategory binds
// them in that order.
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
  // Clearing first keeps rows from the kept figures out of the result when the summed query runs
  // after them.
  auto read = [&](std::string_view sql) {
    out.clear();
    return ex.each(sql, {kNoCategory, tenantID}, [&](const db::Row& r) {
      out.push_back({r.s(0), r.i(1), r.i(2), r.i(3), r.i(4)});
      inexact = inexact || r.i(5) != 0;
      return true;
    });
  };
  Status st = read(kKeptByCategory);
  // One inexact category row is enough to reread the whole breakdown from the goods, so every row
  // comes from the same source.
  if (st && inexact) st = read(kSummedByCategory);
  if (!st) {
    logLine("остатки по категориям:", st.error());
    // An empty breakdown also stands for a failed read; the error only reaches the log.
    return {};
  }
  return out;
}

Result<StockSums> stockTotals(db::Execer& ex, int64_t tenantID) {
  auto row = TRY(ex.queryRow(kKeptTotals, {tenantID}));
  // Column 2 is the inexact flag; the summed query always returns 0 there, so at most two queries
  // run.
  if (row && row->i(2) != 0) row = TRY(ex.queryRow(kSummedTotals, {tenantID}));
  // No row at all gives zero retail and purchase sums.
  if (!row) return StockSums{};
  return StockSums{row->i(0), row->i(1)};
}

Result<GoodsListQuery> goodsAll(db::Execer& ex, int64_t tenantID, int64_t category,
                                std::string_view extra, db::Args args) {
  GoodsListQuery q;
  q.sql =
      "SELECT g.id, g.name, g.label_text, c.name, g.condition, w.name, g.barcode, g.qty, g.price, "
      "g.service FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
      "LEFT JOIN warranties w ON w.id = g.warranty_id WHERE g.tenant_id = ? AND g.deleted = 0";
  q.args.emplace_back(tenantID);
  if (!extra.empty()) {
    // The parentheses keep an OR inside `extra` from escaping the tenant and deleted conditions.
    // Its arguments follow the tenant id because its placeholders follow the tenant's.
    q.sql += " AND (";
    q.sql += extra;
    q.sql += ")";
    for (const db::Arg& a : args) q.args.push_back(a);
  }
  // A category filter covers the chosen category's whole subtree; its ids go as one JSON array
  // argument, e.g. [4,7,9], which json_each expands. A category of 0 or below applies no filter.
  if (category > 0) {
    auto ids = TRY(subtree(ex, tenantID, category));
    q.sql += " AND g.category_id IN (SELECT value FROM json_each(?))";
    q.args.emplace_back(json(ids).dump());
  }
  q.sql += " ORDER BY c.name, g.name, g.id";
  return q;
}

bool ListedFold::operator()(const db::Row& r, ListedGoods& g) {
  // The record is a batch's, filled again: its texts keep their room.
  g.ID = r.i(0);
  g.Name.assign(r.text(1));
  g.LabelText.assign(r.text(2));
  g.Category.assign(r.text(3));
  // A missing or empty condition is shown as "used".
  g.Condition.assign(r.null(4) || r.text(4).empty() ? std::string_view("used") : r.text(4));
  g.Warranty.assign(r.text(5));
  g.Barcode.assign(r.text(6));
  g.Qty = r.i(7);
  g.Price = r.i(8);
  // Only a stored 1 marks a service; NULL or any other value does not.
  g.Service = !r.null(9) && r.i(9) == 1;
  // The fold sums the quantity of every row read, for the list's total.
  qty += g.Qty;
  return true;
}

Result<std::vector<Goods>> stockGoods(db::Execer& ex, int64_t tenantID) {
  return goodsByName(ex, tenantID, GoodsDeleted::Hide, kInStock);
}

void stock(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  auto list = stockGoods(app.db, u.TenantID);
  if (!list) return app.fail(res, req, kOpStock, list.err());

  StockPage page;
  page.Rows = std::move(*list);
  // A failed totals read leaves both sums at 0 and the page still renders.
  if (auto totals = stockTotals(app.db, u.TenantID)) {
    page.SumRetail = totals->Retail;
    page.SumPurchase = totals->Purchase;
  } else {
    logLine("остатки: итоги:", totals.error());
  }
  page.Cats = stockByCategory(app.db, u.TenantID);
  app.stream(res, req, "stock.html", std::move(page), {.Title = kTitleStock});
}

namespace {

// A printable list of the goods goodsAll chooses, read as the page renders.
void goodsList(App& app, Req& req, Res& res, const char* op, const char* name, const char* title,
               std::string_view extra, bool all) {
  const User& u = *req.user();
  const int64_t cat = atoi64(req.query("cat"));
  auto q = goodsAll(app.db, u.TenantID, cat, extra);
  if (!q) return app.fail(res, req, op, q.err());
  GoodsListPage page = listFrame(app, req, u, cat);
  page.All = all;
  if (Status st = page.List.open(app.db, q->sql, std::move(q->args)); !st) {
    return app.fail(res, req, op, st.err());
  }
  app.stream(res, req, name, std::move(page), {.Title = title, .Section = "reports"});
}

}  // namespace

void priceList(App& app, Req& req, Res& res) {
  // With all=1 the price list also shows goods out of stock; otherwise only goods with a quantity
  // above 0.
  const bool all = req.query("all") == "1";
  goodsList(app, req, res, kOpPriceList, "pricelist.html", kTitlePriceList, all ? "" : "g.qty > 0", all);
}

void inventoryList(App& app, Req& req, Res& res) {
  // Any quantity but 0 is listed, so goods with a negative quantity also appear for counting.
  goodsList(app, req, res, kOpInvList, "invlist.html", kTitleInvList, "g.qty <> 0", false);
}
