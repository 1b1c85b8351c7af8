// Money and quantities: their texts and how typed numbers are read back.
//
//  Money     int64 kopecks (hundredths of the currency unit).
//  Quantity  int64 thousandths of a unit; 1000 is one piece.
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
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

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
