// Internals of the template engine shared by its parser, escaper and executor.
// Nothing outside core/tpl/ includes this file.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tpl/template.h"

namespace tpl::detail {

using json = nlohmann::json;

// The variable a template starts with: its data.
inline constexpr std::string_view kDot = "$";

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// ---- Parse tree ------------------------------------------------------------

enum class Builtin : uint8_t {
  None, And, Or, Not, Len, Index, Slice, Eq, Ne, Lt, Le, Gt, Ge,
  Print, Printf, Println, Html, Js, Urlquery,
};

struct Pipe;

// A field name of an operand (.A.B), with the field it found last time in a
// record's table: names are resolved once per node, not per rendering. The
// set is shared by every request thread; the cached field is only a hint,
// checked against the table of the record at hand.
struct FieldName {
  std::string name;
  mutable std::atomic<const Field*> hit{nullptr};

  FieldName(std::string n) : name(std::move(n)) {}
  FieldName(std::string_view n) : name(n) {}
  // Only while parsing, before any rendering reads the cache.
  FieldName(FieldName&& o) noexcept : name(std::move(o.name)) {}
};

// One operand of a command.
struct Arg {
  enum class Kind : uint8_t { Dot, Nil, Literal, Field, Variable, Function, Pipe, Chain };
  Kind kind = Kind::Dot;
  std::string name;                 // Variable: "$x"; Function: the function name
  std::vector<FieldName> fields;    // .A.B of a Field, $x.A of a Variable, (…).A of a Chain
  json literal;                     // Literal: a string, number or bool
  Val value;                        // Literal: the literal as a value (set by resolveVars)
  std::unique_ptr<Pipe> pipe;       // Pipe: the parenthesised pipeline
  std::unique_ptr<Arg> base;        // Chain: the operand whose result the fields apply to
  Builtin builtin = Builtin::None;  // Function: a builtin …
  const Func* func = nullptr;       // … or a user function (owned by the set)
  std::string src;
  // Variable: where the variable stands among those of its template's run
  // (0 is "$"), and the name of the declaration it stands for; set by
  // resolveVars. -1 where the place depends on the data (see Tmpl).
  int slot = -1;
  const char* declared = nullptr;
};

struct Command {
  std::vector<std::unique_ptr<Arg>> args;
  std::string src;
  int line = 0;
};

struct Pipe {
  int line = 0;
  bool isAssign = false;          // $x = … rather than $x := …
  std::vector<std::string> decl;  // declared or assigned variables
  std::vector<Command> cmds;
  std::string src;
  // Assigned variables ($x = …): their places and declarations, as Arg's.
  std::vector<int> slots;
  std::vector<const char*> declared;
};

struct Node;
using List = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum class Kind : uint8_t { Text, Action, If, Range, With, Template, Break, Continue };
  Kind kind = Kind::Text;
  int id = 0;  // index into an escaped instance's annotations
  int line = 0;
  std::string text;            // Text: the text; Template: the called template's name
  std::unique_ptr<Pipe> pipe;  // Action, If, Range, With; Template when given an argument
  List list, elseList;
};

struct Tmpl {
  std::string name;
  std::string file;
  int line = 1;
  List root;
  int nodes = 0;
  bool empty = true;  // nothing but white space (and comments)
  // A declaration inside parentheses, ($x := …), is made only when its
  // operand is evaluated (and or or may skip it), so which variables stand
  // where depends on the data: variables are then looked up by name.
  bool varsByName = false;
};

// Parses one file into its own template (named by the file) followed by the
// templates it defines.
Status parseFile(const std::string& file, std::string_view text, const FuncMap& funcs,
                 std::vector<std::unique_ptr<Tmpl>>& out);

// ---- Escaping contexts -----------------------------------------------------

enum class State : uint8_t {
  Text, Tag, AttrName, AfterName, BeforeValue, HTMLCmt, RCDATA, Attr, URL, Srcset,
  JS, JSDqStr, JSSqStr, JSBqStr, JSRegexp, JSBlockCmt, JSLineCmt,
  CSS, CSSDqStr, CSSSqStr, CSSDqURL, CSSSqURL, CSSURL, CSSBlockCmt, CSSLineCmt,
  Error, Dead,
};
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
// Scheme: the URL so far is letters of the template's own that a ":" could
// still make a scheme of; SchemeData: a value stands there too, so a ":"
// after it would make a scheme of pieces no filter saw whole.
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown, Scheme, SchemeData };
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class AttrKind : uint8_t { None, Script, ScriptType, Style, URL, Srcset };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

