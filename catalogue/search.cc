#include "catalogue/search.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "catalogue/goods.h"
#include "catalogue/search_index.h"
#include "catalogue/search_text.h"
#include "core/db.h"
#include "core/log.h"
#include "core/units.h"
#include "core/utf8.h"

using fztext::Fold;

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

std::u32string decode(std::string_view valid) {
  std::u32string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) out += fztext::nextChar(valid, i);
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
    while (i < s.size() && !fztext::isWordChar(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && fztext::isWordChar(s[i])) ++i;
    if (i > b) words.emplace_back(s.substr(b, i - b));
  }
  return words;
}

}  // namespace

// The prepared query, named so the word lookup of FzWords can hold it.
namespace fzquery {

// One word of a query variant with what its near-miss test needs, worked
// out once per query.
struct QueryWord {
  fztext::Needle text;  // for the substring test
  std::u32string code;  // for the edit distance
  bool same = false;    // the same text as the whole query, already looked for
  // Near misses are allowed only for 4 to 30 characters without a digit:
  // short words, long words and codes (models, sizes) must occur exactly.
  bool mayMiss = false;
  int distance = 0;  // allowed edits: 1 up to 6 characters, else 2
  // The distinct character bits of the word and how often each occurs: a
  // text lacking k of these characters is at least k edits away.
  std::vector<std::pair<uint64_t, int>> chars;
  int slot = -1;  // this word's place in the memo of near misses
};

// A test that rules most texts out before they are folded. Each distinct
// tabled letter or digit of the query's words has a bit, and each byte the
// bits of every such character it may be part of (either case, "ё" for
// "е", "İ", the Kelvin sign), so the bits of a run of bytes cover every
// such character the run holds once folded. A query word occurs or nearly
// occurs within one word of the text, and no word of the text spans an
// ASCII byte that is no letter or digit. A word fits a run between such
// bytes when it must occur and the run has all its bits, or when it may
// miss and the run lacks no more of its characters than its allowed edits.
// A text in which every word of some variant fits one of its runs is
// scored in full; any other scores 0 (a text holding the whole query holds
// every word of the first variant).
class Sieve {
 public:
  // Adds one variant's words; each of their characters without a bit yet
  // gets one while bits last, and counts as present otherwise. A word past
  // the 64th counts as fitting everywhere.
  void addVariant(int j, const std::vector<QueryWord>& words) {
    has_[static_cast<size_t>(j)] = !words.empty();
    for (const QueryWord& w : words) {
      if (words_.size() == 64) break;
      Word s;
      s.distance = w.mayMiss ? w.distance : 0;
      for (char32_t c : w.code) {
        const uint64_t bit = bitOf(c);
        s.thrice |= s.twice & bit;
        s.twice |= s.all & bit;
        s.all |= bit;
      }
      // One that fits a run without any of its characters (too few of them
      // have bits) rules nothing out.
      if (fits(s, 0)) continue;
      need_[static_cast<size_t>(j)] |= uint64_t{1} << words_.size();
      words_.push_back(std::move(s));
    }
  }

  bool passes(std::string_view text) const {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    // The whole text first, in four lanes so the loads need not wait on
    // one another: most texts lack some word's characters altogether.
    uint64_t a = 0, b = 0, c = 0, d = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      a |= bytes_[p[i]];
      b |= bytes_[p[i + 1]];
      c |= bytes_[p[i + 2]];
      d |= bytes_[p[i + 3]];
    }
    for (; i < n; ++i) a |= bytes_[p[i]];
    const uint64_t maybe = fitting(a | b | c | d, all());
    if (!complete(maybe)) return false;
    // Then run by run.
    uint64_t fit = 0, run = 0;
    for (i = 0; i < n; ++i) {
      if (!breaks_[p[i]]) {
        run |= bytes_[p[i]];
      } else if (run) {
        fit |= fitting(run, maybe & ~fit);
        run = 0;
      }
    }
    if (run) fit |= fitting(run, maybe & ~fit);
    return complete(fit);
  }

