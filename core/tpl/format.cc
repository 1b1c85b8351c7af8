// Printing of values the way Go's fmt prints the corresponding Go values
// (a record as the map of its fields), the JSON encoding used in scripts,
// and the escaping functions.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/tpl/internal.h"
#include "core/utf8.h"

namespace tpl::detail {
namespace {

// Containers nested deeper than this print as "…": data comes from the
// program, and the limit keeps printing off the end of the stack.
constexpr int kMaxPrintDepth = 200;

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t w;
    decodeUTF8(s, i, w);
    i += w;
  }
  return n;
}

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

using Kind = Val::Kind;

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

// ---- printf ------------------------------------------------------------------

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

// ---- Escapers ------------------------------------------------------------------

// The bytes htmlEscape replaces.
constexpr std::array<bool, 256> kHtmlSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\0', '"', '&', '\'', '<', '>'}) t[c] = true;
  return t;
}();

// The first byte from i on that htmlEscape replaces, or s.size(). Most text
// has none: it is looked through sixteen bytes at a time.
size_t nextHtmlSpecial(std::string_view s, size_t i) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), quot = _mm_set1_epi8('"'), amp = _mm_set1_epi8('&'),
                apos = _mm_set1_epi8('\''), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, quot)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, apos)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    if (int bits = _mm_movemask_epi8(m)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  for (; i < s.size(); ++i)
    if (kHtmlSpecial[static_cast<unsigned char>(s[i])]) return i;
  return s.size();
}

template <class Out>
void htmlEscape(std::string_view s, Out& out, bool keepAmp) {
  // Plain runs go in whole.
  size_t plain = 0;
  for (size_t i = nextHtmlSpecial(s, 0); i < s.size(); i = nextHtmlSpecial(s, i + 1)) {
    std::string_view rep;
    switch (s[i]) {
      case '\0': rep = "\xEF\xBF\xBD"; break;
      case '"': rep = "&#34;"; break;
      case '&': rep = keepAmp ? "&" : "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '<': rep = "&lt;"; break;
      default: rep = "&gt;"; break;
    }
    out.append(s.data() + plain, i - plain);
    out += rep;
    plain = i + 1;
  }
  out.append(s.data() + plain, s.size() - plain);
}

constexpr std::string_view kFailsafe = "ZgotmplZ";

template <class Out>
void htmlNospaceEscape(std::string_view s, Out& out) {
  // <p title={{.A}} class=x> with .A empty would make "class=x" the title.
  if (s.empty()) {
    out += kFailsafe;
    return;
  }
  for (char c : s) {
    switch (c) {
      case '\0': out += "&#xfffd;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\v': out += "&#11;"; break;
      case '\f': out += "&#12;"; break;
      case '\r': out += "&#13;"; break;
      case ' ': out += "&#32;"; break;
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '<': out += "&lt;"; break;
      case '=': out += "&#61;"; break;
      case '>': out += "&gt;"; break;
      case '`': out += "&#96;"; break;
      default: out += c;
    }
  }
}

template <class Out>
void htmlNameFilter(std::string_view s, Out& out) {
  if (s.empty()) {
    out += kFailsafe;
    return;
  }
  std::string l(s);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (attrType(l) != ContentType::Plain) {
    out += kFailsafe;
    return;
  }
  for (char c : l) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      out += kFailsafe;
      return;
    }
  }
  out += l;
}

bool lowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A relative URL, or one of the schemes http, https and mailto.
bool isSafeURL(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  return scheme.find('/') != std::string_view::npos || lowerEq(scheme, "http") ||
         lowerEq(scheme, "https") || lowerEq(scheme, "mailto");
}

template <class Out>
void urlFilter(std::string_view s, Out& out) {
  if (!isSafeURL(s)) {
    out += "#";
    out += kFailsafe;
    return;
  }
  out += s;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes a URL keeps as they are: the unreserved ones always, and the
// reserved ones too when it is normalised rather than escaped.
constexpr std::array<bool, 256> urlKept(bool norm) {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : {'-', '.', '_', '~'}) t[c] = true;
  if (norm) {
    for (unsigned char c : {'!', '#', '$', '&', '*', '+', ',', '/', ':', ';', '=', '?', '@', '[', ']'})
      t[c] = true;
  }
  return t;
}
constexpr std::array<bool, 256> kUrlKeptNormalized = urlKept(true);
constexpr std::array<bool, 256> kUrlKeptEscaped = urlKept(false);

