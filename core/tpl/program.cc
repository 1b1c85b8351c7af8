// Laying escaped templates out as programs, and placing their variables.
//
// A rendering keeps its variables on one stack, pushed by declarations and
// cut back where the control that declared them ends, so which variable a
// name stands for at each point of a template is known before it runs: the
// first of that name from the top of the stack as it stands there. Each
// variable operand is given that place once, and a rendering reads it there.
#include <string_view>
#include <vector>

#include "core/tpl/internal.h"

namespace tpl::detail {

namespace {

// The places of a template's variables, walked in the order a rendering
// pushes and cuts them (exec.cc: declare, the controls, {{template}}).
class Placer {
 public:
  explicit Placer(Tmpl& t) : t_(t) {}

  void run() {
    stack_.push_back(kDot.data());
    names_.push_back(kDot);
    list(t_.root);
  }

 private:
  void list(const List& l) {
    for (const auto& n : l) node(*n);
  }

  void node(Node& n) {
    size_t mark = stack_.size();
    switch (n.kind) {
      case Node::Kind::Action:
        pipe(*n.pipe, true);
        return;
      case Node::Kind::If:
      case Node::Kind::With:
      case Node::Kind::Range: {
        pipe(*n.pipe, true);
        size_t inner = stack_.size();
        list(n.list);
        cut(inner);
        list(n.elseList);
        cut(mark);
        return;
      }
      case Node::Kind::Template:
        // Its pipeline's declarations are not made; the callee has a stack of its own.
        if (n.pipe) pipe(*n.pipe, false);
        return;
      default:
        return;
    }
  }

  void cut(size_t size) {
    stack_.resize(size);
    names_.resize(size);
  }

  // The operands first, then the declarations, as a rendering runs them.
  void pipe(Pipe& p, bool declares) {
    for (auto& c : p.cmds)
      for (auto& a : c.args) arg(*a);
    if (!declares) return;
    if (p.isAssign) {
      p.slots.clear();
      p.declared.clear();
      for (const auto& d : p.decl) {
        int at = find(d);
        p.slots.push_back(at);
        p.declared.push_back(at < 0 ? nullptr : stack_[static_cast<size_t>(at)]);
      }
    } else {
      for (const auto& d : p.decl) {
        stack_.push_back(d.data());
        names_.push_back(d);
      }
    }
  }

  void arg(Arg& a) {
    switch (a.kind) {
      case Arg::Kind::Variable: {
        int at = find(a.name);
        a.slot = at;
        a.declared = at < 0 ? nullptr : stack_[static_cast<size_t>(at)];
        return;
      }
      case Arg::Kind::Literal:
        a.value = Val::of(a.literal);
        return;
      case Arg::Kind::Pipe:
        if (!a.pipe->decl.empty()) t_.varsByName = true;
        pipe(*a.pipe, true);
        return;
      case Arg::Kind::Chain:
        arg(*a.base);
        return;
      default:
        return;
    }
  }

  int find(std::string_view name) const {
    for (size_t i = names_.size(); i-- > 0;)
      if (names_[i] == name) return static_cast<int>(i);
    return -1;
  }

