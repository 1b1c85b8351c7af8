#include "import/xlsx/xlsx.h"

#include <zip.h>

#include <pugixml.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace xlsx {

namespace {

// Texts of reading errors, shown on the import's result page.
constexpr const char* kNotWorkbook = "не удалось открыть книгу Excel (.xlsx): ";
constexpr const char* kMissingPart = "в книге нет части «%s»";
constexpr const char* kReadFailed = "не удалось прочитать часть «%s» книги: ";
constexpr const char* kTooBig = "книга слишком велика в распакованном виде (больше %s МБ)";
constexpr const char* kTooManyCells = "в листе «%s» слишком много ячеек (больше %s)";
constexpr const char* kBadXML = "часть «%s» книги — испорченный XML: ";
constexpr const char* kDoctype = "часть «%s» книги объявляет тип документа (DOCTYPE), такие книги не читаются";
constexpr const char* kNoSheet = "в книге нет листа «%s»";
constexpr const char* kBadString = "ячейка листа «%s» ссылается на несуществующую строку";
constexpr const char* kBadRef = "неверный адрес ячейки или строки «%s» в листе «%s»";

constexpr uint64_t kMaxRows = 1'048'576;
constexpr uint64_t kMaxColumns = 16'384;

std::string fillText(std::string_view format, std::string_view a, std::string_view b = {}) {
  std::string out(format);
  if (size_t at = out.find("%s"); at != std::string::npos) {
    out.replace(at, 2, a);
    if (size_t at2 = out.find("%s", at + a.size()); at2 != std::string::npos) out.replace(at2, 2, b);
  }
  return out;
}

// The name without its namespace prefix: "x:row" is "row".
std::string_view local(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_node c : n.children())
    if (c.type() == pugi::node_element && local(c.name()) == name) return c;
  return {};
}

// An attribute by its local name ("r:id" is found as "id" only when asked
// with the prefix stripped and `prefixed` set).
const char* attr(pugi::xml_node n, std::string_view name, bool prefixed = false) {
  for (pugi::xml_attribute a : n.attributes()) {
    std::string_view an(a.name());
    bool hasPrefix = an.find(':') != std::string_view::npos;
    if (hasPrefix == prefixed && local(a.name()) == name) return a.value();
  }
  return nullptr;
}

// The open zip of the file's bytes and what the parts read so far unpacked.
class Archive {
 public:
  Archive(const std::string& bytes, uint64_t budget) : budget_(budget) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (src) {
      zip_ = zip_open_from_source(src, ZIP_RDONLY, &err);
      if (!zip_) zip_source_free(src);
    }
    if (!zip_) error_ = kNotWorkbook + std::string(zip_error_strerror(&err));
    zip_error_fini(&err);
  }
  ~Archive() {
    if (zip_) zip_discard(zip_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const std::string& error() const { return error_; }
  bool has(const std::string& name) const { return zip_ && locate(name) >= 0; }

  // The part unpacked; it counts against the budget by what it really
  // holds, not by the size its header claims.
  Result<std::string> read(const std::string& name) {
    zip_int64_t index = locate(name);
    if (index < 0) return Error::invalid(fillText(kMissingPart, name));
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
    if (!f) return Error::invalid(fillText(kReadFailed, name) + zip_strerror(zip_));
    std::string out;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE) && st.size <= budget_)
      out.reserve(static_cast<size_t>(st.size));
    char buf[64 * 1024];
    for (;;) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        std::string why = zip_error_strerror(zip_file_get_error(f));
        zip_fclose(f);
        return Error::invalid(fillText(kReadFailed, name) + why);
      }
      if (n == 0) break;
      if (static_cast<uint64_t>(n) > budget_) {
        zip_fclose(f);
        return Error::invalid(tooBig_);
      }
      budget_ -= static_cast<uint64_t>(n);
      out.append(buf, static_cast<size_t>(n));
    }
    if (zip_fclose(f) != 0) return Error::invalid(fillText(kReadFailed, name) + zip_strerror(zip_));
    return out;
  }

  void setTooBig(std::string text) { tooBig_ = std::move(text); }

 private:
  zip_int64_t locate(const std::string& name) const {
    zip_int64_t i = zip_name_locate(zip_, name.c_str(), 0);
    return i >= 0 ? i : zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
  }
  zip_t* zip_ = nullptr;
  uint64_t budget_;
  std::string error_;
  std::string tooBig_;
};

