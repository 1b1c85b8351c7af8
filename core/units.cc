/*
 * Turns money (kopecks, hundredths of a unit) and quantities (thousandths) between int64 and the
 * comma-decimal text people type and read, with blanks between thousands groups. Parsing always
 * runs trim, separator cleanup, parseDecimal, scaling with half-away rounding, then saturation
 * into int64. Beside that are fixed key-to-Russian-name tables with their lookups, Unicode-aware
 * trimming, a placeholder filler with regex-like cleanup passes, date formatting, random version-4
 * UUIDs, phone normalisation, serial extraction from a JSON attribute object and ICU case mapping.
 */
#include "core/units.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>

// ---- Fixed lists ----

const KeyName kKktTaxations[5] = {
    {"osn", "ОСН"},
    {"usnIncome", "УСН доходы"},
    {"usnIncomeOutcome", "УСН доходы минус расходы"},
    {"esn", "ЕСХН"},
    {"patent", "Патент"},
};

const KeyName kKktVATs[7] = {
    {"none", "без НДС"}, {"vat0", "0%"},   {"vat5", "5%"},   {"vat7", "7%"},
    {"vat10", "10%"},    {"vat20", "20%"}, {"vat22", "22%"},
};

const KeyName kKktButtons[4] = {
    {"status", "Проверить связь"},
    {"open", "Открыть смену"},
    {"x", "X-отчёт"},
    {"close", "Закрыть смену (Z)"},
};

const KeyName kSettleNames[5] = {
    {"cash", "наличные"}, {"card", "карта"}, {"transfer", "безнал"},
    {"credit", "кредит"}, {"debt", "долг"},
};

const KeyName kFilterNames[6] = {
    {"number", "номер документа"}, {"supplier", "поставщик"},
    {"buyer", "покупатель"},       {"dtype", "тип документа"},
    {"settlement", "статус оплаты"}, {"user", "пользователь"},
};

const KeyName kPayNames[10] = {
    {"in_cash", "Приход наличными"},
    {"in_card", "Приход по карте"},
    {"in_transfer", "Приход безналом"},
    {"in_credit", "Продажа в кредит"},
    {"in_debt", "Продажа в долг"},
    {"out_credit", "Возврат кредитной продажи"},
    {"out_debt", "Возврат продажи в долг"},
    {"out_cash", "Расход наличными (скупки, закуп)"},
    {"out_card", "Возвраты на карту"},
    {"out_transfer", "Расход переводом"},
};

const KeyName kDocTypes[9] = {
    {"supply", "Поступление"},   {"purchase", "Скупка"},        {"sale", "Продажа"},
    {"return", "Возврат"},       {"writeoff", "Списание"},      {"revaluation", "Переоценка"},
    {"inventory", "Инвентаризация"}, {"pack", "Комплектация"}, {"sample", "Шаблон"},
};

const KeyName kDocStates[3] = {
    {"draft", "черновик"},
    {"posted", "оформлен"},
    {"canceled", "отменён"},
};

// Only these types have their own icon; docIcon gives every other type kDefaultDocIcon.
const KeyName kDocIcons[7] = {
    {"sale", "sale"},       {"supply", "supply"},     {"purchase", "buyers"},
    {"return", "return"},   {"revaluation", "reval"}, {"writeoff", "writeoff"},
    {"inventory", "kit"},
};

