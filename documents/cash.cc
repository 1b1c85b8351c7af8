// The shift record, its reader and totals, and the helpers that find or open
// the current shift.
#include "documents/cash.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <ctime>
#include <set>

#include "core/log.h"
#include "core/units.h"
#include "documents/vocabulary.h"

namespace {

constexpr std::string_view kLegacyShiftPrefix = "klavor-s-";

bool startsWithKlavor(std::string_view login) {
  constexpr std::string_view kPrefix = "klavor";
  if (login.size() < kPrefix.size()) return false;
  for (size_t k = 0; k < kPrefix.size(); ++k) {
    char c = login[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[k]) return false;
  }
  return true;
}

}  // namespace

std::string shownLogin(std::string_view login) {
  if (!startsWithKlavor(login)) return std::string(login);
  // From the 8th character on: the legacy form is "klavor_" and the name.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(login.data(), static_cast<int32_t>(login.size())));
  int32_t from = s.moveIndex32(0, 7);
  icu::UnicodeString rest = s.tempSubString(from);
  rest.toUpper(icu::Locale::getRoot());
  std::string out;
  rest.toUTF8String(out);
  return out;
}

std::string shiftSelect(std::string_view tail) {
  std::string sql;
  sql.reserve(kShiftSelect.size() + tail.size());
  sql.append(kShiftSelect).append(tail);
  return sql;
}

int64_t Shift::No() const {
  if (UUID.starts_with(kLegacyShiftPrefix)) {
    int64_t n = atoi64(std::string_view(UUID).substr(kLegacyShiftPrefix.size()));
    if (n > 0) return n;
  }
  return ID;
}

Result<Shift> scanShift(const db::Row& row) {
  if (row.size() != 13) {
    return Error::internal("смена: ожидалось 13 столбцов, получено " + std::to_string(row.size()));
  }
  Shift s;
  s.ID = row.i(0);
  s.UUID = row.s(1);
  s.PointID = row.i(2);
  s.UserID = row.i(3);
  s.OpenedAt = row.s(4);
  s.ClosedAt = row.s(5);
  s.CashStart = row.i(6);
  s.CashEnd = row.i(7);
  s.ClosedBy = row.i(8);
  s.Comment = row.s(9);
  s.UserName = row.s(10);
  s.ClosedByName = row.s(11);
  s.UserLogin = shownLogin(row.text(12));
  s.Open = s.ClosedAt.empty();
  return s;
}

std::string nowStr() { return localTime("%Y-%m-%d %H:%M:%S"); }

int64_t pointOn(db::Execer& ex, const User& u) {
  if (u.PointID > 0) return u.PointID;
  auto first = ex.scalar("SELECT id FROM points WHERE tenant_id = ? ORDER BY id LIMIT 1",
                         {u.TenantID});
  if (!first) logLine("касса: точка:", first.error());
  return first && *first > 0 ? *first : 1;
}

int64_t pointOf(App& app, const User& u) { return pointOn(app.db, u); }