  Tmpl& t_;
  std::vector<const char*> stack_;      // each place's declaration
  std::vector<std::string_view> names_;
};

// An operand read without the evaluator's general paths.
bool isOperand(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Dot: case Arg::Kind::Literal: case Arg::Kind::Field: case Arg::Kind::Variable:
      return true;
    default:
      return false;
  }
}

bool isOperandCommand(const Command& c) { return c.args.size() == 1 && isOperand(*c.args[0]); }

bool isCall(const Command& c) {
  const Arg& fn = *c.args[0];
  if (fn.kind != Arg::Kind::Function) return false;
  if (!fn.func && (fn.builtin == Builtin::And || fn.builtin == Builtin::Or)) return false;
  for (size_t i = 1; i < c.args.size(); ++i)
    if (!isOperand(*c.args[i]) && c.args[i]->kind != Arg::Kind::Nil) return false;
  return true;
}

// Whether the escaper leaves a text of digits with or without a leading
// "-" as it is (not the JS value, which pads numbers with spaces, nor a
// regular expression's, which escapes "-").
bool keepsDigits(Esc e) {
  switch (e) {
    case Esc::Html: case Esc::Rcdata: case Esc::Attr: case Esc::NoSpace: case Esc::UrlFilter:
    case Esc::UrlNormalizer: case Esc::UrlEscaper: case Esc::JsStr: case Esc::JsTmpl:
    case Esc::CssValue: case Esc::CssStr: case Esc::BuiltinHtml: case Esc::BuiltinUrlquery:
      return true;
    default:
      return false;
  }
}

// How the first `cmds` commands of the pipeline are evaluated (Op::Form).
void chooseForm(Op& op, const Pipe& p, int cmds) {
  op.form = Op::Form::Pipeline;
  if (cmds == 1 && isOperandCommand(p.cmds[0])) {
    op.form = Op::Form::Operand;
    op.cmd = &p.cmds[0];
  } else if (cmds == 1 && isCall(p.cmds[0])) {
    op.form = Op::Form::Call;
    op.cmd = &p.cmds[0];
  } else if (cmds == 2 && isOperandCommand(p.cmds[0]) && isCall(p.cmds[1])) {
    op.form = Op::Form::Call;
    op.head = &p.cmds[0];
    op.cmd = &p.cmds[1];
  }
}

class Compiler {
 public:
  explicit Compiler(Instance& in) : in_(in), p_(in.program) {}

  void run() {
    p_.ops.clear();
    p_.text.clear();
    block(in_.t->root);
  }

 private:
  // A block's nodes; text at its end becomes a Text op of its own.
  void block(const List& l) {
    for (const auto& n : l) node(*n);
    if (pending_) {
      Op& op = p_.ops.emplace_back();
      op.code = Op::Code::Text;
      op.line = pendingLine_;
      op.at = pendingAt_;
      op.size = pendingSize_;
      pending_ = false;
    }
  }

  // Text goes in front of the op that follows it in its block.
  void text(const std::string& s, const Node& n) {
    if (s.empty()) return;
    if (!pending_) {
      pending_ = true;
      pendingAt_ = static_cast<uint32_t>(p_.text.size());
      pendingSize_ = 0;
      pendingLine_ = n.line;
    }
    p_.text += s;
    pendingSize_ += static_cast<uint32_t>(s.size());
  }

  Op& emit(Op::Code code, const Node& n) {
    Op& op = p_.ops.emplace_back();
    op.code = code;
    op.line = n.line;
    op.node = &n;
    if (pending_) {
      op.preAt = pendingAt_;
      op.preSize = pendingSize_;
      pending_ = false;
    }
    return op;
  }

  void node(const Node& n) {
    const Ann& a = in_.ann[static_cast<size_t>(n.id)];
    switch (n.kind) {
      case Node::Kind::Text:
        text(a.rewritten ? a.text : n.text, n);
        return;
      case Node::Kind::Action:
        action(n, a);
        return;
      case Node::Kind::If:
        if (branches(n)) {
          branch(n);
          return;
        }
        [[fallthrough]];
      case Node::Kind::With:
      case Node::Kind::Range: {
        Op::Code code = n.kind == Node::Kind::If     ? Op::Code::If
                        : n.kind == Node::Kind::With ? Op::Code::With
                                                     : Op::Code::Range;
        size_t at = p_.ops.size();
        Op& op = emit(code, n);
        op.pipe = n.pipe.get();
        op.cmds = static_cast<int>(op.pipe->cmds.size());
        chooseForm(op, *op.pipe, op.cmds);
        block(n.list);
        p_.ops[at].elseAt = static_cast<uint32_t>(p_.ops.size());
        block(n.elseList);
        p_.ops[at].end = static_cast<uint32_t>(p_.ops.size());
        textOnly(at);
        return;
      }
      case Node::Kind::Template: {
        Op& op = emit(Op::Code::Call, n);
        op.pipe = n.pipe.get();
        op.callee = a.done ? a.callee : -1;
        return;
      }
      case Node::Kind::Break:
        emit(Op::Code::Break, n);
        return;
      case Node::Kind::Continue:
        emit(Op::Code::Continue, n);
        return;
    }
  }

