#include "catalogue/search_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>

namespace fztext {

namespace {

constexpr char32_t kYo = 0x451;  // ё
constexpr char32_t kYe = 0x435;  // е

// As appendUTF8, into a buffer known to be large enough.
inline void put(char32_t r, uint8_t*& o) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    *o++ = static_cast<uint8_t>(r);
  } else if (r < 0x800) {
    *o++ = static_cast<uint8_t>(0xC0 | (r >> 6));
    *o++ = static_cast<uint8_t>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *o++ = static_cast<uint8_t>(0xE0 | (r >> 12));
    *o++ = static_cast<uint8_t>(0x80 | ((r >> 6) & 0x3F));
    *o++ = static_cast<uint8_t>(0x80 | (r & 0x3F));
  } else {
    *o++ = static_cast<uint8_t>(0xF0 | (r >> 18));
    *o++ = static_cast<uint8_t>(0x80 | ((r >> 12) & 0x3F));
    *o++ = static_cast<uint8_t>(0x80 | ((r >> 6) & 0x3F));
    *o++ = static_cast<uint8_t>(0x80 | (r & 0x3F));
  }
}

// Direct tables for the common characters, built once and only read after:
// ASCII, and the Cyrillic letters U+0400..U+045F (two bytes in, two out).
struct Tables {
  std::array<uint8_t, 128> asciiLower{};
  std::array<uint64_t, 128> asciiBit{};  // letters and digits only: the rest are never looked for
  struct Cyrillic {
    uint8_t lead = 0, trail = 0;  // the folded character; lead 0: not in the table
    uint64_t bit = 0;
  };
  std::array<Cyrillic, 128> lower{}, norm{};  // by code point - U+0400
  Tables() {
    for (char32_t c = 0; c < 128; ++c) {
      asciiLower[c] = static_cast<uint8_t>(lowerChar(c));
      if (isWordChar(c)) asciiBit[c] = charBit(asciiLower[c]);
    }
    for (char32_t c = 0x400; c < 0x460; ++c) {
      const char32_t l = lowerChar(c);
      const char32_t n = l == kYo ? kYe : l;
      lower[c - 0x400] = {static_cast<uint8_t>(0xC0 | (l >> 6)), static_cast<uint8_t>(0x80 | (l & 0x3F)), charBit(l)};
      norm[c - 0x400] = {static_cast<uint8_t>(0xC0 | (n >> 6)), static_cast<uint8_t>(0x80 | (n & 0x3F)), charBit(n)};
    }
  }
};
const Tables& tables() {
  static const Tables t;
  return t;
}

template <bool kYoAsYe, bool kSet>
size_t foldInto(std::string_view in, std::string& buf, uint64_t* set) {
  // Beyond 2 GiB the text is not read, as ICU's 32-bit offsets would have it.
  const auto n = static_cast<int32_t>(std::min<size_t>(in.size(), INT32_MAX));
  // A code point of k bytes never writes more than 4 bytes, nor 3 per byte.
  const size_t need = static_cast<size_t>(n) * 3 + 4;
  if (buf.size() < need) buf.resize(need);
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  auto* const start = reinterpret_cast<uint8_t*>(buf.data());
  uint8_t* o = start;
  const Tables& tab = tables();
  const auto& cyrillic = kYoAsYe ? tab.norm : tab.lower;
  uint64_t bits = 0;
  int32_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      *o++ = tab.asciiLower[b];
      if constexpr (kSet) bits |= tab.asciiBit[b];
      ++i;
      continue;
    }
    if ((b & 0xFE) == 0xD0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      const auto& e = cyrillic[((b & 1u) << 6) | (p[i + 1] & 0x3Fu)];
      if (e.lead) {
        o[0] = e.lead;
        o[1] = e.trail;
        o += 2;
        if constexpr (kSet) bits |= e.bit;
        i += 2;
        continue;
      }
    }
    // Everything else through ICU, a byte that begins no valid sequence as
    // U+FFFD.
    UChar32 u;
    U8_NEXT(p, i, n, u);
    char32_t c = u < 0 ? char32_t{0xFFFD} : lowerChar(static_cast<char32_t>(u));
    if (kYoAsYe && c == kYo) c = kYe;
    put(c, o);
    if constexpr (kSet) bits |= charBit(c);
  }
  if constexpr (kSet) *set |= bits;
  return static_cast<size_t>(o - start);
}

// How common a byte is in folded goods names, roughly: lead bytes of
// Cyrillic and blanks everywhere, then frequent letters.
int commonness(uint8_t b) {
  if (b == 0xD0 || b == 0xD1) return 9;
  if (b == ' ') return 8;
  switch (b) {
    case 0xB0: case 0xB5: case 0xB8: case 0xBD: case 0xBE:  // а е и н о
    case 0x80: case 0x81: case 0x82:                        // р с т
    case 'a': case 'e': case 'i': case 'o': case 'n':
      return 5;
    default:
      return b < 0x80 && !(b >= 'a' && b <= 'z') ? 3 : 4;
  }
}

}  // namespace

Needle::Needle(std::string text) : text_(std::move(text)) {
  int best = 10;
  for (size_t i = 0; i < text_.size(); ++i) {
    const int c = commonness(static_cast<uint8_t>(text_[i]));
    if (c < best) best = c, pivot_ = i;
  }
}

bool Needle::in(std::string_view t) const {
  const size_t n = text_.size();
  if (n == 0) return true;
  if (t.size() < n) return false;
  const char want = text_[pivot_];
  const char* p = t.data() + pivot_;
  // The pivot byte of the last place the text fits.
  const char* const last = t.data() + (t.size() - n) + pivot_;
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, want, static_cast<size_t>(last - p) + 1));
    if (!p) return false;
    if (std::memcmp(p - pivot_, text_.data(), n) == 0) return true;
    ++p;
  }
  return false;
}

char32_t lowerChar(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // The basic Cyrillic block, the common case, without a table lookup.
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;  // А..Я
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;  // Ѐ..Џ
  if (c >= 0x430 && c <= 0x45F) return c;         // already lower
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

bool isOtherWordChar(char32_t c) {
  return u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c));
}

bool isDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_isdigit(static_cast<UChar32>(c));
}

uint64_t charBit(char32_t c) {
  if (c >= 0x430 && c <= 0x44F) return uint64_t{1} << (c - 0x430);
  if (c >= 'a' && c <= 'z') return uint64_t{1} << (32 + (c - 'a'));
  if (c >= '0' && c <= '9') return uint64_t{1} << (58 + (c - '0') % 6);
  return uint64_t{1} << ((static_cast<uint32_t>(c) * 0x9E3779B1u) >> 26);
}

size_t fold(std::string_view in, Fold how, std::string& buf, uint64_t* set) {
  if (how == Fold::Norm) {
    return set ? foldInto<true, true>(in, buf, set) : foldInto<true, false>(in, buf, nullptr);
  }
  return set ? foldInto<false, true>(in, buf, set) : foldInto<false, false>(in, buf, nullptr);
}

}  // namespace fztext
