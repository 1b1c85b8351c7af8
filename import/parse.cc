// The patterns are RE2's: "\s", "\d" and "\b" are ASCII only (a Cyrillic
// letter is no word character for "\b") and "(?i)" folds Cyrillic and Latin
// alike. The names in the shop's data were written against exactly these
// rules, so another engine would read them differently.
#include "import/parse.h"

#include <re2/re2.h>

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/search.h"
#include "core/units.h"

namespace {

struct CodeName {
  const char* code;
  const char* name;
};
constexpr CodeName kAttrNames[] = {
    {"brand", "Бренд"}, {"model", "Модель"}, {"ram", "ОЗУ"}, {"storage", "Память"},
    {"color", "Цвет"},
};

constexpr const char* kGB = " ГБ";
constexpr std::string_view kLabelPairSep = " / ";
constexpr std::string_view kLabelSep = " · ";

// The first number of an N/M pair is a RAM size only as one of these texts.
constexpr std::string_view kRamSizes[] = {"1", "2", "3", "4", "6", "8", "12", "16", "18", "24", "32"};

const std::unordered_map<std::string_view, std::string_view>& colorNames() {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {"черный", "чёрный"},       {"чёрный", "чёрный"},         {"black", "чёрный"},
      {"белый", "белый"},         {"white", "белый"},           {"красный", "красный"},
      {"red", "красный"},         {"синий", "синий"},           {"blue", "синий"},
      {"голубой", "голубой"},     {"зеленый", "зелёный"},       {"зелёный", "зелёный"},
      {"green", "зелёный"},       {"мятный", "мятный"},         {"серый", "серый"},
      {"gray", "серый"},          {"grey", "серый"},            {"графит", "графитовый"},
      {"графитовый", "графитовый"}, {"серебристый", "серебристый"}, {"silver", "серебристый"},
      {"золотой", "золотой"},     {"золотистый", "золотой"},    {"gold", "золотой"},
      {"розовый", "розовый"},     {"pink", "розовый"},          {"фиолетовый", "фиолетовый"},
      {"purple", "фиолетовый"},   {"сиреневый", "сиреневый"},   {"желтый", "жёлтый"},
      {"жёлтый", "жёлтый"},       {"yellow", "жёлтый"},         {"оранжевый", "оранжевый"},
      {"orange", "оранжевый"},    {"бежевый", "бежевый"},       {"коричневый", "коричневый"},
      {"титан", "титановый"},     {"титановый", "титановый"},   {"titanium", "титановый"},
      {"midnight", "тёмная ночь"}, {"starlight", "сияющая звезда"}, {"космос", "серый космос"},
  };
  return m;
}

const std::unordered_map<std::string_view, std::string_view>& brandNames() {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {"iphone", "Apple"},      {"apple", "Apple"},       {"ipad", "Apple"},
      {"ipod", "Apple"},        {"airpods", "Apple"},     {"macbook", "Apple"},
      {"imac", "Apple"},        {"watch", "Apple"},       {"samsung", "Samsung"},
      {"galaxy", "Samsung"},    {"xiaomi", "Xiaomi"},     {"redmi", "Xiaomi"},
      {"poco", "Xiaomi"},       {"mi", "Xiaomi"},         {"sony", "Sony"},
      {"playstation", "Sony"},  {"ps4", "Sony"},          {"ps5", "Sony"},
      {"ps3", "Sony"},          {"google", "Google"},     {"pixel", "Google"},
      {"xbox", "Microsoft"},    {"huawei", "Huawei"},     {"honor", "Honor"},
      {"realme", "Realme"},     {"oppo", "OPPO"},         {"vivo", "Vivo"},
      {"infinix", "Infinix"},   {"tecno", "Tecno"},       {"nokia", "Nokia"},
      {"philips", "Philips"},   {"texet", "teXet"},       {"asus", "ASUS"},
      {"ulefone", "Ulefone"},   {"bq", "BQ"},             {"nintendo", "Nintendo"},
      {"lg", "LG"},             {"jbl", "JBL"},           {"dell", "Dell"},
      {"hp", "HP"},             {"lenovo", "Lenovo"},     {"acer", "Acer"},
      {"msi", "MSI"},           {"oneplus", "OnePlus"},   {"motorola", "Motorola"},
      {"nothing", "Nothing"},   {"dexp", "DEXP"},         {"itel", "itel"},
      {"zte", "ZTE"},           {"meizu", "Meizu"},       {"novisea", "NoviSea"},
      {"verty", "Verty"},       {"pioneer", "Pioneer"},   {"remax", "Remax"},
      {"hoco", "Hoco"},         {"borofone", "Borofone"},
  };
  return m;
}

// Brand words that name a product line and so stay in the model.
constexpr std::string_view kModelLineWords[] = {"iphone", "ipad",    "ipod",  "airpods", "macbook",
                                                "galaxy", "redmi",   "poco",  "pixel",   "watch"};

template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&list)[N]) {
  for (std::string_view x : list)
    if (x == s) return true;
  return false;
}

