// A counterparty's choice field sent with typed text but no pick (the
// journal's and the sales report's supplier and buyer): the text chooses
// the one counterparty it names, or nobody, and the page then says so
// rather than quietly filtering by nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/person_choice.h"
#include "core/db.h"
#include "core/result.h"
#include "core/tpl/value.h"

struct TypedPerson {
  std::string Text;      // as sent, trimmed
  int64_t ID = 0;        // the counterparty it names; 0: none or several
  std::string Name;      // that one's short name
  bool Several = false;  // more than one fits the text
};
TPL_FIELDS(TypedPerson, Text, ID, Name, Several)

// What `text` names among `offered`, the field's suggestions for it (best
// first): the one whose short or full name is the text, letter case and
// runs of blanks aside; else the only one offered. Two of the same name,
// or several offered and none of that name, are several.
Result<TypedPerson> typedPerson(db::Execer& ex, std::string_view text, const std::vector<PersonChoice>& offered);
