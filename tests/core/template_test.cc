// The page template engine: syntax and semantics, escaping per context, and
// the errors a page author meets.
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tpl/template.h"
#include "core/tpl/value.h"

namespace {

using json = nlohmann::json;

// Every parse in this file gets these helpers. Each one takes a different path through the engine:
// an integer result, an error Result, a thrown exception, a plain string, a value made by
// Val::trustedHTML, a result that depends only on the argument count, and a writer that appends to
// the page itself.
tpl::FuncMap testFuncs() {
  tpl::FuncMap f;
  // Needs exactly two integer arguments, otherwise it returns an error. A piped value comes last,
  // so `.N | add 1` with N=6 calls add(1, 6) and gives 7, which `printf "%03d"` then turns into
  // "007".
  f["add"] = [](std::span<const tpl::Val> a) -> Result<tpl::Val> {
    if (a.size() != 2 || !a[0].isInteger() || !a[1].isInteger()) return Error::internal("add wants two integers");
    return tpl::own(a[0].asInt() + a[1].asInt());
  };
  // Always fails with "boom". The short-circuit cases depend on it: `or 1 (fail)` and `and 0
  // (fail)` would report this error if the engine evaluated the second argument.
  f["fail"] = [](std::span<const tpl::Val>) -> Result<tpl::Val> { return Error::internal("boom"); };
  // Returns ordinary text, not marked HTML, so the escaper treats it like data. For N=5 the dump
  // is "5" and the result is "<5 ₽>". In HTML text that is written as "&lt;5 ₽&gt;".
  f["money"] = [](std::span<const tpl::Val> a) -> Result<tpl::Val> {
    // A plain string result, like the real formatting helpers.
    if (a.empty()) return Error::internal("money wants a sum");
    return tpl::own("<" + tpl::toJson(a[0]).dump() + " ₽>");
  };
  // The one helper whose result is marked as HTML. The escaping tests expect it to be copied as-is
  // into element text only. In an attribute it is escaped as text, and in a script it is written
  // as a quoted JS string.
  f["svg"] = [](std::span<const tpl::Val>) -> Result<tpl::Val> {
    return tpl::Val::trustedHTML("<svg><rect width=\"1\"/></svg>");
  };
  // Counts its arguments. Used without arguments it is a niladic function, so `add count (count 1
  // 2)` is add(0, 2) = 2.
  f["count"] = [](std::span<const tpl::Val> a) -> Result<tpl::Val> {
    return tpl::own(static_cast<int64_t>(a.size()));
  };
  // Throws std::out_of_range unless given six arguments. The execution-error table calls it with
  // none and expects "error calling throws" with "x" already written. The engine must therefore
  // turn a thrown exception into an ordinary execution error.
  f["throws"] = [](std::span<const tpl::Val> a) -> Result<tpl::Val> {
    if (a.size() < 6) throw std::out_of_range("no sixth argument");
    return a[5];
  };
  // The text repeated n times, written straight into the page.
  f["repeat"] = tpl::Func::writer([](std::span<const tpl::Val> a, std::string& out) -> Status {
    // The first argument must be Text and the second an integer. A numeric string or a float count
    // is refused with an error instead of being converted.
    if (a.size() != 2 || a[0].kind() != tpl::Val::Kind::Text || !a[1].isInteger())
      return Error::internal("repeat wants a text and a count");
    // Appends straight into the page buffer, not through a returned value. `repeat "abcdefghij"
    // 200000` adds 2,000,000 bytes in a single call, and the output-limit test expects that to be
    // caught with the page kept within 1000 bytes.
    for (int64_t i = 0; i < a[1].asInt(); ++i) out += a[0].str();
    return {};
  });
  return f;
}

// Result of one parse plus execute. parsed=false means Set::parse failed: err holds the parse or
// escaping error and out stays empty. parsed=true with ok=false means execution failed: out keeps
// whatever was written before the failing action.
struct Rendered {
  bool parsed = false;
  bool ok = false;
  std::string out;
  std::string err;
};

// Parses every file into one set with testFuncs, so definitions in any file are visible to the
// others. It then executes the template called `name`. If parsing fails it returns early, and no
// limits are applied or output produced.
Rendered renderFiles(const std::map<std::string, std::string>& files, const std::string& name,
                     const json& data, tpl::Limits limits = {}) {
  Rendered r;
  auto set = tpl::Set::parse(files, testFuncs());
  if (!set) {
    r.err = set.error();
    return r;
  }
  r.parsed = true;
  (*set)->setLimits(limits);
  // Data goes in here as nlohmann JSON. The streaming tests pass tpl::Val::of(json) or
  // tpl::view(struct) instead.
  Status st = (*set)->execute(name, data, r.out);
  r.ok = st.ok();
  r.err = st.error();
  return r;
}

// A single file named "t.html". That is why parse and execution errors in the tables start with
// "template: t.html:".
Rendered render(const std::string& text, const json& data = json::object()) {
  return renderFiles({{"t.html", text}}, "t.html", data);
}

// Row of the tables run by runTable. `data` is JSON text, so a string value is written with its
// quotes, e.g. R"("x")".
struct Case {
  const char* name;
  const char* text;
  const char* data;
  const char* want;
};

// An ASSERT failure inside this helper returns from runTable. A case that fails to parse or
// execute therefore skips the rest of its table, while a wrong output only records a failure and
// moves on.
void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered r = render(c.text, json::parse(c.data));
    ASSERT_TRUE(r.parsed) << r.err;
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, c.want) << "template: " << c.text;
  }
}

// Expected results follow Go's text/template. For example, `$` inside a defined template is the
// argument it was called with, so with X=1 and A.X=2 the call prints 2 and the outer `$.X` prints
// 1.
TEST(TemplateSyntax, ActionsAndControlFlowBehaveAsInGo) {
  runTable({
      {"dot", "{{.}}", R"("x")", "x"},
      {"nested field", "{{.A.B}}", R"({"A":{"B":"c"}})", "c"},
      {"missing key prints empty", "[{{.Missing}}]", "{}", "[]"},
      {"field under a missing key", "[{{.A.Missing.X}}]", R"({"A":{}})", "[]"},
      {"null prints empty", "[{{.N}}]", R"({"N":null})", "[]"},
      {"dollar is the data of the template", R"({{define "t"}}{{$.X}}{{end}}{{template "t" .A}}/{{$.X}})",
       R"({"X":1,"A":{"X":2}})", "2/1"},
      {"declare", "{{$x := .N}}{{$x}}", R"({"N":7})", "7"},
      {"assignment outlives if", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "{}", "2"},
      {"assignment outlives range", "{{$s := 0}}{{range .}}{{$s = .}}{{end}}{{$s}}", "[4,5,6]", "6"},
      {"declaration inside if is scoped", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "{}", "21"},
      {"if", "{{if .}}yes{{end}}", "true", "yes"},
      {"else if", "{{if eq . 1}}one{{else if eq . 2}}two{{else}}many{{end}}", "2", "two"},
      {"else", "{{if eq . 1}}one{{else if eq . 2}}two{{else}}many{{end}}", "3", "many"},
      {"if with declaration in both branches", "{{if $v := .A}}{{$v}}{{else}}no {{$v}}{{end}}", R"({"A":0})", "no 0"},
      {"range with index", "{{range $i, $v := .}}{{$i}}={{$v}};{{end}}", R"(["a","b"])", "0=a;1=b;"},
      {"range with value only", "{{range $v := .}}{{$v}}{{end}}", "[1,2]", "12"},
      {"range dot", "{{range .}}({{.}}){{end}}", "[1,2]", "(1)(2)"},
      {"a < before an action is text", "{{range .}}<{{.}}>{{end}}", "[1,2]", "&lt;1>&lt;2>"},
      {"range else on empty", "{{range .L}}x{{else}}empty{{end}}", R"({"L":[]})", "empty"},
      {"range else on missing", "{{range .L}}x{{else}}empty{{end}}", "{}", "empty"},
      {"range over object in key order", "{{range $k, $v := .}}{{$k}}{{$v}}{{end}}", R"({"b":2,"a":1})", "a1b2"},
      {"range over an integer", "{{range 3}}{{.}}{{end}}", "{}", "012"},
      {"break and continue",
       "{{range .}}{{if eq . 3}}{{break}}{{end}}{{if eq . 1}}{{continue}}{{end}}{{.}}{{end}}", "[0,1,2,3,4]", "02"},
      {"nested range and outer variable",
       "{{range $r := .}}{{range .}}{{$r.N}}{{.}} {{end}}{{end}}", R"([{"N":"a"}])", "aa "},
      {"with", "{{with .A}}a={{.}}{{end}}", R"({"A":5})", "a=5"},
      {"else with", "{{with .A}}a={{.}}{{else with .B}}b={{.}}{{else}}none{{end}}", R"({"B":5})", "b=5"},
      {"with else", "{{with .A}}a{{else}}none{{end}}", R"({"A":""})", "none"},
      {"with declaration", "{{with $x := .A}}{{$x.B}}{{end}}", R"({"A":{"B":"b"}})", "b"},
      {"define and template", R"({{define "x"}}[{{.}}]{{end}}{{template "x" .N}})", R"({"N":3})", "[3]"},
      {"template without argument has no dot", R"({{define "x"}}[{{.}}]{{end}}{{template "x"}})", "1", "[]"},
      {"block", R"({{block "b" .}}default {{.}}{{end}})", R"("v")", "default v"},
      {"comment", "a{{/* c */}}b", "{}", "ab"},
      {"comment with trim markers", "a  {{- /* c */ -}}  b", "{}", "ab"},
      {"trim markers", "a \n {{- 1 -}} \n b", "{}", "a1b"},
      {"minus without space is a number", "{{-3}}", "{}", "-3"},
      {"pipeline puts the value last", R"({{"a" | printf "%s-%s" "b"}})", "{}", "b-a"},
      {"pipeline of three", R"({{.N | add 1 | printf "%03d"}})", R"({"N":6})", "007"},
      {"function with arguments", "{{add .A (add 1 2)}}", R"({"A":1})", "4"},
      {"niladic function as argument", "{{add count (count 1 2)}}", "{}", "2"},
      {"field of a parenthesised result", R"({{(index .M "k").Name}})", R"({"M":{"k":{"Name":"n"}}})", "n"},
      {"field of a variable", "{{range $p := .}}{{$p.Name}} {{end}}", R"([{"Name":"a"},{"Name":"b"}])", "a b "},
      {"string escapes", R"({{"a\tb\u0416\x41"}})", "{}", "a\tbЖA"},
      {"raw string", "{{`x\\n`}}", "{}", "x\\n"},
      {"char literal", "{{'a'}} {{'\\n'}}", "{}", "97 10"},
      {"int literal", "{{42}} {{0x1F}} {{0o17}} {{1_000}}", "{}", "42 31 15 1000"},
      {"float literal", "{{1.5}} {{1e3}} {{.5}}", "{}", "1.5 1000 0.5"},
      {"bool literals", "{{true}} {{false}}", "{}", "true false"},
      {"JSON integers stay integers", "{{.I}} {{.F}} {{.Big}} {{.Small}}",
       R"({"I":3,"F":2.5,"Big":1e6,"Small":0.00001})", "3 2.5 1e+06 1e-05"},
      {"array and object print as Go does", "{{.A}} {{.O}}", R"({"A":[1,"x"],"O":{"k":true}})", "[1 x] map[k:true]"},
      {"unicode passes", "{{.}}", R"("Привет")", "Привет"},
  });
}

