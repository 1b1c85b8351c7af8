// The tool's password, its sessions, the sign-in page and the middleware.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <string>

#include "admin/admintool.h"
#include "core/device_token.h"
#include "core/focus.h"
#include "core/log.h"
#include "core/password.h"
#include "core/random.h"
#include "core/session_token.h"
#include "core/settings.h"
#include "core/static_files.h"
#include "core/units.h"

namespace {

// Nine lower-case Latin letters; shown on no page.
constexpr const char* kInitialPassword = "zazaadmin";

// The login of the tool's throttle: the tool has one password.
constexpr const char* kThrottleKey = "admintool";

constexpr const char* kInternal =
    "Внутренняя ошибка программы. Подробности записаны в журнал программы.\n";

// The idle time in force, from kAdminIdleEnv when set (read as the routes
// are built), else kAdminIdle.
std::atomic<int64_t> idleSeconds{kAdminIdle.count()};

void readIdle() {
  int64_t seconds = kAdminIdle.count();
  if (const char* v = std::getenv(kAdminIdleEnv); v && *v) {
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (!*end && n > 0 && n <= kAdminIdle.count()) seconds = n;
  }
  idleSeconds = seconds;
}

// The sessions this process made, which end with it. Another start of the
// tool that finds the port taken and leaves ends none of them.
std::mutex ownMu;
std::set<std::string> ownTokens;  // guarded by ownMu: their digests

// Both take the token's digest, which is what the table keeps.
Status insertSession(App& app, const std::string& digest) {
  TRY(db::inTx(app.db, [&](db::Tx& tx) -> Status {
    TRY(tx.exec("INSERT INTO sessions(token, user_id, seen_at) VALUES (?, 0, CURRENT_TIMESTAMP)", {digest}));
    return {};
  }));
  std::lock_guard lock(ownMu);
  ownTokens.insert(digest);
  return {};
}

Status deleteSession(App& app, const std::string& digest) {
  // Only the tool's own rows: a main-program token sent here stays.
  return db::inTx(app.db, [&](db::Tx& tx) -> Status {
    TRY(tx.exec("DELETE FROM sessions WHERE token = ? AND user_id = 0", {digest}));
    return {};
  });
}

// What a device token of the tool is for: the tool's one password.
DeviceSubject toolSubject(App& app) { return {kThrottleKey, app.setting(0, kAdminPassKey)}; }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The sign-in page: whether the last try failed, the database file and the
// listening address that a sign-in saves.
struct AdminLoginPage {
  std::string Error;  // the query field "e"
  int64_t Wait = 0;   // seconds the throttle asks to wait, else 0
  std::string DBPath;
  std::string Host;
  std::string Port;
};
TPL_FIELDS(AdminLoginPage, Error, Wait, DBPath, Host, Port)

}  // namespace

Status adminSaveListen(App& app, Req& req) {
  const std::string host(trimSpace(req.form("host")));
  const std::string port(trimSpace(req.form("port")));
  if (host.empty() && port.empty()) return {};
  return db::inTx(app.db, [&](db::Tx& tx) -> Status {
    if (!host.empty()) TRY(setSetting(tx, 0, "listen_host", host));
    if (!port.empty()) TRY(setSetting(tx, 0, "listen_port", port));
    return {};
  });
}

namespace {

void runRouter(const Router& router, Req& req, Res& res) {
  try {
    router.serve(req, res);
  } catch (const std::exception& e) {
    logLine("запрос", req.method(), req.raw().target, "— исключение:", e.what());
    res = Res{};
    res.status = 500;
    res.set_content(kInternal, "text/plain; charset=utf-8");
  }
}

}  // namespace

std::string initialAdminPassword() {
  const char* env = std::getenv(kAdminToolPasswordEnv);
  return env && *env ? env : kInitialPassword;
}

