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
// arguments) and "contains" (deterministic, UTF-8). Call once before the
// database is opened.
//
// contains(text, …, part) is 1 when one of the texts holds the part as
// `text LIKE '%part%' ESCAPE '\'` finds it with the part escaped by
// db::containsPattern (ASCII letters in either case), else 0; NULL texts
// hold nothing, and blobs hold what LIKE finds in them. The same test at a
// fraction of LIKE's cost per row.
void registerSearch();

// For tests and the benchmark: how many times a query was prepared (cache
// misses) since the program started.
long fzPrepCount();
