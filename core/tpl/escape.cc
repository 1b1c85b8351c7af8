// Context-aware escaping, decided once at parse time.
//
// A small HTML tokenizer runs over the text of each template and gives the
// context (HTML text, tag, attribute value of some kind, script, style, …)
// at every action; the action then gets the escapers of that context. A
// template called with {{template}} is escaped for the context of the call:
// each (template, starting context) pair is an Instance with its own escaper
// choices, so one sub-template can serve text and attribute positions alike.
//
// Invariants:
//  (1) Every output action that can run has its escapers decided; the executor
//      refuses an action without them.
//  (2) Both branches of if/with/range end in the same context (or contexts
//      that differ only where no later action depends on it), and a range
//      body is escaped alike from every context one of its passes starts in.
//  (3) A page template ends in HTML text.
//  (4) No token the browser reads whole is split between two nodes: a text
//      node's end that later bytes could continue (Tail) is refused where
//      the next text or value would continue it.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tpl/internal.h"
#include "core/tpl/transition.h"

namespace tpl::detail {
namespace {

constexpr int kMaxCallDepth = 200;

bool escEquivalent(Esc predefined, Esc e) {
  if (predefined == Esc::BuiltinHtml) return e == Esc::Html || e == Esc::Attr || e == Esc::Rcdata;
  return e == Esc::UrlEscaper || e == Esc::UrlNormalizer;
}

struct RangeCtx {
  std::vector<Context> breaks, continues;
};

// What escaping one list from one context gave: the context after it, and
// the contexts at the breaks and continues of the range it stands in.
struct Escaped {
  Context out;
  std::vector<Context> breaks, continues;
  bool verified = false;  // its nodes were escaped, or checked, from this context
};
using Memo = std::map<std::pair<const List*, std::string>, Escaped>;

class Escaper {
 public:
  explicit Escaper(SetImpl& set) : set_(set) {}

  // Escapes `name` as a page of its own; returns the instance or the error.
  int escapeEntry(const std::string& name, std::string& err) {
    size_t snap = set_.instances.size();
    ranges_.clear();
    depth_ = 0;
    cur_ = nullptr;
    auto [c, idx] = escapeTree(Context{}, name, 0);
    if (c.state != State::Error && c.state != State::Text) {
      const Tmpl* t = set_.byName.find(name)->second;
      setErr(c, "html/template:" + t->file + ": template " + quoted(name, 200) +
                    " ends in a non-text context: " + c.str());
    }
    if (c.state == State::Error) {
      rollback(snap);
      err = c.err;
      return -1;
    }
    return idx;
  }

 private:
  Context errorAt(int line, const std::string& msg) {
    Context c;
    std::string file = cur_ ? cur_->t->file : std::string();
    setErr(c, "html/template:" + file + ":" + std::to_string(line) + ": " + msg);
    return c;
  }

  void rollback(size_t size) {
    while (set_.instances.size() > size) {
      const Instance& in = *set_.instances.back();
      set_.instanceByKey.erase(in.t->name + '\x1f' + in.in.key());
      set_.instances.pop_back();
    }
  }

  // Where a node's escaping goes: its annotation; nowhere on a dry pass; on a
  // pass that checks, a scratch one compared with the annotation after.
  Ann* ann(const Node& n) {
    if (!dry_) return &cur_->ann[n.id];
    if (!verify_) return nullptr;
    scratch_ = Ann{};
    return &scratch_;
  }

  static bool sameAnn(const Ann& x, const Ann& y) {
    return x.esc == y.esc && x.cmds == y.cmds && x.asPrint == y.asPrint && x.rewritten == y.rewritten &&
           x.text == y.text;
  }

  // Two instances of one template that run alike: the same escapers and
  // texts at every node, calls to instances that run alike.
  bool sameInstance(int i, int j, std::set<std::pair<int, int>>& seen) {
    if (i == j) return true;
    if (i < 0 || j < 0) return false;
    if (!seen.insert({i, j}).second) return true;
    const Instance& a = *set_.instances[static_cast<size_t>(i)];
    const Instance& b = *set_.instances[static_cast<size_t>(j)];
    if (a.t != b.t || a.inProgress || b.inProgress || a.ann.size() != b.ann.size()) return false;
    for (size_t k = 0; k < a.ann.size(); ++k) {
      const Ann& x = a.ann[k];
      const Ann& y = b.ann[k];
      if (x.done != y.done || !sameAnn(x, y)) return false;
      if (x.callee != y.callee && !sameInstance(x.callee, y.callee, seen)) return false;
    }
    return true;
  }

