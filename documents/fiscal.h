// The fiscal register: the only client of the АТОЛ driver's JSON task
// protocol (version 2, "/api/v2/requests").
//
// A task is sent once by POST {"uuid", "request": [task]} and its result is
// polled by GET ".../requests/{uuid}" until the first result is "ready",
// "error" or "canceled".
//
//  (1) The register is used only when the tenant's "kkt_mode" is exactly
//      "atol"; otherwise kkt() gives nothing and no caller sends a task.
//  (2) Settings are read fresh for every use; no register state is kept.
//  (3) One exchange ends within about a minute of polling (120 polls, 500 ms
//      apart) plus the request time-outs, even when single requests hang: a
//      posting waits for it inside its transaction.
//  (4) A receipt printed inside a transaction is logged with its document
//      before that transaction commits (commitAfterReceipt), so a failed
//      commit never hides a printed receipt.
//  (5) A task that may have reached the driver without an outcome coming
//      back (Sent::Unknown) is never sent again by the exchange itself; the
//      callers that print keep a record of every call and ask the driver
//      for the task by its uuid (documents/register_calls.h).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/db.h"
#include "core/result.h"
#include "core/user.h"
#include "documents/doc.h"

// The uuids a task goes out under, chosen (and written down) before it is
// sent: the task's, and its retry's after the shift recovery. Empty: new
// ones.
struct CallUUIDs {
  std::string Task;
  std::string Retry;
};

// What became of a task.
struct Sent {
  // Done: the text to store (as kktConf::receipt gives it); else the error,
  // a text for the user.
  Result<std::string> Answer = std::string();
  // Failed, yet the driver may have taken the task and may do it still (no
  // answer came in time, the connection broke after sending): nobody can
  // tell from here that nothing was printed.
  bool Unknown = false;
  // Unknown, and the driver said it holds the task still (it waits for
  // paper, a closed cover, its turn): it may yet print, so nobody can say
  // it did not.
  bool Waiting = false;
  // The shift recovery closed the register's shift (its Z report printed)
  // and opened a new one before the retry.
  bool ShiftClosed = false;
  // Without the recovery (receiptAs's `recover` false): refused for the
  // register's shift, which must be opened first (ShiftRefused), and closed
  // before that when it passed 24 hours (Expired).
  bool ShiftRefused = false;
  bool Expired = false;
};

// The register settings of one tenant (kkt()).
struct kktConf {
  std::string URL = "http://127.0.0.1:16732";  // "kkt_url", trailing "/" removed
  std::string Cashier;                         // "kkt_cashier"; "" = the user's name
  std::string CashierINN;                      // "kkt_cashier_inn"; sent when not empty
  std::string Taxation = "usnIncome";          // "kkt_taxation"
  std::string VAT = "none";                    // "kkt_vat"

  // The exchange's timing; tests shorten them.
  std::chrono::milliseconds PollInterval{500};
  int MaxPolls = 120;
  std::chrono::milliseconds RequestTimeout{10000};  // of each HTTP request
  // Of the whole exchange; unset, deadline() leaves room for every poll.
  std::optional<std::chrono::milliseconds> Deadline;

  // The overall deadline: all polls' intervals plus two request time-outs
  // (the POST's and the polls' own answer times), about 80 s for the shop.
  std::chrono::milliseconds deadline() const;

  // The operator object of every task: {"name", "vatin" when set}. The name
  // is Cashier, else the user's Name ("" without a user).
  nlohmann::json operatorOf(const User* user) const;

  // Sends one task and waits for its result object. The error's message is a
  // text for the user ("нет связи с драйвером АТОЛ …", "касса: … (код N)",
  // "касса не ответила за минуту …").
  Result<nlohmann::json> run(const nlohmann::json& task) const;

  // The receipt of a sale or return: type "sell" or "sellReturn"; nothing
  // when the settlement is neither "cash" nor "card". `services` are the
  // goods ids sold as services (serviceSet); `user` may be null.
  std::optional<nlohmann::json> receiptTask(std::string_view type, const Doc& d,
                                            const std::set<int64_t>& services,
                                            const User* user) const;

  // Cash and shift tasks. The cash sum is in kopecks; its absolute value is
  // sent.
  nlohmann::json cashInTask(int64_t kopecks, const User* user) const;
  nlohmann::json cashOutTask(int64_t kopecks, const User* user) const;
  nlohmann::json openShiftTask(const User* user) const;
  nlohmann::json closeShiftTask(const User* user) const;  // the Z report
  nlohmann::json reportXTask(const User* user) const;
  nlohmann::json deviceStatusTask(const User* user) const;

  // Runs a receipt or cash task with one recovery of the register's shift:
  // an error about the shift ("смена") opens it and retries; when the
  // driver's own description also says "24" the old shift is closed first.
  // Gives the JSON text to store in documents.fiscal: the result's
  // "fiscalParams" with "kind" = the task's type.
  Result<std::string> receipt(const nlohmann::json& task, const User* user) const;
  // receipt() under the uuids given, telling whether a failure may have
  // printed. The recovery's own tasks go under new uuids. Without
  // `recover` a refusal for the shift is only told (Sent::ShiftRefused):
  // the caller, who keeps the record of the calls, runs the recovery.
  Sent receiptAs(const nlohmann::json& task, const User* user, const CallUUIDs& uuids,
                 bool recover = true) const;
  // run() under `uuid`; the answer in receipt()'s form.
  Sent runAs(const nlohmann::json& task, const std::string& uuid) const;
  // What became of a task of `type` sent earlier under `uuid`: the driver is
  // polled for it, at most kAskPolls times. Done: the answer in receipt()'s
  // form; refused by the driver: the error, not Unknown; anything else (no
  // link, still waiting, a task the driver does not know): Unknown, and
  // Waiting when the driver said it holds the task still.
  Sent ask(const std::string& uuid, std::string_view type) const;
  // A task the driver still runs after these polls is left undecided.
  static constexpr int kAskPolls = 10;
};

// "Чек №… · смена … · ФД … · ФП …" of a stored answer (documents.fiscal),
// each part only when the answer holds it (a receipt the cashier saw
// printed is plain "Чек"); "Чек возврата …" for kind "sellReturn"; "" for
// an empty text.
std::string receiptLine(std::string_view stored);

// The tenant's register settings when "kkt_mode" is exactly "atol", else
// nothing.
std::optional<kktConf> kkt(db::Execer& ex, int64_t tenantID);
inline std::optional<kktConf> kkt(App& app, int64_t tenantID) { return kkt(app.db, tenantID); }

// Test-only tenant setting: the poll interval in milliseconds, so tests of
// whole postings against a fake driver run in seconds. The shop never sets
// it; an empty or invalid value keeps 500 ms.
inline constexpr const char* kKktPollSettingForTests = "kkt_test_poll_ms";

// The goods ids of the document's lines whose goods row has service = 1
// (a read that fails counts as no service).
std::set<int64_t> serviceSet(db::Execer& ex, const Doc& d);

// Commits a transaction in which a receipt was printed: the document id and
// the driver's answer are logged first, and a failed commit is logged loudly
// (the receipt stays printed while nothing of the posting remains).
Status commitAfterReceipt(db::Tx& tx, int64_t docID, std::string_view fiscal);

// POST "/equipment/kkt" (right "settings"): saves the register settings
// when posted, runs the button's task and redirects to "/equipment" with
// the outcome in "msg".
void kktAction(App& app, Req& req, Res& res);
