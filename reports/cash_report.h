// The cash report: closed shifts with their closing cash, or the deposits
// and withdrawals of a period.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "core/app.h"

struct cashRepRow {
  int64_t N = 0;  // deposits and withdrawals only
  int64_t No = 0;  // the shift's number
  std::string Open;
  std::string Close;
  std::string Comment;
  std::string Date;  // of a payment
  int64_t Sum = 0;
  int64_t In = 0;
  int64_t Out = 0;  // negative
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(cashRepRow, N, No, Open, Close, Comment, Date, Sum, In, Out)

void cashReport(App& app, Req& req, Res& res);  // GET /reports/cash
