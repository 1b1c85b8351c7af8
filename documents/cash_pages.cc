// The cash desk pages: the desk with its current or a viewed shift, opening,
// deposits and withdrawals, closing, the list of shifts and one shift.
//
// A deposit's or withdrawal's register task runs inside its transaction,
// once the shift is found open there, and a closing's Z report inside the
// closing's, between its totals and its close: the register takes them in
// the order the books do, and no payment lands in a shift whose close has
// begun (the writer waits for the register, as it does for a posting's
// receipt). Each of these calls is written down before it goes out
// (documents/register_calls.h), so none is sent twice.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/fill_format.h"
#include "core/log.h"
#include "core/units.h"
#include "documents/cash.h"
#include "documents/fiscal.h"
#include "documents/register_calls.h"
#include "documents/shift_figures.h"

using json = nlohmann::json;

namespace {

constexpr const char* kCashPath = "/cash";

// Refusals, shown on the cash page.
constexpr const char* kAlreadyOpen = "Смена уже открыта";
constexpr const char* kNoSum = "Укажите сумму";
constexpr const char* kNotAccepted = "Касса не приняла ";
constexpr const char* kNotSent = "Касса не вызвана на ";
constexpr const char* kDepositWord = "внесение";
constexpr const char* kWithdrawalWord = "изъятие";
constexpr const char* kNoOpenShift = "Открытой смены нет";
constexpr const char* kZFailed = "Касса не закрыла смену (Z-отчёт): ";
constexpr const char* kShiftNotOpened = "Смена не открыта: ";
constexpr const char* kShiftChanged = "Смена закрылась, пока готовился Z-отчёт, — откройте кассу заново";
// The register took the money or printed the Z report, the books did not
// take it: the page says so, and how to go on.
constexpr const char* kCashPrintedNotBooked =
    "%s %s ₽ принято кассой, но не записано: %s. Не повторяйте его другой суммой: повторите ту же "
    "операцию, когда ошибка пройдёт, — она запишется без нового вызова кассы";
constexpr const char* kCashUnknown =
    "Касса не ответила, приняла ли она %s (%s), — оно не записано. Повторите ту же операцию, когда "
    "касса будет на связи, — программа сначала спросит её о нём";
constexpr const char* kZUnknown =
    "Касса не ответила, напечатан ли Z-отчёт (%s), — смена не закрыта. Повторите закрытие, когда касса "
    "будет на связи, — программа сначала спросит её об отчёте";
constexpr const char* kDepositName = "Внесение";
constexpr const char* kWithdrawalName = "Изъятие";
constexpr const char* kZPrintedNotClosed =
    "Z-отчёт напечатан, но смена %s не закрыта: %s. Не печатайте Z-отчёт заново: закройте смену ещё "
    "раз, когда ошибка пройдёт, — она закроется без нового отчёта";
constexpr const char* kDocCallUnfinished =
    "Смена не закрыта: чек по документу №%s ушёл в кассу, а документ не записан — сначала повторите "
    "его %s";
constexpr const char* kDocCallGoingOut =
    "Смена не закрыта: чек по документу №%s сейчас уходит в кассу — закройте смену, когда он запишется";
constexpr const char* kCashCallGoingOut =
    "Смена не закрыта: внесение или изъятие сейчас уходит в кассу — закройте смену, когда оно запишется";
constexpr const char* kCallsMeanwhile =
    "Смена не закрыта: пока готовился Z-отчёт, в кассу ушёл чек или внесение — закройте смену ещё раз";
// The register closed its own shift past 24 hours (the shift recovery's Z
// report) and opened the next: the books' shift closed with it.
constexpr const char* kRegisterClosedShift =
    "Касса закрыла свою смену старше 24 часов (Z-отчёт) и открыла новую; смена №%s закрыта вместе с "
    "ней, в кассе по учёту — как записано";
constexpr const char* kPostWord = "проведение";
constexpr const char* kCancelWord = "отмену";
// A closing difference; the typed comment follows.
constexpr const char* kDifference = "расхождение %s ₽ (по учёту %s). %s";

// Operation names of error pages.
constexpr const char* kOpCash = "касса";
constexpr const char* kOpShifts = "смены";
constexpr const char* kShiftMissing = "смена не найдена";

// Page titles.
constexpr const char* kTitleShifts = "Смены";
constexpr const char* kTitleShift = "Смена №";
// The menu section the cash pages stand in.
constexpr const char* kSectionDocs = "docs";

constexpr const char* kDefaultDesk = "Основная касса";
constexpr const char* kDefaultShop = "Мой магазин";

// The register's own "already closed" answer to a Z report is no failure.
constexpr const char* kClosedWord = "закрыт";

constexpr int kMaxShiftsListed = 200;

void refuse(Res& res, std::string_view message) {
  redirect(res, withField(kCashPath, "msg", message));
}

// One shift by the shift select and a condition; nothing when it is not
// there, or unreadable (logged).
std::optional<Shift> shiftWhere(App& app, std::string_view where, db::Args args) {
  auto row = app.db.queryRow(shiftSelect(where), std::move(args));
  if (!row) {
    logLine("касса: смена:", row.error());
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  auto s = scanShift(**row);
  if (!s) {
    logLine("касса: смена:", s.error());
    return std::nullopt;
  }
  return *s;
}

// The id of a neighbour shift (0 when none, or unreadable).
int64_t neighbour(App& app, std::string_view sql, db::Args args) {
  auto id = app.db.scalar(sql, std::move(args));
  if (!id) {
    logLine("касса: соседняя смена:", id.error());
    return 0;
  }
  return *id;
}

// A row of the list of shifts: the shift and its figures.
struct ShiftRow {
  const Shift* shift = nullptr;
  ShiftFigures T;
};
inline const tpl::Fields& tplFields(const ShiftRow*) {
  static const tpl::Fields f{tpl::field<&ShiftRow::T>("T"), tpl::embed<&ShiftRow::shift>()};
  return f;
}

struct ShiftsPage {
  std::vector<ShiftRow> List;
};
TPL_FIELDS(ShiftsPage, List)

// One shift on screen or printed (Print).
struct ShiftPage {
  Shift S;
  std::vector<CashOp> Ops;
  ShiftTotals T;
  bool Print = false;
  std::string Shop;
};
TPL_FIELDS(ShiftPage, S, Ops, T, Print, Shop)

}  // namespace

void cashPage(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t point = pointOf(app, u);
  std::optional<Shift> current = openShift(app, u.TenantID, point);

  std::optional<Shift> view;
  std::optional<Shift> focus = current;
  std::vector<CashOp> ops;
  ShiftTotals totals;
  if (int64_t asked = atoi64(req.query("shift")); asked > 0) {
    if (auto s = shiftWhere(app, " WHERE s.id = ? AND s.tenant_id = ? AND s.point_id = ?",
                            {asked, u.TenantID, point})) {
      if (!current || current->ID != s->ID) view = s;
      focus = s;
    }
  }
  if (view) {
    ops = shiftOps(app, view->ID);
    totals = totalsOf(view->CashStart, ops);
  } else if (current) {
    ops = shiftOps(app, current->ID);
    totals = totalsOf(current->CashStart, ops);
  }

  int64_t prev = 0, next = 0;
  if (!focus) {
    prev = neighbour(app,
                     "SELECT id FROM shifts WHERE tenant_id = ? AND point_id = ? "
                     "ORDER BY opened_at DESC, id DESC LIMIT 1",
                     {u.TenantID, point});
  } else {
    // By opening time, the id deciding between equal stamps.
    prev = neighbour(app,
                     "SELECT id FROM shifts WHERE tenant_id = ? AND point_id = ? "
                     "AND (opened_at < ? OR (opened_at = ? AND id < ?)) "
                     "ORDER BY opened_at DESC, id DESC LIMIT 1",
                     {u.TenantID, point, focus->OpenedAt, focus->OpenedAt, focus->ID});
    next = neighbour(app,
                     "SELECT id FROM shifts WHERE tenant_id = ? AND point_id = ? "
                     "AND (opened_at > ? OR (opened_at = ? AND id > ?)) "
                     "ORDER BY opened_at, id LIMIT 1",
                     {u.TenantID, point, focus->OpenedAt, focus->OpenedAt, focus->ID});
  }
  std::string startAt;
  if (prev > 0) {
    auto r = app.db.queryRow("SELECT COALESCE(closed_at, '') FROM shifts WHERE id = ?", {prev});
    if (r && *r) startAt = (*r)->s(0);
    if (!r) logLine("касса: конец прошлой смены:", r.error());
  }
  auto lastEnd = lastCashEnd(app.db, u.TenantID, point);
  if (!lastEnd) logLine("касса: остаток прошлой смены:", lastEnd.error());

  const bool hasCur = current && focus && focus->ID != current->ID;
  CashPage page{.S = std::move(current),
                .View = std::move(view),
                .F = std::move(focus),
                .Ops = std::move(ops),
                .T = totals,
                .Prev = prev,
                .Next = next,
                .HasCur = hasCur,
                .StartAt = std::move(startAt),
                .LastEnd = lastEnd ? *lastEnd : 0,
                .Desk = app.setting(u.TenantID, "cash_desk_name", kDefaultDesk),
                .Now = nowStr().substr(11, 5)};
  app.render(res, req, "cash.html", page,
             {.Title = kCashTitle, .Msg = req.query("msg"), .Section = kSectionDocs});
}

void cashOpen(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t point = pointOf(app, u);
  if (openShift(app, u.TenantID, point)) return refuse(res, kAlreadyOpen);
  const std::string typed(trimSpace(req.form("cash_start")));
  auto cashStart = parseMoneyChecked(typed);
  if (!cashStart) return refuse(res, cashStart.error());

  bool opening = false;  // past the check: a failure is the opening's
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    // Another request may have opened it since the check above.
    const int64_t open = TRY(tx.scalar(
        "SELECT id FROM shifts WHERE tenant_id = ? AND point_id = ? AND closed_at IS NULL LIMIT 1",
        {u.TenantID, point}));
    if (open > 0) return Error::conflict(kAlreadyOpen);
    opening = true;
    const int64_t id = TRY(ensureShiftOn(tx, u, point));
    if (!typed.empty()) TRY(tx.exec("UPDATE shifts SET cash_start = ? WHERE id = ?", {*cashStart, id}));
    return {};
  });
  if (st.is(ErrorKind::Conflict)) return refuse(res, st.error());
  if (!st && opening) {
    logLine("касса: открытие смены:", st.error());
    return refuse(res, kShiftNotOpened + st.error());
  }
  if (!st) return app.fail(res, req, kOpCash, st.err());
  redirect(res, kCashPath);
}

