// The goods-name parser over names as shops write them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "import/parse.h"

namespace {

struct NameCase {
  const char* name;
  const char* brand;
  const char* model;
  const char* ram;
  const char* storage;
  const char* color;
  const char* condition;
  const char* label;
};

const NameCase kNames[] = {
    {"Apple iPhone 12 4/128 чёрный б/у", "Apple", "iPhone 12", "4 ГБ", "128 ГБ", "чёрный", "used",
     "4 ГБ / 128 ГБ · чёрный"},
    {"Samsung Galaxy A52 6/128GB синий", "Samsung", "Galaxy A52", "6 ГБ", "128 ГБ", "синий", "",
     "6 ГБ / 128 ГБ · синий"},
    // 64 is no RAM size: the pair's first number stays in the model.
    {"Чехол 64/128", "", "Чехол 64", "", "128 ГБ", "", "", "128 ГБ"},
    // The brand from the second word; AirPods stays as the brand is set.
    {"Наушники Apple AirPods Pro", "Apple", "Наушники AirPods Pro", "", "", "", "", ""},
    // A brand word beyond the third word gives no brand.
    {"Чехол силиконовый для Samsung", "", "Чехол силиконовый для Samsung", "", "", "", "", ""},
    {"iPhone 11 64GB", "Apple", "iPhone 11", "", "64 ГБ", "", "", "64 ГБ"},
    {"IPHONE 13", "Apple", "iPhone 13", "", "", "", "", ""},
    // The second colour word stays in the model.
    {"Xiaomi Redmi 9A 2/32 серый синий", "Xiaomi", "Redmi 9A синий", "2 ГБ", "32 ГБ", "серый", "",
     "2 ГБ / 32 ГБ · серый"},
    // The used mark wins over the new one, which stays as a word.
    {"нов. iPad Air б/у", "Apple", "нов. iPad Air", "", "", "", "used", ""},
    {"Xiaomi Mi Band 7 черный новый", "Xiaomi", "Mi Band 7", "", "", "чёрный", "new", "чёрный"},
    {"Nokia 3310 used", "Nokia", "3310", "", "", "", "used", ""},
    {"Sony PlayStation 5, б/у", "Sony", "PlayStation 5", "", "", "", "used", ""},
    // Case folds for Cyrillic: "Б/У" and "ЧЁРНЫЙ".
    {"Galaxy S21 8/128 ЧЁРНЫЙ Б/У", "Samsung", "Galaxy S21", "8 ГБ", "128 ГБ", "чёрный", "used",
     "8 ГБ / 128 ГБ · чёрный"},
    {"Планшет Lenovo Tab M10 3/32 Gb серый", "Lenovo", "Планшет Tab M10", "3 ГБ", "32 ГБ", "серый",
     "", "3 ГБ / 32 ГБ · серый"},
    {"Карта памяти 64 ГБ", "", "Карта памяти", "", "64 ГБ", "", "", "64 ГБ"},
    {"Планшет iPad Air/256", "Apple", "Планшет iPad Air", "", "256 ГБ", "", "", "256 ГБ"},
    {"Apple Watch Series 8 45mm midnight", "Apple", "Watch Series 8 45mm", "", "", "тёмная ночь",
     "", "тёмная ночь"},
    {"Защитное стекло iPhone 14 Pro", "Apple", "Защитное стекло iPhone 14 Pro", "", "", "", "",
     ""},
    {"Redmi Note 12 8/256", "Xiaomi", "Redmi Note 12", "8 ГБ", "256 ГБ", "", "",
     "8 ГБ / 256 ГБ"},
    {"  Кабель   USB Type-C 1м ", "", "Кабель USB Type-C 1м", "", "", "", "", ""},
    // "\b" is ASCII: after a Cyrillic unit there is no word boundary, so the
    // unit is not taken with the pair and stays in the model.
    {"Смартфон Honor X8 6/128 Гб новый", "Honor", "Смартфон X8 Гб", "6 ГБ", "128 ГБ", "", "new",
     "6 ГБ / 128 ГБ"},
    {"Honor 10 Lite 3/32г", "Honor", "10 Lite г", "3 ГБ", "32 ГБ", "", "", "3 ГБ / 32 ГБ"},
    {"", "", "", "", "", "", "", ""},
};

TEST(GoodsNameParser, RealShopNamesGiveTheirAttributesAndLabels) {
  for (const NameCase& c : kNames) {
    std::map<std::string, std::string> want;
    auto put = [&](const char* code, const char* v) {
      if (*v) want[code] = v;
    };
    put("brand", c.brand);
    put("model", c.model);
    put("ram", c.ram);
    put("storage", c.storage);
    put("color", c.color);
    ParsedName got = parseGoodsName(c.name);
    EXPECT_EQ(got.attrs, want) << c.name;
    EXPECT_EQ(got.condition, c.condition) << c.name;
    EXPECT_EQ(labelFromAttrs(got.attrs), c.label) << c.name;
  }
}

TEST(GoodsNameParser, LabelJoinsMemoryAndColour) {
  struct {
    std::map<std::string, std::string> attrs;
    const char* label;
  } cases[] = {
      {{{"ram", "8 ГБ"}, {"storage", "256 ГБ"}, {"color", "синий"}}, "8 ГБ / 256 ГБ · синий"},
      {{{"storage", "128 ГБ"}, {"color", "чёрный"}}, "128 ГБ · чёрный"},
      {{{"ram", "4 ГБ"}, {"brand", "Apple"}}, "4 ГБ"},
      {{{"brand", "Apple"}, {"model", "iPhone"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(labelFromAttrs(c.attrs), c.label);
}

}  // namespace
