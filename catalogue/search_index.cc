#include "catalogue/search_index.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "catalogue/goods.h"
#include "catalogue/search.h"
#include "catalogue/search_text.h"
#include "core/log.h"
#include "core/utf8.h"

namespace {

// The parts the index needs together; one missing leaves the rest stale.
constexpr const char* kIndexWhole =
    "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('goods_words', 'goods_words_version', 'goods_fts', "
    "'goods_fts_data', 'goods_fts_idx', 'goods_fts_config', 'goods_terms_insert', 'goods_terms_delete', "
    "'goods_terms_update')) = 9 "
    "AND (SELECT value FROM settings WHERE tenant_id = 0 AND key = 'search_index') IS fz_index_version()";

// The terms of goods_fts: a name's words as they stand (letters and
// digits), each word's pieces as "~" and its characters (below), a code's
// three-byte pieces as "#" and six hex digits, and "#!" for codes LIKE
// reads otherwise than their bytes.
constexpr std::string_view kUnreadCodes = "#!";
constexpr char kPieceMark = '~';
constexpr char kPieceEnd = '.';

uint8_t lowerAscii(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

std::string piece(uint8_t a, uint8_t b, uint8_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "#";
  for (uint8_t x : {lowerAscii(a), lowerAscii(b), lowerAscii(c)}) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

// Whether LIKE reads the text as its bytes: valid UTF-8 holding neither
// U+FFFE nor U+FFFF, which it reads as U+FFFD (as it reads every broken
// sequence).
bool likeReadsBytes(std::string_view s) {
  return isValidUTF8(s) && s.find("\xEF\xBF\xBE") == std::string_view::npos &&
         s.find("\xEF\xBF\xBF") == std::string_view::npos;
}

// A code's pieces: its three-byte runs, and its last two bytes with a NUL
// after them. A part of two bytes then begins a piece wherever it occurs,
// so one prefix of the terms finds it; codes are many and long, and a
// piece for every two bytes would double what each goods write adds.
void codeTerms(std::string_view code, std::vector<std::string>& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(code.data());
  for (size_t i = 0; i + 3 <= code.size(); ++i) out.push_back(piece(p[i], p[i + 1], p[i + 2]));
  if (code.size() >= 2) out.push_back(piece(p[code.size() - 2], p[code.size() - 1], 0));
  if (!likeReadsBytes(code)) out.emplace_back(kUnreadCodes);
}

// At most kAskedPieces of the pieces, spread over the part, ANDed: a text
// holding the part holds every one of them, and a few rule out as much
// as all of a long part's and cost fewer lists to read.
constexpr size_t kAskedPieces = 4;
std::string allOf(std::vector<std::string> pieces) {
  if (pieces.size() > kAskedPieces) {
    std::vector<std::string> spread;
    for (size_t k = 0; k < kAskedPieces; ++k) spread.push_back(pieces[k * (pieces.size() - 1) / (kAskedPieces - 1)]);
    pieces = std::move(spread);
  }
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  std::string out;
  for (const std::string& t : pieces) out += (out.empty() ? "(\"" : " AND \"") + t + "\"";
  return out + ")";
}

// The distinct words of a name as the score folds it, in `buf`.
std::vector<std::string_view> nameWords(std::string_view name, std::string& buf) {
  const std::string_view t(buf.data(), fztext::fold(name, fztext::Fold::Norm, buf));
  std::vector<std::string_view> words;
  fztext::eachWord(t, [&](std::string_view w) {
    words.push_back(w);
    return true;
  });
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// Whether a word (valid UTF-8) holds a decimal digit.
bool hasDigit(std::string_view word) {
  for (size_t i = 0; i < word.size();) {
    if (fztext::isDigit(fztext::nextChar(word, i))) return true;
  }
  return false;
}

// The pieces of a name word with a digit (a model, a size, a code): its
// runs of three characters, and of two with a mark after them. A query
// word of two characters or more that occurs in the word then is one of
// them or has all its runs of three among them, so the pieces bound the
// goods holding such a word it occurs in however many catalogue words
// those are. Words without a digit are few in any catalogue and are asked
// one by one.
std::vector<size_t> charStarts(std::string_view word) {
  std::vector<size_t> at;
  for (size_t i = 0; i < word.size(); fztext::nextChar(word, i)) at.push_back(i);
  at.push_back(word.size());
  return at;
}

void wordPieces(std::string_view word, std::vector<std::string>& out) {
  const std::vector<size_t> at = charStarts(word);
  const size_t chars = at.size() - 1;
  for (size_t k = 0; k + 3 <= chars; ++k) {
    out.push_back(kPieceMark + std::string(word.substr(at[k], at[k + 3] - at[k])));
  }
  for (size_t k = 0; k + 2 <= chars; ++k) {
    out.push_back(kPieceMark + std::string(word.substr(at[k], at[k + 2] - at[k])) + kPieceEnd);
  }
}

// The goods holding a word with a digit that `word` occurs in, as a MATCH
// expression over the pieces; empty for a word of one character.
std::string piecesOf(std::string_view word) {
  const std::vector<size_t> at = charStarts(word);
  const size_t chars = at.size() - 1;
  // Letters, digits and the marks: nothing to escape between the quotes.
  if (chars < 2) return {};
  if (chars == 2) return allOf({kPieceMark + std::string(word) + kPieceEnd});
  std::vector<std::string> runs;
  for (size_t k = 0; k + 3 <= chars; ++k) {
    runs.push_back(kPieceMark + std::string(word.substr(at[k], at[k + 3] - at[k])));
  }
  return allOf(std::move(runs));
}

std::string indexVersion() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(v, text);
  // The first number is the index's own layout: change it with the terms.
  return std::string("3 unicode ") + text;
}

template <class Fn>
void guarded(sqlite3_context* ctx, Fn&& fn) {
  // No exception may unwind through SQLite's C frames.
  try {
    fn();
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (...) {
    sqlite3_result_error(ctx, "search index failed", -1);
  }
}

void wordsSql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  guarded(ctx, [&] {
    std::string buf;
    // Letters and digits need no escape in JSON.
    std::string out = "[";
    for (std::string_view w : nameWords(fzSqlText(argv[0]), buf)) {
      if (out.size() > 1) out += ',';
      out += '"';
      out += w;
      out += '"';
    }
    out += ']';
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
  });
}

void versionSql(sqlite3_context* ctx, int, sqlite3_value**) {
  guarded(ctx, [&] {
    static const std::string v = indexVersion();
    sqlite3_result_text(ctx, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  });
}

// ---- the tokenizer of goods_fts ----

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// The triggers hand each column over with its kind in front: "n" and a
// name, "c" and a barcode or an article (NULL stays NULL: no terms).
int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n, TokenFn token) {
  try {
    if (!text || n <= 0) return SQLITE_OK;
    // A term of a MATCH as the search wrote it.
    if (flags & FTS5_TOKENIZE_QUERY) return token(ctx, 0, text, n, 0, n);
    const std::string_view t(text, static_cast<size_t>(n));
    auto emit = [&](std::string_view term) {
      return token(ctx, 0, term.data(), static_cast<int>(term.size()), 0, 0);
    };
    if (t[0] == 'n') {
      std::string buf;
      std::vector<std::string> pieces;
      for (std::string_view w : nameWords(t.substr(1), buf)) {
        if (int rc = emit(w); rc != SQLITE_OK) return rc;
        if (hasDigit(w)) wordPieces(w, pieces);
      }
      std::sort(pieces.begin(), pieces.end());
      pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
      for (const std::string& p : pieces) {
        if (int rc = emit(p); rc != SQLITE_OK) return rc;
      }
    } else if (t[0] == 'c') {
      std::vector<std::string> terms;
      codeTerms(t.substr(1), terms);
      std::sort(terms.begin(), terms.end());
      terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
      for (const std::string& term : terms) {
        if (int rc = emit(term); rc != SQLITE_OK) return rc;
      }
    }
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
}

int createTokenizer(void*, const char**, int, Fts5Tokenizer** out) {
  static int stateless;
  *out = reinterpret_cast<Fts5Tokenizer*>(&stateless);
  return SQLITE_OK;
}

void deleteTokenizer(Fts5Tokenizer*) {}

fts5_api* fts5Of(sqlite3* conn) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    (void)sqlite3_step(st);
  }
  sqlite3_finalize(st);
  return api;
}

// ---- reading the index ----

// More catalogue words than this for one query word make a condition that
// costs more to evaluate than it leaves out.
constexpr size_t kMaxWordsOfAWord = 256;


// A MATCH expression: any of the terms (letters, digits, "#" and hex: no
// quote to escape).
std::string anyOf(const std::vector<std::string>& terms) {
  std::string out = "(";
  for (const std::string& t : terms) {
    if (out.size() > 1) out += " OR ";
    out += '"' + t + '"';
  }
  return out + ")";
}

std::string joined(const std::vector<std::string>& parts, const char* op) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += op;
    out += p;
  }
  return "(" + out + ")";
}

