// The goods list page's record (GET /goods): what it shows beside the frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/categories.h"
#include "catalogue/goods.h"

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
