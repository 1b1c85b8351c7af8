#include "documents/fiscal.h"


#include <algorithm>
#include <cstdlib>
#include <limits>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/fill_format.h"
#include "core/http_failure.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/units.h"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Texts of this file shown to users.
constexpr const char* kNoLink = "нет связи с драйвером АТОЛ (%s): %s";
constexpr const char* kBadScheme = "адрес должен начинаться с http:// или https://";
constexpr const char* kHTTPStatus = "драйвер АТОЛ ответил %d: %s";
constexpr const char* kTaskFailed = "касса: %s (код %d)";
constexpr const char* kNoAnswer =
    "касса не ответила за минуту — проверьте, включена ли она и есть ли бумага";
constexpr const char* kOff = "ККТ не включена — выберите «АТОЛ» и сохраните";
constexpr const char* kDone = "Готово";
constexpr const char* kStatusLine = "Касса на связи: смена %s, бумага %s";
constexpr const char* kNotSaved = "настройки ККТ не сохранены: ";
constexpr const char* kReceiptName = "Чек";
constexpr const char* kReturnReceiptName = "Чек возврата";
// The parts of the receipt's summary line, each shown when the answer holds it.
struct ReceiptPart {
  const char* key;
  std::string_view label;
};
constexpr ReceiptPart kReceiptParts[] = {
    {"fiscalReceiptNumber", " №"},
    {"shiftNumber", " · смена "},
    {"fiscalDocumentNumber", " · ФД "},
    {"fiscalDocumentSign", " · ФП "},
};

struct ShiftName {
  const char* key;
  const char* name;
};
constexpr ShiftName kShiftNames[] = {
    {"opened", "открыта"},
    {"closed", "закрыта"},
    {"expired", "старше 24 ч — закройте"},
};

constexpr const char* kDefaultURL = "http://127.0.0.1:16732";
constexpr const char* kRequestsPath = "/api/v2/requests";
// A driver's text travels back to the page in a redirect: keep it short.
constexpr size_t kMaxDriverText = 300;

// The six settings the equipment form saves, in their order.
constexpr const char* kKktSettings[] = {"kkt_mode",     "kkt_url",      "kkt_cashier",
                                        "kkt_cashier_inn", "kkt_taxation", "kkt_vat"};

// At most `limit` characters, cut on a character boundary.
std::string capText(std::string_view s, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == limit) return std::string(s.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(s);
}

// A member by name, the exact spelling first, then regardless of case.
const json* member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return &*it;
  }
  return nullptr;
}

std::string textOf(const json* v) { return v && v->is_string() ? v->get<std::string>() : ""; }

// A JSON number as a whole number; anything else counts as 0.
int64_t codeOf(const json* v) {
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  double d = v->get<double>();
  if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
  return static_cast<int64_t>(d);
}

// The base address split for the HTTP client: "http://host:port" and the
// path prefix ("" or "/sub").
struct Endpoint {
  std::string origin;
  std::string prefix;
};

std::optional<Endpoint> endpointOf(const std::string& url) {
  std::string_view u = url;
  size_t skip = u.starts_with("http://") ? 7 : u.starts_with("https://") ? 8 : 0;
  if (skip == 0) return std::nullopt;
  std::string_view rest = u.substr(skip);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (authority.empty()) return std::nullopt;
  Endpoint e;
  e.origin = std::string(u.substr(0, skip)) + std::string(authority);
  if (slash != std::string_view::npos) e.prefix = std::string(rest.substr(slash));
  return e;
}

template <class Rep, class Period>
void setTimeouts(httplib::Client& cli, std::chrono::duration<Rep, Period> d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1000) us = 1000;
  cli.set_connection_timeout(us / 1000000, us % 1000000);
  cli.set_read_timeout(us / 1000000, us % 1000000);
  cli.set_write_timeout(us / 1000000, us % 1000000);
}