// The falsy values are false, zero integers and floats, the empty string, null, and empty arrays
// and objects. The string "0", the array [0] and {"a":0} are true because only emptiness counts,
// not the contents.
TEST(TemplateSyntax, TruthinessFollowsGo) {
  struct T {
    const char* data;
    bool truth;
  };
  const T cases[] = {
      {"false", false}, {"0", false}, {"0.0", false}, {R"("")", false}, {"null", false},
      {"[]", false}, {"{}", false}, {"true", true}, {"1", true}, {"-1", true}, {"0.5", true},
      {R"("0")", true}, {"[0]", true}, {R"({"a":0})", true},
  };
  for (const auto& c : cases) {
    Rendered r = render("{{if .}}T{{else}}F{{end}}", json::parse(c.data));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, c.truth ? "T" : "F") << c.data;
  }
  // A missing field behaves like null in a condition: the else branch runs and no error is raised.
  Rendered missing = render("{{if .Nope}}T{{else}}F{{end}}");
  EXPECT_EQ(missing.out, "F");
}

// and/or return one of their arguments, not a bool: `and 1 0 2` gives 0 and `or 0 "" "x" "y"`
// gives "x". A piped value is added as the last argument, so `1 | and 2` is `and 2 1` = 1.
TEST(TemplateSyntax, Builtins) {
  runTable({
      {"and returns the first false value", "{{and 1 0 2}}", "{}", "0"},
      {"and returns the last value", "{{and 1 2 3}}", "{}", "3"},
      {"or returns the first true value", R"({{or 0 "" "x" "y"}})", "{}", "x"},
      {"or short-circuits", "{{or 1 (fail)}}", "{}", "1"},
      {"and short-circuits", "{{and 0 (fail)}}", "{}", "0"},
      {"and takes the piped value last", "{{1 | and 2}}", "{}", "1"},
      {"not", "{{not 0}} {{not .}}", R"("x")", "true false"},
      {"len", R"({{len .L}} {{len "abc"}} {{len .M}})", R"({"L":[1,2,3],"M":{"a":1}})", "3 3 1"},
      {"len counts bytes of a string", "{{len .}}", R"("ЖЖ")", "4"},
      {"index of array", "{{index .L 1}}", R"({"L":["a","b"]})", "b"},
      {"index of nested objects", R"({{index .M "a" "b"}})", R"({"M":{"a":{"b":"c"}}})", "c"},
      {"index of a missing key", R"([{{index .M "zz"}}])", R"({"M":{}})", "[]"},
      {"index mixes arrays and objects", R"({{index . 0 "k" 1}})", R"([{"k":[5,6]}])", "6"},
      {"slice of array", "{{slice . 1 3}}", "[1,2,3,4]", "[2 3]"},
      {"slice of string", R"({{slice "hello" 1 3}} {{slice "hello" 3}})", "{}", "el lo"},
      {"eq with several", "{{eq . 1 2 3}} {{eq . 4 5}}", "3", "true false"},
      {"eq strings", R"({{eq .S "x"}} {{ne .S "x"}})", R"({"S":"x"})", "true false"},
      {"eq missing and null", R"({{eq .Nope nil}} {{eq .Nope "x"}} {{eq .N nil}})", R"({"N":null})",
       "true false true"},
      {"int against float literal", "{{lt .N 1.5}} {{eq .N 1.0}} {{gt .N 0.5}}", R"({"N":1})", "true true true"},
      {"orderings", "{{lt 1 2}} {{le 2 2}} {{gt 1 2}} {{ge 2 3}}", "{}", "true true false false"},
      {"string order", R"({{lt "a" "b"}} {{gt "a" "b"}})", "{}", "true false"},
      {"print", R"({{print 1 2 "a" 3 "b" "c"}})", "{}", "1 2a3bc"},
      {"println", "{{println 1 2}}", "{}", "1 2\n"},
      {"html", R"({{html "<a href='x'>"}})", "{}", "&lt;a href=&#39;x&#39;&gt;"},
      {"html at the end of a pipeline is not escaped twice", "{{. | html}}", R"("<&>")", "&lt;&amp;&gt;"},
      {"js", R"({{js "a'b<"}})", "{}", "a\\&#39;b\\u003C"},
      {"urlquery", R"({{urlquery "a b&c/д"}})", "{}", "a+b%26c%2F%D0%B4"},
  });
}

// Each format is applied to one JSON value with Go's fmt verbs. Output then passes through HTML
// text escaping, which is why quoted results show &#34; and a nil shows &lt;nil&gt;. Wrong verbs
// print Go's %!verb(type=value) form instead of failing.
TEST(TemplateSyntax, PrintfFormatsJSONValuesAsGo) {
  struct P {
    const char* format;
    const char* arg;
    const char* want;
  };
  const P cases[] = {
      {"%s", R"("x")", "x"},
      {"%d", "42", "42"},
      {"%5d|", "42", "   42|"},
      {"%-5d|", "42", "42   |"},
      {"%05d", "-42", "-0042"},
      {"%+d", "5", "+5"},
      {"%x", "255", "ff"},
      {"%X", "255", "FF"},
      {"%#x", "255", "0xff"},
      {"%x", R"("hi")", "6869"},
      {"%c", "1046", "Ж"},
      {"%t", "true", "true"},
      {"%v", "[1,2]", "[1 2]"},
      {"%v", R"({"a":1})", "map[a:1]"},
      {"%v", "2.5", "2.5"},
      {"%.2f", "3.14159", "3.14"},
      {"%f", "2.5", "2.500000"},
      {"%8.3f|", "2.5", "   2.500|"},
      {"%e", "123456.789", "1.234568e+05"},
      {"%g", "0.000012", "1.2e-05"},
      {"%6.2f%%", "12.5", " 12.50%"},
      {"%q", R"("a b")", "&#34;a b&#34;"},
      {"%8s|", R"("ab")", "      ab|"},
      {"%-4s|", R"("Жж")", "Жж  |"},
      {"%.2s", R"("Жжж")", "Жж"},
      {"%d", R"("x")", "%!d(string=x)"},
      {"%s", "5", "%!s(int=5)"},
      {"%d", "1.5", "%!d(float64=1.5)"},
      {"%f", "5", "%!f(int=5)"},
      {"%d %d", "1", "1 %!d(MISSING)"},
      {"%v", "null", "&lt;nil&gt;"},
      {"%+v", "5", "5"},
      {"%#v", R"("a b")", "&#34;a b&#34;"},
      {"%#v", R"("tab\there\n")", "&#34;tab\\there\\n&#34;"},
      {"%#5v|", R"("ab")", " &#34;ab&#34;|"},
      {"%#v", "5", "5"},
      {"%#v", "2.5", "2.5"},
      {"%#v", "true", "true"},
      {"%#v", "null", "&lt;nil&gt;"},
      {"%#v", R"(["a",1,null])", "[]interface {}{&#34;a&#34;, 1, interface {}(nil)}"},
      {"%#v", R"({"k":"v","n":[]})", "map[string]interface {}{&#34;k&#34;:&#34;v&#34;, &#34;n&#34;:[]interface {}{}}"},
      {"%#q", R"("a\"b")", "`a&#34;b`"},
      {"%#q", R"("a`b")", "&#34;a`b&#34;"},
      {"%+q", R"("Жx")", "&#34;\\u0416x&#34;"},
      {"%.2q", R"("Жжж")", "&#34;Жж&#34;"},
  };
  for (const auto& c : cases) {
    // The argument is wrapped as field A so that `.A` can reach any JSON type, null included.
    json data = {{"A", json::parse(c.arg)}};
    // The format is pasted inside a double-quoted template string, so a format containing a quote
    // or backslash would change the template itself. None of the cases contain either.
    Rendered r = render(std::string("{{printf \"") + c.format + "\" .A}}", data);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, c.want) << c.format << " of " << c.arg;
  }
  // Arguments the format does not use are listed after it in Go's EXTRA form, each with its type:
  // here int=1 and string=a.
  Rendered extra = render(R"({{printf "x" 1 "a"}})");
  EXPECT_EQ(extra.out, "x%!(EXTRA int=1, string=a)");
}

// Files parsed together share one namespace. A file name and a name from define are both templates
// that can be executed directly; `foot` is called without data and uses none.
TEST(TemplateSyntax, FilesShareTheirDefinitions) {
  std::map<std::string, std::string> files = {
      {"layout.html", R"({{define "head"}}<h1>{{.Title}}</h1>{{end}}{{define "foot"}}<hr>{{end}})"},
      {"page.html", R"({{template "head" .}}<p>{{.Body}}</p>{{template "foot"}})"},
  };
  Rendered r = renderFiles(files, "page.html", {{"Title", "T"}, {"Body", "B"}});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "<h1>T</h1><p>B</p><hr>");

  auto set = tpl::Set::parse(files, testFuncs());
  ASSERT_TRUE(set) << set.error();
  // has() accepts both kinds of name, the file "page.html" and the define "head", and is false for
  // a name never defined.
  EXPECT_TRUE((*set)->has("page.html"));
  EXPECT_TRUE((*set)->has("head"));
  EXPECT_FALSE((*set)->has("nope"));
  std::string out;
  // Runs only the definition from layout.html, with its own data, and skips page.html.
  EXPECT_TRUE((*set)->execute("head", {{"Title", "x"}}, out).ok());
  EXPECT_EQ(out, "<h1>x</h1>");
  // Executing an unknown name fails instead of producing an empty page.
  EXPECT_FALSE((*set)->execute("nope", json::object(), out).ok());
}

