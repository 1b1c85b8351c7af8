// Execution of escaped templates over JSON data.
//
// Values are walked by pointer into the caller's data; only results made
// during the rendering (function results, literals turned into numbers, range
// indices) are owned, and shared by every value derived from them.
#include <cmath>
#include <exception>

#include "core/tpl/internal.h"

namespace tpl::detail {
namespace {

struct V {
  const json* p = nullptr;           // nullptr: no value (a missing key)
  std::shared_ptr<const json> hold;  // keeps *p alive when it is not the caller's data
  bool html = false;                 // trusted HTML
};

const json kTrue = true;
const json kFalse = false;
const json kNull = nullptr;

V owned(json j, bool html = false) {
  auto h = std::make_shared<const json>(std::move(j));
  V v;
  v.p = h.get();
  v.hold = std::move(h);
  v.html = html;
  return v;
}

V boolV(bool b) {
  V v;
  v.p = b ? &kTrue : &kFalse;
  return v;
}

V ref(const json& j) {
  V v;
  v.p = &j;
  return v;
}

bool truth(const V& v) {
  if (!v.p) return false;
  switch (v.p->type()) {
    case json::value_t::boolean: return v.p->get<bool>();
    case json::value_t::number_integer: return v.p->get<int64_t>() != 0;
    case json::value_t::number_unsigned: return v.p->get<uint64_t>() != 0;
    case json::value_t::number_float: return v.p->get<double>() != 0;
    case json::value_t::string: return !v.p->get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !v.p->empty();
    default:
      return false;
  }
}

enum class Kind { Invalid, Bool, Int, Uint, Float, String, Other };

Kind kindOf(const V& v) {
  if (!v.p) return Kind::Invalid;
  switch (v.p->type()) {
    case json::value_t::null: return Kind::Invalid;
    case json::value_t::boolean: return Kind::Bool;
    case json::value_t::number_integer: return Kind::Int;
    case json::value_t::number_unsigned: return Kind::Uint;
    case json::value_t::number_float: return Kind::Float;
    case json::value_t::string: return Kind::String;
    default: return Kind::Other;
  }
}

bool isNumber(Kind k) { return k == Kind::Int || k == Kind::Uint || k == Kind::Float; }

// -1, 0 or 1; integers compare exactly, anything with a float as doubles.
int compareNumbers(const V& a, const V& b) {
  Kind ka = kindOf(a), kb = kindOf(b);
  if (ka != Kind::Float && kb != Kind::Float) {
    if (ka == Kind::Int && kb == Kind::Int) {
      int64_t x = a.p->get<int64_t>(), y = b.p->get<int64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (ka == Kind::Uint && kb == Kind::Uint) {
      uint64_t x = a.p->get<uint64_t>(), y = b.p->get<uint64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    // One signed, one unsigned.
    if (ka == Kind::Int) {
      int64_t x = a.p->get<int64_t>();
      uint64_t y = b.p->get<uint64_t>();
      if (x < 0) return -1;
      return static_cast<uint64_t>(x) < y ? -1 : static_cast<uint64_t>(x) > y ? 1 : 0;
    }
    return -compareNumbers(b, a);
  }
  double x = a.p->get<double>(), y = b.p->get<double>();
  if (x < y) return -1;
  if (x > y) return 1;
  return x == y ? 0 : 2;  // NaN: equal to nothing
}

std::string_view str(const V& v) { return v.p->get_ref<const std::string&>(); }

enum class Flow { Normal, Break, Continue, Error };

using ArgList = std::vector<std::unique_ptr<Arg>>;

class Exec {
 public:
  Exec(const SetImpl& set, const Limits& limits, std::string& out)
      : set_(set), limits_(limits), out_(out), start_(out.size()) {}

  Status run(int instance, const json& data) {
    inst_ = set_.instances[static_cast<size_t>(instance)].get();
    V dot = ref(data);
    vars_.push_back({"$", dot});
    Flow f = walkList(inst_->t->root, dot);
    if (f == Flow::Error) return Status::fail(err_);
    return {};
  }

 private:
  bool fail(int line, std::string_view src, const std::string& msg) {
    if (err_.empty()) {
      err_ = "template: " + inst_->t->file + ":" + std::to_string(line) + ": executing \"" +
             inst_->t->name + "\" at <" + std::string(src) + ">: " + msg;
    }
    return false;
  }
  bool fail(const Command& c, const std::string& msg) { return fail(c.line, c.src, msg); }

  bool step(int line, std::string_view src) {
    if (++steps_ > limits_.steps) return fail(line, src, "too many steps; the template runs away");
    if (out_.size() - start_ > limits_.output)
      return fail(line, src, "output too large; the template runs away");
    return true;
  }

  V* lookupVar(std::string_view name) {
    for (size_t i = vars_.size(); i > base_;) {
      --i;
      if (vars_[i].first == name) return &vars_[i].second;
    }
    return nullptr;
  }

  bool declare(const Pipe& p, const V& value) {
    for (const auto& d : p.decl) {
      if (p.isAssign) {
        V* v = lookupVar(d);
        if (!v) return fail(p.line, p.src, "undefined variable: " + d);
        *v = value;
      } else {
        vars_.push_back({d, value});
      }
    }
    return true;
  }

  // ---- Evaluation ------------------------------------------------------------

  bool evalPipe(const Pipe& p, const V& dot, V& res, int ncmds = -1) {
    size_t n = ncmds < 0 ? p.cmds.size() : static_cast<size_t>(ncmds);
    V val;
    bool have = false;
    for (size_t i = 0; i < n; ++i) {
      V r;
      if (!evalCommand(p.cmds[i], dot, have ? &val : nullptr, r)) return false;
      val = std::move(r);
      have = true;
    }
    res = std::move(val);
    return true;
  }

  bool field(const V& recv, const std::string& name, const Command& where, V& out) {
    // A missing key and a null both give no value, so .A.B on a missing .A
    // prints empty rather than stopping the page.
    if (!recv.p || recv.p->is_null()) {
      out = V{};
      return true;
    }
    if (recv.p->is_object()) {
      auto it = recv.p->find(name);
      if (it == recv.p->end()) {
        out = V{};
      } else {
        out.p = &*it;
        out.hold = recv.hold;
        out.html = false;
      }
      return true;
    }
    return fail(where, "can't evaluate field " + name + " in type " + std::string(typeName(recv.p)));
  }

  bool fields(V recv, const std::vector<std::string>& names, const Command& where, bool hasArgs,
              V& res) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i + 1 == names.size() && hasArgs)
        return fail(where, names[i] + " is not a method but has arguments");
      V next;
      if (!field(recv, names[i], where, next)) return false;
      recv = std::move(next);
    }
    res = std::move(recv);
    return true;
  }