  // On a pass that checks, a node must be escaped as on the first pass.
  Context checked(const Node& n, Context out) {
    if (!verify_ || out.state == State::Error || sameAnn(scratch_, cur_->ann[n.id])) return out;
    mismatched_ = true;
    if (n.kind == Node::Kind::Action)
      return errorAt(n.line, "{{" + n.pipe->src + "}} is escaped otherwise on a later pass: " + out.str());
    return errorAt(n.line, "text " + detail::quoted(std::string_view(n.text)) + " is read otherwise on a later pass: " + out.str());
  }

  std::pair<Context, int> escapeTree(const Context& c, const std::string& name, int line) {
    std::string key = name + '\x1f' + c.key();
    auto found = set_.instanceByKey.find(key);
    if (found != set_.instanceByKey.end()) {
      Instance& in = *set_.instances[found->second];
      if (in.inProgress) in.called = true;
      return {in.out, found->second};
    }
    auto t = set_.byName.find(name);
    if (t == set_.byName.end())
      return {errorAt(line, "no such template " + quoted(name, 200)), -1};
    if (depth_ >= kMaxCallDepth) return {errorAt(line, "template calls nested too deeply"), -1};
    int idx = static_cast<int>(set_.instances.size());
    auto inst = std::make_unique<Instance>();
    inst->t = t->second;
    inst->in = c;
    set_.instances.push_back(std::move(inst));
    set_.instanceByKey[key] = idx;

    Instance* saveCur = cur_;
    bool saveDry = dry_, saveVerify = verify_;
    ++depth_;
    Context out = computeOutCtx(idx);
    --depth_;
    cur_ = saveCur;
    dry_ = saveDry;
    verify_ = saveVerify;
    return {out, idx};
  }

  // Escapes the body, assuming first that it ends where it starts; a
  // recursive template that does not is tried once more with the context it
  // did end in.
  Context computeOutCtx(int idx) {
    size_t snap = set_.instances.size();
    Instance* in = set_.instances[idx].get();
    Context c = in->in;
    Context c1 = escapeBody(in, c);
    bool ok = c1.state != State::Error && (!in->called || c1 == c);
    if (!ok && c1.state != State::Error) {
      rollback(snap);
      in = set_.instances[idx].get();
      in->called = false;
      Context assumed = c1;
      Context c2 = escapeBody(in, assumed);
      if (c2.state != State::Error && (!in->called || c2 == assumed)) {
        c1 = c2;
        ok = true;
      } else if (c2.state == State::Error) {
        c1 = c2;
      }
    }
    if (!ok && c1.state != State::Error) {
      cur_ = in;
      c1 = errorAt(in->t->line, "cannot compute output context for template " + in->t->name);
    }
    in->out = c1;
    in->inProgress = false;
    return c1;
  }

  Context escapeBody(Instance* in, const Context& assumedOut) {
    in->out = assumedOut;
    in->inProgress = true;
    in->ann.assign(static_cast<size_t>(in->t->nodes), Ann{});
    cur_ = in;
    dry_ = false;
    verify_ = false;
    // What the body's lists give holds for this try at the body only: a
    // retry assumes another end context for calls of the template itself.
    Memo memo;
    Memo* saveMemo = memo_;
    memo_ = &memo;
    Context out = escapeList(in->in, in->t->root);
    memo_ = saveMemo;
    return out;
  }

