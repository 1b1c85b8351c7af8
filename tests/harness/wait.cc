#include "harness/wait.h"

#include <cstdlib>
#include <string>
#include <thread>

namespace testing_zz {

namespace {

// AddressSanitizer and UndefinedBehaviorSanitizer slow the program several
// times over, most of all its start.
#ifdef ZZ_SANITIZED
constexpr double kBuildScale = 4;
#else
constexpr double kBuildScale = 1;
#endif

double fromEnvironment() {
  const char* v = std::getenv("ZZ_TIMEOUT_SCALE");
  if (!v || !*v) return 1;
  char* end = nullptr;
  double f = std::strtod(v, &end);
  // Only ever longer: a factor below one would make the waits flaky.
  return end != v && f > 1 ? f : 1;
}

}  // namespace

double timeoutScale() {
  static const double scale = kBuildScale * fromEnvironment();
  return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * timeoutScale()));
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll) {
  auto until = std::chrono::steady_clock::now() + scaled(limit);
  while (true) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace testing_zz
