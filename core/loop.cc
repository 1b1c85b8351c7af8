/*
 * Runs the pass on its own thread, started by the constructor. The thread waits out the first
 * delay, then loops pass, count and wait, until stop() sets the flag under mu_ and wakes it; cv_
 * also wakes waitPasses callers after each pass.
 */
#include "core/loop.h"

BackgroundLoop::BackgroundLoop(std::function<void(const BackgroundLoop&)> pass, ms firstDelay,
                               ms period, Pace pace)
    : pass_(std::move(pass)),
      firstDelay_(firstDelay),
      period_(period),
      pace_(pace),
      thread_([this] { run(); }) {}

BackgroundLoop::~BackgroundLoop() { stop(); }

void BackgroundLoop::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joining its own thread would throw, so a stop from inside a pass only sets the flag and lets
  // run() return.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool BackgroundLoop::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

int BackgroundLoop::passes() {
  std::lock_guard lock(mu_);
  return passes_;
}

bool BackgroundLoop::waitPasses(int n, ms timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return passes_ >= n; });
}

void BackgroundLoop::run() {
  // Fixed once, so FromStart times every pass from this point.
  const auto start = std::chrono::steady_clock::now() + firstDelay_;
  {
    std::unique_lock lock(mu_);
    // The predicate form returns true when stopping_ is set, so a stop during the first delay runs
    // no pass.
    if (cv_.wait_until(lock, start, [this] { return stopping_; })) return;
  }
  for (int64_t k = 1;; ++k) {
    pass_(*this);
    std::unique_lock lock(mu_);
    ++passes_;
    // Wakes waitPasses callers to check the new count.
    cv_.notify_all();
    // Example: period 10 ms and pass 1 takes 25 ms; FromStart's next, start + 10 ms, is already
    // past, so pass 2 begins at once.
    auto next = pace_ == Pace::FromStart ? start + k * period_
                                         : std::chrono::steady_clock::now() + period_;
    if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
  }
}