// The goods the expression selects, ascending; nullopt past `limit`.
Result<std::optional<std::vector<int64_t>>> matching(db::Execer& ex, const std::string& expr, size_t limit) {
  std::vector<int64_t> ids;
  TRY(ex.each("SELECT rowid FROM goods_fts WHERE goods_fts MATCH ? LIMIT ?",
              {expr, static_cast<int64_t>(limit) + 1}, [&](const db::Row& r) {
                ids.push_back(r.i(0));
                return true;
              }));
  if (ids.size() > limit) return std::optional<std::vector<int64_t>>();
  std::sort(ids.begin(), ids.end());
  return std::optional<std::vector<int64_t>>(std::move(ids));
}

std::vector<int64_t> united(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::vector<int64_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// ---- the code side: contains(barcode, article, part) ----

// The goods whose barcode or article may hold the part; nullopt when no
// bound is known or there are more than the limit.
Result<std::optional<std::vector<int64_t>>> codeCandidates(db::Execer& ex, std::string_view query,
                                                           const SearchLimits& limits) {
  // The part as contains() looks for it: NUL bytes left out.
  std::string part;
  for (char c : query) {
    if (c != '\0') part += c;
  }
  if (part.size() < 2 || !likeReadsBytes(part)) return std::optional<std::vector<int64_t>>();
  const auto* p = reinterpret_cast<const uint8_t*>(part.data());
  std::string expr;
  if (part.size() == 2) {
    // "#" and the two bytes' hex digits: every piece that begins with them.
    expr = "\"" + piece(p[0], p[1], 0).substr(0, 5) + "\"*";
  } else {
    std::vector<std::string> pieces;
    for (size_t i = 0; i + 3 <= part.size(); ++i) pieces.push_back(piece(p[i], p[i + 1], p[i + 2]));
    expr = allOf(std::move(pieces));
  }
  // LIKE finds some parts outside ASCII also in texts whose bytes differ.
  if (!std::all_of(part.begin(), part.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })) {
    expr = "(" + expr + " OR \"" + std::string(kUnreadCodes) + "\")";
  }
  return matching(ex, expr, limits.fetch);
}

