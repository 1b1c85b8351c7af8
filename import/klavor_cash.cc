// Time and money after the goods and documents are in: legacy time stamps,
// the legacy cash shifts with their deposits and withdrawals, and the
// repair of documents brought by earlier imports.
//
// Invariants of the cash import:
//  (1) At most one imported shift is left open, and only when the point had
//      no open shift before.
//  (2) A shift brought before is never changed and its cash operations are
//      never written again; new shifts chain their opening cash from the
//      stored closing cash of the shift before them.
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "core/units.h"
#include "import/klavor_internal.h"
#include "import/klavor_sql.h"

namespace {

namespace sql = klavor_sql;

constexpr const char* kCashDone =
    "Касса КЛАВОР: смен загружено %d (всего в КЛАВОР %d), внесений и изъятий %d, оплат документов "
    "привязано к сменам %d.";
constexpr const char* kShiftFailed = "смена КЛАВОР %d";
constexpr const char* kRepaired =
    "Дочинено по базе КЛАВОР: услуг помечено %d, вид оплаты (долг/кредит) исправлен у %d "
    "документов, время документов — у %d, скидка строк — у %d.";
constexpr const char* kShiftsCounter = "смены кассы";
constexpr const char* kCashDeskKey = "cash_desk_name";
constexpr const char* kNoon = "12:00:00";

std::string numText(int64_t n) { return std::to_string(n); }
int64_t kopOf(const LegacyValue& v) { return v.scaled(2); }

std::string cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

}  // namespace

std::string klavorClock(std::string_view time) {
  std::string_view t = trimSpace(time);
  if (size_t dot = t.find('.'); dot != std::string_view::npos && dot > 0) t = t.substr(0, dot);
  if (t.size() < 8) return kNoon;
  return std::string(t.substr(0, 8));
}

std::string klavorStamp(std::string_view date, std::string_view time) {
  return std::string(trimSpace(date)) + " " + klavorClock(time);
}

std::string klavorStampUTC(std::string_view date, std::string_view time) {
  std::string local = klavorStamp(date, time);
  std::tm tm{};
  int y, mo, d, h, mi, s;
  char tail;
  if (std::sscanf(local.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
      6)
    return local;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;  // the zone's own rule for that day
  std::time_t at = std::mktime(&tm);
  if (at == static_cast<std::time_t>(-1)) return local;
  std::tm utc{};
  if (!gmtime_r(&at, &utc)) return local;
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc) == 0) return local;
  return buf;
}

std::string klavorCashStamp(std::string_view date, std::string_view time) {
  return cut(std::string(trimSpace(date)) + " " + std::string(trimSpace(time)), 19);
}