 private:
  // A word lacking a character of count k is at least k edits away; as at
  // most two edits are ever allowed, counts up to three tell enough.
  struct Word {
    uint64_t all = 0;     // the bits of its characters
    uint64_t twice = 0;   // of those occurring twice or more
    uint64_t thrice = 0;  // three times or more
    int distance = 0;     // allowed edits; 0 for a word that must occur
  };

  uint64_t all() const { return words_.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << words_.size()) - 1; }

  static bool fits(const Word& w, uint64_t seen) {
    const uint64_t absent = w.all & ~seen;
    if (!absent) return true;
    return upToThree(absent) + upToThree(w.twice & absent) + upToThree(w.thrice & absent) <= w.distance;
  }

  // The number of bits set in x, up to three (no popcount instruction is
  // assumed).
  static int upToThree(uint64_t x) {
    int n = 0;
    for (; x && n < 3; x &= x - 1) ++n;
    return n;
  }

  // Which of the words `of` fit a run whose bytes have the bits `seen`.
  uint64_t fitting(uint64_t seen, uint64_t of) const {
    uint64_t out = 0;
    for (; of; of &= of - 1) {
      if (fits(words_[static_cast<size_t>(__builtin_ctzll(of))], seen)) out |= of & -of;
    }
    return out;
  }

  // Whether some variant has all its words among `fit`.
  bool complete(uint64_t fit) const {
    for (size_t j = 0; j < 3; ++j) {
      if (has_[j] && (need_[j] & ~fit) == 0) return true;
    }
    return false;
  }

  uint64_t bitOf(char32_t c) {
    if (!fztext::tabled(c)) return 0;
    auto it = std::find(chars_.begin(), chars_.end(), c);
    if (it != chars_.end()) return uint64_t{1} << (it - chars_.begin());
    if (chars_.size() == 64) return 0;
    const uint64_t bit = uint64_t{1} << chars_.size();
    chars_.push_back(c);
    fztext::eachCarrier(c, [&](uint8_t b) { bytes_[b] |= bit; });
    return bit;
  }

  static std::array<bool, 256> asciiBreaks() {
    std::array<bool, 256> at{};
    for (char32_t b = 0; b < 0x80; ++b) at[b] = !fztext::isWordChar(b);
    return at;
  }

  std::array<uint64_t, 256> bytes_{};  // the bits each byte may carry
  std::array<bool, 256> breaks_ = asciiBreaks();  // ASCII bytes that are no letter or digit
  std::vector<char32_t> chars_;        // the character of each bit
  std::vector<Word> words_;            // of every variant, at most 64
  std::array<uint64_t, 3> need_{};     // each variant's words
  std::array<bool, 3> has_{};          // whether the variant has words
};

// A prepared query; complete before it is published, never changed after.
struct FzQuery {
  std::string q;  // as the caller passed it: the cache key
  std::string n;  // trimmed and normalised
  fztext::Needle whole;  // n, to look for
  // The words of the three layout variants: as typed, Latin keys read as
  // Cyrillic, Cyrillic keys read as Latin. A repeated variant is empty.
  std::array<std::vector<std::u32string>, 3> vars;
  std::array<std::vector<std::string>, 3> strs;
  std::array<std::vector<QueryWord>, 3> words;
  // The order to look for each variant's words in: first those that must
  // occur exactly (a miss ends the variant), then the longest.
  std::array<std::vector<size_t>, 3> order;
  bool anyMayMiss = false;
  // Every word that may miss has a memo slot (at most kSlots of them).
  bool memoised = true;
  Sieve sieve;
};

// Two bits per slot in one memo entry: known, and matched.
constexpr int kSlots = 32;
// Distinct text words remembered per query; a catalogue has far fewer.
constexpr size_t kMemoWords = 1 << 16;

