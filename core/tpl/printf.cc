// printf: Go's fmt.Sprintf over template values, its verbs, flags, widths
// and precisions, and its messages for what does not fit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "core/tpl/internal.h"
#include "core/tpl/printing.h"
#include "core/utf8.h"

namespace tpl::detail {
namespace {

using Kind = Val::Kind;

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t w;
    decodeUTF8(s, i, w);
    i += w;
  }
  return n;
}

struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool sharpV = false;  // %#v: Go syntax; a %v takes over the # and + flags as Go does
  int wid = -1, prec = -1;
};

void pad(std::string_view body, const Directive& f, std::string& out) {
  size_t n = runeCount(body);
  if (f.wid < 0 || n >= static_cast<size_t>(f.wid)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(f.wid) - n;
  if (f.minus) {
    out += body;
    out.append(fill, ' ');
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Pads a number: zeros go between the sign (or prefix) and the digits.
void padNumber(std::string_view sign, std::string_view digits, const Directive& f, bool zeroOK,
               std::string& out) {
  size_t n = sign.size() + digits.size();
  if (f.zero && zeroOK && !f.minus && f.wid > 0 && n < static_cast<size_t>(f.wid)) {
    out += sign;
    out.append(static_cast<size_t>(f.wid) - n, '0');
    out += digits;
    return;
  }
  std::string body(sign);
  body += digits;
  pad(body, f, out);
}

// Appends the rune as strconv.Quote writes it between the quotes q; with
// `ascii` (%+q) everything beyond ASCII is written as \u or \U escapes.
void quoteRune(uint32_t r, std::string& out, char q, bool ascii = false) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (r == static_cast<uint32_t>(q)) {
    out += '\\';
    out += q;
    return;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    out += kHexLower[r >> 4];
    out += kHexLower[r & 0xF];
    return;
  }
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF || (ascii && r >= 0x80)) {
    char buf[16];
    if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", r);
    else std::snprintf(buf, sizeof buf, "\\U%08x", r);
    out += buf;
    return;
  }
  appendUTF8(r, out);
}

void goQuote(std::string_view s, std::string& out, bool ascii = false) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t w;
    uint32_t r = decodeUTF8(s, i, w);
    if (r == 0xFFFD && w == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\\x";
      out += kHexLower[static_cast<unsigned char>(s[i]) >> 4];
      out += kHexLower[static_cast<unsigned char>(s[i]) & 0xF];
    } else {
      quoteRune(r, out, '"', ascii);
    }
    i += w;
  }
  out += '"';
}

// Whether %#q may write the string between backquotes (strconv.CanBackquote).
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    uint32_t r = decodeUTF8(s, i, w);
    i += w;
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == 0xFFFD || (r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

void badVerb(char verb, const Val& v, std::string& out) {
  out += "%!";
  out += verb;
  out += '(';
  if (v.none()) {
    out += "<nil>";
  } else {
    out += typeName(v);
    out += '=';
    formatValue(v, out);
  }
  out += ')';
}

void fmtInteger(bool neg, uint64_t mag, char verb, const Directive& f, std::string& out) {
  std::string digits;
  int base = 10;
  const char* hex = kHexLower;
  std::string prefix;
  switch (verb) {
    case 'b': base = 2; if (f.sharp) prefix = "0b"; break;
    case 'o': base = 8; break;
    case 'O': base = 8; prefix = "0o"; break;
    case 'x': base = 16; if (f.sharp) prefix = "0x"; break;
    case 'X': base = 16; hex = kHexUpper; if (f.sharp) prefix = "0X"; break;
    default: break;
  }
  if (mag == 0) {
    digits = "0";
  } else {
    while (mag) {
      digits += hex[mag % static_cast<uint64_t>(base)];
      mag /= static_cast<uint64_t>(base);
    }
    std::reverse(digits.begin(), digits.end());
  }
  if (verb == 'o' && f.sharp && digits[0] != '0') digits.insert(0, "0");
  if (f.prec >= 0) {
    if (f.prec == 0 && digits == "0") digits.clear();
    if (digits.size() < static_cast<size_t>(f.prec))
      digits.insert(0, static_cast<size_t>(f.prec) - digits.size(), '0');
  }
  std::string sign = neg ? "-" : f.plus ? "+" : f.space ? " " : "";
  padNumber(sign + prefix, digits, f, f.prec < 0, out);
}

void fmtFloat(double d, char verb, const Directive& f, std::string& out) {
  std::string body;
  bool neg = std::signbit(d) && !std::isnan(d);
  double a = std::fabs(d);
  if (std::isnan(d)) {
    padNumber(f.plus ? "+" : f.space ? " " : "", "NaN", f, false, out);
    return;
  }
  if (std::isinf(d)) {
    padNumber(neg ? "-" : f.space && !f.plus ? " " : "+", "Inf", f, false, out);
    return;
  }
  char lverb = verb;
  if (verb == 'v') lverb = 'g';
  if ((lverb == 'g' || lverb == 'G') && f.prec < 0) {
    std::string s;
    formatFloatV(a, s);
    if (lverb == 'G')
      for (char& c : s)
        if (c == 'e') c = 'E';
    body = s;
  } else {
    int prec = f.prec < 0 ? 6 : f.prec;
    char cformat[8] = {'%', '.', '*', lverb == 'F' ? 'f' : lverb, 0};
    int n = std::snprintf(nullptr, 0, cformat, prec, a);
    if (n > 0) {
      body.resize(static_cast<size_t>(n) + 1);
      std::snprintf(body.data(), body.size(), cformat, prec, a);
      body.resize(static_cast<size_t>(n));
    }
  }
  std::string sign = neg ? "-" : f.plus ? "+" : f.space ? " " : "";
  padNumber(sign, body, f, true, out);
}

// The length in bytes of the first n runes of s.
size_t prefixOfRunes(std::string_view s, int n) {
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    size_t w;
    decodeUTF8(s, i, w);
    i += w;
  }
  return i;
}

