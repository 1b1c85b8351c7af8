/*
 * Table tests for the text helpers. fillTemplate fills {name} placeholders and tidies the
 * separators that missing values leave behind. serialOf picks a serial out of a JSON attribute
 * object. normPhone reduces a typed phone to eleven digits starting with 7. asciiLower lowers only
 * ASCII letters, while lowerCased also lowers Cyrillic. Each test loops over its own case table
 * and names the input in any failure.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Names with an upper-case letter or a hyphen, and the empty name, are not placeholders, and in
// {{a}} only the inner braces are one. A missing value drops together with the separator beside
// it. In {a}/{b}/{c} with b missing, the doubled slash goes as a whole and x meets z.
TEST(NameTemplates, FillTemplateTidiesSeparators) {
  using Values = std::map<std::string, std::string>;
  struct Case {
    const char* tmpl;
    Values values;
    const char* name;
  };
  const Case cases[] = {
      {"{brand} {model} {ram}/{storage} {color}",
       {{"brand", "Samsung"}, {"model", "A55"}, {"storage", "256 ГБ"}},
       "Samsung A55 /256 ГБ"},
      {"{brand} {model} {ram}/{storage} {color}",
       {{"brand", "Samsung"}, {"model", "A55"}, {"ram", "8 ГБ"}, {"storage", "256 ГБ"}},
       "Samsung A55 8 ГБ/256 ГБ"},
      {"{condition}, АКБ {battery}%, {kit}", {{"condition", "б/у"}}, "б/у"},
      {"{condition}, АКБ {battery}%, {kit}",
       {{"condition", "б/у"}, {"battery", "87"}, {"kit", "коробка"}},
       "б/у, АКБ 87%, коробка"},
      {"{condition}, АКБ {battery}%, {kit}",
       {{"condition", "новый"}, {"kit", "полный"}},
       "новый, полный"},
      {"{a}//{b}", {}, ""},
      {"{a} / {b}", {{"a", "x"}}, "x"},
      {"{a}/{b}/{c}", {{"a", "x"}, {"c", "z"}}, "xz"},  // a double slash goes whole
      {"{screen}, {condition}, {os}", {{"condition", "новый"}}, "новый"},
      {"{a},,{b}", {{"a", "x"}, {"b", "y"}}, "x,y"},
      {"{a} , , {b}", {{"a", "x"}, {"b", "y"}}, "x, y"},
      {"{model}", {{"model", "  A55 \t"}}, "A55"},
      {"{model}", {{"model", "\u00A0A55\u00A0"}}, "A55"},
      {"{unknown} x", {}, "x"},
      {"{Brand} {x-y} {}", {{"Brand", "no"}, {"x-y", "no"}}, "{Brand} {x-y} {}"},
      {"{{a}}", {{"a", "x"}}, "{x}"},
      {"{a}   {b}\n{c}", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, "1 2 3"},
      // White space in the tidy-up is ASCII only: no-break spaces stay.
      {"{a}\u00A0\u00A0{b}", {{"a", "1"}, {"b", "2"}}, "1\u00A0\u00A02"},
      {"", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fillTemplate(c.tmpl, c.values), c.name) << c.tmpl;
}

// Every value in the object must be a text, or no serial is taken. Among the keys, imei wins over
// serial and sn over imei1. Values are trimmed, so a blank one counts as empty and the next key is
// tried.
TEST(Serials, SerialOfTakesTheFirstNonEmptyKnownKey) {
  struct Case {
    const char* attrs;
    const char* serial;
  };
  const Case cases[] = {
      {R"({"imei": "", "serial": "  SN1 "})", "SN1"},
      {R"({"imei": "A", "serial": "B"})", "A"},
      {R"({"sn": "X", "imei1": "Y"})", "X"},
      {R"({"imei1": "Y", "color": "red"})", "Y"},
      {R"({"imei": "   "})", ""},
      {R"({"imei": 5})", ""},
      {R"({"serial": "S", "year": 2020})", ""},  // every value must be a text
      {R"({"imei": null})", ""},
      {R"(["imei", "1"])", ""},
      {R"("imei")", ""},
      {"{not json", ""},
      {"", ""},
      {"{}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(serialOf(c.attrs), c.serial) << c.attrs;
}

// Non-digits are skipped. A leading 8 of eleven digits becomes 7, and ten digits get 7 put in
// front. Any other count or leading digit gives empty: +1 999 123 45 67 is eleven digits starting
// with 1.
TEST(Phones, NormPhoneGivesElevenDigitsWithSeven) {
  struct Case {
    const char* text;
    const char* phone;
  };
  const Case cases[] = {
      {"+7 (999) 123-45-67", "79991234567"},
      {"8 999 123 45 67", "79991234567"},
      {"999 123 45 67", "79991234567"},
      {"89991234567", "79991234567"},
      {"79991234567", "79991234567"},
      {"123", ""},
      {"", ""},
      {"+1 999 123 45 67", ""},
      {"899912345678", ""},
      {"тел. 8-999-123-45-67", "79991234567"},
      {"９９９１２３４５６７", ""},  // full-width digits are no digits here
  };
  for (const Case& c : cases) EXPECT_EQ(normPhone(c.text), c.phone) << c.text;
}


TEST(Case, AsciiLowerLowersLatinLettersOnly) {
  struct Case {
    const char* text;
    const char* lowered;
  };
  const Case cases[] = {
      {"IMAGE/JPEG", "image/jpeg"},
      {".JPG", ".jpg"},
      {"AbC-09_zZ", "abc-09_zz"},
      {"", ""},
      {"ПРИВЕТ Ёж", "ПРИВЕТ Ёж"},  // Cyrillic is lowerCased's
      {"\xC3\x89", "\xC3\x89"},      // so is any other non-ASCII byte
  };
  for (const Case& c : cases) EXPECT_EQ(asciiLower(c.text), c.lowered) << c.text;
  // lowerCased lowers Cyrillic, Ё included, and Latin letters in the same pass.
  EXPECT_EQ(lowerCased("ПРИВЕТ Ёж ABC"), "привет ёж abc");
}

}  // namespace
