/*
 * Table tests for the number, date and identifier helpers and for the template function map. Money
 * is held in kopecks and quantities in thousandths. The tests pin how both print, how typed text
 * parses with rounding and saturation, where the checked parsers refuse, and how sums and
 * conversions stay inside the int64 range. The later tests call each template function through
 * call(), which wraps JSON arguments as tpl::Args. They check the registered set of names, each
 * function's output, its refusals, and the functions that fail until setFunc replaces them.
 */
#include "core/units.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/funcs.h"

namespace {

using nlohmann::json;

// The int64 bounds, used to show saturation where plain arithmetic would wrap around.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Units are grouped in threes with spaces. moneyShort drops ",00" only when the kopecks are zero,
// so 123450 keeps ",50". kMin prints without overflow even though its magnitude exceeds kMax.
TEST(Money, PrintsKopecksWithGroupedUnits) {
  struct Case {
    int64_t kopecks;
    const char* full;
    const char* shortForm;
  };
  const Case cases[] = {
      {123456, "1 234,56", "1 234,56"},
      {0, "0,00", "0"},
      {-5, "-0,05", "-0,05"},
      {100000000, "1 000 000,00", "1 000 000"},
      {-123456, "-1 234,56", "-1 234,56"},
      {99, "0,99", "0,99"},
      {100000, "1 000,00", "1 000"},
      {123400, "1 234,00", "1 234"},
      {123450, "1 234,50", "1 234,50"},
      {-100, "-1,00", "-1"},
      {10000, "100,00", "100"},
      {kMax, "92 233 720 368 547 758,07", "92 233 720 368 547 758,07"},
      {kMin, "-92 233 720 368 547 758,08", "-92 233 720 368 547 758,08"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(money(c.kopecks), c.full) << c.kopecks;
    EXPECT_EQ(moneyShort(c.kopecks), c.shortForm) << c.kopecks;
  }
}

// Halves round away from zero: 0,125 roubles is 12.5 kopecks and becomes 13, and -0,125 becomes
// -13. Comma and point both mark decimals. Text that is no finite number gives 0; this includes
// 1e309, which overflows a double. A finite value past the range saturates to kMax or kMin.
TEST(Money, ParsesTypedAmountsHalvesAwayFromZero) {
  const std::string manyNines(400, '9');
  struct Case {
    std::string text;
    int64_t kopecks;
  };
  const Case cases[] = {
      {"  1 234,56  ", 123456},
      {"12.5", 1250},
      {"-5", -500},
      {"abc", 0},
      {"1 234,5", 123450},
      {"1e2", 10000},
      {",5", 50},
      {"-12,5", -1250},
      {"+5", 500},
      {"5.", 500},
      {"- 5", -500},  // inner blanks go before the number is read
      {"", 0},
      {"   ", 0},
      {"0,125", 13},
      {"-0,125", -13},
      {"0.005", 1},
      {"-0.005", -1},
      {"\u00A01,5\u00A0", 150},  // no-break spaces at the ends are trimmed
      {"\t1,5\n", 150},
      {"1\u00A0000", 0},  // only U+0020 is removed inside
      {"1.2.3", 0},
      {".", 0},
      {"e5", 0},
      {"1e", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"inf", 0},
      {"-inf", 0},
      {"Infinity", 0},
      {"nan", 0},
      {"NaN", 0},
      {"1e300", kMax},  // finite past the 64-bit range: saturates
      {"-1e300", kMin},
      {"1e308", kMax},
      {"1e309", 0},  // no finite double: no number at all, as "inf"
      {"-1e309", 0},
      {"1e400", 0},
      {"-1e400", 0},
      {"1e-400", 0},
      {"0.0000000000000000000000000001e-400", 0},
      {manyNines, 0},
      {"-" + manyNines, 0},
      {"92233720368547758,07", kMax},
      {"1e99999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseMoney(c.text), c.kopecks) << "'" << c.text << "'";
}

// Up to three decimals with a comma mark and trailing zeros dropped. There is no grouping, so
// 1000000 prints 1000.
TEST(Quantity, PrintsThousandthsWithoutTrailingZeros) {
  struct Case {
    int64_t thousandths;
    const char* text;
  };
  const Case cases[] = {
      {3000, "3"},
      {0, "0"},
      {-3000, "-3"},
      {1500, "1,5"},
      {5, "0,005"},
      {1001, "1,001"},
      {-1500, "-1,5"},
      {50, "0,05"},
      {-500, "-0,5"},
      {1000000, "1000"},
      {-5, "-0,005"},
      {120, "0,12"},
      {kMax, "9223372036854775,807"},
      {kMin, "-9223372036854775,808"},
  };
  for (const Case& c : cases) EXPECT_EQ(qtyStr(c.thousandths), c.text) << c.thousandths;
}

// For anything that is not a positive number, parseQty gives 1000 (one unit) and parseQty0 gives
// 0. The sign test is made on the typed value, so 0,0004 counts as positive, rounds to 0
// thousandths, and both give 0. 0,0005 rounds up to 1.
TEST(Quantity, ParsesTypedQuantities) {
  const std::string manyNines(400, '9');
  struct Case {
    std::string text;
    int64_t qty;   // parseQty
    int64_t qty0;  // parseQty0
  };
  const Case cases[] = {
      {"1,5", 1500, 1500},
      {"2", 2000, 2000},
      {"  3,25  ", 3250, 3250},
      {"", 1000, 0},
      {"1 000", 1000, 0},  // an inner blank makes the text invalid
      {"-1", 1000, 0},
      {"-0,5", 1000, 0},
      {"0", 1000, 0},
      {"-0", 1000, 0},
      {"0,0004", 0, 0},  // the zero test is made on the typed number
      {"0,0005", 1, 1},
      {"abc", 1000, 0},
      {"inf", 1000, 0},
      {"nan", 1000, 0},
      {"1e3", 1000000, 1000000},
      {"1e300", kMax, kMax},
      {"1e309", 1000, 0},
      {"1e400", 1000, 0},
      {manyNines, 1000, 0},
      {"1e-400", 0, 0},  // positive as typed, too small to count
      {"-1e-400", 1000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseQty(c.text), c.qty) << "'" << c.text << "'";
    EXPECT_EQ(parseQty0(c.text), c.qty0) << "'" << c.text << "'";
  }
}

// For bad text the checked parsers keep the plain parsers' results. Values past the bound are
// refused with kNumberOutOfRange, an Invalid error. 1000000000000,001 passes as money, giving
// 100000000000000 kopecks because the thousandth rounds away, but it is refused as a quantity.
TEST(TypedNumbers, CheckedFormsRefuseWhatIsPastTheBound) {
  const std::string refused = kNumberOutOfRange;
  struct Case {
    std::string text;
    std::string money, qty, qty0;  // the value, or the refusal
  };
  const Case cases[] = {
      {"12,5", "1250", "12500", "12500"},
      {"", "0", "1000", "0"},
      {"abc", "0", "1000", "0"},
      {"inf", "0", "1000", "0"},
      {"nan", "0", "1000", "0"},
      {"1e309", "0", "1000", "0"},
      {"-1e309", "0", "1000", "0"},
      {"-5", "-500", "1000", "0"},
      {"0,0004", "0", "0", "0"},
      // money: 10^13 roubles either way; quantity: 10^12 units
      {"10 000 000 000 000", "1000000000000000", "1000", "0"},  // a blank makes no quantity
      {"10000000000000", "1000000000000000", refused, refused},
      {"-10000000000000", "-1000000000000000", refused, refused},
      {"10000000000000,01", refused, refused, refused},
      {"-10000000000000,01", refused, refused, refused},
      {"1000000000000", "100000000000000", "1000000000000000", "1000000000000000"},
      {"1000000000000,001", "100000000000000", refused, refused},
      {"-1000000000000,001", "-100000000000000", refused, refused},
      {"12345678901234567890", refused, refused, refused},
      {"1e300", refused, refused, refused},
      {"-1e300", refused, refused, refused},
  };
  // Puts either the value or the error text into one string, so each column is compared by a
  // single EXPECT.
  auto shown = [](const Result<int64_t>& r) { return r ? std::to_string(*r) : r.error(); };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(parseMoneyChecked(c.text)), c.money) << "'" << c.text << "'";
    EXPECT_EQ(shown(parseQtyChecked(c.text)), c.qty) << "'" << c.text << "'";
    EXPECT_EQ(shown(parseQty0Checked(c.text)), c.qty0) << "'" << c.text << "'";
    if (!parseMoneyChecked(c.text)) {
      EXPECT_TRUE(parseMoneyChecked(c.text).is(ErrorKind::Invalid)) << c.text;
    }
  }
}

// WideSum keeps the exact total however far the terms run past int64, and saturates only in
// value(). So kMax + kMax - kMax comes back to kMax. Three halves of kMax less one half leave 2 ×
// (kMax / 2), which is kMax - 1 because kMax is odd.
TEST(StoredSums, NeverWrap) {
  struct Case {
    const char* name;
    std::vector<int64_t> terms;
    int64_t sum;  // exact while it fits, saturated once at the end
  };
  const Case cases[] = {
      {"small", {100, -30, 5}, 75},
      {"up to the largest", {kMax - 1, 1}, kMax},
      {"past the largest", {kMax, 1}, kMax},
      {"past the smallest", {kMin, -1}, kMin},
      {"out of range and back on the way", {kMax, kMax, -kMax}, kMax},
      {"several near the bound", {kMax / 2, kMax / 2, kMax / 2, -(kMax / 2)}, kMax - 1},
      {"a wrapped sum would turn negative", {kMax, 1, 1}, kMax},
  };
  for (const Case& c : cases) {
    WideSum sum;
    for (int64_t t : c.terms) sum += t;
    EXPECT_EQ(sum.value(), c.sum) << c.name;
  }
  WideSum down;
  // As an int64 negation this would overflow; the wide sum holds 2^63 and value() saturates it to
  // kMax.
  down -= kMin;
  EXPECT_EQ(down.value(), kMax);
  // 2^63 is already one past kMax, so it saturates. Below, NaN gives 0 and -2.9 truncates toward
  // zero to -2.
  for (double v : {1e300, 0x1p63}) EXPECT_EQ(saturatedInt64(v), kMax) << v;
  for (double v : {-1e300, -0x1p64}) EXPECT_EQ(saturatedInt64(v), kMin) << v;
  EXPECT_EQ(saturatedInt64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturatedInt64(-2.9), -2);
}

// Blanks at the ends are trimmed; an optional sign and leading zeros are accepted. Anything else
// in the text gives 0, and overflow in either direction saturates.
TEST(WholeNumbers, ReadsIdsAndSaturates) {
  struct Case {
    const char* text;
    int64_t n;
  };
  const Case cases[] = {
      {"42", 42},
      {" -7 ", -7},
      {"+5", 5},
      {"007", 7},
      {"4.2", 0},
      {"0x10", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"1 2", 0},
      {"12abc", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999999", kMin},
  };
  for (const Case& c : cases) EXPECT_EQ(atoi64(c.text), c.n) << "'" << c.text << "'";
}

// Only a real calendar date is rewritten: 2024 and 2000 have a 29 February, 2023 and 1900 do not,
// and April 31 is refused. Month and day need two digits. A valid date is trimmed and may carry a
// time; day-first text passes through unchanged.
TEST(Dates, RuDateTurnsIsoDatesAround) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"2024-03-05 10:11:12", "05.03.2024"},
      {"2024-03-05", "05.03.2024"},
      {"  2024-03-05  ", "05.03.2024"},
      {"05.03.2024", "05.03.2024"},
      {"", ""},
      {"2024-13-01", "2024-13-01"},
      {"2024-00-10", "2024-00-10"},
      {"2024-03-00", "2024-03-00"},
      {"2024-04-31", "2024-04-31"},
      {"2024-02-29", "29.02.2024"},
      {"2023-02-29", "2023-02-29"},
      {"1900-02-29", "1900-02-29"},
      {"2000-02-29", "29.02.2000"},
      {"2024-3-05", "2024-3-05"},
      {" 2024-3-5 ", " 2024-3-5 "},  // invalid input comes back untrimmed
      {"abcd-ef-gh", "abcd-ef-gh"},
  };
  for (const Case& c : cases) EXPECT_EQ(ruDate(c.text), c.shown) << "'" << c.text << "'";
}