  bool evalCommand(const Command& cmd, const V& dot, const V* final, V& res) {
    if (!step(cmd.line, cmd.src)) return false;
    const Arg& first = *cmd.args[0];
    bool hasArgs = cmd.args.size() > 1 || final;
    auto notAFunction = [&]() {
      if (hasArgs) return fail(cmd, "can't give argument to non-function " + first.src);
      return true;
    };
    switch (first.kind) {
      case Arg::Kind::Field:
        return fields(dot, first.fields, cmd, hasArgs, res);
      case Arg::Kind::Variable: {
        V* v = lookupVar(first.name);
        if (!v) return fail(cmd, "undefined variable: " + first.name);
        if (first.fields.empty()) {
          if (!notAFunction()) return false;
          res = *v;
          return true;
        }
        return fields(*v, first.fields, cmd, hasArgs, res);
      }
      case Arg::Kind::Chain: {
        V base;
        if (!evalArg(*first.base, dot, cmd, base)) return false;
        return fields(std::move(base), first.fields, cmd, hasArgs, res);
      }
      case Arg::Kind::Function:
        return call(first, cmd.args, 1, dot, final, cmd, res);
      case Arg::Kind::Pipe:
        if (!notAFunction()) return false;
        if (!evalPipe(*first.pipe, dot, res)) return false;
        return declare(*first.pipe, res);
      case Arg::Kind::Nil:
        return fail(cmd, "nil is not a command");
      case Arg::Kind::Dot:
        if (!notAFunction()) return false;
        res = dot;
        return true;
      case Arg::Kind::Literal:
        if (!notAFunction()) return false;
        res = ref(first.literal);
        return true;
    }
    return fail(cmd, "can't evaluate command");
  }

