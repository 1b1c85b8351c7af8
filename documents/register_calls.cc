// The record of the register's calls that print, and the page where the
// cashier decides a call the driver cannot tell about.
#include "documents/register_calls.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/fill_format.h"
#include "core/log.h"
#include "core/tpl/value.h"
#include "core/units.h"
#include "documents/cash.h"
#include "documents/doc.h"
#include "documents/receipt_match.h"
#include "documents/vocabulary.h"

using json = nlohmann::json;

namespace {

// Texts shown to users.
constexpr const char* kBusy = "Касса уже выполняет эту операцию — дождитесь её окончания";
constexpr const char* kNotWritten = "не удалось записать, что задание уходит в кассу: ";
constexpr const char* kChangedMeanwhile =
    "Документ изменился, пока задание готовилось к отправке в кассу, — повторите";
constexpr const char* kChangedSincePrinted =
    "По этой операции касса уже напечатала %s на %s ₽, а документ с тех пор отличается от чека: %s. "
    "Верните как в чеке и повторите — чек второй раз не печатается";
constexpr const char* kDoneMeanwhile = "Эта операция уже записана";
constexpr const char* kBookedMeanwhile =
    "%s %s ₽ уже принято кассой и записано %s, когда его записала следующая операция кассы, — "
    "повторять его не нужно";
constexpr const char* kDepositName = "Внесение";
constexpr const char* kWithdrawalName = "Изъятие";
constexpr const char* kCloseUnfinished =
    "Смена №%s закрывается: Z-отчёт ушёл в кассу, а закрытие не записано. Сначала закройте смену ещё "
    "раз (Касса → «Закрыть смену») — она закроется без нового отчёта, — потом повторите операцию";
constexpr const char* kSaidPrinted =
    "Отмечено: касса это напечатала. Повторите операцию — она запишется без нового вызова кассы";
constexpr const char* kSaidNone =
    "Отмечено: касса ничего не напечатала. Повторите операцию — касса будет вызвана снова";
constexpr const char* kCallMissing = "вызов кассы не найден";
constexpr const char* kRecoveryUnknown =
    "Касса отказала: её смена старше 24 часов; программа послала Z-отчёт, но касса не ответила, напечатан ли он "
    "(%s). Закройте смену (Касса → «Закрыть смену»), когда касса будет на связи, — программа сначала спросит её "
    "об отчёте, — потом повторите операцию";
constexpr const char* kRecoveryFailed = "Касса отказала: её смена старше 24 часов, а Z-отчёт она не напечатала: ";
constexpr const char* kNoRegister = "касса отключена в настройках";
constexpr const char* kClosedByRegisterNote = "закрыта кассой вместе с её сменой старше 24 часов";
// The register's own "already closed" answer to a Z report.
constexpr const char* kClosedWord = "закрыт";
constexpr const char* kTitle = "Вызов кассы №";
constexpr const char* kOpCall = "вызов кассы";

struct WhatRow {
  CallFor what;
  const char* code;
};
constexpr WhatRow kWhats[] = {
    {CallFor::Post, "post"},        {CallFor::Cancel, "cancel"}, {CallFor::CashIn, "cash_in"},
    {CallFor::CashOut, "cash_out"}, {CallFor::Close, "close"},
};

const char* codeOf(CallFor what) {
  for (const WhatRow& w : kWhats) {
    if (w.what == what) return w.code;
  }
  return "";
}

bool isDocCall(std::string_view what) { return what == "post" || what == "cancel"; }

// The calls owned by live requests, per database (invariant 4), and
// whether each may have reached the driver; and the calls left 'out' by a
// request that never sent them (invariant 6).
struct Claims {
  std::mutex mu;
  std::condition_variable released;                             // a claim ended
  std::map<std::pair<const db::DB*, int64_t>, bool> sent;       // guarded by mu
  std::set<std::pair<const db::DB*, int64_t>> unsent;           // guarded by mu
};
Claims& claims() {
  static Claims c;
  return c;
}
bool claimed(const db::DB* db, int64_t id) {
  std::lock_guard lock(claims().mu);
  return claims().sent.count({db, id}) > 0;
}
// The record 'out' stands for a task that may have printed: one nobody is
// known to have kept from the driver.
bool mayHavePrinted(const db::DB* db, int64_t id) {
  std::lock_guard lock(claims().mu);
  if (claims().unsent.count({db, id})) return false;
  auto it = claims().sent.find({db, id});
  return it == claims().sent.end() || it->second;
}

json withoutOperator(json task) {
  if (task.is_object()) task.erase("operator");
  return task;
}

std::string dumped(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// "task,retry" or "task".
std::string joinedUUIDs(const CallUUIDs& u) { return u.Retry.empty() ? u.Task : u.Task + "," + u.Retry; }
CallUUIDs splitUUIDs(std::string_view s) {
  const size_t comma = s.find(',');
  if (comma == std::string_view::npos) return {std::string(s), ""};
  return {std::string(s.substr(0, comma)), std::string(s.substr(comma + 1))};
}

// The kopecks of a task's "total" (a receipt's); 0 without one.
int64_t totalOf(const json& task) {
  auto it = task.find("total");
  if (it == task.end() || !it->is_number()) return 0;
  const double rubles = it->get<double>();
  return std::isfinite(rubles) ? std::llround(rubles * 100) : 0;
}

// A task's error that leaves its retry unsent: the shift recovery runs only
// on an error about the shift (kktConf::receiptAs).
bool retried(const Error& e) { return lowerCased(e.message).find("смена") != std::string::npos; }

Status setState(db::DB& db, int64_t id, std::string_view state, std::string_view answer) {
  return db::inTx(db, [&](db::Tx& tx) -> Status {
    TRY(tx.exec("UPDATE register_calls SET state = ?, answer = ?, finished_at = ? "
                "WHERE id = ? AND state = 'out'",
                {state, answer, nowStr(), id}));
    return {};
  });
}

enum class Asked { Printed, Refused, Waiting, Unknown };

}  // namespace

bool RegisterCall::claim(int64_t id, bool sent) {
  std::lock_guard lock(claims().mu);
  if (!claims().sent.emplace(std::pair{db_, id}, sent).second) return false;
  id_ = id;
  owned_ = true;
  sent_ = sent;
  return true;
}

void RegisterCall::markSent() {
  std::lock_guard lock(claims().mu);
  claims().sent[{db_, id_}] = true;
  claims().unsent.erase({db_, id_});
  sent_ = true;
}

RegisterCall::RegisterCall(RegisterCall&& o) noexcept
    : db_(o.db_),
      tenant_(o.tenant_),
      id_(o.id_),
      ref_(o.ref_),
      owned_(std::exchange(o.owned_, false)),
      undecided_(o.undecided_),
      waiting_(o.waiting_),
      sent_(o.sent_),
      unknown_(o.unknown_),
      adopted_(o.adopted_),
      used_(o.used_),
      shiftRefused_(o.shiftRefused_),
      expired_(o.expired_),
      retrying_(o.retrying_),
      closedShift_(o.closedShift_),
      recovery_(std::move(o.recovery_)),
      recoveryPrinted_(o.recoveryPrinted_),
      what_(o.what_),
      type_(std::move(o.type_)),
      recorded_(std::move(o.recorded_)),
      uuids_(std::move(o.uuids_)),
      answer_(std::move(o.answer_)) {}

RegisterCall::~RegisterCall() {
  if (!owned_) return;
  {
    std::lock_guard lock(claims().mu);
    claims().sent.erase({db_, id_});
  }
  claims().released.notify_all();
}

RegisterCall RegisterCall::hold(db::DB& db, int64_t tenantID, int64_t id) {
  RegisterCall call(db, tenantID);
  call.claim(id, true);
  return call;
}

std::string RegisterCall::pagePath() const { return "/cash/register/" + std::to_string(id_); }

// What the driver says of this call's uuids; a printed answer is written
// down at once (a failure of that write is logged: the driver is asked
// again next time).
static Asked askDriver(App& app, int64_t tenantID, int64_t id, const CallUUIDs& uuids,
                       const std::string& type, std::string& answer) {
  auto conf = kkt(app, tenantID);
  if (!conf) return Asked::Unknown;
  for (const std::string* uuid : {&uuids.Task, &uuids.Retry}) {
    if (uuid->empty()) break;
    Sent s = conf->ask(*uuid, type);
    if (s.Answer) {
      answer = *s.Answer;
      if (Status st = setState(app.db, id, "printed", answer); !st) {
        logLine("касса: вызов", id, "напечатан, запись не сохранена:", st.error());
      }
      return Asked::Printed;
    }
    if (s.Waiting) return Asked::Waiting;
    if (s.Unknown) return Asked::Unknown;
    if (!retried(s.Answer.err())) break;
  }
  return Asked::Refused;
}

Status RegisterCall::resolve(App& app, const json& task, int64_t userID, bool neverSent) {
  if (!neverSent) {
    if (Asked a = askDriver(app, tenant_, id_, uuids_, type_, answer_); a != Asked::Refused) {
      undecided_ = a == Asked::Unknown;
      waiting_ = a == Asked::Waiting;
      adopted_ = a == Asked::Printed;
      return {};
    }
  }
  // Nothing of it was printed: the same record goes out again, anew.
  // The retry's uuid is written down only when a recovery sends it.
  CallUUIDs fresh{TRY(newUUID()), ""};
  recorded_ = dumped(withoutOperator(task));
  Status st = db::inTx(*db_, [&](db::Tx& tx) -> Status {
    TRY(tx.exec("UPDATE register_calls SET uuids = ?, request = ?, user_id = ?, created_at = ? "
                "WHERE id = ? AND state = 'out'",
                {joinedUUIDs(fresh), dumped(task), userID, nowStr(), id_}));
    return {};
  });
  if (!st) return st;
  uuids_ = std::move(fresh);
  std::lock_guard lock(claims().mu);
  claims().sent[{db_, id_}] = false;
  claims().unsent.erase({db_, id_});
  return {};
}

Result<RegisterCall> RegisterCall::begin(App& app, const User& u, CallFor what, int64_t ref,
                                         const json& task, int64_t sum, std::string comment) {
  RegisterCall call(app.db, u.TenantID);
  call.what_ = what;
  call.ref_ = ref;
  call.type_ = task.value("type", "");
  call.recorded_ = dumped(withoutOperator(task));
  // A deposit or withdrawal is the same operation only when it is the
  // same user's of the same sum, and not one going out now: two cashiers
  // may well take in the same sum at once.
  const bool cash = what == CallFor::CashIn || what == CallFor::CashOut;
  // Decided before the write lock, which the request printing it holds.
  if (!cash) {
    bool busy = false;
    TRY(app.db.each("SELECT id FROM register_calls WHERE tenant_id = ? AND what = ? AND ref = ? "
                    "AND state IN ('out', 'printed')",
                    {u.TenantID, codeOf(what), ref}, [&](const db::Row& r) {
                      busy = busy || claimed(&app.db, r.i(0));
                      return !busy;
                    }));
    if (busy) return Error::conflict(kBusy);
  }
  if (what != CallFor::Close) {
    // One printed before the Z report is finished from its record, and
    // must be, for the close to count it; a new paper waits for the close.
    const int64_t earlier = TRY(app.db.scalar(
        "SELECT count(*) FROM register_calls WHERE tenant_id = ? AND what = ? AND ref = ? AND sum = ? "
        "AND (? = 0 OR user_id = ?) AND state IN ('out', 'printed')",
        {u.TenantID, codeOf(what), ref, sum, cash, u.ID}));
    if (earlier == 0) {
      TRY(::refuseWhileClosing(app.db, app.db, u.TenantID, cash ? ref : pointOf(app, u), CloseCheck::LeftBehind));
    }
  }
  std::string state;
  std::string booked;  // the cashier is told a booked one: no call
  bool made = false;
  bool neverSent = false;
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    bool busy = false;
    TRY(tx.each(
        "SELECT id, state, answer, uuids, request FROM register_calls WHERE tenant_id = ? AND what = ? "
        "AND ref = ? AND (sum = ? OR what = 'close') AND (? = 0 OR user_id = ?) AND state IN ('out', 'printed') "
        "ORDER BY id",
        {u.TenantID, codeOf(what), ref, sum, cash, u.ID}, [&](const db::Row& r) {
          neverSent = !mayHavePrinted(&app.db, r.i(0));
          if (!call.claim(r.i(0), !neverSent)) {
            busy = true;
            return true;
          }
          state = r.s(1);
          call.answer_ = r.s(2);
          call.uuids_ = splitUUIDs(r.text(3));
          json stored = json::parse(r.text(4), nullptr, false);
          if (!stored.is_discarded()) call.recorded_ = dumped(withoutOperator(stored));
          return false;
        }));
    if (call.owned_) return {};
    if (busy && !cash) return Error::conflict(kBusy);
    if (cash) {
      // Printed, not booked by its request, and booked since by another
      // operation: its repeat is told so, once.
      auto told = TRY(tx.queryRow(
          "SELECT id, coalesce(finished_at, '') FROM register_calls WHERE tenant_id = ? AND what = ? "
          "AND ref = ? AND sum = ? AND user_id = ? AND state = 'booked' ORDER BY id LIMIT 1",
          {u.TenantID, codeOf(what), ref, sum, u.ID}));
      if (told) {
        TRY(tx.exec("UPDATE register_calls SET state = 'done' WHERE id = ?", {told->i(0)}));
        booked = fillFormat(kBookedMeanwhile, {what == CallFor::CashOut ? kWithdrawalName : kDepositName,
                                               money(std::llabs(sum)), told->s(1)});
        return {};
      }
    }
    // The retry's uuid is written down when a shift recovery sends it.
    CallUUIDs uuids{TRY(newUUID()), ""};
    auto ins = TRY(tx.exec(
        "INSERT INTO register_calls(tenant_id, what, ref, request, uuids, sum, comment, user_id, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {u.TenantID, codeOf(what), ref, dumped(task), joinedUUIDs(uuids), sum, comment, u.ID, nowStr()}));
    call.claim(ins.lastInsertId, false);
    call.uuids_ = std::move(uuids);
    state = "out";
    made = true;
    return {};
  });
  if (!st) {
    if (st.is(ErrorKind::Conflict)) return std::move(st).takeError();
    return Error::internal(kNotWritten + st.error());
  }
  if (!booked.empty()) return Error::conflict(booked);
  if (state == "printed") {
    call.adopted_ = true;
  } else if (!made) {
    // Left 'out' by a request that is gone: the driver tells what became of
    // it, unless it never went.
    if (Status r = call.resolve(app, task, u.ID, neverSent); !r) return Error::internal(kNotWritten + r.error());
  }
  if (!made && what != CallFor::Close) TRY(call.askForRecoveries(app));
  return call;
}

Result<std::string> RegisterCall::print(const kktConf& conf, const json& task, const User* user) {
  if (adopted_) {
    json was = json::parse(recorded_, nullptr, false);
    if (was.is_discarded()) was = json::object();
    // The register's settings may have changed since; the receipt stands.
    if (const std::string differs = receiptDifference(was, task); !differs.empty()) {
      return Error::invalid(fillFormat(kChangedSincePrinted, {receiptLine(answer_), money(totalOf(was)), differs}));
    }
  } else if (dumped(withoutOperator(task)) != recorded_) {
    return Error::invalid(kChangedMeanwhile);
  }
  if (adopted_) {
    used_ = true;
    return answer_;
  }
  markSent();
  // The shift recovery runs outside the transaction (invariant 8): here
  // a refusal for the shift is only told, once.
  Sent s = what_ == CallFor::Close
               ? conf.runAs(task, uuids_.Task)
               : conf.receiptAs(task, user, {retrying_ ? uuids_.Retry : uuids_.Task, ""}, false);
  if (!s.Answer) {
    unknown_ = s.Unknown;
    waiting_ = s.Waiting;
    if (s.ShiftRefused && !retrying_) {
      shiftRefused_ = true;
      expired_ = s.Expired;
    }
    return std::move(s.Answer).takeError();
  }
  answer_ = *s.Answer;
  used_ = true;
  return answer_;
}

Status RegisterCall::refuseWhileClosing(db::Execer& tx, int64_t pointID) const {
  return ::refuseWhileClosing(tx, *db_, tenant_, pointID, CloseCheck::InsideTx);
}

Status RegisterCall::finish(db::Execer& tx) {
  auto r = TRY(tx.exec(
      "UPDATE register_calls SET state = 'done', answer = ?, finished_at = ? "
      "WHERE id = ? AND state IN ('out', 'printed')",
      {answer_, nowStr(), id_}));
  // A deposit printed before may have been booked by another operation.
  if (r.changes != 1) return Error::conflict(kDoneMeanwhile);
  return {};
}

Status RegisterCall::drop(db::Execer& tx) {
  TRY(tx.exec("UPDATE register_calls SET state = 'dropped', finished_at = ? WHERE id = ? AND state = 'out'",
              {nowStr(), id_}));
  return {};
}

void RegisterCall::settle() {
  if (id_ == 0) return;
  if (recovery_ && recoveryPrinted_) {
    if (Status z = setState(*db_, recovery_->id_, "printed", recovery_->answer_); !z) {
      logLine("касса: Z-отчёт, вызов", recovery_->id_, "— состояние не записано:", z.error());
    }
  }
  Status st;
  if (printed()) {
    st = setState(*db_, id_, "printed", answer_);
    // Booked meanwhile by another operation, as this request now tells.
    if (st && adopted_) {
      st = db::inTx(*db_, [&](db::Tx& tx) -> Status {
        TRY(tx.exec("UPDATE register_calls SET state = 'done' WHERE id = ? AND state = 'booked'", {id_}));
        return {};
      });
    }
  } else if (!unknown_) {
    st = setState(*db_, id_, "dropped", "");
  }
  // Unknown: stays 'out', and the next attempt asks the driver.
  if (!st) {
    logLine("касса: вызов", id_, "— состояние не записано:", st.error());
    // Never sent, it stands for no paper, whatever the record says.
    if (!sent_ && owned_) {
      std::lock_guard lock(claims().mu);
      claims().unsent.insert({db_, id_});
    }
  }
}

Status RegisterCall::askForRecoveries(App& app) {
  struct Left {
    int64_t id;
    CallUUIDs uuids;
  };
  std::vector<Left> left;
  TRY(db_->each("SELECT id, uuids FROM register_calls WHERE tenant_id = ? AND what = 'close' AND sum = ? "
                "AND state = 'out' ORDER BY id",
                {tenant_, id_}, [&](const db::Row& r) {
                  left.push_back({r.i(0), splitUUIDs(r.text(1))});
                  return true;
                }));
  for (const Left& l : left) {
    if (!mayHavePrinted(db_, l.id)) continue;
    RegisterCall held = RegisterCall::hold(*db_, tenant_, l.id);
    if (!held.owns()) continue;
    std::string answer;
    // Printed: written down by askDriver, and closed by this operation.
    if (askDriver(app, tenant_, l.id, l.uuids, "closeShift", answer) == Asked::Refused) {
      TRY(setState(*db_, l.id, "dropped", ""));
    }
  }
  return {};
}

Status RegisterCall::recoverShift(App& app, const User& u, int64_t pointID) {
  shiftRefused_ = false;
  auto conf = kkt(app, tenant_);
  if (!conf) return Error::invalid(kNoRegister);
  if (std::exchange(expired_, false)) {
    const json z = conf->closeShiftTask(&u);
    const std::string uuid = TRY(newUUID());
    int64_t zID = 0;
    Status written = db::inTx(*db_, [&](db::Tx& tx) -> Status {
      const int64_t shift = TRY(tx.scalar(
          "SELECT coalesce(max(id), 0) FROM shifts WHERE tenant_id = ? AND point_id = ? AND closed_at IS NULL",
          {tenant_, pointID}));
      auto ins = TRY(tx.exec(
          "INSERT INTO register_calls(tenant_id, what, ref, request, uuids, sum, user_id, created_at) "
          "VALUES (?, 'close', ?, ?, ?, ?, ?, ?)",
          {tenant_, shift, dumped(z), uuid, id_, u.ID, nowStr()}));
      zID = ins.lastInsertId;
      return {};
    });
    if (!written) return Error::internal(kNotWritten + written.error());
    recovery_.reset(new RegisterCall(RegisterCall::hold(*db_, tenant_, zID)));
    Sent s = conf->runAs(z, uuid);
    if (!s.Answer) {
      if (s.Unknown) return Error::invalid(fillFormat(kRecoveryUnknown, {s.Answer.error()}));
      if (Status st = setState(*db_, zID, "dropped", ""); !st) {
        logLine("касса: Z-отчёт смены старше 24 часов, вызов", zID, "— состояние не записано:", st.error());
      }
      recovery_.reset();
      // Closed already (by hand, say): nothing of it to close here.
      if (lowerCased(s.Answer.error()).find(kClosedWord) == std::string::npos) {
        return Error::invalid(kRecoveryFailed + s.Answer.error());
      }
    } else {
      recoveryPrinted_ = true;
      recovery_->answer_ = *s.Answer;
      if (Status st = setState(*db_, zID, "printed", *s.Answer); !st) {
        logLine("касса: Z-отчёт смены старше 24 часов, вызов", zID, "напечатан, запись не сохранена:", st.error());
      }
    }
  }
  (void)conf->run(conf->openShiftTask(&u));
  // The retry goes out under a uuid written down first.
  CallUUIDs next{uuids_.Task, TRY(newUUID())};
  TRY(db::inTx(*db_, [&](db::Tx& tx) -> Status {
    auto r = TRY(tx.exec("UPDATE register_calls SET uuids = ? WHERE id = ? AND state = 'out'",
                         {joinedUUIDs(next), id_}));
    if (r.changes != 1) return Error::internal("вызов кассы " + std::to_string(id_) + ": не найден");
    return {};
  }));
  uuids_ = std::move(next);
  retrying_ = true;
  return {};
}

Result<int64_t> RegisterCall::closeWithRegister(db::Execer& tx, const User& u, int64_t pointID) {
  const int64_t own = recovery_ && recoveryPrinted_ ? recovery_->id() : 0;
  const int64_t shift = TRY(tx.scalar(
      "SELECT coalesce(max(id), 0) FROM shifts WHERE tenant_id = ? AND point_id = ? AND closed_at IS NULL",
      {tenant_, pointID}));
  const int64_t printed = shift == 0 ? 0 : TRY(tx.scalar(
      "SELECT count(*) FROM register_calls WHERE tenant_id = ? AND what = 'close' AND ref = ? AND sum <> 0 "
      "AND (state = 'printed' OR (id = ? AND state = 'out'))",
      {tenant_, shift, own}));
  int64_t closed = 0;
  if (printed > 0) {
    // What the register took before its Z report is in the shift it closed.
    const bool cash = what_ == CallFor::CashIn || what_ == CallFor::CashOut;
    TRY(bookPrintedCash(tx, tenant_, pointID, shift, cash ? id_ : 0));
    closed = TRY(closeShiftAsBooked(tx, u, pointID, kClosedByRegisterNote));
    TRY(tx.exec("UPDATE register_calls SET state = 'done', finished_at = ? WHERE tenant_id = ? AND what = 'close' "
                "AND ref = ? AND sum <> 0 AND (state = 'printed' OR (id = ? AND state = 'out'))",
                {nowStr(), tenant_, shift, own}));
  }
  // This call's own, whatever shift it was written for.
  if (own != 0) {
    TRY(tx.exec("UPDATE register_calls SET state = 'done', finished_at = ? WHERE id = ? AND state IN ('out', 'printed')",
                {nowStr(), own}));
  }
  if (closed != 0) closedShift_ = closed;
  return closed;
}

Result<int64_t> undecidedCashCall(App& app, const User& u, int64_t pointID) {
  struct Left {
    int64_t id;
    std::string type;
    CallUUIDs uuids;
  };
  std::vector<Left> left;
  TRY(app.db.each(
      "SELECT id, uuids, json_extract(request, '$.type') FROM register_calls WHERE tenant_id = ? "
      "AND what IN ('cash_in', 'cash_out') AND ref = ? AND state = 'out' ORDER BY id",
      {u.TenantID, pointID}, [&](const db::Row& r) {
        left.push_back({r.i(0), r.s(2), splitUUIDs(r.text(1))});
        return true;
      }));
  for (const Left& l : left) {
    if (!mayHavePrinted(&app.db, l.id)) continue;  // never went
    RegisterCall call = RegisterCall::hold(app.db, u.TenantID, l.id);
    if (!call.owns()) continue;  // still going out
    std::string answer;
    switch (askDriver(app, u.TenantID, l.id, l.uuids, l.type, answer)) {
      case Asked::Printed:
        break;
      case Asked::Refused:
        TRY(setState(app.db, l.id, "dropped", ""));
        break;
      case Asked::Waiting:
      case Asked::Unknown:
        return l.id;
    }
  }
  return int64_t{0};
}

Status bookPrintedCash(db::Execer& tx, int64_t tenantID, int64_t pointID, int64_t shiftID, int64_t except) {
  struct Printed {
    int64_t id, sum, user;
    std::string what, comment;
  };
  std::vector<Printed> printed;
  TRY(tx.each(
      "SELECT id, sum, user_id, what, comment FROM register_calls WHERE tenant_id = ? "
      "AND what IN ('cash_in', 'cash_out') AND ref = ? AND state = 'printed' AND id <> ? ORDER BY id",
      {tenantID, pointID, except}, [&](const db::Row& r) {
        printed.push_back({r.i(0), r.i(1), r.i(2), r.s(3), r.s(4)});
        return true;
      }));
  for (const Printed& p : printed) {
    TRY(tx.exec(
        "INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, created_at, shift_id, kind, "
        "comment) VALUES (?, NULL, ?, ?, ?, ?, ?, ?, ?)",
        {tenantID, p.sum < 0 ? "out_cash" : "in_cash", p.sum, p.user, nowStr(), shiftID, p.what, p.comment}));
    // 'booked': its own request's repeat is told, not sent again.
    TRY(tx.exec("UPDATE register_calls SET state = 'booked', finished_at = ? WHERE id = ?", {nowStr(), p.id}));
    db::audit(tx, tenantID, p.user, p.what, std::to_string(p.sum));
  }
  return {};
}

Status refuseWhileClosing(db::Execer& ex, db::DB& db, int64_t tenantID, int64_t pointID, CloseCheck check) {
  int64_t shift = 0;
  TRY(ex.each(
      "SELECT r.id, r.state, r.ref FROM register_calls r JOIN shifts s ON s.id = r.ref "
      "WHERE r.tenant_id = ? AND r.what = 'close' AND r.state IN ('out', 'printed') "
      "AND s.point_id = ? AND s.closed_at IS NULL "
      // A recovery's Z report printed is closed by the operation itself.
      "AND NOT (r.sum <> 0 AND r.state = 'printed') ORDER BY r.id",
      {tenantID, pointID}, [&](const db::Row& r) {
        const bool left = check == CloseCheck::InsideTx || !claimed(&db, r.i(0));
        if (r.text(1) == "printed" || (left && mayHavePrinted(&db, r.i(0)))) shift = r.i(2);
        return shift == 0;
      }));
  if (shift == 0) return {};
  return Error::invalid(fillFormat(kCloseUnfinished, {std::to_string(shift)}));
}

Result<std::optional<UnfinishedCall>> unfinishedCall(db::Execer& ex, db::DB& db, int64_t tenantID,
                                                     int64_t pointID) {
  std::optional<UnfinishedCall> found;
  TRY(ex.each(
      "SELECT r.id, r.state, r.what, r.ref, coalesce(d.number, 0) FROM register_calls r "
      "LEFT JOIN documents d ON d.id = r.ref AND r.what IN ('post', 'cancel') "
      "WHERE r.tenant_id = ? AND r.state IN ('out', 'printed') "
      "AND ((r.what = 'post' AND d.state = 'draft') OR (r.what = 'cancel' AND d.state = 'posted') "
      "OR (r.what IN ('cash_in', 'cash_out') AND r.ref = ? AND r.state = 'out')) "
      "ORDER BY r.id",
      {tenantID, pointID}, [&](const db::Row& r) {
        // A call its request has not sent yet goes after the close, and
        // its paper with it.
        if (r.text(1) == "out" && !mayHavePrinted(&db, r.i(0))) return true;
        const std::string what = r.s(2);
        found = UnfinishedCall{.ID = r.i(0),
                               .DocID = isDocCall(what) ? r.i(3) : 0,
                               .Number = r.i(4),
                               .Cancel = what == "cancel",
                               .Owned = claimed(&db, r.i(0))};
        return false;
      }));
  return found;
}

Result<std::optional<UnfinishedCall>> unfinishedCallAfterWaiting(App& app, int64_t tenantID, int64_t pointID,
                                                                 std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto found = TRY(unfinishedCall(app.db, app.db, tenantID, pointID));
    if (!found || !found->Owned || std::chrono::steady_clock::now() >= until) return found;
    // Woken when a claim ends; the record is read again either way.
    std::unique_lock lock(claims().mu);
    claims().released.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + kCallWaitStep));
  }
}