  // A list escaped from a context always ends in the same context, with the
  // same breaks and continues, so each (list, context) is escaped once: a
  // range body is escaped again from the context it ends in (escapeBranch),
  // and without this nested ranges would take time exponential in their depth.
  Context escapeList(Context c, const List& list) {
    if (!memo_ || c.state == State::Error || c.state == State::Dead) return escapeNodes(std::move(c), list);
    RangeCtx* rc = ranges_.empty() ? nullptr : &ranges_.back();
    auto key = std::make_pair(&list, c.key());
    if (dry_) {
      auto hit = memo_->find(key);
      if (hit != memo_->end() && (!verify_ || hit->second.verified)) {
        const Escaped& e = hit->second;
        if (rc) {
          rc->breaks.insert(rc->breaks.end(), e.breaks.begin(), e.breaks.end());
          rc->continues.insert(rc->continues.end(), e.continues.begin(), e.continues.end());
        }
        return e.out;
      }
    }
    size_t breaks = rc ? rc->breaks.size() : 0, continues = rc ? rc->continues.size() : 0;
    Context out = escapeNodes(std::move(c), list);
    Escaped e{out, {}, {}, !dry_ || verify_};
    if (rc) {
      // ranges_ is as it was: nested ranges pushed and popped their own.
      rc = &ranges_.back();
      e.breaks.assign(rc->breaks.begin() + static_cast<std::ptrdiff_t>(breaks), rc->breaks.end());
      e.continues.assign(rc->continues.begin() + static_cast<std::ptrdiff_t>(continues), rc->continues.end());
    }
    memo_->insert_or_assign(std::move(key), std::move(e));
    return out;
  }

  Context escapeNodes(Context c, const List& list) {
    for (const auto& n : list) {
      if (c.state == State::Error || c.state == State::Dead) break;
      c = escapeNode(std::move(c), *n);
    }
    return c;
  }

  Context escapeNode(Context c, const Node& n) {
    switch (n.kind) {
      case Node::Kind::Text: return checked(n, escapeText(std::move(c), n));
      case Node::Kind::Action: return checked(n, escapeAction(std::move(c), n));
      case Node::Kind::If: return escapeBranch(std::move(c), n, "if");
      case Node::Kind::With: return escapeBranch(std::move(c), n, "with");
      case Node::Kind::Range: return escapeBranch(std::move(c), n, "range");
      case Node::Kind::Template: {
        auto [c1, idx] = escapeTree(c, n.text, n.line);
        if (verify_ && c1.state != State::Error) {
          std::set<std::pair<int, int>> seen;
          if (!sameInstance(idx, cur_->ann[n.id].callee, seen)) {
            mismatched_ = true;
            return errorAt(n.line, "{{template " + quoted(n.text, 200) + "}} is escaped otherwise on a later pass: " +
                                       c.str());
          }
        }
        if (Ann* a = ann(n)) {
          a->done = true;
          a->callee = idx;
        }
        return c1;
      }
      case Node::Kind::Break:
      case Node::Kind::Continue: {
        if (ranges_.empty()) return errorAt(n.line, "break outside range");
        auto& rc = ranges_.back();
        (n.kind == Node::Kind::Break ? rc.breaks : rc.continues).push_back(c);
        if (Ann* a = ann(n)) a->done = true;
        Context dead;
        dead.state = State::Dead;
        return dead;
      }
    }
    return c;
  }

  Context escapeText(Context c, const Node& n) {
    std::string_view s = n.text;
    if (continuesTail(c, s))
      return errorAt(n.line, "text " + detail::quoted(s) + " goes on with a token begun before it, across " +
                                 "an action, a comment or a block: write the token whole in one text");
    c.tail = 0;
    size_t written = 0, i = 0;
    std::string b;
    while (i != s.size()) {
      Context c1 = c;
      size_t i1 = i + contextAfterText(c1, s.substr(i));
      if (c1.state == State::Error) return errorAt(n.line, c1.err);
      if (c.state == State::Text || c.state == State::RCDATA) {
        size_t end = i1;
        if (c1.state != c.state) {
          for (size_t j = end; j > i;) {
            if (s[--j] == '<') {
              end = j;
              break;
            }
          }
        }
        // A "<" that opens no tag is written as "&lt;".
        for (size_t j = i; j < end; ++j) {
          if (s[j] == '<' && !equalFold(s.substr(j, 9), "<!doctype")) {
            b.append(s.substr(written, j - written));
            b += "&lt;";
            written = j + 1;
          }
        }
      } else if (isComment(c.state) && c.delim == Delim::None) {
        // Comments of the template are not sent.
        if (c.state == State::JSBlockCmt) {
          std::string_view body = s.substr(written, i1 - written);
          bool nl = body.find_first_of("\n\r") != npos || body.find("\xE2\x80\xA8") != npos ||
                    body.find("\xE2\x80\xA9") != npos;
          b += nl ? '\n' : ' ';
        } else if (c.state == State::CSSBlockCmt) {
          b += ' ';
        }
        written = i1;
      }
      if (c.state != c1.state && isComment(c1.state) && c1.delim == Delim::None) {
        size_t cs = i1 - 2;
        if (c1.state == State::HTMLCmt) cs -= 2;
        if (cs > written) b.append(s.substr(written, cs - written));
        written = i1;
      }
      if (isInScriptLiteral(c.state) && containsSpecialScriptTag(s.substr(i, i1 - i))) {
        if (i > written) b.append(s.substr(written, i - written));
        b += escapeSpecialScriptTags(s.substr(std::max(i, written), i1 - std::max(i, written)));
        written = i1;
      }
      if (i == i1 && c.state == c1.state) return errorAt(n.line, "internal error: no progress in text");
      c = std::move(c1);
      i = i1;
    }
    if (Ann* a = ann(n)) {
      a->done = true;
      if (written != 0) {
        if (!isComment(c.state) || c.delim != Delim::None) b.append(s.substr(written));
        a->rewritten = true;
        a->text = std::move(b);
      }
    }
    c.tail = textTail(c, s);
    return c;
  }