  bool evalArg(const Arg& a, const V& dot, const Command& where, V& res) {
    switch (a.kind) {
      case Arg::Kind::Dot:
        res = dot;
        return true;
      case Arg::Kind::Nil:
        res = ref(kNull);
        return true;
      case Arg::Kind::Literal:
        res = ref(a.literal);
        return true;
      case Arg::Kind::Field:
        return fields(dot, a.fields, where, false, res);
      case Arg::Kind::Variable: {
        V* v = lookupVar(a.name);
        if (!v) return fail(where, "undefined variable: " + a.name);
        return fields(*v, a.fields, where, false, res);
      }
      case Arg::Kind::Chain: {
        V base;
        if (!evalArg(*a.base, dot, where, base)) return false;
        return fields(std::move(base), a.fields, where, false, res);
      }
      case Arg::Kind::Pipe:
        if (!evalPipe(*a.pipe, dot, res)) return false;
        return declare(*a.pipe, res);
      case Arg::Kind::Function: {
        static const ArgList kNoArgs;
        return call(a, kNoArgs, 0, dot, nullptr, where, res);
      }
    }
    return fail(where, "can't evaluate argument");
  }

  bool collect(const ArgList& args, size_t from, const V& dot, const V* final, const Command& where,
               std::vector<V>& vals) {
    vals.reserve(args.size() - from + (final ? 1 : 0));
    for (size_t i = from; i < args.size(); ++i) {
      V v;
      if (!evalArg(*args[i], dot, where, v)) return false;
      vals.push_back(std::move(v));
    }
    if (final) vals.push_back(*final);
    return true;
  }

  static std::vector<const json*> pointers(const std::vector<V>& vals) {
    std::vector<const json*> p;
    p.reserve(vals.size());
    for (const auto& v : vals) p.push_back(v.p);
    return p;
  }

  bool wrongArgs(const Command& where, const std::string& name, const char* want, size_t got) {
    return fail(where, "wrong number of args for " + name + ": want " + want + " got " +
                           std::to_string(got));
  }