// Ten characters that ruDate rewrites show that today() returned a valid ISO date.
TEST(Dates, TodayIsALocalIsoDate) {
  std::string t = today();
  ASSERT_EQ(t.size(), 10u);
  EXPECT_NE(ruDate(t), t) << t;
}

// Checks the text form of a version-4 UUID: dashes at 8, 13, 18 and 23 and lower-case hex
// elsewhere. Index 14 must be 4, and index 19 must be one of 8, 9, a or b. All fifty draws must
// differ.
TEST(Identifiers, NewUUIDIsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = newUUID();
    ASSERT_EQ(u.size(), 36u);
    for (size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-') << u;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(u[k])) &&
                    !std::isupper(static_cast<unsigned char>(u[k])))
            << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Runs of blanks and newlines collapse to one space and the ends are trimmed. No-break spaces
// between placeholders stay, though no-break spaces around a value are trimmed.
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

// The first non-empty text under a known key wins. Input that is not an object, does not parse, is
// empty, or holds any non-text value gives empty.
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

// The result is either eleven ASCII digits beginning with 7 or empty. Full-width digits are not
// counted as digits.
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

// Each name function has its own fallback for an unknown key. docTypeName, stateName and payName
// return the key itself, settleName and filterName return empty, and docIcon returns journal.
TEST(Lists, NamesFallBackAsEachListSays) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* key;
    const char* name;
  };
  const Case cases[] = {
      {docTypeName, "sale", "Продажа"},
      {docTypeName, "inventory", "Инвентаризация"},
      {docTypeName, "sample", "Шаблон"},
      {docTypeName, "other", "other"},
      {stateName, "posted", "оформлен"},
      {stateName, "canceled", "отменён"},
      {stateName, "weird", "weird"},
      {payName, "out_cash", "Расход наличными (скупки, закуп)"},
      {payName, "x", "x"},
      {settleName, "transfer", "безнал"},
      {settleName, "x", ""},
      {filterName, "settlement", "статус оплаты"},
      {filterName, "x", ""},
      {docIcon, "purchase", "buyers"},
      {docIcon, "inventory", "kit"},
      {docIcon, "pack", "journal"},
      {docIcon, "", "journal"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.key), c.name) << c.key;
}

