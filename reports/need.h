// The report of minimum stock and need (need.html): the goods with a
// minimum stock, and those the period's sales say are needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/db.h"
#include "core/row_source.h"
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

// A row of needMinQuery or needSoldQuery as its list shows it, or left out.
struct NeedFold {
  bool sold = false;  // the rows are needSoldQuery's
  bool operator()(const db::Row& r, needRow& n);
};

struct NeedPage {
  period P;
  RowSource<needRow, NeedFold> Min;
  RowSource<needRow, NeedFold> Need;
};
TPL_FIELDS(NeedPage, P, Min, Need)

// The goods at or below their minimum stock, by category and name; ?1 the tenant.
extern const char* const kNeedMinQuery;
// The goods the period's sales (?1 from, ?2 to) say are needed, most needed
// first; ?3 the tenant.
extern const char* const kNeedSoldQuery;

inline constexpr const char* kTitleNeed = "Минимальные остатки и потребность";

void needReport(App& app, Req& req, Res& res);  // GET /reports/need
