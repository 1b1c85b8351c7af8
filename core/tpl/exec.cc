// Execution of escaped templates over the page's values.
//
// Values are borrowed views into the caller's data (typed records or a JSON
// tree); only results made during the rendering (function results, computed
// fields returned by value) own their data, shared by every value derived
// from them. Function arguments are evaluated onto one stack per rendering
// and passed as a span of it: a call copies nothing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include "core/tpl/internal.h"

namespace tpl::detail {
namespace {

using Kind = Val::Kind;

bool truth(const Val& v) {
  switch (v.kind()) {
    case Kind::None: return false;
    case Kind::Bool: return v.asBool();
    case Kind::Int: return v.asInt() != 0;
    case Kind::Uint: return v.asUint() != 0;
    case Kind::Float: return v.asDouble() != 0;
    case Kind::Text: return !v.str().empty();
    case Kind::List:
    case Kind::Map:
    case Kind::Record:
      return v.size() != 0;
  }
  return false;
}

bool isOther(Kind k) { return k == Kind::List || k == Kind::Map || k == Kind::Record; }

// -1, 0 or 1; integers compare exactly, anything with a float as doubles.
int compareNumbers(const Val& a, const Val& b) {
  Kind ka = a.kind(), kb = b.kind();
  if (ka != Kind::Float && kb != Kind::Float) {
    if (ka == Kind::Int && kb == Kind::Int) {
      int64_t x = a.asInt(), y = b.asInt();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (ka == Kind::Uint && kb == Kind::Uint) {
      uint64_t x = a.asUint(), y = b.asUint();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    // One signed, one unsigned.
    if (ka == Kind::Int) {
      int64_t x = a.asInt();
      uint64_t y = b.asUint();
      if (x < 0) return -1;
      return static_cast<uint64_t>(x) < y ? -1 : static_cast<uint64_t>(x) > y ? 1 : 0;
    }
    return -compareNumbers(b, a);
  }
  double x = a.asDouble(), y = b.asDouble();
  if (x < y) return -1;
  if (x > y) return 1;
  return x == y ? 0 : 2;  // NaN: equal to nothing
}

enum class Flow { Normal, Break, Continue, Error };

using ArgList = std::vector<std::unique_ptr<Arg>>;

class Exec {
 public:
  Exec(const SetImpl& set, const Limits& limits, std::string& out, const Stream* stream)
      : set_(set), limits_(limits), stream_(stream), out_(out), start_(out.size()) {
    setCheck();
  }

  Status run(int instance, const Val& data) {
    inst_ = set_.instances[static_cast<size_t>(instance)].get();
    const Val& dot = data;
    vars_.push_back({"$", dot});
    Flow f = walkList(inst_->t->root, dot);
    if (f == Flow::Error) return Error::internal(err_);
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

  // Counted at every node and command; the source text is read only for
  // the error, so the common path touches nothing but the counters. The
  // output's one bound (check_) stands for both the output limit and, when
  // streaming, the size at which a part is handed on.
  bool step(int line, const std::string* src) {
    if (++steps_ <= limits_.steps && out_.size() <= check_) [[likely]] return true;
    return slowStep(line, src ? std::string_view(*src) : std::string_view("text"));
  }

  [[gnu::noinline]] bool slowStep(int line, std::string_view src) {
    if (steps_ > limits_.steps) return fail(line, src, "too many steps; the template runs away");
    const size_t have = out_.size() - start_;
    if (have > limits_.output - sent_) return fail(line, src, "output too large; the template runs away");
    if (stream_ && have >= stream_->chunk) {
      if (!stream_->flush(std::string_view(out_).substr(start_)))
        return fail(line, src, "the output's reader is gone");
      sent_ += have;
      out_.resize(start_);
    }
    setCheck();
    return true;
  }

  // The largest output that needs no look: within the limit, and below a
  // part's size when streaming.
  void setCheck() {
    const size_t room = limits_.output - sent_;
    check_ = room > SIZE_MAX - start_ ? SIZE_MAX : start_ + room;
    if (stream_) check_ = std::min(check_, start_ + std::max<size_t>(stream_->chunk, 1) - 1);
  }

  Val* lookupVar(std::string_view name) {
    for (size_t i = vars_.size(); i > base_;) {
      --i;
      if (vars_[i].first == name) return &vars_[i].second;
    }
    return nullptr;
  }

  bool declare(const Pipe& p, const Val& value) {
    for (const auto& d : p.decl) {
      if (p.isAssign) {
        Val* v = lookupVar(d);
        if (!v) return fail(p.line, p.src, "undefined variable: " + d);
        *v = value;
      } else {
        vars_.push_back({d, value});
      }
    }
    return true;
  }

  // ---- Evaluation ------------------------------------------------------------

  bool evalPipe(const Pipe& p, const Val& dot, Val& res, int ncmds = -1) {
    size_t n = ncmds < 0 ? p.cmds.size() : static_cast<size_t>(ncmds);
    if (n == 1) return evalCommand(p.cmds[0], dot, nullptr, res);
    Val val;
    bool have = false;
    for (size_t i = 0; i < n; ++i) {
      Val r;
      if (!evalCommand(p.cmds[i], dot, have ? &val : nullptr, r)) return false;
      val = std::move(r);
      have = true;
    }
    res = std::move(val);
    return true;
  }

  bool field(const Val& recv, const FieldName& name, const Command& where, Val& out) {
    switch (recv.kind()) {
      case Kind::None:
        // A missing key and a null both give no value, so .A.B on a missing
        // .A prints empty rather than stopping the page.
        out = Val();
        return true;
      case Kind::Record: {
        const Fields& table = recv.fields();
        const Field* f = name.hit.load(std::memory_order_acquire);
        if (!f || f->owner != &table) {
          f = table.find(name.name);
          if (f) name.hit.store(f, std::memory_order_release);
        }
        if (!f) {
          out = Val();
          return true;
        }
        out = Fields::read(*f, recv.object());
        out.keptBy(recv);
        return true;
      }
      case Kind::Map:
        if (!recv.find(name.name, out)) out = Val();
        return true;
      default:
        return fail(where, "can't evaluate field " + name.name + " in type " + std::string(typeName(recv)));
    }
  }

  bool fields(const Val& recv, const std::vector<FieldName>& names, const Command& where, bool hasArgs,
              Val& res) {
    if (names.empty()) {
      res = recv;
      return true;
    }
    // Each field is read from the one before, alternating between two values.
    Val other;
    const Val* from = &recv;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i + 1 == names.size() && hasArgs)
        return fail(where, names[i].name + " is not a method but has arguments");
      Val& to = (names.size() - i) % 2 == 1 ? res : other;
      if (!field(*from, names[i], where, to)) return false;
      from = &to;
    }
    return true;
  }

  bool evalCommand(const Command& cmd, const Val& dot, const Val* final, Val& res) {
    if (!step(cmd.line, &cmd.src)) return false;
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
        Val* v = lookupVar(first.name);
        if (!v) return fail(cmd, "undefined variable: " + first.name);
        if (first.fields.empty()) {
          if (!notAFunction()) return false;
          res = *v;
          return true;
        }
        return fields(*v, first.fields, cmd, hasArgs, res);
      }
      case Arg::Kind::Chain: {
        Val base;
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
        res = Val::of(first.literal);
        return true;
    }
    return fail(cmd, "can't evaluate command");
  }

  bool evalArg(const Arg& a, const Val& dot, const Command& where, Val& res) {
    switch (a.kind) {
      case Arg::Kind::Dot:
        res = dot;
        return true;
      case Arg::Kind::Nil:
        res = Val();
        return true;
      case Arg::Kind::Literal:
        res = Val::of(a.literal);
        return true;
      case Arg::Kind::Field:
        return fields(dot, a.fields, where, false, res);
      case Arg::Kind::Variable: {
        Val* v = lookupVar(a.name);
        if (!v) return fail(where, "undefined variable: " + a.name);
        return fields(*v, a.fields, where, false, res);
      }
      case Arg::Kind::Chain: {
        Val base;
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

  // The arguments of one call, evaluated onto the rendering's stack and
  // taken off it when the call is done.
  class ArgFrame {
   public:
    explicit ArgFrame(std::vector<Val>& stack) : stack_(stack), base_(stack.size()) {}
    ~ArgFrame() { stack_.resize(base_); }
    ArgFrame(const ArgFrame&) = delete;
    ArgFrame& operator=(const ArgFrame&) = delete;
    // Valid until the stack grows again.
    std::span<const Val> vals() const { return {stack_.data() + base_, stack_.size() - base_}; }

   private:
    std::vector<Val>& stack_;
    size_t base_;
  };

  bool collect(const ArgList& args, size_t from, const Val& dot, const Val* final, const Command& where) {
    for (size_t i = from; i < args.size(); ++i) {
      Val v;
      if (!evalArg(*args[i], dot, where, v)) return false;
      stack_.push_back(std::move(v));
    }
    if (final) stack_.push_back(*final);
    return true;
  }

  bool wrongArgs(const Command& where, const std::string& name, const char* want, size_t got) {
    return fail(where, "wrong number of args for " + name + ": want " + want + " got " +
                           std::to_string(got));
  }

  bool call(const Arg& fn, const ArgList& args, size_t from, const Val& dot, const Val* final,
            const Command& where, Val& res) {
    size_t argc = args.size() - from + (final ? 1 : 0);
    if (fn.func) {
      ArgFrame frame(stack_);
      if (!collect(args, from, dot, final, where)) return false;
      Result<Val> r = Error::internal("no result");
      try {
        r = (*fn.func)(frame.vals());
      } catch (const std::exception& e) {
        return fail(where, "error calling " + fn.name + ": " + e.what());
      }
      if (!r) return fail(where, "error calling " + fn.name + ": " + r.error());
      res = std::move(r).value();
      return true;
    }

    switch (fn.builtin) {
      case Builtin::And:
      case Builtin::Or: {
        // Short-circuit: the deciding value is the result.
        if (argc == 0) return wrongArgs(where, fn.name, "at least 1", 0);
        bool isOr = fn.builtin == Builtin::Or;
        Val v;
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

    ArgFrame frame(stack_);
    if (!collect(args, from, dot, final, where)) return false;
    std::span<const Val> vals = frame.vals();
    const std::string& name = fn.name;
    auto err = [&](const std::string& msg) { return fail(where, "error calling " + name + ": " + msg); };

    switch (fn.builtin) {
      case Builtin::Not:
        if (vals.size() != 1) return wrongArgs(where, name, "1", vals.size());
        res = Val::boolean(!truth(vals[0]));
        return true;
      case Builtin::Len: {
        if (vals.size() != 1) return wrongArgs(where, name, "1", vals.size());
        const Val& v = vals[0];
        if (v.none()) return err("len of nil pointer");
        if (v.kind() == Kind::Text) res = Val::integer(static_cast<int64_t>(v.str().size()));
        else if (isOther(v.kind())) res = Val::integer(static_cast<int64_t>(v.size()));
        else return err("len of type " + std::string(typeName(v)));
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
            res = Val::boolean(true);
            return true;
          }
        }
        res = Val::boolean(false);
        return true;
      }
      case Builtin::Ne: {
        if (vals.size() != 2) return wrongArgs(where, name, "2", vals.size());
        bool same;
        std::string e;
        if (!equal(vals[0], vals[1], same, e)) return err(e);
        res = Val::boolean(!same);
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
        res = Val::boolean(r);
        return true;
      }
      case Builtin::Print: {
        std::string s;
        sprint(vals, s);
        res = own(std::move(s));
        return true;
      }
      case Builtin::Println: {
        std::string s;
        sprintln(vals, s);
        res = own(std::move(s));
        return true;
      }
      case Builtin::Printf: {
        if (vals.empty()) return wrongArgs(where, name, "at least 1", 0);
        if (vals[0].kind() != Kind::Text)
          return fail(where, "wrong type for value; expected string; got " +
                                 std::string(typeName(vals[0])));
        std::string s;
        sprintf(vals[0].str(), vals.subspan(1), s);
        res = own(std::move(s));
        return true;
      }
      case Builtin::Html: case Builtin::Js: case Builtin::Urlquery: {
        std::string text;
        if (vals.size() == 1 && vals[0].kind() == Kind::Text) text = vals[0].str();
        else sprint(vals, text);
        std::string s;
        if (fn.builtin == Builtin::Html) htmlEscapeBuiltin(text, s);
        else if (fn.builtin == Builtin::Js) jsEscapeBuiltin(text, s);
        else urlQueryBuiltin(text, s);
        res = own(std::move(s));
        return true;
      }
      default:
        return fail(where, "unknown function " + name);
    }
  }

  static bool equal(const Val& a, const Val& b, bool& same, std::string& e) {
    Kind ka = a.kind(), kb = b.kind();
    if (ka == Kind::None || kb == Kind::None) {
      same = ka == kb;
      return true;
    }
    if (a.isNumber() && b.isNumber()) {
      same = compareNumbers(a, b) == 0;
      return true;
    }
    // Lists, maps and records are alike here: none is comparable.
    if (ka != kb && !(isOther(ka) && isOther(kb))) {
      e = "incompatible types for comparison";
      return false;
    }
    switch (ka) {
      case Kind::Bool: same = a.asBool() == b.asBool(); return true;
      case Kind::Text: same = a.str() == b.str(); return true;
      default:
        e = "non-comparable type " + std::string(typeName(a));
        return false;
    }
  }

  static bool order(const Val& a, const Val& b, int& c, std::string& e) {
    Kind ka = a.kind(), kb = b.kind();
    if (ka == Kind::None || kb == Kind::None || ka == Kind::Bool || kb == Kind::Bool ||
        isOther(ka) || isOther(kb)) {
      e = "invalid type for comparison";
      return false;
    }
    if (a.isNumber() && b.isNumber()) {
      c = compareNumbers(a, b);
      return true;
    }
    if (ka != kb) {
      e = "incompatible types for comparison";
      return false;
    }
    int r = a.str().compare(b.str());
    c = r < 0 ? -1 : r > 0 ? 1 : 0;
    return true;
  }

  // An integer index argument, as Go accepts for slices and strings.
  static bool intIndex(const Val& v, int64_t& i, std::string& e) {
    switch (v.kind()) {
      case Kind::Int:
        i = v.asInt();
        return true;
      case Kind::Uint: {
        uint64_t u = v.asUint();
        i = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
        return true;
      }
      case Kind::None:
        e = "cannot index slice/array with nil";
        return false;
      default:
        e = "cannot index slice/array with type " + std::string(typeName(v));
        return false;
    }
  }

  bool index(std::span<const Val> vals, const Command& where, const std::string& name, Val& res) {
    if (vals.empty()) return wrongArgs(where, name, "at least 1", 0);
    auto err = [&](const std::string& msg) { return fail(where, "error calling index: " + msg); };
    Val cur = vals[0];
    for (size_t k = 1; k < vals.size(); ++k) {
      const Val& ix = vals[k];
      if (cur.none()) return err("index of untyped nil");
      if (cur.kind() == Kind::List || cur.kind() == Kind::Text) {
        int64_t i;
        std::string e;
        if (!intIndex(ix, i, e)) return err(e);
        size_t size = cur.kind() == Kind::List ? cur.size() : cur.str().size();
        if (i < 0 || static_cast<uint64_t>(i) >= size) return err("index out of range: " + std::to_string(i));
        if (cur.kind() == Kind::List) cur = cur.at(static_cast<size_t>(i));
        else cur = Val::integer(static_cast<unsigned char>(cur.str()[static_cast<size_t>(i)]));
      } else if (cur.isObject()) {
        if (ix.kind() != Kind::Text)
          return err("value has type " + std::string(typeName(ix)) + "; should be string");
        Val next;
        if (!cur.find(ix.str(), next)) next = Val();
        cur = std::move(next);
      } else {
        return err("can't index item of type " + std::string(typeName(cur)));
      }
    }
    res = std::move(cur);
    return true;
  }

  bool slice(std::span<const Val> vals, const Command& where, const std::string& name, Val& res) {
    if (vals.empty()) return wrongArgs(where, name, "at least 1", 0);
    auto err = [&](const std::string& msg) { return fail(where, "error calling slice: " + msg); };
    const Val& item = vals[0];
    if (item.none()) return err("slice of untyped nil");
    if (vals.size() > 4) return err("too many slice indexes: " + std::to_string(vals.size() - 1));
    bool isString = item.kind() == Kind::Text;
    if (!isString && item.kind() != Kind::List)
      return err("can't slice item of type " + std::string(typeName(item)));
    if (isString && vals.size() == 4) return err("cannot 3-index slice a string");
    int64_t cap = static_cast<int64_t>(isString ? item.str().size() : item.size());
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
      res = own(std::string(item.str().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0]))));
      return true;
    }
    // The elements stay views into the sliced list, kept alive with the new one.
    std::vector<Val> part;
    part.reserve(static_cast<size_t>(idx[1] - idx[0]));
    for (int64_t i = idx[0]; i < idx[1]; ++i) part.push_back(item.at(static_cast<size_t>(i)));
    res = own(std::move(part));
    return true;
  }

