#include "import/xlsx/xlsx.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <zip.h>

#include <pugixml.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/fill_format.h"
#include "core/utf8.h"

namespace xlsx {

namespace {

// Texts of reading errors, shown on the import's result page.
constexpr const char* kNotWorkbook = "не удалось открыть книгу Excel (.xlsx): ";
constexpr const char* kMissingPart = "в книге нет части «%s»";
constexpr const char* kReadFailed = "не удалось прочитать часть «%s» книги: ";
constexpr const char* kTooBig = "книга слишком велика в распакованном виде (больше %s МБ)";
constexpr const char* kPartTooBig = "часть «%s» книги слишком велика (больше %s МБ)";
constexpr const char* kTooManyCells = "в листе «%s» слишком много ячеек (больше %s)";
constexpr const char* kTooManyRows = "в листе «%s» слишком много строк (больше %s)";
constexpr const char* kTooMuchData = "в листе «%s» слишком много данных (больше %s МБ в памяти)";
constexpr const char* kTooLongText = "в листе «%s» слишком длинный текст ячейки (больше %s КБ)";
constexpr const char* kBadXML = "часть «%s» книги — испорченный XML: ";
constexpr const char* kDoctype = "часть «%s» книги объявляет тип документа (DOCTYPE), такие книги не читаются";
constexpr const char* kNoSheet = "в книге нет листа «%s»";
constexpr const char* kBadString = "ячейка листа «%s» ссылается на несуществующую строку";
constexpr const char* kBadRef = "неверный адрес ячейки или строки «%s» в листе «%s»";
constexpr const char* kNoParser = "не удалось начать разбор XML";
constexpr const char* kBadEncoding = "the text breaks its declared encoding";

constexpr uint64_t kMaxRows = 1'048'576;
constexpr uint64_t kMaxColumns = 16'384;
// The list of sheets and the relationships are read whole, as a tree; real
// ones are a few kilobytes.
constexpr uint64_t kMaxSmallPart = uint64_t{2} << 20;
// Unpacked bytes handed to the parser at a time.
constexpr size_t kPiece = 64 * 1024;

std::string mebibytes(uint64_t bytes) { return std::to_string(bytes >> 20); }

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

// ---- the big parts, read as a stream ----

// Takes a part's XML as the parser reads it. A receiver that finds the part
// past a limit sets `failed`, and the reading stops there.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // `attrs` holds `count` attributes of five pointers each: local name,
  // prefix, namespace, value, end of the value.
  virtual void start(std::string_view name, const xmlChar** attrs, int count) = 0;
  virtual void end() = 0;
  virtual void text(const char* s, size_t n) = 0;

  std::string failed;
};

// The value of an attribute without prefix, by its local name.
std::optional<std::string_view> attrValue(const xmlChar** attrs, int count, std::string_view name) {
  for (int i = 0; i < count; ++i) {
    const xmlChar** a = attrs + 5 * i;
    if (a[1] == nullptr && std::string_view(reinterpret_cast<const char*>(a[0])) == name)
      return std::string_view(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]));
  }
  return std::nullopt;
}

// What the parser's callbacks share.
struct Parse {
  Receiver* to = nullptr;
  xmlParserCtxtPtr ctxt = nullptr;
  bool doctype = false;
  std::string fatal;  // the parser's first fatal error
};

std::string_view chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

void onStart(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*, int, const xmlChar**,
             int count, int, const xmlChar** attrs) {
  auto* p = static_cast<Parse*>(ctx);
  p->to->start(chars(name), attrs, count);
  if (!p->to->failed.empty()) xmlStopParser(p->ctxt);
}

void onEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* p = static_cast<Parse*>(ctx);
  p->to->end();
  if (!p->to->failed.empty()) xmlStopParser(p->ctxt);
}

void onText(void* ctx, const xmlChar* s, int n) {
  auto* p = static_cast<Parse*>(ctx);
  p->to->text(reinterpret_cast<const char*>(s), static_cast<size_t>(n));
  if (!p->to->failed.empty()) xmlStopParser(p->ctxt);
}

