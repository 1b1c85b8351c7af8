// Fuzzy search: one score from 0 (no match) to 4 (best) of a name against
// what a user typed. Forgives word order, the wrong keyboard layout
// (Russian typed on Latin keys and back) and one or two typos in longer words.
//
//   4  the whole normalised query occurs in the text
//   3  every query word occurs in the text, in any order
//   2  every word of one of the two layout variants occurs
//   1  every word of some variant occurs or is a near miss
//   0  none of these
//
// Lists search with `fz(column, ?) > 0` in SQL, binding the user's text
// (trimmed at most, never lowered) as the second argument.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct Goods;

// The score of one text against one query. Thread-safe; the query is
// prepared once and kept in a one-entry cache.
int fzScore(std::string_view text, std::string_view query);

// The same as fzScore; the name the SQL function has.
inline int fz(std::string_view text, std::string_view query) { return fzScore(text, query); }

// Lower case by the Unicode rules, then "ё" as "е".
std::string fzNorm(std::string_view text);
// Lower case by the Unicode rules, one character to one character. Bytes that
// are not UTF-8 read as U+FFFD.
std::string lowerText(std::string_view text);

// Reorders goods in place by the score of their names, highest first, stably.
// An item the SQL selected by barcode or article (name score 0) counts as 4.
// An empty query leaves the list as it is.
void fzSortGoods(std::vector<Goods>& goods, std::string_view query);

// Adds the connection hook that registers the SQL functions "fz" (two
// arguments) and "contains" (deterministic, UTF-8), and what the goods
// index's triggers call (search_index.h). Call once before the database is
// opened.
//
// contains(text, …, part) is 1 when one of the texts holds the part as
// `text LIKE '%part%' ESCAPE '\'` finds it with the part escaped by
// db::containsPattern (ASCII letters in either case), else 0; NULL texts
// hold nothing, and blobs hold what LIKE finds in them. The same test at a
// fraction of LIKE's cost per row.
void registerSearch();

// The words of one query, for looking a catalogue's words up once instead
// of scoring every name (the goods index, catalogue/search_index.h). A text
// scores above 0 exactly when the query has words and, for some variant,
// each of the variant's words matches some word of the text: occurs in it,
// or (a word that may miss) is within its allowed edits of a prefix of it.
class FzWords {
 public:
  // More distinct words than a mask holds: the query is not split up.
  static constexpr size_t kMaxWords = 64;

  explicit FzWords(std::string_view query);
  ~FzWords();
  FzWords(const FzWords&) = delete;
  FzWords& operator=(const FzWords&) = delete;

  // Whether the query has more distinct words than kMaxWords.
  bool tooMany() const;
  // The distinct words of every variant together, each once.
  size_t size() const;
  // Each variant with words, as the indexes of its words; empty when no
  // text can score above 0.
  const std::vector<std::vector<size_t>>& variants() const;
  // Bit k is set when word k matches the text word (valid UTF-8 as the
  // score folds it: lowered, "ё" as "е", letters and digits only) whose
  // characters are `chars`.
  uint64_t matches(std::string_view textWord, uint64_t chars) const;
  // The character bits of a text word, as matches() takes them.
  static uint64_t chars(std::string_view textWord);
  // Word k as the score folds it (letters and digits, valid UTF-8), and
  // whether it may also match as a near miss; one that may not matches a
  // text word only by occurring in it.
  std::string_view text(size_t k) const;
  bool mayMiss(size_t k) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// For tests and the benchmark: how many times a query was prepared (cache
// misses) since the program started.
long fzPrepCount();
