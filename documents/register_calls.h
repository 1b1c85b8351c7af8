// The record of the fiscal register's calls that print: the receipt of a
// posting or a cancel, a deposit or withdrawal, a Z report. The register is
// called at most once per operation, whatever fails after it.
//
//    begin ──▶ out ──(the operation commits)──────────────────▶ done
//               ├──(printed, the operation did not commit)──▶ printed ──(next attempt)──▶ done
//               │                               (a deposit's: booked by another) ──▶ booked ──(its repeat is told)──▶ done
//               ├──(refused by the driver, or never sent)──▶ dropped
//               └──(left by a request that is gone)── asked by its uuids ──▶ printed | dropped
//                        ├── the driver holds it still: asked again later, nobody decides
//                        └── the driver does not know it, or no link: the cashier decides
//                            (registerCallPage) ──▶ printed | dropped
//
//  (1) A call is written down and committed ('out', with the uuids it goes
//      out under) before it is sent; when that write fails nothing is sent.
//      The operation's refusals are decided before it is written down.
//  (2) The operation's own transaction marks its record 'done' (finish).
//      When it fails after the register printed, the answer is written in a
//      step of its own ('printed'); when the register refused or was never
//      called, the record is 'dropped'; when no outcome came, it stays 'out'
//      (settle).
//  (3) An unfinished record ('out', 'printed') stands for its operation: a
//      document's posting or cancel, a deposit or withdrawal of one sum at a
//      point, the close of a shift. The next attempt finishes from it and
//      never sends its task again: 'printed' completes without calling; an
//      'out' left behind is asked for by its uuids (the driver's own poll).
//      While the driver says it holds the task, nobody decides it; only a
//      driver that does not know it, or none answering, leaves it to the
//      cashier, who has the paper.
//  (4) One live request owns an unfinished record at a time (in memory, per
//      database): another attempt at the same operation meanwhile is told
//      so at once, before the write lock, and nobody asks the driver about
//      a call still going out.
//  (5) A deposit or withdrawal printed but not booked is booked by the next
//      cash operation or close of its point, inside that transaction and
//      before a close's totals, so the Z report that counted it and the
//      books agree; its own repeat then finds it 'booked' and is told so.
//  (6) A record whose request never sent it (refused, failed before the
//      call, its 'dropped' lost) stands for no paper: it never counts as
//      out (in memory; after a restart the driver, not knowing it, leaves it
//      to the cashier).
//  (7) The register's shifts are the books': a close waits for every
//      record whose paper may be out (owned or not) and refuses while one is
//      left; while a close's Z report may be out and its close not written,
//      no new receipt or cash task of its point goes to the register
//      (refuseWhileClosing, before the record and inside the operation's
//      transaction), while one printed before it is finished from its
//      record, for the repeated close to count it.
//  (8) The shift recovery (the register refused a task for its shift) runs
//      between the operation's transactions, not inside one: when the
//      shift passed 24 hours its Z report gets a record of its own
//      (what 'close', ref the books' open shift, sum the id of the call it
//      recovers), written before it goes out; then the shift is opened, the
//      task's retry uuid written down, and the operation runs again. A
//      recovery's Z report printed is closed into the books by the first
//      operation of its point that comes (its own repeat, another one's,
//      inside its transaction and before its payments, the drawer as
//      booked) or by the next close (with the count), exactly once:
//
//        out ──(printed; its own step)──▶ printed ──(closeWithRegister, or a close)──▶ done
//         ├──(refused by the register)──▶ dropped
//         └──(no answer, or left by a request gone)── stays out: the point's
//             operations are refused (refuseWhileClosing) until a close
//             asks the driver for it (begin) or its own repeat does
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/db.h"
#include "core/http.h"
#include "core/result.h"
#include "core/user.h"
#include "documents/fiscal.h"

// What a call is for, with the column `what` it is stored under.
enum class CallFor { Post, Cancel, CashIn, CashOut, Close };

