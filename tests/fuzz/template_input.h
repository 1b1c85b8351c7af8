#pragma once
// What both template fuzzers read from one input: the template text up to the
// first NUL, then the page's data as JSON (an object when it does not parse),
// and the template set they run, with a shared library and the page limits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// Functions of the kinds the pages use, taking their arguments by reference:
// a plain text result, a trusted HTML result, an error, one that returns its
// argument unchanged, and a lookup.
inline tpl::FuncMap pageFuncs() {
  tpl::FuncMap f;
  f["upper"] = [](std::span<const tpl::Val> a) -> Result<tpl::Val> {
    if (a.empty() || a[0].kind() != tpl::Val::Kind::Text) return Error::internal("upper wants a string");
    std::string s(a[0].str());
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return tpl::own(std::move(s));
  };
  f["svg"] = [](std::span<const tpl::Val>) -> Result<tpl::Val> {
    return tpl::Val::trustedHTML("<svg><path d=\"M0 0\"/></svg>");
  };
  f["fail"] = [](std::span<const tpl::Val>) -> Result<tpl::Val> { return Error::internal("fail"); };
  f["id"] = [](std::span<const tpl::Val> a) -> Result<tpl::Val> { return a.empty() ? tpl::Val() : a[0]; };
  f["has"] = [](std::span<const tpl::Val> a) -> Result<tpl::Val> {
    if (a.size() != 2 || a[1].kind() != tpl::Val::Kind::Text) return Error::internal("has wants a set and a key");
    tpl::Val v;
    return tpl::Val::boolean(a[0].find(a[1].str(), v));
  };
  return f;
}

}  // namespace fuzzing
