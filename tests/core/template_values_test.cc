// Typed records in the template engine: a page reads the same from a record
// as from the JSON tree its to_json would make, byte for byte and error for
// error.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/funcs.h"
#include "core/tpl/template.h"

namespace {

using json = nlohmann::json;

// A flat record that is reached both as list elements (Item::Tags) and behind a pointer
// (Item::Main).
struct Tag {
  std::string Name;
  int64_t Weight = 0;
};
// Ranging over a Tag gives these names in name order, as the "range over a record in name order"
// row checks.
TPL_FIELDS(Tag, Name, Weight)

struct Item {
  int64_t ID = 0;
  std::string Name;
  double Rate = 0;
  // Left empty in sampleItem. It then prints as nothing, is false in if, equals nil, and gives
  // empty for any further field.
  std::optional<int64_t> Discount;
  std::vector<Tag> Tags;
  std::vector<std::string> Codes;
  std::map<std::string, std::string> Attrs;
  // A set reads as an object that maps each member to true. That is how kItemJson writes it, and
  // it is what has and index test.
  std::set<std::string, std::less<>> Flags;
  // Read as a nested record. sampleItem aims it at the static kMain, which outlives every page
  // built here.
  const Tag* Main = nullptr;
  int64_t Price = 0;  // kopecks
  int64_t Qty = 0;    // thousandths

  // Read as the computed field Total: 150000 × 2500 / 1000 = 375000, the figure written into
  // kItemJson.
  int64_t Total() const { return Price * Qty / 1000; }
  bool Editable() const { return ID > 0; }
  // Because a new text is built on each read, the "kept through a variable" row checks that $l
  // still holds it on every loop pass.
  std::string Label() const { return Name + " #" + std::to_string(ID); }  // made on each read
  const std::string& Title() const { return Name; }                       // borrowed
};
// The methods Total, Editable, Label and Title are listed next to the data members. A template
// reads them like fields and refuses arguments to them. The list has 15 names, which is what {{len
// .It}} prints.
TPL_FIELDS(Item, ID, Name, Rate, Discount, Tags, Codes, Attrs, Flags, Main, Price, Qty, Total,
           Editable, Label, Title)

struct Page {
  // Aimed at Data::item, so the page shares that item while List holds copies.
  const Item* It = nullptr;
  std::vector<Item> List;
  std::vector<Item> Empty;
  std::map<std::string, int64_t> Counts;
  tpl::FlatMap<double> Rates;
  std::vector<int64_t> Numbers;
  // Never set, so it matches the JSON null. Ranging over it takes the else branch.
  std::optional<std::string> Note;
  std::string S;
};
TPL_FIELDS(Page, It, List, Empty, Counts, Rates, Numbers, Note, S)

const Tag kMain{"main", 9};

// Builds the item that kItemJson spells out by hand. A field changed here must change there too,
// or bothWays reports the difference.
Item sampleItem() {
  Item it;
  it.ID = 7;
  // The angle brackets make every HTML-context read show escaping. len gives 23 bytes: two
  // five-letter Cyrillic words at two bytes a letter, one space and two brackets.
  it.Name = "Чехол <синий>";
  it.Rate = 2.5;
  it.Tags = {{"new", 1}, {"sale", 3}};
  it.Codes = {"A1", "B2"};
  it.Attrs = {{"size", "M"}, {"color", "синий"}};
  it.Flags = {"sale", "goods_edit"};
  it.Main = &kMain;
  it.Price = 150000;
  it.Qty = 2500;
  return it;
}

// The same data as a handler's to_json would write it, written out by hand.
const char* kItemJson = R"({"ID":7,"Name":"Чехол <синий>","Rate":2.5,"Discount":null,
  "Tags":[{"Name":"new","Weight":1},{"Name":"sale","Weight":3}],"Codes":["A1","B2"],
  "Attrs":{"color":"синий","size":"M"},"Flags":{"goods_edit":true,"sale":true},
  "Main":{"Name":"main","Weight":9},"Price":150000,"Qty":2500,"Total":375000,"Editable":true,
  "Label":"Чехол <синий> #7","Title":"Чехол <синий>"})";

