// UTF-8: encoding and decoding single characters (the template engine, the
// search), JSON strings (the engine, the cloud push) and repairing texts
// that come from outside (workbooks, forms). Header only and without ICU,
// so the workbook reader links nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Appends the character; surrogates and values beyond U+10FFFF become U+FFFD.
inline void appendUTF8(char32_t r, std::string& out) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace utf8_detail {

// The sequence at s[i] (not ASCII): `len` bytes, well-formed or not; when
// not, `len` is its maximal subpart (the lead byte and the continuation
// bytes it allows so far), and `cut` says the text ended inside it.
struct Sequence {
  size_t len;
  bool ok;
  bool cut;
};

inline Sequence sequenceAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {1, false, false};
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {k, false, true};
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) return {k, false, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {n, true, false};
}

}  // namespace utf8_detail

// Appends the text with every ill-formed sequence replaced by U+FFFD, one
// per maximal subpart, the way ICU and the browsers decode it, so a text
// repaired here reads the same as one ICU has read. With `more` the text
// is a piece of a longer one: a sequence cut off at its end is not
// replaced but left out, and the number of its bytes returned, to be put in
// front of the next piece.
inline size_t appendValidUTF8(std::string_view s, std::string& out, bool more = false) {
  size_t i = 0, copied = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8_detail::Sequence q = utf8_detail::sequenceAt(s, i);
    if (q.ok) {
      i += q.len;
      continue;
    }
    out.append(s.data() + copied, i - copied);
    if (q.cut && more) return s.size() - i;
    out += "\xEF\xBF\xBD";
    i += q.len;
    copied = i;
  }
  out.append(s.data() + copied, i - copied);
  return 0;
}

inline bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8_detail::Sequence q = utf8_detail::sequenceAt(s, i);
    if (!q.ok) return false;
    i += q.len;
  }
  return true;
}

// The text with every ill-formed sequence replaced by U+FFFD.
inline std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendValidUTF8(s, out);
  return out;
}

// Decodes the character at s[i]. A byte that starts no valid sequence
// (overlong forms, surrogates and values beyond U+10FFFF included) gives
// U+FFFD and a width of 1.
inline uint32_t decodeUTF8(std::string_view s, size_t i, size_t& width) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  width = 1;
  if (c < 0x80) return c;
  size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  uint32_t r = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d >> 6) != 2) return 0xFFFD;
    r = (r << 6) | (d & 0x3F);
  }
  if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && r < 0x10000) || r > 0x10FFFF ||
      (r >= 0xD800 && r <= 0xDFFF))
    return 0xFFFD;
  width = n;
  return r;
}

// Appends the text as a quoted JSON string, safe inside HTML and script:
// < > & and the two JavaScript line separators as six-character escapes,
// control characters as the short escapes or the six-character form, each
// byte of invalid UTF-8 as U+FFFD escaped (the bytes Go's encoding/json
// writes, which the cloud's servers read too).
inline void appendJSONString(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* rep = nullptr;
    size_t w = 1;
    if (c < 0x80) {
      switch (c) {
        case '"': rep = "\\\""; break;
        case '\\': rep = "\\\\"; break;
        case '\n': rep = "\\n"; break;
        case '\r': rep = "\\r"; break;
        case '\t': rep = "\\t"; break;
        case '\b': rep = "\\b"; break;
        case '\f': rep = "\\f"; break;
        case '<': rep = "\\u003c"; break;
        case '>': rep = "\\u003e"; break;
        case '&': rep = "\\u0026"; break;
        default:
          if (c >= 0x20) {
            ++i;
            continue;
          }
      }
    } else {
      uint32_t r = decodeUTF8(s, i, w);
      if (r == 0xFFFD && w == 1) rep = "\\ufffd";
      else if (r == 0x2028) rep = "\\u2028";
      else if (r == 0x2029) rep = "\\u2029";
      if (!rep) {
        i += w;
        continue;
      }
    }
    out.append(s, plain, i - plain);
    if (rep) {
      out += rep;
    } else {  // another control character
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
    i += w;
    plain = i;
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}