std::optional<Shift> openShift(App& app, int64_t tenantID, int64_t pointID) {
  auto row = app.db.queryRow(shiftSelect(" WHERE s.tenant_id = ? AND s.point_id = ? AND "
                                         "s.closed_at IS NULL ORDER BY s.id DESC LIMIT 1"),
                             {tenantID, pointID});
  if (!row) {
    logLine("касса: открытая смена:", row.error());
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  auto s = scanShift(**row);
  if (!s) {
    logLine("касса: открытая смена:", s.error());
    return std::nullopt;
  }
  return *s;
}

Result<int64_t> lastCashEnd(db::Execer& ex, int64_t tenantID, int64_t pointID) {
  // By id, the order shifts are written in: a point has one open shift at
  // a time, so the highest closed id is the last close. The closing stamp
  // is the wall clock's, which may have been set back in between.
  return ex.scalar(
      "SELECT COALESCE(cash_end, 0) FROM shifts "
      "WHERE tenant_id = ? AND point_id = ? AND closed_at IS NOT NULL "
      "ORDER BY id DESC LIMIT 1",
      {tenantID, pointID});
}

Result<int64_t> ensureShiftOn(db::Execer& tx, const User& u, int64_t pointID) {
  int64_t open = TRY(tx.scalar(
      "SELECT id FROM shifts WHERE tenant_id = ? AND point_id = ? AND closed_at IS NULL "
      "ORDER BY id DESC LIMIT 1",
      {u.TenantID, pointID}));
  if (open > 0) return open;
  // An unreadable last closing would open the drawer with a wrong balance,
  // so it fails the opening rather than starting from 0.
  int64_t cash = TRY(lastCashEnd(tx, u.TenantID, pointID));
  auto ins = TRY(tx.exec(
      "INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at, cash_start) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {TRY(newUUID()), u.TenantID, pointID, u.ID, nowStr(), cash}));
  db::audit(tx, u.TenantID, u.ID, "shift_open", std::to_string(ins.lastInsertId));
  return ins.lastInsertId;
}

int64_t ensureShift(App& app, const User& u) {
  const int64_t point = pointOf(app, u);
  // Shifts are never reopened, so an open one seen here is the answer and
  // the common case needs no write lock.
  if (auto s = openShift(app, u.TenantID, point)) return s->ID;

  auto id = db::inTx(app.db, [&](db::Tx& tx) { return ensureShiftOn(tx, u, point); });
  if (!id) {
    logLine("касса: открытие смены:", id.error());
    return 0;
  }
  return *id;
}

Result<int64_t> closeShiftAsBooked(db::Execer& tx, const User& u, int64_t pointID, std::string_view comment) {
  auto row = TRY(tx.queryRow(shiftSelect(" WHERE s.tenant_id = ? AND s.point_id = ? AND "
                                         "s.closed_at IS NULL ORDER BY s.id DESC LIMIT 1"),
                             {u.TenantID, pointID}));
  if (!row) return int64_t{0};
  const Shift s = TRY(scanShift(*row));
  const ShiftTotals t = totalsOf(s.CashStart, TRY(shiftOpsOn(tx, s.ID)));
  auto upd = TRY(tx.exec(
      "UPDATE shifts SET closed_at = ?, closed_by = ?, cash_end = ?, comment = ? WHERE id = ? AND closed_at IS NULL",
      {nowStr(), u.ID, t.Cash, comment, s.ID}));
  if (upd.changes != 1) return Error::internal("смена " + std::to_string(s.ID) + ": не закрыта");
  db::audit(tx, u.TenantID, u.ID, "shift_close", std::to_string(s.ID));
  db::logChange(tx, u.TenantID, "shifts", s.UUID, "close", {{"id", s.ID}, {"cash_end", t.Cash}});
  return s.ID;
}

Result<std::vector<CashOp>> shiftOpsOn(db::Execer& ex, int64_t shiftID) {
  std::vector<CashOp> ops;
  TRY(ex.each(
      "SELECT p.id, COALESCE(p.doc_id, 0), COALESCE(d.number, 0), p.sum, p.ptype, "
      "COALESCE(p.kind, 'doc'), COALESCE(p.comment, ''), COALESCE(p.created_at, ''), "
      "COALESCE(us.login, ''), COALESCE(us.name, ''), COALESCE(d.dtype, ''), "
      "COALESCE(pe.short_name, ''), COALESCE(d.settlement, '') "
      "FROM payments p LEFT JOIN documents d ON d.id = p.doc_id "
      "LEFT JOIN persons pe ON pe.id = d.person_id LEFT JOIN users us ON us.id = p.user_id "
      "WHERE p.shift_id = ? ORDER BY p.created_at, p.id",
      {shiftID}, [&](const db::Row& r) {
        CashOp o;
        o.ID = r.i(0);
        o.DocID = r.i(1);
        o.DocNumber = r.i(2);
        o.Sum = r.i(3);
        o.Type = r.s(4);
        o.Kind = r.s(5);
        o.Comment = r.s(6);
        o.At = r.s(7);
        o.User = r.text(8).empty() ? r.s(9) : shownLogin(r.text(8));
        o.DocType = r.s(10);
        o.DocPerson = r.s(11);
        o.Settl = r.s(12);
        ops.push_back(std::move(o));
        return true;
      }));
  return ops;
}

std::vector<CashOp> shiftOps(App& app, int64_t shiftID) {
  auto ops = shiftOpsOn(app.db, shiftID);
  if (!ops) {
    logLine("касса: операции смены", shiftID, ops.error());
    return {};
  }
  return std::move(*ops);
}

int64_t ShiftTotals::ReturnOther() const {
  return saturatedInt64(static_cast<__int128>(Returns) - ReturnCash - ReturnCard);
}

ShiftTotals totalsOf(int64_t cashStart, const std::vector<CashOp>& ops) {
  // Stored sums may be as large as an int64 holds: each total adds up wide
  // and saturates once, so no run of payments wraps it or flips its sign.
  WideSum saleCash, saleCard, saleTransfer, saleCredit, returns, returnCash, returnCard, purchCash, in, out,
      cash, card, sales, count, debt, debtRecv;
  std::set<int64_t> docs;
  for (const CashOp& o : ops) {
    const DocType type = docTypeOf(o.DocType);
    const bool inCash = o.Type == "in_cash" || o.Type == "out_cash";
    const bool byCard = o.Type == "in_card" || o.Type == "out_card";
    if (o.Kind == "cash_in") {
      in += o.Sum;
    } else if (o.Kind == "cash_out") {
      out -= o.Sum;
    } else if (type == DocType::Sale) {
      if (settlementOf(o.Settl) == SettlementKind::Debt && o.Type == "in_cash") {
        debtRecv += o.Sum;
      } else {
        sales += o.Sum;
        if (o.Type == "in_card") {
          saleCard += o.Sum;
        } else if (o.Type == "in_cash") {
          saleCash += o.Sum;
        } else if (o.Type == "in_debt") {
          debt += o.Sum;
        } else if (o.Type == "in_credit") {
          saleCredit += o.Sum;
        } else {
          saleTransfer += o.Sum;
        }
      }
    } else if (type == DocType::Return) {
      returns -= o.Sum;
      if (inCash) returnCash -= o.Sum;
      if (byCard) returnCard -= o.Sum;
    } else if (type == DocType::Purchase || type == DocType::Supply) {
      purchCash -= o.Sum;
    }
    if (o.DocID > 0) docs.insert(o.DocID);
    if (inCash) cash += o.Sum;
    if (byCard) card += o.Sum;
    count += o.Sum;
  }
  cash += cashStart;
  count += cashStart;
  ShiftTotals t;
  t.SaleCash = saleCash.value();
  t.SaleCard = saleCard.value();
  t.SaleTransfer = saleTransfer.value();
  t.SaleCredit = saleCredit.value();
  t.Returns = returns.value();
  t.ReturnCash = returnCash.value();
  t.ReturnCard = returnCard.value();
  t.PurchCash = purchCash.value();
  t.In = in.value();
  t.Out = out.value();
  t.Cash = cash.value();
  t.Card = card.value();
  t.Sales = sales.value();
  t.Count = count.value();
  t.Docs = static_cast<int64_t>(docs.size());
  t.Debt = debt.value();
  t.DebtRecv = debtRecv.value();
  return t;
}