// ---- the name side: fz(name, query) > 0 ----

struct NameSide {
  bool none = false;                        // no name can match
  std::string asked;                        // what the index is asked; empty: no bound
  std::optional<std::vector<int64_t>> ids;  // every goods item whose name may match
  std::string low;                          // every name that matches is not below it
  size_t atLeast = 0;                       // goods whose name matches, at least
};

// The catalogue's words, kept between searches while no goods item brings
// a word or a name below a word's bound (the triggers count such writes in
// goods_words_version). Words since gone only cost a look-up.
struct Vocabulary {
  int64_t id = 0, version = 0;
  struct Word {
    std::string text;
    uint64_t chars;
    bool digit;  // holds a digit: its goods hold its pieces
  };
  std::vector<Word> words;
};
// Read and replaced through atomic load and store only; a vocabulary is
// complete before it is stored and never changed after.
std::atomic<std::shared_ptr<const Vocabulary>> gVocabulary;

Result<std::shared_ptr<const Vocabulary>> vocabulary(db::Execer& ex) {
  auto row = TRY(ex.queryRow("SELECT id, v FROM goods_words_version"));
  if (!row) return std::shared_ptr<const Vocabulary>();
  std::shared_ptr<const Vocabulary> cached = gVocabulary.load(std::memory_order_acquire);
  if (cached && cached->id == row->i(0) && cached->version == row->i(1)) return cached;
  auto fresh = std::make_shared<Vocabulary>();
  fresh->id = row->i(0);
  fresh->version = row->i(1);
  TRY(ex.each("SELECT word FROM goods_words", {}, [&](const db::Row& r) {
    const std::string_view w = r.text(0);
    fresh->words.push_back({std::string(w), FzWords::chars(w), hasDigit(w)});
    return true;
  }));
  gVocabulary.store(fresh, std::memory_order_release);
  return std::shared_ptr<const Vocabulary>(std::move(fresh));
}

