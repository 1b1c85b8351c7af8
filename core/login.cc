#include "core/login.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/device_token.h"
#include "core/http_failure.h"
#include "core/log.h"
#include "core/middleware.h"
#include "core/money.h"
#include "core/password.h"
#include "core/random.h"
#include "core/units.h"
#include "core/version.h"

namespace {

// What the sign-in pages say.
constexpr const char* kNoLink =
    "нет связи с сервером Selvantteam — проверьте интернет или войдите по логину и паролю";
constexpr const char* kBadAnswer = "сервер Selvantteam не ответил, попробуйте ещё раз";
constexpr const char* kBadSignature = "подпись сервера не сходится";
constexpr const char* kNotThisPass = "пропуск не для этого входа";
constexpr const char* kPhoneIncomplete = "Впишите номер телефона полностью";
constexpr const char* kPhoneUnknown =
    "Этого номера нет среди сотрудников — попросите владельца добавить его в Администрировании";
// Under the code field, whatever became of the request: a code sent, a
// number of no one, a request too soon after the last. A stranger learns
// nothing of which numbers are the staff's.
constexpr const char* kCodeNote = "Если этот номер есть среди сотрудников, на него отправлен код.";
constexpr const char* kCodeWait = "слишком много попыток, подождите";

// The sign-in page: the password form (Mode "pw"), or the phone form
// ("phone") and the code form ("code") with what was typed into them.
struct LoginPage {
  std::string_view Mode = {};
  std::string Error = {};  // the password form's failure mark
  int64_t Wait = 0;        // seconds the throttle asks to wait, else 0
  std::string Next = {};
  std::vector<std::string> Logins = {};
  std::string Phone = {};
  std::string Msg = {};
  std::string Note = {};  // the service's word on the code sent
};
TPL_FIELDS(LoginPage, Mode, Error, Wait, Next, Logins, Phone, Msg, Note)

// The throttle's one login for every login that names no active user.
constexpr std::string_view kUnknownLogin{"\0unknown", 8};
constexpr const char* kOpSession = "вход";
constexpr const char* kOpSignOut = "выход";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text of OpenSSL's last error, which is then cleared.
std::string sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what) + ": неизвестная ошибка";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

std::string sessionCookie(std::string_view token, std::chrono::seconds lifetime) {
  std::string c = std::string(kSessionCookie) + "=" + std::string(token) +
                  "; Path=/; HttpOnly; SameSite=Lax";
  if (lifetime.count() > 0) c += "; Max-Age=" + std::to_string(lifetime.count());
  return c;
}

// ---- the vendor's service ----

// Where the service is reached: "scheme://host[:port]" and a path prefix.
struct Endpoint {
  std::string origin;
  std::string prefix;
};

// The configured base address. The passes are signed, but the code typed by
// the user is not: it must not travel in the clear, so only TLS is accepted,
// with plain HTTP left for a service on this machine.
Result<Endpoint> endpointOf(std::string_view url) {
  url = trimSpace(url);
  if (url.empty()) return Error::invalid(std::string(kOtpURLKey) + " не задан");
  bool tls = url.starts_with("https://");
  if (!tls && !url.starts_with("http://")) return Error::invalid(std::string(kOtpURLKey) + ": нужен https://");
  std::string_view rest = url.substr(tls ? 8 : 7);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (authority.empty() || authority.find_first_of("@?#") != std::string_view::npos ||
      prefix.find_first_of("?#") != std::string_view::npos)
    return Error::invalid(std::string(kOtpURLKey) + ": неверный адрес");
  if (!tls && !loopbackHost(authority))
    return Error::invalid(std::string(kOtpURLKey) + ": http:// разрешён только для этого компьютера");
  return Endpoint{std::string(tls ? "https://" : "http://") + std::string(authority),
                  std::string(prefix)};
}

// ---- passes ----