void fmtString(std::string_view s, char verb, const Directive& f, std::string& out) {
  switch (verb) {
    case 'v': case 's': {
      if (verb == 'v' && f.sharpV) {
        fmtString(s, 'q', f, out);
        return;
      }
      if (f.prec >= 0) s = s.substr(0, prefixOfRunes(s, f.prec));
      pad(s, f, out);
      return;
    }
    case 'q': {
      if (f.prec >= 0) s = s.substr(0, prefixOfRunes(s, f.prec));
      std::string q;
      if (f.sharp && canBackquote(s)) {
        q = '`';
        q += s;
        q += '`';
      } else {
        goQuote(s, q, f.plus);
      }
      pad(q, f, out);
      return;
    }
    case 'x': case 'X': {
      const char* hex = verb == 'x' ? kHexLower : kHexUpper;
      std::string h;
      size_t n = s.size();
      if (f.prec >= 0 && static_cast<size_t>(f.prec) < n) n = static_cast<size_t>(f.prec);
      for (size_t i = 0; i < n; ++i) {
        if (f.space && i > 0) h += ' ';
        if (f.sharp && (i == 0 || f.space)) h += verb == 'x' ? "0x" : "0X";
        unsigned char c = static_cast<unsigned char>(s[i]);
        h += hex[c >> 4];
        h += hex[c & 0xF];
      }
      pad(h, f, out);
      return;
    }
    default:
      break;
  }
}

void fmtArg(const Val& v, char verb, const Directive& f, std::string& out, int depth) {
  switch (v.kind()) {
    case Kind::None:
      // Inside a list or map the value is a nil interface {}.
      if (verb == 'v' && f.sharpV && depth > 0) out += "interface {}(nil)";
      else if (verb == 'v') pad("<nil>", f, out);
      else badVerb(verb, v, out);
      return;
    case Kind::Bool:
      if (verb == 'v' || verb == 't') pad(v.asBool() ? "true" : "false", f, out);
      else badVerb(verb, v, out);
      return;
    case Kind::Int:
    case Kind::Uint: {
      bool neg = false;
      uint64_t mag;
      if (v.kind() == Kind::Uint) {
        mag = v.asUint();
      } else {
        int64_t i = v.asInt();
        neg = i < 0;
        mag = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      }
      switch (verb) {
        case 'v': case 'd': case 'b': case 'o': case 'O': case 'x': case 'X':
          fmtInteger(neg, mag, verb == 'v' ? 'd' : verb, f, out);
          return;
        case 'c': {
          std::string s;
          appendUTF8(neg || mag > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(mag), s);
          pad(s, f, out);
          return;
        }
        case 'q': {
          std::string s = "'";
          quoteRune(neg || mag > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(mag), s, '\'', f.plus);
          s += '\'';
          pad(s, f, out);
          return;
        }
        case 'U': {
          char buf[32];
          std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
          std::string s = neg ? std::string("-") + buf : buf;
          pad(s, f, out);
          return;
        }
        default:
          badVerb(verb, v, out);
          return;
      }
    }
    case Kind::Float:
      switch (verb) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          fmtFloat(v.asDouble(), verb, f, out);
          return;
        default:
          badVerb(verb, v, out);
          return;
      }
    case Kind::Text:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')
        fmtString(v.str(), verb, f, out);
      else
        badVerb(verb, v, out);
      return;
    case Kind::List: {
      bool goSyntax = verb == 'v' && f.sharpV;
      out += goSyntax ? "[]interface {}{" : "[";
      for (size_t i = 0, n = v.size(); i < n; ++i) {
        if (i > 0) out += goSyntax ? ", " : " ";
        if (depth > kMaxPrintDepth) {
          out += "…";
          break;
        }
        fmtArg(v.at(i), verb, f, out, depth + 1);
      }
      out += goSyntax ? '}' : ']';
      return;
    }
    case Kind::Map:
    case Kind::Record: {
      bool goSyntax = verb == 'v' && f.sharpV;
      out += goSyntax ? "map[string]interface {}{" : "map[";
      bool first = true;
      v.each([&](std::string_view k, const Val& e) {
        if (!first) out += goSyntax ? ", " : " ";
        first = false;
        if (depth > kMaxPrintDepth) {
          out += "…";
          return false;
        }
        fmtArg(Val::text(k), verb, f, out, depth + 1);
        out += ':';
        fmtArg(e, verb, f, out, depth + 1);
        return true;
      });
      out += goSyntax ? '}' : ']';
      return;
    }
  }
  badVerb(verb, v, out);
}

