#include "core/user.h"

std::set<std::string, std::less<>> splitPerms(std::string_view text) {
  std::set<std::string, std::less<>> out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > from) out.emplace(text.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}
