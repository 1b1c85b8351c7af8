// Sign-in: by login and password, or by a one-time code that the vendor's
// authentication service sends to the phone; sessions and sign-out.
//
// A session is a row of `sessions` (token → user) and the cookie
// kSessionCookie holding the token; userByToken (core/middleware.h) turns
// the cookie back into the user of each request.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/result.h"

// Program-wide settings (tenant 0) naming the vendor's authentication
// service: its base address ("https://host", a path prefix allowed) and the
// PEM public key (SubjectPublicKeyInfo, RSA 2048) its passes are signed with.
// Both are empty until the installation sets them; a plain "http://" address
// is accepted for a loopback host only.
inline constexpr const char* kOtpURLKey = "otp_url";
inline constexpr const char* kOtpPublicKeyKey = "otp_public_key";
// The path of the service under its base address.
inline constexpr const char* kOtpPath = "/zazaviruvuz/api/login.php";

// Lifetime of the cookie after a one-time-code sign-in.
inline constexpr std::chrono::seconds kPhoneSessionLifetime{30 * 24 * 3600};
// How far the issue time of a pass may lie from now, either way.
inline constexpr int64_t kPassWindowSeconds = 600;

// "GET /login": the sign-in page (query "pw", "e", "next").
void loginForm(App& app, Req& req, Res& res);
// "POST /login": login and password.
void loginPost(App& app, Req& req, Res& res);
// "POST /login/phone": asks for a code ("act" empty) or checks it ("act" = "verify").
void loginPhone(App& app, Req& req, Res& res);
// "POST /logout": ends the session of the cookie, expires the cookie.
void logout(App& app, Req& req, Res& res);

// Starts a session for the user, sets the cookie (Max-Age = lifetime, none
// for zero) and redirects to the form field "next" when it is a safe target,
// else to "/" — or to the first-start import when emptyBase says so.
void startSession(App& app, Req& req, Res& res, int64_t userID,
                  std::chrono::seconds lifetime = std::chrono::seconds{0});

// Deletes every session of the user inside the caller's transaction. A new
// password and a blocked account sign every browser out; so does making a
// user, since SQLite gives a new row the id of the highest one deleted (by
// hand, in the administration tool's console), whose browsers would
// otherwise come back in as the new user.
Status endSessions(db::Execer& ex, int64_t userID);

// Whether the user holds "settings" and the shop has no live goods yet.
bool emptyBase(App& app, int64_t userID);
// The installation's identifier, made once on first use (32 hex digits).
std::string pointUID(App& app);
// The active user of lowest id with this normalised phone; 0 for none.
int64_t userByPhone(App& app, std::string_view phone);
// The shop's name as the vendor's service gets it.
std::string shopName(App& app);

// One exchange with the vendor's service: the fields go as a JSON object of
// strings; the answer's members come back as texts. A member "err" is a
// refusal, its text the error.
using OtpFields = std::map<std::string, std::string>;
Result<OtpFields> otpCall(App& app, const OtpFields& fields);

// What the program reads of a signed pass.
struct OtpPass {
  std::string Phone;
  std::string Point;
  int64_t TS = 0;
};
// Checks the signature (RSA PKCS #1 v1.5 over SHA-256, Base64) of the pass
// text with the configured public key, then that the pass names this phone
// and installation and was issued within kPassWindowSeconds of `now`
// (seconds since 1970 UTC).
Result<OtpPass> verifyPass(App& app, std::string_view pass, std::string_view signature,
                           std::string_view phone, std::string_view point, int64_t now);

// Slows down the guessing of passwords. After kThrottleFailures failed
// sign-ins of one login within kThrottleWindow, every further attempt of
// that login waits before its password is checked: a second at first, twice
// as long after each further failure, at most kThrottleMaxDelay. A success,
// or a quiet kThrottleWindow after the last failure, forgets the login.
// Kept in memory only; the sign-in page and its answers stay the same.
//
// Attempts that arrive together are counted as they arrive, not as they
// end: an attempt still being checked counts as a failure to come, so at
// most kThrottleFailures attempts of a login are checked before the first
// delay. Once the login is slowed, one attempt at a time waits and is
// checked; any other attempt of that login arriving meanwhile is refused at
// once, unchecked, with the answer of a wrong password. So guesses sent in
// parallel are checked no faster than one after another.
inline constexpr int kThrottleFailures = 5;
inline constexpr std::chrono::seconds kThrottleWindow{60};
inline constexpr std::chrono::milliseconds kThrottleFirstDelay{1000};
inline constexpr std::chrono::milliseconds kThrottleMaxDelay{30000};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // How an admitted attempt waits its delay; tests hold it to keep an
  // attempt in flight.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // One sign-in attempt of a login, from its arrival to its outcome. Unless
  // passed() is called, it ends as a failure (when it was not refused).
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // Another attempt of the slowed login is in flight: answer as for a
    // wrong password and check nothing.
    bool refused() const { return refused_; }
    // The first refusal while that attempt is in flight. Refusals cost the
    // guesser nothing, so only the first of each run is worth a log line.
    bool firstRefused() const { return refused_ && first_; }
    // How long the attempt waits before its check.
    std::chrono::milliseconds wait() const { return wait_; }
    // Waits that long.
    void waitTurn() const;
    // The password matched: the login's failures are forgotten.
    void passed();
    // The check failed (also what the destructor records).
    void failed(Clock::time_point now);

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* owner, std::string login, bool refused, std::chrono::milliseconds wait,
            bool first = false)
        : owner_(owner), login_(std::move(login)), refused_(refused), first_(first), wait_(wait) {}
    LoginThrottle* owner_;  // null once the outcome is recorded
    std::string login_;
    bool refused_;
    bool first_;
    std::chrono::milliseconds wait_;
  };

  // Counts an attempt of the login arriving now and says whether it may be
  // checked, and after what wait.
  Attempt begin(std::string_view login, Clock::time_point now);

  // How long an attempt of this login that arrives now, with none in
  // flight, must wait.
  std::chrono::milliseconds delay(std::string_view login, Clock::time_point now);
  // The outcome of one check, as a single attempt records it.
  void failed(std::string_view login, Clock::time_point now);
  void succeeded(std::string_view login);
  void clear();
  void setSleeper(Sleeper sleeper);

 private:
  struct Entry {
    std::deque<Clock::time_point> recent;  // the last failures, at most kThrottleFailures
    std::chrono::milliseconds delay{0};
    Clock::time_point last;
    int inFlight = 0;  // attempts begun and not yet ended
    int refused = 0;   // attempts refused since the last one was admitted
  };
  // The attempt of `login` ends; called with mu_ held.
  void finish(const std::string& login, bool passed, Clock::time_point now);
  void recordFailure(Entry& e, Clock::time_point now);
  // Forgets logins quiet for a window; called with mu_ held.
  void prune(Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  Clock::time_point pruned_;                          // guarded by mu_
  Sleeper sleeper_;                                   // guarded by mu_; empty: sleep
};

// The program's one throttle of password sign-ins.
LoginThrottle& loginThrottle();
