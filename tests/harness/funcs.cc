#include "harness/funcs.h"

#include <string>
#include <utility>
#include <vector>

#include "core/tpl/value.h"

namespace testing_zz {

Result<Called> callFunc(const tpl::Func& f, const nlohmann::json& args) {
  std::vector<tpl::Val> in;
  in.reserve(args.size());
  for (const nlohmann::json& a : args) in.push_back(tpl::Val::of(a));
  Result<tpl::Val> r = f(in);
  if (!r) return std::move(r).takeError();
  return Called{tpl::toJson(*r), r->html()};
}

Result<Called> callFunc(const tpl::FuncMap& m, std::string_view name, const nlohmann::json& args) {
  auto it = m.find(name);
  if (it == m.end()) return Error::notFound("no function " + std::string(name));
  return callFunc(it->second, args);
}

}  // namespace testing_zz
