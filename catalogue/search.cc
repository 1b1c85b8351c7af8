#include "catalogue/search.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <numeric>

#include "catalogue/goods.h"
#include "core/db.h"
#include "core/log.h"
#include "core/units.h"
#include "core/utf8.h"

namespace {

// The 33 keys of the Russian ЙЦУКЕН layout over US QWERTY, lower case only,
// in the order of the keyboard rows.
struct KeyPair {
  char32_t latin;
  char32_t cyrillic;
};
constexpr KeyPair kKeys[33] = {
    {U'q', U'й'}, {U'w', U'ц'}, {U'e', U'у'}, {U'r', U'к'}, {U't', U'е'}, {U'y', U'н'},
    {U'u', U'г'}, {U'i', U'ш'}, {U'o', U'щ'}, {U'p', U'з'}, {U'[', U'х'}, {U']', U'ъ'},
    {U'a', U'ф'}, {U's', U'ы'}, {U'd', U'в'}, {U'f', U'а'}, {U'g', U'п'}, {U'h', U'р'},
    {U'j', U'о'}, {U'k', U'л'}, {U'l', U'д'}, {U';', U'ж'}, {U'\'', U'э'}, {U'z', U'я'},
    {U'x', U'ч'}, {U'c', U'с'}, {U'v', U'м'}, {U'b', U'и'}, {U'n', U'т'}, {U'm', U'ь'},
    {U',', U'б'}, {U'.', U'ю'}, {U'`', U'ё'},
};

// Both maps are direct tables over the code points they can hold (ASCII on
// one side, U+0400..U+04FF on the other), built once and only read after.
struct KeyMaps {
  std::array<char32_t, 128> latinToCyr{};
  std::array<char32_t, 256> cyrToLatin{};
  KeyMaps() {
    for (const KeyPair& k : kKeys) {
      latinToCyr[k.latin] = k.cyrillic;
      cyrToLatin[k.cyrillic - 0x400] = k.latin;
    }
  }
  char32_t toCyr(char32_t c) const {
    if (c < latinToCyr.size() && latinToCyr[c]) return latinToCyr[c];
    return c;
  }
  char32_t toLatin(char32_t c) const {
    if (c >= 0x400 && c < 0x500 && cyrToLatin[c - 0x400]) return cyrToLatin[c - 0x400];
    return c;
  }
};
const KeyMaps& keyMaps() {
  static const KeyMaps maps;
  return maps;
}

constexpr char32_t kYo = 0x451;  // ё
constexpr char32_t kYe = 0x435;  // е

// Calls f for each code point; a byte that begins no valid sequence reads as
// U+FFFD, so any input, valid UTF-8 or not, has a defined score.
template <class F>
void eachCodePoint(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  int32_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      f(static_cast<char32_t>(p[i++]));
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    f(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
  }
}


// One character to one character, so positions never shift.
char32_t lowerChar(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // The basic Cyrillic block, the common case, without a table lookup.
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;  // А..Я
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;  // Ѐ..Џ
  if (c >= 0x430 && c <= 0x45F) return c;         // already lower
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

bool isWordChar(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c >= 0x400 && c <= 0x481) return true;  // Cyrillic letters
  return u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c));
}

bool isDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_isdigit(static_cast<UChar32>(c));
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  eachCodePoint(s, [&](char32_t c) { out += c; });
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) appendUTF8(c, out);
  return out;
}

std::vector<std::u32string> splitWords(std::u32string_view s) {
  std::vector<std::u32string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !isWordChar(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && isWordChar(s[i])) ++i;
    if (i > b) words.emplace_back(s.substr(b, i - b));
  }
  return words;
}

void splitViews(std::u32string_view s, std::vector<std::u32string_view>& words) {
  words.clear();
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !isWordChar(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && isWordChar(s[i])) ++i;
    if (i > b) words.push_back(s.substr(b, i - b));
  }
}

// A prepared query; complete before it is published, never changed after.
struct FzQuery {
  std::string q;  // as the caller passed it: the cache key
  std::string n;  // trimmed and normalised
  // The words of the three layout variants: as typed, Latin keys read as
  // Cyrillic, Cyrillic keys read as Latin. A repeated variant is empty.
  std::array<std::vector<std::u32string>, 3> vars;
  std::array<std::vector<std::string>, 3> strs;
};

// The last prepared query. Readers and writers go through atomic load and
// store only; a record is never changed once stored, so no lock is needed.
std::atomic<std::shared_ptr<const FzQuery>> gLastQuery;
std::atomic<long> gPrepCount{0};

std::shared_ptr<const FzQuery> fzPrep(std::string_view query) {
  std::shared_ptr<const FzQuery> cached = gLastQuery.load(std::memory_order_acquire);
  if (cached && cached->q == query) return cached;

  auto p = std::make_shared<FzQuery>();
  p->q = std::string(query);
  p->n = fzNorm(trimSpace(query));
  const KeyMaps& keys = keyMaps();
  std::u32string n32 = decode(p->n);
  std::u32string toCyr = n32, toLatin = n32;
  for (char32_t& c : toCyr) c = keys.toCyr(c);
  for (char32_t& c : toLatin) c = keys.toLatin(c);
  // Cyrillic variant is normalised again: the grave accent becomes "ё" there.
  std::string texts[3] = {p->n, fzNorm(encode(toCyr)), encode(toLatin)};
  for (int j = 0; j < 3; ++j) {
    bool seen = false;
    for (int k = 0; k < j; ++k) seen |= texts[k] == texts[j];
    if (seen) continue;
    p->vars[j] = splitWords(decode(texts[j]));
    for (const auto& w : p->vars[j]) p->strs[j].push_back(encode(w));
  }
  gLastQuery.store(p, std::memory_order_release);
  gPrepCount.fetch_add(1, std::memory_order_relaxed);
  return p;
}