Status importKlavorCash(App& app, LegacyDB& legacy, db::Execer& tx, int64_t tenantID,
                        int64_t userID, const KlavorMap& users, ImportLog& log) {
  // The desk's name is a nicety: without it the import goes on.
  std::string desk;
  Status read = klavorRead(legacy, sql::kCashDesk, "TCASHDESK",
                           [&](const LegacyRow& r) { if (desk.empty()) desk = klavorText(r[0]); });
  if (!read) logLine("импорт КЛАВОР: касса не прочитана:", read.error());
  if (!desk.empty()) {
    if (Status st = setSetting(tx, tenantID, kCashDeskKey, desk); !st)
      logLine("импорт КЛАВОР: имя кассы не записано:", st.error());
  }

  struct Shift {
    int64_t id;
    std::string opened, closed;
    int64_t user;
    bool hasActual, hasCalc;
    int64_t actual, calc;
    std::string comment;
  };
  std::vector<Shift> shifts;
  TRY(klavorRead(legacy, sql::kShifts, "TSESSIONS", [&](const LegacyRow& r) {
    shifts.push_back({r[0].whole(), cut(klavorText(r[1]), 19), cut(klavorText(r[2]), 19),
                      r[3].whole(), !r[5].isNull(), !r[4].isNull(), kopOf(r[5]), kopOf(r[4]),
                      klavorText(r[6])});
  }));
  struct CashOp {
    std::string stamp;
    int64_t sum;
    std::string comment;
    int64_t user;
  };
  std::map<int64_t, std::vector<CashOp>> opsOf;
  TRY(klavorRead(legacy, sql::kCashPayments, "TPAYMENTS", [&](const LegacyRow& r) {
    opsOf[r[0].whole()].push_back({klavorCashStamp(klavorText(r[1]).substr(0, 10), klavorText(r[2])),
                                   kopOf(r[3]), klavorText(r[4]), r[5].whole()});
  }));

  int64_t open = TRY(tx.scalar(
      "SELECT count(*) FROM shifts WHERE tenant_id = ? AND point_id = ? AND closed_at IS NULL",
      {tenantID, app.point}));

  auto userOf = [&](int64_t legacyUser, int64_t fallback) {
    auto it = users.find(legacyUser);
    return it == users.end() ? fallback : it->second;
  };
  KlavorMap mapped;  // legacy shift → shifts.id
  int64_t cashStart = 0, loaded = 0, written = 0;
  static const std::vector<CashOp> kNone;
  for (const Shift& s : shifts) {
    int64_t user = userOf(s.user, userID);
    int64_t cashEnd = s.hasActual ? s.actual : s.hasCalc ? s.calc : 0;
    std::string uuid = "klavor-s-" + numText(s.id);
    auto there = TRY(tx.queryRow("SELECT id, cash_end FROM shifts WHERE tenant_id = ? AND uuid = ?",
                                 {tenantID, uuid}));
    if (there) {
      mapped[s.id] = there->i(0);
      cashStart = there->i(1);
      continue;
    }
    auto opsIt = opsOf.find(s.id);
    const std::vector<CashOp>& ops = opsIt == opsOf.end() ? kNone : opsIt->second;
    db::Arg closedAt(nullptr);
    if (!s.closed.empty()) {
      closedAt = s.closed;
    } else if (open == 0) {
      open = 1;  // this one goes on as the point's current shift
    } else {
      std::string last = s.opened;
      for (const CashOp& op : ops)
        if (op.stamp > last) last = op.stamp;
      closedAt = last;
    }
    std::string failed = fillFormat(kShiftFailed, {numText(s.id)});
    auto ins = tx.exec(
        "INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at, closed_at, cash_start, "
        "cash_end, closed_by, comment) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {uuid, tenantID, app.point, user, s.opened, closedAt, cashStart, cashEnd, user,
         s.comment});
    if (!ins) return ins.err().wrap(failed);
    int64_t shiftID = ins->lastInsertId;
    mapped[s.id] = shiftID;
    for (const CashOp& op : ops) {
      bool out = op.sum < 0;
      TRY(tx.exec(
          "INSERT INTO payments(tenant_id, doc_id, ptype, kind, sum, user_id, created_at, "
          "shift_id, comment) VALUES (?, NULL, ?, ?, ?, ?, ?, ?, ?)",
          {tenantID, out ? "out_cash" : "in_cash", out ? "cash_out" : "cash_in", op.sum,
           userOf(op.user, user), op.stamp, shiftID, op.comment}));
      ++written;
    }
    cashStart = cashEnd;
    ++loaded;
  }

  std::vector<std::pair<int64_t, int64_t>> docShifts;
  TRY(klavorRead(legacy, sql::kDocShifts, "TDOCUMTITLES", [&](const LegacyRow& r) {
    docShifts.emplace_back(r[0].whole(), r[1].whole());
  }));
  int64_t linked = 0;
  for (const auto& [doc, shift] : docShifts) {
    auto it = mapped.find(shift);
    if (it == mapped.end()) continue;
    auto r = tx.exec(
        "UPDATE payments SET shift_id = ? WHERE tenant_id = ? AND shift_id IS NULL AND doc_id = "
        "(SELECT id FROM documents WHERE tenant_id = ? AND uuid = ?)",
        {it->second, tenantID, tenantID, "klavor-d-" + numText(doc)});
    if (r) linked += r->changes;
  }

  log.add(kShiftsCounter, loaded);
  log.say(kCashDone, {numText(loaded), numText(static_cast<int64_t>(shifts.size())), numText(written),
                      numText(linked)});
  return {};
}

