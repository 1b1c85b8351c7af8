// libFuzzer target of the template engine: the input is a template, a NUL
// byte and a JSON document (the data). Parsing and rendering must never
// crash or hang, whatever either half holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tpl/template.h"
#include "template_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzzing::readInput(data, size);
  if (!input) return 0;
  const nlohmann::json& doc = input->doc;
  static const tpl::FuncMap funcs = fuzzing::pageFuncs();
  auto set = fuzzing::parseSet(input->text, funcs);
  if (!set) return 0;
  std::string out;
  (void)(*set)->execute("page.html", doc, out);
  return 0;
}
