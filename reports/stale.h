// The report of goods without movement (stale.html): the goods in stock,
// oldest last receipt first, with the days since it and their last sale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/db.h"
#include "core/money.h"
#include "core/row_source.h"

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

// A row of the report's statement as the page lists it, or left out when
// it moved after the cutoff date; the rows listed so far summed.
struct StaleFold {
  std::string cutoff;
  WideSum qty, price, purchase;
  bool operator()(const db::Row& r, staleRow& s);
};

struct StalePage {
  int64_t Days = 0;
  RowSource<staleRow, StaleFold> List;
  // The sums of the listed rows: of all of them once the page has shown them.
  staleRow Tot() const;
};
TPL_FIELDS(StalePage, Days, List, Tot)

// The report's statement and its arguments: the tenant's goods in stock,
// oldest last receipt first, as many as the report reads.
struct StaleQuery {
  std::string_view sql;
  std::vector<db::Arg> args;
};
StaleQuery staleStatement(int64_t tenantID);

inline constexpr const char* kTitleStale = "Товар без движения";

void staleReport(App& app, Req& req, Res& res);  // GET /reports/stale