  // ---- Walking ---------------------------------------------------------------

  Flow walkList(const List& list, const Val& dot) {
    for (const auto& n : list) {
      Flow f = walk(*n, dot);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Flow walk(const Node& n, const Val& dot) {
    if (!step(n.line, n.pipe ? &n.pipe->src : nullptr))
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
        Val val;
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

  bool walkAction(const Node& n, const Ann& a, const Val& dot) {
    const Pipe& p = *n.pipe;
    if (!p.decl.empty()) {
      Val val;
      return evalPipe(p, dot, val) && declare(p, val);
    }
    if (!a.done) return fail(n.line, p.src, "action was not escaped");
    Val val;
    if (a.asPrint) {
      const Command& cmd = p.cmds[0];
      if (!step(cmd.line, &cmd.src)) return false;
      ArgFrame frame(stack_);
      if (!collect(cmd.args, 1, dot, nullptr, cmd)) return false;
      std::string s;
      sprint(frame.vals(), s);
      val = own(std::move(s));
    } else if (const Command* last = printedWriter(p, a)) {
      // The pipeline up to its last command as usual; the last one writes
      // its text into the rendering's buffer, which is then escaped.
      size_t cmds = a.cmds < 0 ? p.cmds.size() : static_cast<size_t>(a.cmds);
      Val before;
      if (cmds > 1 && !evalPipe(p, dot, before, static_cast<int>(cmds) - 1)) return false;
      if (!callWriter(*last, dot, cmds > 1 ? &before : nullptr)) return false;
      write(a.esc, Val::text(written_));
      return step(n.line, &p.src);
    } else if (!evalPipe(p, dot, val, a.cmds)) {
      return false;
    }
    write(a.esc, val);
    return step(n.line, &p.src);
  }

  // The last command an action runs when it calls a writer (Func::writer).
  static const Command* printedWriter(const Pipe& p, const Ann& a) {
    size_t cmds = a.cmds < 0 ? p.cmds.size() : static_cast<size_t>(a.cmds);
    if (cmds == 0) return nullptr;
    const Command& last = p.cmds[cmds - 1];
    const Arg& first = *last.args[0];
    if (first.kind != Arg::Kind::Function || !first.func || !first.func->writes()) return nullptr;
    return &last;
  }

  // Runs the command as evalCommand and call() would, the writer's text
  // going to written_ instead of into a value.
  bool callWriter(const Command& cmd, const Val& dot, const Val* final) {
    if (!step(cmd.line, &cmd.src)) return false;
    const Arg& fn = *cmd.args[0];
    ArgFrame frame(stack_);
    if (!collect(cmd.args, 1, dot, final, cmd)) return false;
    written_.clear();
    Status st;
    try {
      st = fn.func->write(frame.vals(), written_);
    } catch (const std::exception& e) {
      return fail(cmd, "error calling " + fn.name + ": " + e.what());
    }
    if (!st) return fail(cmd, "error calling " + fn.name + ": " + st.error());
    return true;
  }

  // Writes the value through its escapers; the last one writes straight
  // into the output, the others into scratch buffers kept for the whole
  // rendering.
  void write(const std::vector<Esc>& esc, const Val& val) {
    if (esc.empty()) return;
    std::string_view s;
    Esc e0 = esc[0];
    bool isStr = val.kind() == Kind::Text;
    if (isStr) {
      s = val.str();
    } else if (e0 == Esc::BuiltinHtml || e0 == Esc::BuiltinUrlquery ||
               (!val.none() && e0 != Esc::JsVal)) {
      // As the html and urlquery functions print their argument: no value is "<nil>".
      text_.clear();
      formatValue(val, text_);
      s = text_;
    }
    buf_.clear();
    std::string* dst = esc.size() == 1 ? &out_ : &buf_;
    applyEscaper(e0, val, s, val.html() && isStr, *dst);
    for (size_t i = 1; i < esc.size(); ++i) {
      next_.clear();
      dst = i + 1 == esc.size() ? &out_ : &next_;
      // Only the JS value escaper looks at the value: the text so far.
      applyEscaper(esc[i], Val::text(buf_), buf_, false, *dst);
      if (dst == &next_) buf_.swap(next_);
    }
  }

  Flow walkRange(const Node& n, const Val& dot) {
    const Pipe& p = *n.pipe;
    size_t mark = vars_.size();
    Val val;
    if (!evalPipe(p, dot, val) || !declare(p, val)) return Flow::Error;
    size_t iterMark = vars_.size();
    bool two = p.decl.size() == 2;

    // Sets the declared variables for one element and runs the body.
    auto iterate = [&](const Val& elem, const Val& index) -> Flow {
      if (!step(n.line, &p.src)) return Flow::Error;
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
    switch (val.kind()) {
      case Kind::None:
        break;  // nothing to range over
      case Kind::List:
        for (size_t i = 0, size = val.size(); i < size; ++i) {
          any = true;
          if (handle(iterate(val.at(i), two ? Val::integer(static_cast<int64_t>(i)) : Val()))) break;
        }
        break;
      case Kind::Map:
      case Kind::Record:
        // In key order, as a JSON object.
        val.each([&](std::string_view key, const Val& elem) {
          any = true;
          Val index;
          if (two) index = Val::text(key).keptBy(val);
          return !handle(iterate(elem, index));
        });
        break;
      case Kind::Int:
      case Kind::Uint: {
        int64_t count = val.kind() == Kind::Uint
                            ? static_cast<int64_t>(std::min<uint64_t>(val.asUint(), INT64_MAX))
                            : val.asInt();
        for (int64_t i = 0; i < count; ++i) {
          any = true;
          Val elem = Val::integer(i);
          if (handle(iterate(elem, elem))) break;
        }
        break;
      }
      default: {
        std::string what;
        formatValue(val, what);
        fail(n.line, p.src, "range can't iterate over " + what);
        return Flow::Error;
      }
    }
    if (result == Flow::Error) return Flow::Error;
    vars_.resize(iterMark);
    Flow f = Flow::Normal;
    if (!any) f = walkList(n.elseList, dot);
    vars_.resize(mark);
    return f;
  }

  Flow walkTemplate(const Node& n, const Ann& a, const Val& dot) {
    auto where = [&] { return "{{template \"" + n.text + "\"}}"; };
    if (!a.done || a.callee < 0) {
      fail(n.line, where(), "template call was not escaped");
      return Flow::Error;
    }
    Val val;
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
  const Stream* stream_;
  std::string& out_;
  size_t start_;
  size_t sent_ = 0;   // handed on to the stream
  size_t check_ = 0;  // see step()
  const Instance* inst_ = nullptr;
  std::vector<std::pair<std::string_view, Val>> vars_;
  std::vector<Val> stack_;  // arguments of the calls under way
  size_t base_ = 0;  // the first variable of the running template
  int depth_ = 0;
  uint64_t steps_ = 0;
  std::string err_;
  std::string text_, buf_, next_;  // write()'s scratch
  std::string written_;             // a printed writer's text (callWriter)
};

}  // namespace

Status SetImpl::run(std::string_view name, const Val& data, std::string& out,
                    const Stream* stream) const {
  auto e = entry.find(name);
  if (e == entry.end()) {
    auto why = entryError.find(name);
    if (why != entryError.end()) return Error::internal(why->second);
    return Error::internal("template: no template \"" + std::string(name) + "\" in the set");
  }
  try {
    // Growing a page of a megabyte from nothing costs more than rendering it.
    const Instance& in = *instances[static_cast<size_t>(e->second)];
    size_t start = out.size();
    size_t hint = in.sizeHint.load(std::memory_order_relaxed);
    // A streamed part ends at most a node past its size.
    if (stream) hint = std::min(hint ? hint : SIZE_MAX, stream->chunk + stream->chunk / 2);
    out.reserve(start + hint);
    Exec ex(*this, limits_, out, stream);
    Status st = ex.run(e->second, data);
    if (st && !stream) in.sizeHint.store(out.size() - start, std::memory_order_relaxed);
    return st;
  } catch (const std::exception& x) {
    return Error::internal("template: " + std::string(name) + ": " + x.what());
  }
}

bool SetImpl::has(std::string_view name) const { return byName.find(name) != byName.end(); }

}  // namespace tpl::detail