// Standard Base64 with padding; anything else is refused with the offset of
// the first bad byte.
Result<std::string> decodeBase64(std::string_view s) {
  auto bad = [](size_t at) { return Error::invalid("illegal base64 data at input byte " + std::to_string(at)); };
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    if (s.size() - i < 4) return bad(s.size());
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && k >= 2 && i + 4 == s.size()) {
        if (k == 2 && s[i + 3] != '=') return bad(i + 3);
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad(i + k);
      v[k] = value(c);
      if (v[k] < 0) return bad(i + k);
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> publicKey(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error::internal(sslError("открытый ключ"));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error::invalid(sslError("открытый ключ"));
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return Error::invalid("открытый ключ: нужен ключ RSA");
  return key;
}

// RSASSA-PKCS1-v1_5 with SHA-256.
bool signatureMatches(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool equalsFolded(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The members of a pass, by name in any letter case; other members and
// null values are ignored.
Result<OtpPass> parsePass(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return Error::invalid(e.what());
  }
  if (!j.is_object()) return Error::invalid("пропуск: ожидался объект JSON");
  OtpPass p;
  for (const auto& [name, v] : j.items()) {
    if (v.is_null()) continue;
    if (equalsFolded(name, "phone") || equalsFolded(name, "point")) {
      if (!v.is_string()) return Error::invalid("пропуск: " + name + " не текст");
      (equalsFolded(name, "phone") ? p.Phone : p.Point) = v.get<std::string>();
    } else if (equalsFolded(name, "ts")) {
      if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
        p.TS = v.get<int64_t>();
      } else {
        return Error::invalid("пропуск: " + name + " не целое число");
      }
    }
  }
  return p;
}

// Passes already used to sign in. A pass is good for kPassWindowSeconds on
// either side of its issue time; a record is kept for twice that, so a
// clock stepped back a little does not bring a forgotten pass back to life.
// The record lives in memory: a pass is issued for this installation a few
// seconds before it is used, so a replay needs a copy taken within minutes,
// and a restart in between is the one window left open.
class UsedPasses {
 public:
  // False when the pass has been accepted before.
  bool claim(const std::string& digest, int64_t issued, int64_t now) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = forgetAt_.begin(); it != forgetAt_.end();) {
      it = it->second < now ? forgetAt_.erase(it) : std::next(it);
    }
    return forgetAt_.emplace(digest, issued + 2 * kPassWindowSeconds).second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> forgetAt_;  // guarded by mu_: SHA-256 of the pass text → time
};

UsedPasses& usedPasses() {
  static UsedPasses record;
  return record;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return std::string(data);  // the text itself identifies the pass as well
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

// The administrator that a fresh installation binds the first verified
// phone to: no user has a phone yet, and the shop is still empty.
int64_t firstStartUser(App& app) {
  auto withPhone = app.db.scalar("SELECT count(*) FROM users WHERE phone <> ''");
  if (!withPhone || *withPhone != 0) return 0;
  auto id = app.db.scalar(
      "SELECT u.id FROM users u JOIN roles r ON r.id = u.role_id WHERE u.active = 1 "
      "AND instr(',' || r.perms || ',', ',users,') > 0 ORDER BY u.id LIMIT 1");
  if (!id || *id == 0) return 0;
  return emptyBase(app, *id) ? *id : 0;
}

}  // namespace

void loginForm(App& app, Req& req, Res& res) {
  const int64_t wait = throttledWait(req);
  const bool password = !req.query("pw").empty() || !req.query("e").empty() || wait > 0;
  LoginPage page{.Mode = password ? "pw" : "phone", .Error = req.query("e"), .Wait = wait, .Next = req.query("next")};
  auto rows = app.db.query("SELECT login FROM users WHERE active = 1 ORDER BY login");
  if (rows) {
    for (const db::Row& r : *rows) page.Logins.push_back(r.s(0));
  } else {
    logLine("вход:", rows.error());
  }
  app.render(res, req, "login.html", page);
}

namespace {

DeviceSubject deviceSubject(int64_t userID, std::string_view login, std::string_view passHash) {
  return {"user:" + std::to_string(userID) + ":" + std::string(login), std::string(passHash)};
}

}  // namespace

