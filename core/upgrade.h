// The upgrade of "point.db" as it runs (DB::migrate): which step runs and how
// far it is, for the log and for the page that answers every request
// meanwhile. Every step is reported the same way, whoever wrote it: a step
// starts in the log when it first writes (a step with nothing to do writes
// nothing and says nothing), and ends there with its time; the rows it
// writes are counted as it goes, and a step that knows its whole may say
// how far it is (stepProgress).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace db {

// What is known of a running upgrade at one moment.
struct UpgradeView {
  bool waiting = false;  // for another process that upgrades the same file
  size_t step = 0;       // the step running, counted from 1; 0: none yet
  size_t steps = 0;
  std::string name;      // the step's name
  int64_t seconds = 0;   // how long the step has run
  int64_t rows = 0;      // rows it has written so far
  int64_t done = 0;      // how far it is by its own measure, of `total`;
  int64_t total = 0;     // 0: it gives none
};

// The state one upgrade reports to; read by any thread.
class UpgradeProgress {
 public:
  UpgradeView view() const;
  void setWaiting(bool waiting);

 private:
  friend class UpgradeRun;
  mutable std::mutex mu_;
  UpgradeView v_;                                     // guarded by mu_
  std::chrono::steady_clock::time_point stepStart_;   // guarded by mu_
  std::atomic<int64_t> rows_{0};  // written by the writer's hook as rows go in
};

// One run of the upgrade steps on the calling thread (DB::migrate holds it).
// Nothing nests: one run per thread at a time.
class UpgradeRun {
 public:
  UpgradeRun(UpgradeProgress& progress, size_t steps);
  ~UpgradeRun();
  UpgradeRun(const UpgradeRun&) = delete;
  UpgradeRun& operator=(const UpgradeRun&) = delete;

  // The counter the writer's row hook adds to.
  std::atomic<int64_t>& rows() { return progress_.rows_; }
  void enter(size_t step, const char* name);
  // After the step: its end in the log, when its start was.
  void leave(bool ok);
  // The calling thread's run, if any.
  static UpgradeRun* current();
  // Before the step's first write: its start in the log.
  void noteWrite();
  void progress(int64_t done, int64_t total);

 private:
  UpgradeProgress& progress_;
  size_t steps_;
  size_t step_ = 0;
  std::string name_;
  bool started_ = false;  // the step has written
  std::chrono::steady_clock::time_point stepStart_;
  bool any_ = false;      // some step has written
  bool stopped_ = false;  // a step failed
  std::chrono::steady_clock::time_point runStart_;
};

// Called by the handle before every write on the calling thread: the first
// one of an upgrade step makes the step's start known. Free outside an
// upgrade.
void noteUpgradeWrite();
// A step's own measure of how far it is: `done` of `total` (goods, rows,
// statements). Nothing outside an upgrade.
void stepProgress(int64_t done, int64_t total);

class DB;
// Whether every statement of the script is a "CREATE … IF NOT EXISTS" whose
// object stands: then running it is no work. A statement of any other kind
// gives false.
Result<bool> scriptMadeAlready(DB& db, std::string_view sql);

// For tests of a slow upgrade: while the file this variable names exists,
// a step that is about to write waits, its start already known.
constexpr const char* kUpgradeHoldEnv = "ZAZAVIRUVUZ_UPGRADE_HOLD";

}  // namespace db