// Entities declared in a document type could expand without bound or reach
// outside; a workbook never needs one. The parser calls this before it
// reads a single declaration.
void onDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* p = static_cast<Parse*>(ctx);
  p->doctype = true;
  xmlStopParser(p->ctxt);
}

// Some failures (a part that breaks its declared encoding) the parser also
// reports through its generic handler, which writes to standard error. The
// handler is the calling thread's own; it is silenced while this thread
// parses a part, since the structured error already says what failed.
class QuietGenericErrors {
 public:
  QuietGenericErrors() : saved_(xmlGenericError), savedContext_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(nullptr, ignore);
  }
  ~QuietGenericErrors() { xmlSetGenericErrorFunc(savedContext_, saved_); }
  QuietGenericErrors(const QuietGenericErrors&) = delete;
  QuietGenericErrors& operator=(const QuietGenericErrors&) = delete;

 private:
  static void ignore(void*, const char*, ...) {}
  xmlGenericErrorFunc saved_;
  void* savedContext_;
};

void onError(void* ctx, xmlErrorPtr e) {
  auto* p = static_cast<Parse*>(ctx);
  if (!e || e->level != XML_ERR_FATAL || !p->fatal.empty()) return;
  // What the parser reports for a part that ends inside an element.
  if (e->code == XML_ERR_DOCUMENT_END) {
    p->fatal = "Premature end of data";
    return;
  }
  std::string_view m = e->message ? e->message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.remove_suffix(1);
  p->fatal = m.empty() ? "?" : std::string(m);
}