Status repairKlavor(LegacyDB& legacy, db::Execer& tx, int64_t tenantID, ImportLog& log) {
  std::vector<int64_t> services;
  TRY(klavorRead(legacy, sql::kServices, "TGOODS",
                 [&](const LegacyRow& r) { services.push_back(r[0].whole()); }));
  int64_t marked = 0;
  for (int64_t id : services) {
    auto r = tx.exec(
        "UPDATE goods SET service = 1 WHERE tenant_id = ? AND uuid = ? AND coalesce(service, 0) "
        "<> 1",
        {tenantID, "klavor-g-" + numText(id)});
    if (r) marked += r->changes;
  }

  struct Head {
    int64_t id, settlement;
    std::string date, time;
  };
  std::vector<Head> heads;
  TRY(klavorRead(legacy, sql::kRepairDocs, "TDOCUMTITLES", [&](const LegacyRow& r) {
    heads.push_back({r[0].whole(), r[1].whole(), klavorText(r[2]).substr(0, 10), klavorText(r[3])});
  }));
  KlavorMap found;  // legacy document → documents.id
  int64_t settled = 0, timed = 0;
  for (const Head& h : heads) {
    auto doc = tx.queryRow(
        "SELECT id, settlement, coalesce(posted_at, '') FROM documents WHERE tenant_id = ? AND "
        "uuid = ?",
        {tenantID, "klavor-d-" + numText(h.id)});
    if (!doc || !*doc) continue;
    int64_t id = (*doc)->i(0);
    found[h.id] = id;
    std::string was = (*doc)->s(1);
    std::string now = klavorSettlement(h.settlement);
    // The repair goes on past a failed correction; the log names it.
    auto repaired = [&](const Result<db::ExecResult>& r) {
      if (!r) logLine("импорт КЛАВОР: исправление документа", id, "не записано:", r.error());
      return r.ok();
    };
    if (!now.empty() && now != was) {
      bool ok = repaired(tx.exec("UPDATE documents SET settlement = ? WHERE id = ?", {now, id}));
      for (const char* dir : {"in_", "out_"})
        ok = repaired(tx.exec("UPDATE payments SET ptype = ? WHERE doc_id = ? AND ptype = ?",
                              {dir + now, id, dir + was})) && ok;
      if (ok) ++settled;
    }
    std::string stamp = klavorStampUTC(h.date, h.time);
    if (stamp != (*doc)->s(2)) {
      if (repaired(tx.exec("UPDATE documents SET posted_at = ?, created_at = ? WHERE id = ?",
                           {stamp, stamp, id})))
        ++timed;
    }
  }

  struct Line {
    int64_t doc, retail, diff;
  };
  std::vector<Line> lines;
  TRY(klavorRead(legacy, sql::kRepairLines, "TDOCUMCONTENT", [&](const LegacyRow& r) {
    lines.push_back({r[0].whole(), kopOf(r[1]), kopOf(r[2])});
  }));
  std::map<int64_t, int64_t> position;
  int64_t priced = 0;
  for (const Line& l : lines) {
    int64_t sort = ++position[l.doc];
    if (l.diff == 0) continue;
    auto doc = found.find(l.doc);
    if (doc == found.end()) continue;
    int64_t base = l.retail + l.diff;
    auto r = tx.exec(
        "UPDATE document_lines SET base_price = ? WHERE doc_id = ? AND sort = ? AND "
        "(base_price IS NULL OR base_price <> ?)",
        {base, doc->second, sort, base});
    if (r) priced += r->changes;
  }

  if (marked + settled + timed + priced > 0)
    log.say(kRepaired, {numText(marked), numText(settled), numText(timed), numText(priced)});
  return {};
}