namespace {

// Linear scan over all N entries; the first equal key wins, and null tells nameOr to use its
// fallback.
template <size_t N>
const char* find(const KeyName (&list)[N], std::string_view key) {
  for (const KeyName& e : list) {
    if (key == e.key) return e.name;
  }
  return nullptr;
}

template <size_t N>
std::string nameOr(const KeyName (&list)[N], std::string_view key, std::string_view fallback) {
  const char* n = find(list, key);
  return n ? std::string(n) : std::string(fallback);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RE2's \s: ASCII only, and without \v.
bool isReSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Decodes one UTF-8 code point at s[i]; its length in `len`, -1 when invalid.
int32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  // The lead byte sets the length, and a stray continuation byte gives n == 0, which is invalid.
  // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // Example: D0 AF gives (0x10 << 6) | 0x2F = 0x42F.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return -1;
  int32_t cp = b & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

// The Unicode White_Space set, so no-break spaces are trimmed too, unlike isReSpace.
bool isUnicodeSpace(int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Whole units with a blank before every group of three digits from the right.
std::string grouped(uint64_t n) {
  // Example: 1234567 has 7 digits, and a blank goes before i = 1 and i = 4, where (7 − i) % 3 ==
  // 0, giving "1 234 567".
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

// |n| without overflow, also for INT64_MIN.
uint64_t magnitude(int64_t n) {
  // Negation in unsigned arithmetic wraps, so INT64_MIN gives 2^63 where the signed form would
  // overflow.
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
  // from_chars reports both overflow and underflow as out of range, so the loops also count
  // significant digits: intDigits from the first non-zero digit before the point, leadingZeros
  // after the point until a non-zero digit.
  Decimal d;
  size_t i = 0;
  bool negative = false;
  // The sign is only noted here: parsing starts after it at mantissaStart, since from_chars takes
  // no '+', and it is put back at the end.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t mantissaStart = i;
  int64_t intDigits = 0;     // significant digits before the point
  int64_t leadingZeros = 0;  // zeros after the point before the first non-zero digit
  bool nonzero = false;
  size_t digits = 0;
  for (; i < s.size() && isDigit(s[i]); ++i, ++digits) {
    if (s[i] != '0') nonzero = true;
    if (nonzero) ++intDigits;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && isDigit(s[i]); ++i, ++digits) {
      if (!nonzero && s[i] == '0') ++leadingZeros;
      if (s[i] != '0') nonzero = true;
    }
  }
  // "+", "." or "" have no digit and are refused.
  if (digits == 0) return d;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    size_t expStart = i;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Digits past a 10-digit exponent no longer accumulate, so a huge exponent cannot overflow
      // int64 and still reads as huge.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (i == expStart) return d;
    if (expNegative) exponent = -exponent;
  }
  // Any trailing character, including a blank, refuses the whole text.
  if (i != s.size()) return d;

  d.ok = true;
  // "-0" and "0.000" are valid but not positive, which lets the quantity parsers treat them like
  // bad input.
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


// Regex-style replace-all: `match(s, i)` gives the end of a match starting
// at i, or npos; matches are leftmost and do not overlap.
template <class Match>
std::string replaceMatches(const std::string& s, Match match, std::string_view to) {
  // A matcher must return npos rather than an empty match, or i would never advance; without a
  // match one character is copied.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t end = match(s, i);
    if (end == std::string::npos) {
      out += s[i++];
    } else {
      out.append(to);
      i = end;
    }
  }
  return out;
}

size_t skipReSpace(const std::string& s, size_t i) {
  while (i < s.size() && isReSpace(s[i])) ++i;
  return i;
}

// \s+ → " "
std::string collapseSpace(const std::string& s) {
  return replaceMatches(
      s,
      [](const std::string& t, size_t i) -> size_t {
        size_t j = skipReSpace(t, i);
        return j > i ? j : std::string::npos;
      },
      " ");
}

// An all-set or empty string gives "".
std::string trimChars(const std::string& s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Scans left to right without overlap: replacing "aa" in "aaa" happens once, leaving "a".
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// Returns a view into `text`. From the end it steps back over up to three continuation bytes to
// reach a lead byte, then stops unless that code point is a space ending exactly at e. Example:
// 'x' C2 A0 steps back from A0 to C2, decodes 0xA0 and trims e to 1.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 0;
    int32_t cp = decodeAt(s, b, len);
    if (cp < 0 || !isUnicodeSpace(cp)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t len = 0;
    int32_t cp = decodeAt(s, start, len);
    if (cp < 0 || start + len != e || !isUnicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Example: −123456789 gives whole 1234567 and cents 89, so "-1 234 567,89"; magnitude keeps
// INT64_MIN correct. cents holds ",NN" and the terminator.
std::string money(int64_t kopecks) {
  uint64_t m = magnitude(kopecks);
  std::string out = kopecks < 0 ? "-" : "";
  out += grouped(m / 100);
  char cents[4];
  std::snprintf(cents, sizeof cents, ",%02u", static_cast<unsigned>(m % 100));
  out += cents;
  return out;
}

// 150000 becomes "1 500,00" and then "1 500"; any other cents stay.
std::string moneyShort(int64_t kopecks) {
  std::string s = money(kopecks);
  if (s.ends_with(",00")) s.resize(s.size() - 3);
  return s;
}

// No grouping here; the fraction is three digits with trailing zeros dropped: 1500 → "1,5", 2000 →
// "2", −250 → "-0,25".
std::string qtyStr(int64_t thousandths) {
  uint64_t m = magnitude(thousandths);
  std::string out = thousandths < 0 ? "-" : "";
  out += std::to_string(m / 1000);
  if (unsigned rest = m % 1000; rest != 0) {
    char frac[5];
    std::snprintf(frac, sizeof frac, "%03u", rest);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += ',';
    out += f;
  }
  return out;
}

namespace {

// Money as typed: blanks between digit groups dropped, a comma for the point.
Decimal moneyDecimal(std::string_view text) {
  // Only ASCII blanks are dropped, anywhere in the text, so "1 234,50" parses as 1234.50; other
  // spaces go only at the ends.
  std::string s;
  for (char c : trimSpace(text)) {
    if (c == ' ') continue;
    s += c == ',' ? '.' : c;
  }
  return parseDecimal(s);
}

// Unlike money, inner blanks stay, so "1 000" is refused.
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
  // Rounding is of the double product: 0.125 × 100 = 12.5 exactly, giving 13, and −0.125 gives
  // −13.
  double v = d.value * scale;
  return saturatedInt64(v >= 0 ? v + 0.5 : v - 0.5);
}

int64_t thousandths(const Decimal& d) { return scaled(d, 1000); }

// Range is checked before positivity, so an out-of-range negative is an error, while a valid zero
// or negative in range takes the fallback.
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
  // 2^63 is one past the int64 maximum, while −2^63 is exactly representable and still casts.
  if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (v < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // in range: the cast truncates
}

// Empty only for unparsable text; zero and negative amounts are accepted.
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

// Unparsable text and "0" both give 0.
int64_t parseMoney(std::string_view text) { return tryParseMoney(text).value_or(0); }

int64_t parseQty0(std::string_view text) {
  Decimal d = qtyDecimal(text);
  if (!d.ok || !d.positive) return 0;
  return thousandths(d);
}

// Unparsable, zero or negative text counts as one whole unit (1000 thousandths).
int64_t parseQty(std::string_view text) {
  Decimal d = qtyDecimal(text);
  if (!d.ok || !d.positive) return 1000;
  return thousandths(d);
}

// Unparsable text is 0 and passes; only the range can fail.
Result<int64_t> parseMoneyChecked(std::string_view text) {
  const int64_t v = parseMoney(text);
  if (!moneyInRange(v)) return Error::invalid(kNumberOutOfRange);
  return v;
}

Result<int64_t> parseQtyChecked(std::string_view text) { return checkedQty(text, 1000); }
Result<int64_t> parseQty0Checked(std::string_view text) { return checkedQty(text, 0); }

// The trimmed text must be an optional sign and digits only, else 0; a lone sign is 0 too.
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
    if (!isDigit(s[i])) return 0;
    unsigned digit = s[i] - '0';
    // Worked at the positive limit 9223372036854775807: with m = 922337203685477580, digit 7 fits
    // exactly and digit 8 saturates. Once at the limit, every further digit keeps it there.
    if (m > (limit - digit) / 10) {
      m = limit;
    } else {
      m = m * 10 + digit;
    }
  }
  if (!negative) return static_cast<int64_t>(m);
  // −2^63 has no positive int64 counterpart, so it is returned directly instead of negated.
  return m == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                  : -static_cast<int64_t>(m);
}

// The local time zone's current date, year first.
std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Only the first ten characters of the trimmed text count, so a trailing time part is ignored. The
// day is checked against the month's real length, leap years included. Any mismatch returns the
// input unchanged, untrimmed.
std::string ruDate(std::string_view text) {
  std::string_view s = trimSpace(text).substr(0, 10);
  auto digits = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t k = from; k < from + n; ++k) {
      if (!isDigit(s[k])) return -1;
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

std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The kernel's generator behind random_device is just as good.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the version nibble to 4 and the two top bits of byte 8 to 10, the RFC 4122 layout for
  // random UUIDs.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return out;
}

// Names in braces are lowercase ASCII letters, digits and underscores. A well-formed but unknown
// name is dropped, and a brace that forms no name is copied. The later passes clean up after empty
// values: with {a}, {b}, {c} and b empty, step 1 gives "A, , C" and step 2 "A, C".
std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values) {
  // 1. {code} → its trimmed value.
  std::string s;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      size_t j = i + 1;
      while (j < tmpl.size() &&
             ((tmpl[j] >= 'a' && tmpl[j] <= 'z') || isDigit(tmpl[j]) || tmpl[j] == '_'))
        ++j;
      if (j > i + 1 && j < tmpl.size() && tmpl[j] == '}') {
        auto it = values.find(std::string(tmpl.substr(i + 1, j - i - 1)));
        if (it != values.end()) s += trimSpace(it->second);
        i = j + 1;
        continue;
      }
    }
    s += tmpl[i++];
  }
  // 2. \s*,\s*, → ","
  s = replaceMatches(
      s,
      [](const std::string& t, size_t i) -> size_t {
        size_t j = skipReSpace(t, i);
        if (j >= t.size() || t[j] != ',') return std::string::npos;
        size_t k = skipReSpace(t, j + 1);
        if (k >= t.size() || t[k] != ',') return std::string::npos;
        return k + 1;
      },
      ",");
  // 3. \s*/\s*(/|$) → ""
  s = replaceMatches(
      s,
      [](const std::string& t, size_t i) -> size_t {
        size_t j = skipReSpace(t, i);
        if (j >= t.size() || t[j] != '/') return std::string::npos;
        size_t k = skipReSpace(t, j + 1);
        if (k == t.size()) return k;
        if (t[k] == '/') return k + 1;
        return std::string::npos;
      },
      "");
  // 4.
  s = trimChars(collapseSpace(s), " ,/");
  s = replaceAll(std::move(s), " ,", ",");
  // Removals here can leave blanks or commas at the edges, hence the final collapse and trim.
  s = replaceAll(std::move(s), "АКБ %", "");
  s = replaceAll(std::move(s), ", ,", ",");
  // 5.
  return trimChars(collapseSpace(s), " ,");
}

