// A request that a route's pattern matches, for the tests that walk the
// whole route table.
#pragma once

#include <string>

namespace testing_zz {

struct Sample {
  std::string method;
  std::string path;
};

// Each {name} filled with a value the handler can take; a subtree gets a
// name below it.
inline Sample sampleOf(const std::string& pattern) {
  size_t sp = pattern.find(' ');
  Sample s{pattern.substr(0, sp), ""};
  std::string path = pattern.substr(sp + 1);
  if (path.ends_with("/{$}")) path.resize(path.size() - 3);
  if (path.size() > 1 && path.back() == '/') path += "sample";
  for (size_t at = path.find('{'); at != std::string::npos; at = path.find('{')) {
    size_t end = path.find('}', at);
    std::string name = path.substr(at + 1, end - at - 1);
    path.replace(at, end - at + 1, name == "table" ? "units" : name == "type" ? "sale" : "1");
  }
  s.path = path;
  return s;
}

}  // namespace testing_zz