// b.html redefines x with only whitespace, and the set keeps a.html's body, so calling x prints
// "full". A non-empty redefinition in another file is a parse error (see
// RedefinitionAcrossFilesIsAnError).
TEST(TemplateSyntax, EmptyRedefinitionKeepsTheTemplate) {
  Rendered r = renderFiles({{"a.html", R"({{define "x"}}full{{end}})"},
                            {"b.html", R"({{define "x"}} {{end}}{{template "x"}})"}},
                           "b.html", json::object());
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "full");
}

// The template calls itself on `.Kids`. A node without Kids is a missing key, which is false, so
// the if ends the recursion there. Without that guard the depth limit shown in
// RunawayTemplatesStop would stop the page.
TEST(TemplateSyntax, RecursiveTemplateRendersATree) {
  const char* text =
      R"({{define "tree"}}{{range .}}<li>{{.Name}}{{if .Kids}}<ul>{{template "tree" .Kids}}</ul>{{end}}</li>)"
      R"({{end}}{{end}})"
      R"(<ul>{{template "tree" .}}</ul>)";
  // Node a has one child, b; node c has none. The expected output therefore nests a single `<ul>`
  // inside a's `<li>` and none inside c's.
  json data = json::parse(R"([{"Name":"a","Kids":[{"Name":"b"}]},{"Name":"c"}])");
  Rendered r = render(text, data);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>");
}

// ---- Escaping ----------------------------------------------------------------

struct EscCase {
  const char* name;
  const char* text;
  // Held as JSON so a case can pass strings with embedded NULs, numbers, booleans, or whole
  // objects as the value.
  json value;
  const char* want;
};

// Every case reads its value as `.V`, so each template puts `{{.V}}` in the context under test.
void runEscTable(const std::vector<EscCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered r = render(c.text, {{"V", c.value}});
    ASSERT_TRUE(r.parsed) << r.err;
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, c.want) << "template: " << c.text;
  }
}

