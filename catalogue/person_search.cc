#include "catalogue/person_search.h"

#include <algorithm>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "catalogue/search.h"

namespace {

// The parts that must stand together, folded by the tables the functions
// fold by now.
constexpr const char* kWhole =
    "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('person_words', 'person_vocabulary', "
    "'person_words_insert', 'person_words_delete', 'person_words_update')) = 5 "
    "AND (SELECT value FROM settings WHERE tenant_id = 0 AND key = 'person_index') IS fz_index_version()";

// What plain numbers are written with: digits, blanks and the phone mask's
// marks; the indexes persons_odd_phone and persons_odd_passport hold the
// others.
constexpr std::string_view kPhoneMarks = "0123456789 ()+-";
constexpr std::string_view kPassportMarks = "0123456789 ";

// Whether LIKE '%part%' can find the part in a text made of `marks` only:
// each character of the part that is no wildcard must be one of them.
bool partOf(std::string_view part, std::string_view marks) {
  return std::all_of(part.begin(), part.end(),
                     [&](char c) { return c == '%' || c == '_' || marks.find(c) != std::string_view::npos; });
}

std::vector<int64_t> idsOf(db::Execer& ex, const std::vector<std::string>& words, Status& st) {
  std::vector<int64_t> ids;
  st = ex.each("SELECT person_id FROM person_words WHERE word IN (SELECT value FROM json_each(?))",
               {nlohmann::json(words).dump()}, [&](const db::Row& r) {
                 ids.push_back(r.i(0));
                 return ids.size() <= kPersonSearchCandidates;
               });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

Result<std::optional<std::vector<int64_t>>> personNameCandidates(db::Execer& ex, std::string_view query) {
  using Bound = std::optional<std::vector<int64_t>>;
  // A handle without the search's functions has no index to read.
  auto whole = ex.scalar(kWhole);
  if (!whole || *whole != 1) return Bound();
  FzWords words(query);
  if (words.tooMany()) return Bound();
  if (words.variants().empty()) return Bound(std::vector<int64_t>{});

  // The names' words each query word matches.
  std::vector<std::vector<std::string>> matched(words.size());
  TRY(ex.each("SELECT word FROM person_vocabulary WHERE n > 0", {}, [&](const db::Row& r) {
    const std::string_view w = r.text(0);
    for (uint64_t m = words.matches(w, FzWords::chars(w)); m; m &= m - 1) {
      matched[static_cast<size_t>(__builtin_ctzll(m))].emplace_back(w);
    }
    return true;
  }));
  // Who holds them, once per query word.
  std::vector<std::optional<std::vector<int64_t>>> holders(words.size());
  std::vector<int64_t> out;
  for (const auto& variant : words.variants()) {
    std::optional<std::vector<int64_t>> all;
    for (size_t k : variant) {
      if (!holders[k]) {
        Status st;
        holders[k] = idsOf(ex, matched[k], st);
        TRY(std::move(st));
        if (holders[k]->size() > kPersonSearchCandidates) return Bound();
      }
      if (!all) {
        all = *holders[k];
      } else {
        std::vector<int64_t> both;
        std::set_intersection(all->begin(), all->end(), holders[k]->begin(), holders[k]->end(),
                              std::back_inserter(both));
        all = std::move(both);
      }
      if (all->empty()) break;
    }
    if (!all) continue;
    std::vector<int64_t> united;
    std::set_union(out.begin(), out.end(), all->begin(), all->end(), std::back_inserter(united));
    out = std::move(united);
    if (out.size() > kPersonSearchCandidates) return Bound();
  }
  return Bound(std::move(out));
}

Result<PersonWalk> personWalk(db::Execer& ex, int64_t tenantID, size_t candidates, size_t rows) {
  PersonWalk w;
  // The largest id stands for the number of counterparties without reading them.
  const int64_t largest = TRY(ex.scalar("SELECT coalesce(max(id), 0) FROM persons"));
  const auto persons = static_cast<size_t>(std::max<int64_t>(0, largest));
  if (candidates < rows || candidates * candidates < 2 * rows * persons) return w;
  const size_t names = candidates * kPersonWalkShare;
  auto row = TRY(ex.queryRow("SELECT short_name, typeof(short_name) = 'text' FROM persons WHERE tenant_id = ? "
                             "ORDER BY short_name LIMIT 1 OFFSET ?",
                             {tenantID, static_cast<int64_t>(names - 1)}));
  if (row && row->i(1) != 1) return w;
  w.possible = true;
  if (row) w.last = row->s(0);
  return w;
}

Result<std::vector<int64_t>> personsWithOddNumbers(db::Execer& ex, int64_t tenantID, bool passports) {
  std::vector<int64_t> ids;
  auto collect = [&](const db::Row& r) {
    ids.push_back(r.i(0));
    return true;
  };
  TRY(ex.each("SELECT id FROM persons WHERE tenant_id = ? AND phone GLOB '*[^0-9 ()+-]*'", {tenantID}, collect));
  if (passports) {
    TRY(ex.each("SELECT id FROM persons WHERE tenant_id = ? AND passport_number GLOB '*[^0-9 ]*'", {tenantID},
                collect));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool partOfPlainPhone(std::string_view part) { return partOf(part, kPhoneMarks); }
bool partOfPlainPassport(std::string_view part) { return partOf(part, kPassportMarks); }
