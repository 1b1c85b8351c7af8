// Execution of escaped templates over the page's values: each instance's
// program (program.cc) runs op by op, a control's blocks by recursion.
//
// Values are borrowed views into the caller's data (typed records or a JSON
// tree); only results made during the rendering (function results, computed
// fields returned by value) own their data, shared by every value derived
// from them. Function arguments are evaluated onto one stack per rendering
// and passed as a span of it: a call copies nothing.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tpl/internal.h"

namespace tpl::detail {
namespace {

using Kind = Val::Kind;

bool isSource(const Val& v) { return v.kind() == Kind::List && v.listOps().once; }
// The source a value views; reading it changes it, and a page that holds
// one is never const (value.h).
Source& sourceOf(const Val& v) { return *const_cast<Source*>(static_cast<const Source*>(v.object())); }

[[gnu::always_inline]] inline bool truth(const Val& v) {
  switch (v.kind()) {
    case Kind::None: return false;
    case Kind::Bool: return v.asBool();
    case Kind::Int: return v.asInt() != 0;
    case Kind::Uint: return v.asUint() != 0;
    case Kind::Float: return v.asDouble() != 0;
    case Kind::Text: return !v.str().empty();
    case Kind::List:
      if (v.listOps().once) [[unlikely]] return sourceOf(v).any();
      return v.size() != 0;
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
  Exec(const SetImpl& set, const Limits& limits, std::string& out, Stream* stream)
      : set_(set), limits_(limits), stream_(stream), out_(out), start_(out.size()) {
    setCheck();
  }

  Status run(int instance, const Val& data) {
    enter(instance);
    vars_.push_back({kDot, data});
    Flow f = block(0, static_cast<uint32_t>(inst_->program.ops.size()), data);
    if (f != Flow::Error) return {};
    if (stream_) {
      // What is left ends where the page stood in HTML text, when it can.
      if (stop_ != Stream::Stop::Gone && clean_ != kNoClean) out_.cut(clean_);
      stream_->stopped = stop_;
      stream_->cause = cause_.empty() ? err_ : cause_;
    }
    return Error::internal(err_);
  }

 private:
  void enter(int instance) {
    inst_ = set_.instances[static_cast<size_t>(instance)].get();
    ops_ = inst_->program.ops.data();
    pool_ = inst_->program.text.data();
    byName_ = inst_->t->varsByName;
  }

  bool fail(int line, std::string_view src, const std::string& msg) {
    if (err_.empty()) {
      err_ = "template: " + inst_->t->file + ":" + std::to_string(line) + ": executing \"" +
             inst_->t->name + "\" at <" + std::string(src) + ">: " + msg;
    }
    return false;
  }
  bool fail(const Command& c, const std::string& msg) { return fail(c.line, c.src, msg); }
  bool fail(const Op& op, const std::string& msg) {
    return fail(op.line, op.pipe ? std::string_view(op.pipe->src) : std::string_view("text"), msg);
  }

  // A limit of Limits reached: the template runs away.
  template <class Where>
  bool limit(const Where& where, const std::string& msg) {
    if (err_.empty()) stop_ = Stream::Stop::Limit;
    return fail(where, msg);
  }
  bool limit(int line, std::string_view src, const std::string& msg) {
    if (err_.empty()) stop_ = Stream::Stop::Limit;
    return fail(line, src, msg);
  }

  // Counted at every op and every turn of a range.
  bool step(const Op& op) {
    if (++steps_ <= limits_.steps) [[likely]] return true;
    return limit(op, "too many steps; the template runs away");
  }

  // Called where text was appended to the output (from `before` on): past
  // the limit, what was appended goes again and the rendering stops, so the
  // output never holds more than the limit; when streaming, a full part is
  // handed on. check_ is the largest size that needs neither.
  bool wrote(const Op& op, size_t before) {
    if (out_.size() <= check_) [[likely]] return true;
    return spill(op, before);
  }

  [[gnu::noinline]] bool spill(const Op& op, size_t before) {
    const size_t have = out_.size() - start_;
    if (sent_ + have - counted_ > limits_.output) {
      out_.cut(before);
      return limit(op, "output too large; the template runs away");
    }
    if (stream_ && have >= stream_->chunk) {
      // The part ends at the clean point, unless it stands at the part's
      // start (a record longer than a part): then all of it goes.
      const size_t upTo = clean_ != kNoClean && clean_ > start_ ? clean_ : out_.size();
      if (!stream_->flush(out_.since(start_).substr(0, upTo - start_))) {
        if (err_.empty()) stop_ = Stream::Stop::Gone;
        return fail(op, "the output's reader is gone");
      }
      sent_ += upTo - start_;
      out_.drop(start_, upTo);
      clean_ = upTo == clean_ ? start_ : kNoClean;
    }
    setCheck();
    return true;
  }

  void setCheck() {
    const size_t allowed = counted_ > SIZE_MAX - limits_.output ? SIZE_MAX : counted_ + limits_.output;
    const size_t room = allowed - sent_;
    check_ = room > SIZE_MAX - start_ ? SIZE_MAX : start_ + room;
    if (stream_) check_ = std::min(check_, start_ + std::max<size_t>(stream_->chunk, 1) - 1);
  }

  // A streamed rendering has read an element of a source (or its end, or
  // failed to): the place is a clean point of the page (a range's body starts and
  // ends in its context, HTML text for a report's rows), and the limits
  // count from here.
  void pulled() {
    if (!stream_) return;
    steps_ = 0;
    counted_ = sent_ + (out_.size() - start_);
    clean_ = out_.size();
    setCheck();
  }

  Val* lookupVar(std::string_view name) {
    for (size_t i = vars_.size(); i > base_;) {
      --i;
      if (vars_[i].first == name) return &vars_[i].second;
    }
    return nullptr;
  }

  // The variable at its place (program.cc), checked against the
  // declaration that stands there; by name where places are not fixed.
  [[gnu::always_inline]] Val* placed(int slot, const char* declared, std::string_view name) {
    if (slot >= 0 && !byName_) {
      size_t i = base_ + static_cast<size_t>(slot);
      if (i < vars_.size() && vars_[i].first.data() == declared) [[likely]] return &vars_[i].second;
    }
    return lookupVar(name);
  }
  [[gnu::always_inline]] Val* var(const Arg& a) { return placed(a.slot, a.declared, a.name); }

  bool declare(const Pipe& p, const Val& value) {
    for (size_t k = 0; k < p.decl.size(); ++k) {
      if (p.isAssign) {
        Val* v = placed(p.slots[k], p.declared[k], p.decl[k]);
        if (!v) return fail(p.line, p.src, "undefined variable: " + p.decl[k]);
        *v = value;
      } else {
        vars_.push_back({p.decl[k], value});
      }
    }
    return true;
  }

  bool declares(const Pipe& p, const Val& value) { return p.decl.empty() || declare(p, value); }

  void cut(size_t mark) {
    if (vars_.size() != mark) vars_.resize(mark);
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
    if (names.size() == 1 && !hasArgs) return field(recv, names[0], where, res);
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
        Val* v = var(first);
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
        res = first.value;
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
        res = a.value;
        return true;
      case Arg::Kind::Field:
        return fields(dot, a.fields, where, false, res);
      case Arg::Kind::Variable: {
        Val* v = var(a);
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

  // A text the rendering made: one longer than the page may be could only
  // come from a template that runs away (a variable doubled in a loop).
  bool made(std::string s, const Command& where, Val& res) {
    if (s.size() > limits_.output) return tooLarge(where);
    res = own(std::move(s));
    return true;
  }
  bool tooLarge(const Command& where) { return limit(where, "output too large; the template runs away"); }

  bool wrongArgs(const Command& where, const std::string& name, const char* want, size_t got) {
    return fail(where, "wrong number of args for " + name + ": want " + want + " got " +
                           std::to_string(got));
  }

  bool call(const Arg& fn, const ArgList& args, size_t from, const Val& dot, const Val* final,
            const Command& where, Val& res) {
    size_t argc = args.size() - from + (final ? 1 : 0);
    if (!fn.func && (fn.builtin == Builtin::And || fn.builtin == Builtin::Or)) {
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
    ArgFrame frame(stack_);
    if (!collect(args, from, dot, final, where)) return false;
    return invoke(fn, frame.vals(), where, res);
  }

  // A function, or a builtin other than and / or, over its evaluated arguments.
  bool invoke(const Arg& fn, std::span<const Val> vals, const Command& where, Val& res) {
    if (fn.func) {
      Result<Val> r = Error::internal("no result");
      try {
        r = (*fn.func)(vals);
      } catch (const std::exception& e) {
        return fail(where, "error calling " + fn.name + ": " + e.what());
      }
      if (!r) return fail(where, "error calling " + fn.name + ": " + r.error());
      res = std::move(r).value();
      return true;
    }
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
        if (isSource(v) && !sourceOf(v).done()) return err("len of a list read once before its end");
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
        return made(std::move(s), where, res);
      }
      case Builtin::Println: {
        std::string s;
        sprintln(vals, s);
        return made(std::move(s), where, res);
      }
      case Builtin::Printf: {
        if (vals.empty()) return wrongArgs(where, name, "at least 1", 0);
        if (vals[0].kind() != Kind::Text)
          return fail(where, "wrong type for value; expected string; got " +
                                 std::string(typeName(vals[0])));
        std::string s;
        if (!sprintf(vals[0].str(), vals.subspan(1), s, limits_.output)) return tooLarge(where);
        return made(std::move(s), where, res);
      }
      case Builtin::Html: case Builtin::Js: case Builtin::Urlquery: {
        std::string text;
        if (vals.size() == 1 && vals[0].kind() == Kind::Text) text = vals[0].str();
        else sprint(vals, text);
        std::string s;
        if (fn.builtin == Builtin::Html) htmlEscapeBuiltin(text, s);
        else if (fn.builtin == Builtin::Js) jsEscapeBuiltin(text, s);
        else urlQueryBuiltin(text, s);
        return made(std::move(s), where, res);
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
        if (isSource(cur)) return err("can't index a list read once");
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
    if (isSource(item)) return err("can't slice a list read once");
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

  // ---- Running ---------------------------------------------------------------

  // Writes text of the program's pool.
  bool put(const Op& op, uint32_t at, uint32_t size) {
    size_t before = out_.size();
    out_.append(pool_ + at, size);
    return wrote(op, before);
  }

  // Runs the ops [pc, end) of the current program.
  Flow block(uint32_t pc, uint32_t end, const Val& dot) {
    while (pc < end) {
      const Op& op = ops_[pc];
      if (!step(op)) return Flow::Error;
      if (op.preSize && !put(op, op.preAt, op.preSize)) return Flow::Error;
      switch (op.code) {
        case Op::Code::Text:
          if (!put(op, op.at, op.size)) return Flow::Error;
          ++pc;
          break;
        case Op::Code::Branch: {
          Val val;
          if (!eval(op, dot, val)) return Flow::Error;
          pc = truth(val) ? pc + 1 : op.elseAt;
          break;
        }
        case Op::Code::Jump:
          pc = op.end;
          break;
        case Op::Code::IfText: {
          Val val;
          if (!eval(op, dot, val)) return Flow::Error;
          if (truth(val) && !put(op, op.at, op.size)) return Flow::Error;
          ++pc;
          break;
        }
        case Op::Code::Print:
        case Op::Code::Writer:
        case Op::Code::Sprint:
          if (!print(op, dot)) return Flow::Error;
          ++pc;
          break;
        case Op::Code::Declare: {
          Val val;
          if (!evalPipe(*op.pipe, dot, val) || !declares(*op.pipe, val)) return Flow::Error;
          ++pc;
          break;
        }
        case Op::Code::If:
        case Op::Code::With: {
          size_t mark = vars_.size();
          Val val;
          if (!eval(op, dot, val) || !declares(*op.pipe, val)) return Flow::Error;
          Flow f = truth(val) ? block(pc + 1, op.elseAt, op.code == Op::Code::With ? val : dot)
                              : block(op.elseAt, op.end, dot);
          cut(mark);
          if (f != Flow::Normal) return f;
          pc = op.end;
          break;
        }
        case Op::Code::Range: {
          Flow f = range(op, pc, dot);
          if (f != Flow::Normal) return f;
          pc = op.end;
          break;
        }
        case Op::Code::Call: {
          Flow f = call(op, dot);
          if (f != Flow::Normal) return f;
          ++pc;
          break;
        }
        case Op::Code::Break:
          return Flow::Break;
        case Op::Code::Continue:
          return Flow::Continue;
        case Op::Code::Unescaped:
          fail(op, "action was not escaped");
          return Flow::Error;
      }
    }
    return Flow::Normal;
  }

  // A call's arguments, evaluated into a buffer of its own: as many values
  // as the call has, made when it is.
  class CallArgs {
   public:
    CallArgs() = default;
    CallArgs(const CallArgs&) = delete;
    CallArgs& operator=(const CallArgs&) = delete;
    ~CallArgs() {
      if (n_ <= kSmall)
        for (size_t i = 0; i < n_; ++i) std::destroy_at(&small()[i]);
    }
    Val* reserve(size_t n) {
      n_ = n;
      if (n > kSmall) {
        more_.resize(n);
        return more_.data();
      }
      for (size_t i = 0; i < n; ++i) std::construct_at(&small()[i]);
      return small();
    }
    std::span<const Val> vals() const { return {n_ <= kSmall ? small() : more_.data(), n_}; }

   private:
    static constexpr size_t kSmall = 4;
    Val* small() { return std::launder(reinterpret_cast<Val*>(buf_)); }
    const Val* small() const { return std::launder(reinterpret_cast<const Val*>(buf_)); }

    alignas(Val) unsigned char buf_[kSmall * sizeof(Val)];
    std::vector<Val> more_;
    size_t n_ = 0;
  };

  // The arguments of an Op::Form::Call, in the order evalPipe evaluates them.
  bool callArgs(const Op& op, const Val& dot, CallArgs& args) {
    const Command& c = *op.cmd;
    size_t argc = c.args.size() - 1 + (op.head ? 1 : 0);
    Val* v = args.reserve(argc);
    if (op.head && !operand(*op.head->args[0], dot, *op.head, v[argc - 1])) return false;
    for (size_t i = 1; i < c.args.size(); ++i)
      if (!operand(*c.args[i], dot, c, v[i - 1])) return false;
    return true;
  }

  // An operand: evalArg, with a field of a record read at once when the
  // field found last time is the record's.
  bool operand(const Arg& a, const Val& dot, const Command& where, Val& res) {
    if (a.kind == Arg::Kind::Field && a.fields.size() == 1 && dot.kind() == Kind::Record) {
      const Field* f = a.fields[0].hit.load(std::memory_order_acquire);
      if (f && f->owner == &dot.fields()) {
        res = Fields::read(*f, dot.object());
        res.keptBy(dot);
        return true;
      }
    }
    return evalArg(a, dot, where, res);
  }

  // The value of the op's pipeline (Op::Form).
  bool eval(const Op& op, const Val& dot, Val& res) {
    switch (op.form) {
      case Op::Form::Operand:
        return operand(*op.cmd->args[0], dot, *op.cmd, res);
      case Op::Form::Call: {
        CallArgs args;
        return callArgs(op, dot, args) && invoke(*op.cmd->args[0], args.vals(), *op.cmd, res);
      }
      case Op::Form::Pipeline:
        break;
    }
    return evalPipe(*op.pipe, dot, res, op.cmds);
  }

  bool print(const Op& op, const Val& dot) {
    const Pipe& p = *op.pipe;
    Val val;
    if (op.code == Op::Code::Sprint) {
      const Command& cmd = p.cmds[0];
      ArgFrame frame(stack_);
      if (!collect(cmd.args, 1, dot, nullptr, cmd)) return false;
      std::string s;
      sprint(frame.vals(), s);
      val = own(std::move(s));
    } else if (op.code == Op::Code::Writer) {
      // The writer's text goes to written_ instead of into a value, and
      // is then escaped.
      if (op.form == Op::Form::Call) {
        CallArgs args;
        if (!callArgs(op, dot, args) || !callWriter(*op.cmd, args.vals())) return false;
      } else {
        Val before;
        if (op.cmds > 1 && !evalPipe(p, dot, before, op.cmds - 1)) return false;
        ArgFrame frame(stack_);
        if (!collect(op.cmd->args, 1, dot, op.cmds > 1 ? &before : nullptr, *op.cmd)) return false;
        if (!callWriter(*op.cmd, frame.vals())) return false;
      }
      size_t at = out_.size();
      write(op, Val::text(written_));
      return wrote(op, at);
    } else if (!eval(op, dot, val)) {
      return false;
    }
    size_t at = out_.size();
    write(op, val);
    return wrote(op, at);
  }

  bool callWriter(const Command& cmd, std::span<const Val> args) {
    const Arg& fn = *cmd.args[0];
    written_.clear();
    Status st;
    try {
      st = fn.func->write(args, written_);
    } catch (const std::exception& e) {
      return fail(cmd, "error calling " + fn.name + ": " + e.what());
    }
    if (!st) return fail(cmd, "error calling " + fn.name + ": " + st.error());
    return true;
  }

  // Writes the value through the op's escapers; the last one writes
  // straight into the output, the others into scratch buffers kept for the
  // whole rendering.
  void write(const Op& op, const Val& val) {
    const size_t n = op.escapers;
    if (n == 0) return;
    const Esc* esc = op.esc;
    if (val.isInteger() && op.numbersPlain) {
      // formatValue's digits, which the escapers would leave as they are.
      char digits[24];
      auto r = val.kind() == Kind::Int ? std::to_chars(digits, std::end(digits), val.asInt())
                                       : std::to_chars(digits, std::end(digits), val.asUint());
      out_.append(digits, static_cast<size_t>(r.ptr - digits));
      return;
    }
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
    if (n == 1) {
      applyEscaper(e0, val, s, val.html() && isStr, out_);
      return;
    }
    if (isStr && escapesToItself({esc, n}, s)) {
      out_ += s;
      return;
    }
    buf_.clear();
    applyEscaper(e0, val, s, val.html() && isStr, buf_);
    // Only the JS value escaper looks at the value: the text so far.
    for (size_t i = 1; i + 1 < n; ++i) {
      next_.clear();
      applyEscaper(esc[i], Val::text(buf_), buf_, false, next_);
      buf_.swap(next_);
    }
    applyEscaper(esc[n - 1], Val::text(buf_), buf_, false, out_);
  }

  Flow range(const Op& op, uint32_t pc, const Val& dot) {
    const Pipe& p = *op.pipe;
    size_t mark = vars_.size();
    Val val;
    if (!eval(op, dot, val) || !declares(p, val)) return Flow::Error;
    size_t iterMark = vars_.size();
    bool two = p.decl.size() == 2;

    // Sets the declared variables for one element and runs the body.
    auto iterate = [&](const Val& elem, const Val& index) -> Flow {
      if (!step(op)) return Flow::Error;
      if (!p.decl.empty()) {
        if (p.isAssign) {
          if (two) *placed(p.slots[0], p.declared[0], p.decl[0]) = index;
          *placed(p.slots.back(), p.declared.back(), p.decl.back()) = elem;
        } else {
          vars_[iterMark - 1].second = elem;
          if (two) vars_[iterMark - 2].second = index;
        }
      }
      Flow f = block(pc + 1, op.elseAt, elem);
      cut(iterMark);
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
        if (val.listOps().once) {
          if (!rangeSource(op, sourceOf(val), [&](const Val& elem, int64_t i) {
                any = true;
                return handle(iterate(elem, two ? Val::integer(i) : Val()));
              }))
            return Flow::Error;
          break;
        }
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
        fail(op.line, p.src, "range can't iterate over " + what);
        return Flow::Error;
      }
    }
    if (result == Flow::Error) return Flow::Error;
    cut(iterMark);
    Flow f = Flow::Normal;
    if (!any) f = block(op.elseAt, op.end, dot);
    cut(mark);
    return f;
  }

  // Hands each element of the source to `turn` (element, index) until it
  // returns true (stop) or the source ends; false when the source could not
  // be read or was read before.
  template <class Turn>
  bool rangeSource(const Op& op, Source& src, Turn&& turn) {
    const Pipe& p = *op.pipe;
    if (src.started()) return fail(op.line, p.src, "range over a list read once, again");
    for (int64_t i = 0;; ++i) {
      Val elem;
      Result<bool> more = src.pull(elem);
      pulled();
      if (!more) {
        if (err_.empty()) {
          stop_ = Stream::Stop::Read;
          cause_ = more.error();
        }
        return fail(op.line, p.src, "reading the list: " + more.error());
      }
      if (!*more || turn(elem, i)) return true;
    }
  }

  Flow call(const Op& op, const Val& dot) {
    const std::string& name = op.node->text;
    auto where = [&] { return "{{template \"" + name + "\"}}"; };
    if (op.callee < 0) {
      fail(op.line, where(), "template call was not escaped");
      return Flow::Error;
    }
    Val val;
    if (op.pipe && !evalPipe(*op.pipe, dot, val)) return Flow::Error;
    if (depth_ >= limits_.depth) {
      limit(op.line, where(), "exceeded maximum template depth (" + std::to_string(limits_.depth) + ")");
      return Flow::Error;
    }
    const Instance* saveInst = inst_;
    size_t saveBase = base_;
    size_t mark = vars_.size();
    base_ = mark;
    vars_.push_back({kDot, val});
    enter(op.callee);
    ++depth_;
    Flow f = block(0, static_cast<uint32_t>(inst_->program.ops.size()), val);
    --depth_;
    inst_ = saveInst;
    ops_ = inst_->program.ops.data();
    pool_ = inst_->program.text.data();
    byName_ = inst_->t->varsByName;
    cut(mark);
    base_ = saveBase;
    return f == Flow::Error ? Flow::Error : Flow::Normal;
  }

  static constexpr size_t kNoClean = SIZE_MAX;

  const SetImpl& set_;
  const Limits& limits_;
  Stream* stream_;
  Sink out_;
  size_t start_;
  size_t sent_ = 0;     // handed on to the stream
  size_t counted_ = 0;  // of all written, what the output limit no longer counts (pulled())
  size_t clean_ = kNoClean;  // where out_ last stood at a clean point (pulled()), if anywhere
  size_t check_ = 0;    // see wrote()
  Stream::Stop stop_ = Stream::Stop::Template;  // what failed, when the rendering fails
  std::string cause_;                           // a source's own message, when one failed
  const Instance* inst_ = nullptr;
  const Op* ops_ = nullptr;     // inst_'s program
  const char* pool_ = nullptr;  // and its texts
  bool byName_ = false;      // inst_'s template looks its variables up by name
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
                    Stream* stream) const {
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
    Status st;
    {
      Exec ex(*this, limits_, out, stream);
      st = ex.run(e->second, data);
    }
    if (st && !stream) in.sizeHint.store(out.size() - start, std::memory_order_relaxed);
    return st;
  } catch (const std::exception& x) {
    if (stream) {
      stream->stopped = Stream::Stop::Template;
      stream->cause = x.what();
    }
    return Error::internal("template: " + std::string(name) + ": " + x.what());
  }
}

bool SetImpl::has(std::string_view name) const { return byName.find(name) != byName.end(); }

}  // namespace tpl::detail
