// The goods list page's record (GET /goods): what it shows beside the frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/categories.h"
#include "catalogue/goods.h"
#include "catalogue/search_index.h"
#include "core/app.h"
#include "core/db.h"

// The goods list's search: the tenant's goods whose name the fuzzy search
// finds or whose barcode or article holds the query, that meet
// `conditions` (on g, joined with AND, "?" bound from `args`), at most
// kGoodsListLimit of them by name, then by falling score (fzSortGoods). An
// empty query selects by the conditions alone. Non-empty `groups` (a group
// and its subgroups) keeps only their goods. The goods index narrows what
// is read and never what is found: Ignore is for comparing.
enum class SearchIndex { Use, Ignore };
Result<std::vector<Goods>> goodsSearch(db::DB& db, int64_t tenantID, GoodsDeleted deleted, std::string_view query,
                                       std::string_view conditions, const std::vector<db::Arg>& args,
                                       SearchIndex index = SearchIndex::Use, const SearchLimits& limits = {},
                                       const std::vector<int64_t>& groups = {});

// The same list without a search, of the goods of `groups` (a group and its
// subgroups): each group's first kGoodsListLimit by name, then the first of
// them all, so a large group's list reads what it shows, not every item of it.
Result<std::vector<Goods>> groupGoods(db::DB& db, int64_t tenantID, GoodsDeleted deleted,
                                      const std::vector<int64_t>& groups, std::string_view conditions,
                                      const std::vector<db::Arg>& args);

inline constexpr const char* kGoodsTitle = "Товары";
inline constexpr const char* kGoodsTab = "Справочник товаров";

// What the goods list shows beside the frame; the rows point into goods the
// handler holds.
struct GoodsPage {
  std::vector<GoodsRow> List;
  std::vector<Category> Cats;
  std::string Q;
  int64_t Cat = 0;
  std::string Cond;     // "new", "used" or "" as asked
  std::string InStock;  // "1" when asked for goods in stock
  bool Del = false;     // deleted goods listed too
  std::string Pick;     // the picking document's page, or ""
  std::string TreeBase, TreeQ;  // the group tree's links
  std::string Ret;              // where the row actions come back to
};
TPL_FIELDS(GoodsPage, List, Cats, Q, Cat, Cond, InStock, Del, Pick, TreeBase, TreeQ, Ret)

// Pages: "GET /goods", "POST /goods/{id}/toggle", "POST /goods/bulkdel".
void goodsList(App& app, Req& req, Res& res);
void goodsToggle(App& app, Req& req, Res& res);
void goodsBulkDel(App& app, Req& req, Res& res);
