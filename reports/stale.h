// The report of goods without movement (stale.html): the goods in stock,
// oldest last receipt first, with the days since it and their last sale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/app.h"

struct staleRow {
  int64_t ID = 0;
  std::string Name;
  std::string Label;
  std::string Category;
  int64_t Qty = 0;
  int64_t Price = 0;
  int64_t Purchase = 0;
  std::string LastIn;
  std::string LastSale;  // "" when never sold
  int64_t Days = 0;
};
TPL_FIELDS(staleRow, ID, Name, Label, Category, Qty, Price, Purchase, LastIn, LastSale, Days)

struct stalePage {
  int64_t Days = 0;
  std::vector<staleRow> List;
  staleRow Tot;
};
TPL_FIELDS(stalePage, Days, List, Tot)

inline constexpr const char* kTitleStale = "Товар без движения";

void staleReport(App& app, Req& req, Res& res);  // GET /reports/stale
