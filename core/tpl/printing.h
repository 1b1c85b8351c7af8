// What the value printer, printf and the JSON encoder share: the digits of
// floating-point numbers and the depth where printing stops.
// Nothing outside core/tpl/ includes this file.
#pragma once

#include <string>

namespace tpl::detail {

// Containers nested deeper than this print as "…": data comes from the
// program, and the limit keeps printing off the end of the stack.
inline constexpr int kMaxPrintDepth = 200;

// The shortest decimal digits that read back as |d| (d finite, not zero),
// with the decimal point `dp` digits from their start.
void shortestDigits(double d, std::string& digits, int& dp);
// Those digits in exponent form (1.5e+06) and in plain form (1500000).
void fmtE(const std::string& digits, int dp, char e, std::string& out, bool minTwoDigitExp);
void fmtF(const std::string& digits, int dp, std::string& out);
// Go's %v of a float64.
void formatFloatV(double d, std::string& out);

}  // namespace tpl::detail
