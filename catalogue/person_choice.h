// The choice of a counterparty through a search field with suggestions
// (the journal's and the sales report's supplier and buyer): what the field
// offers as the user types, and the name it shows for the one chosen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/db.h"
#include "core/result.h"

// The most suggestions a field offers at once.
inline constexpr int64_t kPersonSuggestions = 20;

struct PersonChoice {
  int64_t ID = 0;
  std::string Name;  // the short name
};

// The shop's counterparties whose names match `q` as the counterparty list's
// search matches them, best first, then by short name, at most
// kPersonSuggestions; `also` is a further condition on p (fixed SQL text)
// with its arguments. An empty `q` offers nothing.
Result<std::vector<PersonChoice>> personSuggestions(db::Execer& ex, int64_t tenantID, std::string_view q,
                                                    std::string_view also, std::vector<db::Arg> alsoArgs);

// The short name of the shop's counterparty `id`; none for another shop's,
// a missing one or an id of 0.
std::optional<std::string> personName(db::Execer& ex, int64_t tenantID, int64_t id);

// The suggestions as the field's script reads them: [{"id": …, "name": …}];
// a failed search is logged under `op` and offers nothing.
void writeSuggestions(Res& res, std::string_view op, const Result<std::vector<PersonChoice>>& found);
