// Slows down the guessing of passwords (and of one-time codes), per login
// and address, or per device that signed in as the login before.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// After kThrottleFailures failed sign-ins of one login from one address
// within kThrottleWindow, that pair waits before its next check: a second at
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
// Another address is not slowed by a pair's delay. A login with
// kThrottleFailures failures or checks under way over all addresses within
// the window gets a mild bound shared by every address: one check at a
// time and at most one per kThrottleSharedGap. Guesses of one login sent
// from many addresses at once so get few checks too.
//
// A browser that signed in as the login before carries a device token for
// it (core/device_token.h): its attempts are judged by that device's own
// failures alone, with the pair's rules, never by an address's or by the
// shared bound, so strangers guessing from anywhere cannot keep the owner
// out.
//
// The tables hold at most kThrottleEntries entries each: a full table
// forgets its quiet entries, then those touched longest ago. Every key is a
// fixed-size digest, so a long made-up login costs what a short one does.
inline constexpr int kThrottleFailures = 5;
inline constexpr std::chrono::seconds kThrottleWindow{60};
inline constexpr std::chrono::milliseconds kThrottleFirstDelay{1000};
inline constexpr std::chrono::milliseconds kThrottleMaxDelay{30000};
inline constexpr std::chrono::milliseconds kThrottleSharedGap{1000};
inline constexpr size_t kThrottleEntries = 16384;

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::array<unsigned char, 16>;

  LoginThrottle();
  ~LoginThrottle();
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // One sign-in attempt, from its arrival to its outcome. Unless passed()
  // is called, it ends as a failure (when it was not refused).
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
    // The password matched: the failures are forgotten.
    void passed();
    // The check failed (also what the destructor records).
    void failed(Clock::time_point now);

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* owner, bool device, const Key& judged, const Key& login, std::chrono::seconds wait,
            bool first)
        : owner_(owner), device_(device), judged_(judged), login_(login), wait_(wait), first_(first) {}
    LoginThrottle* owner_;  // null once the outcome is recorded, and for a refused attempt
    bool device_;           // judged as a device, not as an address
    Key judged_;            // the pair's key, or the device's
    Key login_;             // the login's key (unused for a device)
    std::chrono::seconds wait_;
    bool first_;
  };

  // Counts an attempt of the login from the address arriving now and says
  // whether it may be checked.
  Attempt begin(std::string_view login, std::string_view address, Clock::time_point now);
  // The same for an attempt that carries a valid device token (its id).
  Attempt beginDevice(std::string_view device, Clock::time_point now);

  // How long an attempt of the login from the address arriving now would be
  // refused for; zero when it would be checked.
  std::chrono::milliseconds delay(std::string_view login, std::string_view address, Clock::time_point now);
  // A failed check of the pair, as an attempt records it.
  void failed(std::string_view login, std::string_view address, Clock::time_point now);
  void clear();

  // What the tables hold: their entries, and the bytes they have taken from
  // the allocator (nodes, keys, buckets).
  struct Footprint {
    size_t entries = 0;
    size_t bytes = 0;
  };
  Footprint footprint();

 private:
  struct Tables;
  // The attempt ends; called with mu_ held.
  void finish(const Attempt& a, bool passed, Clock::time_point now);

  std::mutex mu_;
  std::unique_ptr<Tables> t_;  // guarded by mu_
};

// Where a refused sign-in goes: the form's page told how long to wait.
std::string throttledTarget(std::string_view form, const LoginThrottle::Attempt& attempt);

// The program's one throttle of password sign-ins.
LoginThrottle& loginThrottle();

// Requests of one-time codes: each is a text message the shop pays for. A
// staff phone gets at most one code per kCodeGap and kCodesPerPhone per
// kCodeWindow; an address asks for at most kCodesPerAddress per
// kCodeWindow, whatever the numbers. A number of no one counts for its
// address only, so made-up numbers grow no table. Both tables hold at most
// kThrottleEntries entries, as the sign-in throttle's do.
inline constexpr std::chrono::seconds kCodeGap{60};
inline constexpr std::chrono::seconds kCodeWindow{3600};
inline constexpr int kCodesPerPhone = 5;
inline constexpr int kCodesPerAddress = 10;

class CodeThrottle {
 public:
  using Clock = LoginThrottle::Clock;
  CodeThrottle();
  ~CodeThrottle();
  CodeThrottle(const CodeThrottle&) = delete;
  CodeThrottle& operator=(const CodeThrottle&) = delete;

  // Whether a code may go to the phone asked for from the address now; a
  // request that may is counted. `staff`: the phone is one a code would go to.
  bool allow(std::string_view phone, bool staff, std::string_view address, Clock::time_point now);
  void clear();
  LoginThrottle::Footprint footprint();

 private:
  struct Tables;
  std::mutex mu_;
  std::unique_ptr<Tables> t_;  // guarded by mu_
};

// The program's throttles of the phone sign-in: of code requests, and of
// code checks (as of passwords, the phone for the login).
CodeThrottle& codeThrottle();
LoginThrottle& codeCheckThrottle();