  bool call(const Arg& fn, const ArgList& args, size_t from, const V& dot, const V* final,
            const Command& where, V& res) {
    size_t argc = args.size() - from + (final ? 1 : 0);
    if (fn.func) {
      std::vector<V> vals;
      if (!collect(args, from, dot, final, where, vals)) return false;
      Args in;
      in.reserve(vals.size());
      for (const auto& v : vals) {
        Value x(v.p ? *v.p : json());
        x.html = v.html;
        in.push_back(std::move(x));
      }
      Result<Value> r = Error{"no result"};
      try {
        r = (*fn.func)(in);
      } catch (const std::exception& e) {
        return fail(where, "error calling " + fn.name + ": " + e.what());
      }
      if (!r) return fail(where, "error calling " + fn.name + ": " + r.error());
      Value v = std::move(r).value();
      res = owned(std::move(v.j), v.html);
      return true;
    }

    switch (fn.builtin) {
      case Builtin::And:
      case Builtin::Or: {
        // Short-circuit: the deciding value is the result.
        if (argc == 0) return wrongArgs(where, fn.name, "at least 1", 0);
        bool isOr = fn.builtin == Builtin::Or;
        V v;
        for (size_t i = from; i < args.size(); ++i) {
          if (!evalArg(*args[i], dot, where, v)) return false;
          if (truth(v) == isOr) {
            res = std::move(v);
            return true;
          }
        }
        res = final ? *final : std::move(v);
        return true;
      }
      default:
        break;
    }

    std::vector<V> vals;
    if (!collect(args, from, dot, final, where, vals)) return false;
    const std::string& name = fn.name;
    auto err = [&](const std::string& msg) { return fail(where, "error calling " + name + ": " + msg); };

    switch (fn.builtin) {
      case Builtin::Not:
        if (vals.size() != 1) return wrongArgs(where, name, "1", vals.size());
        res = boolV(!truth(vals[0]));
        return true;
      case Builtin::Len: {
        if (vals.size() != 1) return wrongArgs(where, name, "1", vals.size());
        const V& v = vals[0];
        if (!v.p || v.p->is_null()) return err("len of nil pointer");
        if (!v.p->is_string() && !v.p->is_array() && !v.p->is_object())
          return err("len of type " + std::string(typeName(v.p)));
        res = owned(static_cast<int64_t>(v.p->is_string() ? str(v).size() : v.p->size()));
        return true;
      }
      case Builtin::Index: return index(vals, where, name, res);
      case Builtin::Slice: return slice(vals, where, name, res);
      case Builtin::Eq: {
        if (vals.empty()) return wrongArgs(where, name, "at least 1", 0);
        if (vals.size() < 2) return err("missing argument for comparison");
        for (size_t i = 1; i < vals.size(); ++i) {
          bool same;
          std::string e;
          if (!equal(vals[0], vals[i], same, e)) return err(e);
          if (same) {
            res = boolV(true);
            return true;
          }
        }
        res = boolV(false);
        return true;
      }
      case Builtin::Ne: {
        if (vals.size() != 2) return wrongArgs(where, name, "2", vals.size());
        bool same;
        std::string e;
        if (!equal(vals[0], vals[1], same, e)) return err(e);
        res = boolV(!same);
        return true;
      }
      case Builtin::Lt: case Builtin::Le: case Builtin::Gt: case Builtin::Ge: {
        if (vals.size() != 2) return wrongArgs(where, name, "2", vals.size());
        int c;
        std::string e;
        if (!order(vals[0], vals[1], c, e)) return err(e);
        bool r = false;
        switch (fn.builtin) {
          case Builtin::Lt: r = c == -1; break;
          case Builtin::Le: r = c == -1 || c == 0; break;
          case Builtin::Gt: r = c == 1; break;
          default: r = c == 1 || c == 0; break;
        }
        res = boolV(r);
        return true;
      }
      case Builtin::Print: {
        std::string s;
        sprint(pointers(vals), s);
        res = owned(std::move(s));
        return true;
      }
      case Builtin::Println: {
        std::string s;
        sprintln(pointers(vals), s);
        res = owned(std::move(s));
        return true;
      }
      case Builtin::Printf: {
        if (vals.empty()) return wrongArgs(where, name, "at least 1", 0);
        if (kindOf(vals[0]) != Kind::String)
          return fail(where, "wrong type for value; expected string; got " +
                                 std::string(typeName(vals[0].p)));
        std::string s;
        std::vector<const json*> rest;
        for (size_t i = 1; i < vals.size(); ++i) rest.push_back(vals[i].p);
        sprintf(str(vals[0]), rest, s);
        res = owned(std::move(s));
        return true;
      }
      case Builtin::Html: case Builtin::Js: case Builtin::Urlquery: {
        std::string text;
        if (vals.size() == 1 && kindOf(vals[0]) == Kind::String) text = str(vals[0]);
        else sprint(pointers(vals), text);
        std::string s;
        if (fn.builtin == Builtin::Html) htmlEscapeBuiltin(text, s);
        else if (fn.builtin == Builtin::Js) jsEscapeBuiltin(text, s);
        else urlQueryBuiltin(text, s);
        res = owned(std::move(s));
        return true;
      }
      default:
        return fail(where, "unknown function " + name);
    }
  }

  static bool equal(const V& a, const V& b, bool& same, std::string& e) {
    Kind ka = kindOf(a), kb = kindOf(b);
    if (ka == Kind::Invalid || kb == Kind::Invalid) {
      same = ka == kb;
      return true;
    }
    if (isNumber(ka) && isNumber(kb)) {
      same = compareNumbers(a, b) == 0;
      return true;
    }
    if (ka != kb) {
      e = "incompatible types for comparison";
      return false;
    }
    switch (ka) {
      case Kind::Bool: same = a.p->get<bool>() == b.p->get<bool>(); return true;
      case Kind::String: same = str(a) == str(b); return true;
      default:
        e = "non-comparable type " + std::string(typeName(a.p));
        return false;
    }
  }

  static bool order(const V& a, const V& b, int& c, std::string& e) {
    Kind ka = kindOf(a), kb = kindOf(b);
    if (ka == Kind::Invalid || kb == Kind::Invalid || ka == Kind::Bool || kb == Kind::Bool ||
        ka == Kind::Other || kb == Kind::Other) {
      e = "invalid type for comparison";
      return false;
    }
    if (isNumber(ka) && isNumber(kb)) {
      c = compareNumbers(a, b);
      return true;
    }
    if (ka != kb) {
      e = "incompatible types for comparison";
      return false;
    }
    int r = str(a).compare(str(b));
    c = r < 0 ? -1 : r > 0 ? 1 : 0;
    return true;
  }