Status parseXML(pugi::xml_document& doc, std::string& text, const std::string& part) {
  pugi::xml_parse_result r = doc.load_buffer_inplace(
      text.data(), text.size(), pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single);
  if (!r) return Error::invalid(fillText(kBadXML, part) + r.description());
  // Entities declared in a document type could expand without bound or
  // reach outside; a workbook never needs one.
  for (pugi::xml_node n : doc.children())
    if (n.type() == pugi::node_doctype) return Error::invalid(fillText(kDoctype, part));
  return {};
}

// "xl/workbook.xml" and "worksheets/sheet1.xml" give "xl/worksheets/sheet1.xml";
// a target beginning with "/" is from the root.
std::string resolve(const std::string& from, std::string_view target) {
  std::string path;
  if (!target.empty() && target[0] == '/') {
    path = std::string(target.substr(1));
  } else {
    size_t slash = from.rfind('/');
    path = (slash == std::string::npos ? std::string() : from.substr(0, slash + 1)) +
           std::string(target);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The relationships of a part: id → resolved target, and type → the first
// target of that type (by the type's last path segment).
struct Rels {
  std::map<std::string, std::string> byID;
  std::map<std::string, std::string> byType;
};

Result<Rels> readRels(Archive& zip, const std::string& part) {
  Rels rels;
  size_t slash = part.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
  std::string name = dir + "_rels/" + part.substr(slash == std::string::npos ? 0 : slash + 1) + ".rels";
  if (!zip.has(name)) return rels;
  std::string text = TRY(zip.read(name));
  pugi::xml_document doc;
  TRY(parseXML(doc, text, name));
  for (pugi::xml_node r : child(doc, "Relationships").children()) {
    if (r.type() != pugi::node_element || local(r.name()) != "Relationship") continue;
    const char* id = attr(r, "Id");
    const char* type = attr(r, "Type");
    const char* target = attr(r, "Target");
    if (!target) continue;
    const char* mode = attr(r, "TargetMode");
    if (mode && std::string_view(mode) == "External") continue;
    std::string path = resolve(part, target);
    if (id) rels.byID.emplace(id, path);
    if (type) {
      std::string_view t(type);
      size_t s = t.rfind('/');
      rels.byType.emplace(std::string(s == std::string_view::npos ? t : t.substr(s + 1)), path);
    }
  }
  return rels;
}

// The text of a string item (<si> or <is>): its own <t>, or the <t> of its
// runs; phonetic readings (<rPh>) are left out.
std::string itemText(pugi::xml_node item) {
  std::string out;
  for (pugi::xml_node c : item.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view n = local(c.name());
    if (n == "t") {
      out += c.text().get();
    } else if (n == "r") {
      for (pugi::xml_node t : c.children())
        if (t.type() == pugi::node_element && local(t.name()) == "t") out += t.text().get();
    }
  }
  return out;
}

// "BC12" → column 55 (1-based) and row 12; false for anything else.
bool parseRef(std::string_view ref, uint64_t& col, uint64_t& row) {
  size_t i = 0;
  col = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    col = col * 26 + static_cast<uint64_t>((ref[i] | 0x20) - 'a' + 1);
    if (col > kMaxColumns) return false;
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  row = 0;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    row = row * 10 + static_cast<uint64_t>(ref[i] - '0');
    if (row > kMaxRows) return false;
  }
  return row > 0;
}

bool parseNumber(const char* text, uint64_t max, uint64_t& out) {
  std::string_view s(text ? text : "");
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
    if (out > max) return false;
  }
  return true;
}

}  // namespace

struct Workbook::Data {
  std::string bytes;
  Limits limits;
  std::vector<std::string> parts;  // of each sheet, in the order of names_
  std::string sharedStrings;       // the part, or empty when there is none
};

Result<Workbook> Workbook::open(std::string bytes, Limits limits) {
  auto data = std::make_shared<Data>();
  data->bytes = std::move(bytes);
  data->limits = limits;
  Archive zip(data->bytes, limits.maxBytes);
  if (!zip.error().empty()) return Error::invalid(zip.error());
  zip.setTooBig(fillText(kTooBig, std::to_string(limits.maxBytes >> 20)));

  Rels root = TRY(readRels(zip, ""));
  std::string book = "xl/workbook.xml";
  if (auto it = root.byType.find("officeDocument"); it != root.byType.end()) book = it->second;
  std::string text = TRY(zip.read(book));
  pugi::xml_document doc;
  TRY(parseXML(doc, text, book));
  Rels rels = TRY(readRels(zip, book));
  if (auto it = rels.byType.find("sharedStrings"); it != rels.byType.end()) {
    data->sharedStrings = it->second;
  } else if (zip.has("xl/sharedStrings.xml")) {
    data->sharedStrings = "xl/sharedStrings.xml";
  }

  Workbook wb;
  for (pugi::xml_node s : child(child(doc, "workbook"), "sheets").children()) {
    if (s.type() != pugi::node_element || local(s.name()) != "sheet") continue;
    const char* name = attr(s, "name");
    const char* id = attr(s, "id", true);
    std::string part;
    if (id) {
      if (auto it = rels.byID.find(id); it != rels.byID.end()) part = it->second;
    }
    wb.names_.push_back(name ? name : "");
    data->parts.push_back(part);
  }
  wb.data_ = std::move(data);
  return wb;
}