// Builds the JSON twin of Data::page. The second list item copies the first and changes only ID
// and Label, matching List[1].ID = 8. Total and Title do not use ID, and Editable stays true for
// 8.
json pageJson() {
  json item = json::parse(kItemJson);
  json second = item;
  second["ID"] = 8;
  second["Label"] = "Чехол <синий> #8";
  // Counts is written b before a, but nlohmann's default object keeps its keys sorted, so it
  // ranges a then b like the std::map.
  return {{"It", item},
          {"List", {item, second}},
          {"Empty", json::array()},
          {"Counts", {{"b", 2}, {"a", 1}}},
          {"Rates", {{"x", 0.5}, {"y", 1e6}}},
          {"Numbers", {3, -1, 0}},
          {"Note", nullptr},
          {"S", "текст"}};
}

// item is declared before page, so it exists when the constructor aims page.It at it. A default
// copy would keep It aimed at the source's item, so each test builds its own Data.
struct Data {
  Item item = sampleItem();
  Page page;
  Data() {
    page.It = &item;
    page.List = {item, item};
    // Only ID is set on the copy; Label is computed, so it reads "#8" without being touched.
    page.List[1].ID = 8;
    page.Counts = {{"a", 1}, {"b", 2}};
    page.Rates.items = {{"x", 0.5}, {"y", 1e6}};
    page.Numbers = {3, -1, 0};
    page.S = "текст";
  }
};

struct TypedRendered {
  bool ok = false;
  std::string out, err;
};

// A parse error is recorded as a test failure here and nullptr is returned, so callers ASSERT
// before using the set.
std::unique_ptr<tpl::Set> parse(const std::map<std::string, std::string>& files) {
  auto set = tpl::Set::parse(files, funcMap());
  EXPECT_TRUE(set) << set.error();
  return set ? std::move(*set) : nullptr;
}

// r.out is not cleared on failure; ok and err both come from the returned Status.
TypedRendered run(const tpl::Set& set, const std::string& name, const tpl::Val& data) {
  TypedRendered r;
  Status st = set.execute(name, data, r.out);
  r.ok = st.ok();
  r.err = st.error();
  return r;
}

// Renders over the typed value and over the JSON tree; both must give the same bytes or the same error.
TypedRendered bothWays(const tpl::Set& set, const std::string& name, const tpl::Val& typed, const json& tree) {
  // The same parsed set gets two inputs, the typed view and a Val wrapping the tree. The typed
  // result is returned for the caller's own checks.
  TypedRendered t = run(set, name, typed);
  TypedRendered j = run(set, name, tpl::Val::of(tree));
  EXPECT_EQ(t.ok, j.ok) << t.err << " | " << j.err;
  EXPECT_EQ(t.out, j.out);
  EXPECT_EQ(t.err, j.err);
  return t;
}

struct ValueCase {
  const char* name;
  const char* text;
  // For failing rows, want need only appear somewhere in the message, so it is searched for, not
  // compared whole.
  const char* want;  // the output, or a part of the error when `fails`
  bool fails = false;
};

// One Data and one tree serve every row. Each row's text is parsed as a new set, and SCOPED_TRACE
// names the row in any failure.
void runBothWays(const std::vector<ValueCase>& cases) {
  Data d;
  const json tree = pageJson();
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = parse({{"t.html", c.text}});
    ASSERT_TRUE(set);
    TypedRendered r = bothWays(*set, "t.html", tpl::view(d.page), tree);
    if (c.fails) {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(r.ok) << r.err;
      EXPECT_EQ(r.out, c.want) << c.text;
    }
  }
}