// ---- the template function set ----

Result<tpl::Value> call(const tpl::FuncMap& m, const std::string& name, const json& args) {
  auto it = m.find(name);
  if (it == m.end()) return Error{"no function " + name};
  tpl::Args a;
  for (const auto& v : args) a.emplace_back(v);
  return it->second(a);
}

// The literal set is first checked to hold 38 names, so a misspelt or doubled entry fails before
// the maps are compared. Every registered function object must be non-empty.
TEST(TemplateFunctions, AllThirtyEightAreRegistered) {
  const std::set<std::string> names = {
      "kktTaxations", "kktVATs",    "kktButtons", "money",   "moneyShort",  "moneyP",
      "hms",          "qty",        "qty2",       "ruDate",  "appVersion",  "attr",
      "split",        "timeOf",     "seq",        "has",     "docTypeName", "stateName",
      "settleName",   "filterName", "int",        "mulq",    "payName",     "inc",
      "rubPlain",     "pct2",       "sumWords",   "barcode", "rubles",      "kopecks",
      "qtyInt",       "sub",        "sqty",       "docIcon", "catLink",     "condName",
      "conditions",   "indent"};
  ASSERT_EQ(names.size(), 38u);
  tpl::FuncMap m = funcMap();
  std::set<std::string> got;
  for (const auto& [k, f] : m) {
    got.insert(k);
    EXPECT_TRUE(f) << k;
  }
  EXPECT_EQ(got, names);
}