// Percent-encodes what may not stand in a URL; `norm` keeps the reserved
// characters and existing %XX escapes (the URL is only normalised).
template <class Out>
void processURL(std::string_view s, bool norm, Out& out) {
  const std::array<bool, 256>& kept = norm ? kUrlKeptNormalized : kUrlKeptEscaped;
  // Runs of kept bytes go in whole.
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (kept[static_cast<unsigned char>(c)]) continue;
    // An escape already in place stays when normalising.
    if (c == '%' && norm && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) continue;
    out.append(s.data() + plain, i - plain);
    unsigned char u = static_cast<unsigned char>(c);
    out += '%';
    out += kHexLower[u >> 4];
    out += kHexLower[u & 0xF];
    plain = i + 1;
  }
  out.append(s.data() + plain, s.size() - plain);
}

// What a URL keeps and HTML escaping leaves too: a URL attribute's value
// made only of these comes out of normalising and escaping as it went in.
constexpr std::array<bool, 256> kUrlAttrPlain = [] {
  std::array<bool, 256> t = urlKept(true);
  t['&'] = false;
  return t;
}();

bool allOf(std::string_view s, const std::array<bool, 256>& table) {
  for (char c : s)
    if (!table[static_cast<unsigned char>(c)]) return false;
  return true;
}

