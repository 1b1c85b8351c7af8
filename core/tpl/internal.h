// Internals of the template engine shared by its parser, escaper and executor.
// Nothing outside core/tpl/ includes this file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tpl/template.h"

namespace tpl::detail {

using json = nlohmann::json;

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
  std::unique_ptr<Pipe> pipe;       // Pipe: the parenthesised pipeline
  std::unique_ptr<Arg> base;        // Chain: the operand whose result the fields apply to
  Builtin builtin = Builtin::None;  // Function: a builtin …
  const Func* func = nullptr;       // … or a user function (owned by the set)
  std::string src;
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
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class AttrKind : uint8_t { None, Script, ScriptType, Style, URL, Srcset };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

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
  std::string err;  // set with State::Error

  bool operator==(const Context& o) const {
    if (state != o.state || delim != o.delim || urlPart != o.urlPart || jsCtx != o.jsCtx ||
        attr != o.attr || element != o.element || tmplDepth != o.tmplDepth)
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

// A template escaped for one starting context.
struct Instance {
  const Tmpl* t = nullptr;
  Context in, out;
  std::vector<Ann> ann;
  bool inProgress = false;
  bool called = false;  // reached again while its own body was being escaped
  // The size of the last rendering, to reserve the output at once next time.
  // Renderings run on many threads at a time.
  mutable std::atomic<size_t> sizeHint{0};
};

// ---- The set ---------------------------------------------------------------

class SetImpl final : public Set {
 public:
  Status run(std::string_view name, const Val& data, std::string& out,
             const Stream* stream) const override;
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

// ---- Values and formatting ---------------------------------------------------

// Go's %v of a value; no value is "<nil>". A record prints as the map of its fields.
void formatValue(const Val& v, std::string& out);
// fmt.Sprint / Sprintln / Sprintf over values.
void sprint(std::span<const Val> args, std::string& out);
void sprintln(std::span<const Val> args, std::string& out);
void sprintf(std::string_view format, std::span<const Val> args, std::string& out);
// The Go JSON encoding of a value, with <, >, & and U+2028/9 escaped.
void encodeJSON(const Val& v, std::string& out);

// Applies one escaper. `value` is only looked at by Esc::JsVal; `s` is the
// value as text, `trusted` whether it is trusted HTML.
void applyEscaper(Esc e, const Val& value, std::string_view s, bool trusted, std::string& out);
// The builtins html, js and urlquery.
void htmlEscapeBuiltin(std::string_view s, std::string& out);
void jsEscapeBuiltin(std::string_view s, std::string& out);
void urlQueryBuiltin(std::string_view s, std::string& out);

// The Go type a value stands for: "int", "string", "map[string]interface {}", …
std::string_view typeName(const Val& v);

}  // namespace tpl::detail