// How an exchange ended, as far as the register's paper goes.
enum class Fate {
  Ready,    // the task's result came: it was done
  Refused,  // the driver answered the task with an error: nothing was done
  NotSent,  // the driver never took the task
  Unknown,  // the driver may have taken it, and no outcome came
};

// What one exchange gives besides the result: the driver's own error
// description, for the shift recovery, and how it ended.
struct Exchange {
  Result<json> result = json(nullptr);
  std::string description;
  Fate fate = Fate::Unknown;
  // No outcome came, yet the driver answered that it holds the task (its
  // status was neither final nor missing).
  bool waiting = false;
};

// The client of one exchange, with its time-outs and TLS checks.
std::unique_ptr<httplib::Client> clientOf(const kktConf& c, const Endpoint& e) {
  auto cli = std::make_unique<httplib::Client>(e.origin);
  cli->enable_server_certificate_verification(true);
  cli->set_tcp_nodelay(true);
  cli->set_keep_alive(true);
  setTimeouts(*cli, c.RequestTimeout);
  return cli;
}

// Polls the task `uuid` at most `polls` times, until it is ready, refused
// or the deadline comes; `out.fate` stays Unknown when no outcome came.
void pollTask(const kktConf& c, httplib::Client& cli, const std::string& pollPath, int polls,
              Clock::time_point deadline, Exchange& out) {
  for (int poll = 0; poll < polls; ++poll) {
    // The overall deadline: a driver whose single answers hang must not
    // hold the posting's transaction for 120 request time-outs.
    if (Clock::now() + c.PollInterval >= deadline) break;
    std::this_thread::sleep_for(c.PollInterval);
    auto left = deadline - Clock::now();
    setTimeouts(cli, std::min<Clock::duration>(c.RequestTimeout, left));
    auto got = cli.Get(pollPath.c_str());
    // Judged by the body alone: a "ready" answer counts whatever its status.
    if (!got) continue;
    json reply = json::parse(got->body, nullptr, false);
    if (reply.is_discarded()) continue;
    const json* results = member(reply, "results");
    if (!results || !results->is_array() || results->empty()) continue;
    const json& first = (*results)[0];
    std::string status = textOf(member(first, "status"));
    if (status == "ready") {
      const json* r = member(first, "result");
      out.result = r ? *r : json(nullptr);
      out.fate = Fate::Ready;
      return;
    }
    if (status == "error" || status == "canceled") {
      out.description = textOf(member(first, "errorDescription"));
      out.result = Error::internal(fillFormat(
          kTaskFailed, {capText(out.description, kMaxDriverText),
                        std::to_string(codeOf(member(first, "errorCode")))}));
      out.fate = Fate::Refused;
      return;
    }
    // Neither done nor refused: the driver holds the task. A task it does
    // not know (never taken, forgotten by a restart) gets no such answer.
    out.waiting = true;
  }
  out.result = Error::internal(kNoAnswer);
}

// Sends `task` under `uuid` (a new one when empty) and polls it.
Exchange exchange(const kktConf& c, const json& task, std::string uuid = {}) {
  Exchange out;
  auto fail = [&](std::string message, Fate fate) {
    out.result = Error::internal(std::move(message));
    out.fate = fate;
    return out;
  };
  const Clock::time_point deadline = Clock::now() + c.deadline();
  auto endpoint = endpointOf(c.URL);
  if (!endpoint) return fail(fillFormat(kNoLink, {c.URL, kBadScheme}), Fate::NotSent);

  if (uuid.empty()) {
    auto made = newUUID();
    if (!made) return fail(made.error(), Fate::NotSent);
    uuid = *made;
  }
  json body = {{"uuid", uuid}, {"request", json::array({task})}};
  auto cli = clientOf(c, *endpoint);
  auto posted = cli->Post((endpoint->prefix + kRequestsPath).c_str(),
                          body.dump(-1, ' ', false, json::error_handler_t::replace),
                          "application/json");
  if (!posted) {
    // Only a connection never made is sure to have carried nothing.
    const httplib::Error e = posted.error();
    const bool unsent = e == httplib::Error::Connection || e == httplib::Error::ConnectionTimeout ||
                        e == httplib::Error::BindIPAddress || e == httplib::Error::SSLConnection ||
                        e == httplib::Error::SSLServerVerification;
    return fail(fillFormat(kNoLink, {c.URL, httpFailure(e)}), unsent ? Fate::NotSent : Fate::Unknown);
  }
  if (posted->status >= 300) {
    return fail(fillFormat(kHTTPStatus, {std::to_string(posted->status),
                                         capText(trimSpace(posted->body), kMaxDriverText)}),
                Fate::NotSent);
  }
  pollTask(c, *cli, endpoint->prefix + kRequestsPath + "/" + uuid, c.MaxPolls, deadline, out);
  return out;
}