// Every row must succeed and give a plain value that is never marked html. For example, mulq 12345
// 1500 is 18517.5, cut toward zero to 18517. mulq kMax 1000 stays kMax even though kMax × 1000
// overflows on the way. hms drops the hour's leading zero and returns an 18-byte text untouched.
TEST(TemplateFunctions, GiveThePagesTheirTexts) {
  const std::string nbsp4 = "\u00A0\u00A0\u00A0\u00A0";
  struct Case {
    const char* name;
    json args;
    json want;
  };
  const Case cases[] = {
      {"money", {123456}, "1 234,56"},
      {"money", {-5}, "-0,05"},
      {"moneyShort", {123400}, "1 234"},
      {"moneyP", {123456}, "1234,56"},
      {"moneyP", {100000000}, "1000000,00"},
      {"rubPlain", {123400}, "1234"},
      {"rubPlain", {123456}, "1234,56"},
      {"rubPlain", {-100}, "-1"},
      {"hms", {"2024-03-05 09:05:07"}, "9:05:07"},
      {"hms", {"2024-03-05 14:05:07"}, "14:05:07"},
      {"hms", {"2024-03-05 14:05:0"}, "2024-03-05 14:05:0"},  // 18 bytes
      {"hms", {"2024-03-05 14:05:07.123"}, "14:05:07"},
      {"timeOf", {"2024-03-05 09:05:07"}, "09:05"},
      {"timeOf", {"2024-03-05 09:0"}, "2024-03-05 09:0"},
      {"qty", {1500}, "1,5"},
      {"qty", {-1500}, "-1,5"},
      {"ruDate", {"2024-03-05 10:11:12"}, "05.03.2024"},
      {"appVersion", json::array(), "0.8.22"},
      {"attr", {{{"color", "red"}}, "color"}, "red"},
      {"attr", {{{"color", "red"}}, "size"}, ""},
      {"attr", {nullptr, "size"}, ""},
      {"split", {"a|b||c"}, {"a", "b", "", "c"}},
      {"split", {"one"}, {"one"}},
      {"split", {"a|"}, {"a", ""}},
      {"split", {""}, json::array()},
      {"seq", {3}, {0, 1, 2}},
      {"seq", {0}, json::array()},
      {"seq", {-2}, json::array()},
      {"has", {{{"col_print", true}}, "col_print"}, true},
      {"has", {{{"col_print", false}}, "col_print"}, false},
      {"has", {{{"col_print", true}}, "col_group"}, false},
      {"has", {nullptr, "col_print"}, false},
      {"has", {json::object(), "col_print"}, false},
      {"docTypeName", {"return"}, "Возврат"},
      {"docTypeName", {"zzz"}, "zzz"},
      {"stateName", {"draft"}, "черновик"},
      {"settleName", {"credit"}, "кредит"},
      {"settleName", {"zzz"}, ""},
      {"filterName", {"buyer"}, "покупатель"},
      {"filterName", {"zzz"}, ""},
      {"payName", {"in_card"}, "Приход по карте"},
      {"payName", {"zzz"}, "zzz"},
      {"int", {7}, 7},
      {"mulq", {12345, 1500}, 18517},
      {"mulq", {-12345, 1500}, -18517},  // toward zero
      {"mulq", {kMax, 2000}, kMax},
      {"mulq", {kMin, 2000}, kMin},
      {"mulq", {kMax, 1000}, kMax},  // exact in spite of the intermediate overflow
      {"inc", {0}, 1},
      {"inc", {kMax}, kMax},
      {"sub", {5, 7}, -2},
      {"sub", {kMin, 1}, kMin},
      {"sub", {kMax, -1}, kMax},
      {"pct2", {12.5}, "12,50"},
      {"pct2", {3}, "3,00"},
      {"pct2", {33.333}, "33,33"},
      {"pct2", {-7.456}, "-7,46"},
      {"rubles", {12345}, 123},
      {"rubles", {-150}, -1},
      {"kopecks", {105}, "05"},
      {"kopecks", {12345}, "45"},
      {"kopecks", {-105}, "-5"},
      {"kopecks", {-100}, "00"},
      {"qtyInt", {1500}, "1.5"},
      {"qtyInt", {3000}, "3"},
      {"qtyInt", {0}, "0"},
      {"qtyInt", {1234}, "1.234"},
      {"qtyInt", {-500}, "-0.5"},
      {"qtyInt", {10000}, "10"},
      {"docIcon", {"revaluation"}, "reval"},
      {"docIcon", {"sample"}, "journal"},
      {"catLink", {"/docs/7?q=x", "", 3}, "/docs/7?q=x&cat=3"},
      {"catLink", {"/docs/7", "", 3}, "/docs/7?cat=3"},
      {"catLink", {"/docs/7", "q=x", 3}, "/docs/7&cat=3"},
      {"condName", {"new"}, "новый"},
      {"condName", {"used"}, "б/у"},
      {"condName", {"broken"}, "б/у"},
      {"conditions",
       json::array(),
       {{{"Key", "new"}, {"Name", "новый"}}, {{"Key", "used"}, {"Name", "б/у"}}}},
      {"indent", {2}, nbsp4 + nbsp4},
      {"indent", {0}, ""},
      {"indent", {-1}, ""},
      // Lists of pairs (spelt as arrays: a braced list of pairs would be an object).
      {"kktTaxations", json::array(),
       json::array({json::array({"osn", "ОСН"}), json::array({"usnIncome", "УСН доходы"}),
                    json::array({"usnIncomeOutcome", "УСН доходы минус расходы"}),
                    json::array({"esn", "ЕСХН"}), json::array({"patent", "Патент"})})},
      {"kktVATs", json::array(),
       json::array({json::array({"none", "без НДС"}), json::array({"vat0", "0%"}),
                    json::array({"vat5", "5%"}), json::array({"vat7", "7%"}),
                    json::array({"vat10", "10%"}), json::array({"vat20", "20%"}),
                    json::array({"vat22", "22%"})})},
      {"kktButtons", json::array(),
       json::array({json::array({"status", "Проверить связь"}),
                    json::array({"open", "Открыть смену"}), json::array({"x", "X-отчёт"}),
                    json::array({"close", "Закрыть смену (Z)"})})},
  };
  tpl::FuncMap m = funcMap();
  for (const Case& c : cases) {
    auto r = call(m, c.name, c.args);
    ASSERT_TRUE(r) << c.name << " " << c.args.dump() << ": " << r.error();
    EXPECT_EQ(r->j, c.want) << c.name << " " << c.args.dump();
    EXPECT_FALSE(r->html) << c.name;
  }
}