// In the len row: 2 tags, 23 bytes of Name, 15 registered Item names, 2 attrs, 0, and 2 flags. In
// the compare row, lt 7 2.5 is false, and eq Qty 2500.0 holds because int and float compare by
// value.
TEST(TemplateValues, RecordsReadAsTheirJSON) {
  // The short-circuit row never evaluates index .It.Codes 5: or stops at ID 7, and and stops at
  // the empty Discount, printing nothing. In the functions row, mulq 150000 2500 gives 375000,
  // which money prints as 3 750,00.
  runBothWays({
      {"fields", "{{.It.ID}} {{.It.Name}} {{.S}}", "7 Чехол &lt;синий&gt; текст"},
      {"computed fields", "{{.It.Total}} {{.It.Editable}} {{.It.Label}} {{.It.Title}}",
       "375000 true Чехол &lt;синий&gt; #7 Чехол &lt;синий&gt;"},
      {"a computed text kept through a variable", "{{$l := .It.Label}}{{range .It.Codes}}{{$l}};{{end}}",
       "Чехол &lt;синий&gt; #7;Чехол &lt;синий&gt; #7;"},
      {"nested record through a pointer", "{{.It.Main.Name}} {{.It.Main.Weight}}", "main 9"},
      {"record of a list element", "{{(index .It.Tags 1).Name}} {{(index .List 1).Label}}",
       "sale Чехол &lt;синий&gt; #8"},
      {"empty optional is no value",
       "[{{.It.Discount}}] {{if .It.Discount}}y{{else}}n{{end}} {{eq .It.Discount nil}} [{{.Note}}]", "[] n true []"},
      {"missing fields", "[{{.It.Nope}}] [{{.It.Nope.Deeper}}] [{{.Nope.X}}] [{{.It.Discount.X}}]", "[] [] [] []"},
      {"range with index", "{{range $i, $t := .It.Tags}}{{$i}}:{{$t.Name}};{{end}}", "0:new;1:sale;"},
      {"range else", "{{range .Empty}}x{{else}}empty{{end}} {{range .Note}}x{{else}}none{{end}}", "empty none"},
      {"range over records with break", "{{range .List}}{{.ID}}{{break}}{{end}}", "7"},
      {"range over a record in name order", "{{range $k, $v := .It.Main}}{{$k}}={{$v}};{{end}}", "Name=main;Weight=9;"},
      {"range over a map in key order",
       "{{range $k, $v := .Counts}}{{$k}}{{$v}}{{end}} {{range $k, $v := .Rates}}{{$k}}={{$v}} {{end}}",
       "a1b2 x=0.5 y=1e+06 "},
      {"map fields and index", R"({{.It.Attrs.color}} {{index .It.Attrs "size"}} [{{index .It.Attrs "none"}}])",
       "синий M []"},
      {"a set is flags",
       R"({{has .It.Flags "sale"}} {{has .It.Flags "x"}} {{index .It.Flags "goods_edit"}} {{.It.Flags}})",
       "true false true map[goods_edit:true sale:true]"},
      {"len", "{{len .It.Tags}} {{len .It.Name}} {{len .It}} {{len .It.Attrs}} {{len .Empty}} {{len .It.Flags}}",
       "2 23 15 2 0 2"},
      {"int and float compare by value",
       "{{eq .It.Rate 2.5}} {{lt .It.ID .It.Rate}} {{gt .It.Rate 2}} {{eq .It.Qty 2500.0}} {{le (index .Numbers 1) "
       "-1}}",
       "true false true true true"},
      {"printf", R"({{printf "%05d|%.1f|%s|%v|%v|%q" .It.ID .It.Rate .It.Name .It.Codes .It.Main .S}})",
       "00007|2.5|Чехол &lt;синий&gt;|[A1 B2]|map[Name:main Weight:9]|&#34;текст&#34;"},
      {"printf %#v of a record", R"({{printf "%#v" .It.Main}})",
       "map[string]interface {}{&#34;Name&#34;:&#34;main&#34;, &#34;Weight&#34;:9}"},
      {"and and or short-circuit",
       "{{and .It.Editable .It.Name}} {{or .It.Discount .It.ID}} {{or .It.ID (index .It.Codes 5)}} {{and .It.Discount "
       "(index .It.Codes 5)}}",
       "Чехол &lt;синий&gt; 7 7 "},
      {"a whole list and record print as Go", "{{.It.Tags}} | {{.Numbers}}",
       "[map[Name:new Weight:1] map[Name:sale Weight:3]] | [3 -1 0]"},
      {"a record in a script is its JSON", "<script>var m = {{.It.Main}}, t = {{.It.Tags}}, n = {{.Note}};</script>",
       R"(<script>var m = {"Name":"main","Weight":9}, )"
       R"(t = [{"Name":"new","Weight":1},{"Name":"sale","Weight":3}], n =  null ;</script>)"},
      {"with", "{{with .It.Main}}{{.Name}}{{end}} {{with .It.Discount}}d{{else}}none{{end}}", "main none"},
      {"functions over fields", "{{money .It.Price}} {{qty .It.Qty}} {{mulq .It.Price .It.Qty | money}}",
       "1 500,00 2,5 3 750,00"},
      {"outer variables inside a range", "{{$it := .It}}{{range .It.Codes}}{{$it.ID}}{{.}} {{$.S}};{{end}}",
       "7A1 текст;7B2 текст;"},
      {"sub-template over a record",
       R"({{define "tag"}}<b>{{.Name}}</b>{{end}}{{range .It.Tags}}{{template "tag" .}}{{end}})",
       "<b>new</b><b>sale</b>"},
      {"slice of a list", "{{slice .It.Codes 1}} {{slice .List 1 2 | len}} {{(index (slice .List 1) 0).ID}}",
       "[B2] 1 8"},
      {"attribute and URL contexts", R"(<a href="/goods?q={{.It.Name}}" title="{{.It.Label}}">)",
       R"(<a href="/goods?q=%d0%a7%d0%b5%d1%85%d0%be%d0%bb%20%3c%d1%81%d0%b8%d0%bd%d0%b8%d0%b9%3e" title="Чехол )"
       R"(&lt;синий&gt; #7">)"},
      {"field of a text", "{{.It.Name.X}}", "can't evaluate field X in type string", true},
      {"arguments to a field", "{{.It.ID 1}}", "ID is not a method but has arguments", true},
      {"arguments to a computed field", "{{.It.Total 1}}", "Total is not a method but has arguments", true},
      {"index out of range", "{{index .It.Tags 5}}", "index out of range: 5", true},
      {"records are not comparable", "{{eq .It.Main .It.Main}}", "non-comparable type map[string]interface {}", true},
      {"a list and a record", "{{eq .It.Tags .It.Main}}", "non-comparable type []interface {}", true},
      {"a record and a text", "{{eq .It.Main .S}}", "incompatible types for comparison", true},
      {"range over a text", "{{range .S}}{{end}}", "range can't iterate over текст", true},
      {"wrong argument to a function", "{{money .It.Rate}}", "money: argument 1: want integer, got float", true},
  });
}