// The text to store of a task's result: its "fiscalParams" (an empty object
// when there are none) with "kind" = the task's type.
std::string storedAnswer(const json& result, std::string_view type) {
  json params = json::object();
  if (result.is_object()) {
    if (auto it = result.find("fiscalParams"); it != result.end() && it->is_object()) params = *it;
  }
  params["kind"] = type;
  return params.dump(-1, ' ', false, json::error_handler_t::replace);
}

Sent sentOf(Exchange&& e, std::string_view type) {
  Sent s;
  s.Unknown = !e.result && e.fate == Fate::Unknown;
  s.Waiting = s.Unknown && e.waiting;
  if (!e.result) {
    s.Answer = std::move(e.result).takeError();
  } else {
    s.Answer = storedAnswer(*e.result, type);
  }
  return s;
}

// A value of the stored receipt as the summary prints it; nothing for a
// value the answer does not hold. A whole number prints in whole figures
// however the driver sent it (1000021, 1.000021e6), any other number in
// its shortest decimal form.
std::string plain(const json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number_integer()) return v->dump();
  if (v->is_number()) {
    const double d = v->get<double>();
    if (!std::isfinite(d)) return {};
    // Below 2^53 a double holds every whole number exactly.
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
      return std::to_string(static_cast<int64_t>(d));
    }
    char buf[64];
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (fixed.ec == std::errc()) return std::string(buf, fixed.ptr - buf);
    auto shortest = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, shortest.ptr - buf);
  }
  return v->dump(-1, ' ', false, json::error_handler_t::replace);
}

json rubles(int64_t kopecks) { return static_cast<double>(kopecks) / 100; }

json typed(std::string_view type, const json& op) { return {{"type", type}, {"operator", op}}; }

}  // namespace

// ---- settings ----

std::optional<kktConf> kkt(db::Execer& ex, int64_t tenantID) {
  if (setting(ex, tenantID, "kkt_mode") != "atol") return std::nullopt;
  kktConf c;
  c.URL = setting(ex, tenantID, "kkt_url", kDefaultURL);
  while (!c.URL.empty() && c.URL.back() == '/') c.URL.pop_back();
  c.Cashier = setting(ex, tenantID, "kkt_cashier");
  c.CashierINN = setting(ex, tenantID, "kkt_cashier_inn");
  c.Taxation = setting(ex, tenantID, "kkt_taxation", "usnIncome");
  c.VAT = setting(ex, tenantID, "kkt_vat", "none");
  // Only tests set this; the shop always polls every 500 ms.
  int64_t pollMs = atoi64(setting(ex, tenantID, kKktPollSettingForTests));
  if (pollMs > 0 && pollMs < 500) c.PollInterval = milliseconds(pollMs);
  return c;
}

// ---- tasks ----

json kktConf::operatorOf(const User* user) const {
  json op = {{"name", !Cashier.empty() ? Cashier : (user ? user->Name : std::string())}};
  if (!CashierINN.empty()) op["vatin"] = CashierINN;
  return op;
}

milliseconds kktConf::deadline() const {
  if (Deadline) return *Deadline;
  return PollInterval * std::max(MaxPolls, 0) + 2 * RequestTimeout;
}

