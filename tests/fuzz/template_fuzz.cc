// libFuzzer target of the template engine: the input is a template, a NUL
// byte and a JSON document (the data). Parsing and rendering must never
// crash or hang, whatever either half holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tpl/template.h"

namespace {

using json = nlohmann::json;

// Functions of the kinds the pages use: a plain text result, a trusted HTML
// result, an error, and one that returns its argument unchanged.
tpl::FuncMap fuzzFuncs() {
  tpl::FuncMap f;
  f["upper"] = [](const tpl::Args& a) -> Result<tpl::Value> {
    if (a.empty() || !a[0].j.is_string()) return Error{"upper wants a string"};
    std::string s = a[0].j.get<std::string>();
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return tpl::Value(s);
  };
  f["svg"] = [](const tpl::Args&) -> Result<tpl::Value> {
    return tpl::Value::trustedHTML("<svg><path d=\"M0 0\"/></svg>");
  };
  f["fail"] = [](const tpl::Args&) -> Result<tpl::Value> { return Error{"fail"}; };
  f["id"] = [](const tpl::Args& a) -> Result<tpl::Value> {
    if (a.empty()) return tpl::Value();
    return a[0];
  };
  return f;
}

const std::string kLibrary =
    R"({{define "row"}}<tr><td>{{.Name}}</td><td><a href="/x?id={{.ID}}">{{.ID}}</a></td></tr>{{end}})"
    R"({{define "attr"}}{{.}}{{end}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Longer inputs add nothing but time per run.
  if (size > 8192) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t sep = in.find('\0');
  std::string text(in.substr(0, sep));
  json doc = json::object();
  if (sep != std::string_view::npos) {
    doc = json::parse(in.substr(sep + 1), nullptr, false);
    if (doc.is_discarded()) doc = json::object();
  }
  static const tpl::FuncMap funcs = fuzzFuncs();
  auto set = tpl::Set::parse({{"page.html", text}, {"lib.html", kLibrary}}, funcs);
  if (!set) return 0;
  tpl::Limits limits;
  limits.depth = 20;
  limits.output = 1 << 20;
  limits.steps = 200000;
  (*set)->setLimits(limits);
  std::string out;
  (void)(*set)->execute("page.html", doc, out);
  return 0;
}