// The page's record over the frame's: a field is looked up in the page first.
struct Top {
  // Also present in Bottom. The page layer's value wins, so the head template prints this one.
  std::string Title = "страница";
  std::string Only = "верх";
  std::vector<Tag> Tags = {{"t", 1}};
};
TPL_FIELDS(Top, Title, Only, Tags)

struct Bottom {
  std::string Title = "рамка";
  std::string Sub = "низ";
  // Empty, so [{{.Tab}}] prints [] and the print of the whole map shows &lt;nil&gt;.
  std::optional<std::string> Tab;
  const Tag* Main = &kMain;
};
TPL_FIELDS(Bottom, Title, Sub, Tab, Main)

TEST(TemplateValues, LookupsFallThroughToTheFrame) {
  // Both layers merged into one tree, with Top's Title kept; the typed layers must read exactly
  // like it.
  const json tree = json::parse(R"({"Title":"страница","Only":"верх","Tags":[{"Name":"t","Weight":1}],
    "Sub":"низ","Tab":null,"Main":{"Name":"main","Weight":9}})");
  auto set = parse({
      {"lib.html", R"({{define "head"}}<title>{{.Title}}</title>[{{.Tab}}]{{with .Main}}{{.Name}}{{end}}{{end}})"},
      {"t.html", R"({{template "head" .}} {{.Only}} {{.Sub}} {{len .}} {{range $k, $v := .}}{{$k}},{{end}} )"
                 R"({{range .Tags}}{{.Name}}{{$.Sub}}{{end}} {{index . "Sub"}} {{.}})"},
  });
  ASSERT_TRUE(set);
  Top top;
  Bottom bottom;
  // top is given first and is the layer looked up first.
  tpl::Layers<Top, Bottom> layers(top, bottom);
  TypedRendered r = bothWays(*set, "t.html", layers.val(), tree);
  ASSERT_TRUE(r.ok) << r.err;
  // Six keys: Title, Only and Tags from Top, plus Sub, Tab and Main from Bottom, with the shared
  // Title counted once. Inside range .Tags, $.Sub still reaches the frame layer.
  EXPECT_EQ(
      r.out,
      "<title>страница</title>[]main верх низ 6 Main,Only,Sub,Tab,Tags,Title, tниз низ "
      "map[Main:map[Name:main Weight:9] Only:верх Sub:низ Tab:&lt;nil&gt; Tags:[map[Name:t Weight:1]] Title:страница]");
}