void cashOp(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  auto typed = parseMoneyChecked(req.form("sum"));
  if (!typed) return refuse(res, typed.error());
  int64_t sum = *typed;
  if (sum <= 0) return refuse(res, kNoSum);
  const bool withdrawal = req.form("kind") == "out";
  const char* kind = withdrawal ? "cash_out" : "cash_in";
  const char* ptype = withdrawal ? "out_cash" : "in_cash";
  const char* word = withdrawal ? kWithdrawalWord : kDepositWord;
  if (withdrawal) sum = -sum;
  const std::string comment(trimSpace(req.form("comment")));
  const int64_t point = pointOf(app, u);

  // The call is written down before it goes out; the same operation left
  // printed but not booked is booked now without calling again.
  std::optional<kktConf> conf = kkt(app, u.TenantID);
  std::optional<json> task;
  std::optional<RegisterCall> call;
  if (conf) {
    task = withdrawal ? conf->cashOutTask(sum, &u) : conf->cashInTask(sum, &u);
    auto made = RegisterCall::begin(app, u, withdrawal ? CallFor::CashOut : CallFor::CashIn, point,
                                    *task, sum, comment);
    if (!made) {
      return refuse(res, made.is(ErrorKind::Conflict) || made.is(ErrorKind::Invalid)
                             ? made.error()
                             : std::string(kNotSent) + word + ": " + made.error());
    }
    if (made->onItsPage()) return redirect(res, made->pagePath());
    call.emplace(std::move(*made));
  }

  // The register is called inside the transaction, once its shift is
  // found open there: a close waits for it, so the Z report that counts
  // the money and the books' shift are the same.
  bool noShift = false;
  auto attempt = [&] {
    return db::inTx(app.db, [&](db::Tx& tx) -> Status {
    // The register's Z report of its own closed its shift before this
    // paper: the books' shift closes first.
    if (call) TRY(call->closeWithRegister(tx, u, point));
    auto shift = ensureShiftOn(tx, u, point);
    noShift = !shift;
    int64_t shiftID = TRY(std::move(shift));
    TRY(bookPrintedCash(tx, u.TenantID, point, shiftID, call ? call->id() : 0));
    if (call) {
      if (!call->printed()) TRY(call->refuseWhileClosing(tx, point));
      auto answer = call->print(*conf, *task, &u);
      if (!answer && call->unknown()) return Error::invalid(fillFormat(kCashUnknown, {word, answer.error()}));
      if (!answer) return Error::invalid(std::string(kNotAccepted) + word + ": " + answer.error());
    }
    TRY(tx.exec(
        "INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, created_at, shift_id, kind, "
        "comment) VALUES (?, NULL, ?, ?, ?, ?, ?, ?, ?)",
        {u.TenantID, ptype, sum, u.ID, nowStr(), shiftID, kind, comment}));
    db::audit(tx, u.TenantID, u.ID, kind, std::to_string(sum));
    if (call) TRY(call->finish(tx));
    return {};
    });
  };
  Status st = attempt();
  // Refused for the register's shift: the recovery runs between the
  // transactions, and the operation once more.
  if (!st && call && call->shiftRefused()) {
    st = call->recoverShift(app, u, point);
    if (st) st = attempt();
  }
  if (st && call && call->closedShift() > 0) {
    return refuse(res, fillFormat(kRegisterClosedShift, {std::to_string(call->closedShift())}));
  }
  if (st) return redirect(res, kCashPath);
  if (call) {
    call->settle();
    if (call->waiting()) return redirect(res, call->pagePath());
    // Conflict: another operation booked what the register took.
    if (call->used() && !st.is(ErrorKind::Conflict)) {
      logLine("касса: ККТ приняла", kind, sum, "но операция не записана:", st.error());
      return app.fail(res, req, kOpCash,
                      Error::internal(fillFormat(kCashPrintedNotBooked,
                                                 {withdrawal ? kWithdrawalName : kDepositName,
                                                  money(std::llabs(sum)), st.error()})));
    }
  }
  if (noShift) {
    logLine("касса: открытие смены:", st.error());
    return refuse(res, kShiftNotOpened + st.error());
  }
  if (st.is(ErrorKind::Invalid) || st.is(ErrorKind::Conflict)) return refuse(res, st.error());
  app.fail(res, req, kOpCash, st.err());
}

