#include "core/embedded.h"

namespace embedded {

std::map<std::string, std::string> templates() {
  std::map<std::string, std::string> out;
  constexpr std::string_view prefix = "templates/";
  for (const auto& [path, body] : files()) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    std::string_view name = path.substr(prefix.size());
    if (name.find('/') != std::string_view::npos) continue;
    if (name.size() < 5 || name.substr(name.size() - 5) != ".html") continue;
    out.emplace(std::string(name), std::string(body));
  }
  return out;
}

}  // namespace embedded