// An HTML value is the program's own markup: unescaped in HTML text, text anywhere else.
struct Label {
  // Written raw only in HTML text. In an attribute it is escaped, and in a script it becomes a
  // JSON string.
  tpl::HTML Svg{"<svg><rect/></svg>"};
  std::string Plain = "<svg>";
};
TPL_FIELDS(Label, Svg, Plain)

TEST(TemplateValues, TrustedHTMLFieldsAreWrittenAsTheyAre) {
  const ValueCase cases[] = {
      {"in text", "<div>{{.Svg}}</div>", "<div><svg><rect/></svg></div>"},
      {"through a variable", "{{$s := .Svg}}<div>{{$s}}</div>", "<div><svg><rect/></svg></div>"},
      {"in an attribute", R"(<a title="{{.Svg}}">)", R"(<a title="&lt;svg&gt;&lt;rect/&gt;&lt;/svg&gt;">)"},
      {"in a script", "<script>var s = {{.Svg}};</script>",
       R"(<script>var s = "\u003csvg\u003e\u003crect/\u003e\u003c/svg\u003e";</script>)"},
      {"plain text stays escaped", "<div>{{.Plain}}</div>", "<div>&lt;svg&gt;</div>"},
      {"printf makes plain text", R"(<div>{{printf "%s" .Svg}}</div>)",
       "<div>&lt;svg&gt;&lt;rect/&gt;&lt;/svg&gt;</div>"},
  };
  // There is no JSON twin here, so each row is checked against the typed view alone.
  Label label;
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = parse({{"t.html", c.text}});
    ASSERT_TRUE(set);
    TypedRendered r = run(*set, "t.html", tpl::view(label));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

// One parsed node meets records of different types (the set is shared by
// every request, each with its own page): the field it resolved for one
// type must not be used for another.
struct Other {
  int64_t Before = 1;
  // Name is second here but first in Tag, so the same {{.Name}} node must find it at different
  // places in the two records.
  std::string Name = "другой";
};
TPL_FIELDS(Other, Before, Name)

TEST(TemplateValues, OneNodeReadsRecordsOfDifferentTypes) {
  auto set = parse({{"t.html", "{{range .}}{{.Name}};{{end}}"}});
  ASSERT_TRUE(set);
  Tag tag{"тег", 2};
  Other other;
  Item item = sampleItem();
  // tag comes again after item, so the node must find Tag's Name again after meeting two other
  // types.
  std::vector<tpl::Val> mixed = {tpl::view(tag), tpl::view(other), tpl::view(item), tpl::view(tag)};
  const std::string want = "тег;другой;Чехол &lt;синий&gt;;тег;";
  EXPECT_EQ(run(*set, "t.html", tpl::view(mixed)).out, want);

  // Four threads share the one parsed set. Even-numbered threads render tag then other, odd ones
  // the reverse, 2000 times each. Each thread writes only its own got[t], sized before any thread
  // starts. It is cleared before every render, so only the last output is checked after join.
  std::vector<std::thread> threads;
  std::vector<std::string> got(4);
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      std::vector<tpl::Val> mine = t % 2 ? std::vector<tpl::Val>{tpl::view(other), tpl::view(tag)}
                                         : std::vector<tpl::Val>{tpl::view(tag), tpl::view(other)};
      for (int i = 0; i < 2000; ++i) {
        got[t].clear();
        (void)set->execute("t.html", tpl::view(mine), got[t]);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], t % 2 ? "другой;тег;" : "тег;другой;");
}

// A function's result owns what it made; parts of it stay valid as long as
// anything of the page still reads them.
TEST(TemplateValues, FunctionResultsOutliveTheirCall) {
  // $p holds split's list across the range, and each pass prints index, text and byte length, such
  // as 2ccc3. seq 3 gives 0, 1, 2, so index 2 prints 2. The first kktButtons entry reads as a
  // record with Key and Name.
  auto set = parse({{"t.html", R"({{$p := split "a|bb|ccc"}}{{range $i, $v := $p}}{{$i}}{{$v}}{{len $v}} {{end}})"
                                R"({{index (seq 3) 2}} {{range $k, $v := index kktButtons 0}}{{$k}}={{$v}} {{end}})"}});
  ASSERT_TRUE(set);
  // An empty Val: the template reads only function results, never page data.
  TypedRendered r = run(*set, "t.html", tpl::Val());
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "0a1 1bb2 2ccc3 2 Key=status Name=Проверить связь ");
}

