#pragma once
// Calls of template functions with JSON arguments, for the tests of what a
// function gives: its result as JSON and whether it is trusted HTML.
#include <nlohmann/json.hpp>

#include <string_view>

#include "core/result.h"
#include "core/tpl/template.h"

namespace testing_zz {

struct Called {
  nlohmann::json j;
  bool html = false;
};

// `args` is a JSON array, each element one argument.
Result<Called> callFunc(const tpl::Func& f, const nlohmann::json& args);
// A name that is not in `m` is an error.
Result<Called> callFunc(const tpl::FuncMap& m, std::string_view name, const nlohmann::json& args);

}  // namespace testing_zz