void loginPost(App& app, Req& req, Res& res) {
  std::string login(trimSpace(req.form("login")));
  std::string password = req.form("password");
  const std::string& address = req.raw().remote_addr;
  auto row = app.db.queryRow("SELECT id, pass_hash FROM users WHERE login = ? AND active = 1", {login});
  if (!row) logLine("вход:", row.error());
  const bool known = row && *row;
  const int64_t id = known ? (*row)->i(0) : 0;
  std::string hash = known ? (*row)->s(1) : "";
  // A browser that signed in as this login before is judged by its own
  // failures; any other attempt by its address's and the login's. Made-up
  // logins share one entry per address, so guessing them grows nothing.
  const std::string device = known ? deviceOf(app, req.cookie(kDeviceCookie), deviceSubject(id, login, hash), unixNow()) : "";
  const auto now = LoginThrottle::Clock::now();
  LoginThrottle::Attempt attempt = !device.empty() ? loginThrottle().beginDevice(device, now)
                                                   : loginThrottle().begin(known ? login : kUnknownLogin, address, now);
  if (attempt.refused()) {
    if (attempt.firstRefused())
      logLine("вход: попытка под логином", login, "с адреса", address, "отклонена: ждать ещё",
              std::to_string(attempt.wait().count()) + " с после неудачных входов;",
              "отказы до следующей проверки не записываются");
    return redirect(res, throttledTarget("/login", attempt));
  }
  auto refuse = [&] {
    attempt.failed(LoginThrottle::Clock::now());
    redirect(res, "/login?e=1");
  };
  // bcrypt reads only the first 72 bytes: a longer password would match
  // any other with the same beginning.
  if (password.size() > kMaxPasswordBytes || !known) return refuse();

  if (hash.empty() && !password.empty()) {
    // A user brought over without a password sets it by signing in. The
    // condition keeps a password stored meanwhile, and the check below then
    // runs against that one.
    if (auto fresh = hashPassword(password)) {
      auto up = app.db.exec("UPDATE users SET pass_hash = ? WHERE id = ? AND pass_hash = ''", {*fresh, id});
      if (!up) logLine("вход:", up.error());
      auto stored = app.db.queryRow("SELECT pass_hash FROM users WHERE id = ?", {id});
      if (stored && *stored) hash = (*stored)->s(0);
    }
  }
  if (hash.empty() || !checkPassword(password, hash)) return refuse();
  attempt.passed();
  startSession(app, req, res, id);
}

int64_t throttledWait(const Req& req) {
  const int64_t wait = atoi64(req.query("wait"));
  // The link can be made by anyone: it tells no wait the throttle never asks.
  const int64_t most = std::chrono::ceil<std::chrono::seconds>(std::max(kThrottleMaxDelay, kThrottleSharedGap)).count();
  return wait > 0 && wait <= most ? wait : 0;
}

namespace {

// A session that is still on: one with a lifetime until it has passed
// since the sign-in, one without until kPasswordSessionIdle has passed
// unused. The parameter is the idle time ("-N seconds").
constexpr const char* kSessionLive =
    "(CASE WHEN s.lifetime > 0 THEN s.created_at > datetime('now', '-' || s.lifetime || ' seconds') "
    "ELSE COALESCE(s.seen_at, s.created_at) > datetime('now', ?) END)";

std::string secondsAgo(std::chrono::seconds s) { return "-" + std::to_string(s.count()) + " seconds"; }

}  // namespace

void startSession(App& app, Req& req, Res& res, int64_t userID, std::chrono::seconds lifetime) {
  auto token = randomHex(24);
  const std::string digest = token ? sessionDigest(*token) : "";
  if (digest.empty()) {
    logLine("сессия:", token ? "нет SHA-256" : token.error());
    return redirect(res, "/login");
  }
  // Sessions that have ended go as new ones begin, so the table keeps the
  // live ones only.
  auto gone = app.db.exec(std::string("DELETE FROM sessions AS s WHERE s.user_id > 0 AND NOT ") + kSessionLive,
                          {secondsAgo(kPasswordSessionIdle)});
  if (!gone) logLine("сессии:", gone.error());
  // Without its session the next request would land on the sign-in page
  // again with no word why.
  auto ins = app.db.exec("INSERT INTO sessions(token, user_id, lifetime) VALUES (?, ?, ?)",
                         {digest, userID, static_cast<int64_t>(lifetime.count())});
  if (!ins) return app.fail(res, req, kOpSession, ins.err());
  res.set_header("Set-Cookie", sessionCookie(*token, lifetime));
  if (auto user = app.db.queryRow("SELECT login, pass_hash FROM users WHERE id = ?", {userID}); user && *user) {
    const std::string device = withDeviceToken(app, req.cookie(kDeviceCookie),
                                               deviceSubject(userID, (*user)->s(0), (*user)->s(1)), unixNow());
    if (!device.empty()) res.set_header("Set-Cookie", deviceCookieHeader(kDeviceCookie, device, kDeviceCookiePath));
  }

  std::string next = req.form("next");
  std::string target = safeTarget(next) ? next : "/";
  if (target == "/" && emptyBase(app, userID)) target = "/import?first=1";
  redirect(res, target);
}