Result<std::vector<Row>> Workbook::rows(std::string_view sheet) const {
  const Data& d = *data_;
  auto which = std::find(names_.begin(), names_.end(), sheet);
  if (which == names_.end()) return Error::invalid(fillText(kNoSheet, sheet));
  const std::string& part = d.parts[static_cast<size_t>(which - names_.begin())];
  if (part.empty()) return Error::invalid(fillText(kMissingPart, sheet));
  std::string sheetName(sheet);

  Archive zip(d.bytes, d.limits.maxBytes);
  if (!zip.error().empty()) return Error::invalid(zip.error());
  zip.setTooBig(fillText(kTooBig, std::to_string(d.limits.maxBytes >> 20)));
  std::string tooMany = fillText(kTooManyCells, sheetName, std::to_string(d.limits.maxCells));

  std::vector<std::string> strings;
  if (!d.sharedStrings.empty()) {
    std::string text = TRY(zip.read(d.sharedStrings));
    pugi::xml_document doc;
    TRY(parseXML(doc, text, d.sharedStrings));
    for (pugi::xml_node si : child(doc, "sst").children()) {
      if (si.type() != pugi::node_element || local(si.name()) != "si") continue;
      if (strings.size() >= d.limits.maxCells) return Error::invalid(tooMany);
      strings.push_back(itemText(si));
    }
  }

  std::string text = TRY(zip.read(part));
  pugi::xml_document doc;
  TRY(parseXML(doc, text, part));
  std::vector<Row> rows;
  uint64_t cells = 0;
  uint64_t rowNumber = 0;
  for (pugi::xml_node r : child(child(doc, "worksheet"), "sheetData").children()) {
    if (r.type() != pugi::node_element || local(r.name()) != "row") continue;
    const char* rAttr = attr(r, "r");
    if (rAttr) {
      if (!parseNumber(rAttr, kMaxRows, rowNumber) || rowNumber == 0)
        return Error::invalid(fillText(kBadRef, rAttr, sheetName));
    } else if (++rowNumber > kMaxRows) {
      return Error::invalid(fillText(kBadRef, std::to_string(rowNumber), sheetName));
    }
    if (rows.size() < rowNumber) {
      cells += rowNumber - rows.size();
      if (cells > d.limits.maxCells) return Error::invalid(tooMany);
      rows.resize(static_cast<size_t>(rowNumber));
    }
    Row& row = rows[static_cast<size_t>(rowNumber - 1)];
    uint64_t col = 0;
    for (pugi::xml_node c : r.children()) {
      if (c.type() != pugi::node_element || local(c.name()) != "c") continue;
      if (const char* ref = attr(c, "r")) {
        uint64_t refRow = 0;
        if (!parseRef(ref, col, refRow)) return Error::invalid(fillText(kBadRef, ref, sheetName));
      } else if (++col > kMaxColumns) {
        return Error::invalid(fillText(kBadRef, std::to_string(col), sheetName));
      }
      std::string value;
      std::string_view type(attr(c, "t") ? attr(c, "t") : "");
      if (type == "inlineStr") {
        value = itemText(child(c, "is"));
      } else if (type == "s") {
        uint64_t index = 0;
        if (!parseNumber(child(c, "v").text().get(), strings.size(), index) ||
            index >= strings.size())
          return Error::invalid(fillText(kBadString, sheetName));
        value = strings[static_cast<size_t>(index)];
      } else {
        value = child(c, "v").text().get();
      }
      if (row.size() < col) {
        cells += col - row.size();
        if (cells > d.limits.maxCells) return Error::invalid(tooMany);
        row.resize(static_cast<size_t>(col));
      }
      row[static_cast<size_t>(col - 1)] = std::move(value);
    }
  }
  return rows;
}

}  // namespace xlsx
