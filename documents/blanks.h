// The printed forms ("бланки") each document type offers, in the order the
// form choice lists them. The print page, the labels page and the settings
// page share this one table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/tpl/value.h"

// One printable form of a document type.
struct Blank {
  std::string Key;   // the form key ("receipt", "prih", …)
  std::string Name;  // shown in the form choice and as the page title
  bool Label = false;  // a price tag or sticker: printed through the labels page
};

// Pages read the fields by these names: {{.Key}}, {{.Name}}, {{.Label}}.
TPL_FIELDS(Blank, Key, Name, Label)

// The forms of a document type: sales 17, returns and supplies 13, buy-ins
// 14 (the buy-in act first), write-offs 4, revaluations 14; any other type
// ("inventory", "pack", "sample", or no type at all) the general invoice
// alone.
std::vector<Blank> blanksFor(std::string_view type);