// Anything but a JSON object whose every value is a string gives "". Keys are tried in this fixed
// order, and the first value that is not blank after trimming wins.
std::string serialOf(std::string_view attrs) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(attrs);
  } catch (const nlohmann::json::exception&) {
    return "";
  }
  if (!j.is_object()) return "";
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return "";
  }
  for (const char* key : {"imei", "serial", "sn", "imei1"}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    std::string_view v = trimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  return "";
}

// Every non-digit is dropped. Ten digits get a leading 7, and an 11-digit number starting with 8
// gets 7 in its place. Any other length or lead gives "".
std::string normPhone(std::string_view text) {
  std::string d;
  for (char c : text) {
    if (isDigit(c)) d += c;
  }
  if (d.size() == 10) d = "7" + d;
  if (d.size() == 11 && d[0] == '8') d[0] = '7';
  if (d.size() == 11 && d[0] == '7') return d;
  return "";
}

// Type, state and payment names fall back to the key itself; settlement and filter names to "".
std::string docTypeName(std::string_view type) { return nameOr(kDocTypes, type, type); }
std::string stateName(std::string_view state) { return nameOr(kDocStates, state, state); }
std::string payName(std::string_view ptype) { return nameOr(kPayNames, ptype, ptype); }
std::string settleName(std::string_view settlement) { return nameOr(kSettleNames, settlement, ""); }
std::string filterName(std::string_view key) { return nameOr(kFilterNames, key, ""); }
std::string docIcon(std::string_view type) { return nameOr(kDocIcons, type, kDefaultDocIcon); }

namespace {

icu::UnicodeString unicodeOf(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

// The root locale gives language-neutral case rules, and the result can differ in byte length from
// the input.
std::string lowerCased(std::string_view s) {
  std::string out;
  unicodeOf(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string upperCased(std::string_view s) {
  std::string out;
  unicodeOf(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

