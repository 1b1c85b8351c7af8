#include "import/legacy.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// v × 10^shift for shift ≥ 0, saturating rather than wrapping.
int64_t raise(int64_t v, int shift) {
  for (int i = 0; i < shift; ++i) {
    if (v > std::numeric_limits<int64_t>::max() / 10) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min() / 10) return std::numeric_limits<int64_t>::min();
    v *= 10;
  }
  return v;
}

// v / 10^shift rounded half away from zero.
int64_t lowerBits(int64_t v, int shift) {
  if (shift <= 0) return raise(v, -shift);
  int64_t div = 1;
  for (int i = 0; i < shift && i < 18; ++i) div *= 10;
  if (shift > 18) return 0;
  int64_t q = v / div, r = v % div;
  if (r < 0) r = -r;
  if (r * 2 >= div) q += v < 0 ? -1 : 1;
  return q;
}

// A decimal text ("12.5", "-3", "1,25") as mantissa and scale.
bool parseDecimal(std::string_view s, int64_t& num, int& scale) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  num = 0;
  scale = 0;
  bool point = false, digits = false;
  for (char c : s) {
    if (c == '.' || c == ',') {
      if (point) return false;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (num > (std::numeric_limits<int64_t>::max() - 9) / 10) {
        if (!point) return false;  // too big to hold
        continue;                  // digits past what matters
      }
      num = num * 10 + (c - '0');
      if (point) ++scale;
    } else {
      return false;
    }
  }
  if (neg) num = -num;
  return digits;
}

}  // namespace

int64_t LegacyValue::scaled(int digits) const {
  switch (kind) {
    case Kind::Null:
      return 0;
    case Kind::Int:
      return raise(num, digits);
    case Kind::Decimal:
      return digits >= scale ? raise(num, digits - scale) : lowerBits(num, scale - digits);
    case Kind::Double: {
      double v = std::round(dbl * std::pow(10.0, digits));  // std::round is half away from zero
      if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
      return static_cast<int64_t>(v);
    }
    case Kind::Text: {
      int64_t n = 0;
      int sc = 0;
      if (!parseDecimal(text, n, sc)) return 0;
      return digits >= sc ? raise(n, digits - sc) : lowerBits(n, sc - digits);
    }
  }
  return 0;
}

int64_t LegacyValue::whole() const {
  switch (kind) {
    case Kind::Null:
      return 0;
    case Kind::Int:
      return num;
    case Kind::Decimal: {
      int64_t v = num;
      for (int i = 0; i < scale; ++i) v /= 10;
      return v;
    }
    case Kind::Double:
      if (!std::isfinite(dbl) || std::fabs(dbl) >= 9.2e18) return 0;
      return static_cast<int64_t>(std::trunc(dbl));
    case Kind::Text: {
      int64_t n = 0;
      int sc = 0;
      if (!parseDecimal(text, n, sc)) return 0;
      for (int i = 0; i < sc; ++i) n /= 10;
      return n;
    }
  }
  return 0;
}

std::string LegacyValue::asText() const {
  switch (kind) {
    case Kind::Null:
      return "";
    case Kind::Int:
      return std::to_string(num);
    case Kind::Decimal: {
      if (scale <= 0) return std::to_string(num);
      std::string digits = std::to_string(num);
      bool neg = num < 0;
      if (neg) digits.erase(0, 1);
      size_t want = static_cast<size_t>(scale) + 1;
      if (digits.size() < want) digits = std::string(want - digits.size(), '0') + digits;
      std::string out = neg ? "-" : "";
      out.append(digits, 0, digits.size() - scale);
      out += '.';
      out.append(digits, digits.size() - scale, std::string::npos);
      return out;
    }
    case Kind::Double: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.15g", dbl);
      return buf;
    }
    case Kind::Text:
      return text;
  }
  return "";
}