  // An integer index argument, as Go accepts for slices and strings.
  bool intIndex(const V& v, int64_t& i, std::string& e) {
    switch (kindOf(v)) {
      case Kind::Int:
        i = v.p->get<int64_t>();
        return true;
      case Kind::Uint: {
        uint64_t u = v.p->get<uint64_t>();
        i = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
        return true;
      }
      case Kind::Invalid:
        e = "cannot index slice/array with nil";
        return false;
      default:
        e = "cannot index slice/array with type " + std::string(typeName(v.p));
        return false;
    }
  }

  bool index(const std::vector<V>& vals, const Command& where, const std::string& name, V& res) {
    if (vals.empty()) return wrongArgs(where, name, "at least 1", 0);
    auto err = [&](const std::string& msg) { return fail(where, "error calling index: " + msg); };
    V cur = vals[0];
    for (size_t k = 1; k < vals.size(); ++k) {
      const V& ix = vals[k];
      if (!cur.p || cur.p->is_null()) return err("index of untyped nil");
      if (cur.p->is_array() || cur.p->is_string()) {
        int64_t i;
        std::string e;
        if (!intIndex(ix, i, e)) return err(e);
        size_t size = cur.p->is_array() ? cur.p->size() : str(cur).size();
        if (i < 0 || static_cast<uint64_t>(i) >= size) return err("index out of range: " + std::to_string(i));
        if (cur.p->is_array()) {
          V next;
          next.p = &(*cur.p)[static_cast<size_t>(i)];
          next.hold = cur.hold;
          cur = std::move(next);
        } else {
          cur = owned(static_cast<int64_t>(static_cast<unsigned char>(str(cur)[static_cast<size_t>(i)])));
        }
      } else if (cur.p->is_object()) {
        if (kindOf(ix) != Kind::String)
          return err("value has type " + std::string(typeName(ix.p)) + "; should be string");
        auto it = cur.p->find(str(ix));
        if (it == cur.p->end()) {
          cur = V{};
        } else {
          V next;
          next.p = &*it;
          next.hold = cur.hold;
          cur = std::move(next);
        }
      } else {
        return err("can't index item of type " + std::string(typeName(cur.p)));
      }
    }
    res = std::move(cur);
    return true;
  }

  bool slice(const std::vector<V>& vals, const Command& where, const std::string& name, V& res) {
    if (vals.empty()) return wrongArgs(where, name, "at least 1", 0);
    auto err = [&](const std::string& msg) { return fail(where, "error calling slice: " + msg); };
    const V& item = vals[0];
    if (!item.p || item.p->is_null()) return err("slice of untyped nil");
    if (vals.size() > 4) return err("too many slice indexes: " + std::to_string(vals.size() - 1));
    bool isString = item.p->is_string();
    if (!isString && !item.p->is_array()) return err("can't slice item of type " + std::string(typeName(item.p)));
    if (isString && vals.size() == 4) return err("cannot 3-index slice a string");
    int64_t cap = static_cast<int64_t>(isString ? str(item).size() : item.p->size());
    int64_t idx[3] = {0, cap, cap};
    for (size_t k = 1; k < vals.size(); ++k) {
      std::string e;
      if (!intIndex(vals[k], idx[k - 1], e)) return err(e);
      if (idx[k - 1] < 0 || idx[k - 1] > cap) return err("index out of range: " + std::to_string(idx[k - 1]));
    }
    if (idx[0] > idx[1]) return err("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
    if (vals.size() == 4 && idx[1] > idx[2])
      return err("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
    if (isString) {
      res = owned(std::string(str(item).substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0]))));
      return true;
    }
    json a = json::array();
    for (int64_t i = idx[0]; i < idx[1]; ++i) a.push_back((*item.p)[static_cast<size_t>(i)]);
    res = owned(std::move(a));
    return true;
  }

  // ---- Walking ---------------------------------------------------------------