// What the text just before ended in that the bytes after it could continue
// into one token the browser reads whole: the escaper reads each text node
// alone, so a token split across nodes (a range's end and its start, the two
// sides of a comment or a branch) is refused rather than misread.
enum Tail : uint8_t {
  TailName = 1,    // a tag or attribute name
  TailSlash = 2,   // "/" in a script or style: "//" or "/*" with what follows
  TailLt = 4,      // the start of "<!--", "<script" or an end tag
  TailDollar = 8,  // "$" in a template literal: "${" with what follows
  TailUrl = 16,    // the start of "url" in a style: "url(" with what follows
  TailAmp = 32,    // the start of a character reference in an attribute value
};

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  AttrKind attr = AttrKind::None;
  Element element = Element::None;
  // Open ${…} substitutions of JS template literals, innermost last, each with
  // the number of "{" opened inside it.
  uint8_t tmplDepth = 0;
  uint8_t braces[4] = {};
  uint8_t tail = 0;  // Tail bits
  std::string err;  // set with State::Error

  bool operator==(const Context& o) const {
    if (state != o.state || delim != o.delim || urlPart != o.urlPart || jsCtx != o.jsCtx ||
        attr != o.attr || element != o.element || tmplDepth != o.tmplDepth || tail != o.tail)
      return false;
    for (int k = 0; k < tmplDepth; ++k)
      if (braces[k] != o.braces[k]) return false;
    return true;
  }
  std::string key() const;  // a short unique code, for naming escaped instances
  std::string str() const;  // readable, for error messages
};

// What an attribute's value holds, judged by its (lower-case) name: Unsafe
// for the attributes that change how other content or a request is read
// (type, rel, content, http-equiv, value, …), which a name taken from data
// may never be.
enum class ContentType : uint8_t { Plain, CSS, HTML, JS, URL, Srcset, Unsafe };
ContentType attrType(std::string_view name);

// The escaping functions an action's value goes through, in order.
enum class Esc : uint8_t {
  Html, Rcdata, Attr, NoSpace, HtmlName, UrlFilter, UrlNormalizer, UrlEscaper, Srcset,
  JsVal, JsStr, JsTmpl, JsRegexp, CssValue, CssStr, Comment,
  BuiltinHtml, BuiltinUrlquery,  // the page's own `html` / `urlquery` put in place of an equivalent one
};

// What escaping decided for one node of one template instance.
struct Ann {
  bool done = false;
  std::vector<Esc> esc;     // Action: the escapers
  int cmds = -1;            // Action: how many commands of the pipeline run (-1: all)
  bool asPrint = false;     // Action: {{html a b}} runs as {{print a b | html}}
  int callee = -1;          // Template: the instance called
  bool rewritten = false;   // Text: `text` replaces the node's text
  std::string text;
};

// ---- Programs ----------------------------------------------------------------

// One step of an instance's program. The nodes of a template are laid out
// in the order they run, each block's nodes one after the other, so a
// rendering walks an array instead of a tree; the texts of adjacent text
// nodes are joined, and text is written by the op it stands before. A
// control's blocks follow it: the first runs from the op after it up to
// `elseAt`, the second from `elseAt` up to `end`, where the next op of the
// control's own block stands.
struct Op {
  enum class Code : uint8_t {
    Text,      // text of the program's pool: [at, at + size)
    Print,     // an action's value through its escapers
    Writer,    // the same, its last command a writer (Func::writer)
    Sprint,    // {{html a b}}: the operands printed as print does, then escaped
    Declare,   // an action that declares or assigns variables and prints nothing
    If,
    IfText,    // an if without else whose block is one text: [at, at + size)
    Branch,    // an if run in its own block: on to the next op, or to `elseAt`
    Jump,      // on to `end`: the end of a Branch's first block when it has a second
    With, Range,
    Call,      // {{template}}
    Break, Continue,
    Unescaped, // never reached by the escaper: an error if it runs
  };
  // How the pipeline is evaluated: in full, or as one operand (the dot, a
  // literal, a field or a variable), or as one call of a function or a
  // builtin other than and / or over such operands, its last argument the
  // operand of a first command when the call is the second.
  enum class Form : uint8_t { Pipeline, Operand, Call };
  Code code = Code::Text;
  Form form = Form::Pipeline;
  uint32_t preAt = 0, preSize = 0;  // text of the pool written before the op runs
  uint32_t at = 0, size = 0;      // Text, IfText
  uint32_t elseAt = 0, end = 0;   // If, Branch, Jump, With, Range
  int line = 0;
  const Pipe* pipe = nullptr;     // Print, Writer, Sprint, Declare, controls; Call when given one
  const Command* cmd = nullptr;   // Operand, Call: the command; Writer: the writer's
  const Command* head = nullptr;  // Call: the first command when the call is the second
  int cmds = 0;                   // Print, Writer: how many commands run
  const Esc* esc = nullptr;       // Print, Writer, Sprint: the escapers, in order
  uint8_t escapers = 0;
  bool numbersPlain = false;      // the escapers leave an integer's digits as they are
  int callee = -1;                // Call: the instance called
  const Node* node = nullptr;
};

struct Program {
  std::vector<Op> ops;
  std::string text;  // the texts of the Text ops
};

// A template escaped for one starting context.
struct Instance {
  const Tmpl* t = nullptr;
  Context in, out;
  std::vector<Ann> ann;
  bool inProgress = false;
  bool called = false;  // reached again while its own body was being escaped
  Program program;      // made once escaping is done (compileSet)
  // The size of the last rendering, to reserve the output at once next time.
  // Renderings run on many threads at a time.
  mutable std::atomic<size_t> sizeHint{0};
};

