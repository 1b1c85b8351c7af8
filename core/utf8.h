// UTF-8: encoding single characters (the template engine, the search) and
// repairing texts that come from outside (workbooks, forms). Header only
// and without ICU, so the workbook reader links nothing more.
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
