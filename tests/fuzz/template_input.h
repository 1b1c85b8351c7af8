#pragma once
// What both template fuzzers read from one input: the template text up to the
// first NUL, then the page's data as JSON (an object when it does not parse),
// and the template set they run, with a shared library and the page limits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/tpl/template.h"

namespace fuzzing {

struct TemplateInput {
  std::string text;
  nlohmann::json doc = nlohmann::json::object();
};

// Longer inputs add nothing but time per run.
inline std::optional<TemplateInput> readInput(const uint8_t* data, size_t size) {
  if (size > 8192) return std::nullopt;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t sep = in.find('\0');
  TemplateInput out{std::string(in.substr(0, sep))};
  if (sep != std::string_view::npos) {
    out.doc = nlohmann::json::parse(in.substr(sep + 1), nullptr, false);
    if (out.doc.is_discarded()) out.doc = nlohmann::json::object();
  }
  return out;
}

inline const std::string kLibrary =
    R"({{define "row"}}<tr><td>{{.Name}}</td><td><a href="/x?id={{.ID}}">{{.ID}}</a></td></tr>{{end}})"
    R"({{define "attr"}}{{.}}{{end}})";

// The page as "page.html" beside the library, within small limits; empty
// when the text does not parse.
inline Result<std::unique_ptr<tpl::Set>> parseSet(const std::string& text, const tpl::FuncMap& funcs) {
  auto set = tpl::Set::parse({{"page.html", text}, {"lib.html", kLibrary}}, funcs);
  if (!set) return set;
  tpl::Limits limits;
  limits.depth = 20;
  limits.output = 1 << 20;
  limits.steps = 200000;
  (*set)->setLimits(limits);
  return set;
}

}  // namespace fuzzing
