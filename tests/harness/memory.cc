#include "harness/memory.h"

#include <fstream>
#include <string>

namespace testing_zz {

namespace {

// The number after "Name:" in /proc/PID/status.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

}  // namespace

long residentKB(pid_t pid) { return statusField(pid, "VmRSS"); }

long ownKB(pid_t pid) { return statusField(pid, "RssAnon"); }

int threadCount(pid_t pid) { return static_cast<int>(statusField(pid, "Threads")); }

bool sanitizedBuild() {
#ifdef ZZ_SANITIZED
  return true;
#else
  return false;
#endif
}

}  // namespace testing_zz
