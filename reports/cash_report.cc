#include "reports/cash_report.h"

#include <algorithm>

#include "core/log.h"
#include "core/units.h"
#include "documents/cash.h"
#include "reports/columns.h"
#include "reports/period.h"

namespace {

constexpr const char* kOpCashReport = "отчёт по кассе";
constexpr const char* kDefaultDesk = "Основная касса";

std::string typeOf(const Req& req) {
  std::string t = req.query("type");
  return t == "in" || t == "out" || t == "io" ? t : "total";
}

Status readShifts(App& app, int64_t tenantID, const period& p, std::vector<cashRepRow>& out) {
  std::vector<std::pair<cashRepRow, size_t>> rows;
  TRY(app.db.each(shiftSelect(" WHERE s.tenant_id = ? AND coalesce(s.closed_at, '') <> '' "
                              "AND substr(s.opened_at, 1, 10) >= ? "
                              "AND substr(s.opened_at, 1, 10) <= ? "
                              "ORDER BY s.opened_at DESC, s.id DESC"),
                  {tenantID, p.From, p.To}, [&](const db::Row& r) {
                    auto s = scanShift(r);
                    if (!s) {
                      logLine("отчёт по кассе: смена пропущена:", s.error());
                      return true;
                    }
                    cashRepRow row;
                    row.No = s->No();
                    row.Open = dtShort(s->OpenedAt);
                    row.Close = dtShort(s->ClosedAt);
                    row.Sum = s->CashEnd;
                    row.Comment = s->Comment;
                    out.push_back(std::move(row));
                    return true;
                  }));
  std::stable_sort(out.begin(), out.end(),
                   [](const cashRepRow& a, const cashRepRow& b) { return a.No > b.No; });
  return {};
}

Status readOps(App& app, int64_t tenantID, const period& p, const std::string& type,
               std::vector<cashRepRow>& out, cashRepRow& tot) {
  std::string sql =
      "SELECT substr(created_at, 1, 10), coalesce(comment, ''), sum FROM payments "
      "WHERE doc_id IS NULL AND tenant_id = ? AND kind IN ('cash_in', 'cash_out') "
      "AND substr(created_at, 1, 10) >= ? AND substr(created_at, 1, 10) <= ?";
  if (type == "in") sql += " AND sum > 0";
  if (type == "out") sql += " AND sum < 0";
  sql += " ORDER BY id";
  WideSum in, outSum, sum;
  Status st = app.db.each(sql, {tenantID, p.From, p.To}, [&](const db::Row& r) {
    cashRepRow row;
    row.N = static_cast<int64_t>(out.size()) + 1;
    row.Date = r.s(0);
    row.Comment = r.s(1);
    row.Sum = r.i(2);
    if (row.Sum > 0) {
      row.In = row.Sum;
    } else {
      row.Out = row.Sum;
    }
    in += row.In;
    outSum += row.Out;
    sum += row.Sum;
    out.push_back(std::move(row));
    return true;
  });
  tot.In = in.value();
  tot.Out = outSum.value();
  tot.Sum = sum.value();
  return st;
}

}  // namespace

void cashReport(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const KeyedPeriod kp = opPeriod(req, "month");
  CashReportPage page;
  page.P = kp.P;
  page.Period = kp.Key;
  page.Type = typeOf(req);
  page.Run = !req.query("run").empty();
  for (const CashRepType& t : kCashReportTypes) {
    if (page.Type == t.Key) page.TypeName = t.Name;
  }
  page.Desk = app.setting(u.TenantID, "cash_desk_name", kDefaultDesk);
  if (page.Run) {
    Status st = page.Type == "total" ? readShifts(app, u.TenantID, kp.P, page.List)
                                     : readOps(app, u.TenantID, kp.P, page.Type, page.List, page.Tot);
    if (!st) return app.fail(res, req, kOpCashReport, st.err());
  }
  app.stream(res, req, "cash_report.html", std::move(page),
             {.Title = kTitleCashReport, .Section = "reports"});
}
