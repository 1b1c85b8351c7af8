// Repairing texts that are not UTF-8: one U+FFFD per maximal subpart, the
// way ICU (and with it the search, the case folding and the goods
// attributes) reads the same bytes.
#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <random>
#include <string>

#include "core/utf8.h"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string icuRead(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toUTF8String(out);
  return out;
}

TEST(ValidUTF8, EachMaximalSubpartBecomesOneReplacement) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"valid text stays", "Чехол «Кожа» €5 😀", "Чехол «Кожа» €5 😀"},
      {"a lone continuation byte", "a\x80z", "a" + R + "z"},
      {"a byte that begins nothing", "\xFF\xFE", R + R},
      {"overlong two bytes", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"a surrogate", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"a sequence cut short by ASCII", "\xE2\x82z", R + "z"},
      {"a sequence cut short by another", "\xE2\x82\xD0\xB6", R + "ж"},
      {"a sequence cut at the end", "ok\xF0\x9F\x98", "ok" + R},
      {"Windows-1251 bytes", "\xD7\xE5\xF5\xEE\xEB", R + R + R + R + R},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validUTF8(c.in), c.out) << c.what;
    EXPECT_EQ(isValidUTF8(c.in), c.in == c.out) << c.what;
    EXPECT_EQ(validUTF8(c.in), icuRead(c.in)) << c.what;
  }
}

TEST(ValidUTF8, ReadsRandomBytesAsICUDoes) {
  std::mt19937 rnd(7);
  const unsigned char pool[] = {'a', 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF, 0xD0, 0xB6};
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (size_t n = rnd() % 9; n > 0; --n) s += static_cast<char>(pool[rnd() % sizeof pool]);
    ASSERT_EQ(validUTF8(s), icuRead(s)) << testing::PrintToString(s);
    ASSERT_TRUE(isValidUTF8(validUTF8(s)));
  }
}

// A text read in pieces (a stream) is repaired exactly as when read whole,
// wherever the pieces break.
TEST(ValidUTF8, PiecesJoinAsTheWholeText) {
  const std::string text = "Смарт\xF0\x9F\x98\x80фон \xE2\x82 \xFF конец\xD0";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::string out, carry;
    std::string first = text.substr(0, cut);
    size_t keep = appendValidUTF8(first, out, true);
    carry = first.substr(first.size() - keep);
    appendValidUTF8(carry + text.substr(cut), out);
    EXPECT_EQ(out, validUTF8(text)) << "cut at " << cut;
  }
}

}  // namespace
