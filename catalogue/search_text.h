// The text side of the fuzzy search: lowering and normalising UTF-8 with a
// fast path for Latin and Cyrillic (ICU only for the rest), words, and the
// character sets that rule out a near miss before any edit distance is run.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace fztext {

// One character to one character by the Unicode simple rules, so positions
// never shift.
char32_t lowerChar(char32_t c);
// A letter or a decimal digit (Unicode category Nd).
bool isOtherWordChar(char32_t c);  // by ICU, for the characters below leaves out
inline bool isWordChar(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c >= 0x400 && c <= 0x481) return true;  // Cyrillic letters
  return isOtherWordChar(c);
}
bool isDigit(char32_t c);

// The bit of a character in a 64-bit set: Cyrillic а..я and Latin a..z have
// a bit each, the rest share bits. A bit missing from a text's set proves
// that no character of that bit occurs in the text.
uint64_t charBit(char32_t c);

// The characters outside ASCII and U+0400..U+045F whose lower case is an
// ASCII letter or digit or a Cyrillic а..я: "İ" (i) and the Kelvin sign (k).
// A test asks ICU about every code point.
inline constexpr char32_t kLowersIntoTables[] = {0x130, 0x212A};

// Whether `c` is a letter or digit of the fast tables after folding: a..z,
// 0..9 or а..я.
inline bool tabled(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 0x430 && c <= 0x44F);
}

// Calls f(byte) for bytes of which a text holding the tabled character `c`
// after the Norm fold holds at least one before it: `c` in either case, "ё"
// and "Ё" for "е", and "İ" or the Kelvin sign for "i" and "k". A Cyrillic
// letter is named by its second byte, any other character by its first.
template <class F>
void eachCarrier(char32_t c, F&& f);

enum class Fold {
  Lower,  // lower case
  Norm,   // lower case, then "ё" as "е"
};

// Folds `in` into `buf` (grown as needed, never shrunk) and returns the
// length written. A byte that begins no valid sequence reads as U+FFFD, so
// the result is always valid UTF-8. With `set`, the bit of every character
// written is added to it.
size_t fold(std::string_view in, Fold how, std::string& buf, uint64_t* set = nullptr);

// A text to look for in folded texts. The search runs memchr for one byte
// of it, the one least common in goods names (a Cyrillic lead byte or a
// blank only when there is no other), and compares only where it occurs.
class Needle {
 public:
  Needle() = default;
  explicit Needle(std::string text);
  const std::string& text() const { return text_; }
  // Whether `t` contains the text (the empty text is in every text).
  bool in(std::string_view t) const;

 private:
  std::string text_;
  size_t pivot_ = 0;
};

// The code point at `i` of valid UTF-8 (what fold writes); moves `i` past it.
inline char32_t nextChar(std::string_view s, size_t& i) {
  const auto b = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  char32_t c;
  if (b < 0x80) {
    c = b;
    i += 1;
  } else if (b < 0xE0) {
    c = (char32_t{b & 0x1Fu} << 6) | cont(1);
    i += 2;
  } else if (b < 0xF0) {
    c = (char32_t{b & 0x0Fu} << 12) | (cont(1) << 6) | cont(2);
    i += 3;
  } else {
    c = (char32_t{b & 0x07u} << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    i += 4;
  }
  return c;
}

// The number of characters of valid UTF-8, counted up to `enough`.
inline size_t length(std::string_view s, size_t enough) {
  size_t n = 0;
  for (size_t i = 0; i < s.size() && n < enough; ++i) n += (static_cast<uint8_t>(s[i]) & 0xC0) != 0x80;
  return n;
}

template <class F>
void eachCarrier(char32_t c, F&& f) {
  auto folds = [&](char32_t from) {
    const char32_t l = lowerChar(from);
    return (l == 0x451 ? char32_t{0x435} : l) == c;
  };
  for (char32_t a = 0; a < 0x80; ++a) {
    if (folds(a)) f(static_cast<uint8_t>(a));
  }
  for (char32_t k = 0x400; k < 0x460; ++k) {
    if (folds(k)) f(static_cast<uint8_t>(0x80 | (k & 0x3F)));
  }
  for (char32_t o : kLowersIntoTables) {
    if (folds(o)) f(static_cast<uint8_t>(o < 0x800 ? 0xC0 | (o >> 6) : 0xE0 | (o >> 12)));
  }
}

// Calls f(word) for every word of valid UTF-8 text, in order, while f
// returns true; a word is a maximal run of letters and digits.
template <class F>
void eachWord(std::string_view t, F&& f) {
  size_t i = 0, begin = 0;
  bool inWord = false;
  while (i < t.size()) {
    const size_t at = i;
    const bool word = isWordChar(nextChar(t, i));
    if (word && !inWord) {
      begin = at;
      inWord = true;
    } else if (!word && inWord) {
      if (!f(t.substr(begin, at - begin))) return;
      inWord = false;
    }
  }
  if (inWord) f(t.substr(begin));
}

}  // namespace fztext
