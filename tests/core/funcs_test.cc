#include "core/funcs.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <span>
#include <string>

#include "core/tpl/value.h"
#include "core/units.h"
#include "harness/funcs.h"

namespace {

using nlohmann::json;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();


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
      {"int", {7}, 7},
      {"mulq", {12345, 1500}, 18517},
      {"mulq", {-12345, 1500}, -18517},  // toward zero
      {"mulq", {kInt64Max, 2000}, kInt64Max},
      {"mulq", {kInt64Min, 2000}, kInt64Min},
      {"mulq", {kInt64Max, 1000}, kInt64Max},  // exact in spite of the intermediate overflow
      {"inc", {0}, 1},
      {"inc", {kInt64Max}, kInt64Max},
      {"sub", {5, 7}, -2},
      {"sub", {kInt64Min, 1}, kInt64Min},
      {"sub", {kInt64Max, -1}, kInt64Max},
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
      // The fiscal register's fixed lists, as records of a key and its text.
      {"kktTaxations", json::array(),
       json::array({{{"Key", "osn"}, {"Name", "ОСН"}}, {{"Key", "usnIncome"}, {"Name", "УСН доходы"}},
                    {{"Key", "usnIncomeOutcome"}, {"Name", "УСН доходы минус расходы"}},
                    {{"Key", "esn"}, {"Name", "ЕСХН"}}, {{"Key", "patent"}, {"Name", "Патент"}}})},
      {"kktVATs", json::array(),
       json::array({{{"Key", "none"}, {"Name", "без НДС"}}, {{"Key", "vat0"}, {"Name", "0%"}},
                    {{"Key", "vat5"}, {"Name", "5%"}}, {{"Key", "vat7"}, {"Name", "7%"}},
                    {{"Key", "vat10"}, {"Name", "10%"}}, {{"Key", "vat20"}, {"Name", "20%"}},
                    {{"Key", "vat22"}, {"Name", "22%"}}})},
      {"kktButtons", json::array(),
       json::array({{{"Key", "status"}, {"Name", "Проверить связь"}}, {{"Key", "open"}, {"Name", "Открыть смену"}},
                    {{"Key", "x"}, {"Name", "X-отчёт"}}, {{"Key", "close"}, {"Name", "Закрыть смену (Z)"}}})},
  };
  tpl::FuncMap m = funcMap();
  for (const Case& c : cases) {
    auto r = testing_zz::callFunc(m, c.name, c.args);
    ASSERT_TRUE(r) << c.name << " " << c.args.dump() << ": " << r.error();
    EXPECT_EQ(r->j, c.want) << c.name << " " << c.args.dump();
    EXPECT_FALSE(r->html) << c.name;
  }
}

TEST(TemplateFunctions, UnsignedJsonIntegersCountAsIntegers) {
  tpl::FuncMap m = funcMap();
  auto r = testing_zz::callFunc(m, "money", json::array({json(uint64_t{123456})}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->j, "1 234,56");
}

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
  };
  tpl::FuncMap m = funcMap();
  for (const Case& c : cases) {
    auto r = testing_zz::callFunc(m, c.name, c.args);
    EXPECT_FALSE(r) << c.name << " " << c.args.dump();
    if (!r) {
      EXPECT_EQ(r.error().rfind(c.name, 0), 0u) << r.error();
    }
  }
}

TEST(TemplateFunctions, LaterFunctionsFailLoudlyUntilReplaced) {
  tpl::FuncMap m = funcMap();
  for (const char* name : {"sumWords", "barcode", "sqty", "qty2", "docTypeName", "stateName",
                           "settleName", "payName", "filterName", "docIcon"}) {
    auto r = testing_zz::callFunc(m, name, {123});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), std::string(name) + ": not set by its part of the program");
  }

  Status st = setFunc(m, "sumWords", [](std::span<const tpl::Val>) -> Result<tpl::Val> {
    return tpl::own(std::string("сто рублей"));
  });
  ASSERT_TRUE(st) << st.error();
  auto r = testing_zz::callFunc(m, "sumWords", {10000});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->j, "сто рублей");

  Status typo = setFunc(
      m, "sumwords", [](std::span<const tpl::Val>) -> Result<tpl::Val> { return tpl::Val(); });
  EXPECT_FALSE(typo);
  EXPECT_EQ(m.count("sumwords"), 0u);
}

}  // namespace