void cashClose(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t point = pointOf(app, u);
  const std::string typedComment(trimSpace(req.form("comment")));
  const std::string factField = req.form("cash_fact");
  std::optional<int64_t> counted;
  if (std::string_view fact = trimSpace(factField); !fact.empty()) {
    auto c = parseMoneyChecked(fact);
    if (!c) return refuse(res, c.error());
    counted = *c;
  }

  // The Z report counts what the register took: every call of this shop
  // whose paper may be out is in the books first.
  // Those that live requests are finishing are waited for: one printed
  // before the Z report must be written before it.
  auto unfinished = unfinishedCallAfterWaiting(app, u.TenantID, point, kCloseWaitsForCalls);
  if (!unfinished) return app.fail(res, req, kOpCash, unfinished.err());
  if (*unfinished && (*unfinished)->DocID > 0) {
    const std::string number = std::to_string((*unfinished)->Number);
    if ((*unfinished)->Owned) return refuse(res, fillFormat(kDocCallGoingOut, {number}));
    return refuse(res, fillFormat(kDocCallUnfinished, {number, (*unfinished)->Cancel ? kCancelWord : kPostWord}));
  }
  if (*unfinished && (*unfinished)->Owned) return refuse(res, kCashCallGoingOut);
  auto undecided = undecidedCashCall(app, u, point);
  if (!undecided) return app.fail(res, req, kOpCash, undecided.err());
  if (*undecided > 0) return redirect(res, "/cash/register/" + std::to_string(*undecided));

  std::optional<kktConf> conf = kkt(app, u.TenantID);
  std::optional<json> task;
  std::optional<RegisterCall> call;
  if (conf) {
    std::optional<Shift> open = openShift(app, u.TenantID, point);
    if (!open) return refuse(res, kNoOpenShift);
    task = conf->closeShiftTask(&u);
    auto made = RegisterCall::begin(app, u, CallFor::Close, open->ID, *task);
    if (!made) {
      return refuse(res, made.is(ErrorKind::Conflict) ? made.error() : kZFailed + made.error());
    }
    if (made->onItsPage()) return redirect(res, made->pagePath());
    call.emplace(std::move(*made));
  }

  // The totals, the Z report and the close are one transaction: it holds
  // the writer, so a payment is committed before the totals are read (and
  // counted) or after the close (and goes to the next shift), never between.
  // The register prints inside it, as a receipt does in a posting.
  Shift closed;
  int64_t cashEnd = 0;
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    auto row = TRY(tx.queryRow(shiftSelect(" WHERE s.tenant_id = ? AND s.point_id = ? AND "
                                           "s.closed_at IS NULL ORDER BY s.id DESC LIMIT 1"),
                               {u.TenantID, point}));
    if (!row) return Error::conflict(kNoOpenShift);
    closed = TRY(scanShift(*row));
    // The shift whose Z report was written down is the one that closes.
    if (call && closed.ID != call->ref()) return Error::conflict(kShiftChanged);
    // What may have printed since the waiting above.
    if (TRY(unfinishedCall(tx, app.db, u.TenantID, point))) return Error::conflict(kCallsMeanwhile);
    TRY(bookPrintedCash(tx, u.TenantID, point, closed.ID, 0));
    const ShiftTotals t = totalsOf(closed.CashStart, TRY(shiftOpsOn(tx, closed.ID)));
    cashEnd = counted.value_or(t.Cash);
    std::string comment = typedComment;
    if (cashEnd != t.Cash) {
      const int64_t difference = saturatedInt64(static_cast<__int128>(cashEnd) - t.Cash);
      comment = std::string(
          trimSpace(fillFormat(kDifference, {money(difference), money(t.Cash), comment})));
    }

    if (call) {
      auto z = call->print(*conf, *task, &u);
      if (!z && call->unknown()) return Error::invalid(fillFormat(kZUnknown, {z.error()}));
      if (!z && lowerCased(z.error()).find(kClosedWord) == std::string::npos) {
        return Error::invalid(kZFailed + z.error());
      }
    }
    auto upd = TRY(tx.exec(
        "UPDATE shifts SET closed_at = ?, closed_by = ?, cash_end = ?, comment = ? "
        "WHERE id = ? AND closed_at IS NULL",
        {nowStr(), u.ID, cashEnd, comment, closed.ID}));
    if (upd.changes != 1) return Error::conflict(kNoOpenShift);
    db::audit(tx, u.TenantID, u.ID, "shift_close", std::to_string(closed.ID));
    db::logChange(tx, u.TenantID, "shifts", closed.UUID, "close",
                  {{"id", closed.ID}, {"cash_end", cashEnd}});
    if (call) TRY(call->finish(tx));
    if (!call || !call->printed()) return {};
    Status committed = tx.commit();
    if (!committed) {
      logLine("!!! Z-ОТЧЁТ НАПЕЧАТАН, НО СМЕНА", closed.ID, "НЕ ЗАКРЫТА — сверьте кассу вручную:",
              committed.error());
    }
    return committed;
  });
  if (st) return redirect(res, "/cash/shifts/" + std::to_string(closed.ID));
  if (call) {
    call->settle();
    if (call->waiting()) return redirect(res, call->pagePath());
    if (call->used()) {
      return app.fail(res, req, kOpCash,
                      Error::internal(fillFormat(kZPrintedNotClosed, {std::to_string(closed.ID), st.error()})));
    }
  }
  if (st.is(ErrorKind::Conflict) || st.is(ErrorKind::Invalid)) return refuse(res, st.error());
  app.fail(res, req, kOpCash, st.err());
}