QueryWord queryWord(const std::u32string& code, int& slots) {
  QueryWord w;
  w.code = code;
  w.text = fztext::Needle(encode(code));
  const int L = static_cast<int>(code.size());
  w.mayMiss = L >= 4 && L <= 30 && std::none_of(code.begin(), code.end(), fztext::isDigit);
  if (!w.mayMiss) return w;
  w.distance = L <= 6 ? 1 : 2;
  for (char32_t c : code) {
    const uint64_t bit = fztext::charBit(c);
    auto it = std::find_if(w.chars.begin(), w.chars.end(), [&](const auto& p) { return p.first == bit; });
    if (it == w.chars.end()) {
      w.chars.emplace_back(bit, 1);
    } else {
      ++it->second;
    }
  }
  if (slots < kSlots) w.slot = slots++;
  return w;
}

// Whether a word that may miss is certainly more edits away from every
// prefix of a text whose characters are `set`.
bool tooFar(const QueryWord& w, uint64_t set) {
  int absent = 0;
  for (const auto& [bit, count] : w.chars) {
    if (!(set & bit)) absent += count;
  }
  return absent > w.distance;
}

std::string normalised(std::string_view text) {
  std::string buf;
  buf.resize(fztext::fold(text, Fold::Norm, buf));
  return buf;
}

// The last prepared query. Readers and writers go through atomic load and
// store only; a record is never changed once stored, so no lock is needed.
std::atomic<std::shared_ptr<const FzQuery>> gLastQuery;
std::atomic<long> gPrepCount{0};

std::shared_ptr<const FzQuery> fzPrep(std::string_view query) {
  std::shared_ptr<const FzQuery> cached = gLastQuery.load(std::memory_order_acquire);
  if (cached && cached->q == query) return cached;

  auto p = std::make_shared<FzQuery>();
  p->q = std::string(query);
  p->n = normalised(trimSpace(query));
  p->whole = fztext::Needle(p->n);
  const KeyMaps& keys = keyMaps();
  std::u32string n32 = decode(p->n);
  std::u32string toCyr = n32, toLatin = n32;
  for (char32_t& c : toCyr) c = keys.toCyr(c);
  for (char32_t& c : toLatin) c = keys.toLatin(c);
  // Cyrillic variant is normalised again: the grave accent becomes "ё" there.
  std::string texts[3] = {p->n, normalised(encode(toCyr)), encode(toLatin)};
  int slots = 0;
  for (int j = 0; j < 3; ++j) {
    bool seen = false;
    for (int k = 0; k < j; ++k) seen |= texts[k] == texts[j];
    if (seen) continue;
    p->vars[j] = splitWords(decode(texts[j]));
    for (const auto& w : p->vars[j]) {
      p->strs[j].push_back(encode(w));
      p->words[j].push_back(queryWord(w, slots));
      QueryWord& qw = p->words[j].back();
      qw.same = qw.text.text() == p->n;
      p->anyMayMiss |= qw.mayMiss;
      p->memoised &= !qw.mayMiss || qw.slot >= 0;
    }
  }
  for (int j = 0; j < 3; ++j) {
    const auto& words = p->words[j];
    p->sieve.addVariant(j, words);
    p->order[j].resize(words.size());
    std::iota(p->order[j].begin(), p->order[j].end(), size_t{0});
    std::stable_sort(p->order[j].begin(), p->order[j].end(), [&](size_t a, size_t b) {
      if (words[a].mayMiss != words[b].mayMiss) return !words[a].mayMiss;
      return words[a].code.size() > words[b].code.size();
    });
  }
  gLastQuery.store(p, std::memory_order_release);
  gPrepCount.fetch_add(1, std::memory_order_relaxed);
  return p;
}

