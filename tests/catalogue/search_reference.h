// A frozen copy of the fuzzy score as it stood before it was made fast: the
// property tests hold the working code to exactly these results. Slow on
// purpose (the query is prepared on every call, no cache); do
// not change it to follow the working code.
#pragma once

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/units.h"

namespace fzref {

// Pairs the character printed on the same key of a QWERTY keyboard and of the Russian keyboard, so
// a query typed in the wrong layout can be read back in the other.
struct KeyPair {
  char32_t latin;
  char32_t cyrillic;
};
inline constexpr KeyPair kKeys[33] = {
    {U'q', U'й'}, {U'w', U'ц'}, {U'e', U'у'}, {U'r', U'к'}, {U't', U'е'}, {U'y', U'н'},
    {U'u', U'г'}, {U'i', U'ш'}, {U'o', U'щ'}, {U'p', U'з'}, {U'[', U'х'}, {U']', U'ъ'},
    {U'a', U'ф'}, {U's', U'ы'}, {U'd', U'в'}, {U'f', U'а'}, {U'g', U'п'}, {U'h', U'р'},
    {U'j', U'о'}, {U'k', U'л'}, {U'l', U'д'}, {U';', U'ж'}, {U'\'', U'э'}, {U'z', U'я'},
    {U'x', U'ч'}, {U'c', U'с'}, {U'v', U'м'}, {U'b', U'и'}, {U'n', U'т'}, {U'm', U'ь'},
    {U',', U'б'}, {U'.', U'ю'}, {U'`', U'ё'},
};

// Direct lookup tables built from kKeys; a zero entry means the key has no pair. cyrToLatin is
// indexed by code point minus 0x400, so it covers U+0400..U+04FF, which holds every Cyrillic
// letter in the table.
struct KeyMaps {
  std::array<char32_t, 128> latinToCyr{};
  std::array<char32_t, 256> cyrToLatin{};
  KeyMaps() {
    for (const KeyPair& k : kKeys) {
      latinToCyr[k.latin] = k.cyrillic;
      cyrToLatin[k.cyrillic - 0x400] = k.latin;
    }
  }
  // Characters without a pair come back unchanged, so digits and spaces survive in every layout
  // variant.
  char32_t toCyr(char32_t c) const {
    if (c < latinToCyr.size() && latinToCyr[c]) return latinToCyr[c];
    return c;
  }
  char32_t toLatin(char32_t c) const {
    if (c >= 0x400 && c < 0x500 && cyrToLatin[c - 0x400]) return cyrToLatin[c - 0x400];
    return c;
  }
};
// Built once on first use; C++11 makes this initialization thread-safe.
inline const KeyMaps& keyMaps() {
  static const KeyMaps maps;
  return maps;
}

inline void appendUTF8(char32_t r, std::string& out) {
  // Code points past U+10FFFF and surrogates cannot be encoded, so they become U+FFFD.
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

// ASCII bytes take the fast path; otherwise U8_NEXT decodes one sequence, advances i and yields a
// negative value on ill-formed bytes, which become U+FFFD. Input longer than INT32_MAX bytes is
// cut there, since ICU indexes with int32_t.
template <class F>
void eachCodePoint(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  int32_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      f(static_cast<char32_t>(p[i++]));
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    f(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
  }
}

// Russian letters skip ICU: А..Я (U+0410..U+042F) add 0x20, Ѐ..Џ (U+0400..U+040F, including Ё) add
// 0x50, and lower-case letters stay. Other letters go to u_tolower, so the Kelvin sign lowers to
// "k" and "İ" to "i".
inline char32_t lowerChar(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x430 && c <= 0x45F) return c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

inline bool isWordChar(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c >= 0x400 && c <= 0x481) return true;
  return u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c));
}

inline bool isDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_isdigit(static_cast<UChar32>(c));
}

inline std::u32string decode(std::string_view s) {
  std::u32string out;
  eachCodePoint(s, [&](char32_t c) { out += c; });
  return out;
}

inline std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) appendUTF8(c, out);
  return out;
}

// Splits on maximal runs of word characters: "iphone, чехол!" gives "iphone" and "чехол". Text
// with no word characters gives no words.
inline std::vector<std::u32string> splitWords(std::u32string_view s) {
  std::vector<std::u32string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !isWordChar(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && isWordChar(s[i])) ++i;
    if (i > b) words.emplace_back(s.substr(b, i - b));
  }
  return words;
}

// Lowers the text and folds ё to е, so "Ёлка" and "елка" normalize alike.
inline std::string norm(std::string_view text) {
  std::string out;
  eachCodePoint(text, [&](char32_t c) {
    c = lowerChar(c);
    appendUTF8(c == 0x451 ? char32_t{0x435} : c, out);
  });
  return out;
}

inline std::string lowerText(std::string_view text) {
  std::string out;
  eachCodePoint(text, [&](char32_t c) { appendUTF8(lowerChar(c), out); });
  return out;
}

// Index 0 holds the query as typed, index 1 the query read as if typed on Russian keys, and index
// 2 the query read as if typed on Latin keys. vars and strs hold the same words as code points and
// as UTF-8. A variant equal to an earlier one stays empty.
struct Query {
  std::string n;
  std::array<std::vector<std::u32string>, 3> vars;
  std::array<std::vector<std::string>, 3> strs;
};