struct Patterns {
  RE2 used{R"((?i)(^|[\s(,])(б[/\\]?у|бу|б\.у\.?|used)([\s),.]|$))"};
  RE2 fresh{R"((?i)(^|[\s(,])(нов(ый|ая|ое|\.)?|new)([\s),.]|$))"};
  RE2 pair{R"((?i)(^|[\s(])(\d{1,2})\s*[/\\]\s*(\d{2,4})\s*(gb|гб|g|г)?\b)"};
  RE2 storage{R"((?i)(^|[\s/\\(])(\d{2,4})\s*(gb|гб|g\b|г\b))"};
  RE2 slash{R"((?i)[/\\]\s*(\d{2,4})\b)"};
  RE2 space{R"(\s+)"};
  RE2 edge{R"(^[\s,/\\\-·]+|[\s,/\\\-·]+$)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Replaces the first occurrence of `what` in `s`.
void replaceFirst(std::string& s, std::string_view what, std::string_view with) {
  size_t at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

// The code point at `i` and its length; a byte that begins no sequence
// counts as one character that is no space.
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t cp = c & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (cc & 0x3F);
  }
  len = n;
  return cp;
}

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool space = isSpace(decodeAt(s, i, len));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string wordKey(std::string_view w) {
  constexpr std::string_view kTrim = ",.;:()";
  size_t b = w.find_first_not_of(kTrim);
  if (b == std::string_view::npos) return {};
  size_t e = w.find_last_not_of(kTrim);
  return lowerText(w.substr(b, e - b + 1));
}

bool isRamSize(std::string_view n) { return oneOf(n, kRamSizes); }

// Step 2: the condition marks, each replaced by what stood before it.
std::string takeCondition(std::string& s) {
  const Patterns& p = patterns();
  if (RE2::PartialMatch(s, p.used)) {
    RE2::GlobalReplace(&s, p.used, "\\1 ");
    return "used";
  }
  if (RE2::PartialMatch(s, p.fresh)) {
    RE2::GlobalReplace(&s, p.fresh, "\\1 ");
    return "new";
  }
  return {};
}

// Step 3: the memory sizes, the first form that matches.
void takeMemory(std::string& s, std::map<std::string, std::string>& attrs) {
  const Patterns& p = patterns();
  re2::StringPiece m[5];
  if (p.pair.Match(s, 0, s.size(), RE2::UNANCHORED, m, 5)) {
    std::string whole(m[0]), lead(m[1]), first(m[2]);
    attrs["storage"] = std::string(m[3]) + kGB;
    if (isRamSize(first)) {
      attrs["ram"] = first + kGB;
      replaceFirst(s, whole, lead);
    } else {
      replaceFirst(s, whole, lead + first + " ");
    }
    return;
  }
  if (p.storage.Match(s, 0, s.size(), RE2::UNANCHORED, m, 4)) {
    std::string whole(m[0]), lead(m[1]);
    attrs["storage"] = std::string(m[2]) + kGB;
    replaceFirst(s, whole, lead);
    return;
  }
  if (p.slash.Match(s, 0, s.size(), RE2::UNANCHORED, m, 2)) {
    std::string whole(m[0]);
    attrs["storage"] = std::string(m[1]) + kGB;
    replaceFirst(s, whole, " ");
  }
}

}  // namespace

std::string_view importAttrName(std::string_view code) {
  for (const CodeName& a : kAttrNames)
    if (code == a.code) return a.name;
  return {};
}

ParsedName parseGoodsName(std::string_view name) {
  const Patterns& p = patterns();
  ParsedName out;
  std::string s(name);
  RE2::GlobalReplace(&s, p.space, " ");
  s = std::string(trimSpace(s));

  out.condition = takeCondition(s);
  takeMemory(s, out.attrs);

  std::string brand, color, model;
  std::vector<std::string_view> ws = words(s);
  for (size_t i = 0; i < ws.size(); ++i) {
    std::string key = wordKey(ws[i]);
    bool keep = true;
    if (auto c = colorNames().find(key); c != colorNames().end() && color.empty()) {
      color = c->second;
      keep = false;
    } else if (auto b = brandNames().find(key);
               b != brandNames().end() && brand.empty() && i <= 2) {
      brand = b->second;
      keep = oneOf(key, kModelLineWords);
    }
    if (!keep) continue;
    if (!model.empty()) model += ' ';
    model += ws[i];
  }
  RE2::GlobalReplace(&model, p.edge, "");
  if (brand == "Apple" && model.size() >= 6 && lowerText(model.substr(0, 6)) == "iphone")
    model.replace(0, 6, "iPhone");

  if (!brand.empty()) out.attrs["brand"] = brand;
  if (!model.empty()) out.attrs["model"] = model;
  if (!color.empty()) out.attrs["color"] = color;
  return out;
}

std::string labelFromAttrs(const std::map<std::string, std::string>& attrs) {
  auto get = [&](const char* code) -> std::string {
    auto it = attrs.find(code);
    return it == attrs.end() ? std::string() : it->second;
  };
  std::string ram = get("ram"), storage = get("storage"), color = get("color");
  std::vector<std::string> parts;
  if (!ram.empty()) parts.push_back(storage.empty() ? ram : ram + std::string(kLabelPairSep) + storage);
  if (!storage.empty() && ram.empty()) parts.push_back(storage);
  if (!color.empty()) parts.push_back(color);
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += kLabelSep;
    out += part;
  }
  return out;
}