// Whether the query word is within its allowed edits of a prefix of the
// text word (valid UTF-8): Levenshtein distance, code points compared
// exactly, over at most L + d characters of the text word, two rows of
// cells, a text word given up once a whole row exceeds the distance.
bool nearMiss(const QueryWord& q, std::string_view textWord) {
  const int L = static_cast<int>(q.code.size());
  const int d = q.distance;
  // m never exceeds L + d <= 32, so a row has at most 33 cells.
  std::array<char32_t, 32> w;
  int m = 0;
  uint64_t set = 0;
  for (size_t i = 0; i < textWord.size() && m < L + d;) {
    w[static_cast<size_t>(m)] = fztext::nextChar(textWord, i);
    set |= fztext::charBit(w[static_cast<size_t>(m++)]);
  }
  if (m < L - d || tooFar(q, set)) return false;
  std::array<int, 34> prev, cur;
  for (int k = 0; k <= m; ++k) prev[k] = k;
  for (int i = 1; i <= L; ++i) {
    cur[0] = i;
    int rowMin = i;
    for (int k = 1; k <= m; ++k) {
      int sub = prev[k - 1] + (q.code[i - 1] == w[k - 1] ? 0 : 1);
      cur[k] = std::min({prev[k] + 1, cur[k - 1] + 1, sub});
      rowMin = std::min(rowMin, cur[k]);
    }
    std::swap(prev, cur);
    if (rowMin > d) return false;
  }
  for (int k = L - d; k <= m; ++k) {
    if (prev[k] <= d) return true;
  }
  return false;
}

}  // namespace fzquery

namespace {

using namespace fzquery;

// Scores texts against one prepared query. Keeps its buffers and, per
// distinct text word, the outcome of every near-miss test, so a catalogue
// pays each test once per query, not once per row. One thread at a time.
class Scorer {
 public:
  explicit Scorer(std::shared_ptr<const FzQuery> q) : q_(std::move(q)) {
    for (int j = 0; j < 3; ++j) missing_[j].resize(q_->words[j].size());
  }
  const FzQuery* query() const { return q_.get(); }

  int score(std::string_view text) {
    const FzQuery& q = *q_;
    if (q.vars[0].empty() || !q.sieve.passes(text)) return 0;
    uint64_t set = 0;
    const std::string_view t(buf_.data(), fztext::fold(text, Fold::Norm, buf_, q.anyMayMiss ? &set : nullptr));
    if (q.whole.in(t)) return 4;

    // A variant whose words all occur scores 3 (as typed) or 2 (a layout
    // variant); one whose words all occur or nearly occur scores 1. Near
    // misses can only give 1, so they are looked for only when no variant
    // matched exactly. A variant is given up at its first missing word that
    // cannot be a near miss here.
    int best = 0;
    std::array<bool, 3> live{};
    for (int j = 0; j < 3; ++j) {
      const auto& words = q.words[j];
      if (words.empty()) continue;
      bool all = true;
      bool alive = true;
      for (size_t k : q.order[j]) {
        const QueryWord& w = words[k];
        const bool miss = w.same || !w.text.in(t);
        missing_[j][k] = miss;
        if (!miss) continue;
        all = false;
        if (!w.mayMiss || tooFar(w, set)) {
          alive = false;
          break;
        }
      }
      if (all) {
        best = std::max(best, j == 0 ? 3 : 2);
        if (best == 3) return 3;
      }
      live[j] = alive && !all;
    }
    if (best > 0 || !(live[0] || live[1] || live[2])) return best;
    return q.memoised ? nearMisses(t, live) : nearMissesUnmemoised(t, live);
  }