  Context escapeAction(Context c, const Node& n) {
    if (!n.pipe->decl.empty()) {
      // An assignment writes nothing.
      if (Ann* a = ann(n)) a->done = true;
      return c;
    }
    c = nudge(std::move(c));
    if (c.state == State::Error) return c;
    // A value may print nothing, or letters: it must not finish a token the
    // text before it began. Script values print something that ends none.
    uint8_t tail = c.tail;
    bool continues = (tail & (TailName | TailUrl | TailAmp)) || ((tail & TailSlash) && c.state == State::CSS) ||
                     ((tail & TailLt) && c.state != State::JS);
    if (continues)
      return errorAt(n.line, "{{" + n.pipe->src + "}} would go on with a token the text before it begins: " +
                                 c.str());
    // An empty value leaves a template literal's "$" open to a "{" after it.
    c.tail = tail & TailDollar;
    std::vector<Esc> s;
    switch (c.state) {
      case State::URL: case State::CSSDqStr: case State::CSSSqStr: case State::CSSDqURL:
      case State::CSSSqURL: case State::CSSURL:
        switch (c.urlPart) {
          case UrlPart::None: case UrlPart::Scheme: case UrlPart::SchemeData:
            s.push_back(Esc::UrlFilter);
            // Text after the value might still make a scheme of it.
            c.urlPart = UrlPart::SchemeData;
            [[fallthrough]];
          case UrlPart::PreQuery:
            s.push_back(c.state == State::CSSDqStr || c.state == State::CSSSqStr ? Esc::CssStr
                                                                                 : Esc::UrlNormalizer);
            break;
          case UrlPart::QueryOrFrag:
            s.push_back(Esc::UrlEscaper);
            break;
          case UrlPart::Unknown:
            return errorAt(n.line, "{{" + n.pipe->src + "}} appears in an ambiguous context within a URL");
        }
        break;
      case State::Srcset:
        s.push_back(Esc::Srcset);
        break;
      case State::JS:
        s.push_back(Esc::JsVal);
        // A "/" after a value is a division.
        c.jsCtx = JsCtx::DivOp;
        break;
      case State::JSDqStr: case State::JSSqStr:
        s.push_back(Esc::JsStr);
        break;
      case State::JSBqStr:
        s.push_back(Esc::JsTmpl);
        break;
      case State::JSRegexp:
        s.push_back(Esc::JsRegexp);
        break;
      case State::CSS:
        s.push_back(Esc::CssValue);
        break;
      case State::Text:
        s.push_back(Esc::Html);
        break;
      case State::RCDATA:
        s.push_back(Esc::Rcdata);
        break;
      case State::Attr:
        break;
      case State::AttrName: case State::Tag:
        c.state = State::AttrName;
        s.push_back(Esc::HtmlName);
        // A name from data is a name whole: no text or value goes on with it.
        c.tail = TailName;
        break;
      default:
        if (!isComment(c.state)) return errorAt(n.line, std::string("unexpected state ") + stateName(c.state));
        s.push_back(Esc::Comment);
    }
    switch (c.delim) {
      case Delim::None: break;
      case Delim::SpaceOrTagEnd: s.push_back(Esc::NoSpace); break;
      default: s.push_back(Esc::Attr);
    }
    if (Ann* a = ann(n)) {
      a->done = true;
      fitPredefined(*n.pipe, s, *a);
      a->esc = std::move(s);
    }
    return c;
  }