std::optional<User> userByToken(App& app, std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::string digest = sessionDigest(token);
  if (digest.empty()) return std::nullopt;
  auto row = app.db.queryRow(
      std::string("SELECT u.id, u.tenant_id, u.point_id, u.role_id, u.login, u.name, r.name, r.perms, "
                  "r.max_discount, COALESCE((SELECT p.short_name FROM persons p WHERE p.tenant_id = u.tenant_id "
                  "AND p.ptype = 'self' AND p.deleted = 0 ORDER BY p.id LIMIT 1), ''), s.token, "
                  "s.lifetime = 0 AND COALESCE(s.seen_at, s.created_at) < datetime('now', ?) "
                  "FROM sessions s JOIN users u ON u.id = s.user_id AND u.uuid = s.user_uuid AND u.active = 1 "
                  "JOIN roles r ON r.id = u.role_id WHERE s.token = ? AND s.user_id > 0 AND ") +
          kSessionLive,
      {secondsAgo(kPasswordSessionIdle / kSeenShare), digest, secondsAgo(kPasswordSessionIdle)});
  if (!row || !*row) return std::nullopt;
  const db::Row& r = **row;
  if (!sameDigest(r.s(10), digest)) return std::nullopt;
  if (r.i(11) == 1) {
    // A page that only reads does not wait for the writer to note it: the
    // next request does, with hours to spare.
    auto seen = app.db.execUnlessBusy("UPDATE sessions SET seen_at = CURRENT_TIMESTAMP WHERE token = ?", {digest});
    if (!seen) logLine("сессия:", seen.error());
  }
  User u;
  u.ID = r.i(0);
  u.TenantID = r.i(1);
  u.PointID = r.null(2) ? 0 : r.i(2);
  u.RoleID = r.i(3);
  u.Login = r.s(4);
  u.Name = r.s(5);
  u.RoleName = r.s(6);
  u.Perms = splitPerms(r.s(7));
  u.MaxDiscount = r.i(8);
  u.Org = r.s(9);
  return u;
}

Status endSessions(db::Execer& ex, int64_t userID) {
  TRY(ex.exec("DELETE FROM sessions WHERE user_id = ?", {userID}));
  return {};
}

bool emptyBase(App& app, int64_t userID) {
  auto row = app.db.queryRow(
      "SELECT u.tenant_id, r.perms FROM users u JOIN roles r ON r.id = u.role_id WHERE u.id = ?",
      {userID});
  if (!row || !*row) return false;
  std::string perms = "," + (*row)->s(1) + ",";
  if (perms.find(",settings,") == std::string::npos) return false;
  auto goods = app.db.scalar("SELECT count(*) FROM goods WHERE tenant_id = ? AND deleted = 0",
                             {(*row)->i(0)});
  return goods && *goods == 0;
}

void logout(App& app, Req& req, Res& res) {
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  std::string token = req.cookie(kSessionCookie);
  if (!token.empty()) {
    auto del = app.db.exec("DELETE FROM sessions WHERE token = ?", {sessionDigest(token)});
    // The session stays valid where it is kept: that must not pass for a
    // sign-out.
    if (!del) return app.fail(res, req, kOpSignOut, del.err());
  }
  redirect(res, "/login");
}

