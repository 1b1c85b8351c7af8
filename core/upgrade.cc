#include "core/upgrade.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/log.h"

namespace db {

namespace {

// How often a held step looks whether it may go on.
constexpr auto kHoldPoll = std::chrono::milliseconds(20);

thread_local UpgradeRun* running = nullptr;

using Clock = std::chrono::steady_clock;

// "14,2" seconds since `from`.
std::string secondsSince(Clock::time_point from) {
  const int64_t tenths = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count() / 100;
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

void holdWhileAsked() {
  const char* hold = std::getenv(kUpgradeHoldEnv);
  if (!hold || !*hold) return;
  while (::access(hold, F_OK) == 0) std::this_thread::sleep_for(kHoldPoll);
}

}  // namespace

UpgradeView UpgradeProgress::view() const {
  std::lock_guard lock(mu_);
  UpgradeView v = v_;
  if (v.step > 0) v.seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stepStart_).count();
  v.rows = rows_.load(std::memory_order_relaxed);
  return v;
}

void UpgradeProgress::setWaiting(bool waiting) {
  std::lock_guard lock(mu_);
  v_.waiting = waiting;
}

UpgradeRun::UpgradeRun(UpgradeProgress& progress, size_t steps) : progress_(progress), steps_(steps) {
  running = this;
  runStart_ = Clock::now();
}

UpgradeRun::~UpgradeRun() {
  running = nullptr;
  if (any_) logLine(stopped_ ? "обновление базы: остановлено через" : "обновление базы: закончено за",
                    secondsSince(runStart_), "с");
}

UpgradeRun* UpgradeRun::current() { return running; }

void UpgradeRun::enter(size_t step, const char* name) {
  step_ = step;
  name_ = name;
  started_ = false;
  stepStart_ = Clock::now();
  std::lock_guard lock(progress_.mu_);
  progress_.v_.step = step;
  progress_.v_.steps = steps_;
  progress_.v_.name = name;
  progress_.v_.done = 0;
  progress_.v_.total = 0;
  progress_.stepStart_ = stepStart_;
  progress_.rows_.store(0, std::memory_order_relaxed);
}

void UpgradeRun::leave(bool ok) {
  stopped_ = stopped_ || !ok;
  if (!started_) return;
  const int64_t rows = progress_.rows_.load(std::memory_order_relaxed);
  logLine("обновление базы: шаг", step_, name_, ok ? "готов за" : "прерван через", secondsSince(stepStart_),
          "с, записано строк:", rows);
}

void UpgradeRun::noteWrite() {
  if (started_) return;
  started_ = true;
  if (!any_) logLine("обновление базы: начато, шагов", steps_);
  any_ = true;
  logLine("обновление базы: шаг", step_, "из", steps_, name_, "начат");
  holdWhileAsked();
}

void UpgradeRun::progress(int64_t done, int64_t total) {
  std::lock_guard lock(progress_.mu_);
  progress_.v_.done = done;
  progress_.v_.total = total;
}

void noteUpgradeWrite() {
  if (running) running->noteWrite();
}

void stepProgress(int64_t done, int64_t total) {
  if (running) running->progress(done, total);
}

}  // namespace db
