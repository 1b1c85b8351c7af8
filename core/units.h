// Units of the whole program and their texts.
//
//  Money     int64 kopecks (hundredths of the currency unit).
//  Quantity  int64 thousandths of a unit; 1000 is one piece.
//  Date      "YYYY-MM-DD"; a time stamp is "YYYY-MM-DD HH:MM:SS".
//
// Nothing here fails: bad input gives the documented fallback. Numbers read
// from text never reach undefined behaviour: "inf" and "nan" are not
// numbers, nor is a number too large for a double ("1e309"); finite values
// beyond the 64-bit range saturate.
//
// The bound of what a user or a workbook may type: a money amount of at most
// 10^13 roubles (kMaxMoney kopecks) and a quantity of at most 10^12 units
// (kMaxQty thousandths), either sign. Every kopeck and thousandth up to it
// survives the double the text is read through, and thousands of such
// amounts still add up inside 64 bits. The routes that store typed numbers
// read them with the checked forms, which refuse a finite number past the
// bound with kNumberOutOfRange. Sums of stored amounts use WideSum or
// saturatedInt64, since older or imported rows may hold anything; in SQL
// they use total(), exact to the kopeck up to 2^53 and read back saturated,
// where sum() would fail the query on an overflow.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

inline constexpr const char* kAppVersion = "0.8.22";

// Currencies of the amount in words; the per-user switch "currency" is an
// index below this.
inline constexpr int kCurrencyCount = 16;

// "1 234,56", "-0,05": groups of three separated by U+0020.
std::string money(int64_t kopecks);
// money without a final ",00": "1 234".
std::string moneyShort(int64_t kopecks);
// "3", "1,5", "0,005", "-1,5"; no group separators.
std::string qtyStr(int64_t thousandths);

// The one grammar of typed numbers: optional sign, digits with a comma or a
// point, optional exponent; money may also hold blanks between digit groups.
// nullopt for anything else (empty text, "inf", "nan", letters, a number
// too large for a double such as "1e309"). Kopecks and thousandths round
// halves away from zero; beyond the 64-bit range they saturate.
std::optional<int64_t> tryParseMoney(std::string_view text);
std::optional<int64_t> tryParseQty(std::string_view text);

// Kopecks from typed text ("1 234,56" → 123456, halves away from zero);
// 0 for anything that is not a decimal number.
int64_t parseMoney(std::string_view text);
// Thousandths from typed text; 1000 for invalid, zero or negative input.
int64_t parseQty(std::string_view text);
// As parseQty, but 0 where parseQty gives 1000.
int64_t parseQty0(std::string_view text);

inline constexpr int64_t kMaxMoney = 1'000'000'000'000'000;  // kopecks: 10^13 roubles
inline constexpr int64_t kMaxQty = 1'000'000'000'000'000;    // thousandths: 10^12 units
inline constexpr const char* kNumberOutOfRange = "Число вне допустимых пределов";

inline bool moneyInRange(int64_t kopecks) { return kopecks >= -kMaxMoney && kopecks <= kMaxMoney; }
inline bool qtyInRange(int64_t thousandths) {
  return thousandths >= -kMaxQty && thousandths <= kMaxQty;
}

// The checked forms: the same value as parseMoney, parseQty and parseQty0
// (so text that is no number still gives 0, 1000 and 0), but a number whose
// magnitude is past the bound, of either sign, is an Invalid error with
// kNumberOutOfRange instead of a saturated value.
Result<int64_t> parseMoneyChecked(std::string_view text);
Result<int64_t> parseQtyChecked(std::string_view text);
Result<int64_t> parseQty0Checked(std::string_view text);

// v cut to the int64 range; a double is truncated toward zero first, NaN
// gives 0.
int64_t saturatedInt64(__int128 v);
int64_t saturatedInt64(double v);

// A sum of stored amounts that never wraps: the terms add up in 128 bits,
// so no order of them overflows, and the sum reads saturated to int64.
class WideSum {
 public:
  WideSum& operator+=(int64_t v) {
    sum_ += v;
    return *this;
  }
  WideSum& operator-=(int64_t v) {
    sum_ -= v;
    return *this;
  }
  int64_t value() const { return saturatedInt64(sum_); }

 private:
  __int128 sum_ = 0;
};

// A decimal whole number with an optional sign; 0 when the trimmed text is
// not one. Named so because the C library's atoi(const char*) would win
// overload resolution for string literals.
int64_t atoi64(std::string_view text);

// The local date, "YYYY-MM-DD".
std::string today();
// "2024-03-05…" → "05.03.2024"; anything else comes back unchanged.
std::string ruDate(std::string_view text);
// Lower and upper case by the Unicode rules (logins and names may be
// Cyrillic).
std::string lowerCased(std::string_view s);
std::string upperCased(std::string_view s);

// A random (version 4) UUID in lower-case hex.
std::string newUUID();

// `s` with every `from` replaced by `to`, left to right.
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
// Goods name or label from a category template: "{code}" placeholders
// filled from `values`, then stray separators tidied away.
std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values);
// The serial number from a goods item's attrs JSON, or "".
std::string serialOf(std::string_view attrs);
// "+7 (999) 123-45-67" → "79991234567"; "" when it is no Russian mobile number.
std::string normPhone(std::string_view text);

// Trims Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

// ---- Fixed lists ----

struct KeyName {
  const char* key;
  const char* name;
};

extern const KeyName kKktTaxations[5];
extern const KeyName kKktVATs[7];
extern const KeyName kKktButtons[4];
extern const KeyName kSettleNames[5];
extern const KeyName kFilterNames[6];
extern const KeyName kPayNames[10];
extern const KeyName kDocTypes[9];
extern const KeyName kDocStates[3];
// Icon names of the side panel; a type not listed gets kDefaultDocIcon.
extern const KeyName kDocIcons[7];
inline constexpr const char* kDefaultDocIcon = "journal";

// Names from the lists; the fallback of each is noted.
std::string docTypeName(std::string_view type);       // unknown: unchanged
std::string stateName(std::string_view state);        // unknown: unchanged
std::string payName(std::string_view ptype);          // unknown: unchanged
std::string settleName(std::string_view settlement);  // unknown: ""
std::string filterName(std::string_view key);         // unknown: ""
std::string docIcon(std::string_view type);           // unknown: kDefaultDocIcon
