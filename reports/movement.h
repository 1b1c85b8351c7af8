// The report of goods movement over a period, and the rule the reports on
// how goods moved share (reports/need.h, reports/stale.h). Only posted
// documents count:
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
#include "core/db.h"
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

// The page of goods movement (movement.html; Lines for one goods item).
struct MovementPage {
  period P;
  std::string Q;
  int64_t GoodsID = 0;
  std::string GoodsName;
  std::vector<moveRow> List;
  moveRow Tot;
  std::vector<moveLine> Lines;
};
TPL_FIELDS(MovementPage, P, Q, GoodsID, GoodsName, List, Tot, Lines)
inline constexpr const char* kTitleMovement = "Движение товара";

// The report's statement and its arguments: the goods shown (one item by
// id when `goodsID` is above 0, else those whose name, barcode or article
// `q` finds, all when it is empty) with their movement from `from` to `to`.
struct MovementQuery {
  std::string sql;
  std::vector<db::Arg> args;
};
MovementQuery movementStatement(int64_t tenantID, const std::string& from, const std::string& to, int64_t goodsID,
                                const std::string& q);

void movementReport(App& app, Req& req, Res& res);  // GET /reports/movement