// Whether the query word is within a small edit distance of a prefix of one
// of the text's words. Short words, long words and words with digits
// (models, sizes, codes) never match here: they must occur exactly.
bool fzTypo(std::u32string_view word, const std::vector<std::u32string_view>& words) {
  const int L = static_cast<int>(word.size());
  if (L < 4 || L > 30) return false;
  for (char32_t c : word) {
    if (isDigit(c)) return false;
  }
  const int d = L <= 6 ? 1 : 2;
  // m never exceeds L + d <= 32, so a row has at most 33 cells.
  std::array<int, 34> prev, cur;
  for (std::u32string_view w : words) {
    const int m = std::min(static_cast<int>(w.size()), L + d);
    if (m < L - d) continue;
    for (int k = 0; k <= m; ++k) prev[k] = k;
    bool gaveUp = false;
    for (int i = 1; i <= L; ++i) {
      cur[0] = i;
      int rowMin = i;
      for (int k = 1; k <= m; ++k) {
        int sub = prev[k - 1] + (word[i - 1] == w[k - 1] ? 0 : 1);
        cur[k] = std::min({prev[k] + 1, cur[k - 1] + 1, sub});
        rowMin = std::min(rowMin, cur[k]);
      }
      std::swap(prev, cur);
      if (rowMin > d) {
        gaveUp = true;
        break;
      }
    }
    if (gaveUp) continue;
    for (int k = L - d; k <= m; ++k) {
      if (prev[k] <= d) return true;
    }
  }
  return false;
}

// A text argument of the SQL function; anything that is no text or blob
// counts as empty.
std::string_view sqlText(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      int n = sqlite3_value_bytes(v);
      return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      int n = sqlite3_value_bytes(v);
      return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
    }
    default:
      return {};
  }
}

void fzSql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // No exception may unwind through SQLite's C frames.
  try {
    sqlite3_result_int(ctx, fzScore(sqlText(argv[0]), sqlText(argv[1])));
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (...) {
    sqlite3_result_error(ctx, "fz failed", -1);
  }
}

}  // namespace

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  eachCodePoint(text, [&](char32_t c) { appendUTF8(lowerChar(c), out); });
  return out;
}

static void normInto(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  eachCodePoint(text, [&](char32_t c) {
    c = lowerChar(c);
    appendUTF8(c == kYo ? kYe : c, out);
  });
}

std::string fzNorm(std::string_view text) {
  std::string out;
  normInto(text, out);
  return out;
}

int fzScore(std::string_view text, std::string_view query) {
  std::shared_ptr<const FzQuery> q = fzPrep(query);
  if (q->vars[0].empty()) return 0;
  // Buffers of this thread, reused from row to row: fz runs once per row.
  thread_local std::string t;
  thread_local std::u32string t32;
  thread_local std::vector<std::u32string_view> textWords;
  thread_local std::array<std::vector<char>, 3> missing;
  normInto(text, t);
  if (t.find(q->n) != std::string::npos) return 4;

  // A variant whose words all occur scores 3 (as typed) or 2 (a layout
  // variant); one whose words all occur or nearly occur scores 1. Near
  // misses can only give 1, so they are looked for only when no variant
  // matched exactly: the same score as taking every variant's level in
  // turn, with far fewer typo tests.
  int best = 0;
  for (int j = 0; j < 3; ++j) {
    const auto& words = q->strs[j];
    missing[j].assign(words.size(), 0);
    if (words.empty()) continue;
    bool all = true;
    for (size_t k = 0; k < words.size(); ++k) {
      if (t.find(words[k]) == std::string::npos) missing[j][k] = 1, all = false;
    }
    if (all) best = std::max(best, j == 0 ? 3 : 2);
    if (best == 3) return 3;
  }
  if (best > 0) return best;

  t32.clear();
  eachCodePoint(t, [&](char32_t c) { t32 += c; });
  splitViews(t32, textWords);
  for (int j = 0; j < 3; ++j) {
    if (q->vars[j].empty()) continue;
    bool near = true;
    for (size_t k = 0; k < q->vars[j].size() && near; ++k) {
      if (missing[j][k]) near = fzTypo(q->vars[j][k], textWords);
    }
    if (near) return 1;
  }
  return 0;
}

void fzSortGoods(std::vector<Goods>& goods, std::string_view query) {
  if (query.empty() || goods.size() < 2) return;
  std::vector<int> score(goods.size());
  for (size_t i = 0; i < goods.size(); ++i) {
    int s = fzScore(goods[i].Name, query);
    // Selected by barcode or article, not by name: among the best.
    score[i] = s == 0 ? 4 : s;
  }
  std::vector<size_t> order(goods.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return score[a] > score[b]; });
  std::vector<Goods> sorted;
  sorted.reserve(goods.size());
  for (size_t i : order) sorted.push_back(std::move(goods[i]));
  goods = std::move(sorted);
}

void registerSearch() {
  static std::once_flag once;
  std::call_once(once, [] {
    db::DB::addConnectionHook([](sqlite3* conn) {
      int rc = sqlite3_create_function_v2(conn, "fz", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                          nullptr, fzSql, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) logLine("fz", sqlite3_errstr(rc));
    });
  });
}

long fzPrepCount() { return gPrepCount.load(std::memory_order_relaxed); }