  // A pipeline that ends in the page's own `html` or `urlquery` keeps it in
  // place of the context's equivalent escaper rather than escaping twice.
  static void fitPredefined(const Pipe& p, std::vector<Esc>& s, Ann& a) {
    const Command& last = p.cmds.back();
    const Arg& first = *last.args[0];
    if (first.kind != Arg::Kind::Function || first.func ||
        (first.builtin != Builtin::Html && first.builtin != Builtin::Urlquery))
      return;
    Esc pre = first.builtin == Builtin::Html ? Esc::BuiltinHtml : Esc::BuiltinUrlquery;
    bool dup = false;
    for (Esc& e : s) {
      if (escEquivalent(pre, e)) {
        e = pre;
        dup = true;
      }
    }
    if (p.cmds.size() == 1 && last.args.size() > 1) {
      a.asPrint = true;
      if (!dup) s.insert(s.begin(), pre);
    } else if (dup) {
      a.cmds = static_cast<int>(p.cmds.size()) - 1;
    }
  }

  static bool schemeOpen(UrlPart p) {
    return p == UrlPart::None || p == UrlPart::Scheme || p == UrlPart::SchemeData;
  }

  Context join(const Context& a0, const Context& b0, int line, const char* nodeName) {
    if (a0.state == State::Error) return a0;
    if (b0.state == State::Error) return b0;
    if (a0.state == State::Dead) return b0;
    if (b0.state == State::Dead) return a0;
    // What follows must not go on with a token either branch left begun.
    Context a = a0, b = b0;
    a.tail = b.tail = a0.tail | b0.tail;
    if (a == b) return a;
    Context c = a;
    c.urlPart = b.urlPart;
    if (c == b) {
      // Where a scheme may still stand on both sides, a value may stand there.
      c.urlPart = schemeOpen(a.urlPart) && schemeOpen(b.urlPart) ? UrlPart::SchemeData : UrlPart::Unknown;
      return c;
    }
    c = a;
    c.jsCtx = b.jsCtx;
    if (c == b) {
      c.jsCtx = JsCtx::Unknown;
      return c;
    }
    // <p title={{if .C}}{{.}}{{end}}: a nudged context joins an unnudged one.
    Context na = nudge(a), nb = nudge(b);
    if (!(na == a && nb == b)) {
      Context e = join(na, nb, line, nodeName);
      if (e.state != State::Error) return e;
    }
    return errorAt(line, std::string("{{") + nodeName + "}} branches end in different contexts: " +
                             a.str() + ", " + b.str());
  }

  Context joinRange(Context c0, const RangeCtx& rc, int line) {
    for (const auto& b : rc.breaks) {
      c0 = join(c0, b, line, "range");
      if (c0.state == State::Error) {
        c0.err = "at range loop break: " + c0.err;
        return c0;
      }
    }
    for (const auto& b : rc.continues) {
      c0 = join(c0, b, line, "range");
      if (c0.state == State::Error) {
        c0.err = "at range loop continue: " + c0.err;
        return c0;
      }
    }
    return c0;
  }

  Context escapeBranch(Context c, const Node& n, const char* nodeName) {
    if (Ann* a = ann(n)) a->done = true;
    Context c0 = n.kind == Node::Kind::Range ? escapeRange(c, n) : escapeList(c, n.list);
    if (c0.state == State::Error) return c0;
    Context c1 = escapeList(c, n.elseList);
    return join(c0, c1, n.line, nodeName);
  }

  // One pass over a range body from `in`: where it leaves off, its end joined
  // with its breaks and continues.
  Context rangePass(const Context& in, const Node& n) {
    ranges_.emplace_back();
    Context out = escapeList(in, n.list);
    if (out.state != State::Error) out = joinRange(out, ranges_.back(), n.line);
    ranges_.pop_back();
    return out;
  }