void shiftsList(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  auto rows = app.db.query(shiftSelect(" WHERE s.tenant_id = ? ORDER BY s.opened_at DESC, s.id DESC "
                                       "LIMIT ?"),
                           {u.TenantID, kMaxShiftsListed});
  if (!rows) return app.fail(res, req, kOpShifts, rows.err());
  std::vector<Shift> shifts;
  for (const db::Row& r : *rows) {
    auto s = scanShift(r);
    if (!s) {
      logLine("смены: строка пропущена:", s.error());
      continue;
    }
    shifts.push_back(std::move(*s));
  }
  auto figures = shiftFigures(app, shifts);
  if (!figures) return app.fail(res, req, kOpShifts, figures.err());
  ShiftsPage page;
  page.List.reserve(shifts.size());
  for (size_t i = 0; i < shifts.size(); ++i) page.List.push_back({&shifts[i], (*figures)[i]});
  app.render(res, req, "shifts.html", page, {.Title = kTitleShifts, .Section = kSectionDocs});
}

void shiftPage(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  std::optional<Shift> s =
      shiftWhere(app, " WHERE s.id = ? AND s.tenant_id = ?", {atoi64(req.param("id")), u.TenantID});
  if (!s) return app.fail(res, req, kOpShifts, Error::notFound(kShiftMissing));
  std::vector<CashOp> ops = shiftOps(app, s->ID);
  const ShiftTotals t = totalsOf(s->CashStart, ops);
  ShiftPage page{.S = std::move(*s),
                 .Ops = std::move(ops),
                 .T = t,
                 .Print = req.query("print") == "1",
                 .Shop = app.setting(u.TenantID, "shop_name", kDefaultShop)};
  app.render(res, req, "shift.html", page,
             {.Title = kTitleShift + std::to_string(page.S.ID), .Section = kSectionDocs});
}