Result<NameSide> nameCandidates(db::Execer& ex, std::string_view query, const SearchLimits& limits) {
  NameSide side;
  FzWords words(query);
  if (words.tooMany()) return side;
  if (words.variants().empty()) {
    side.none = true;
    return side;
  }
  auto vocab = TRY(vocabulary(ex));
  if (!vocab) return side;
  // One condition per query word: one of the catalogue's words it matches,
  // or, for a word of two characters or more that matches only where it
  // occurs, the pieces of the catalogue's words with a digit it occurs in
  // and the words without one it occurs in.
  struct Word {
    std::string pieces;           // empty: the word is not pieced
    std::vector<size_t> matched;  // in the vocabulary; a pieced word's only without a digit
    bool tooMany = false;
    size_t digitWords = 0;  // a pieced word's catalogue words with a digit
    std::vector<size_t> fewDigitWords;  // the first kSearchFewWords of them
    std::vector<std::string> terms;
    size_t n = 0;  // goods holding them, counted once per word
    bool any = false;
    std::string low;
    std::string asked;  // what the index is asked for the word; empty: nothing
    size_t most = 0;    // the goods of the one of its catalogue words held by most
  };
  std::vector<Word> found(words.size());
  for (size_t k = 0; k < found.size(); ++k) {
    if (!words.mayMiss(k)) found[k].pieces = piecesOf(words.text(k));
  }
  for (size_t i = 0; i < vocab->words.size(); ++i) {
    uint64_t m = words.matches(vocab->words[i].text, vocab->words[i].chars);
    if (!m) continue;
    for (; m; m &= m - 1) {
      Word& w = found[static_cast<size_t>(__builtin_ctzll(m))];
      if (!w.pieces.empty() && vocab->words[i].digit) {
        if (++w.digitWords <= kSearchFewWords) w.fewDigitWords.push_back(i);
      } else if (w.matched.size() < kMaxWordsOfAWord) {
        w.matched.push_back(i);
      } else {
        w.tooMany = true;
      }
    }
  }
  // A few catalogue words are asked themselves, as exact as their pieces and
  // fewer lists to read.
  for (Word& w : found) {
    if (w.digitWords == 0 || w.digitWords > std::min(limits.few, kSearchFewWords) || w.tooMany) continue;
    if (w.matched.size() + w.fewDigitWords.size() > kMaxWordsOfAWord) continue;
    w.matched.insert(w.matched.end(), w.fewDigitWords.begin(), w.fewDigitWords.end());
    w.digitWords = 0;
  }
  // The goods each matched word has now, and a bound of their names.
  std::string list = "[";
  size_t listed = 0;
  for (const Word& w : found) {
    if (w.tooMany) continue;
    for (size_t i : w.matched) {
      list += (listed++ ? ",\"" : "\"") + vocab->words[i].text + "\"";
    }
    // Asked by their pieces, these only tell how many goods there are at least.
    if (w.digitWords == 0) continue;
    for (size_t i : w.fewDigitWords) {
      list += (listed++ ? ",\"" : "\"") + vocab->words[i].text + "\"";
    }
  }
  list += "]";
  struct Held {
    size_t n;
    std::string low;
  };
  std::map<std::string, Held, std::less<>> held;
  if (listed > 0) {
    TRY(ex.each("SELECT word, n, low FROM goods_words WHERE word IN (SELECT value FROM json_each(?))", {list},
                [&](const db::Row& r) {
                  // A blob (a name stored as one) sorts after every text:
                  // read as a text it is still below every name it stands for.
                  held[std::string(r.text(0))] = {static_cast<size_t>(std::max<int64_t>(0, r.i(1))),
                                                  std::string(r.text(2))};
                  return true;
                }));
  }
  for (Word& w : found) {
    if (w.tooMany) {
      // Matched everywhere: no bound, left to the list's own condition.
      w.any = true;
      w.n = SIZE_MAX;
      continue;
    }
    for (size_t i : w.matched) {
      auto it = held.find(vocab->words[i].text);
      if (it == held.end()) continue;  // no goods hold it any more
      if (!w.any || it->second.low < w.low) w.low = it->second.low;
      w.any = true;
      w.n += it->second.n;
      w.most = std::max(w.most, it->second.n);
      w.terms.push_back(vocab->words[i].text);
    }
    if (w.digitWords > 0) {
      for (size_t i : w.fewDigitWords) {
        if (auto it = held.find(vocab->words[i].text); it != held.end()) w.most = std::max(w.most, it->second.n);
      }
    }
    // Past what is worth asking the word is left out of the question.
    if (w.n > limits.read) continue;
    if (w.digitWords > 0) {
      // The pieces' goods have names of any kind: no bound of the names.
      w.any = true;
      w.low.clear();
      w.asked = w.terms.empty() ? w.pieces : "(" + anyOf(w.terms) + " OR " + w.pieces + ")";
    } else if (!w.terms.empty()) {
      w.asked = anyOf(w.terms);
    }
  }

  // Each possible variant's words that are asked of the index, ascending.
  std::vector<std::vector<size_t>> asked;
  bool bounded = true, first = true;
  for (const auto& variant : words.variants()) {
    std::vector<size_t> clauses;
    std::string low;
    bool possible = true;
    for (size_t k : variant) {
      const Word& w = found[k];
      if (!w.any) {
        possible = false;
        break;
      }
      if (w.low > low) low = w.low;
      if (!w.asked.empty()) clauses.push_back(k);
    }
    if (!possible) continue;
    // A variant of one word selects at least the goods of each word it matches.
    if (variant.size() == 1) side.atLeast = std::max(side.atLeast, found[variant[0]].most);
    if (first || low < side.low) side.low = low;
    first = false;
    if (clauses.empty()) bounded = false;
    std::sort(clauses.begin(), clauses.end());
    asked.push_back(std::move(clauses));
  }
  if (asked.empty()) {
    side.none = true;
    return side;
  }
  if (!bounded) return side;
  // A variant asking for every word another asks for adds no goods to it
  // (the layouts often share a code's digits): its lists are not read twice.
  std::vector<std::string> variants;
  for (size_t i = 0; i < asked.size(); ++i) {
    bool covered = false;
    for (size_t j = 0; j < asked.size() && !covered; ++j) {
      covered = j != i && (asked[i] != asked[j] || j < i) &&
                std::includes(asked[i].begin(), asked[i].end(), asked[j].begin(), asked[j].end());
    }
    if (covered) continue;
    std::vector<std::string> clauses;
    for (size_t k : asked[i]) clauses.push_back(found[k].asked);
    variants.push_back(joined(clauses, " AND "));
  }
  side.asked = joined(variants, " OR ");
  return side;
}

}  // namespace

