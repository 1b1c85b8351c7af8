/*
 * Resolves typed text to one counterparty among the field's suggestions. It reads their short and
 * full names in one query and compares each, folded by comparable(), with the folded text. The
 * single exact match wins; failing that, a lone offered person is taken; any other outcome is
 * marked Several.
 */
#include "catalogue/typed_person.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace {

// The name as it is compared: lower case, blanks trimmed and each run of
// them one space.
std::string comparable(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : lowerCased(trimSpace(s))) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    // A space is added only before a later non-blank character, so no leading or trailing space is
    // written.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

Result<TypedPerson> typedPerson(db::Execer& ex, std::string_view text, const std::vector<PersonChoice>& offered) {
  TypedPerson out{.Text = std::string(trimSpace(text))};
  // With empty text or nothing offered, the result has neither an ID nor Several.
  if (out.Text.empty() || offered.empty()) return out;
  std::vector<int64_t> ids;
  for (const PersonChoice& p : offered) ids.push_back(p.ID);
  const std::string wanted = comparable(out.Text);
  const PersonChoice* exact = nullptr;
  int exactCount = 0;
  // The ids are bound as one JSON array expanded by json_each, so the statement is the same for
  // any number of ids.
  TRY(ex.each("SELECT id, short_name, coalesce(full_name, '') FROM persons WHERE id IN "
              "(SELECT value FROM json_each(?))",
              {nlohmann::json(ids).dump()}, [&](const db::Row& r) {
                if (comparable(r.text(1)) != wanted && comparable(r.text(2)) != wanted) return true;
                ++exactCount;
                for (const PersonChoice& p : offered) {
                  // Points at the offered entry, so Name comes from the suggestion, not the row.
                  if (p.ID == r.i(0)) exact = &p;
                }
                return true;
              }));
  // For example, two rows of the same name give exactCount 2 and so Several.
  const PersonChoice* one = exactCount == 1 ? exact : exactCount == 0 && offered.size() == 1 ? &offered[0] : nullptr;
  if (one) {
    out.ID = one->ID;
    out.Name = one->Name;
  } else {
    out.Several = true;
  }
  return out;
}
