// The counterparties a name search can find, from the words of their names
// (person_words and person_vocabulary, kept by the counterparties'
// triggers, core/schema.cc), so that a search scores only those instead of
// every counterparty of the shop.
//
// The bound only narrows what the search's own condition then tests in
// full: a name scores above 0 exactly when, for some layout variant of the
// query, each of its words matches a word of the name (catalogue/search.h,
// FzWords), and those words are looked up in person_vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

// A search whose names may match more counterparties than this scores
// every counterparty instead.
inline constexpr size_t kPersonSearchCandidates = 50000;

// The counterparties (of any shop) whose short and full name,
// `short_name || ' ' || coalesce(full_name, '')`, may score above 0 for
// `query`, ascending; none when no bound is known (the index is not whole,
// or it would hold more than kPersonSearchCandidates).
Result<std::optional<std::vector<int64_t>>> personNameCandidates(db::Execer& ex, std::string_view query);

// A search whose names may match so many counterparties that as many names
// read in order would hold twice the `rows` it shows, were the candidates
// all matches, first reads the shop's names in order, at most
// kPersonWalkShare times as many as the candidates: the best score (the
// whole query in the name) is often held by enough of them, and those are
// then the answer. Fewer candidates are scored at once.
inline constexpr size_t kPersonWalkShare = 2;

// Where such a read stops: the shop's short name kPersonWalkShare times
// `candidates` names on in name order, or none when the shop has no more
// names (the read goes to the end). Not possible (false) when the read does
// not pay, or that name is no text, which a bound would read otherwise.
struct PersonWalk {
  bool possible = false;
  std::optional<std::string> last;
};
Result<PersonWalk> personWalk(db::Execer& ex, int64_t tenantID, size_t candidates, size_t rows);

// The counterparties of the shop whose phone, or passport number, LIKE may
// find a part in although it is more than the digits and marks such numbers
// are written with; and whether `part` can be found in such plain numbers
// at all.
Result<std::vector<int64_t>> personsWithOddNumbers(db::Execer& ex, int64_t tenantID, bool passports);
bool partOfPlainPhone(std::string_view part);
bool partOfPlainPassport(std::string_view part);