// Element text and RCDATA elements such as textarea and title. `std::string(..., 8)` keeps the
// trailing NUL byte, which is written as U+FFFD (EF BF BD). HTML comments are removed together
// with any action inside them.
TEST(TemplateEscaping, HTMLTextAndRCDATA) {
  runEscTable({
      {"text", "<p>{{.V}}</p>", std::string("<b>&'\"x\0", 8), "<p>&lt;b&gt;&amp;&#39;&#34;x\xEF\xBF\xBD</p>"},
      {"text keeps plain text", "<p>{{.V}}</p>", "Цена 5 + 5", "<p>Цена 5 + 5</p>"},
      {"number", "<p>{{.V}}</p>", 12, "<p>12</p>"},
      {"textarea", "<textarea>{{.V}}</textarea>", "</textarea><b>", "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
      {"title", "<title>{{.V}}</title>", "a<b", "<title>a&lt;b</title>"},
      {"a lone < in the template text", "a < b {{.V}}", 1, "a &lt; b 1"},
      {"HTML comments are dropped", "a<!-- {{.V}} secret -->b", "x", "ab"},
      {"doctype stays", "<!DOCTYPE html><p>{{.V}}</p>", "x", "<!DOCTYPE html><p>x</p>"},
      {"non-script script type is text", R"(<script type="text/template"><b>{{.V}}</b></script>)", "<i>",
       R"(<script type="text/template"><b>&lt;i&gt;</b></script>)"},
  });
}

// The escaper depends on quoting. In an unquoted value, space, `=` and backtick become numeric
// references so the value stays one token. A name from data is allowed only if it names a plain
// attribute; otherwise ZgotmplZ is written.
TEST(TemplateEscaping, Attributes) {
  runEscTable({
      {"double-quoted", R"(<a title="{{.V}}">)", R"("><script>)", R"(<a title="&#34;&gt;&lt;script&gt;">)"},
      {"single-quoted", "<a title='{{.V}}'>", "it's", "<a title='it&#39;s'>"},
      {"unquoted", "<a title={{.V}}>", "a b=c`d", "<a title=a&#32;b&#61;c&#96;d>"},
      {"unquoted after a text", "<input value={{.V}} id=x>", "1 2", "<input value=1&#32;2 id=x>"},
      {"attribute name", "<input {{.V}}>", "checked", "<input checked>"},
      {"attribute name that is a handler", "<input {{.V}}>", "onclick", "<input ZgotmplZ>"},
      {"attribute name with a space", "<input {{.V}}>", "a b", "<input ZgotmplZ>"},
      {"valueless attribute in a branch", R"(<option{{if .V}} selected{{end}}>x</option>)", true,
       "<option selected>x</option>"},
      {"class built in branches", R"(<tr class="a {{if .V}}b{{end}}">)", true, R"(<tr class="a b">)"},
      {"entity-encoded handler", R"~(<button onclick="f(&quot;{{.V}}&quot;)">)~", "x\"y",
       R"~(<button onclick="f(&quot;x\u0022y&quot;)">)~"},
  });
}

// A name taken from data may only be a plain attribute: one that changes how
// the page, a request or other content is read would let the data redirect
// the page (<meta http-equiv="refresh" {{.N}}="0;url=…">) or run script.
TEST(TemplateEscaping, AttributeNamesFromDataAreOnlyPlainOnes) {
  // Maps an attribute name from data to what the escaper must write in its place.
  struct N {
    const char* name;
    const char* want;
  };
  // Plain names pass and are lowercased ("Disabled" becomes "disabled"). Every other name is
  // replaced with ZgotmplZ, including names that only look like a handler or URL attribute ("one",
  // "imgsrc", "datauri"), namespaced or data- names, and the empty name.
  const N cases[] = {
      {"checked", "checked"}, {"title", "title"}, {"Disabled", "disabled"}, {"open", "open"},
      {"srclang", "srclang"}, {"colspan", "colspan"}, {"x1", "x1"},
      {"type", "ZgotmplZ"}, {"content", "ZgotmplZ"}, {"rel", "ZgotmplZ"}, {"sandbox", "ZgotmplZ"},
      {"value", "ZgotmplZ"}, {"http-equiv", "ZgotmplZ"}, {"charset", "ZgotmplZ"},
      {"method", "ZgotmplZ"}, {"formaction", "ZgotmplZ"}, {"srcdoc", "ZgotmplZ"},
      {"srcset", "ZgotmplZ"}, {"src", "ZgotmplZ"}, {"href", "ZgotmplZ"}, {"style", "ZgotmplZ"},
      {"onclick", "ZgotmplZ"}, {"ONLOAD", "ZgotmplZ"}, {"one", "ZgotmplZ"}, {"imgsrc", "ZgotmplZ"},
      {"datauri", "ZgotmplZ"}, {"xmlns:x", "ZgotmplZ"}, {"data-x", "ZgotmplZ"}, {"", "ZgotmplZ"},
  };
  // Each name is placed where it would pair with the refresh value that follows it in the
  // template.
  for (const auto& c : cases) {
    Rendered r = render(R"(<meta http-equiv="refresh" {{.N}}="0;url=/x">)", {{"N", c.name}});
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, std::string(R"(<meta http-equiv="refresh" )") + c.want + R"(="0;url=/x">)")
        << c.name;
  }
  // The value of an attribute written in the template is judged by the same table.
  runEscTable({
      {"a known plain attribute starting with on", R"(<details open="{{.V}}">)", "a'b",
       R"(<details open="a&#39;b">)"},
      {"a known plain attribute containing src", R"(<track srclang="{{.V}}">)", "javascript:x",
       R"(<track srclang="javascript:x">)"},
      {"an unsafe attribute's value is plain text", R"(<input type="{{.V}}">)", "a\"b",
       R"(<input type="a&#34;b">)"},
  });
}

// The value is split at commas and each candidate is judged on its own. A rejected URL or
// descriptor turns only its own candidate into #ZgotmplZ. For "javascript:alert(1) 1x, /b.png 2x"
// the first becomes #ZgotmplZ and "/b.png 2x" is kept.
TEST(TemplateEscaping, SrcsetIsAListOfURLsWithDescriptors) {
  runEscTable({
      {"sizes", R"(<img srcset="{{.V}}">)", "/a.png 1x, /b.png 2x", R"(<img srcset="/a.png 1x, /b.png 2x">)"},
      {"widths without spaces after commas", R"(<img srcset="{{.V}}">)", "a.png 640w,b.png 1280w",
       R"(<img srcset="a.png 640w,b.png 1280w">)"},
      {"each URL is normalised", R"(<img srcset="{{.V}}">)", "/f/фото.png 2x",
       R"(<img srcset="/f/%d1%84%d0%be%d1%82%d0%be.png 2x">)"},
      {"an unsafe scheme fails only its own image", R"(<img srcset="{{.V}}">)",
       "javascript:alert(1) 1x, /b.png 2x", R"(<img srcset="#ZgotmplZ, /b.png 2x">)"},
      {"a descriptor with other characters fails", R"(<img srcset="{{.V}}">)", "/a.png 1.5x",
       R"(<img srcset="#ZgotmplZ">)"},
      {"a descriptor cannot break out", R"(<img srcset="{{.V}}">)", "/a.png 1x\" onerror=\"x",
       R"(<img srcset="#ZgotmplZ">)"},
      {"after text of the template", R"(<img srcset="/a.png 1x, {{.V}}">)", "/b.png 2x",
       R"(<img srcset="/a.png 1x, /b.png 2x">)"},
      {"unquoted", "<img srcset={{.V}}>", "/a.png 1x", "<img srcset=/a.png&#32;1x>"},
      {"custom data attribute", R"(<img data-srcset="{{.V}}">)", "a.png 1x, data:x 2x",
       R"(<img data-srcset="a.png 1x,#ZgotmplZ">)"},
  });
}

// An unquoted value left empty would let the next attribute be read as its
// value (<p title= class="x">), so it is written as a value that holds.
TEST(TemplateEscaping, EmptyUnquotedAttributeValueKeepsTheTagsShape) {
  // An empty value without quotes would let the next attribute become its value. Empty text, a
  // missing field and an empty URL are therefore all written as ZgotmplZ, while quoted values may
  // stay empty.
  runEscTable({
      {"empty text", R"(<p title={{.V}} class="x">)", "", R"(<p title=ZgotmplZ class="x">)"},
      {"no value", R"(<p title={{.Nope}} class="x">)", "", R"(<p title=ZgotmplZ class="x">)"},
      {"empty URL", "<a href={{.V}} id=x>", "", "<a href=ZgotmplZ id=x>"},
      {"after text of the template", "<p title=a{{.V}}>", "", "<p title=aZgotmplZ>"},
      {"a quoted value may be empty", R"(<p title="{{.V}}" class="x">)", "", R"(<p title="" class="x">)"},
      {"a non-empty value is written as is", "<p title={{.V}}>", "x", "<p title=x>"},
  });
}

// Only a value at the start of a URL is checked for a scheme: javascript, vbscript and data (in
// any letter case) become #ZgotmplZ. Later in the URL the same text is percent-encoded, and
// existing valid %XX escapes are kept while a stray % is encoded as %25.
TEST(TemplateEscaping, URLs) {
  runEscTable({
      {"javascript scheme", R"(<a href="{{.V}}">)", "javascript:alert(1)", R"(<a href="#ZgotmplZ">)"},
      {"scheme in any case", R"(<a href="{{.V}}">)", "JavaScript:alert(1)", R"(<a href="#ZgotmplZ">)"},
      {"data scheme", R"(<img src="{{.V}}">)", "data:text/html,<b>", R"(<img src="#ZgotmplZ">)"},
      {"vbscript scheme", R"(<a href="{{.V}}">)", "vbscript:x", R"(<a href="#ZgotmplZ">)"},
      {"unquoted url attribute", "<a href={{.V}}>", "javascript:x", "<a href=#ZgotmplZ>"},
      {"custom url attribute", R"(<div data-url="{{.V}}">)", "javascript:x", R"(<div data-url="#ZgotmplZ">)"},
      {"form action", R"(<form action="{{.V}}">)", "javascript:x", R"(<form action="#ZgotmplZ">)"},
      {"relative url", R"(<a href="{{.V}}">)", "/goods?q=a&cat=5", R"(<a href="/goods?q=a&amp;cat=5">)"},
      {"http url is normalised", R"(<a href="{{.V}}">)", "http://e.com/a b", R"(<a href="http://e.com/a%20b">)"},
      {"existing escapes are kept", R"(<a href="{{.V}}">)", "/x?q=%D0%B0%zz", R"(<a href="/x?q=%D0%B0%25zz">)"},
      {"non-ASCII path is encoded", R"(<img src="/f/{{.V}}">)", "фото.png",
       R"(<img src="/f/%d1%84%d0%be%d1%82%d0%be.png">)"},
      {"mailto", R"(<a href="{{.V}}">)", "mailto:a@b.ru", R"(<a href="mailto:a@b.ru">)"},
      {"query part is percent-encoded", R"(<a href="/goods?q={{.V}}">)", "a b&c/д",
       R"(<a href="/goods?q=a%20b%26c%2f%d0%b4">)"},
      {"fragment", R"(<a href="#{{.V}}">)", "x y", R"(<a href="#x%20y">)"},
      {"urlquery keeps its own encoding", R"(<a href="/x?q={{.V | urlquery}}">)", "a b", R"(<a href="/x?q=a+b">)"},
      {"after the start a scheme is only text", R"(<a href="/go?to={{.V}}">)", "javascript:x",
       R"(<a href="/go?to=javascript%3ax">)"},
  });
}

TEST(TemplateEscaping, ScriptsAndHandlers) {
  runEscTable({
      {"string in script", "<script>var x = {{.V}};</script>", "a</script>",
       R"(<script>var x = "a\u003c/script\u003e";</script>)"},
      {"number in script", "<script>var x = {{.V}};</script>", 5, "<script>var x =  5 ;</script>"},
      {"object in script", "<script>var x = {{.V}};</script>", json::parse(R"({"a":[1,"<&>"],"b":null})"),
       R"(<script>var x = {"a":[1,"\u003c\u0026\u003e"],"b":null};</script>)"},
      {"missing value in script", "<script>var x = {{.Nope}};</script>", 0, "<script>var x =  null ;</script>"},
      {"line separators in script", "<script>var x = {{.V}};</script>", "a\u2028b",
       R"(<script>var x = "a\u2028b";</script>)"},
      {"double-quoted JS string", R"(<script>var s = "{{.V}}";</script>)", "a\"b'c</script>\n",
       R"(<script>var s = "a\u0022b\u0027c\u003c\/script\u003e\n";</script>)"},
      {"single-quoted JS string", "<script>var s = '{{.V}}';</script>", "it's",
       R"(<script>var s = 'it\u0027s';</script>)"},
      {"JS template literal", "<script>var s = `x{{.V}}`;</script>", "${alert(1)}`",
       R"(<script>var s = `x\u0024\u007balert(1)\u007d\u0060`;</script>)"},
      {"inside a template literal substitution", "<script>var s = `a${ {{.V}} }b`;</script>", "x",
       R"(<script>var s = `a${ "x" }b`;</script>)"},
      {"JS regexp", "<script>var r = /{{.V}}/;</script>", "a.b", R"(<script>var r = /a\.b/;</script>)"},
      {"division after a value", "<script>var r = {{.V}} / 2;</script>", 4, "<script>var r =  4  / 2;</script>"},
      {"JS comments are dropped", "<script>a(); /* {{.V}} */ b(); // c\nd()</script>", "x",
       "<script>a();    b(); \nd()</script>"},
      {"handler attribute", R"~(<button onclick="f({{.V}})">)~", "it's",
       R"~(<button onclick="f(&#34;it&#39;s&#34;)">)~"},
      {"string in handler", R"~(<a onclick="alert('{{.V}}')">)~", "'); evil('",
       R"~(<a onclick="alert('\u0027); evil(\u0027')">)~"},
      {"a closing tag in a script string in the template", R"(<script>var s = "</script>{{.V}}";</script>)", "x",
       R"(<script>var s = "\x3C/script>x";</script>)"},
  });
}

// A CSS value that could open an expression, end the declaration, or give a url() a disallowed
// scheme is replaced with ZgotmplZ or #ZgotmplZ. Text inside a CSS string is escaped with CSS hex
// escapes (`"` becomes `\22 `).
TEST(TemplateEscaping, Styles) {
  runEscTable({
      {"safe value", "<style>p { color: {{.V}}; }</style>", "red", "<style>p { color: red; }</style>"},
      {"expression", "<style>p { width: {{.V}}; }</style>", "expression(alert(1))",
       "<style>p { width: ZgotmplZ; }</style>"},
      {"statement break", "<style>p { color: {{.V}}; }</style>", "red;background:url(x)",
       "<style>p { color: ZgotmplZ; }</style>"},
      {"style attribute", R"(<p style="width: {{.V}}">)", "10px", R"(<p style="width: 10px">)"},
      {"style attribute breaking out", R"(<p style="width: {{.V}}">)", "1px;}", R"(<p style="width: ZgotmplZ">)"},
      {"CSS string", R"(<style>p { font-family: "{{.V}}"; }</style>)", "a\"b",
       R"(<style>p { font-family: "a\22 b"; }</style>)"},
      {"CSS url", "<style>p { background: url({{.V}}) }</style>", "javascript:x",
       "<style>p { background: url(#ZgotmplZ) }</style>"},
      {"CSS comments are dropped", "<style>p { /* {{.V}} */ color: red }</style>", "x",
       "<style>p {    color: red }</style>"},
  });
}

// Only a value made by Val::trustedHTML skips escaping, and only in element text, whether called
// directly or held in a variable. Plain helper results and printf output are escaped like any
// data.
TEST(TemplateEscaping, TrustedHTMLAndFunctionResults) {
  runTable({
      {"trusted HTML in text", "<div>{{svg}}</div>", "{}", "<div><svg><rect width=\"1\"/></svg></div>"},
      {"trusted HTML through a variable", "{{$s := svg}}<div>{{$s}}</div>", "{}",
       "<div><svg><rect width=\"1\"/></svg></div>"},
      {"trusted HTML in an attribute is text", R"(<a title="{{svg}}">)", "{}",
       R"(<a title="&lt;svg&gt;&lt;rect width=&#34;1&#34;/&gt;&lt;/svg&gt;">)"},
      {"trusted HTML in a script is a string", "<script>var s = {{svg}};</script>", "{}",
       R"(<script>var s = "\u003csvg\u003e\u003crect width=\"1\"/\u003e\u003c/svg\u003e";</script>)"},
      {"a plain function result is escaped", "<p>{{.N | money}}</p>", R"({"N":5})", "<p>&lt;5 ₽&gt;</p>"},
      {"printf output is escaped", R"(<p>{{printf "%s<" .}}</p>)", R"("a")", "<p>a&lt;</p>"},
  });
}

// The same definition `v` is escaped separately for each context it is called from. The value
// "javascript:x" is plain text in `<p>`, #ZgotmplZ as a URL, and a quoted string in the script.
TEST(TemplateEscaping, SubTemplateIsEscapedForEachPlaceItIsCalled) {
  Rendered r = render(
      R"({{define "v"}}{{.}}{{end}}<p>{{template "v" .}}</p><a href="{{template "v" .}}">)"
      R"(<script>var v = {{template "v" .}};</script>)",
      "javascript:x");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, R"(<p>javascript:x</p><a href="#ZgotmplZ"><script>var v = "javascript:x";</script>)");
}

// "open" ends inside an href. Called from page.html, the value that follows is escaped as the
// start of that URL, so the javascript scheme is filtered out.
TEST(TemplateEscaping, DefinitionEndingInsideATagServesItsCaller) {
  std::map<std::string, std::string> files = {
      {"lib.html", R"({{define "open"}}<a href="{{end}})"},
      {"page.html", R"({{template "open"}}{{.}}">x</a>)"},
  };
  Rendered r = renderFiles(files, "page.html", "javascript:y");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, R"(<a href="#ZgotmplZ">x</a>)");
  // On its own it would leave a page inside an attribute.
  Rendered alone = renderFiles(files, "open", json::object());
  EXPECT_FALSE(alone.ok);
  EXPECT_NE(alone.err.find("non-text context"), std::string::npos) << alone.err;
}

// A range body is escaped again from the context it ends in; each nesting
// must not double the work, or sixty levels would never finish parsing.
TEST(TemplateEscaping, DeeplyNestedControlsParse) {
  // At sixty levels, any cost that doubles with each nesting would take about 2^60 steps, so this
  // parse only finishes if each level adds a bounded amount of work.
  constexpr int kLevels = 60;
  struct Nesting {
    const char* name;
    std::string text;
    json data;
    const char* want;
  };
  // Wraps `inner` in `open` and a matching `{{end}}` kLevels times, with the innermost level
  // written first.
  auto nest = [](const std::string& open, const std::string& inner) {
    std::string t = inner;
    for (int i = 0; i < kLevels; ++i) t = open + t + "{{end}}";
    return t;
  };
  // range, if and with in turn, each range one list deeper.
  std::string mixed = "<p>{{.}}</p>";
  json mixedData = "x";
  // Cycles through range, if and with, and adds an else branch at every fifth level. i%3 == 0
  // picks range at i = 0, 3, …, 57: twenty ranges, each given one array layer so that it has a
  // single element and the dot inside is still "x".
  for (int i = 0; i < kLevels; ++i) {
    const char* open[] = {"{{range .}}", "{{if .}}", "{{with .}}"};
    mixed = open[i % 3] + mixed + (i % 5 == 0 ? "{{else}}-{{end}}" : "{{end}}");
    if (i % 3 == 0) mixedData = json::array({mixedData});
  }
  json deep = "x";
  // Sixty nested arrays, one per range in `nest`, so the innermost dot is the string "x".
  for (int i = 0; i < kLevels; ++i) deep = json::array({deep});
  // In "ranges with breaks" the condition never matches, since the innermost dot is "x", not "y".
  // The break never runs, and continue ends each single pass.
  const std::vector<Nesting> cases = {
      {"ranges in text", nest("{{range .}}", "<b>{{.}}</b>"), deep, "<b>x</b>"},
      {"range, if and with in turn", mixed, mixedData, "<p>x</p>"},
      // Each body ends elsewhere than it began (after the "?"), so the second
      // look at it starts from a context of its own.
      {"ranges in a URL", "<a href=\"" + nest("{{range .}}", "?q={{.}}") + "\">", deep, R"(<a href="?q=x">)"},
      {"ranges with breaks", nest("{{range .}}", "{{if eq . \"y\"}}{{break}}{{end}}{{.}}{{continue}}"), deep, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered r = renderFiles({{"t.html", c.text}}, "t.html", c.data);
    ASSERT_TRUE(r.parsed) << r.err;
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

// ---- Errors ------------------------------------------------------------------

TEST(TemplateErrors, ParseErrorsNameTheFileAndLine) {
  // `want` is searched for inside the message, and `line` must appear in the "template:
  // t.html:<line>:" prefix.
  struct E {
    const char* name;
    const char* text;
    const char* want;  // a part of the message, after "template: t.html:<line>:"
    int line;
  };
  const E cases[] = {
      {"unclosed action", "a\n{{.X", "unclosed action", 2},
      {"unclosed action at the end of a line", "{{if .X}\n}}", "", 1},
      {"unclosed comment", "x\n{{/* y", "unclosed comment", 2},
      {"undefined function", "\n\n{{nope 1}}", "function \"nope\" not defined", 3},
      {"unknown template", "x\n{{template \"zz\" .}}", "no such template \"zz\"", 2},
      {"end without a block", "{{end}}", "unexpected {{end}}", 1},
      {"unclosed if", "{{if 1}}\nx", "unexpected EOF", 2},
      {"two elses in range", "{{range .}}{{else}}{{else}}{{end}}", "expected end", 1},
      {"else if in range", "{{range .}}{{else if 1}}{{end}}", "unexpected", 1},
      {"undefined variable", "{{$x}}", "undefined variable \"$x\"", 1},
      {"variable out of its scope", "{{if 1}}{{$y := 1}}{{end}}{{$y}}", "undefined variable \"$y\"", 1},
      {"break outside range", "{{break}}", "{{break}} outside {{range}}", 1},
      {"bad number", "{{3x}}", "bad number syntax", 1},
      {"literal as a pipeline stage", "{{1 | 2}}", "non executable command in pipeline stage 2", 1},
      {"empty action", "{{}}", "missing value for command", 1},
      {"unterminated string", "{{\"abc}}", "unterminated quoted string", 1},
  };
  // rfind(prefix, 0) == 0 is a starts-with test: the message must begin with the file and line,
  // not just contain them.
  for (const auto& c : cases) {
    Rendered r = render(c.text);
    EXPECT_FALSE(r.parsed) << c.name;
    std::string prefix = "template: t.html:" + std::to_string(c.line) + ":";
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
  }
}

// Escaping errors are reported during parsing with a prefix that differs from syntax errors:
// "html/template:t.html:" with no space after the colon.
TEST(TemplateErrors, EscapingErrorsStopTheParse) {
  struct E {
    const char* name;
    const char* text;
    const char* want;
  };
  // Each template is valid syntax but has no single escaping context at some point: branches that
  // end in different contexts, a loop body that does not close its tag, a `/` that could be read
  // two ways, or a page that ends inside an attribute.
  const E cases[] = {
      {"branches in different contexts", "{{if .}}<a href=\"{{end}}x", "branches end in different contexts"},
      {"attribute opened in one branch", "<a {{if .}}href=\"{{end}}x\">", "branches end in different contexts"},
      {"range body that does not close its tag", "{{range .}}<a {{end}}>", "on range loop re-entry"},
      {"ambiguous URL part", "<a href=\"{{if .}}?{{end}}{{.}}\">", "ambiguous context within a URL"},
      {"page ending inside an attribute", "<a href=\"{{.}}", "ends in a non-text context"},
      {"quote in an attribute name", "<a \"x\"=1>", "in attribute name"},
      {"quote in an unquoted value", "<a title=x\"y>", "in unquoted attr"},
      {"ambiguous slash in script", "<script>{{if .}}x{{else}}({{end}}/y/</script>",
       "could start a division or regexp"},
  };
  for (const auto& c : cases) {
    Rendered r = render(c.text);
    EXPECT_FALSE(r.parsed) << c.name;
    // Checked as a prefix, the same way as the parse errors above.
    EXPECT_EQ(r.err.rfind("html/template:t.html:", 0), 0u) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
  }
}

// A range body's escapers are chosen on its first pass; from the second on
// it starts where the pass before left off. A body that would be read
// otherwise there ("/" a regexp first, a division after, or a last "/" that
// makes "//" of the next pass's first) is refused at parse time; one whose
// passes start elsewhere but choose alike is not. Deliberately stricter than Go's html/template, which accepts
// all of these but the last: there the second element of `/{{.}}/` stands
// in a script as code, and a URL's second element is filtered as a start.
TEST(TemplateErrors, ARangeBodyMustReadTheSameOnEveryPass) {
  // Takes a whole file map, so a body can call a definition from a separate file.
  struct E {
    const char* name;
    std::map<std::string, std::string> files;
    const char* want;
  };
  // The reason expected when a case leaves `want` empty.
  const std::string slash = "'/' could start a division or regexp";
  // A body whose end and start make "//" of a pass's last and the next's first "/".
  const char* split = "goes on with a token";
  // Every refusal must name range re-entry and a reason. "ends that agree after passes that do
  // not" has an empty `want`, so it expects the division-or-regexp message: its first pass reads
  // `/` as a division and the second as a regexp.
  const E refused[] = {
      {"regexp, then division, in a script", {{"t.html", "<script>{{range .L}}/{{.}}/{{end}}</script>"}}, split},
      {"in a handler attribute", {{"t.html", R"(<a onclick="{{range .L}}/{{.}}/{{end}}">)"}}, split},
      {"through a defined template",
       {{"t.html", R"({{define "p"}}/{{.}}/{{end}}<script>{{range .L}}{{template "p" .}}{{end}}</script>)"}}, split},
      {"the template in a file of its own",
       {{"lib.html", R"({{define "p"}}/{{.}}/{{end}})"},
        {"t.html", R"(<script>{{range .L}}{{template "p" .}}{{end}}</script>)"}},
       split},
      {"division, then regexp", {{"t.html", "<script>x {{range .L}}/{{.}}/{{end}}</script>"}}, split},
      // Both passes end alike, yet the value stands in a regexp on the second.
      {"ends that agree after passes that do not",
       {{"t.html", "<script>x {{range .L}}/{{.}}/;{{end}}</script>"}}, ""},
      {"re-entered from a continue",
       {{"t.html", "<script>{{range .L}}{{if .A}}x{{continue}}{{end}}/{{.B}}/{{end}}</script>"}}, split},
      {"a URL started on the first pass only", {{"t.html", R"(<a href="{{range .L}}{{.}}/{{end}}">)"}},
       "ambiguous context within a URL"},
      {"a tag left open", {{"t.html", "{{range .L}}<a {{end}}>"}}, "in attribute name"},
  };
  // Refusals happen in Set::parse, before anything is executed, so no data is supplied.
  for (const E& c : refused) {
    auto set = tpl::Set::parse(c.files, testFuncs());
    ASSERT_FALSE(set) << c.name;
    EXPECT_NE(set.error().find("on range loop re-entry: "), std::string::npos) << c.name << ": " << set.error();
    // An empty `want` falls back to `slash`. The other cases search for their own text.
    EXPECT_NE(set.error().find(*c.want ? c.want : slash.c_str()), std::string::npos) << c.name << ": " << set.error();
  }
  // Bodies whose passes read alike, though some end elsewhere than they began.
  runTable({
      {"a list in a script", "<script>var a = [{{range .L}}{{.}},{{end}}];</script>", R"({"L":["a",1]})",
       R"(<script>var a = ["a", 1 ,];</script>)"},
      {"calls and a division in a script", "<script>{{range .L}}f({{.}} / 2);{{end}}</script>", R"({"L":[4,6]})",
       "<script>f( 4  / 2);f( 6  / 2);</script>"},
      {"a regexp that each pass opens and closes", "<script>{{range .L}}r(/{{.}}/);{{end}}</script>",
       R"({"L":["a.b","c"]})", R"(<script>r(/a\.b/);r(/c/);</script>)"},
      {"a break that leaves a handler", R"(<a onclick="{{range .L}}{{if eq . 2}}{{break}}{{end}}f({{.}});{{end}}">)",
       R"({"L":[1,2,3]})", R"(<a onclick="f( 1 );">)"},
      {"a query begun on the first pass", R"(<a href="{{range .L}}?q={{.}}{{end}}">)", R"({"L":["a b","&"]})",
       R"(<a href="?q=a%20b?q=%26">)"},
      {"an unquoted value after its first word", "<p title={{range .L}}{{.}}{{end}}>", R"({"L":["a","b c"]})",
       "<p title=ab&#32;c>"},
      {"rows of a list", "<ul>{{range .L}}<li>{{.}}</li>{{end}}</ul>", R"({"L":["<a>"]})",
       "<ul><li>&lt;a&gt;</li></ul>"},
      {"a path built in a URL", R"~(<a href="{{range .L}}/{{.}}{{end}}">)~", R"~({"L":["a","b c"]})~",
       R"~(<a href="/a/b%20c">)~"},
      {"a path built in a CSS url", R"~(<p style="background: url({{range .L}}/{{.}}{{end}})">)~",
       R"~({"L":["a","b c"]})~", R"~(<p style="background: url(/a/b%20c)">)~"},
      {"a path built in a CSS string", R"~(<p style="background: url('{{range .L}}/{{.}}{{end}}')">)~",
       R"~({"L":["a","b c"]})~", R"~(<p style="background: url('/a/b%20c')">)~"},
      {"values in a URL", R"~(<a href="{{range .L}}{{.}}{{end}}">)~", R"~({"L":["/a","javascript:x"]})~",
       R"~(<a href="/a#ZgotmplZ">)~"},
  });
  // A path built by a defined template: its instances from the start and from
  // the middle of the URL choose alike, so either serves every pass.
  Rendered r = renderFiles({{"t.html", R"~({{define "p"}}/{{.}}{{end}}<a href="{{range .L}}{{template "p" .}}{{end}}">)~"}},
                           "t.html", json::parse(R"({"L":["a","b"]})"));
  // "p" is escaped from the URL start and from mid-URL, and both choose the same escapers, so the
  // range is accepted and prints "/a/b".
  ASSERT_TRUE(r.parsed) << r.err;
  EXPECT_EQ(r.out, R"(<a href="/a/b">)");
}

// The escaper reads each text node alone while the browser reads the joined
// bytes: a token begun at the end of one node and finished by the next (across
// a range's end and its start, a branch, a call or a comment) would be read
// by the browser as the escaper never saw it, so such a template is refused.
TEST(TemplateErrors, ATokenSplitAcrossNodesIsRefused) {
  // A file map for cases that parse without data and must be refused.
  struct E {
    const char* name;
    std::map<std::string, std::string> files;
  };
  // Each token cut into a first part and the rest, in the context `before`
  // opens; a range's body holds the rest, `middle`, then the first part, so
  // one pass's end and the next one's start make the token.
  struct Token {
    const char* name;
    std::string before, first, rest, middle, after;
  };
  // Ten tokens, each a place where joining two pieces of text produces something the escaper would
  // read differently from each piece on its own.
  const Token tokens[] = {
      {"a JS block comment", "<script>var v = 1 ", "/", "* 2 */ 3", " ", "</script>"},
      {"a JS line comment", "<script>var v = 1 ", "/", "/ 2\n", " ", "</script>"},
      {"a script tag", "<p>", "<scr", "ipt>alert(1)</script>", "", "</p>"},
      {"an end tag in a JS string", R"(<script>var s = ")", "</scr", "ipt><b>", "", R"(";</script>)"},
      {"a style's end tag", "<style>p {}", "</sty", "le>", " ", "</style>"},
      {"an HTML comment in a script", "<script>", "<!", "--x", " ", "</script>"},
      {"a template literal substitution", "<script>var s = `", "$", "{x}", "", "`;</script>"},
      {"an attribute name", "<a ", "hr", "ef=\"javascript:alert(1)\"", " ", ">"},
      {"url( in a style", R"(<p style="background: )", "ur", "l(x)", " ", R"(">)"},
      {"a character reference in a handler", R"(<a onclick="a /)", "&#4", "2; b", " ", R"(">)"},
  };
  struct Built {
    std::string name, text;
  };
  std::vector<Built> refused;
  for (const Token& t : tokens) {
    std::string n = t.name;
    refused.push_back({n + " across a comment", t.before + t.first + "{{/* c */}}" + t.rest + t.after});
    refused.push_back({n + " across a branch", t.before + t.first + "{{if .X}}" + t.rest + "{{end}}" + t.after});
    refused.push_back({n + " across a call", "{{define \"x\"}}" + t.first + "{{end}}" + t.before +
                                                 "{{template \"x\"}}" + t.rest + t.after});
    // The body holds `rest`, `middle`, then `first`. Each pass therefore ends with `first`, and
    // the next pass begins with `rest`, completing the token only at run time.
    refused.push_back({n + " across a range's passes",
                       t.before + "{{range .L}}" + t.rest + t.middle + t.first + "{{end}}" + t.after});
  }
  // Each template must be refused by the parse with the token-split message. The ASSERT stops the
  // loop at the first one that parses.
  for (const Built& c : refused) {
    Rendered r = render(c.text);
    ASSERT_FALSE(r.parsed) << c.name << ": " << c.text;
    EXPECT_NE(r.err.find("on with a token"), std::string::npos) << c.name << ": " << r.err;
  }
  // A value may print nothing or letters: it must not finish such a token either.
  const E values[] = {
      {"a script tag finished by a value", {{"t.html", "<scr{{.V}}>"}}},
      {"an attribute name finished by a value", {{"t.html", R"~(<a hr{{.V}}="javascript:alert(1)">)~"}}},
      {"an attribute name begun by a value", {{"t.html", R"~(<a {{.V}}ef="javascript:alert(1)">)~"}}},
      {"an attribute name of two values", {{"t.html", R"~(<a {{.A}}{{.B}}="javascript:alert(1)">)~"}}},
      {"an end tag in a JS string finished by a value", {{"t.html", R"~(<script>var s = "</scr{{.V}}ipt>";</script>)~"}}},
      {"a template literal's $ before an empty value", {{"t.html", "<script>var s = `${{.V}}{x}`;</script>"}}},
      {"a character reference finished by a value", {{"t.html", R"~(<a href="&{{.V}}">)~"}}},
      {"url( finished by a value", {{"t.html", R"~(<p style="background: ur{{.V}}(x)">)~"}}},
  };
  // Here the split is made by an action's value. A value could print nothing or just letters, so
  // the text before or after it could still form the token.
  for (const E& c : values) {
    auto set = tpl::Set::parse(c.files, testFuncs());
    ASSERT_FALSE(set) << c.name;
    EXPECT_NE(set.error().find("on with a token"), std::string::npos) << c.name << ": " << set.error();
  }
  // What stays as it was: tokens whole in one text, and text after a name or a value that ends it.
  runEscTable({
      {"a comment whole in one text", "<script>var v = 1 /* {{.V}} */ * 2;</script>", 3,
       "<script>var v = 1    * 2;</script>"},
      {"a division before a value", "<script>var v = 6 /{{.V}};</script>", 3, "<script>var v = 6 / 3 ;</script>"},
      {"a comparison before a value", "<script>var b = 1<{{.V}};</script>", 3, "<script>var b = 1< 3 ;</script>"},
      {"a name, then its value", R"~(<input {{.V}}="1">)~", "checked", R"~(<input checked="1">)~"},
      {"a branch after a tag name", R"~(<option{{if .V}} selected{{end}}>x</option>)~", true,
       "<option selected>x</option>"},
      {"a template literal's $ as its last character", "<script>var s = `a$`;{{.V}}</script>", 1,
       "<script>var s = `a$`; 1 </script>"},
  });
}

// A URL's scheme is judged whole: a value that a ":" after it, or letters
// before it, would make a scheme of is filtered as a start, or refused.
TEST(TemplateEscaping, AURLSchemeMadeOfPiecesIsFilteredOrRefused) {
  // Letters in the template before a value make the value part of the scheme, so "java" followed
  // by "script:…" is filtered as a URL start. A value after an explicit "tel:" or after path
  // letters is only percent-encoded.
  runEscTable({
      {"letters of the template before a value", R"~(<a href="java{{.V}}">)~", "script:alert(1)",
       R"~(<a href="java#ZgotmplZ">)~"},
      {"a value after letters keeps its path", R"~(<a href="goods{{.V}}">)~", "/5", R"~(<a href="goods/5">)~"},
      {"a value after a scheme of the template", R"~(<a href="tel:{{.V}}">)~", "+7 900",
       R"~(<a href="tel:+7%20900">)~"},
      {"two values", R"~(<a href="{{.V}}{{.V}}">)~", "javascript:x", R"~(<a href="#ZgotmplZ#ZgotmplZ">)~"},
      {"an escaped space in a CSS url", R"~(<p style="background: url('\ {{.V}}')">)~", "javascript:x",
       R"~(<p style="background: url('\ #ZgotmplZ')">)~"},
      {"a second url after a first that spans a value", R"~(<p style="background: url(/a{{.V}}); mask: url({{.V}})">)~",
       "javascript:x", R"~(<p style="background: url(/ajavascript:x); mask: url(#ZgotmplZ)">)~"},
  });
  // Each of these puts a colon after a value: typed plainly, as a character reference, after a
  // tab, inside a CSS url(), or as a CSS escape. The value would then become a scheme, so the
  // template is refused at parse time instead of being filtered at run time.
  const char* refused[] = {
      R"~(<a href="{{.A}}:{{.B}}">)~",
      R"~(<a href="{{.A}}:alert(1)">)~",
      R"~(<a href="{{.A}}&#58;alert(1)">)~",
      R"~(<a href="{{.A}}	:alert(1)">)~",
      R"~(<p style="background: url({{.A}}:x)">)~",
      R"~(<p style="background: url('{{.A}}\3a x')">)~",
  };
  // The message must name a scheme made of a value. No data is needed because the refusal comes
  // from Set::parse.
  for (const char* text : refused) {
    Rendered r = render(text);
    EXPECT_FALSE(r.parsed) << text;
    EXPECT_NE(r.err.find("scheme made of a value"), std::string::npos) << text << ": " << r.err;
  }
}

TEST(TemplateErrors, RedefinitionAcrossFilesIsAnError) {
  auto set = tpl::Set::parse({{"a.html", R"({{define "x"}}1{{end}})"},
                              {"b.html", "\n" R"({{define "x"}}2{{end}})"}},
                             testFuncs());
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().find("b.html:2"), std::string::npos) << set.error();
  EXPECT_NE(set.error().find("redefinition of template \"x\""), std::string::npos) << set.error();
}

// Execution stops at the first failing action and keeps what was already written: "before " for
// fail, "<p>" for the out-of-range index. Nothing after the failure is added.
TEST(TemplateErrors, ExecutionErrorsStopAndKeepWhatWasWritten) {
  struct E {
    const char* name;
    const char* text;
    const char* data;
    const char* written;
    const char* want;
  };
  // Each case is a run-time error that the parse cannot see, such as a type mismatch in eq or lt,
  // ranging over a string, or a field of a string.
  const E cases[] = {
      {"function error", "before {{fail}} after", "{}", "before ", "error calling fail: boom"},
      {"function throwing", "x{{throws}}", "{}", "x", "error calling throws"},
      {"index out of range", "<p>{{index .L 5}}</p>", R"({"L":[1]})", "<p>", "index out of range: 5"},
      {"negative index", "{{index .L -1}}", R"({"L":[1]})", "", "index out of range: -1"},
      {"index with a string on an array", R"({{index .L "a"}})", R"({"L":[1]})", "",
       "cannot index slice/array with type string"},
      {"incomparable types", R"({{eq 1 "a"}})", "{}", "", "incompatible types for comparison"},
      {"ordering of bools", "{{lt true false}}", "{}", "", "invalid type for comparison"},
      {"range over a string", "{{range .S}}{{end}}", R"({"S":"abc"})", "", "range can't iterate over abc"},
      {"field of a string", "{{.S.X}}", R"({"S":"abc"})", "", "can't evaluate field X in type string"},
      {"arguments to a field", "{{.S 1}}", R"({"S":"abc"})", "", "S is not a method but has arguments"},
      {"nil command", "{{nil}}", "{}", "", "nil is not a command"},
      {"wrong argument count", "{{not 1 2}}", "{}", "", "wrong number of args for not: want 1 got 2"},
      {"printf without a format string", "{{printf 1}}", "{}", "", "expected string"},
      {"slice out of range", "{{slice .L 0 5}}", R"({"L":[1]})", "", "index out of range: 5"},
  };
  for (const auto& c : cases) {
    Rendered r = render(c.text, json::parse(c.data));
    ASSERT_TRUE(r.parsed) << c.name << ": " << r.err;
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.out, c.written) << c.name;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("template: t.html:1: executing \"t.html\"", 0), 0u) << c.name << ": " << r.err;
  }
}

TEST(TemplateErrors, RunawayTemplatesStop) {
  // Unbounded self-recursion is stopped by a depth limit, even though no Limits are set for this
  // render.
  Rendered deep = render(R"({{define "r"}}x{{template "r" .}}{{end}}{{template "r" .}})");
  EXPECT_FALSE(deep.ok);
  EXPECT_NE(deep.err.find("exceeded maximum template depth"), std::string::npos) << deep.err;

  tpl::Limits small;
  small.steps = 10000;
  // 100,000,000 iterations against a budget of 10,000 steps: an empty body still counts steps.
  Rendered loop = renderFiles({{"t.html", "{{range 100000000}}{{end}}"}}, "t.html", json::object(), small);
  EXPECT_FALSE(loop.ok);
  EXPECT_NE(loop.err.find("too many steps"), std::string::npos) << loop.err;

  tpl::Limits tight;
  tight.output = 100;
  // 1000 × 10 = 10,000 bytes against a limit of 100.
  Rendered big = renderFiles({{"t.html", "{{range 1000}}0123456789{{end}}"}}, "t.html", json::object(), tight);
  EXPECT_FALSE(big.ok);
  EXPECT_NE(big.err.find("output too large"), std::string::npos) << big.err;
}

// The output limit holds wherever text is appended, not only between
// nodes: one large value, one large printf, a writer's text or a loop stop
// the page with what came before them, within the limit.
TEST(TemplateErrors, TheOutputLimitHoldsForEveryAppend) {
  // Small enough that every case below goes past it, and equal to the exact page checked at the
  // end.
  constexpr size_t kLimit = 1000;
  // Quote is 300 raw bytes, so three copies are 900, under the limit. Each `"` is escaped to the
  // 5-byte "&#34;", making 4,500 bytes, so the limit must be checked on the escaped output.
  const json data = {{"Big", std::string(1680000, 'a')}, {"Quote", std::string(300, '"')}};
  struct Big {
    const char* name;
    const char* text;
  };
  // "never printed" builds a 2,000,000-byte string only to take its length. It is still expected
  // to fail, so printf's result is checked against the limit even when it is not written to the
  // page.
  const std::vector<Big> cases = {
      {"a large value", "<p>{{.Big}}</p>"},
      {"a large value in a URL", R"(<a href="/x?q={{.Big}}">x</a>)"},
      {"a large value in a script", "<script>var x = {{.Big}};</script>"},
      {"a value that grows as it is escaped", "<p>{{.Quote}}{{.Quote}}{{.Quote}}</p>"},
      {"a large printf", R"(<p>{{printf "%1000000d" 7}}</p>)"},
      {"printf made larger than the limit, never printed", R"({{$x := printf "%1000000d%1000000d" 1 2}}{{len $x}})"},
      {"a large writer", R"(<p>{{repeat "abcdefghij" 200000}}</p>)"},
      {"a large range", "{{range 1000000}}0123456789{{end}}"},
      {"a large range of sub-templates",
       R"({{define "r"}}<b>{{.}}</b>{{end}}{{range 1000000}}{{template "r" .}}{{end}})"},
  };
  tpl::Limits limits;
  limits.output = kLimit;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered r = renderFiles({{"t.html", c.text}}, "t.html", data, limits);
    ASSERT_TRUE(r.parsed) << r.err;
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("output too large"), std::string::npos) << r.err;
    // Whatever fails, the page written so far stays within the limit: the over-limit append is not
    // partly written.
    EXPECT_LE(r.out.size(), kLimit);
  }
  // Up to the limit itself the page is whole.
  Rendered exact = renderFiles({{"t.html", "{{range 100}}0123456789{{end}}"}}, "t.html", data, limits);
  EXPECT_TRUE(exact.ok) << exact.err;
  EXPECT_EQ(exact.out.size(), kLimit);
}

// A streamed rendering hands on the page's own bytes in parts, each at
// least a part's size; the caller sends what is left.
TEST(TemplateStreaming, PartsJoinToTheBufferedPage) {
  // Uses a call, a range with else, attribute and text escaping, and a script value, so escaping
  // and the order of parts are checked across every kind of node.
  const std::map<std::string, std::string> files = {
      {"t.html",
       R"({{define "row"}}<tr><td>{{.N}}</td><td title="{{.S}}">{{.S}}</td></tr>{{end}})"
       R"(<table>{{range .Rows}}{{template "row" .}}{{else}}нет{{end}}</table>)"
       R"(<script>var rows = {{len .Rows}};</script>)"}};
  auto set = tpl::Set::parse(files, testFuncs());
  ASSERT_TRUE(set) << set.error();
  // 0 rows takes the else branch, 1 row gives a single call, and 200 rows give a page larger than
  // the smaller part sizes.
  for (int rows : {0, 1, 200}) {
    json data = {{"Rows", json::array()}};
    // Each S contains `<`, `&` and quotes, so the attribute and text copies escape differently.
    for (int n = 0; n < rows; ++n) data["Rows"].push_back({{"N", n}, {"S", "a<b & \"c\" " + std::to_string(n)}});
    std::string whole;
    // The buffered page is the reference that every streamed rendering must match byte for byte.
    ASSERT_TRUE((*set)->execute("t.html", data, whole));
    // A part size of 1 hands on every byte. 1<<20 is larger than these pages, so no part is sent
    // and the whole page comes back in `rest`.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, parts of " + std::to_string(chunk));
      std::vector<std::string> parts;
      std::string rest;
      tpl::Stream stream{chunk, [&](std::string_view part) {
                           parts.emplace_back(part);
                           return true;
                         }};
      // Val::of wraps the JSON for stream(), which takes a tpl::Val, not json.
      Status st = (*set)->stream("t.html", tpl::Val::of(data), rest, stream);
      ASSERT_TRUE(st) << st.error();
      std::string joined;
      for (const std::string& p : parts) {
        // No part is smaller than the part size, so bytes are held until a full part is ready.
        // Anything shorter at the end is left in `rest`.
        EXPECT_GE(p.size(), chunk);
        joined += p;
      }
      EXPECT_EQ(joined + rest, whole);
    }
  }
}

// The output limit counts every part handed on; a reader that is gone
// stops the rendering at once.
TEST(TemplateStreaming, TheLimitCountsEveryPartAndAGoneReaderStops) {
  // 1000 × 10 = 10,000 bytes, a hundred times the limit set below.
  auto set = tpl::Set::parse({{"t.html", "{{range 1000}}0123456789{{end}}"}}, testFuncs());
  ASSERT_TRUE(set);
  tpl::Limits tight;
  tight.output = 100;
  (*set)->setLimits(tight);
  size_t sent = 0;
  std::string rest;
  // With parts of 10, the bytes counted here plus `rest` may reach the limit of 100 plus one part
  // at most, so the test allows 110.
  tpl::Stream counting{10, [&](std::string_view part) {
                         sent += part.size();
                         return true;
                       }};
  // An empty Val: the template reads no data.
  Status st = (*set)->stream("t.html", tpl::Val(), rest, counting);
  EXPECT_FALSE(st);
  EXPECT_NE(st.error().find("output too large"), std::string::npos) << st.error();
  EXPECT_LE(sent + rest.size(), 110u);

  (*set)->setLimits({});
  int flushes = 0;
  rest.clear();
  // Returns true twice and false on the third part: ++flushes < 3 is true for 1 and 2, then false
  // for 3.
  tpl::Stream leaving{25, [&](std::string_view) { return ++flushes < 3; }};
  st = (*set)->stream("t.html", tpl::Val(), rest, leaving);
  EXPECT_FALSE(st);
  EXPECT_NE(st.error().find("reader is gone"), std::string::npos) << st.error();
  // Exactly three calls: once the reader returns false the rendering ends with "reader is gone"
  // and no further part is handed on.
  EXPECT_EQ(flushes, 3);
}

}  // namespace
