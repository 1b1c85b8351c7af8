// Holds the waits of a sign-in throttle: an attempt admitted after a delay
// stays in its wait, in flight, until release(), so a test can send other
// attempts while it is there, with no clock involved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/login.h"
#include "harness/wait.h"

namespace testing_zz {

class HeldThrottle {
 public:
  explicit HeldThrottle(LoginThrottle& throttle) : throttle_(throttle) {
    throttle_.setSleeper([this](std::chrono::milliseconds) {
      std::unique_lock lock(mu_);
      ++held_;
      ++inside_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      --inside_;
      cv_.notify_all();
    });
  }
  ~HeldThrottle() {
    release();
    throttle_.setSleeper(nullptr);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return inside_ == 0; });
  }
  HeldThrottle(const HeldThrottle&) = delete;
  HeldThrottle& operator=(const HeldThrottle&) = delete;

  // Whether `n` attempts have reached their wait.
  bool waitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, scaled(std::chrono::seconds(30)), [&] { return held_ >= n; });
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  LoginThrottle& throttle_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;           // guarded by mu_: attempts that reached their wait
  int inside_ = 0;         // guarded by mu_: attempts in it now
  bool released_ = false;  // guarded by mu_
};

}  // namespace testing_zz