  // The escapers of a range body are chosen on its first pass, from the
  // context before the range; every later pass starts where the one before
  // left off. From each context a later pass may start in, the body is
  // escaped again and must choose as on its first pass ("/" a regexp on the
  // first pass and a division on the second is refused there). A body
  // refused for choosing otherwise is looked at once more from the join of
  // those contexts, whose message, where it refuses too, says the more
  // familiar why.
  Context escapeRange(const Context& c, const Node& n) {
    Context last = rangePass(c, n);
    if (last.state == State::Error) return last;
    bool saveDry = dry_, saveVerify = verify_;
    dry_ = true;
    verify_ = true;
    mismatched_ = false;
    Context exit = laterPasses(c, last, n);
    if (exit.state == State::Error && mismatched_) {
      verify_ = false;
      Context joined = joinedPasses(c, last, n);
      if (joined.state == State::Error) exit = std::move(joined);
    }
    dry_ = saveDry;
    verify_ = saveVerify;
    return exit;
  }

  static constexpr int kMaxPasses = 8;

  Context reentryError(Context e) {
    e.err = prefixDescription(e.err, "on range loop re-entry: ");
    return e;
  }

  Context laterPasses(const Context& c, Context last, const Node& n) {
    std::vector<Context> entries{c};
    Context exit = last;
    for (int pass = 2;; ++pass) {
      if (std::find(entries.begin(), entries.end(), last) != entries.end()) return exit;
      if (pass > kMaxPasses)
        return reentryError(errorAt(n.line, "cannot compute the context a range body starts in"));
      entries.push_back(last);
      Context end = rangePass(last, n);
      if (end.state == State::Error) return reentryError(std::move(end));
      exit = join(exit, end, n.line, "range");
      if (exit.state == State::Error) return reentryError(std::move(exit));
      last = std::move(end);
    }
  }

  // The later passes from the join of every context a pass may start in,
  // until that join stops growing.
  Context joinedPasses(const Context& c, Context last, const Node& n) {
    Context entry = c, exit = last;
    for (int pass = 2;; ++pass) {
      Context again = join(entry, last, n.line, "range");
      if (again.state != State::Error && again == entry) break;
      if (again.state != State::Error && pass > kMaxPasses)
        again = errorAt(n.line, "cannot compute the context a range body starts in");
      if (again.state != State::Error) {
        entry = std::move(again);
        last = rangePass(entry, n);
        again = last.state == State::Error ? last : join(exit, last, n.line, "range");
      }
      if (again.state == State::Error) return reentryError(std::move(again));
      exit = std::move(again);
    }
    return exit;
  }

  // Puts `prefix` in front of the description part of "html/template:f:l: desc".
  static std::string prefixDescription(const std::string& err, const std::string& prefix) {
    size_t p = err.find(": ");
    if (err.rfind("html/template:", 0) != 0 || p == std::string::npos) return prefix + err;
    return err.substr(0, p + 2) + prefix + err.substr(p + 2);
  }

  SetImpl& set_;
  Instance* cur_ = nullptr;
  bool dry_ = false;     // a later pass of a range body: record nothing
  bool verify_ = false;  // … and check each node against the first pass
  Ann scratch_;
  bool mismatched_ = false;  // a later pass chose otherwise than the first
  Memo* memo_ = nullptr;  // escapeBody's
  int depth_ = 0;
  std::vector<RangeCtx> ranges_;
};

}  // namespace

Status escapeSet(SetImpl& set) {
  Escaper e(set);
  // Files first: their failures stop the program at start.
  for (const auto& [name, t] : set.byName) {
    if (t->name != t->file) continue;
    std::string err;
    int idx = e.escapeEntry(t->name, err);
    if (idx < 0) return Error::internal(err);
    set.entry[t->name] = idx;
  }
  // A defined template that cannot stand as a page of its own (one that ends
  // inside a tag, say) is fine as long as it is only called from the right
  // places; running it directly reports why it cannot be.
  for (const auto& [name, t] : set.byName) {
    if (set.entry.count(name)) continue;
    std::string err;
    int idx = e.escapeEntry(name, err);
    if (idx < 0) set.entryError[name] = err;
    else set.entry[name] = idx;
  }
  return {};
}

}  // namespace tpl::detail