// ---- The set ---------------------------------------------------------------

class SetImpl final : public Set {
 public:
  Status run(std::string_view name, const Val& data, std::string& out,
             Stream* stream) const override;
  bool has(std::string_view name) const override;

  FuncMap funcs;
  std::vector<std::unique_ptr<Tmpl>> owned;
  std::map<std::string, const Tmpl*, std::less<>> byName;
  std::vector<std::unique_ptr<Instance>> instances;
  std::map<std::string, int, std::less<>> instanceByKey;
  std::map<std::string, int, std::less<>> entry;                  // name → instance from HTML text
  std::map<std::string, std::string, std::less<>> entryError;     // name → why it cannot be run
};

// Escapes every template of the set as a page of its own; an error in a file's
// template fails the set, one in a defined template only that template.
Status escapeSet(SetImpl& set);

// Places every variable of every template and lays every escaped instance
// out as its program; after escapeSet.
void compileSet(SetImpl& set);

// ---- Values and formatting ---------------------------------------------------

// Go's %v of a value; no value is "<nil>". A record prints as the map of its fields.
void formatValue(const Val& v, std::string& out);
// fmt.Sprint / Sprintln / Sprintf over values.
void sprint(std::span<const Val> args, std::string& out);
void sprintln(std::span<const Val> args, std::string& out);
// Stops, false, once `out` holds more than `max` bytes.
bool sprintf(std::string_view format, std::span<const Val> args, std::string& out, size_t max);
// The Go JSON encoding of a value, with <, >, & and U+2028/9 escaped.
void encodeJSON(const Val& v, std::string& out);

// The page as a rendering appends to it: the caller's string, written past
// its end. A short append is a copy and a compare where std::string's is a
// call; the string is grown ahead in steps (resize fills them with zeros)
// and cut back to what was written when the sink goes.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), n_(s.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { s_.resize(n_); }

  size_t size() const { return n_; }
  // What was written from `from` on, valid until the next append.
  std::string_view since(size_t from) const { return {s_.data() + from, n_ - from}; }
  // Forgets what was written past `n`.
  void cut(size_t n) { n_ = n; }
  // Forgets what was written from `from` up to `to`, keeping what follows.
  void drop(size_t from, size_t to) {
    std::memmove(s_.data() + from, s_.data() + to, n_ - to);
    n_ -= to - from;
  }

  [[gnu::always_inline]] void append(const char* p, size_t k) {
    if (k > s_.size() - n_) [[unlikely]] grow(k);
    char* to = s_.data() + n_;
    // Most appends are a few words long: two copies of fixed size that
    // overlap in the middle, in place of a call.
    if (k >= 8 && k <= 16) {
      std::memcpy(to, p, 8);
      std::memcpy(to + k - 8, p + k - 8, 8);
    } else if (k >= 4 && k < 8) {
      std::memcpy(to, p, 4);
      std::memcpy(to + k - 4, p + k - 4, 4);
    } else if (k) {
      std::memcpy(to, p, k);
    }
    n_ += k;
  }
  void append(std::string_view v) { append(v.data(), v.size()); }
  void append(size_t k, char c) {
    if (k > s_.size() - n_) [[unlikely]] grow(k);
    std::memset(s_.data() + n_, c, k);
    n_ += k;
  }
  Sink& operator+=(std::string_view v) {
    append(v.data(), v.size());
    return *this;
  }
  Sink& operator+=(const char* z) { return *this += std::string_view(z); }
  Sink& operator+=(char c) {
    if (n_ == s_.size()) [[unlikely]] grow(1);
    s_[n_++] = c;
    return *this;
  }

 private:
  [[gnu::noinline]] void grow(size_t k) { s_.resize(std::max(n_ + k, std::min(s_.capacity(), n_ + kStep))); }
  static constexpr size_t kStep = 16u << 10;

  std::string& s_;
  size_t n_;  // what was written; s_ beyond it is room
};

// Applies one escaper. `value` is only looked at by Esc::JsVal; `s` is the
// value as text, `trusted` whether it is trusted HTML.
template <class Out>
void applyEscaper(Esc e, const Val& value, std::string_view s, bool trusted, Out& out);
extern template void applyEscaper(Esc, const Val&, std::string_view, bool, std::string&);
extern template void applyEscaper(Esc, const Val&, std::string_view, bool, Sink&);
// Whether the escapers, run one after the other, would give `s` back
// unchanged: a quick look that answers yes only for some chains (a URL
// attribute's) and values that plainly hold nothing to escape.
bool escapesToItself(std::span<const Esc> esc, std::string_view s);
// The builtins html, js and urlquery.
void htmlEscapeBuiltin(std::string_view s, std::string& out);
void jsEscapeBuiltin(std::string_view s, std::string& out);
void urlQueryBuiltin(std::string_view s, std::string& out);

// The Go type a value stands for: "int", "string", "map[string]interface {}", …
std::string_view typeName(const Val& v);

}  // namespace tpl::detail
