// The escapers of HTML: text and quoted attribute values, unquoted
// attribute values, and attribute names taken from data.
#include <array>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/tpl/escapers.h"
#include "core/tpl/internal.h"

namespace tpl::detail {
namespace {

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

}  // namespace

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

void htmlEscapeBuiltin(std::string_view s, std::string& out) { htmlEscape(s, out, false); }

template void htmlEscape(std::string_view, std::string&, bool);
template void htmlEscape(std::string_view, Sink&, bool);
template void htmlNospaceEscape(std::string_view, std::string&);
template void htmlNospaceEscape(std::string_view, Sink&);
template void htmlNameFilter(std::string_view, std::string&);
template void htmlNameFilter(std::string_view, Sink&);

}  // namespace tpl::detail