Result<std::vector<OpenCall>> unfinishedCalls(db::Execer& ex, int64_t tenantID) {
  std::vector<OpenCall> calls;
  TRY(ex.each(
      "SELECT r.id, r.what, r.ref, r.sum, r.request, coalesce(d.dtype, ''), coalesce(d.number, 0) "
      "FROM register_calls r LEFT JOIN documents d ON d.id = r.ref AND r.what IN ('post', 'cancel') "
      "WHERE r.tenant_id = ? AND r.state IN ('out', 'printed') ORDER BY r.id",
      {tenantID}, [&](const db::Row& r) {
        OpenCall c;
        c.ID = r.i(0);
        c.What = r.s(1);
        if (isDocCall(c.What)) {
          json task = json::parse(r.text(4), nullptr, false);
          c.Sum = task.is_discarded() ? 0 : totalOf(task);
          c.DocType = r.s(5);
          c.DocNumber = r.i(6);
        } else {
          // A recovery's Z report keeps the id of its call in `sum`.
          c.Sum = c.What == "close" ? 0 : r.i(3) == INT64_MIN ? INT64_MAX : std::llabs(r.i(3));
          if (c.What == "close") c.ShiftID = r.i(2);
        }
        calls.push_back(std::move(c));
        return true;
      }));
  return calls;
}

