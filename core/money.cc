#include "core/money.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.h"

namespace {

// |n| without overflow, also for INT64_MIN.
uint64_t magnitude(int64_t n) {
  return n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
}

struct Decimal {
  bool ok = false;
  bool positive = false;  // of the number as typed, not of its double
  double value = 0;       // finite: a number beyond double range is refused
};

// A finite decimal number: optional sign, digits, optional point and digits
// (at least one digit in all), optional exponent. Nothing else: no "inf",
// "nan", hex, blanks or underscores.
Decimal parseDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t mantissaStart = i;
  int64_t intDigits = 0;     // significant digits before the point
  int64_t leadingZeros = 0;  // zeros after the point before the first non-zero digit
  bool nonzero = false;
  size_t digits = 0;
  for (; i < s.size() && isAsciiDigit(s[i]); ++i, ++digits) {
    if (s[i] != '0') nonzero = true;
    if (nonzero) ++intDigits;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && isAsciiDigit(s[i]); ++i, ++digits) {
      if (!nonzero && s[i] == '0') ++leadingZeros;
      if (s[i] != '0') nonzero = true;
    }
  }
  if (digits == 0) return d;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    size_t expStart = i;
    for (; i < s.size() && isAsciiDigit(s[i]); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (i == expStart) return d;
    if (expNegative) exponent = -exponent;
  }
  if (i != s.size()) return d;

  d.ok = true;
  d.positive = nonzero && !negative;
  double v = 0;
  auto r = std::from_chars(s.data() + mantissaStart, s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow ("1e309") is no finite number; underflow is a zero. The
    // decimal magnitude tells them apart.
    int64_t mag = intDigits > 0 ? intDigits + exponent : exponent - leadingZeros;
    if (mag > 0) {
      d.ok = false;
      return d;
    }
    v = 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    d.ok = false;
    return d;
  }
  d.value = negative ? -v : v;
  return d;
}

}  // namespace

// Money and quantities are written into a buffer on the stack: a list page
// prints thousands of them, and each fits the string's own inline storage.
std::string money(int64_t kopecks) {
  // Written from the right: "-", up to 18 digits with 5 blanks, ",00".
  char buf[32];
  char* const end = buf + sizeof buf;
  char* p = end;
  uint64_t m = magnitude(kopecks);
  *--p = static_cast<char>('0' + m % 10);
  *--p = static_cast<char>('0' + m / 10 % 10);
  *--p = ',';
  uint64_t whole = m / 100;
  for (int digits = 0; digits == 0 || whole != 0; ++digits, whole /= 10) {
    if (digits > 0 && digits % 3 == 0) *--p = ' ';
    *--p = static_cast<char>('0' + whole % 10);
  }
  if (kopecks < 0) *--p = '-';
  return std::string(p, end);
}

std::string moneyShort(int64_t kopecks) {
  std::string s = money(kopecks);
  if (s.ends_with(",00")) s.resize(s.size() - 3);
  return s;
}

std::string qtyStr(int64_t thousandths) {
  char buf[32];
  char* p = buf;
  uint64_t m = magnitude(thousandths);
  if (thousandths < 0) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, m / 1000).ptr;
  if (unsigned rest = m % 1000; rest != 0) {
    // The thousandths without their trailing zeros: ",5", ",25", ",125".
    *p++ = ',';
    *p++ = static_cast<char>('0' + rest / 100);
    if (rest % 100 != 0) *p++ = static_cast<char>('0' + rest / 10 % 10);
    if (rest % 10 != 0) *p++ = static_cast<char>('0' + rest % 10);
  }
  return std::string(buf, p);
}

namespace {

// Money as typed: blanks between digit groups dropped, a comma for the point.
Decimal moneyDecimal(std::string_view text) {
  std::string s;
  for (char c : trimSpace(text)) {
    if (c == ' ') continue;
    s += c == ',' ? '.' : c;
  }
  return parseDecimal(s);
}

Decimal qtyDecimal(std::string_view text) {
  std::string s(trimSpace(text));
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  return parseDecimal(s);
}

// Scaled and rounded half away from zero; a product beyond double range
// (1e307 × 1000) is infinite and saturates.
int64_t scaled(const Decimal& d, double scale) {
  double v = d.value * scale;
  return saturatedInt64(v >= 0 ? v + 0.5 : v - 0.5);
}

int64_t thousandths(const Decimal& d) { return scaled(d, 1000); }

Result<int64_t> checkedQty(std::string_view text, int64_t fallback) {
  Decimal d = qtyDecimal(text);
  if (!d.ok) return fallback;
  const int64_t v = thousandths(d);
  if (!qtyInRange(v)) return Error::invalid(kNumberOutOfRange);
  return d.positive ? v : fallback;
}

}  // namespace

int64_t saturatedInt64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t saturatedInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (v < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // in range: the cast truncates
}

std::optional<int64_t> tryParseMoney(std::string_view text) {
  Decimal d = moneyDecimal(text);
  if (!d.ok) return std::nullopt;
  return scaled(d, 100);
}

std::optional<int64_t> tryParseQty(std::string_view text) {
  Decimal d = qtyDecimal(text);
  if (!d.ok) return std::nullopt;
  return thousandths(d);
}

int64_t parseMoney(std::string_view text) { return tryParseMoney(text).value_or(0); }

int64_t parseQty0(std::string_view text) {
  Decimal d = qtyDecimal(text);
  if (!d.ok || !d.positive) return 0;
  return thousandths(d);
}

int64_t parseQty(std::string_view text) {
  Decimal d = qtyDecimal(text);
  if (!d.ok || !d.positive) return 1000;
  return thousandths(d);
}

Result<int64_t> parseMoneyChecked(std::string_view text) {
  const int64_t v = parseMoney(text);
  if (!moneyInRange(v)) return Error::invalid(kNumberOutOfRange);
  return v;
}

Result<int64_t> parseQtyChecked(std::string_view text) { return checkedQty(text, 1000); }
Result<int64_t> parseQty0Checked(std::string_view text) { return checkedQty(text, 0); }

int64_t atoi64(std::string_view text) {
  std::string_view s = trimSpace(text);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return 0;
  // Accumulate the magnitude; past the limit it sticks there.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t m = 0;
  for (; i < s.size(); ++i) {
    if (!isAsciiDigit(s[i])) return 0;
    unsigned digit = s[i] - '0';
    if (m > (limit - digit) / 10) {
      m = limit;
    } else {
      m = m * 10 + digit;
    }
  }
  if (!negative) return static_cast<int64_t>(m);
  return m == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                  : -static_cast<int64_t>(m);
}

