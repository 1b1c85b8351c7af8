// The goods-name parser: brand, model, memory sizes, colour and condition
// pulled out of a free-text goods name, and the price-tag label made from
// them. Both imports bring goods in through it.
#pragma once

#include <map>
#include <string>
#include <string_view>

// The attribute codes an import fills, always in this order.
inline constexpr const char* kImportAttrCodes[5] = {"brand", "model", "ram", "storage", "color"};

// The display name of an attribute an import adds to a category ("Бренд",
// …); empty for a code that is none of kImportAttrCodes.
std::string_view importAttrName(std::string_view code);

struct ParsedName {
  std::map<std::string, std::string> attrs;  // only the codes found
  std::string condition;                     // "new", "used" or ""
};

// Pure; no database.
//   parseGoodsName("Apple iPhone 12 4/128 чёрный б/у")
//     → brand Apple, model "iPhone 12", ram "4 ГБ", storage "128 ГБ",
//       color "чёрный", condition "used"
ParsedName parseGoodsName(std::string_view name);

// "8 ГБ / 256 ГБ · синий": the memory pair (or either size alone) and the
// colour; empty without those attributes.
std::string labelFromAttrs(const std::map<std::string, std::string>& attrs);
