// The reports on how goods moved: goods movement over a period, minimum
// stock and need, and goods without movement. Only posted documents count:
//   incoming  "supply", "purchase", "return"
//   outgoing  "sale", "writeoff"
// Every other type (inventory, revaluation, pack, sample) is no movement;
// an inventory moves stock through the write-off and supply it posts, and
// those count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/app.h"
#include "reports/period.h"

struct moveRow {
  int64_t ID = 0;
  std::string Name;
  std::string Label;
  std::string Category;
  int64_t Start = 0;  // thousandths
  int64_t In = 0;
  int64_t Out = 0;
  int64_t End = 0;
  int64_t InSum = 0;  // purchase × qty of the incoming lines, kopecks
  int64_t OutSum = 0;  // retail × qty of the outgoing lines
};
TPL_FIELDS(moveRow, ID, Name, Label, Category, Start, In, Out, End, InSum, OutSum)

struct moveLine {
  int64_t DocID = 0;
  int64_t Number = 0;
  std::string Type;
  std::string Date;
  std::string Person;
  int64_t Qty = 0;
  int64_t Purchase = 0;
  int64_t Retail = 0;
  bool In = false;
};
TPL_FIELDS(moveLine, DocID, Number, Type, Date, Person, Qty, Purchase, Retail, In)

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

// The pages: goods movement (movement.html; Lines for one goods item),
// minimum stock and need (need.html), goods without movement (stale.html).
struct movementPage {
  period P;
  std::string Q;
  int64_t GoodsID = 0;
  std::string GoodsName;
  std::vector<moveRow> List;
  moveRow Tot;
  std::vector<moveLine> Lines;
};
TPL_FIELDS(movementPage, P, Q, GoodsID, GoodsName, List, Tot, Lines)

struct needPage {
  period P;
  std::vector<needRow> Min;
  std::vector<needRow> Need;
};
TPL_FIELDS(needPage, P, Min, Need)

struct stalePage {
  int64_t Days = 0;
  std::vector<staleRow> List;
  staleRow Tot;
};
TPL_FIELDS(stalePage, Days, List, Tot)

inline constexpr const char* kTitleMovement = "Движение товара";
inline constexpr const char* kTitleNeed = "Минимальные остатки и потребность";
inline constexpr const char* kTitleStale = "Товар без движения";

void movementReport(App& app, Req& req, Res& res);  // GET /reports/movement
void needReport(App& app, Req& req, Res& res);      // GET /reports/need
void staleReport(App& app, Req& req, Res& res);     // GET /reports/stale
