// The template set: every file parsed, checked and escaped at start.
#include "core/tpl/internal.h"

namespace tpl {

using namespace detail;

namespace {

// A {{template}} naming no template is a start-up error, wherever it stands.
Status checkCalls(const SetImpl& set, const Tmpl& t, const List& list) {
  for (const auto& n : list) {
    if (n->kind == Node::Kind::Template && !set.byName.count(n->text))
      return Error::internal("template: " + t.file + ":" + std::to_string(n->line) +
                             ": no such template \"" + n->text + "\"");
    if (Status st = checkCalls(set, t, n->list); !st) return st;
    if (Status st = checkCalls(set, t, n->elseList); !st) return st;
  }
  return {};
}

}  // namespace

Func Func::writer(Writer w) {
  Func f;
  f.fn_ = [w](std::span<const Val> args) -> Result<Val> {
    std::string text;
    if (Status st = w(args, text); !st) return std::move(st).takeError();
    return own(std::move(text));
  };
  f.write_ = std::move(w);
  return f;
}

Result<std::unique_ptr<Set>> Set::parse(const std::map<std::string, std::string>& files,
                                        FuncMap funcs) {
  auto set = std::make_unique<SetImpl>();
  // The parse trees point at the functions: parse against the set's own copy.
  set->funcs = std::move(funcs);
  for (const auto& [file, text] : files) {
    std::vector<std::unique_ptr<Tmpl>> parsed;
    if (Status st = parseFile(file, text, set->funcs, parsed); !st) return Error::internal(st.error());
    for (auto& t : parsed) {
      auto it = set->byName.find(t->name);
      if (it != set->byName.end()) {
        // An empty definition never replaces a template; a second non-empty one is an error.
        if (t->empty) continue;
        if (!it->second->empty)
          return Error::internal("template: " + t->file + ":" + std::to_string(t->line) +
                                 ": redefinition of template \"" + t->name + "\"");
        it->second = t.get();
      } else {
        set->byName.emplace(t->name, t.get());
      }
      set->owned.push_back(std::move(t));
    }
  }
  for (const auto& [name, t] : set->byName)
    if (Status st = checkCalls(*set, *t, t->root); !st) return Error::internal(st.error());
  if (Status st = escapeSet(*set); !st) return Error::internal(st.error());
  compileSet(*set);
  return std::unique_ptr<Set>(std::move(set));
}

}  // namespace tpl