// One operation's call of the register, owned by the request that makes it
// from begin() until it is destroyed.
class RegisterCall {
 public:
  // The operation's unfinished record, or a new one written now ('out').
  // `ref` is the document (Post, Cancel), the point (CashIn, CashOut) or the
  // shift (Close); `sum` and `comment` a cash operation's (signed kopecks).
  // An 'out' left behind is asked for first. Conflict: another request is
  // making the call now. Internal: the record could not be read or written,
  // and nothing may be sent.
  static Result<RegisterCall> begin(App& app, const User& u, CallFor what, int64_t ref,
                                    const nlohmann::json& task, int64_t sum = 0,
                                    std::string comment = {});

  // Holds the record `id` for the caller as begin() would, reading nothing;
  // owns() tells whether no other request held it.
  static RegisterCall hold(db::DB& db, int64_t tenantID, int64_t id);
  // Conflict from begin(): another request makes the call now, or (a cash
  // operation) the one repeated was booked meanwhile. Invalid: a close of
  // the point is unfinished (refuseWhileClosing).
  bool owns() const { return owned_; }

  RegisterCall(RegisterCall&& other) noexcept;
  RegisterCall& operator=(RegisterCall&&) = delete;
  ~RegisterCall();

  // The driver could not tell what became of an earlier call: the cashier
  // decides on its page (pagePath) before the operation may go on.
  bool undecided() const { return undecided_; }
  // The driver holds the call still (an earlier one, or this one when no
  // answer came in time): its page says so, and the operation waits for
  // the driver.
  bool waiting() const { return waiting_; }
  // The operation goes on from the call's page (undecided or waiting).
  bool onItsPage() const { return undecided_ || waiting_; }
  int64_t id() const { return id_; }
  int64_t ref() const { return ref_; }
  std::string pagePath() const;

  // Inside the operation's transaction: the answer to store. The register
  // is called unless the record holds its answer already; `task` (built
  // inside the transaction) must be the one written down, its operator
  // aside, else Invalid and nothing is sent; against an answer held, only
  // what the document makes of a receipt counts (documents/receipt_match.h),
  // and the refusal says what differs. Any other error is the driver's, a
  // text for the user.
  Result<std::string> print(const kktConf& conf, const nlohmann::json& task, const User* user);
  // Inside the operation's transaction, once it has done its writes.
  Status finish(db::Execer& tx);
  // Inside the operation's transaction, when it goes on without a receipt
  // and nothing of the call was printed ('dropped').
  Status drop(db::Execer& tx);
  // The task as written down, its operator aside.
  const std::string& recorded() const { return recorded_; }
  // After the operation's transaction failed: writes down what is known,
  // in a step of its own (failures are logged).
  void settle();

  // print() was refused for the register's shift: the operation's
  // transaction ends, recoverShift() runs, and the operation runs again.
  bool shiftRefused() const { return shiftRefused_; }
  // Outside any transaction: closes the register's shift when it passed
  // 24 hours (its Z report written down before, invariant 8), opens it and
  // writes down the retry's uuid. Invalid: the register refused or did not
  // answer, a text for the user; Internal: a record was not written, and
  // nothing more was sent.
  Status recoverShift(App& app, const User& u, int64_t pointID);
  // Inside the operation's transaction, before print() and its payments:
  // the point's open shift closes with a recovery's Z report printed (this
  // call's or one left), the drawer as booked; the shift closed, else 0.
  Result<int64_t> closeWithRegister(db::Execer& tx, const User& u, int64_t pointID);
  // The books' shift closeWithRegister closed, for the page to say so.
  int64_t closedShift() const { return closedShift_; }
  // Inside the operation's transaction, before print(): refuseWhileClosing.
  Status refuseWhileClosing(db::Execer& tx, int64_t pointID) const;

  // The register has printed the task, now or on an earlier attempt.
  bool printed() const { return !answer_.empty(); }
  // print() gave the operation its answer in this attempt: whatever failed
  // afterwards, the paper is out.
  bool used() const { return used_; }
  // print() failed without an outcome: the register may have printed, and
  // the next attempt asks the driver first.
  bool unknown() const { return unknown_; }
  const std::string& answer() const { return answer_; }

 private:
  RegisterCall(db::DB& db, int64_t tenantID) : db_(&db), tenant_(tenantID) {}
  Status askForRecoveries(App& app);
  bool claim(int64_t id, bool sent);
  void markSent();
  Status resolve(App& app, const nlohmann::json& task, int64_t userID, bool neverSent);

