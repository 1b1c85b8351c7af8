// The stock page and the two printable goods lists (price list, inventory
// list). They only read; every page needs the right "reports".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/goods.h"
#include "core/app.h"
#include "core/db.h"
#include "core/result.h"

// One category of the stock page's summary.
struct stockCat {
  std::string Name;
  int64_t Items = 0;
  int64_t Qty = 0;
  int64_t SumRetail = 0;
  int64_t SumPurch = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(stockCat, Name, Items, Qty, SumRetail, SumPurch)

// Live goods in stock that are no services, by category name (goods
// without one under "Без категории"), the largest retail sum first; none
// when the query fails.
std::vector<stockCat> stockByCategory(db::Execer& ex, int64_t tenantID);

// The tenant's live goods with the caller's further conditions (`extra`,
// "?" placeholders, `args` bound after the tenant), within the subtree of
// `category` when it is above 0; by category name, then goods name; no limit.
Result<std::vector<Goods>> goodsAll(db::Execer& ex, int64_t tenantID, int64_t category,
                                    std::string_view extra = {}, db::Args args = {});

void stock(App& app, Req& req, Res& res);          // GET /stock
void priceList(App& app, Req& req, Res& res);      // GET /reports/pricelist
void inventoryList(App& app, Req& req, Res& res);  // GET /reports/invlist
