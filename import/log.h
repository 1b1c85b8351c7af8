// The running report of one import: its lines in the order written and its
// counters by Russian name. The result page shows both.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/fill_format.h"

struct ImportLog {
  std::vector<std::string> Lines;
  std::map<std::string, int64_t> Count;

  // Appends one line: each "%s" or "%d" of `format` in turn takes the next
  // argument.
  //   log.say("новых %d, обновлено %d", {std::to_string(n), std::to_string(u)});
  void say(std::string_view format, std::initializer_list<std::string_view> args = {});
  void add(const std::string& counter, int64_t n) { Count[counter] += n; }
};

// The result page's data: {"Log": the lines, "Count": the counters}.
void to_json(nlohmann::json& j, const ImportLog& log);