std::string_view fzSqlText(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
    }
    default:
      return {};
  }
}

Result<GoodsSearchBound> goodsSearchBound(db::Execer& ex, std::string_view query, const SearchLimits& asked) {
  GoodsSearchBound scan;
  if (query.size() > kSearchQueryBytes) return scan;
  // The shop's goods at most: the scan reads no more.
  const auto goods = static_cast<size_t>(TRY(ex.scalar("SELECT coalesce(max(id), 0) FROM goods")));
  if (goods <= asked.scanGoods) return scan;
  auto whole = ex.scalar(kIndexWhole);
  // A file opened without the index's functions has none.
  if (!whole || *whole != 1) return scan;
  SearchLimits limits = asked;
  limits.fetch = std::min(asked.fetch, std::max(kSearchFetchFloor, goods / kSearchFetchShare));

  // The words first: when they alone show the candidates too many to fetch,
  // neither list is read.
  NameSide names = TRY(nameCandidates(ex, query, limits));
  const bool many = !names.none && goods <= names.atLeast * asked.fetchRows;
  auto codes = TRY(codeCandidates(ex, query, limits));
  if (!codes) return scan;
  if (!many && !names.asked.empty()) names.ids = TRY(matching(ex, names.asked, limits.fetch));

  GoodsSearchBound b;
  // Candidates so many that fetching them costs more than testing every
  // name. Enough to fill the list: the names from the bound on, as many as
  // fetching them costs, often fill it (a word's goods are near each other
  // in name order), and only when they do not are they fetched.
  auto fetched = [&](std::vector<int64_t> ids) {
    const size_t cost = ids.size() * asked.fetchRows;
    if (goods <= cost) return scan;
    b.kind = GoodsSearchBound::Kind::Ids;
    b.ids = std::move(ids);
    if (b.ids.size() >= static_cast<size_t>(kGoodsListLimit)) {
      b.walk = cost;
      b.low = names.none ? std::string() : names.low;
      b.codes = *codes;
    }
    return b;
  };
  if (names.none) return fetched(std::move(*codes));
  if (names.ids) {
    std::vector<int64_t> all = united(*names.ids, *codes);
    if (all.size() <= limits.fetch) return fetched(std::move(all));
  }
  b.kind = GoodsSearchBound::Kind::Range;
  b.ids = std::move(*codes);
  b.low = std::move(names.low);
  return b;
}

