#include "documents/words.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <limits>

#include "core/funcs.h"
#include "core/log.h"
#include "core/utf8.h"

namespace {

struct Numerals {
  const char* unitsMasculine[10];
  const char* unitsFeminine[10];
  const char* teens[10];
  const char* tens[10];
  const char* hundreds[10];
  const char* zero;
};

const Numerals kRussian = {
    {"", "один", "два", "три", "четыре", "пять", "шесть", "семь", "восемь", "девять"},
    {"", "одна", "две", "три", "четыре", "пять", "шесть", "семь", "восемь", "девять"},
    {"десять", "одиннадцать", "двенадцать", "тринадцать", "четырнадцать", "пятнадцать",
     "шестнадцать", "семнадцать", "восемнадцать", "девятнадцать"},
    {"", "", "двадцать", "тридцать", "сорок", "пятьдесят", "шестьдесят", "семьдесят",
     "восемьдесят", "девяносто"},
    {"", "сто", "двести", "триста", "четыреста", "пятьсот", "шестьсот", "семьсот", "восемьсот",
     "девятьсот"},
    "ноль",
};

const Numerals kUkrainian = {
    {"", "один", "два", "три", "чотири", "п'ять", "шість", "сім", "вісім", "дев'ять"},
    {"", "одна", "дві", "три", "чотири", "п'ять", "шість", "сім", "вісім", "дев'ять"},
    {"десять", "одинадцять", "дванадцять", "тринадцять", "чотирнадцять", "п'ятнадцять",
     "шістнадцять", "сімнадцять", "вісімнадцять", "дев'ятнадцять"},
    {"", "", "двадцять", "тридцять", "сорок", "п'ятдесят", "шістдесят", "сімдесят", "вісімдесят",
     "дев'яносто"},
    {"", "сто", "двісті", "триста", "чотириста", "п'ятсот", "шістсот", "сімсот", "вісімсот",
     "дев'ятсот"},
    "нуль",
};

struct Scale {
  int64_t divisor;
  bool feminine;
  const char* russian[3];
  const char* ukrainian[3];
};

const Scale kScales[] = {
    {1'000'000'000, false, {"миллиард", "миллиарда", "миллиардов"}, {"мільярд", "мільярди", "мільярдів"}},
    {1'000'000, false, {"миллион", "миллиона", "миллионов"}, {"мільйон", "мільйони", "мільйонів"}},
    {1'000, true, {"тысяча", "тысячи", "тысяч"}, {"тисяча", "тисячі", "тисяч"}},
};

// The tables end at billions.
constexpr uint64_t kMaxUnits = 1'000'000'000'000;

constexpr const char* kMinus = "Минус ";
constexpr const char* kExampleSum = "1 234,99";
constexpr int64_t kExampleKopecks = 123499;

// The form for one, for a few or for many of a count.
const char* plural(uint64_t v, const char* const* forms) {
  uint64_t tens = v % 100, units = v % 10;
  if (tens >= 11 && tens <= 14) return forms[2];
  if (units == 1) return forms[0];
  if (units >= 2 && units <= 4) return forms[1];
  return forms[2];
}

// The text with its first letter mapped by `f` (u_toupper or u_tolower).
std::string mapFirst(const std::string& s, UChar32 (*f)(UChar32)) {
  if (s.empty()) return s;
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  if (c < 0) return s;
  std::string out;
  appendUTF8(static_cast<char32_t>(f(c)), out);
  out.append(s, static_cast<size_t>(i), std::string::npos);
  return out;
}

void append(std::vector<std::string>& out, std::vector<std::string> more) {
  for (std::string& w : more) out.push_back(std::move(w));
}

std::string joinedWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

uint64_t magnitude(int64_t v) {
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

}  // namespace

const Currency currencies[kCurrencyCount] = {
    {"Российский рубль", "р.", false, {"рубль", "рубля", "рублей"}, {"копейка", "копейки", "копеек"},
     false, false, false},
    {"Белорусский рубль", "р.", false, {"рубль", "рубля", "рублей"}, {"копейка", "копейки", "копеек"},
     false, false, false},
    {"Казахский тенге", "тг.", false, {"тенге", "тенге", "тенге"}, {"", "", ""}, true, false, false},
    {"Украинская гривна", "грн.", true, {"гривня", "гривні", "гривень"}, {"копійка", "копійки", "копійок"},
     false, true, false},
    {"Азербайджанский манат", "ман.", false, {"манат", "манат", "манат"}, {"гяпик", "гяпика", "гяпиков"},
     false, false, false},
    {"Молдавский лей", "MDL", false, {"лей", "леев", "леев"}, {"бан", "бана", "баней"}, false, false, false},
    {"Таджикский сомони", "смн.", false, {"сомони", "сомони", "сомони"}, {"дирам", "дирама", "дирамов"},
     false, false, false},
    {"Киргизский сом", "с.", false, {"сом", "сомов", "сомов"}, {"тыйын", "тыйына", "тыйынов"}, false, false, false},
    {"Узбекский сум", "сум.", false, {"сум", "сумов", "сумов"}, {"тийин", "тийина", "тийинов"}, false, false, false},
    {"Туркменский Манат", "TMT.", false, {"манат", "маната", "манатов"}, {"тенге", "тенге", "тенге"},
     false, false, false},
    {"Доллар США", "USD", false, {"доллар", "доллара", "долларов"}, {"цент", "цента", "центов"}, false, false, false},
    {"Евро", "EUR", false, {"евро", "евро", "евро"}, {"евроцент", "евроцента", "евроцентов"}, false, false, false},
    {"Турецкая лира", "TRY", true, {"лира", "лир", "лир"}, {"куруш", "куруша", "курушей"}, false, false, false},
    {"Грузинский лари", "GEL", false, {"лари", "лари", "лари"}, {"тетри", "тетри", "тетри"}, false, false, false},
    {"Армянский драм", "AMD", false, {"драм", "драма", "драмов"}, {"лума", "лумы", "лум"}, false, false, false},
    {"Египетский фунт", "L.E.", false, {"", "", ""}, {"", "", ""}, false, false, true},
};

std::vector<std::string> triadWords(int n, bool feminine) {
  return triadWordsLang(n, feminine, false);
}

std::vector<std::string> triadWordsLang(int n, bool feminine, bool ukrainian) {
  std::vector<std::string> out;
  if (n < 0 || n > 999) return out;
  const Numerals& t = ukrainian ? kUkrainian : kRussian;
  if (n / 100 >= 1) out.push_back(t.hundreds[n / 100]);
  int rest = n % 100;
  if (rest >= 10 && rest <= 19) {
    out.push_back(t.teens[rest - 10]);
    return out;
  }
  if (rest / 10 > 0) out.push_back(t.tens[rest / 10]);
  // Through a pointer: GCC 12's bounds sanitizer miscompiles a subscript of
  // a conditional between two arrays.
  const char* const* units = feminine ? t.unitsFeminine : t.unitsMasculine;
  if (rest % 10 > 0) out.push_back(units[rest % 10]);
  return out;
}

std::string sumWordsCur(int64_t kopecks, int index) {
  if (index < 0 || index >= kCurrencyCount) index = 0;
  const Currency& c = currencies[index];
  if (c.noWords) return "";
  uint64_t a = magnitude(kopecks);
  uint64_t units = a / 100;
  unsigned hundredths = static_cast<unsigned>(a % 100);
  // Past the tables (INT64_MIN among them) the figures say it exactly.
  if (units >= kMaxUnits) return money(kopecks);

  const Numerals& t = c.ukrainian ? kUkrainian : kRussian;
  std::vector<std::string> words;
  if (units == 0) words.push_back(t.zero);
  uint64_t rest = units;
  for (const Scale& s : kScales) {
    uint64_t count = rest / static_cast<uint64_t>(s.divisor);
    if (count > 0) {
      append(words, triadWordsLang(static_cast<int>(count), s.feminine, c.ukrainian));
      words.push_back(plural(count, c.ukrainian ? s.ukrainian : s.russian));
    }
    rest %= static_cast<uint64_t>(s.divisor);
  }
  append(words, triadWordsLang(static_cast<int>(rest), c.feminine, c.ukrainian));

  std::string text = mapFirst(joinedWords(words), u_toupper);
  text += ' ';
  text += plural(units, c.major);
  if (!c.noMinor) {
    char two[4];
    std::snprintf(two, sizeof two, "%02u", hundredths);
    text += ' ';
    text += two;
    text += ' ';
    text += plural(hundredths, c.minor);
  }
  if (kopecks < 0) text = kMinus + mapFirst(text, u_tolower);
  return text;
}

std::string sumWords(int64_t kopecks) { return sumWordsCur(kopecks, 0); }

int currency(App& app, const User* u) {
  int64_t i = atoi64(app.pref(u, "currency"));
  return i >= 0 && i < kCurrencyCount ? static_cast<int>(i) : 0;
}

std::string words(App& app, const User* u, int64_t kopecks) {
  return sumWordsCur(kopecks, currency(app, u));
}

std::vector<curExample> curExamples() {
  std::vector<curExample> out;
  for (int i = 0; i < kCurrencyCount; ++i) {
    out.push_back({currencies[i].name, std::string(kExampleSum) + currencies[i].symbol,
                   sumWordsCur(kExampleKopecks, i)});
  }
  return out;
}

void documentFuncs(tpl::FuncMap& funcs) {
  tpl::Func sum = [](std::span<const tpl::Val> a) -> Result<tpl::Val> {
    if (a.size() != 1) {
      return Error::internal("sumWords: want 1 arguments, got " + std::to_string(a.size()));
    }
    const tpl::Val& j = a[0];
    if (j.kind() == tpl::Val::Kind::Uint &&
        j.asUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error::internal("sumWords: argument 1: out of range");
    }
    if (!j.isInteger()) return Error::internal("sumWords: argument 1: want integer");
    return tpl::own(sumWords(j.kind() == tpl::Val::Kind::Uint ? static_cast<int64_t>(j.asUint()) : j.asInt()));
  };
  if (Status st = setFunc(funcs, "sumWords", std::move(sum)); !st) logLine(st.error());
}
