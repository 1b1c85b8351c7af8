// The cash desk: shifts, their payments and totals, and the helpers that
// find or open the current shift (posting and the home page use them).
//
// A shift of a tenant and point of sale:
//
//    (none) ──ensureShift──▶ open ──cashClose──▶ closed
//
//  (1) At most one shift per tenant and point is open: ensureShift reads
//      and inserts in one BEGIN IMMEDIATE transaction, so concurrent callers
//      agree on the same shift.
//  (2) A closed shift is never reopened, changed or deleted here, nor are
//      its payments (7).
//  (3) Every payment belongs to a shift; a payment is never written with
//      shift 0 (a caller that gets 0 from ensureShift refuses).
//  (4) A shift's figures are computed from its payments (totalsOf), never
//      stored, except the counted cash at closing (cash_end). The drawer has
//      one figure by the books, wherever it is shown: the opening cash plus
//      the shift's cash payments (ShiftTotals::Cash); card money is shown
//      beside it under its own name, never inside it.
//  (5) A payment is written in a transaction that finds its shift open
//      inside it (ensureShiftOn): a posting's, a deposit's, a withdrawal's.
//      A closing reads the totals, prints the Z report and sets closed_at
//      and cash_end in one transaction, so each payment is counted by the
//      close of exactly one shift, and a shift closed without a typed count
//      ends with its opening cash plus its cash payments; the next one
//      opens with that (lastCashEnd).
//  (6) The register's order is the books' order: a deposit's or
//      withdrawal's task and a close's Z report go out inside the
//      transaction that writes them, after the shift is found open there,
//      each written down first so it is sent at most once
//      (documents/register_calls.h); one printed but not booked is booked
//      by the point's next cash operation or close, before its totals.
//  (7) A payment of a closed shift is never deleted or changed: cancelling
//      its document reverses it in the shift open now.
//  (8) With the register on, a shift closes with a Z report: the cash
//      page's close, or the register's own close of its shift past 24 hours
//      during a receipt or cash task, which closes the books' shift in that
//      task's transaction with the drawer as booked (closeShiftAsBooked),
//      before its payment.
//
// Money in kopecks; payment sums are positive for money in and negative for
// money out. Stamps are local time "YYYY-MM-DD HH:MM:SS" (nowStr).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/db.h"
#include "core/http.h"
#include "core/result.h"
#include "core/tpl/value.h"
#include "core/user.h"

// One shift as read by scanShift.
struct Shift {
  int64_t ID = 0;
  int64_t PointID = 0;
  int64_t UserID = 0;
  int64_t CashStart = 0;  // kopecks
  int64_t CashEnd = 0;    // the counted cash at closing
  int64_t ClosedBy = 0;   // 0 while open
  std::string UUID;
  std::string OpenedAt;
  std::string ClosedAt = {};  // "" while open
  std::string Comment;
  std::string UserName;      // the opening user's name, else login, else ""
  std::string ClosedByName = {};  // the closing user's name, else login, else ""
  std::string UserLogin;     // the opening user's login as shown (shownLogin)
  bool Open = false;         // ClosedAt is empty

  // The number shown to users: the legacy program's shift number for a
  // shift brought by the legacy import ("klavor-s-N", N > 0), else ID.
  int64_t No() const;
};
TPL_FIELDS(Shift, ID, PointID, UserID, CashStart, CashEnd, ClosedBy, UUID, OpenedAt, ClosedAt, Comment,
           UserName, ClosedByName, UserLogin, Open, No)

// The totals of one shift (totalsOf); kopecks except Docs.
struct ShiftTotals {
  int64_t SaleCash = 0;
  int64_t SaleCard = 0;
  int64_t SaleTransfer = 0;
  int64_t SaleCredit = 0;
  int64_t Returns = 0;    // positive
  int64_t ReturnCash = 0;  // the returns paid from the drawer, positive
  int64_t ReturnCard = 0;  // the returns paid back to a card, positive
  int64_t PurchCash = 0;  // buy-ins and supplies, positive
  int64_t In = 0;         // deposits
  int64_t Out = 0;        // withdrawals, positive
  int64_t Cash = 0;       // cash by the books: the drawer's one figure
  int64_t Card = 0;       // card payments in and out (no opening balance)
  int64_t Sales = 0;
  int64_t Count = 0;  // opening cash plus every payment, card and debt too: not the drawer's
  int64_t Docs = 0;   // distinct documents
  int64_t Debt = 0;
  int64_t DebtRecv = 0;

  // The returns paid neither from the drawer nor to a card (by transfer, on
  // credit, on debt), so that the returns' rows add up to Returns.
  int64_t ReturnOther() const;
};
TPL_FIELDS(ShiftTotals, SaleCash, SaleCard, SaleTransfer, SaleCredit, Returns, ReturnCash, ReturnCard,
           PurchCash, In, Out, Cash, Card, Sales, Count, Docs, Debt, DebtRecv, ReturnOther)

// One payment of a shift (shiftOps).
struct CashOp {
  int64_t ID = 0;
  int64_t DocID = 0;      // 0 for a deposit or withdrawal
  int64_t DocNumber = 0;  // 0 when none
  int64_t Sum = 0;        // signed kopecks
  std::string Type;       // payments.ptype
  std::string Kind;       // "doc", "cash_in", "cash_out"
  std::string Comment;
  std::string At;         // payments.created_at
  std::string User;       // the paying user as shown
  std::string DocType;    // "" when none
  std::string DocPerson;  // the counterparty's short name; "" when none
  std::string Settl;      // the document's settlement; "" when none
};
TPL_FIELDS(CashOp, ID, DocID, DocNumber, Sum, Type, Kind, Comment, At, User, DocType, DocPerson, Settl)

