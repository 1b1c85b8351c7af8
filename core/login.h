// Sign-in: by login and password, or by a one-time code that the vendor's
// authentication service sends to the phone; sessions and sign-out.
//
// A session is a row of `sessions` (token → user) and the cookie
// kSessionCookie holding the token; userByToken (core/middleware.h) turns
// the cookie back into the user of each request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// hand, in the administration tool's console). Such sessions would not let
// anyone in anyway: a session holds the identity of the user row it was
// made for (`users.uuid`), and a deleted user's sessions go with it.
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

// Slows down the guessing of passwords, per login and address. After
// kThrottleFailures failed sign-ins of one login from one address within
// kThrottleWindow, that pair waits before its next check: a second at
// first, twice as long after each further failure, at most
// kThrottleMaxDelay. A quiet kThrottleWindow after the last failure
// forgets the pair; a success forgets it and the login's failures from
// elsewhere (another address slowed keeps its delay). Kept in memory only.
//
// Nothing sleeps: an attempt that must wait is refused at once, unchecked,
// and told how long to wait, so a delay holds no connection.
//
// Attempts that arrive together are counted as they arrive, not as they
// end: an attempt still being checked counts as a failure to come, so at
// most kThrottleFailures attempts of a pair are checked before its first
// delay, and once it is slowed only one at a time.
//
// Another address is not slowed by a pair's delay, so a stranger guessing
// the owner's login cannot keep the owner out. A login with
// kThrottleFailures failures or checks under way over all addresses within
// the window gets a mild bound shared by every address: one check at a
// time and at most one per kThrottleSharedGap. Guesses of one login sent
// from many addresses at once so get few checks too.
inline constexpr int kThrottleFailures = 5;
inline constexpr std::chrono::seconds kThrottleWindow{60};
inline constexpr std::chrono::milliseconds kThrottleFirstDelay{1000};
inline constexpr std::chrono::milliseconds kThrottleMaxDelay{30000};
inline constexpr std::chrono::milliseconds kThrottleSharedGap{1000};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // One sign-in attempt of a login from an address, from its arrival to
  // its outcome. Unless passed() is called, it ends as a failure (when it
  // was not refused).
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // The attempt must wait: answer with wait() and check nothing.
    bool refused() const { return wait_.count() > 0; }
    // The first refusal of the pair since its last check. Refusals cost the
    // guesser nothing, so only the first of each run is worth a log line.
    bool firstRefused() const { return refused() && first_; }
    // How long to wait before trying again, in whole seconds (at least one);
    // zero for an attempt that is checked.
    std::chrono::seconds wait() const { return wait_; }
    // The password matched: the pair's failures are forgotten.
    void passed();
    // The check failed (also what the destructor records).
    void failed(Clock::time_point now);

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* owner, std::string key, std::chrono::seconds wait, bool first)
        : owner_(owner), key_(std::move(key)), wait_(wait), first_(first) {}
    LoginThrottle* owner_;  // null once the outcome is recorded, and for a refused attempt
    std::string key_;       // the pair's key in entries_
    std::chrono::seconds wait_;
    bool first_;
  };

  // Counts an attempt of the login from the address arriving now and says
  // whether it may be checked.
  Attempt begin(std::string_view login, std::string_view address, Clock::time_point now);

  // How long an attempt of the login from the address arriving now would be
  // refused for; zero when it would be checked.
  std::chrono::milliseconds delay(std::string_view login, std::string_view address, Clock::time_point now);
  // A failed check of the pair, as an attempt records it.
  void failed(std::string_view login, std::string_view address, Clock::time_point now);
  void clear();

 private:
  struct Entry {
    std::vector<Clock::time_point> recent;  // the last failures, at most kThrottleFailures
    std::chrono::milliseconds delay{0};     // of a pair: the wait after its last failure
    Clock::time_point last;                 // the last failure
    Clock::time_point checked;              // of a login: the last check begun
    int inFlight = 0;                       // attempts begun and not yet ended
    int refused = 0;                        // of a pair: refusals since its last check
  };
  // The pair's entry and its login's, made when missing, forgotten when
  // quiet; called with mu_ held.
  std::pair<Entry&, Entry&> entriesOf(const std::string& key, Clock::time_point now);
  // A quiet window after the last failure forgets them.
  static void forgetQuiet(Entry& e, Clock::time_point now);
  // How long an attempt of the pair arriving now must wait.
  static std::chrono::milliseconds waitOf(const Entry& pair, const Entry& login, Clock::time_point now);
  // The attempt of the pair `key` ends; called with mu_ held.
  void finish(const std::string& key, bool passed, Clock::time_point now);
  void recordFailure(Entry& pair, Entry& login, Clock::time_point now);
  // Forgets entries quiet for a window; called with mu_ held.
  void prune(Clock::time_point now);

  std::mutex mu_;
  // By address, a NUL and login (an address holds no NUL, so the key splits
  // at its first one).
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::map<std::string, Entry, std::less<>> logins_;   // guarded by mu_: by login, over all addresses
  Clock::time_point pruned_;                          // guarded by mu_
  size_t sweepAt_ = 0;                                // guarded by mu_: a size that sweeps at once
};

// Where a refused sign-in goes: the form's page told how long to wait.
std::string throttledTarget(std::string_view form, const LoginThrottle::Attempt& attempt);
// That wait as the form's page reads it from its query ("wait", whole
// seconds); 0 for none or for one the throttle never asks.
int64_t throttledWait(const Req& req);

// The program's one throttle of password sign-ins.
LoginThrottle& loginThrottle();
