// A background thread that repeats one pass until it is stopped: the daily
// copy, the update check and the cloud push each run on one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class BackgroundLoop {
 public:
  using ms = std::chrono::milliseconds;
  // FromStart: pass k begins `period` × k after the start, so a slow pass
  // does not push the later ones back. AfterPass: `period` after each pass
  // ends, so a slow peer never gets two passes back to back.
  enum class Pace { FromStart, AfterPass };

  // The first pass runs after `firstDelay`. `pass` may ask stopping() to
  // end a long pass early.
  BackgroundLoop(std::function<void(const BackgroundLoop&)> pass, ms firstDelay, ms period,
                 Pace pace);
  ~BackgroundLoop();
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  void stop();
  bool stopping() const;
  // The passes finished so far, and a wait until `n` have finished (false
  // when `timeout` ran out first).
  int passes();
  bool waitPasses(int n, ms timeout);

 private:
  void run();

  const std::function<void(const BackgroundLoop&)> pass_;
  const ms firstDelay_;
  const ms period_;
  const Pace pace_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  int passes_ = 0;         // guarded by mu_
  std::thread thread_;     // last: it starts once everything above is set
};