Status adminSetPass(App& app, std::string_view password, std::string_view keepToken) {
  // Hashed before the write lock is taken: bcrypt takes a while.
  std::string hash = TRY(hashPassword(password));
  return db::inTx(app.db, [&](db::Tx& tx) -> Status {
    TRY(setSetting(tx, 0, kAdminPassKey, hash));
    // Whoever knew the old password is signed out of the console with it.
    TRY(tx.exec("DELETE FROM sessions WHERE user_id = 0 AND token <> ?", {sessionDigest(keepToken)}));
    return {};
  });
}

bool adminCheck(App& app, std::string_view password) {
  std::string stored = app.setting(0, kAdminPassKey);
  if (!stored.empty()) return checkPassword(password, stored);
  if (password != initialAdminPassword()) return false;
  // From now on only the stored hash opens the tool.
  if (Status st = adminSetPass(app, password, ""); !st) logLine("пароль администратора:", st.error());
  return true;
}

LoginThrottle& adminThrottle() {
  static LoginThrottle* throttle = new LoginThrottle;  // lives as long as the process
  return *throttle;
}

bool adminValid(App& app, std::string_view token) {
  if (token.empty()) return false;
  const std::string digest = sessionDigest(token);
  if (digest.empty()) return false;
  const int64_t idle = idleSeconds;
  // A session's last use is written at most once per kSeenShare-th of the
  // idle time, so the pages that only read seldom write.
  auto row = app.db.queryRow(
      "SELECT COALESCE(seen_at, created_at) > datetime('now', ?), "
      "COALESCE(seen_at, created_at) < datetime('now', ?), token FROM sessions WHERE token = ? AND user_id = 0",
      {"-" + std::to_string(idle) + " seconds", "-" + std::to_string(idle / kSeenShare) + " seconds", digest});
  if (!row) logLine("сессия инструмента:", row.error());
  if (!row || !*row || (*row)->i(0) != 1 || !sameDigest((*row)->s(2), digest)) return false;
  if ((*row)->i(1) == 1) {
    // A failed write costs the session some of its idle time, not this page.
    auto seen = app.db.exec("UPDATE sessions SET seen_at = CURRENT_TIMESTAMP WHERE token = ? AND user_id = 0",
                            {digest});
    if (!seen) logLine("сессия инструмента:", seen.error());
  }
  return true;
}

void endToolSessions(App& app) {
  std::set<std::string> tokens;
  {
    std::lock_guard lock(ownMu);
    tokens.swap(ownTokens);
  }
  if (tokens.empty()) return;
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    for (const std::string& token : tokens)
      TRY(tx.exec("DELETE FROM sessions WHERE token = ? AND user_id = 0", {token}));
    return {};
  });
  if (!st) logLine("сессии инструмента при выходе:", st.error());
}

namespace {

// The static files, the sign-in page and "/focus" pass; anything else needs
// a session of the tool.
bool toolOpen(App& app, const Req& req) {
  const std::string& path = req.path();
  return path.starts_with("/static/") || path == "/admintool/login" || path == "/focus" ||
         adminValid(app, req.cookie(kAdminCookie));
}

}  // namespace

BodyUse adminAdmit(App& app, const Router& router, Req& req, Res& res) {
  if (toolOpen(app, req)) return router.admit(req, res);
  redirect(res, "/admintool/login");
  return BodyUse::Refused;
}

void adminAuth(App& app, const Router& router, Req& req, Res& res) {
  const std::string& path = req.path();
  if (toolOpen(app, req)) {
    runRouter(router, req, res);
    // The tool's pages show staff data and the console's rows.
    if (!path.starts_with("/static/")) {
      res.headers.erase("Cache-Control");
      res.set_header("Cache-Control", "no-store");
    }
    return;
  }
  redirect(res, "/admintool/login");
}

void adminLoginForm(App& app, Req& req, Res& res) {
  app.render(res, req, "admin_login.html",
             AdminLoginPage{.Error = req.query("e"),
                            .Wait = throttledWait(req),
                            .DBPath = app.data + "/point.db",
                            .Host = app.setting(0, "listen_host", "127.0.0.1"),
                            .Port = app.setting(0, "listen_port", "8787")});
}

