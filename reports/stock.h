// The stock page and the two printable goods lists (price list, inventory
// list). They only read; every page needs the right "reports".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/goods.h"
#include "core/app.h"
#include "core/db.h"
#include "core/money.h"
#include "core/result.h"
#include "core/row_source.h"

// One category of the stock page's summary.
struct stockCat {
  std::string Name;
  int64_t Items = 0;
  int64_t Qty = 0;
  int64_t SumRetail = 0;
  int64_t SumPurch = 0;
};
TPL_FIELDS(stockCat, Name, Items, Qty, SumRetail, SumPurch)

// Goods records as the stock page reads them (ID, Name, LabelText,
// Category, Qty, Price, Purchase), in place.
tpl::Val reportGoods(const std::vector<Goods>& list);

// The stock page (stock.html).
struct StockPage {
  std::vector<Goods> Rows;  // read as List
  int64_t SumRetail = 0;
  int64_t SumPurchase = 0;
  std::vector<stockCat> Cats;
  tpl::Val List() const { return reportGoods(Rows); }
};
TPL_FIELDS(StockPage, List, SumRetail, SumPurchase, Cats)

// A goods item of the two printable lists: what their pages show.
struct ListedGoods {
  int64_t ID = 0;
  std::string Name;
  std::string LabelText;
  std::string Category;   // "" without one
  std::string Condition;  // "new" or "used"; empty reads "used"
  std::string Warranty;
  std::string Barcode;
  int64_t Qty = 0;
  int64_t Price = 0;
  bool Service = false;
};
TPL_FIELDS(ListedGoods, ID, Name, LabelText, Category, Condition, Warranty, Barcode, Qty, Price,
           Service)

// A category of the lists' category choice.
struct CatChoice {
  int64_t ID = 0;
  std::string Path;
};
TPL_FIELDS(CatChoice, ID, Path)

// A row of GoodsListQuery as the lists show it, with the quantities so far.
struct ListedFold {
  WideSum qty;
  bool operator()(const db::Row& r, ListedGoods& g);
};

// The price list (pricelist.html) and the inventory list (invlist.html).
struct GoodsListPage {
  int64_t Cat = 0;
  std::vector<CatChoice> Cats;
  bool Print = false;  // the bare print page
  std::string Shop;
  std::string Date;
  bool All = false;    // the price list with goods out of stock
  RowSource<ListedGoods, ListedFold> List;
  // The inventory list's quantities: of the whole list, once it has been shown.
  int64_t SumQty() const { return List.fold().qty.value(); }
};
TPL_FIELDS(GoodsListPage, Cat, Cats, Print, Shop, Date, All, SumQty, List)

inline constexpr const char* kTitleStock = "Остатки";
inline constexpr const char* kTitlePriceList = "Прайс-лист";
inline constexpr const char* kTitleInvList = "Список для инвентаризации";

// The stock page's list: live goods in stock that are no services, the
// first of them by name (goodsByName).
Result<std::vector<Goods>> stockGoods(db::Execer& ex, int64_t tenantID);

// Live goods in stock that are no services, by category name (goods
// without one under "Без категории"), the largest retail sum first; none
// when the query fails.
std::vector<stockCat> stockByCategory(db::Execer& ex, int64_t tenantID);

// The same goods' sums over the whole shop: price × qty / 1000 and
// purchase × qty / 1000 per item, added up.
struct StockSums {
  int64_t Retail = 0;
  int64_t Purchase = 0;
};
Result<StockSums> stockTotals(db::Execer& ex, int64_t tenantID);

// The statement of the tenant's live goods with the caller's further
// conditions (`extra`, "?" placeholders, `args` bound after the tenant),
// within the subtree of `category` when it is above 0; by category name,
// then goods name; no limit. Only the columns the lists show are read, as
// ListedFold reads them.
struct GoodsListQuery {
  std::string sql;
  std::vector<db::Arg> args;
};
Result<GoodsListQuery> goodsAll(db::Execer& ex, int64_t tenantID, int64_t category,
                                std::string_view extra = {}, db::Args args = {});

void stock(App& app, Req& req, Res& res);          // GET /stock
void priceList(App& app, Req& req, Res& res);      // GET /reports/pricelist
void inventoryList(App& app, Req& req, Res& res);  // GET /reports/invlist
