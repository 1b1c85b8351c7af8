// The figures of shifts as the payments' triggers keep them (shift_totals,
// core/schema.cc): the list of shifts and the home page read one row per
// shift instead of summing every payment of it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/app.h"
#include "core/tpl/value.h"
#include "documents/cash.h"

// The part of a shift's totals (ShiftTotals, totalsOf) that the list of
// shifts and the home page show; kopecks.
struct ShiftFigures {
  int64_t Sales = 0;
  int64_t SaleCash = 0;
  int64_t SaleCard = 0;
  int64_t PurchCash = 0;  // positive
  int64_t In = 0;
  int64_t Out = 0;  // positive
  int64_t Cash = 0;  // the opening cash and the cash payments
};
TPL_FIELDS(ShiftFigures, Sales, SaleCash, SaleCard, PurchCash, In, Out, Cash)

// The figures of each shift, in the order given, as totalsOf counts them
// from its payments. A shift whose kept figures are inexact (past the
// int64 range) is counted over its payments.
Result<std::vector<ShiftFigures>> shiftFigures(App& app, const std::vector<Shift>& shifts);