void adminLoginPost(App& app, Req& req, Res& res) {
  const std::string password = req.form("password");
  const std::string& address = req.raw().remote_addr;
  // A browser that got into the tool before is judged by its own failures.
  const std::string device = deviceOf(app, req.cookie(kAdminDeviceCookie), toolSubject(app), unixNow());
  const auto now = LoginThrottle::Clock::now();
  LoginThrottle::Attempt attempt =
      device.empty() ? adminThrottle().begin(kThrottleKey, address, now) : adminThrottle().beginDevice(device, now);
  if (attempt.refused()) {
    if (attempt.firstRefused())
      logLine("вход в инструмент: попытка с адреса", address, "отклонена: ждать ещё",
              std::to_string(attempt.wait().count()) + " с после неудачных входов;",
              "отказы до следующей проверки не записываются");
    return redirect(res, throttledTarget("/admintool/login", attempt));
  }
  if (!adminCheck(app, password)) {
    attempt.failed(LoginThrottle::Clock::now());
    return redirect(res, "/admintool/login?e=1");
  }
  attempt.passed();
  if (Status st = adminSaveListen(app, req); !st) logLine("вход в инструмент:", st.error());
  auto token = randomHex(24);
  const std::string digest = token ? sessionDigest(*token) : "";
  if (digest.empty()) {
    logLine("сессия инструмента:", token ? "нет SHA-256" : token.error());
    return redirect(res, "/admintool/login");
  }
  Status saved = insertSession(app, digest);
  if (!saved) {
    // Without its row the cookie would open nothing: back to the form.
    logLine("сессия инструмента:", saved.error());
    return redirect(res, "/admintool/login");
  }
  res.set_header("Set-Cookie",
                 std::string(kAdminCookie) + "=" + *token + "; Path=/; HttpOnly; SameSite=Lax");
  // The password's hash is stored by now, also after the first sign-in.
  const std::string fresh = withDeviceToken(app, req.cookie(kAdminDeviceCookie), toolSubject(app), unixNow());
  if (!fresh.empty())
    res.set_header("Set-Cookie", deviceCookieHeader(kAdminDeviceCookie, fresh, kAdminDeviceCookiePath));
  redirect(res, "/admintool");
}

void adminLogout(App& app, Req& req, Res& res) {
  const std::string token = req.cookie(kAdminCookie);
  if (!token.empty()) {
    Status st = deleteSession(app, sessionDigest(token));
    if (!st) logLine("выход из инструмента:", st.error());
  }
  res.set_header("Set-Cookie",
                 std::string(kAdminCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  redirect(res, "/admintool/login");
}

void adminToolRoutes(App& app, Router& r) {
  readIdle();
  r.handle("GET /static/", [&app](Req& q, Res& s) {
    staticFiles(app, q, s);
    // The tool is short-lived: its files may be cached as the browser likes.
    s.headers.erase("Cache-Control");
  });
  r.handle("GET /focus", [&app, &r](Req& q, Res& s) { focusWindow(app, r, q, s); },
           {.kind = Router::Kind::Changes});
  r.handle("GET /admintool/login", page(app, adminLoginForm));
  r.handle("POST /admintool/login", page(app, adminLoginPost));
  r.handle("POST /admintool/logout", page(app, adminLogout));
  r.handle("GET /admintool", page(app, adminUsers));
  r.handle("GET /admintool/{$}", page(app, adminUsers));
  r.handle("GET /admintool/user/{id}", page(app, adminUserForm));
  r.handle("POST /admintool/user/save", page(app, adminUserSave));
  r.handle("POST /admintool/user/init", page(app, adminUserInit));
  r.handle("GET /admintool/config", page(app, adminConfig));
  r.handle("POST /admintool/config/general", page(app, adminConfigGeneral));
  r.handle("POST /admintool/config/desks", page(app, adminConfigDesks));
  r.handle("POST /admintool/config/conn", page(app, adminConfigConn));
  r.handle("POST /admintool/config/sql", page(app, adminConfigSQL));
  r.handle("POST /admintool/config/password", page(app, adminConfigPassword));
}