Result<json> kktConf::run(const json& task) const { return exchange(*this, task).result; }

std::optional<json> kktConf::receiptTask(std::string_view type, const Doc& d,
                                         const std::set<int64_t>& services,
                                         const User* user) const {
  std::string payment;
  if (d.settlement() == SettlementKind::Cash) {
    payment = "cash";
  } else if (d.settlement() == SettlementKind::Card) {
    payment = "electronically";
  } else {
    return std::nullopt;
  }
  json items = json::array();
  __int128 total = 0;
  for (const DocLine& l : d.Lines) {
    int64_t price = d.LinePrice(l);
    int64_t amount = lineAmount(price, l.Qty);
    total += amount;
    items.push_back({
        {"type", "position"},
        {"name", l.Name},
        {"price", rubles(price)},
        {"quantity", static_cast<double>(l.Qty) / 1000},
        {"amount", rubles(amount)},
        {"tax", {{"type", VAT}}},
        {"paymentMethod", "fullPayment"},
        {"paymentObject", services.count(l.GoodsID) ? "service" : "commodity"},
        {"measurementUnit", 0},
    });
  }
  int64_t sum = static_cast<int64_t>(std::clamp<__int128>(
      total, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
  return json{
      {"type", type},
      {"taxationType", Taxation},
      {"operator", operatorOf(user)},
      {"items", std::move(items)},
      {"payments", json::array({{{"type", payment}, {"sum", rubles(sum)}}})},
      {"total", rubles(sum)},
  };
}

json kktConf::cashInTask(int64_t kopecks, const User* user) const {
  json t = typed("cashIn", operatorOf(user));
  t["cashSum"] = rubles(kopecks == INT64_MIN ? INT64_MAX : std::llabs(kopecks));
  return t;
}

json kktConf::cashOutTask(int64_t kopecks, const User* user) const {
  json t = typed("cashOut", operatorOf(user));
  t["cashSum"] = rubles(kopecks == INT64_MIN ? INT64_MAX : std::llabs(kopecks));
  return t;
}

json kktConf::openShiftTask(const User* user) const { return typed("openShift", operatorOf(user)); }
json kktConf::closeShiftTask(const User* user) const {
  return typed("closeShift", operatorOf(user));
}
json kktConf::reportXTask(const User* user) const { return typed("reportX", operatorOf(user)); }
json kktConf::deviceStatusTask(const User* user) const {
  return typed("getDeviceStatus", operatorOf(user));
}

Sent kktConf::receiptAs(const json& task, const User* user, const CallUUIDs& uuids, bool recover) const {
  const std::string type = task.value("type", "");
  Exchange first = exchange(*this, task, uuids.Task);
  // A task that may have printed is never sent again.
  if (!first.result && first.fate != Fate::Unknown &&
      lowerCased(first.result.error()).find("смена") != std::string::npos) {
    // Only the driver's own words count: "24" inside "(код 124)" or the
    // address must never close the shift, a Z report cannot be undone.
    const bool expired = first.description.find("24") != std::string::npos;
    if (!recover) {
      Sent refused = sentOf(std::move(first), type);
      refused.ShiftRefused = true;
      refused.Expired = expired;
      return refused;
    }
    bool closed = false;
    if (expired) closed = static_cast<bool>(run(closeShiftTask(user)));
    (void)run(openShiftTask(user));
    Sent retried = sentOf(exchange(*this, task, uuids.Retry), type);
    retried.ShiftClosed = closed;
    return retried;
  }
  return sentOf(std::move(first), type);
}

Result<std::string> kktConf::receipt(const json& task, const User* user) const {
  return receiptAs(task, user, {}).Answer;
}

Sent kktConf::runAs(const json& task, const std::string& uuid) const {
  return sentOf(exchange(*this, task, uuid), task.value("type", ""));
}

Sent kktConf::ask(const std::string& uuid, std::string_view type) const {
  Exchange out;
  auto endpoint = endpointOf(URL);
  if (!endpoint) {
    out.result = Error::internal(fillFormat(kNoLink, {URL, kBadScheme}));
  } else {
    auto cli = clientOf(*this, *endpoint);
    pollTask(*this, *cli, endpoint->prefix + kRequestsPath + "/" + uuid, kAskPolls,
             Clock::now() + PollInterval * kAskPolls + 2 * RequestTimeout, out);
  }
  return sentOf(std::move(out), type);
}

// ---- documents ----

std::set<int64_t> serviceSet(db::Execer& ex, const Doc& d) {
  std::set<int64_t> out;
  for (const DocLine& l : d.Lines) {
    auto s = ex.scalar("SELECT coalesce(service, 0) FROM goods WHERE id = ?", {l.GoodsID});
    if (s && *s == 1) out.insert(l.GoodsID);
  }
  return out;
}

std::string Doc::FiscalLine() const { return receiptLine(Fiscal); }

std::string receiptLine(std::string_view stored) {
  if (stored.empty()) return {};
  json f = json::parse(stored, nullptr, false);
  if (f.is_discarded() || !f.is_object()) f = json::object();
  auto at = [&](const char* key) -> const json* {
    auto it = f.find(key);
    return it == f.end() ? nullptr : &*it;
  };
  const json* kind = at("kind");
  bool back = kind && kind->is_string() && kind->get<std::string>() == "sellReturn";
  std::string line = back ? kReturnReceiptName : kReceiptName;
  for (const ReceiptPart& part : kReceiptParts) {
    if (std::string value = plain(at(part.key)); !value.empty()) line += std::string(part.label) + value;
  }
  return line;
}

Status commitAfterReceipt(db::Tx& tx, int64_t docID, std::string_view fiscal) {
  logLine("чек пробит, документ", docID, "ответ кассы:", fiscal);
  Status st = tx.commit();
  if (!st) {
    logLine("!!! ЧЕК ПРОБИТ, НО ДОКУМЕНТ", docID,
            "НЕ ЗАПИСАН — сверьте кассу вручную. Ответ кассы:", fiscal, "Ошибка:", st.error());
  }
  return st;
}

// ---- the equipment page's buttons ----

void kktAction(App& app, Req& req, Res& res) {
  const int64_t tenant = req.user()->TenantID;
  auto done = [&](const std::string& message) {
    redirect(res, withField("/equipment", "msg", message));
  };

  if (!req.form("kkt_mode").empty() || !req.form("kkt_url").empty()) {
    Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
      for (const char* key : kKktSettings) TRY(setSetting(tx, tenant, key, trimSpace(req.form(key))));
      return {};
    });
    if (!st) {
      logLine("касса: настройки:", st.error());
      return done(kNotSaved + st.error());
    }
  }

  auto conf = kkt(app, tenant);
  if (!conf) return done(kOff);

  std::string button = req.form("do");
  const User* u = req.user();
  json task = button == "x"       ? conf->reportXTask(u)
              : button == "open"  ? conf->openShiftTask(u)
              : button == "close" ? conf->closeShiftTask(u)
                                  : conf->deviceStatusTask(u);
  auto result = conf->run(task);
  if (!result) return done(result.error());
  if (task["type"] != "getDeviceStatus") return done(kDone);

  std::string shift;
  bool paper = true;
  if (result->is_object()) {
    if (auto ds = result->find("deviceStatus"); ds != result->end() && ds->is_object()) {
      if (auto s = ds->find("shift"); s != ds->end() && s->is_string()) {
        for (const ShiftName& n : kShiftNames) {
          if (*s == n.key) shift = n.name;
        }
      }
      if (auto p = ds->find("paperPresent"); p != ds->end() && p->is_boolean()) {
        paper = p->get<bool>();
      }
    }
  }
  done(fillFormat(kStatusLine, {shift, paper ? "есть" : "нет"}));
}