 private:
  // 1 when some live variant has every missing word nearly in the text.
  int nearMisses(std::string_view t, const std::array<bool, 3>& live) {
    const FzQuery& q = *q_;
    std::array<uint32_t, 3> need{};  // slots of each live variant's missing words
    uint32_t all = 0;
    for (int j = 0; j < 3; ++j) {
      if (!live[j]) continue;
      const auto& words = q.words[j];
      for (size_t k = 0; k < words.size(); ++k) {
        if (missing_[j][k]) need[j] |= uint32_t{1} << words[k].slot;
      }
      all |= need[j];
    }

    // A text word shorter than L - d characters is no near miss of any.
    size_t shortest = SIZE_MAX;
    for (uint32_t todo = all; todo; todo &= todo - 1) {
      const QueryWord& w = *slotWord(__builtin_ctz(todo));
      shortest = std::min(shortest, w.code.size() - static_cast<size_t>(w.distance));
    }
    uint32_t matched = 0;
    bool done = false;
    fztext::eachWord(t, [&](std::string_view tw) {
      if (tw.size() < shortest) return true;
      uint64_t set = 0;
      size_t length = 0;
      for (size_t i = 0; i < tw.size(); ++length) set |= fztext::charBit(fztext::nextChar(tw, i));
      if (length < shortest) return true;
      // Most text words lack too many of a query word's characters to be
      // its near miss: ruled out here, they cost no look-up in the memo.
      uint32_t open = 0;
      for (uint32_t todo = all & ~matched; todo; todo &= todo - 1) {
        const int slot = __builtin_ctz(todo);
        if (!tooFar(*slotWord(slot), set)) open |= uint32_t{1} << slot;
      }
      if (!open) return true;
      uint64_t& known = memoEntry(tw);
      for (uint32_t todo = open; todo; todo &= todo - 1) {
        const int slot = __builtin_ctz(todo);
        if (!(known >> (2 * slot) & 1)) {
          known |= uint64_t{1} << (2 * slot);
          if (nearMiss(*slotWord(slot), tw)) known |= uint64_t{2} << (2 * slot);
        }
        if (known >> (2 * slot + 1) & 1) matched |= uint32_t{1} << slot;
      }
      for (uint32_t n : need) done |= n && (n & ~matched) == 0;
      return !done;
    });
    return done ? 1 : 0;
  }

  // Queries with more words that may miss than the memo has slots.
  int nearMissesUnmemoised(std::string_view t, const std::array<bool, 3>& live) {
    const FzQuery& q = *q_;
    for (int j = 0; j < 3; ++j) {
      if (!live[j]) continue;
      const auto& words = q.words[j];
      bool near = true;
      for (size_t k = 0; k < words.size() && near; ++k) {
        if (!missing_[j][k]) continue;
        near = false;
        fztext::eachWord(t, [&](std::string_view tw) { return !(near = nearMiss(words[k], tw)); });
      }
      if (near) return 1;
    }
    return 0;
  }

  uint64_t& memoEntry(std::string_view word) {
    auto it = memo_.find(word);
    if (it != memo_.end()) return it->second;
    if (memo_.size() < kMemoWords) return memo_.emplace(std::string(word), 0).first->second;
    spare_ = 0;
    return spare_;
  }

  const QueryWord* slotWord(int slot) {
    if (slotWords_.empty()) {
      slotWords_.assign(kSlots, nullptr);
      for (const auto& words : q_->words) {
        for (const QueryWord& w : words) {
          if (w.slot >= 0) slotWords_[static_cast<size_t>(w.slot)] = &w;
        }
      }
    }
    return slotWords_[static_cast<size_t>(slot)];
  }

  struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::shared_ptr<const FzQuery> q_;
  std::string buf_;
  std::array<std::vector<char>, 3> missing_;
  std::vector<const QueryWord*> slotWords_;
  std::unordered_map<std::string, uint64_t, WordHash, std::equal_to<>> memo_;
  uint64_t spare_ = 0;
};

// The scorer of one statement, kept by SQLite beside the statement while
// the query argument stays the same (a bound parameter does): the query is
// prepared once per statement and its memo serves every row. A statement
// runs on one thread at a time, so the scorer needs no lock.
struct StatementScorer {
  std::string query;
  Scorer scorer;
};

void fzSql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  (void)argc;
  // No exception may unwind through SQLite's C frames.
  try {
    const std::string_view text = fzSqlText(argv[0]);
    const std::string_view query = fzSqlText(argv[1]);
    auto* held = static_cast<StatementScorer*>(sqlite3_get_auxdata(ctx, 1));
    std::unique_ptr<StatementScorer> fresh;
    if (!held || held->query != query) {
      fresh.reset(new StatementScorer{std::string(query), Scorer(fzPrep(query))});
      held = fresh.get();
    }
    sqlite3_result_int(ctx, held->scorer.score(text));
    // SQLite may free it at once; nothing uses it after this.
    if (fresh) {
      sqlite3_set_auxdata(ctx, 1, fresh.release(),
                          [](void* p) { delete static_cast<StatementScorer*>(p); });
    }
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (...) {
    sqlite3_result_error(ctx, "fz failed", -1);
  }
}

// A part to look for as LIKE '%part%' ESCAPE '\' looks for it (the part as
// the list used to bind it through containsPattern), prepared once per
// statement. ASCII texts, which codes nearly always are, are searched here;
// any other goes to SQLite's own matcher with the same pattern.
class Contains {
 public:
  explicit Contains(std::string_view part) : part_(part), pattern_(db::containsPattern(part)) {
    for (char c : part) {
      if (c == '\0') continue;
      ascii_ &= static_cast<unsigned char>(c) < 0x80;
      lowered_ += lowerAscii(static_cast<unsigned char>(c));
    }
  }
  const std::string& part() const { return part_; }

