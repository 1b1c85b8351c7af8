// The cash report: closed shifts with their closing cash, or the deposits
// and withdrawals of a period.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/app.h"
#include "reports/period.h"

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
TPL_FIELDS(cashRepRow, N, No, Open, Close, Comment, Date, Sum, In, Out)

// A report type as the type select reads it.
struct CashRepType {
  std::string_view Key;
  std::string_view Name;
};
TPL_FIELDS(CashRepType, Key, Name)
inline constexpr std::array<CashRepType, 4> kCashReportTypes{{
    {"total", "Итоговые суммы по кассе"},
    {"in", "Внесение денег"},
    {"out", "Изъятие денег"},
    {"io", "Внесение/изъятие денег"},
}};

// The cash report's page (cash_report.html).
struct CashReportPage {
  period P;
  std::string Period;
  std::span<const PeriodPreset> Periods = periodPresetList();
  std::string Type;  // "total", "in", "out" or "io"
  std::string TypeName;
  std::span<const CashRepType> Types = kCashReportTypes;
  bool Run = false;
  std::string Desk;
  std::vector<cashRepRow> List;
  cashRepRow Tot;
};
TPL_FIELDS(CashReportPage, P, Period, Periods, Type, TypeName, Types, Run, Desk, List, Tot)

inline constexpr const char* kTitleCashReport = "Отчёт по кассе";

void cashReport(App& app, Req& req, Res& res);  // GET /reports/cash
