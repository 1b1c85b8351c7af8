// Printing of values the way Go's fmt prints the corresponding Go values
// (a record as the map of its fields): {{.}}, print and println, and the
// digits of floating-point numbers that printf and the JSON encoder share.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/tpl/internal.h"
#include "core/tpl/printing.h"

namespace tpl::detail {

using Kind = Val::Kind;

// The shortest decimal digits that read back as |d| (d finite, not zero),
// with the decimal point `dp` digits from their start.
void shortestDigits(double d, std::string& digits, int& dp) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  dp = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
}

void fmtE(const std::string& digits, int dp, char e, std::string& out, bool minTwoDigitExp) {
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += e;
  int exp = dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10 && minTwoDigitExp) out += '0';
  out += std::to_string(exp);
}

void fmtF(const std::string& digits, int dp, std::string& out) {
  int nd = static_cast<int>(digits.size());
  if (dp <= 0) {
    out += '0';
  } else {
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[static_cast<size_t>(i)] : '0';
  }
  int frac = nd - dp;
  if (frac > 0) {
    out += '.';
    for (int i = 0; i < frac; ++i) {
      int k = dp + i;
      out += k < 0 ? '0' : digits[static_cast<size_t>(k)];
    }
  }
}

// Go's %v of a float64: the shortest digits that read back, in exponent form
// when the exponent is below -4 or 6 and above (1e+06, 123456).
void formatFloatV(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Inf" : "+Inf";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  if (d < 0) out += '-';
  std::string digits;
  int dp;
  shortestDigits(d, digits, dp);
  int exp = dp - 1;
  if (exp < -4 || exp >= 6) fmtE(digits, dp, 'e', out, true);
  else fmtF(digits, dp, out);
}

namespace {

void formatValueDepth(const Val& v, std::string& out, int depth) {
  switch (v.kind()) {
    case Kind::None: out += "<nil>"; return;
    case Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(v.asInt()); return;
    case Kind::Uint: out += std::to_string(v.asUint()); return;
    case Kind::Float: formatFloatV(v.asDouble(), out); return;
    case Kind::Text: out += v.str(); return;
    case Kind::List: {
      if (depth > kMaxPrintDepth) {
        out += "[…]";
        return;
      }
      out += '[';
      for (size_t i = 0, n = v.size(); i < n; ++i) {
        if (i > 0) out += ' ';
        formatValueDepth(v.at(i), out, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::Map:
    case Kind::Record: {
      if (depth > kMaxPrintDepth) {
        out += "map[…]";
        return;
      }
      out += "map[";
      bool first = true;
      v.each([&](std::string_view k, const Val& e) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        formatValueDepth(e, out, depth + 1);
        return true;
      });
      out += ']';
      return;
    }
  }
  out += "<nil>";
}

bool isStringValue(const Val& v) { return v.kind() == Kind::Text; }

}  // namespace

std::string_view typeName(const Val& v) {
  switch (v.kind()) {
    case Kind::None: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "int";  // JSON reads 5 as unsigned; Go pages see an int
    case Kind::Float: return "float64";
    case Kind::Text: return "string";
    case Kind::List: return "[]interface {}";
    case Kind::Map:
    case Kind::Record: return "map[string]interface {}";
  }
  return "<nil>";
}

void formatValue(const Val& v, std::string& out) { formatValueDepth(v, out, 0); }

void sprint(std::span<const Val> args, std::string& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    // A space goes between operands when neither is a string.
    if (i > 0 && !isStringValue(args[i]) && !isStringValue(args[i - 1])) out += ' ';
    formatValue(args[i], out);
  }
}

void sprintln(std::span<const Val> args, std::string& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    formatValue(args[i], out);
  }
  out += '\n';
}

}  // namespace tpl::detail