  Flow walkList(const List& list, const V& dot) {
    for (const auto& n : list) {
      Flow f = walk(*n, dot);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Flow walk(const Node& n, const V& dot) {
    if (!step(n.line, n.pipe ? std::string_view(n.pipe->src) : std::string_view("text")))
      return Flow::Error;
    const Ann& a = inst_->ann[static_cast<size_t>(n.id)];
    switch (n.kind) {
      case Node::Kind::Text:
        out_ += a.rewritten ? a.text : n.text;
        return Flow::Normal;
      case Node::Kind::Action:
        return walkAction(n, a, dot) ? Flow::Normal : Flow::Error;
      case Node::Kind::If:
      case Node::Kind::With: {
        size_t mark = vars_.size();
        V val;
        if (!evalPipe(*n.pipe, dot, val) || !declare(*n.pipe, val)) return Flow::Error;
        Flow f;
        if (truth(val)) f = walkList(n.list, n.kind == Node::Kind::With ? val : dot);
        else f = walkList(n.elseList, dot);
        vars_.resize(mark);
        return f;
      }
      case Node::Kind::Range:
        return walkRange(n, dot);
      case Node::Kind::Template:
        return walkTemplate(n, a, dot);
      case Node::Kind::Break:
        return Flow::Break;
      case Node::Kind::Continue:
        return Flow::Continue;
    }
    return Flow::Normal;
  }

  bool walkAction(const Node& n, const Ann& a, const V& dot) {
    const Pipe& p = *n.pipe;
    if (!p.decl.empty()) {
      V val;
      return evalPipe(p, dot, val) && declare(p, val);
    }
    if (!a.done) return fail(n.line, p.src, "action was not escaped");
    V val;
    if (a.asPrint) {
      const Command& cmd = p.cmds[0];
      if (!step(cmd.line, cmd.src)) return false;
      std::vector<V> vals;
      if (!collect(cmd.args, 1, dot, nullptr, cmd, vals)) return false;
      std::string s;
      sprint(pointers(vals), s);
      val = owned(std::move(s));
    } else if (!evalPipe(p, dot, val, a.cmds)) {
      return false;
    }
    write(a.esc, val);
    return step(n.line, p.src);
  }

  // Writes the value through its escapers; the last one writes straight
  // into the output, the others into scratch buffers kept for the whole
  // rendering.
  void write(const std::vector<Esc>& esc, const V& val) {
    if (esc.empty()) return;
    std::string_view s;
    Esc e0 = esc[0];
    bool isStr = val.p && val.p->is_string();
    if (isStr) {
      s = str(val);
    } else if (e0 == Esc::BuiltinHtml || e0 == Esc::BuiltinUrlquery ||
               (val.p && !val.p->is_null() && e0 != Esc::JsVal)) {
      // As the html and urlquery functions print their argument: no value is "<nil>".
      text_.clear();
      formatValue(val.p, text_);
      s = text_;
    }
    buf_.clear();
    std::string* dst = esc.size() == 1 ? &out_ : &buf_;
    applyEscaper(e0, val.p, s, val.html && isStr, *dst);
    for (size_t i = 1; i < esc.size(); ++i) {
      next_.clear();
      dst = i + 1 == esc.size() ? &out_ : &next_;
      if (esc[i] == Esc::JsVal) {
        json j = buf_;
        applyEscaper(esc[i], &j, buf_, false, *dst);
      } else {
        applyEscaper(esc[i], nullptr, buf_, false, *dst);
      }
      if (dst == &next_) buf_.swap(next_);
    }
  }

  Flow walkRange(const Node& n, const V& dot) {
    const Pipe& p = *n.pipe;
    size_t mark = vars_.size();
    V val;
    if (!evalPipe(p, dot, val) || !declare(p, val)) return Flow::Error;
    size_t iterMark = vars_.size();
    bool two = p.decl.size() == 2;

    // Sets the declared variables for one element and runs the body.
    auto iterate = [&](const V& elem, const V& index) -> Flow {
      if (!step(n.line, p.src)) return Flow::Error;
      if (!p.decl.empty()) {
        if (p.isAssign) {
          if (two) *lookupVar(p.decl[0]) = index;
          *lookupVar(p.decl.back()) = elem;
        } else {
          vars_[iterMark - 1].second = elem;
          if (two) vars_[iterMark - 2].second = index;
        }
      }
      Flow f = walkList(n.list, elem);
      vars_.resize(iterMark);
      return f;
    };

    bool any = false;
    Flow result = Flow::Normal;
    auto handle = [&](Flow f) {
      // true: stop the loop
      if (f == Flow::Error) {
        result = Flow::Error;
        return true;
      }
      return f == Flow::Break;
    };
    if (!val.p || val.p->is_null()) {
      // Nothing to range over.
    } else if (val.p->is_array()) {
      const json& arr = *val.p;
      for (size_t i = 0; i < arr.size(); ++i) {
        any = true;
        V elem;
        elem.p = &arr[i];
        elem.hold = val.hold;
        if (handle(iterate(elem, two ? owned(static_cast<int64_t>(i)) : V{}))) break;
      }
    } else if (val.p->is_object()) {
      for (auto it = val.p->begin(); it != val.p->end(); ++it) {
        any = true;
        V elem;
        elem.p = &it.value();
        elem.hold = val.hold;
        if (handle(iterate(elem, two ? owned(it.key()) : V{}))) break;
      }
    } else if (val.p->is_number_integer()) {
      int64_t count = val.p->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(val.p->get<uint64_t>(), INT64_MAX))
                                                  : val.p->get<int64_t>();
      for (int64_t i = 0; i < count; ++i) {
        any = true;
        V elem = owned(i);
        if (handle(iterate(elem, elem))) break;
      }
    } else {
      std::string what;
      formatValue(val.p, what);
      fail(n.line, p.src, "range can't iterate over " + what);
      return Flow::Error;
    }
    if (result == Flow::Error) return Flow::Error;
    vars_.resize(iterMark);
    Flow f = Flow::Normal;
    if (!any) f = walkList(n.elseList, dot);
    vars_.resize(mark);
    return f;
  }

  Flow walkTemplate(const Node& n, const Ann& a, const V& dot) {
    auto where = [&] { return "{{template \"" + n.text + "\"}}"; };
    if (!a.done || a.callee < 0) {
      fail(n.line, where(), "template call was not escaped");
      return Flow::Error;
    }
    V val;
    if (n.pipe && !evalPipe(*n.pipe, dot, val)) return Flow::Error;
    if (depth_ >= limits_.depth) {
      fail(n.line, where(), "exceeded maximum template depth (" + std::to_string(limits_.depth) + ")");
      return Flow::Error;
    }
    const Instance* saveInst = inst_;
    size_t saveBase = base_;
    size_t mark = vars_.size();
    base_ = mark;
    vars_.push_back({"$", val});
    inst_ = set_.instances[static_cast<size_t>(a.callee)].get();
    ++depth_;
    Flow f = walkList(inst_->t->root, val);
    --depth_;
    inst_ = saveInst;
    vars_.resize(mark);
    base_ = saveBase;
    return f == Flow::Error ? Flow::Error : Flow::Normal;
  }

  const SetImpl& set_;
  const Limits& limits_;
  std::string& out_;
  size_t start_;
  const Instance* inst_ = nullptr;
  std::vector<std::pair<std::string_view, V>> vars_;
  size_t base_ = 0;  // the first variable of the running template
  int depth_ = 0;
  uint64_t steps_ = 0;
  std::string err_;
  std::string text_, buf_, next_;  // write()'s scratch
};

}  // namespace

Status SetImpl::execute(std::string_view name, const json& data, std::string& out) const {
  auto e = entry.find(name);
  if (e == entry.end()) {
    auto why = entryError.find(name);
    if (why != entryError.end()) return Status::fail(why->second);
    return Status::fail("template: no template \"" + std::string(name) + "\" in the set");
  }
  try {
    // Growing a page of a megabyte from nothing costs more than rendering it.
    const Instance& in = *instances[static_cast<size_t>(e->second)];
    size_t start = out.size();
    out.reserve(start + in.sizeHint.load(std::memory_order_relaxed));
    Exec ex(*this, limits_, out);
    Status st = ex.run(e->second, data);
    if (st) in.sizeHint.store(out.size() - start, std::memory_order_relaxed);
    return st;
  } catch (const std::exception& x) {
    return Status::fail("template: " + std::string(name) + ": " + x.what());
  }
}

bool SetImpl::has(std::string_view name) const { return byName.find(name) != byName.end(); }

}  // namespace tpl::detail