  // An if whose blocks declare no variable has none to drop at its end, so
  // it runs in the block it stands in: a Branch, its first block ending in
  // a Jump over the second. (Where a declaration may hide in parentheses,
  // even its condition may leave one.)
  bool branches(const Node& n) const {
    if (!n.pipe->decl.empty() || in_.t->varsByName) return false;
    for (const List* l : {&n.list, &n.elseList})
      for (const auto& k : *l)
        if (k->kind == Node::Kind::Action && !k->pipe->decl.empty()) return false;
    return true;
  }

  void branch(const Node& n) {
    size_t at = p_.ops.size();
    Op& op = emit(Op::Code::Branch, n);
    op.pipe = n.pipe.get();
    op.cmds = static_cast<int>(op.pipe->cmds.size());
    chooseForm(op, *op.pipe, op.cmds);
    block(n.list);
    size_t jump = 0;
    if (!n.elseList.empty()) {
      jump = p_.ops.size();
      emit(Op::Code::Jump, n);
    }
    p_.ops[at].elseAt = static_cast<uint32_t>(p_.ops.size());
    block(n.elseList);
    p_.ops[at].end = static_cast<uint32_t>(p_.ops.size());
    if (jump) p_.ops[jump].end = p_.ops[at].end;
    textOnly(at);
  }

  // An if that only writes a text, and nothing else, is one op.
  void textOnly(size_t at) {
    Op& op = p_.ops[at];
    if ((op.code != Op::Code::If && op.code != Op::Code::Branch) || !op.pipe->decl.empty() ||
        op.end != at + 2 || op.elseAt != at + 2)
      return;
    const Op body = p_.ops[at + 1];
    if (body.code != Op::Code::Text) return;
    op.code = Op::Code::IfText;
    op.at = body.at;
    op.size = body.size;
    p_.ops.pop_back();
    op.elseAt = op.end = static_cast<uint32_t>(at + 1);
  }

  void action(const Node& n, const Ann& a) {
    const Pipe& p = *n.pipe;
    if (!p.decl.empty()) {
      emit(Op::Code::Declare, n).pipe = &p;
      return;
    }
    if (!a.done) {
      emit(Op::Code::Unescaped, n).pipe = &p;
      return;
    }
    int cmds = a.cmds < 0 ? static_cast<int>(p.cmds.size()) : a.cmds;
    Op::Code code = Op::Code::Print;
    if (a.asPrint) {
      code = Op::Code::Sprint;
    } else if (cmds > 0) {
      const Arg& first = *p.cmds[static_cast<size_t>(cmds - 1)].args[0];
      if (first.kind == Arg::Kind::Function && first.func && first.func->writes()) code = Op::Code::Writer;
    }
    Op& op = emit(code, n);
    op.pipe = &p;
    op.cmds = cmds;
    if (code != Op::Code::Sprint) chooseForm(op, p, cmds);
    if (code == Op::Code::Writer && op.form != Op::Form::Call) op.cmd = &p.cmds[static_cast<size_t>(cmds - 1)];
    op.esc = a.esc.data();
    op.escapers = static_cast<uint8_t>(a.esc.size());
    op.numbersPlain = !a.esc.empty();
    for (Esc e : a.esc) op.numbersPlain = op.numbersPlain && keepsDigits(e);
  }

  Instance& in_;
  Program& p_;
  bool pending_ = false;  // text waits for its op: pendingSize_ bytes at pendingAt_
  uint32_t pendingAt_ = 0, pendingSize_ = 0;
  int pendingLine_ = 0;
};

}  // namespace

void compileSet(SetImpl& set) {
  for (auto& t : set.owned) Placer(*t).run();
  for (auto& in : set.instances) Compiler(*in).run();
}

}  // namespace tpl::detail