  bool in(const unsigned char* t, size_t n) const {
    for (size_t i = 0; i < n; ++i) {
      if (t[i] == 0 || t[i] >= 0x80) {
        return sqlite3_strlike(pattern_.c_str(), reinterpret_cast<const char*>(t), '\\') == 0;
      }
    }
    // A byte of the part past ASCII never matches an ASCII character there.
    if (!ascii_) return false;
    const size_t m = lowered_.size();
    if (m > n) return false;
    for (size_t i = 0; i + m <= n; ++i) {
      size_t k = 0;
      while (k < m && lowerAscii(t[i + k]) == lowered_[k]) ++k;
      if (k == m) return true;
    }
    return false;
  }

 private:
  static char lowerAscii(unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }

  std::string part_;
  std::string pattern_;
  std::string lowered_;  // without NUL bytes, as the pattern has it
  bool ascii_ = true;
};

// Whether LIKE finds nothing in a blob (a choice made when SQLite is built).
bool likeSkipsBlobs() {
  static const bool skips = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  return skips;
}

void containsSql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 2) return sqlite3_result_error(ctx, "contains: a text and a part", -1);
  try {
    sqlite3_value* partArg = argv[argc - 1];
    const int partType = sqlite3_value_type(partArg);
    if (partType == SQLITE_NULL || (partType == SQLITE_BLOB && likeSkipsBlobs())) {
      return sqlite3_result_int(ctx, 0);
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(partArg));
    if (!p) return sqlite3_result_error_nomem(ctx);
    const std::string_view part(p, static_cast<size_t>(sqlite3_value_bytes(partArg)));
    auto* held = static_cast<Contains*>(sqlite3_get_auxdata(ctx, argc - 1));
    std::unique_ptr<Contains> fresh;
    if (!held || held->part() != part) {
      // LIKE refuses such a pattern; so does this.
      const int limit = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
      if (db::containsPattern(part).size() > static_cast<size_t>(limit)) {
        return sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
      }
      fresh = std::make_unique<Contains>(part);
      held = fresh.get();
    }
    bool found = false;
    for (int i = 0; i + 1 < argc && !found; ++i) {
      const int type = sqlite3_value_type(argv[i]);
      if (type == SQLITE_NULL || (type == SQLITE_BLOB && likeSkipsBlobs())) continue;
      const unsigned char* t = sqlite3_value_text(argv[i]);
      if (!t) return sqlite3_result_error_nomem(ctx);
      found = held->in(t, static_cast<size_t>(sqlite3_value_bytes(argv[i])));
    }
    sqlite3_result_int(ctx, found ? 1 : 0);
    if (fresh) {
      sqlite3_set_auxdata(ctx, argc - 1, fresh.release(), [](void* d) { delete static_cast<Contains*>(d); });
    }
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

std::string lowerText(std::string_view text) {
  std::string buf;
  buf.resize(fztext::fold(text, Fold::Lower, buf));
  return buf;
}

std::string fzNorm(std::string_view text) { return normalised(text); }

int fzScore(std::string_view text, std::string_view query) {
  // The scorer of this thread's last query, memo and buffers with it.
  thread_local std::unique_ptr<Scorer> scorer;
  std::shared_ptr<const FzQuery> q = fzPrep(query);
  if (!scorer || scorer->query() != q.get()) scorer = std::make_unique<Scorer>(std::move(q));
  return scorer->score(text);
}

void fzSortGoods(std::vector<Goods>& goods, std::string_view query) {
  if (query.empty() || goods.size() < 2) return;
  Scorer scorer(fzPrep(query));
  std::vector<int> score(goods.size());
  for (size_t i = 0; i < goods.size(); ++i) {
    int s = scorer.score(goods[i].Name);
    // Selected by barcode or article, not by name: among the best.
    score[i] = s == 0 ? 4 : s;
  }
  if (std::is_sorted(score.begin(), score.end(), std::greater<>())) return;
  std::vector<size_t> order(goods.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return score[a] > score[b]; });
  // Into place cycle by cycle: a few hundred records never move twice.
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    Goods held = std::move(goods[i]);
    size_t at = i;
    while (order[at] != i) {
      goods[at] = std::move(goods[order[at]]);
      size_t next = order[at];
      order[at] = at;
      at = next;
    }
    goods[at] = std::move(held);
    order[at] = at;
  }
}