namespace {

// While the index is held: each goods item written, once, with what the
// index holds for it (`indexed`, its name and codes then) or that it holds
// nothing (an item new to the catalogue). The first write of an item notes
// it, so what is noted is what the index held at the hold. The notes test
// for the item rather than rely on a conflict clause, which the writing
// statement's own (INSERT OR REPLACE) would override.
constexpr const char* kHold[] = {
    "CREATE TEMP TABLE goods_held (id INTEGER PRIMARY KEY, indexed INTEGER NOT NULL, name, barcode, article)",
    "CREATE TEMP TRIGGER goods_held_insert AFTER INSERT ON main.goods BEGIN "
    "INSERT INTO goods_held(id, indexed) SELECT NEW.id, 0 "
    "WHERE NOT EXISTS (SELECT 1 FROM goods_held WHERE id = NEW.id); END",
    "CREATE TEMP TRIGGER goods_held_update AFTER UPDATE OF id, name, barcode, article ON main.goods "
    "WHEN OLD.id IS NOT NEW.id OR OLD.name IS NOT NEW.name OR OLD.barcode IS NOT NEW.barcode "
    "OR OLD.article IS NOT NEW.article BEGIN "
    "INSERT INTO goods_held SELECT OLD.id, 1, OLD.name, OLD.barcode, OLD.article "
    "WHERE NOT EXISTS (SELECT 1 FROM goods_held WHERE id = OLD.id); "
    "INSERT INTO goods_held(id, indexed) SELECT NEW.id, 0 "
    "WHERE NOT EXISTS (SELECT 1 FROM goods_held WHERE id = NEW.id); END",
    "CREATE TEMP TRIGGER goods_held_delete AFTER DELETE ON main.goods BEGIN "
    "INSERT INTO goods_held SELECT OLD.id, 1, OLD.name, OLD.barcode, OLD.article "
    "WHERE NOT EXISTS (SELECT 1 FROM goods_held WHERE id = OLD.id); END",
};
constexpr const char* kUnhold[] = {
    "DROP TRIGGER temp.goods_held_insert",
    "DROP TRIGGER temp.goods_held_update",
    "DROP TRIGGER temp.goods_held_delete",
};

// The noted goods taken out of the index as it held them and put back as
// they are, as the triggers would have done one by one: the words' counts
// change by what the names brought and gave back, their bounds go down to
// the least new name, and the search's words are read again if a name
// brought a word or went below a bound. The noted goods lead every join:
// the catalogue's statistics would have the planner read all of it.
constexpr const char* kCatchUp[] = {
    "CREATE TEMP TABLE goods_held_words (word TEXT PRIMARY KEY, n INTEGER NOT NULL, low) WITHOUT ROWID",
    "INSERT INTO goods_held_words(word, n, low) SELECT word, sum(n), min(low) FROM ("
    "SELECT j.value AS word, 1 AS n, g.name AS low FROM goods_held h CROSS JOIN main.goods g ON g.id = h.id, "
    "json_each(fz_words(g.name)) j "
    "UNION ALL SELECT j.value, -1, NULL FROM goods_held h, json_each(fz_words(h.name)) j WHERE h.indexed"
    ") GROUP BY word",
    "UPDATE goods_words_version SET v = v + 1 WHERE EXISTS (SELECT 1 FROM goods_held_words d "
    "LEFT JOIN goods_words w ON w.word = d.word WHERE d.low IS NOT NULL AND (w.word IS NULL OR w.low > d.low))",
    "UPDATE goods_words SET n = n + (SELECT d.n FROM goods_held_words d WHERE d.word = goods_words.word), "
    "low = min(low, coalesce((SELECT d.low FROM goods_held_words d WHERE d.word = goods_words.word), low)) "
    "WHERE word IN (SELECT word FROM goods_held_words)",
    "INSERT INTO goods_words(word, n, low) SELECT word, n, low FROM goods_held_words d WHERE n > 0 "
    "AND NOT EXISTS (SELECT 1 FROM goods_words w WHERE w.word = d.word)",
    "DELETE FROM goods_words WHERE n <= 0 AND word IN (SELECT word FROM goods_held_words)",
    "INSERT INTO goods_fts(goods_fts, rowid, name, barcode, article) "
    "SELECT 'delete', id, 'n' || name, 'c' || barcode, 'c' || article FROM goods_held WHERE indexed",
    "INSERT INTO goods_fts(rowid, name, barcode, article) "
    "SELECT g.id, 'n' || g.name, 'c' || g.barcode, 'c' || g.article FROM goods_held h CROSS JOIN main.goods g "
    "ON g.id = h.id",
    "DROP TABLE temp.goods_held_words",
};

}  // namespace