std::string pointUID(App& app) {
  std::string id = app.setting(0, "point_uid");
  if (!id.empty()) return id;
  auto fresh = randomHex(16);
  if (!fresh) {
    logLine("point_uid:", fresh.error());
    return "";
  }
  // Made once: of two first requests racing here, the first one's value stays.
  auto put = app.db.exec(
      "INSERT INTO settings(tenant_id, key, value) VALUES (0, 'point_uid', ?) "
      "ON CONFLICT(tenant_id, key) DO UPDATE SET value = excluded.value WHERE settings.value = ''",
      {*fresh});
  if (!put) logLine("point_uid:", put.error());
  return app.setting(0, "point_uid");
}

int64_t userByPhone(App& app, std::string_view phone) {
  auto id = app.db.scalar("SELECT id FROM users WHERE phone = ? AND active = 1 ORDER BY id LIMIT 1", {phone});
  return id ? *id : 0;
}

std::string shopName(App& app) {
  auto row = app.db.queryRow(
      "SELECT value FROM settings WHERE key = 'shop_name' AND value <> '' ORDER BY tenant_id DESC LIMIT 1");
  if (row && *row) return (*row)->s(0);
  row = app.db.queryRow("SELECT name FROM tenants ORDER BY id LIMIT 1");
  if (row && *row) return (*row)->s(0);
  return "";
}

namespace {

// Calls of the vendor's service under way; guarded by being atomic.
std::atomic<int> otpCalls{0};
std::atomic<bool> otpFullLogged{false};

}  // namespace

