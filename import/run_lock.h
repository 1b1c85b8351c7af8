// One import at a time in the whole process: the legacy import's private
// engine and its folders, and one big write transaction per run, are not
// meant to be shared. A second run waits for the first to end.
#pragma once

#include <mutex>

inline std::mutex& importRunMutex() {
  static std::mutex mu;
  return mu;
}

[[nodiscard]] inline std::unique_lock<std::mutex> importRunLock() {
  return std::unique_lock<std::mutex>(importRunMutex());
}
