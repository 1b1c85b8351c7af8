#include "core/dates.h"

#include <atomic>

#include "core/text.h"

namespace {

std::atomic<std::time_t> fixedNow{0};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::time_t clockNow() {
  const std::time_t fixed = fixedNow.load(std::memory_order_relaxed);
  return fixed != 0 ? fixed : std::time(nullptr);
}

void fixClock(std::time_t t) { fixedNow.store(t, std::memory_order_relaxed); }

std::string localTime(const char* format, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  if (std::strftime(buf, sizeof buf, format, &tm) == 0) return "";
  return buf;
}

std::string today() { return localTime("%Y-%m-%d"); }

std::string ruDate(std::string_view text) {
  std::string_view s = trimSpace(text).substr(0, 10);
  auto digits = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t k = from; k < from + n; ++k) {
      if (!isAsciiDigit(s[k])) return -1;
      v = v * 10 + (s[k] - '0');
    }
    return v;
  };
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::string(text);
  int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (y < 0 || m < 1 || m > 12 || d < 1) return std::string(text);
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = kDays[m - 1] + (m == 2 && isLeap(y) ? 1 : 0);
  if (d > dim) return std::string(text);
  std::string out;
  out.append(s.substr(8, 2)).append(".").append(s.substr(5, 2)).append(".").append(s.substr(0, 4));
  return out;
}

