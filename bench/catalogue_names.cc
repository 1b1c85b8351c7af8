/*
 * Builds random goods names from two tables of parts: phone-shop lines and general-store families,
 * each pairing a kind with its brands, models and extras or traits. itemName and generalName pick
 * one table entry with the caller's mt19937, then join the kind, a brand, a model and optional
 * parts into one name. They also fill the article and the kind through reference parameters; the
 * two-argument overloads throw the kind away. modelCode makes up codes that generalName uses for
 * models and articles, and itemKinds collects the distinct kinds of both tables.
 */
#include "bench/catalogue_names.h"

#include <set>

namespace bench {

namespace {

// One row of the phone shop's table; every name built from it takes one brand, one model and one
// extra, so none of the three vectors may be empty.
struct Line {
  const char* kind;                 // what the item is
  std::vector<const char*> brands;  // who makes it
  std::vector<const char*> models;
  std::vector<const char*> extras;  // memory, length, power …
};

// A function-local static, built on the first call and shared by every later one; the same kind
// ("Смартфон") fills several rows, so kinds repeat here.
const std::vector<Line>& lines() {
  static const std::vector<Line> l = {
      {"Смартфон", {"Apple"}, {"iPhone 11", "iPhone 12", "iPhone 12 mini", "iPhone 13", "iPhone 13 Pro", "iPhone 14",
                               "iPhone 14 Pro Max", "iPhone 15", "iPhone 15 Pro", "iPhone SE 2022"},
       {"64 ГБ", "128 ГБ", "256 ГБ", "512 ГБ"}},
      {"Смартфон", {"Samsung"}, {"Galaxy S21", "Galaxy S22 Ultra", "Galaxy S23", "Galaxy S24+", "Galaxy A34",
                                 "Galaxy A54", "Galaxy A15", "Galaxy Z Flip5", "Galaxy Note 20"},
       {"128 ГБ", "256 ГБ", "8/256 ГБ", "12/512 ГБ"}},
      {"Смартфон", {"Xiaomi", "Redmi", "POCO"}, {"Redmi Note 12", "Redmi Note 12 Pro", "Redmi 13C", "Poco X6 Pro",
                                                 "Xiaomi 13T", "Xiaomi 14", "Redmi A3"},
       {"4/128 ГБ", "6/128 ГБ", "8/256 ГБ"}},
      {"Смартфон", {"Honor", "Realme", "Tecno", "Infinix"}, {"Honor 90", "Honor X8b", "Realme C55", "Realme 11 Pro",
                                                            "Tecno Spark 20", "Infinix Hot 40"},
       {"128 ГБ", "256 ГБ"}},
      {"Чехол", {"Apple", "Samsung", "Xiaomi", "Deppa", "Uniq"}, {"для iPhone 13", "для iPhone 14 Pro", "для iPhone 15",
                                                               "для Galaxy S23", "для Galaxy A54", "для Redmi Note 12"},
       {"силиконовый", "кожаный", "книжка", "прозрачный", "MagSafe"}},
      {"Защитное стекло", {"Deppa", "Red Line", "Borasco"}, {"для iPhone 12", "для iPhone 13", "для iPhone 15 Pro",
                                                             "для Galaxy S24", "для Redmi 13C"},
       {"9H", "полный клей", "матовое"}},
      {"Кабель", {"Baseus", "Anker", "Ugreen", "Hoco"}, {"USB-C – USB-C", "USB-A – Lightning", "USB-C – Lightning",
                                                         "USB-A – micro USB"},
       {"1 м", "2 м", "0,25 м", "60 Вт", "100 Вт"}},
      {"Зарядное устройство", {"Apple", "Samsung", "Baseus", "Anker"}, {"20W USB-C", "25W PD", "65W GaN", "2 порта"},
       {"белое", "чёрное"}},
      {"Наушники", {"Apple", "Samsung", "JBL", "Sony", "Xiaomi"}, {"AirPods 2", "AirPods Pro 2", "Galaxy Buds2 Pro",
                                                                 "Tune 510BT", "WH-1000XM5", "Redmi Buds 4"},
       {"белые", "чёрные", "синие"}},
      {"Аккумулятор внешний", {"Xiaomi", "Baseus", "Anker"}, {"10000 мАч", "20000 мАч", "4600 мАч"},
       {"22,5 Вт", "PD 20W"}},
      {"Ноутбук", {"Apple", "Lenovo", "ASUS", "Huawei"}, {"MacBook Air M2", "MacBook Pro 14 M3", "IdeaPad 3",
                                                          "VivoBook 15", "MateBook D 16"},
       {"8/256 ГБ", "16/512 ГБ"}},
  };
  return l;
}

// Appended to about half of the phone-shop names; shared by all rows, so a colour may not suit the
// model.
const std::vector<const char*> kColors = {"чёрный", "белый", "синий", "красный", "Midnight", "Starlight",
                                          "Graphite", "зелёный", "фиолетовый", "серый"};

// One entry of the general store's table; up to three traits are drawn separately, so a name can
// repeat a trait.
struct Family {
  const char* kind;
  std::vector<const char*> brands, models, traits;
};

// Built once like lines(), and read only through pick and itemKinds.
const std::vector<Family>& families() {
  static const std::vector<Family> f = {
      {"Пылесос", {"Dyson", "Tefal", "Philips", "Kärcher", "Redmond", "Polaris", "Vitek"},
       {"V11 Absolute", "TW3953EA", "FC9332/09", "VC 3 Premium", "RV-R650S", "PVCS 4000", "VT-8125"},
       {"беспроводной", "вертикальный", "с контейнером", "моющий", "2000 Вт", "циклонный", "робот"}},
      {"Дрель-шуруповёрт", {"Makita", "Bosch", "DeWALT", "Зубр", "Интерскол", "Metabo"},
       {"DF333DWYE", "GSR 120-LI", "DCD791D2", "ЗДА-12-Li-К", "ДА-12ЭР-02", "BS 18 L"},
       {"аккумуляторная", "12 В", "18 В", "2 АКБ", "в кейсе", "ударная", "бесщёточная"}},
      {"Шины зимние", {"Nokian", "Michelin", "Cordiant", "Kumho", "Pirelli", "Бел-Шина"},
       {"Hakkapeliitta 10", "X-Ice North 4", "Snow Cross 2", "WinterCraft WI51", "Ice Zero FR", "Бел-337"},
       {"205/55 R16", "225/45 R17", "185/65 R15", "шипованные", "липучка", "94T XL"}},
      {"Куртка", {"Columbia", "The North Face", "Outventure", "Finn Flare", "Zolla", "Спортмастер"},
       {"Oak Harbor", "Nuptse 1996", "Insulated", "FWB11003", "t123-4567"},
       {"мужская", "женская", "детская", "пуховая", "размер 48", "XL", "42-44", "тёмно-синяя", "хаки"}},
      {"Кофемашина", {"DeLonghi", "Saeco", "Krups", "Jura", "Polaris"},
       {"ECAM 22.110.B", "HD8829/09", "EA8108", "E8 Piano Black", "PCM 1527E"},
       {"автоматическая", "рожковая", "с капучинатором", "1450 Вт", "15 бар"}},
      {"Лампа светодиодная", {"Philips", "Gauss", "Navigator", "ЭРА", "Camelion", "Osram"},
       {"E27 10W", "GU10 7Вт", "E14 свеча", "A60 4000K", "MR16"},
       {"тёплый свет", "холодный свет", "диммируемая", "упаковка 10 шт"}},
      {"Масло моторное", {"Castrol", "Mobil", "Shell", "Лукойл", "Роснефть", "ZIC"},
       {"Magnatec 5W-30", "Super 3000 5W-40", "Helix HX8", "Генезис 10W-40", "Magnum Ultratec", "X9 5W-30"},
       {"синтетическое", "полусинтетика", "4 л", "1 л", "канистра 5 л"}},
      {"Крем", {"Nivea", "L'Oréal", "Garnier", "Чистая линия", "Бархатные ручки", "La Roche-Posay"},
       {"Soft", "Revitalift", "Skin Naturals", "Effaclar H", "Увлажняющий"},
       {"для лица", "для рук", "ночной", "SPF 30", "50 мл", "75 мл"}},
      {"Смарт-телевизор", {"LG", "Samsung", "Sony", "Xiaomi", "Hyundai", "DEXP"},
       {"43UQ75006LF", "UE50AU7100U", "KD-55X80K", "Mi TV P1 43", "H-LED43FU7001", "U43F8000Q"},
       {"4K UHD", "Smart TV", "Wi-Fi", "Android TV", "HDR10", "Full HD"}},
      {"Роутер", {"TP-Link", "Keenetic", "ASUS", "Mercusys", "Xiaomi"},
       {"Archer C6", "Giga KN-1011", "RT-AX55", "MR30G", "AX3000"},
       {"Wi-Fi 6", "двухдиапазонный", "гигабитный", "Mesh", "USB 3.0"}},
      {"Набор посуды", {"Tefal", "Rondell", "Vitesse", "Kukmara", "Нева Металл Посуда"},
       {"Ingenio", "Ratatouille", "VS-2055", "с4ап", "Гранит"},
       {"12 предметов", "антипригарное покрытие", "для индукции", "с крышками", "нержавеющая сталь"}},
      {"Бумага", {"SvetoCopy", "Снегурочка", "IQ", "Ballet"}, {"Classic", "A4", "Premium"},
       {"80 г/м²", "500 листов", "офисная", "пачка"}},
  };
  return f;
}

}  // namespace

// Draws one to three letters from the eleven in kLetters, a dash one time in three, a number from
// 10 to 99999, and a trailing letter half the time; e.g. letters "KM", no dash, and 10 + 4521 give
// "KM4531".
std::string modelCode(std::mt19937& rng) {
  static const char kLetters[] = "ABCEHKMPTXZ";
  std::string out;
  // rng() % 11 indexes only the eleven letters, never the string's terminating null.
  for (int i = 1 + static_cast<int>(rng() % 3); i > 0; --i) out += kLetters[rng() % 11];
  if (rng() % 3 == 0) out += '-';
  out += std::to_string(10 + rng() % 99990);
  if (rng() % 2) out += kLetters[rng() % 11];
  return out;
}

// Every pick advances the generator, so changing the order of the draws changes every later name
// made from the same seed.
std::string itemName(std::mt19937& rng, std::string& article, std::string& kind) {
  // Uniform index over the whole vector; the auto return type yields a copy, which the const
  // reference below keeps alive.
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  const Line& l = pick(lines());
  kind = l.kind;
  std::string name = l.kind;
  name += ' ';
  name += pick(l.brands);
  name += ' ';
  name += pick(l.models);
  name += ' ';
  name += pick(l.extras);
  // A colour half the time, then " (б/у)" one time in four.
  if (rng() % 2) {
    name += ' ';
    name += pick(kColors);
  }
  if (rng() % 4 == 0) name += " (б/у)";
  // The article's brand is drawn again, so with several brands it may differ from the name's; all
  // brands here are Latin, so two bytes are two letters, e.g. "Ap-12345".
  article = std::string(pick(l.brands)).substr(0, 2) + "-" + std::to_string(rng() % 100000);
  return name;
}

// Same order of draws as itemName: the brand four times in five, the model from the table two
// times in three (else modelCode), then zero to three traits.
std::string generalName(std::mt19937& rng, std::string& article, std::string& kind) {
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  const Family& f = pick(families());
  kind = f.kind;
  std::string name = f.kind;
  if (rng() % 5) name += std::string(" ") + pick(f.brands);
  name += ' ';
  name += rng() % 3 ? pick(f.models) : modelCode(rng);
  for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
    // A comma three times in four, else a plain space.
    name += rng() % 4 ? ", " : " ";
    name += pick(f.traits);
  }
  // " арт. N" one time in six, and " уценка" one time in ten.
  if (rng() % 6 == 0) name += " арт. " + std::to_string(rng() % 100000);
  if (rng() % 10 == 0) name += " уценка";
  // The article is an invented code two times in three, else empty.
  article = rng() % 3 ? modelCode(rng) : "";
  return name;
}

// The kind is filled and dropped; the generator still advances exactly as in the three-argument
// form.
std::string itemName(std::mt19937& rng, std::string& article) {
  std::string kind;
  return itemName(rng, article, kind);
}

std::string generalName(std::mt19937& rng, std::string& article) {
  std::string kind;
  return generalName(rng, article, kind);
}

// The set drops repeats while the vector keeps first-seen order: the phone shop's kinds in table
// order, then the general store's.
std::vector<std::string> itemKinds() {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const Line& l : lines()) {
    if (seen.insert(l.kind).second) out.push_back(l.kind);
  }
  for (const Family& f : families()) {
    if (seen.insert(f.kind).second) out.push_back(f.kind);
  }
  return out;
}

}  // namespace bench
