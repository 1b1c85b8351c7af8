// libFuzzer target of the typed values: the input is a template, a NUL byte
// and a JSON document. The document fills typed records (what of it fits),
// and the template is rendered over the records (the page's over the
// frame's, as pages are) and over the JSON tree the records' to_json makes.
// Both must give the same bytes or the same error, and neither may crash;
// so must the records through a set whose "upper" is a writer, and sent in
// parts as they render.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tpl/template.h"
#include "template_input.h"

namespace {

using json = nlohmann::json;

struct Row {
  int64_t ID = 0;
  std::string Name;
  double Price = 0;
  bool On = false;
  std::optional<int64_t> Opt;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> M;
  std::vector<Row> Kids;

  int64_t Half() const { return ID / 2; }
  std::string Upper() const {
    std::string s = Name;
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  }
};
TPL_FIELDS(Row, ID, Name, Price, On, Opt, Tags, M, Kids, Half, Upper)

struct Page {
  std::vector<Row> Rows;
  Row Top;
  std::string Title;
  std::set<std::string, std::less<>> Perms;
  std::optional<std::string> Note;
  std::vector<int64_t> Numbers;
};
TPL_FIELDS(Page, Rows, Top, Title, Perms, Note, Numbers)

struct Frame {
  std::string Title = "рамка";
  std::string Path = "/goods";
  const Row* User = nullptr;
};
TPL_FIELDS(Frame, Title, Path, User)

// ---- the records from whatever JSON came in --------------------------------

int64_t intOf(const json& j) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) return static_cast<int64_t>(j.get<uint64_t>() & 0x7fffffffffffffffULL);
  return 0;
}

Row readRow(const json& j, int depth) {
  Row r;
  if (!j.is_object()) return r;
  for (const auto& [k, v] : j.items()) {
    if (k == "ID") r.ID = intOf(v);
    else if (k == "Name" && v.is_string()) r.Name = v.get<std::string>();
    else if (k == "Price" && v.is_number()) r.Price = v.get<double>();
    else if (k == "On" && v.is_boolean()) r.On = v.get<bool>();
    else if (k == "Opt" && v.is_number()) r.Opt = intOf(v);
    else if (k == "Tags" && v.is_array()) {
      for (const auto& t : v)
        if (t.is_string()) r.Tags.push_back(t.get<std::string>());
    } else if (k == "M" && v.is_object()) {
      for (const auto& [mk, mv] : v.items()) r.M[mk] = intOf(mv);
    } else if (k == "Kids" && v.is_array() && depth < 3) {
      for (const auto& kid : v) r.Kids.push_back(readRow(kid, depth + 1));
    }
  }
  return r;
}

Page readPage(const json& j) {
  Page p;
  if (!j.is_object()) return p;
  for (const auto& [k, v] : j.items()) {
    if (k == "Rows" && v.is_array()) {
      for (const auto& r : v) p.Rows.push_back(readRow(r, 0));
    } else if (k == "Top") {
      p.Top = readRow(v, 0);
    } else if (k == "Title" && v.is_string()) {
      p.Title = v.get<std::string>();
    } else if (k == "Perms" && v.is_array()) {
      for (const auto& s : v)
        if (s.is_string()) p.Perms.insert(s.get<std::string>());
    } else if (k == "Note" && v.is_string()) {
      p.Note = v.get<std::string>();
    } else if (k == "Numbers" && v.is_array()) {
      for (const auto& n : v) p.Numbers.push_back(intOf(n));
    }
  }
  return p;
}

// ---- the JSON tree a handler's to_json would make, written by hand --------

json rowJson(const Row& r) {
  json kids = json::array();
  for (const Row& k : r.Kids) kids.push_back(rowJson(k));
  json m = json::object();
  for (const auto& [k, v] : r.M) m[k] = v;
  return {{"ID", r.ID},     {"Name", r.Name}, {"Price", r.Price},   {"On", r.On},
          {"Opt", r.Opt ? json(*r.Opt) : json(nullptr)},            {"Tags", r.Tags},
          {"M", m},         {"Kids", kids},   {"Half", r.Half()},   {"Upper", r.Upper()}};
}

json pageJson(const Page& p, const Frame& f) {
  json rows = json::array();
  for (const Row& r : p.Rows) rows.push_back(rowJson(r));
  json perms = json::object();
  for (const auto& s : p.Perms) perms[s] = true;
  // The frame's keys first: the page's own win.
  json out = {{"Title", f.Title}, {"Path", f.Path}, {"User", f.User ? rowJson(*f.User) : json(nullptr)}};
  out["Rows"] = rows;
  out["Top"] = rowJson(p.Top);
  out["Title"] = p.Title;
  out["Perms"] = perms;
  out["Note"] = p.Note ? json(*p.Note) : json(nullptr);
  out["Numbers"] = p.Numbers;
  return out;
}

// The same functions with "upper" made a writer: a page prints what its
// value would have printed, and fails alike.
tpl::FuncMap writerFuncs() {
  tpl::FuncMap f = fuzzing::pageFuncs();
  f["upper"] = tpl::Func::writer([](std::span<const tpl::Val> a, std::string& out) -> Status {
    if (a.empty() || a[0].kind() != tpl::Val::Kind::Text) return Error::internal("upper wants a string");
    for (char c : a[0].str()) out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return {};
  });
  return f;
}

void mustEqual(bool same) {
  if (!same) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzzing::readInput(data, size);
  if (!input) return 0;
  const json& doc = input->doc;
  static const tpl::FuncMap funcs = fuzzing::pageFuncs();
  auto set = fuzzing::parseSet(input->text, funcs);
  if (!set) return 0;

  const Page page = readPage(doc);
  Frame frame;
  const Row user = readRow(doc.contains("User") ? doc["User"] : json(), 0);
  if (doc.contains("User")) frame.User = &user;
  const json tree = pageJson(page, frame);

  tpl::Layers<Page, Frame> typed(page, frame);
  std::string a, b;
  Status sa = (*set)->execute("page.html", typed.val(), a);
  Status sb = (*set)->execute("page.html", tree, b);
  mustEqual(sa.ok() == sb.ok());
  mustEqual(a == b);
  mustEqual(sa.error() == sb.error());

  static const tpl::FuncMap writers = writerFuncs();
  auto written = fuzzing::parseSet(input->text, writers);
  mustEqual(static_cast<bool>(written));
  std::string c;
  Status sc = (*written)->execute("page.html", typed.val(), c);
  mustEqual(sa.ok() == sc.ok());
  mustEqual(a == c);
  mustEqual(sa.error() == sc.error());

  // Sent as it renders, in parts of a size the input picks: the parts and
  // what is left join to the same bytes, with the same error.
  std::string parts, rest;
  tpl::Stream stream{1 + size % 61, [&](std::string_view part) {
                             parts += part;
                             return true;
                           }};
  Status sd = (*set)->stream("page.html", typed.val(), rest, stream);
  mustEqual(sa.ok() == sd.ok());
  mustEqual(a == parts + rest);
  mustEqual(sa.error() == sd.error());
  return 0;
}