// A JSON integer stored as unsigned still counts as an integer for money. The uint64 maximum,
// which is past int64, is among the refused rows below.
TEST(TemplateFunctions, UnsignedJsonIntegersCountAsIntegers) {
  tpl::FuncMap m = funcMap();
  auto r = call(m, "money", json::array({json(uint64_t{123456})}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->j, "1 234,56");
}

// Each refusal's message must begin with the function's name, checked by rfind at position 0. seq
// and indent refuse a billion rather than building it.
TEST(TemplateFunctions, WrongArgumentsStopThePage) {
  struct Case {
    const char* name;
    json args;
  };
  const Case cases[] = {
      {"money", {"12"}},
      {"money", {1.5}},
      {"money", {nullptr}},
      {"money", {true}},
      {"money", json::array()},
      {"money", {1, 2}},
      {"money", {json(std::numeric_limits<uint64_t>::max())}},
      {"qty", {"x"}},
      {"ruDate", {5}},
      {"hms", {nullptr}},
      {"attr", {"x", "a"}},
      {"attr", {{{"a", 1}}, "a"}},
      {"attr", {{{"a", "x"}}, 1}},
      {"has", {json::array(), "a"}},
      {"has", {{{"a", 1}}, "a"}},
      {"has", {{{"a", true}}, 5}},
      {"has", {{{"a", true}}}},
      {"split", {3}},
      {"seq", {"3"}},
      {"seq", {1000000000}},  // would build a page-sized list of a billion
      {"indent", {1.5}},
      {"indent", {1000000000}},
      {"catLink", {"/x", "", "3"}},
      {"catLink", {"/x", nullptr, 3}},
      {"pct2", {"1"}},
      {"mulq", {1}},
      {"mulq", {1, "2"}},
      {"sub", {1.0, 2}},
      {"int", {"5"}},
      {"appVersion", {1}},
      {"conditions", {1}},
      {"condName", {1}},
      {"docIcon", {nullptr}},
  };
  tpl::FuncMap m = funcMap();
  for (const Case& c : cases) {
    auto r = call(m, c.name, c.args);
    EXPECT_FALSE(r) << c.name << " " << c.args.dump();
    if (!r) {
      EXPECT_EQ(r.error().rfind(c.name, 0), 0u) << r.error();
    }
  }
}

// These four fail with a fixed message naming themselves until setFunc installs a body for them.
TEST(TemplateFunctions, LaterFunctionsFailLoudlyUntilReplaced) {
  tpl::FuncMap m = funcMap();
  for (const char* name : {"sumWords", "barcode", "sqty", "qty2"}) {
    auto r = call(m, name, {123});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), std::string(name) + ": not set by its part of the program");
  }

  // setFunc replaces a registered function; from then on, calls return the new body's value.
  Status st = setFunc(m, "sumWords", [](const tpl::Args&) -> Result<tpl::Value> {
    return tpl::Value(json("сто рублей"));
  });
  ASSERT_TRUE(st) << st.error();
  auto r = call(m, "sumWords", {10000});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->j, "сто рублей");

  // setFunc refuses a name that is not already in the map and does not add it, so a misspelt name
  // cannot register a second function.
  Status typo = setFunc(
      m, "sumwords", [](const tpl::Args&) -> Result<tpl::Value> { return tpl::Value(json("")); });
  EXPECT_FALSE(typo);
  EXPECT_EQ(m.count("sumwords"), 0u);
}

}  // namespace