Result<OtpFields> otpCall(App& app, const OtpFields& fields) {
  auto endpoint = endpointOf(app.setting(0, kOtpURLKey));
  if (!endpoint) {
    logLine("вход по коду:", endpoint.error());
    return Error::internal(kNoLink);
  }
  // A slow or cut service holds a thread per call: a few wait for it, the
  // others are told at once that it is out of reach.
  if (otpCalls.fetch_add(1) >= kOtpCallsInFlight) {
    otpCalls.fetch_sub(1);
    if (!otpFullLogged.exchange(true))
      logLine("вход по коду: сервер не отвечает, уже ждут", kOtpCallsInFlight, "запроса; остальным отказано");
    return Error::internal(kNoLink);
  }
  struct Done {
    ~Done() { otpCalls.fetch_sub(1); }
  } done;
  json body = json::object();
  for (const auto& [k, v] : fields) body[k] = v;
  // The typed code may hold anything; broken UTF-8 must not stop the call.
  std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);

  httplib::Client cli(endpoint->origin);
  cli.enable_server_certificate_verification(true);
  cli.set_connection_timeout(kOtpTimeout);
  cli.set_read_timeout(kOtpTimeout);
  cli.set_write_timeout(kOtpTimeout);
  cli.set_tcp_nodelay(true);
  // The time-outs above are per step; the whole exchange gets kOtpTimeout
  // too, after which the connection is shut down under the request.
  std::string path = endpoint->prefix + kOtpPath;
  auto pending = std::async(std::launch::async,
                            [&] { return cli.Post(path.c_str(), text, "application/json"); });
  auto deadline = std::chrono::steady_clock::now() + kOtpTimeout;
  while (pending.wait_until(deadline) != std::future_status::ready) {
    cli.stop();
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  }
  httplib::Result answer = pending.get();
  otpFullLogged = false;
  if (!answer) {
    logLine("вход по коду:", httpFailure(answer.error(), endpoint->origin));
    return Error::internal(kNoLink);
  }

  json reply = json::parse(answer->body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return Error::internal(kBadAnswer);
  OtpFields out;
  for (const auto& [k, v] : reply.items()) {
    out[k] = v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (auto err = out.find("err"); err != out.end()) return Error::invalid(err->second);
  return out;
}

Result<OtpPass> verifyPass(App& app, std::string_view pass, std::string_view signature,
                           std::string_view phone, std::string_view point, int64_t now) {
  auto key = TRY(publicKey(app.setting(0, kOtpPublicKeyKey)));
  const std::string sig = TRY(decodeBase64(signature));
  if (!signatureMatches(key.get(), pass, sig)) return Error::invalid(kBadSignature);
  OtpPass p = TRY(parsePass(pass));
  // Compared without subtraction: TS comes from outside and may be anything.
  bool inWindow = p.TS >= now - kPassWindowSeconds && p.TS <= now + kPassWindowSeconds;
  if (p.Phone != phone || p.Point != point || !inWindow) return Error::invalid(kNotThisPass);
  return p;
}

void loginPhone(App& app, Req& req, Res& res) {
  LoginPage page{.Mode = "phone", .Next = req.form("next"), .Phone = req.form("phone")};
  auto show = [&](std::string_view mode, std::string_view msg) {
    page.Mode = mode;
    page.Msg = msg;
    app.render(res, req, "login.html", page);
  };
  const std::string& address = req.raw().remote_addr;

  std::string phone = normPhone(req.form("phone"));
  if (phone.empty()) return show("phone", kPhoneIncomplete);
  // Unset, the service is out of reach for every number alike.
  if (!endpointOf(app.setting(0, kOtpURLKey))) return show("phone", kNoLink);
  int64_t userID = userByPhone(app, phone);
  bool bindPhone = false;
  if (userID == 0) {
    userID = firstStartUser(app);
    bindPhone = userID != 0;
  }
  std::string point = pointUID(app);
  if (point.empty()) return show("phone", kNoLink);

  if (req.form("act") == "verify") {
    // A code is guessed no faster than a password. A number of no one is
    // checked by the service too, so its answer reads as any wrong code's.
    // A browser that signed in as this phone's user before is judged by
    // its own failures, as at the password's form.
    std::string device;
    if (userID) {
      if (auto user = app.db.queryRow("SELECT login, pass_hash FROM users WHERE id = ?", {userID}); user && *user)
        device = deviceOf(app, req.cookie(kDeviceCookie), deviceSubject(userID, (*user)->s(0), (*user)->s(1)), unixNow());
    }
    auto now = LoginThrottle::Clock::now();
    LoginThrottle::Attempt attempt =
        !device.empty() ? codeCheckThrottle().beginDevice(device, now)
                        : codeCheckThrottle().begin(userID ? phone : std::string(kUnknownLogin), address, now);
    if (attempt.refused()) {
      if (attempt.firstRefused())
        logLine("вход по коду: проверка кода для", phone, "с адреса", address, "отклонена: ждать ещё",
                std::to_string(attempt.wait().count()) + " с после неверных кодов;",
                "отказы до следующей проверки не записываются");
      return show("code", std::string(kCodeWait) + " " + std::to_string(attempt.wait().count()) + " с");
    }
    auto reply = otpCall(app, {{"act", "verify"},
                               {"phone", phone},
                               {"point", point},
                               {"code", req.form("code")},
                               {"shop", shopName(app)},
                               {"ver", kAppVersion}});
    if (!reply) return show("code", reply.error());
    std::string passText = (*reply)["pass"];
    int64_t unix = unixNow();
    auto pass = verifyPass(app, passText, (*reply)["sig"], phone, point, unix);
    if (!pass) return show("code", pass.error());
    if (userID == 0) return show("code", kNotThisPass);
    // A pass opens one session; the same pass sent again is someone
    // replaying it.
    if (!usedPasses().claim(sha256(passText), pass->TS, unix)) {
      logLine("вход по коду: пропуск уже использован", phone);
      return show("code", kNotThisPass);
    }
    if (bindPhone) {
      // The binding happens once: of two first sign-ins racing, one binds.
      auto up = app.db.exec(
          "UPDATE users SET phone = ? WHERE id = ? AND NOT EXISTS (SELECT 1 FROM users WHERE phone <> '')",
          {phone, userID});
      if (!up) logLine("вход по коду:", up.error());
      if (!up || up->changes == 0) return show("phone", kPhoneUnknown);
    }
    attempt.passed();
    return startSession(app, req, res, userID, kPhoneSessionLifetime);
  }

  // A code goes out only to a staff phone, and no faster than the
  // throttle lets; every other request reads as a code sent.
  page.Note = kCodeNote;
  if (!codeThrottle().allow(phone, userID != 0, address, LoginThrottle::Clock::now()) || userID == 0)
    return show("code", "");
  auto reply = otpCall(app, {{"act", "code"}, {"phone", phone}, {"point", point}});
  if (!reply) {
    page.Note.clear();
    return show("phone", reply.error());
  }
  show("code", "");
}