bool isSrcsetSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One "url descriptor" of a srcset: the URL is checked and normalised; the
// descriptor ("2x", "640w") may hold only spaces, letters and digits.
template <class Out>
void srcsetElement(std::string_view s, Out& out) {
  size_t start = 0;
  while (start < s.size() && isSrcsetSpace(s[start])) ++start;
  size_t end = start;
  while (end < s.size() && !isSrcsetSpace(s[end])) ++end;
  std::string_view url = s.substr(start, end - start);
  bool plainDescriptor = std::all_of(s.begin() + static_cast<std::ptrdiff_t>(end), s.end(), [](char c) {
    return isSrcsetSpace(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!isSafeURL(url) || !plainDescriptor) {
    out += "#";
    out += kFailsafe;
    return;
  }
  out += s.substr(0, start);
  processURL(url, true, out);
  out += s.substr(end);
}

// A srcset is a list of images, each with its own scheme check.
template <class Out>
void srcsetEscape(std::string_view s, Out& out) {
  size_t from = 0;
  for (size_t comma = s.find(','); comma != std::string_view::npos; comma = s.find(',', from)) {
    srcsetElement(s.substr(from, comma - from), out);
    out += ',';
    from = comma + 1;
  }
  srcsetElement(s.substr(from), out);
}

bool isJSIdentByte(char c) {
  return c == '$' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

enum class JsTable { Str, Tmpl, Regexp };

template <class Out>
void jsStrEscape(std::string_view s, JsTable table, Out& out) {
  size_t start = out.size();
  for (size_t i = 0; i < s.size();) {
    size_t w;
    uint32_t r = decodeUTF8(s, i, w);
    if (w == 1 && static_cast<unsigned char>(s[i]) >= 0x80) r = 0x80;  // invalid UTF-8 passes as is
    const char* rep = nullptr;
    char buf[16];
    if (r < 0x20) {
      switch (r) {
        case '\t': rep = "\\t"; break;
        case '\n': rep = "\\n"; break;
        case '\f': rep = "\\f"; break;
        case '\r': rep = "\\r"; break;
        default:
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          rep = buf;
      }
    } else if (r == 0x2028) {
      rep = "\\u2028";
    } else if (r == 0x2029) {
      rep = "\\u2029";
    } else if (r < 0x80) {
      switch (r) {
        case '"': rep = "\\u0022"; break;
        case '`': rep = "\\u0060"; break;
        case '&': rep = "\\u0026"; break;
        case '\'': rep = "\\u0027"; break;
        case '+': rep = "\\u002b"; break;
        case '/': rep = "\\/"; break;
        case '<': rep = "\\u003c"; break;
        case '>': rep = "\\u003e"; break;
        case '\\': rep = "\\\\"; break;
        default: break;
      }
      if (!rep && table == JsTable::Tmpl) {
        if (r == '$') rep = "\\u0024";
        else if (r == '{') rep = "\\u007b";
        else if (r == '}') rep = "\\u007d";
      }
      if (!rep && table == JsTable::Regexp) {
        switch (r) {
          case '$': rep = "\\$"; break;
          case '(': rep = "\\("; break;
          case ')': rep = "\\)"; break;
          case '*': rep = "\\*"; break;
          case '-': rep = "\\-"; break;
          case '.': rep = "\\."; break;
          case '?': rep = "\\?"; break;
          case '[': rep = "\\["; break;
          case ']': rep = "\\]"; break;
          case '^': rep = "\\^"; break;
          case '{': rep = "\\{"; break;
          case '|': rep = "\\|"; break;
          case '}': rep = "\\}"; break;
          default: break;
        }
      }
    }
    if (rep) out += rep;
    else out.append(s.substr(i, w));
    i += w;
  }
  if (table == JsTable::Regexp && out.size() == start) out += "(?:)";
}

template <class Out>
void jsValEscape(const Val& v, Out& out) {
  if (v.none()) {
    out += " null ";
    return;
  }
  std::string b;
  encodeJSON(v, b);
  if (b.empty()) {
    out += " null ";
    return;
  }
  // Keep numbers and names from running into keywords around them (x in 1).
  bool padded = isJSIdentByte(b.front()) || isJSIdentByte(b.back());
  if (padded) out += ' ';
  out += b;
  if (padded) out += ' ';
}

bool isCSSNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c >= 0x80;
}

template <class Out>
void cssValueFilter(std::string_view s, Out& out) {
  std::string id;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case 0: case '"': case '\'': case '(': case ')': case '/': case ';': case '@': case '[':
      case '\\': case ']': case '`': case '{': case '}': case '<': case '>':
        out += kFailsafe;
        return;
      case '-':
        // No "<!--" or "-->", and "--" is no part of a plain value.
        if (i != 0 && s[i - 1] == '-') {
          out += kFailsafe;
          return;
        }
        id += '-';
        break;
      default:
        if (c < 0x80 && isCSSNameByte(c)) id += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFailsafe;
    return;
  }
  out += s;
}

bool isCSSSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

template <class Out>
void cssEscape(std::string_view s, Out& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '\0': rep = "\\0"; break;
      case '\t': rep = "\\9"; break;
      case '\n': rep = "\\a"; break;
      case '\f': rep = "\\c"; break;
      case '\r': rep = "\\d"; break;
      case '"': rep = "\\22"; break;
      case '&': rep = "\\26"; break;
      case '\'': rep = "\\27"; break;
      case '(': rep = "\\28"; break;
      case ')': rep = "\\29"; break;
      case '+': rep = "\\2b"; break;
      case '/': rep = "\\2f"; break;
      case ':': rep = "\\3a"; break;
      case ';': rep = "\\3b"; break;
      case '<': rep = "\\3c"; break;
      case '>': rep = "\\3e"; break;
      case '\\': rep = "\\\\"; break;
      case '{': rep = "\\7b"; break;
      case '}': rep = "\\7d"; break;
      default: break;
    }
    if (!rep) {
      out += s[i];
      continue;
    }
    out += rep;
    // A hex digit or space after a hex escape would be read as part of it.
    if (std::strcmp(rep, "\\\\") != 0 && (i + 1 == s.size() || isHex(s[i + 1]) || isCSSSpace(s[i + 1])))
      out += ' ';
  }
}

void encodeJSONFloat(double d, std::string& out) {
  if (std::isnan(d) || std::isinf(d)) {
    out += "null";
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
  double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) fmtE(digits, dp, 'e', out, false);
  else fmtF(digits, dp, out);
}

