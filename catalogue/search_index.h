// The goods index of the search: the words of every goods name, as the
// fuzzy score folds them, with how many goods hold each (goods_words), and
// a full-text table (goods_fts, SQLite's FTS5 with our own tokenizer) of
// the goods holding each word, each run of two and of three characters of
// a word with a digit (a model, a size, a code), and each run of three
// bytes of a barcode or article and its last two. Triggers on goods keep both
// (core/schema.cc), so a search that finds little reads a few lists
// instead of testing every name.
//
// The index only ever narrows what the list's own condition then tests in
// full, so it never changes what is found: every goods item the condition
// selects is in what the index gives.
//   - A name scores above 0 exactly when, for some layout variant of the
//     query, each of its words matches a word of the name (search.h,
//     FzWords); the words are looked up in goods_words, not in the names.
//     A query word of two or three characters, or with a digit, matches
//     only a word it occurs in, so the words with a digit it occurs in are
//     held by goods holding its runs (the word's pieces), however many.
//   - contains(barcode, article, part) finds the part only where the
//     texts hold its bytes, ASCII letters in either case, except in texts
//     that LIKE reads otherwise than their bytes (broken UTF-8), which are
//     listed apart.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"

// A search with more candidates than it may fetch reads the names in order
// from the least its words allow instead of fetching each candidate. It
// may fetch a kSearchFetchShare-th of the catalogue, at least
// kSearchFetchFloor and at most kSearchFetchLimit goods: a fetch costs
// several times a step of the read in order, which costs at most one step
// per goods item of the shop.
inline constexpr size_t kSearchFetchLimit = 20000;
inline constexpr size_t kSearchFetchFloor = 2000;
inline constexpr size_t kSearchFetchShare = 50;
// A query word whose catalogue words are held by more goods than this is
// left out of what the index is asked (the list's own condition tests it).
inline constexpr size_t kSearchReadLimit = 200000;
// A longer query is searched without the index.
inline constexpr size_t kSearchQueryBytes = 256;
// A query word that matches a catalogue word only where it occurs in it (of
// at most three characters, or with a digit) is asked of the index by the
// pieces of the catalogue's words with a digit, unless it occurs in no more
// than kSearchFewWords of them, which are then asked themselves.
inline constexpr size_t kSearchFewWords = 16;
// The scan tests every name of the shop (at worst) and the index reads its
// lists and fetches each candidate by id; whichever costs less runs, in
// units of one name tested. Reading the index alone costs about as much as
// testing kSearchScanGoods names, so a shop of no more goods is scanned
// without reading it; a candidate fetched costs about kSearchFetchRows names
// (a seek, the row read twice, its place in the name order), so a shop of
// no more goods than that many times its candidates is scanned too.
inline constexpr size_t kSearchScanGoods = 3000;
inline constexpr size_t kSearchFetchRows = 10;

// Which goods the goods list's search of `query` (fz on the name or
// contains on barcode and article, the query bound to both) can select.
struct GoodsSearchBound {
  enum class Kind {
    Scan,   // no bound: every goods item of the shop is tested
    Ids,    // only goods among `ids`
    Range,  // by name only goods whose name is not below `low`, by code only goods among `ids`
  };
  Kind kind = Kind::Scan;
  std::vector<int64_t> ids;  // ascending
  std::string low;
  // Ids enough to fill the list: first read at most `walk` names in order
  // from `low` (every name that matches is not below it) with the goods
  // among `codes` (every goods item whose codes may match); when that fills
  // the list it is the list, and the ids are not fetched. 0: no walk.
  size_t walk = 0;
  std::vector<int64_t> codes;  // ascending
};

// The limits a search is held to; tests make them small, as a large shop
// meets them, and the scan's costs 0 to read the index at any size.
struct SearchLimits {
  size_t fetch = kSearchFetchLimit;
  size_t read = kSearchReadLimit;
  size_t few = kSearchFewWords;
  size_t scanGoods = kSearchScanGoods;
  size_t fetchRows = kSearchFetchRows;
};

// Reads the index on `ex` (the caller keeps this and the list's own
// statement in one snapshot). An index that is not there, or not whole,
// gives Scan, and so does a shop the scan costs less in.
Result<GoodsSearchBound> goodsSearchBound(db::Execer& ex, std::string_view query, const SearchLimits& limits = {});

// Runs `fn` with every read it makes on `db` in one snapshot: the goods it
// reads in the index are the goods it then lists.
Status inOneSnapshot(db::DB& db, const std::function<Status()>& fn);

// The text fz reads from an SQL value: a text or a blob as it stands,
// anything else as empty.
std::string_view fzSqlText(sqlite3_value* v);

// A bulk write (an import) of at least kSearchBulkRows goods rows holds the
// index inside `tx` instead of keeping it row by row: the index's triggers
// make way for ones that only note which goods change and what the index
// holds for them, and releaseSearchIndex(tx) then brings the index up to
// date in one pass before the commit: the goods noted, or the whole index
// anew when they are a kSearchRebuildShare-th of the catalogue or more. Its
// cost follows the rows written, not the catalogue. A rollback undoes the
// hold with the rest. A smaller write keeps the triggers, and an index not
// whole is left for the next start to make (false).
inline constexpr size_t kSearchBulkRows = 2000;
inline constexpr size_t kSearchRebuildShare = 4;
Result<bool> holdSearchIndexFor(db::Execer& tx, size_t rows);
Status releaseSearchIndex(db::Execer& tx);

// Registers on one connection what the index's triggers call: fz_words(name),
// the JSON array of a name's words; the FTS5 tokenizer "fz" of goods_fts;
// and fz_index_version(), which changes whenever what they give for some
// text would.
void registerSearchIndex(sqlite3* conn);