// ---- the page ----

namespace {

struct CallPage {
  int64_t ID = 0;
  std::string What;  // post, cancel, cash_in, cash_out, close
  std::string Type;  // the task's type
  int64_t DocID = 0;
  std::string DocName;  // "Продажа №5"; "" for the cash desk's own
  int64_t ShiftID = 0;
  int64_t Sum = 0;  // kopecks, positive
  std::string At;
  std::string State;
  bool Undecided = false;  // the cashier may answer now
  bool Waiting = false;    // the driver holds the task still: nobody answers for it
  std::string Back;
};
TPL_FIELDS(CallPage, ID, What, Type, DocID, DocName, ShiftID, Sum, At, State, Undecided, Waiting, Back)

// The call of the user's shop, after the right its operation needs.
Result<CallPage> callOf(App& app, const User& u, int64_t id) {
  auto row = TRY(app.db.queryRow(
      "SELECT what, ref, sum, request, coalesce(created_at, ''), state, uuids FROM register_calls "
      "WHERE id = ? AND tenant_id = ?",
      {id, u.TenantID}));
  if (!row) return Error::notFound(kCallMissing);
  CallPage p;
  p.ID = id;
  p.What = row->s(0);
  const int64_t ref = row->i(1);
  json task = json::parse(row->text(3), nullptr, false);
  if (task.is_discarded()) task = json::object();
  p.Type = task.value("type", "");
  p.At = row->s(4);
  p.State = row->s(5);
  const CallUUIDs uuids = splitUUIDs(row->text(6));
  if (isDocCall(p.What)) {
    auto d = doc(app, u.TenantID, ref);
    if (d) {
      if (auto right = missingRight(&u, *d)) return Error::forbidden(*right);
      p.DocName = docTypeName(d->Type) + " №" + std::to_string(d->Number);
    } else if (!d.is(ErrorKind::NotFound)) {
      return std::move(d).takeError();
    }
    p.DocID = ref;
    p.Sum = totalOf(task);
    p.Back = "/docs/" + std::to_string(ref);
  } else {
    if (!u.Can("cash")) return Error::forbidden("cash");
    // The cash desk's own calls are its point's, as a document is its author's:
    // only a cashier of that point has the register's paper to look at.
    const int64_t point = p.What == "close"
                              ? TRY(app.db.scalar("SELECT coalesce(max(point_id), 0) FROM shifts "
                                                  "WHERE id = ? AND tenant_id = ?",
                                                  {ref, u.TenantID}))
                              : ref;
    if (point != pointOf(app, u)) return Error::forbidden("cash");
    p.Sum = std::llabs(row->i(2));
    if (p.What == "close") p.ShiftID = ref;
    p.Back = "/cash";
  }
  // Left 'out' by a request that is gone: the driver is asked now, and only
  // what it cannot tell is the cashier's to answer.
  if (p.State != "out" || claimed(&app.db, id)) return p;
  const bool sent = mayHavePrinted(&app.db, id);
  RegisterCall held = RegisterCall::hold(app.db, u.TenantID, id);
  if (!held.owns()) return p;
  std::string answer;
  const Asked asked = sent ? askDriver(app, u.TenantID, id, uuids, p.Type, answer) : Asked::Refused;
  switch (asked) {
    case Asked::Printed:
      p.State = "printed";
      break;
    case Asked::Refused:
      TRY(setState(app.db, id, "dropped", ""));
      p.State = "dropped";
      break;
    case Asked::Waiting:
      p.Waiting = true;
      break;
    case Asked::Unknown:
      p.Undecided = true;
      break;
  }
  return p;
}

}  // namespace