// A width or precision beyond this is refused, as Go refuses absurd ones.
constexpr int kMaxWidth = 1000000;

bool parseNum(std::string_view s, size_t& i, int& n) {
  size_t start = i;
  long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    if (v > kMaxWidth) v = kMaxWidth + 1;
    ++i;
  }
  if (i == start) return false;
  n = static_cast<int>(v);
  return true;
}

bool intArg(const Val& v, int& n) {
  if (!v.isInteger()) return false;
  if (v.kind() == Kind::Uint) {
    uint64_t u = v.asUint();
    if (u > static_cast<uint64_t>(kMaxWidth)) return false;
    n = static_cast<int>(u);
    return true;
  }
  int64_t i = v.asInt();
  if (i > kMaxWidth || i < -kMaxWidth) return false;
  n = static_cast<int>(i);
  return true;
}

}  // namespace

bool sprintf(std::string_view format, std::span<const Val> args, std::string& out, size_t max) {
  size_t argNum = 0;
  size_t end = format.size();
  for (size_t i = 0; i < end;) {
    if (out.size() > max) return false;
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) pct = end;
    out.append(format.substr(i, pct - i));
    if (pct >= end) break;
    i = pct + 1;
    Directive f;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') f.sharp = true;
      else if (c == '0') f.zero = true;
      else if (c == '+') f.plus = true;
      else if (c == '-') f.minus = true;
      else if (c == ' ') f.space = true;
      else break;
    }
    bool bad = false;
    if (i < end && format[i] == '*') {
      ++i;
      int n;
      if (argNum < args.size() && intArg(args[argNum], n)) {
        f.wid = n;
        if (n < 0) {
          f.minus = true;
          f.wid = -n;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
      ++argNum;
    } else {
      int n;
      if (parseNum(format, i, n)) {
        if (n > kMaxWidth) bad = true;
        else f.wid = n;
      }
    }
    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        int n;
        if (argNum < args.size() && intArg(args[argNum], n) && n >= 0) f.prec = n;
        else out += "%!(BADPREC)";
        ++argNum;
      } else {
        int n = 0;
        if (!parseNum(format, i, n)) n = 0;
        if (n > kMaxWidth) bad = true;
        else f.prec = n;
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    size_t vw;
    uint32_t verbRune = decodeUTF8(format, i, vw);
    i += vw;
    if (bad) {
      out += "%!(BADWIDTH)";
      continue;
    }
    if (verbRune == '%') {
      out += '%';
      continue;
    }
    char verb = verbRune < 0x80 ? static_cast<char>(verbRune) : '?';
    if (argNum >= args.size()) {
      out += "%!";
      appendUTF8(verbRune, out);
      out += "(MISSING)";
      continue;
    }
    const Val& a = args[argNum++];
    if (verbRune >= 0x80) {
      out += "%!";
      appendUTF8(verbRune, out);
      out += '(';
      out += typeName(a);
      out += '=';
      formatValue(a, out);
      out += ')';
      continue;
    }
    if (verb == 'v') {
      f.sharpV = f.sharp;
      f.sharp = false;
      f.plus = false;  // %+v names struct fields; JSON values have none
    }
    fmtArg(a, verb, f, out, 0);
  }
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      out += typeName(args[k]);
      out += '=';
      formatValue(args[k], out);
    }
    out += ')';
  }
  return out.size() <= max;
}

}  // namespace tpl::detail