inline Query prep(std::string_view query) {
  Query p;
  p.n = norm(trimSpace(query));
  std::u32string n32 = decode(p.n);
  std::u32string cyr = n32, lat = n32;
  const KeyMaps& keys = keyMaps();
  for (char32_t& c : cyr) c = keys.toCyr(c);
  for (char32_t& c : lat) c = keys.toLatin(c);
  // The Cyrillic variant is normalized again because "`" maps to ё, which must fold to е, as in
  // "`krf" → "елка".
  std::string texts[3] = {p.n, norm(encode(cyr)), encode(lat)};
  for (int j = 0; j < 3; ++j) {
    bool seen = false;
    // A query of digits only, such as "12", reads the same in all three variants, so only index 0
    // is filled.
    for (int k = 0; k < j; ++k) seen |= texts[k] == texts[j];
    if (seen) continue;
    p.vars[j] = splitWords(decode(texts[j]));
    for (const auto& w : p.vars[j]) p.strs[j].push_back(encode(w));
  }
  return p;
}

// Compares the query word with prefixes of each text word, from length L-d up to L+d, and reports
// whether any of them lies within edit distance d. d is 1 for query words of 4 to 6 characters and
// 2 for words of 7 to 30; shorter or longer query words, and any word containing a digit, never
// count as a typo.
inline bool typo(std::u32string_view word, const std::vector<std::u32string_view>& words) {
  const int L = static_cast<int>(word.size());
  if (L < 4 || L > 30) return false;
  for (char32_t c : word) {
    if (isDigit(c)) return false;
  }
  const int d = L <= 6 ? 1 : 2;
  // m is at most L+d, which is at most 32, so every row fits in 34 cells.
  std::array<int, 34> prev, cur;
  for (std::u32string_view w : words) {
    const int m = std::min(static_cast<int>(w.size()), L + d);
    if (m < L - d) continue;
    for (int k = 0; k <= m; ++k) prev[k] = k;
    bool gaveUp = false;
    for (int i = 1; i <= L; ++i) {
      cur[0] = i;
      int rowMin = i;
      for (int k = 1; k <= m; ++k) {
        int sub = prev[k - 1] + (word[i - 1] == w[k - 1] ? 0 : 1);
        cur[k] = std::min({prev[k] + 1, cur[k - 1] + 1, sub});
        rowMin = std::min(rowMin, cur[k]);
      }
      std::swap(prev, cur);
      // A row's minimum never falls in later rows, so once the whole row exceeds d, this text word
      // cannot match.
      if (rowMin > d) {
        gaveUp = true;
        break;
      }
    }
    if (gaveUp) continue;
    // The last row holds the distance from the whole query word to each prefix of w. For "ipone"
    // against "iphone", L=5, d=1 and m=6, and the prefix of length 6 lies at distance 1, so the
    // words match.
    for (int k = L - d; k <= m; ++k) {
      if (prev[k] <= d) return true;
    }
  }
  return false;
}

// The views point into s, so s must outlive the words vector.
inline void splitViews(std::u32string_view s, std::vector<std::u32string_view>& words) {
  words.clear();
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !isWordChar(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && isWordChar(s[i])) ++i;
    if (i > b) words.push_back(s.substr(b, i - b));
  }
}

// Returns 4 when the whole normalized query occurs in the text; 3 when every typed word occurs
// somewhere in it; 2 when every word of a layout variant occurs; 1 when, for some variant, each
// word either occurs or is a typo of a text word; and 0 otherwise, including for a query with no
// word characters.
inline int score(std::string_view text, std::string_view query) {
  const Query prepared = prep(query);
  const Query* q = &prepared;
  if (q->vars[0].empty()) return 0;
  std::string t;
  std::u32string t32;
  std::vector<std::u32string_view> textWords;
  std::array<std::vector<char>, 3> missing;
  t = norm(text);
  if (t.find(q->n) != std::string::npos) return 4;

  int best = 0;
  for (int j = 0; j < 3; ++j) {
    const auto& words = q->strs[j];
    // Records the words not found as substrings, so the typo pass checks only those.
    missing[j].assign(words.size(), 0);
    if (words.empty()) continue;
    bool all = true;
    for (size_t k = 0; k < words.size(); ++k) {
      if (t.find(words[k]) == std::string::npos) missing[j][k] = 1, all = false;
    }
    if (all) best = std::max(best, j == 0 ? 3 : 2);
    if (best == 3) return 3;
  }
  if (best > 0) return best;

  t32.clear();
  // Decodes the already normalized text, so its words compare directly with the normalized query
  // words.
  eachCodePoint(t, [&](char32_t c) { t32 += c; });
  splitViews(t32, textWords);
  for (int j = 0; j < 3; ++j) {
    if (q->vars[j].empty()) continue;
    bool near = true;
    for (size_t k = 0; k < q->vars[j].size() && near; ++k) {
      if (missing[j][k]) near = typo(q->vars[j][k], textWords);
    }
    if (near) return 1;
  }
  return 0;
}

}  // namespace fzref