Result<bool> holdSearchIndexFor(db::Execer& tx, size_t rows) {
  // An index not whole is made anew at the next start; its triggers, if
  // any, stay as they are until then.
  if (rows < kSearchBulkRows || TRY(tx.scalar(kIndexWhole)) != 1) return false;
  TRY(db::dropSearchTriggers(tx));
  for (const char* sql : kHold) TRY(tx.exec(sql));
  return true;
}

Status releaseSearchIndex(db::Execer& tx) {
  for (const char* sql : kUnhold) TRY(tx.exec(sql));
  const int64_t held = TRY(tx.scalar("SELECT count(*) FROM goods_held"));
  // The largest id stands for the catalogue's size without reading it.
  const int64_t goods = TRY(tx.scalar("SELECT coalesce(max(id), 0) FROM goods"));
  if (static_cast<size_t>(held) >= static_cast<size_t>(goods) / kSearchRebuildShare) {
    TRY(tx.exec("DROP TABLE temp.goods_held"));
    return db::rebuildSearchIndex(tx);
  }
  for (const char* sql : kCatchUp) TRY(tx.exec(sql));
  TRY(tx.exec("DROP TABLE temp.goods_held"));
  return db::restoreSearchTriggers(tx);
}

Status inOneSnapshot(db::DB& db, const std::function<Status()>& fn) {
  // SQLite holds a connection's read transaction while one of its
  // statements runs, and the handle runs reads nested in each() on the same
  // reader: everything fn reads sees the commit this statement saw.
  std::optional<Status> inner;
  TRY(db.each("SELECT 1 FROM sqlite_master LIMIT 1", {}, [&](const db::Row&) {
    inner = fn();
    return false;
  }));
  return inner ? std::move(*inner) : fn();
}

void registerSearchIndex(sqlite3* conn) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  for (const Fn& f : {Fn{"fz_words", 1, wordsSql}, Fn{"fz_index_version", 0, versionSql}}) {
    const int rc = sqlite3_create_function_v2(conn, f.name, f.args, kFlags, nullptr, f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) logLine(f.name, sqlite3_errstr(rc));
  }
  static fts5_tokenizer tokenizer = {createTokenizer, deleteTokenizer, tokenize};
  fts5_api* api = fts5Of(conn);
  const int rc = api ? api->xCreateTokenizer(api, "fz", nullptr, &tokenizer, nullptr) : SQLITE_ERROR;
  if (rc != SQLITE_OK) logLine("fz tokenizer", sqlite3_errstr(rc));
}