// Whether the part is UTF-8, the encoding a workbook writes: no byte order
// mark of UTF-16 or UTF-32, no declaration of another encoding. Only then
// is it repaired before parsing; the parser decodes the others itself.
bool isUTF8Part(std::string_view head) {
  if (head.size() >= 2 && (head[0] == '\0' || head[1] == '\0')) return false;
  if (head.starts_with("\xFE\xFF") || head.starts_with("\xFF\xFE")) return false;
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  if (!head.starts_with("<?xml")) return true;
  std::string_view decl = head.substr(0, head.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return true;
  size_t open = decl.find_first_of("\"'", at);
  if (open == std::string_view::npos) return true;
  size_t close = decl.find(decl[open], open + 1);
  if (close == std::string_view::npos) return true;
  std::string name(decl.substr(open + 1, close - open - 1));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return name == "utf-8" || name == "utf8";
}

// A piece of a UTF-8 part as the parser is to see it: a sequence that is no
// UTF-8 becomes U+FFFD, as does a control character XML does not allow, so
// that a stray byte in a cell is a replaced character, not a broken
// workbook. A sequence cut at the piece's end waits for the next piece.
class Repair {
 public:
  std::string_view piece(std::string_view in, bool last) {
    joined_.assign(carry_);
    joined_.append(in);
    out_.clear();
    size_t keep = appendValidUTF8(joined_, out_, !last);
    carry_.assign(joined_, joined_.size() - keep, keep);
    if (std::any_of(out_.begin(), out_.end(), forbidden)) {
      joined_.clear();
      for (char c : out_) {
        if (forbidden(c)) {
          joined_ += "\xEF\xBF\xBD";
        } else {
          joined_ += c;
        }
      }
      out_.swap(joined_);
    }
    return out_;
  }

 private:
  static bool forbidden(char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
  }
  std::string carry_, joined_, out_;
};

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
    tooBig_ = fillFormat(kTooBig, {mebibytes(budget)});
  }
  ~Archive() {
    if (zip_) zip_discard(zip_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const std::string& error() const { return error_; }
  bool has(const std::string& name) const { return zip_ && locate(name) >= 0; }

  // A small part unpacked whole; it counts against the budget by what it
  // really holds, not by the size its header claims.
  Result<std::string> read(const std::string& name) {
    std::string out;
    TRY(unpack(name, [&](std::string_view piece) -> Status {
      if (out.size() + piece.size() > kMaxSmallPart)
        return Error::invalid(fillFormat(kPartTooBig, {name, mebibytes(kMaxSmallPart)}));
      out.append(piece);
      return {};
    }));
    return out;
  }

  // A big part through the parser, piece by piece as it is unpacked: what
  // is held at any time is one piece and whatever the receiver keeps.
  Status stream(const std::string& name, Receiver& to) {
    Parse p;
    p.to = &to;
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = onStart;
    sax.endElementNs = onEnd;
    sax.characters = onText;
    sax.ignorableWhitespace = onText;
    sax.cdataBlock = onText;
    sax.internalSubset = onDoctype;
    sax.serror = onError;
    // Without XML_PARSE_HUGE the parser keeps its own bounds on a single
    // name, attribute or comment, so no token can grow without end.
    QuietGenericErrors quiet;
    p.ctxt = xmlCreatePushParserCtxt(&sax, &p, nullptr, 0, nullptr);
    if (!p.ctxt) return Error::internal(kNoParser);
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> owned(p.ctxt, xmlFreeParserCtxt);
    xmlCtxtUseOptions(p.ctxt, XML_PARSE_NONET);

    auto outcome = [&](int rc, bool last) -> Status {
      if (!to.failed.empty()) return Error::invalid(to.failed);
      if (p.doctype) return Error::invalid(fillFormat(kDoctype, {name}));
      if (!p.ctxt->wellFormed)
        return Error::invalid(fillFormat(kBadXML, {name}) + (p.fatal.empty() ? "?" : p.fatal));
      // A part that breaks its declared encoding stops the parser without
      // an error of its own: only the answer of the call, or a stop before
      // the part's end, tells.
      if (rc < 0 || rc == XML_ERR_INVALID_ENCODING || (!last && p.ctxt->instate == XML_PARSER_EOF))
        return Error::invalid(fillFormat(kBadXML, {name}) + kBadEncoding);
      return {};
    };
    std::optional<bool> utf8;
    Repair repair;
    auto feed = [&](std::string_view piece, bool last) -> Status {
      if (!utf8) utf8 = isUTF8Part(piece);
      if (*utf8) piece = repair.piece(piece, last);
      int rc = xmlParseChunk(p.ctxt, piece.data(), static_cast<int>(piece.size()), last ? 1 : 0);
      return outcome(rc, last);
    };
    TRY(unpack(name, [&](std::string_view piece) { return feed(piece, false); }));
    return feed({}, true);
  }

 private:
  zip_int64_t locate(const std::string& name) const {
    zip_int64_t i = zip_name_locate(zip_, name.c_str(), 0);
    return i >= 0 ? i : zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
  }

  // Unpacks the part piece by piece, each counted against the budget.
  template <class Take>
  Status unpack(const std::string& name, Take take) {
    zip_int64_t index = locate(name);
    if (index < 0) return Error::invalid(fillFormat(kMissingPart, {name}));
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
    if (!f) return Error::invalid(fillFormat(kReadFailed, {name}) + zip_strerror(zip_));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> open(f, zip_fclose);
    auto buf = std::make_unique<char[]>(kPiece);
    for (;;) {
      zip_int64_t n = zip_fread(f, buf.get(), kPiece);
      if (n < 0)
        return Error::invalid(fillFormat(kReadFailed, {name}) + zip_error_strerror(zip_file_get_error(f)));
      if (n == 0) break;
      if (static_cast<uint64_t>(n) > budget_) return Error::invalid(tooBig_);
      budget_ -= static_cast<uint64_t>(n);
      TRY(take(std::string_view(buf.get(), static_cast<size_t>(n))));
    }
    if (zip_fclose(open.release()) != 0)
      return Error::invalid(fillFormat(kReadFailed, {name}) + zip_strerror(zip_));
    return {};
  }

  zip_t* zip_ = nullptr;
  uint64_t budget_;
  std::string error_;
  std::string tooBig_;
};

Status parseXML(pugi::xml_document& doc, std::string& text, const std::string& part) {
  pugi::xml_parse_result r = doc.load_buffer_inplace(
      text.data(), text.size(), pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single);
  if (!r) return Error::invalid(fillFormat(kBadXML, {part}) + r.description());
  // Entities declared in a document type could expand without bound or
  // reach outside; a workbook never needs one.
  for (pugi::xml_node n : doc.children())
    if (n.type() == pugi::node_doctype) return Error::invalid(fillFormat(kDoctype, {part}));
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

bool parseNumber(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
    if (out > max) return false;
  }
  return true;
}

// Heap bytes of a text beyond the string itself.
size_t heapOf(const std::string& s) {
  static const size_t inPlace = std::string().capacity();
  return s.capacity() > inPlace ? s.capacity() + 1 : 0;
}

// How much more a text holds once `more` bytes are appended: a string
// doubles when it grows, so a text is refused before that step, not after
// it (while growing, the old and the new buffer are both held).
size_t growthOf(const std::string& s, size_t more) {
  size_t need = s.size() + more;
  return need <= s.capacity() ? 0 : std::max(need, 2 * s.capacity()) - s.capacity();
}

// The shared strings: the text of every item (<si>) one after another and
// where each ends. An item's text is its own <t>, or the <t> of its runs;
// phonetic readings (<rPh>) are left out.
class SharedStrings final : public Receiver {
 public:
  SharedStrings(const Limits& limits, std::string tooMany, std::string tooMuch, std::string tooLong)
      : limits_(limits), tooMany_(std::move(tooMany)), tooMuch_(std::move(tooMuch)), tooLong_(std::move(tooLong)) {}

  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  uint64_t held() const { return text_.capacity() + ends_.capacity() * sizeof(size_t); }

  void start(std::string_view name, const xmlChar**, int) override {
    ++depth_;
    if (depth_ == 1) {
      inTable_ = name == "sst";
    } else if (depth_ == 2) {
      inItem_ = inTable_ && name == "si";
      if (inItem_ && ends_.size() >= limits_.maxCells) failed = tooMany_;
    } else if (inItem_ && depth_ == 3) {
      if (name == "t") textDepth_ = 3;
      inRun_ = name == "r";
    } else if (inRun_ && depth_ == 4 && name == "t") {
      textDepth_ = 4;
    }
  }

  void end() override {
    if (depth_ == textDepth_) textDepth_ = 0;
    if (depth_ == 3) inRun_ = false;
    if (depth_ == 2 && inItem_) {
      ends_.push_back(text_.size());
      inItem_ = false;
      if (held() > limits_.maxHeld) failed = tooMuch_;
    }
    --depth_;
  }

  void text(const char* s, size_t n) override {
    if (depth_ != textDepth_ || !failed.empty()) return;
    size_t itemStart = ends_.empty() ? 0 : ends_.back();
    if (text_.size() - itemStart + n > limits_.maxText) {
      failed = tooLong_;
    } else if (held() + growthOf(text_, n) > limits_.maxHeld) {
      failed = tooMuch_;
    } else {
      text_.append(s, n);
    }
  }

 private:
  const Limits& limits_;
  std::string tooMany_, tooMuch_, tooLong_;
  std::string text_;
  std::vector<size_t> ends_;
  int depth_ = 0;
  int textDepth_ = 0;  // of the <t> whose text is being read; 0: none
  bool inTable_ = false, inItem_ = false, inRun_ = false;
};

// The rows of a sheet: <worksheet>, its first <sheetData>, its <row>s and
// their <c>s, each cell's first <v> or first inline string <is>. The limits
// hold for what the sheet says (its rows and cells, gaps included) and for
// what it makes the reading hold (texts and all).
class SheetRows final : public Receiver {
 public:
  SheetRows(const Limits& limits, const SharedStrings& strings, std::string sheet)
      : limits_(limits), strings_(strings), sheet_(std::move(sheet)) {}

  std::vector<Row> take() { return std::move(rows_); }

  void start(std::string_view name, const xmlChar** attrs, int count) override {
    if (!failed.empty()) return;
    ++depth_;
    switch (depth_) {
      case 1:
        inSheet_ = name == "worksheet";
        break;
      case 2:
        inData_ = inSheet_ && !dataSeen_ && name == "sheetData";
        dataSeen_ = dataSeen_ || inData_;
        break;
      case 3:
        inRow_ = inData_ && name == "row";
        if (inRow_) beginRow(attrValue(attrs, count, "r"));
        break;
      case 4:
        inCell_ = inRow_ && name == "c";
        if (inCell_) beginCell(attrs, count);
        break;
      case 5:
        if (!inCell_) break;
        if (name == "v" && !valueSeen_) {
          valueSeen_ = true;
          textDepth_ = 5;
          into_ = &value_;
        } else if (name == "is" && !inlineSeen_) {
          inlineSeen_ = true;
          inInline_ = true;
        }
        break;
      case 6:
        if (!inInline_) break;
        if (name == "t") {
          textDepth_ = 6;
          into_ = &inline_;
        }
        inRun_ = name == "r";
        break;
      case 7:
        if (inRun_ && name == "t") {
          textDepth_ = 7;
          into_ = &inline_;
        }
        break;
    }
  }

  void end() override {
    if (!failed.empty()) return;
    if (depth_ == textDepth_) textDepth_ = 0;
    switch (depth_) {
      case 6:
        inRun_ = false;
        break;
      case 5:
        inInline_ = false;
        break;
      case 4:
        if (inCell_) endCell();
        inCell_ = false;
        break;
      case 3:
        if (inRow_) endRow();
        inRow_ = false;
        break;
      case 2:
        inData_ = false;
        break;
      case 1:
        inSheet_ = false;
        break;
    }
    --depth_;
  }

  void text(const char* s, size_t n) override {
    if (!failed.empty() || depth_ != textDepth_) return;
    if (into_->size() + n > limits_.maxText) return fail(kTooLongText, std::to_string(limits_.maxText >> 10));
    if (held() + growthOf(*into_, n) > limits_.maxHeld) return fail(kTooMuchData, mebibytes(limits_.maxHeld));
    into_->append(s, n);
  }

 private:
  enum class Type { Plain, Shared, Inline };

  void fail(const char* format, std::string_view a) { failed = fillFormat(format, {sheet_, a}); }
  void badRef(std::string_view ref) { failed = fillFormat(kBadRef, {ref, sheet_}); }
  bool tooManyCells() {
    if (cells_ <= limits_.maxCells) return false;
    fail(kTooManyCells, std::to_string(limits_.maxCells));
    return true;
  }

  // Everything the reading holds now, the shared strings included.
  uint64_t held() const {
    return rowsHeld_ + rows_.capacity() * sizeof(Row) + row_.capacity() * sizeof(std::string) +
           rowHeap_ + value_.capacity() + inline_.capacity() + strings_.held();
  }
  static uint64_t costOf(const Row& row) {
    uint64_t n = row.capacity() * sizeof(std::string);
    for (const std::string& s : row) n += heapOf(s);
    return n;
  }

  void beginRow(std::optional<std::string_view> r) {
    if (r) {
      if (!parseNumber(*r, kMaxRows, rowNumber_) || rowNumber_ == 0) return badRef(*r);
    } else if (++rowNumber_ > kMaxRows) {
      return badRef(std::to_string(rowNumber_));
    }
    // Every <row> counts, so a sheet that repeats one row cannot run on.
    if (++rowElements_ > kMaxRows) return fail(kTooManyRows, std::to_string(kMaxRows));
    if (rows_.size() < rowNumber_) {
      cells_ += rowNumber_ - rows_.size();
      if (tooManyCells()) return;
      rows_.resize(static_cast<size_t>(rowNumber_));
    }
    // The row is built in a buffer of its own and kept at its exact size.
    row_.clear();
    rowHeap_ = 0;
    Row& kept = rows_[static_cast<size_t>(rowNumber_ - 1)];
    if (!kept.empty()) {
      rowsHeld_ -= costOf(kept);
      row_.swap(kept);
      for (const std::string& s : row_) rowHeap_ += heapOf(s);
    }
    column_ = 0;
  }

  void beginCell(const xmlChar** attrs, int count) {
    if (auto ref = attrValue(attrs, count, "r")) {
      uint64_t refRow = 0;
      if (!parseRef(*ref, column_, refRow)) return badRef(*ref);
    } else if (++column_ > kMaxColumns) {
      return badRef(std::to_string(column_));
    }
    // Every <c> counts, so a sheet that repeats one cell cannot run on.
    if (++cellElements_ > limits_.maxCells) return fail(kTooManyCells, std::to_string(limits_.maxCells));
    std::string_view t = attrValue(attrs, count, "t").value_or("");
    type_ = t == "inlineStr" ? Type::Inline : t == "s" ? Type::Shared : Type::Plain;
    value_.clear();
    inline_.clear();
    valueSeen_ = inlineSeen_ = false;
  }

  void endCell() {
    std::string_view text = value_;
    if (type_ == Type::Inline) {
      text = inline_;
    } else if (type_ == Type::Shared) {
      uint64_t index = 0;
      if (!parseNumber(value_, strings_.size(), index) || index >= strings_.size()) {
        failed = fillFormat(kBadString, {sheet_});
        return;
      }
      text = strings_[static_cast<size_t>(index)];
    }
    // A cell without a value past the row's end is left out, as if not
    // written: sheets keep styled empty cells, and a bomb of them would
    // otherwise hold an empty text for each.
    if (text.empty() && row_.size() < column_) return;
    if (row_.size() < column_) {
      cells_ += column_ - row_.size();
      if (tooManyCells()) return;
      row_.resize(static_cast<size_t>(column_));
    }
    std::string& cell = row_[static_cast<size_t>(column_ - 1)];
    rowHeap_ -= heapOf(cell);
    cell.assign(text);
    rowHeap_ += heapOf(cell);
    if (held() > limits_.maxHeld) fail(kTooMuchData, mebibytes(limits_.maxHeld));
  }

  void endRow() {
    Row& kept = rows_[static_cast<size_t>(rowNumber_ - 1)];
    kept.assign(std::make_move_iterator(row_.begin()), std::make_move_iterator(row_.end()));
    kept.shrink_to_fit();
    rowsHeld_ += costOf(kept);
    row_.clear();
    rowHeap_ = 0;
  }

  const Limits& limits_;
  const SharedStrings& strings_;
  std::string sheet_;

  std::vector<Row> rows_;
  uint64_t rowsHeld_ = 0;  // by the rows in rows_, beyond the vector itself
  Row row_;                // the row being read
  uint64_t rowHeap_ = 0;   // heap bytes of the texts in row_
  uint64_t cells_ = 0;     // the sheet's cells so far, gaps included
  uint64_t rowElements_ = 0, cellElements_ = 0;
  uint64_t rowNumber_ = 0, column_ = 0;

  Type type_ = Type::Plain;
  std::string value_, inline_;
  std::string* into_ = &value_;
  int depth_ = 0;
  int textDepth_ = 0;  // of the element whose text is being read; 0: none
  bool inSheet_ = false, inData_ = false, dataSeen_ = false, inRow_ = false, inCell_ = false;
  bool valueSeen_ = false, inlineSeen_ = false, inInline_ = false, inRun_ = false;
};

void initParser() {
  // Once, before any thread parses.
  static const bool ready = [] {
    xmlInitParser();
    return true;
  }();
  (void)ready;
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
    // A sheet's name goes to the import's log and the audit: as UTF-8, as
    // the cells do.
    wb.names_.push_back(name ? validUTF8(name) : "");
    data->parts.push_back(part);
  }
  wb.data_ = std::move(data);
  return wb;
}

Result<std::vector<Row>> Workbook::rows(std::string_view sheet) const {
  const Data& d = *data_;
  auto which = std::find(names_.begin(), names_.end(), sheet);
  if (which == names_.end()) return Error::invalid(fillFormat(kNoSheet, {sheet}));
  const std::string& part = d.parts[static_cast<size_t>(which - names_.begin())];
  if (part.empty()) return Error::invalid(fillFormat(kMissingPart, {sheet}));
  std::string sheetName(sheet);
  initParser();

  Archive zip(d.bytes, d.limits.maxBytes);
  if (!zip.error().empty()) return Error::invalid(zip.error());
  SharedStrings strings(d.limits, fillFormat(kTooManyCells, {sheetName, std::to_string(d.limits.maxCells)}),
                        fillFormat(kTooMuchData, {sheetName, mebibytes(d.limits.maxHeld)}),
                        fillFormat(kTooLongText, {sheetName, std::to_string(d.limits.maxText >> 10)}));
  if (!d.sharedStrings.empty()) TRY(zip.stream(d.sharedStrings, strings));
  SheetRows rows(d.limits, strings, sheetName);
  TRY(zip.stream(part, rows));
  return rows.take();
}

}  // namespace xlsx
