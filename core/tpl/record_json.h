// JSON for a record from its one field list (TPL_FIELDS), where the program
// speaks JSON (the inventory's calls, the cloud push, settings stored as
// JSON): the object a template reads, computed fields included, so a field
// added to the record shows on every page and in every answer alike.
//
//   #include "core/tpl/record_json.h"
//   json j = row;  // row's type declares TPL_FIELDS
#pragma once

#include <nlohmann/json.hpp>

#include "core/tpl/value.h"

template <tpl::Record T>
void to_json(nlohmann::json& j, const T& record) {
  j = tpl::toJson(tpl::view(record));
}
