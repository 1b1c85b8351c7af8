// The opening stock an import brings: one posted supply with its lines, a
// lot per line and the goods quantities raised, written once per source.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/db.h"
#include "core/result.h"
#include "import/log.h"

struct StockLine {
  int64_t GoodsID = 0;
  int64_t Qty = 0;       // thousandths
  int64_t Purchase = 0;  // kopecks per unit
  int64_t Retail = 0;
};

// Writes "Остатки из <source>" ("КЛАВОР" or "Excel") at the point
// app.point inside the import's transaction `tx`. While such a supply of the
// tenant stays posted, or when no line has a quantity above 0, nothing is
// written and the log says why. The first failed write is the error.
Status stockDocument(App& app, db::Execer& tx, int64_t tenantID, int64_t userID,
                     std::string_view source, const std::vector<StockLine>& lines,
                     ImportLog& log);