void registerCallPage(App& app, Req& req, Res& res) {
  auto page = callOf(app, *req.user(), atoi64(req.param("id")));
  if (!page) return app.fail(res, req, kOpCall, page.err());
  app.render(res, req, "register_call.html", *page,
             {.Title = kTitle + std::to_string(page->ID), .Msg = req.query("msg"), .Section = "docs"});
}

bool registerCallOpens(App& app, Req& req, Res& res) {
  auto page = callOf(app, *req.user(), atoi64(req.param("id")));
  if (!page) app.fail(res, req, kOpCall, page.err());
  return page.ok();
}

void registerCallDecide(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t id = atoi64(req.param("id"));
  auto page = callOf(app, u, id);
  if (!page) return app.fail(res, req, kOpCall, page.err());
  const std::string said = req.form("said");
  if (!page->Undecided || (said != "printed" && said != "none")) {
    return redirect(res, "/cash/register/" + std::to_string(id));
  }
  RegisterCall hold = RegisterCall::hold(app.db, u.TenantID, id);
  if (!hold.owns()) return redirect(res, "/cash/register/" + std::to_string(id));
  // The cashier has the paper: what was printed counts as printed, its
  // numbers unknown here.
  const std::string answer = said == "printed" ? dumped(json{{"kind", page->Type}, {"byCashier", true}}) : "";
  if (Status st = setState(app.db, id, said == "printed" ? "printed" : "dropped", answer); !st) {
    return app.fail(res, req, kOpCall, st.err());
  }
  redirect(res, withField(page->Back, "msg", said == "printed" ? kSaidPrinted : kSaidNone));
}
