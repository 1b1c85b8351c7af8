// The record of the fiscal register's calls that print: the receipt of a
// posting or a cancel, a deposit or withdrawal, a Z report. The register is
// called at most once per operation, whatever fails after it.
//
//    begin ──▶ out ──(the operation commits)──────────────────▶ done
//               ├──(printed, the operation did not commit)──▶ printed ──(next attempt)──▶ done
//               ├──(refused by the driver, or never sent)──▶ dropped
//               └──(left by a request that is gone)── asked by its uuids ──▶ printed | dropped
//                        └── the driver cannot tell: the cashier decides (registerCallPage) ──▶ printed | dropped
//
//  (1) A call is written down and committed ('out', with the uuids it goes
//      out under) before it is sent; when that write fails nothing is sent.
//  (2) The operation's own transaction marks its record 'done' (finish).
//      When it fails after the register printed, the answer is written in a
//      step of its own ('printed'); when the register refused or was never
//      called, the record is 'dropped'; when no outcome came, it stays 'out'
//      (settle).
//  (3) An unfinished record ('out', 'printed') stands for its operation: a
//      document's posting or cancel, a deposit or withdrawal of one sum at a
//      point, the close of a shift. The next attempt finishes from it and
//      never sends its task again: 'printed' completes without calling; an
//      'out' left behind is asked for by its uuids (the driver's own poll),
//      and what the driver cannot tell the cashier decides on its page.
//  (4) One live request owns an unfinished record at a time (in memory, per
//      database): another attempt at the same operation meanwhile is
//      refused, and nobody asks the driver about a call still going out.
//  (5) A deposit or withdrawal printed but not booked is booked by the next
//      cash operation or close of its point, inside that transaction and
//      before a close's totals, so the Z report that counted it and the
//      books agree. A close waits for every document whose receipt may be
//      printed but whose posting or cancel is not written.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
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
  bool owns() const { return owned_; }

  RegisterCall(RegisterCall&& other) noexcept;
  RegisterCall& operator=(RegisterCall&&) = delete;
  ~RegisterCall();

  // The driver could not tell what became of an earlier call: the cashier
  // decides on its page (pagePath) before the operation may go on.
  bool undecided() const { return undecided_; }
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
  bool claim(int64_t id);
  Status resolve(App& app, const nlohmann::json& task, int64_t userID);

  db::DB* db_;
  int64_t tenant_;
  int64_t id_ = 0;
  int64_t ref_ = 0;
  bool owned_ = false;     // id_ is claimed by this object
  bool undecided_ = false;
  bool unknown_ = false;   // and may have printed without an answer
  bool adopted_ = false;   // the answer came from the record (or the driver's poll)
  bool used_ = false;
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

// A document whose receipt the register may have printed while its posting
// or cancel is not written (a record 'printed', or 'out' with no request
// owning it, of a draft or of a posted document); nothing when there is
// none.
struct UnfinishedDocCall {
  int64_t DocID = 0;
  int64_t Number = 0;
  bool Cancel = false;
};
Result<std::optional<UnfinishedDocCall>> unfinishedDocCall(App& app, int64_t tenantID);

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