void encodeJSONDepth(const Val& v, std::string& out, int depth) {
  switch (v.kind()) {
    case Kind::None: out += "null"; return;
    case Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(v.asInt()); return;
    case Kind::Uint: out += std::to_string(v.asUint()); return;
    case Kind::Float: encodeJSONFloat(v.asDouble(), out); return;
    case Kind::Text: appendJSONString(v.str(), out); return;
    case Kind::List: {
      if (depth > kMaxPrintDepth) {
        out += "null";
        return;
      }
      out += '[';
      for (size_t i = 0, n = v.size(); i < n; ++i) {
        if (i > 0) out += ',';
        encodeJSONDepth(v.at(i), out, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::Map:
    case Kind::Record: {
      if (depth > kMaxPrintDepth) {
        out += "null";
        return;
      }
      out += '{';
      bool first = true;
      v.each([&](std::string_view k, const Val& e) {
        if (!first) out += ',';
        first = false;
        appendJSONString(k, out);
        out += ':';
        encodeJSONDepth(e, out, depth + 1);
        return true;
      });
      out += '}';
      return;
    }
  }
  out += "null";
}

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

void encodeJSON(const Val& v, std::string& out) { encodeJSONDepth(v, out, 0); }

void htmlEscapeBuiltin(std::string_view s, std::string& out) { htmlEscape(s, out, false); }

void jsEscapeBuiltin(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t w;
    uint32_t r = decodeUTF8(s, i, w);
    if (r == 0x2028 || r == 0x2029 || (r == 0xFFFD && w == 1)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", r);
      out += buf;
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
}

template <class Out>
void urlQueryEscape(std::string_view s, Out& out) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += kHexUpper[u >> 4];
      out += kHexUpper[u & 0xF];
    }
  }
}

bool escapesToItself(std::span<const Esc> esc, std::string_view s) {
  if (esc.size() != 2 && esc.size() != 3) return false;
  if (esc.back() != Esc::Attr) return false;
  if (esc.size() == 3) {
    return esc[0] == Esc::UrlFilter && esc[1] == Esc::UrlNormalizer && isSafeURL(s) &&
           allOf(s, kUrlAttrPlain);
  }
  if (esc[0] == Esc::UrlNormalizer) return allOf(s, kUrlAttrPlain);
  if (esc[0] == Esc::UrlEscaper) return allOf(s, kUrlKeptEscaped);
  return false;
}

void urlQueryBuiltin(std::string_view s, std::string& out) { urlQueryEscape(s, out); }

template <class Out>
void applyEscaper(Esc e, const Val& value, std::string_view s, bool trusted, Out& out) {
  switch (e) {
    case Esc::Html:
      if (trusted) out += s;
      else htmlEscape(s, out, false);
      return;
    case Esc::Rcdata:
      // Trusted HTML cannot be markup inside <textarea>/<title>; only its
      // character references stay.
      htmlEscape(s, out, trusted);
      return;
    case Esc::Attr:
      htmlEscape(s, out, false);
      return;
    case Esc::NoSpace: htmlNospaceEscape(s, out); return;
    case Esc::HtmlName: htmlNameFilter(s, out); return;
    case Esc::UrlFilter: urlFilter(s, out); return;
    case Esc::UrlNormalizer: processURL(s, true, out); return;
    case Esc::UrlEscaper: processURL(s, false, out); return;
    case Esc::Srcset: srcsetEscape(s, out); return;
    case Esc::JsVal: jsValEscape(value, out); return;
    case Esc::JsStr: jsStrEscape(s, JsTable::Str, out); return;
    case Esc::JsTmpl: jsStrEscape(s, JsTable::Tmpl, out); return;
    case Esc::JsRegexp: jsStrEscape(s, JsTable::Regexp, out); return;
    case Esc::CssValue: cssValueFilter(s, out); return;
    case Esc::CssStr: cssEscape(s, out); return;
    case Esc::Comment: return;
    case Esc::BuiltinHtml: htmlEscape(s, out, false); return;
    case Esc::BuiltinUrlquery: urlQueryEscape(s, out); return;
  }
}

template void applyEscaper(Esc, const Val&, std::string_view, bool, std::string&);
template void applyEscaper(Esc, const Val&, std::string_view, bool, Sink&);

}  // namespace tpl::detail