// A function made a writer (money, qty) prints what its value would print,
// wherever it stands: printed at once, at the end of a pipeline, in an
// attribute, a URL or a script, as an argument or a variable, and it fails
// with the same error.
TEST(TemplateValues, WritersPrintWhatTheirValuesWould) {
  // The program's map must offer all six of these as writers; the ASSERT stops the test if any has
  // lost that form.
  tpl::FuncMap writers = funcMap();
  const char* written[] = {"money", "qty", "ruDate", "pct2", "condName", "timeOf"};
  for (const char* name : written) ASSERT_TRUE(writers.at(name).writes()) << name;
  // The same functions through their value form only.
  tpl::FuncMap values = writers;
  for (const char* name : written) {
    // Wrapping in a plain lambda keeps the value but drops the writer form. This gives the
    // reference each text is compared against.
    values[name] = [f = writers.at(name)](std::span<const tpl::Val> a) { return f(a); };
    ASSERT_FALSE(values.at(name).writes());
  }
  const char* texts[] = {
      "{{money .It.Price}} {{qty .It.Qty}}",
      "{{.It.Price | money}}",
      R"(<a href="/x?p={{money .It.Price}}" title="{{qty .It.Qty}}">)",
      "<script>var p = {{money .It.Price}};</script>",
      "{{money .It.Price | html}}",
      "{{$m := money .It.Price}}{{$m}}{{len $m}}",
      R"({{if eq (money .It.Price) "1 500,00"}}равно{{end}} {{printf "%s!" (qty .It.Qty)}})",
      "{{range .List}}{{money .Price}};{{end}}",
      "{{money .It.Name}}",
      "{{qty}}",
      "{{money 1 2}}",
      R"({{ruDate "2024-05-31"}} {{pct2 .It.Rate}} {{condName "new"}} {{timeOf "2024-05-31 09:15:00"}})",
      R"(<td title="{{ruDate .It.Name}}">{{$d := ruDate "2024-05-31"}}{{len $d}}{{if eq $d "31.05.2024"}}!{{end}})",
      "{{range .List}}{{pct2 .Rate}};{{end}}",
      "{{ruDate 5}}",
      "{{pct2}}",
      "{{condName .It.ID}}",
  };
  Data d;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Each text is parsed once with each map. Both parses must succeed, and both renders must
    // agree on ok, output and error.
    auto w = tpl::Set::parse({{"t.html", text}}, writers);
    auto v = tpl::Set::parse({{"t.html", text}}, values);
    ASSERT_TRUE(w && v);
    TypedRendered byWriter = run(**w, "t.html", tpl::view(d.page));
    TypedRendered byValue = run(**v, "t.html", tpl::view(d.page));
    EXPECT_EQ(byWriter.ok, byValue.ok) << byWriter.err << " | " << byValue.err;
    EXPECT_EQ(byWriter.out, byValue.out);
    EXPECT_EQ(byWriter.err, byValue.err);
  }
}

// A typed value seen as JSON (what a record stored or sent as JSON becomes):
// a record's fields, a set of flags, and no value as null.
TEST(TemplateValues, TypedValuesSeenAsJSON) {
  tpl::FuncMap funcs = funcMap();
  // Refuses a call with no argument. Otherwise it returns toJson of the first argument, dumped as
  // compact text owned by the result.
  funcs["dump"] = [](std::span<const tpl::Val> a) -> Result<tpl::Val> {
    if (a.empty()) return Error::internal("dump wants a value");
    return tpl::own(tpl::toJson(a[0]).dump());
  };
  auto set = tpl::Set::parse({{"t.html", "{{dump .It.Main}} {{dump .It.Flags}} {{dump .It.Discount}}"}}, funcs);
  ASSERT_TRUE(set) << set.error();
  Data d;
  TypedRendered r = run(**set, "t.html", tpl::view(d.page));
  ASSERT_TRUE(r.ok) << r.err;
  // The quotes come out as &#34; because the dumped text is printed in HTML context. The set dumps
  // as goods_edit before sale.
  EXPECT_EQ(
      r.out,
      R"({&#34;Name&#34;:&#34;main&#34;,&#34;Weight&#34;:9} {&#34;goods_edit&#34;:true,&#34;sale&#34;:true} null)");
}

}  // namespace