// The shift select: 13 columns from shifts s with the opening user u and
// the closing user c left-joined, in scanShift's order. Callers append
// their own condition and order over these aliases (shiftSelect):
//   app.db.query(shiftSelect(" WHERE s.id = ? AND s.tenant_id = ?"), {…});
inline constexpr std::string_view kShiftSelect =
    "SELECT s.id, s.uuid, s.point_id, s.user_id, s.opened_at, COALESCE(s.closed_at, ''), "
    "COALESCE(s.cash_start, 0), COALESCE(s.cash_end, 0), COALESCE(s.closed_by, 0), "
    "COALESCE(s.comment, ''), "
    "COALESCE(NULLIF(u.name, ''), u.login, ''), COALESCE(NULLIF(c.name, ''), c.login, ''), "
    "COALESCE(u.login, '') "
    "FROM shifts s LEFT JOIN users u ON u.id = s.user_id LEFT JOIN users c ON c.id = s.closed_by";

// The shift select followed by `tail` (fixed SQL text chosen by code).
std::string shiftSelect(std::string_view tail);

// One row of the shift select as a Shift, with Open set and the login shown
// (the 13th column carries the stored login; it is shown here, so Cyrillic
// legacy logins are upper-cased too). A row of another shape is an error.
Result<Shift> scanShift(const db::Row& row);

// A login as the cash pages show it: one that begins "klavor" (any case)
// is the upper-cased rest from the 8th character on ("klavor_ivan" →
// "IVAN"); any other is unchanged.
std::string shownLogin(std::string_view login);

// The current local time, "YYYY-MM-DD HH:MM:SS".
std::string nowStr();

// The user's point of sale: the user's own when above 0, else the tenant's
// first point, else 1.
int64_t pointOf(App& app, const User& u);
// The same read on the caller's transaction (or handle).
int64_t pointOn(db::Execer& ex, const User& u);

// The open shift of a tenant and point, the newest when there are several;
// none when there is none or the read fails.
std::optional<Shift> openShift(App& app, int64_t tenantID, int64_t pointID);

// The id of the open shift of the user's tenant and point, opening one (with
// the last closing cash, audit "shift_open") when none is open; 0 when it
// cannot be opened. Runs its own BEGIN IMMEDIATE transaction, so it must not
// be called by a thread that holds one.
int64_t ensureShift(App& app, const User& u);

// ensureShift's work on the caller's transaction, for a handler that opens
// the shift together with its own writes (a deposit, an opening).
Result<int64_t> ensureShiftOn(db::Execer& tx, const User& u, int64_t pointID);

// The counted cash of the tenant and point's last closed shift (the last
// closed, by id, whatever the closing stamps say); 0 when none was closed.
Result<int64_t> lastCashEnd(db::Execer& ex, int64_t tenantID, int64_t pointID);

// Closes the point's open shift inside the caller's transaction with the
// drawer as booked (cash_end = its cash by the books), audit "shift_close"
// and the change-log row, as the cash page's close does without a count;
// the id of the shift closed, 0 when none was open. For the register's own
// close of its shift (the shift recovery's Z report).
Result<int64_t> closeShiftAsBooked(db::Execer& tx, const User& u, int64_t pointID, std::string_view comment);

// The payments of a shift, oldest first; empty when the query fails.
std::vector<CashOp> shiftOps(App& app, int64_t shiftID);
// The same on the caller's transaction (or handle), the read's failure
// returned: a closing must not count a shift it could not read.
Result<std::vector<CashOp>> shiftOpsOn(db::Execer& ex, int64_t shiftID);

// The totals of a shift from its opening cash and its payments.
ShiftTotals totalsOf(int64_t cashStart, const std::vector<CashOp>& ops);

// The desk's page: the open shift (S), a closed one viewed instead (View),
// the one shown (F: the viewed, else the open), its payments and totals, the
// neighbours to step to, and the opening line's figures.
struct CashPage {
  std::optional<Shift> S = {}, View = {}, F = {};
  std::vector<CashOp> Ops = {};
  ShiftTotals T;
  int64_t Prev = 0, Next = 0;
  bool HasCur = false;  // a shift other than the open one is shown
  std::string StartAt;  // the previous shift's closing time
  int64_t LastEnd = 0;
  std::string Desk, Now;
};
TPL_FIELDS(CashPage, S, View, F, Ops, T, Prev, Next, HasCur, StartAt, LastEnd, Desk, Now)
inline constexpr const char* kCashTitle = "Касса";

// The cash pages (right "cash").
void cashPage(App& app, Req& req, Res& res);    // GET /cash
void cashOpen(App& app, Req& req, Res& res);    // POST /cash/open
void cashOp(App& app, Req& req, Res& res);      // POST /cash/op
void cashClose(App& app, Req& req, Res& res);   // POST /cash/close
void shiftsList(App& app, Req& req, Res& res);  // GET /cash/shifts
void shiftPage(App& app, Req& req, Res& res);   // GET /cash/shifts/{id}
