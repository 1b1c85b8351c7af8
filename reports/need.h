// The report of minimum stock and need (need.html): the goods with a
// minimum stock, and those the period's sales say are needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/app.h"
#include "reports/period.h"

struct needRow {
  int64_t ID = 0;
  std::string Name;
  std::string Label;
  std::string Category;
  int64_t Qty = 0;
  int64_t MinStock = 0;
  int64_t Sold = 0;
  int64_t Need = 0;
  int64_t Price = 0;
};
TPL_FIELDS(needRow, ID, Name, Label, Category, Qty, MinStock, Sold, Need, Price)

struct needPage {
  period P;
  std::vector<needRow> Min;
  std::vector<needRow> Need;
};
TPL_FIELDS(needPage, P, Min, Need)

inline constexpr const char* kTitleNeed = "Минимальные остатки и потребность";

void needReport(App& app, Req& req, Res& res);  // GET /reports/need