  db::DB* db_;
  int64_t tenant_;
  int64_t id_ = 0;
  int64_t ref_ = 0;
  bool owned_ = false;     // id_ is claimed by this object
  bool undecided_ = false;
  bool waiting_ = false;
  bool sent_ = false;      // the task may have reached the driver
  bool unknown_ = false;   // and may have printed without an answer
  bool adopted_ = false;   // the answer came from the record (or the driver's poll)
  bool used_ = false;
  bool shiftRefused_ = false;  // refused for the register's shift
  bool expired_ = false;       // and that shift must be closed first
  bool retrying_ = false;      // the next print goes under the retry's uuid
  int64_t closedShift_ = 0;
  std::unique_ptr<RegisterCall> recovery_;  // the recovery's Z report, held
  bool recoveryPrinted_ = false;
  CallFor what_ = CallFor::Post;
  std::string type_;       // the task's type
  std::string recorded_;   // the task as written down, its operator aside
  CallUUIDs uuids_;
  std::string answer_;
};

// The deposits and withdrawals of a point that requests gone left 'out'
// are asked for, as begin() does; gives the first the driver cannot tell,
// which the cashier must decide on, else 0.
Result<int64_t> undecidedCashCall(App& app, const User& u, int64_t pointID);

// Books the deposits and withdrawals of a point printed but not booked,
// but `except`, into the shift `shiftID` inside the caller's transaction,
// and marks them done.
Status bookPrintedCash(db::Execer& tx, int64_t tenantID, int64_t pointID, int64_t shiftID,
                       int64_t except);

// How long a close waits for the calls of its shop that live requests are
// finishing (a receipt's whole exchange, about 80 s, and its commit).
inline constexpr std::chrono::seconds kCloseWaitsForCalls{90};
// How often such a wait reads the records again between wake-ups.
inline constexpr std::chrono::milliseconds kCallWaitStep{100};

// Refuses (Invalid, naming the shift) a receipt or cash task of the point
// while a close of its open shift may have printed its Z report without
// closing it. Before the operation's transaction only a close left by a
// request that is gone counts (a live one commits or settles first, the
// writer between them); inside it, holding the writer, every one does.
enum class CloseCheck { LeftBehind, InsideTx };
Status refuseWhileClosing(db::Execer& ex, db::DB& db, int64_t tenantID, int64_t pointID, CloseCheck check);

// A call whose paper may be out while its operation is not written: a
// receipt of the shop's posting or cancel ('printed', or 'out' and maybe
// sent), or a deposit or withdrawal of the point left 'out'.
struct UnfinishedCall {
  int64_t ID = 0;
  int64_t DocID = 0;  // 0 for a cash operation
  int64_t Number = 0;
  bool Cancel = false;
  bool Owned = false;  // a live request is finishing it
};
Result<std::optional<UnfinishedCall>> unfinishedCall(db::Execer& ex, db::DB& db, int64_t tenantID,
                                                     int64_t pointID);
// unfinishedCall, after waiting at most `limit` for those live requests are
// finishing.
Result<std::optional<UnfinishedCall>> unfinishedCallAfterWaiting(App& app, int64_t tenantID, int64_t pointID,
                                                                 std::chrono::milliseconds limit);

// A call not finished yet ('out' or 'printed'), as a refusal names it.
struct OpenCall {
  int64_t ID = 0;
  std::string What;      // post, cancel, cash_in, cash_out, close
  int64_t Sum = 0;       // kopecks, positive: the receipt's total, the cash sum
  std::string DocType;   // the document's type key (post, cancel); "" otherwise
  int64_t DocNumber = 0;
  int64_t ShiftID = 0;   // close
};
// The shop's unfinished calls, oldest first.
Result<std::vector<OpenCall>> unfinishedCalls(db::Execer& ex, int64_t tenantID);

// The page of an undecided call and the cashier's answer (right by what the
// call is for: the document's, or "cash").
void registerCallPage(App& app, Req& req, Res& res);    // GET /cash/register/{id}
void registerCallDecide(App& app, Req& req, Res& res);  // POST /cash/register/{id}
// The answer's gate before its body is read: the call must be the user's
// to decide, else the page's answer.
bool registerCallOpens(App& app, Req& req, Res& res);