struct FzWords::Impl {
  std::shared_ptr<const fzquery::FzQuery> query;
  std::vector<const fzquery::QueryWord*> words;  // each distinct text once
  std::vector<uint64_t> need;                     // the bits of each one's characters
  std::vector<std::vector<size_t>> variants;
  bool tooMany = false;
};

FzWords::FzWords(std::string_view query) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.query = fzPrep(query);
  const FzQuery& q = *m.query;
  // Without a word as typed nothing scores, whatever the other variants hold.
  if (q.words[0].empty()) return;
  for (const auto& words : q.words) {
    if (words.empty()) continue;
    std::vector<size_t> variant;
    for (const QueryWord& w : words) {
      size_t k = 0;
      while (k < m.words.size() && m.words[k]->text.text() != w.text.text()) ++k;
      if (k == m.words.size()) {
        if (m.words.size() == kMaxWords) {
          m.tooMany = true;
          m.variants.clear();
          return;
        }
        m.words.push_back(&w);
        uint64_t bits = 0;
        for (char32_t c : w.code) bits |= fztext::charBit(c);
        m.need.push_back(bits);
      }
      variant.push_back(k);
    }
    m.variants.push_back(std::move(variant));
  }
}

FzWords::~FzWords() = default;

bool FzWords::tooMany() const { return impl_->tooMany; }
size_t FzWords::size() const { return impl_->words.size(); }
const std::vector<std::vector<size_t>>& FzWords::variants() const { return impl_->variants; }
std::string_view FzWords::text(size_t k) const { return impl_->words[k]->text.text(); }
bool FzWords::mayMiss(size_t k) const { return impl_->words[k]->mayMiss; }

uint64_t FzWords::chars(std::string_view textWord) {
  uint64_t set = 0;
  for (size_t i = 0; i < textWord.size();) set |= fztext::charBit(fztext::nextChar(textWord, i));
  return set;
}

uint64_t FzWords::matches(std::string_view textWord, uint64_t chars) const {
  uint64_t out = 0;
  for (size_t k = 0; k < impl_->words.size(); ++k) {
    const QueryWord& w = *impl_->words[k];
    // A word lacking one of the query word's characters does not hold it,
    // nor one lacking more than the allowed edits a near miss.
    if (w.mayMiss ? tooFar(w, chars) : (impl_->need[k] & ~chars) != 0) continue;
    if (w.text.in(textWord) || (w.mayMiss && nearMiss(w, textWord))) out |= uint64_t{1} << k;
  }
  return out;
}

void registerSearch() {
  static std::once_flag once;
  std::call_once(once, [] {
    db::DB::addConnectionHook([](sqlite3* conn) {
      int rc = sqlite3_create_function_v2(conn, "fz", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                          nullptr, fzSql, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) logLine("fz", sqlite3_errstr(rc));
      rc = sqlite3_create_function_v2(conn, "contains", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      containsSql, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) logLine("contains", sqlite3_errstr(rc));
      registerSearchIndex(conn);
    });
  });
}

long fzPrepCount() { return gPrepCount.load(std::memory_order_relaxed); }
