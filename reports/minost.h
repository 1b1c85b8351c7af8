// The minimum stock report: goods whose stock is at or below a quantity
// (or their own minimum stock), with what lies reserved in draft sales and
// write-offs, and optionally what was sold in a period.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/db.h"
#include "core/money.h"
#include "core/row_source.h"
#include "reports/period.h"

struct minRow {
  int64_t N = 0;
  int64_t ID = 0;
  std::string Code;
  std::string Article;
  std::string Name;
  int64_t Sold = 0;      // sales minus returns of the period; 0 unless used
  int64_t MinStock = 0;
  int64_t Amount = 0;    // quantity minus reserved; 0 without history
  int64_t Purchase = 0;  // 0 without history
  int64_t Price = 0;
  int64_t PurchSum = 0;
  int64_t RetSum = 0;
};
TPL_FIELDS(minRow, N, ID, Code, Article, Name, Sold, MinStock, Amount, Purchase, Price, PurchSum,
           RetSum)

// Switches of the report.
struct MinostOptions {
  int64_t Threshold = 0;  // thousandths
  bool UsePeriod = false;
  bool OwnMinimum = false;  // "spr": a positive min_stock replaces the threshold
  bool WithReserve = false;  // "resv": compare the whole quantity
};

// A row of the report's statement as the page lists it, or left out; the
// rows listed so far numbered and summed.
struct MinostFold {
  MinostOptions o;
  int64_t listed = 0;
  WideSum purchSum, retSum;
  bool operator()(const db::Row& r, minRow& m);
};

// The minimum stock report's page (minost.html).
struct MinostPage {
  period P;
  std::string Period;
  std::span<const PeriodPreset> Periods = periodPresetList();
  bool UsePer = false;
  bool Spr = false;
  bool Resv = false;
  std::string Min;  // the threshold as typed, "0" when empty
  bool SP = false;
  bool Run = false;
  RowSource<minRow, MinostFold> List;
  // The sums of the listed rows: of all of them once the page has shown them.
  minRow Tot() const;
};
TPL_FIELDS(MinostPage, P, Period, Periods, UsePer, Spr, Resv, Min, SP, Run, List, Tot)

inline constexpr const char* kTitleMinost = "Минимальные остатки";

// One goods item as read: its figures and whether it has any history.
struct MinostGoods {
  int64_t Qty = 0;
  int64_t MinStock = 0;
  int64_t Reserved = 0;
  bool History = false;
};
// Whether the item is listed, and the stock shown for it.
bool minostListed(const MinostGoods& g, const MinostOptions& o);

void minostReport(App& app, Req& req, Res& res);  // GET /reports/minost
