// The running report of one import: its lines in the order written and its
// counters by Russian name. The result page shows both.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/fill_format.h"
#include "core/tpl/value.h"

struct ImportLog {
  std::vector<std::string> Lines;
  std::map<std::string, int64_t> Count;

  // Appends one line: each "%s" or "%d" of `format` in turn takes the next
  // argument.
  //   log.say("новых %d, обновлено %d", {std::to_string(n), std::to_string(u)});
  void say(std::string_view format, std::initializer_list<std::string_view> args = {});
  void add(const std::string& counter, int64_t n) { Count[counter] += n; }
};

// The result page reads the lines as Log and the counters as Count.
inline const tpl::Fields& tplFields(const ImportLog*) {
  static const tpl::Fields f{tpl::field<&ImportLog::Lines>("Log"),
                             tpl::field<&ImportLog::Count>("Count")};
  return f;
}
