// libFuzzer target of the template engine: the input is a template, a NUL
// byte and a JSON document (the data). Parsing and rendering must never
// crash or hang, whatever either half holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tpl/template.h"
#include "template_input.h"

namespace {

using json = nlohmann::json;

// Functions of the kinds the pages use: a plain text result, a trusted HTML
// result, an error, and one that returns its argument unchanged.
tpl::FuncMap fuzzFuncs() {
  tpl::FuncMap f;
  f["upper"] = [](const tpl::Args& a) -> Result<tpl::Value> {
    if (a.empty() || !a[0].j.is_string()) return Error::internal("upper wants a string");
    std::string s = a[0].j.get<std::string>();
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return tpl::Value(s);
  };
  f["svg"] = [](const tpl::Args&) -> Result<tpl::Value> {
    return tpl::Value::trustedHTML("<svg><path d=\"M0 0\"/></svg>");
  };
  f["fail"] = [](const tpl::Args&) -> Result<tpl::Value> { return Error::internal("fail"); };
  f["id"] = [](const tpl::Args& a) -> Result<tpl::Value> {
    if (a.empty()) return tpl::Value();
    return a[0];
  };
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzzing::readInput(data, size);
  if (!input) return 0;
  const json& doc = input->doc;
  static const tpl::FuncMap funcs = fuzzFuncs();
  auto set = fuzzing::parseSet(input->text, funcs);
  if (!set) return 0;
  std::string out;
  (void)(*set)->execute("page.html", doc, out);
  return 0;
}
