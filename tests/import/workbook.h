// Workbooks for the import tests and benchmark: real .xlsx files written by
// libxlsxwriter, and hand-made zips for the broken ones.
#pragma once

#include <xlsxwriter.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace workbook_test {

// A cell: a text, or a number when `number` is set; an empty text with no
// number is a cell not written.
struct Cell {
  std::string text;
  std::optional<double> number;
  Cell(const char* t) : text(t) {}
  Cell(std::string t) : text(std::move(t)) {}
  Cell(double n) : number(n) {}
  Cell(int n) : number(n) {}
};
using Rows = std::vector<std::vector<Cell>>;

struct Sheet {
  std::string name;
  Rows rows;  // from row 1 on; an empty row is left unwritten
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string tempPath(const char* suffix) {
  char name[] = "/tmp/zz-wb-XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  std::remove(name);
  return std::string(name) + suffix;
}

// The bytes of a workbook with these sheets. `constantMemory` writes
// strings inline, as large exports do.
inline std::string xlsxBytes(const std::vector<Sheet>& sheets, bool constantMemory = false) {
  std::string path = tempPath(".xlsx");
  lxw_workbook_options opt = {};
  opt.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
  if (!wb) throw std::runtime_error("workbook_new");
  for (const Sheet& s : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, s.name.empty() ? nullptr : s.name.c_str());
    for (size_t r = 0; r < s.rows.size(); ++r) {
      for (size_t c = 0; c < s.rows[r].size(); ++c) {
        const Cell& cell = s.rows[r][c];
        auto row = static_cast<lxw_row_t>(r);
        auto col = static_cast<lxw_col_t>(c);
        if (cell.number) {
          worksheet_write_number(ws, row, col, *cell.number, nullptr);
        } else if (!cell.text.empty()) {
          worksheet_write_string(ws, row, col, cell.text.c_str(), nullptr);
        }
      }
    }
  }
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("workbook_close");
  std::string bytes = readFile(path);
  std::remove(path.c_str());
  return bytes;
}

// The bytes of a zip holding exactly these parts (name, content), deflated.
inline std::string zipOf(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string path = tempPath(".zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& [name, content] : parts) {
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error("zip_file_add");
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  std::string bytes = readFile(path);
  std::remove(path.c_str());
  return bytes;
}

// The parts of a smallest workbook around one sheet's XML, with optional
// shared strings.
inline std::vector<std::pair<std::string, std::string>> bookParts(const std::string& sheetXML,
                                                                  const std::string& shared = "") {
  std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" )"
       R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
       R"(Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml",
       R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
       R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Товары" )"
       R"(sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       std::string(R"(<?xml version="1.0"?><Relationships )"
                   R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" )"
                   R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" )"
                   R"(Target="worksheets/sheet1.xml"/>)") +
           std::string(
               shared.empty()
                   ? ""
                   : R"(<Relationship Id="rId2" )"
                       R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" )"
                       R"(Target="sharedStrings.xml"/>)") +
           "</Relationships>"},
      {"xl/worksheets/sheet1.xml", sheetXML},
  };
  if (!shared.empty()) parts.emplace_back("xl/sharedStrings.xml", shared);
  return parts;
}

// `unit` repeated until the text holds `bytes` bytes (whole units).
inline std::string repeated(const std::string& unit, size_t bytes) {
  std::string out;
  out.reserve(bytes);
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

// Raw deflate of `data` as blocks that end on a byte boundary with an
// empty dictionary (Z_FULL_FLUSH), so that such pieces join into one
// stream; Z_FINISH ends the stream.
inline std::string deflatePiece(const std::string& data, int flush) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, flush);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != (flush == Z_FINISH ? Z_STREAM_END : Z_OK)) throw std::runtime_error("deflate");
  return out;
}

// A deflated zip part: its name, bytes, CRC and unpacked size.
struct Packed {
  std::string name, data;
  uint32_t crc = 0;
  uint64_t size = 0;
};

inline Packed packed(const std::string& name, const std::string& content) {
  return {name, deflatePiece(content, Z_FINISH),
          static_cast<uint32_t>(
              crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()))),
          content.size()};
}

// The part `head`, `unit` `count` times, `tail`, deflated in a moment: the
// repeated middle is deflated once, a mebibyte of it, and its compressed
// bytes repeated.
inline Packed packedRepeat(const std::string& name, const std::string& head, const std::string& unit, size_t count,
                           const std::string& tail) {
  const size_t perChunk = std::max<size_t>(1, (size_t{1} << 20) / unit.size());
  std::string chunk;
  for (size_t i = 0; i < perChunk; ++i) chunk += unit;
  const std::string chunkPacked = deflatePiece(chunk, Z_FULL_FLUSH);
  auto crcOf = [](const std::string& s) {
    return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  };
  const uLong chunkCrc = crcOf(chunk);
  Packed p{name, deflatePiece(head, Z_FULL_FLUSH), 0, head.size()};
  uLong crc = crcOf(head);
  for (size_t left = count; left > 0;) {
    if (left >= perChunk) {
      p.data += chunkPacked;
      crc = crc32_combine(crc, chunkCrc, static_cast<z_off_t>(chunk.size()));
      p.size += chunk.size();
      left -= perChunk;
    } else {
      std::string rest;
      for (; left > 0; --left) rest += unit;
      p.data += deflatePiece(rest, Z_FULL_FLUSH);
      crc = crc32_combine(crc, crcOf(rest), static_cast<z_off_t>(rest.size()));
      p.size += rest.size();
    }
  }
  p.data += deflatePiece(tail, Z_FINISH);
  p.crc = static_cast<uint32_t>(crc32_combine(crc, crcOf(tail), static_cast<z_off_t>(tail.size())));
  p.size += tail.size();
  return p;
}

// The bytes of a zip of deflated parts (no part of 4 GiB or more).
inline std::string zipOfPacked(const std::vector<Packed>& parts) {
  auto put16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  };
  std::string out, central;
  for (const Packed& p : parts) {
    auto offset = static_cast<uint32_t>(out.size());
    auto packedSize = static_cast<uint32_t>(p.data.size());
    auto size = static_cast<uint32_t>(p.size);
    auto nameSize = static_cast<uint32_t>(p.name.size());
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, 8), put16(out, 0), put16(out, 0);
    put32(out, p.crc), put32(out, packedSize), put32(out, size);
    put16(out, nameSize), put16(out, 0);
    out += p.name;
    out += p.data;
    put32(central, 0x02014b50);
    put16(central, 20), put16(central, 20), put16(central, 0), put16(central, 8);
    put16(central, 0), put16(central, 0);
    put32(central, p.crc), put32(central, packedSize), put32(central, size);
    put16(central, nameSize);
    put16(central, 0), put16(central, 0), put16(central, 0), put16(central, 0);
    put32(central, 0), put32(central, offset);
    central += p.name;
  }
  auto start = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0);
  put16(out, static_cast<uint32_t>(parts.size())), put16(out, static_cast<uint32_t>(parts.size()));
  put32(out, static_cast<uint32_t>(central.size())), put32(out, start);
  put16(out, 0);
  return out;
}

inline std::string sheetXML(const std::string& data) {
  return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         data + "</sheetData></worksheet>";
}

// A workbook around a sheet of `head`, `unit` `count` times and `tail`.
inline std::string bombOf(const std::string& head, const std::string& unit, size_t count, const std::string& tail,
                          const std::string& shared = "") {
  std::vector<Packed> parts;
  for (const auto& [name, content] : bookParts("", shared)) {
    parts.push_back(name == "xl/worksheets/sheet1.xml" ? packedRepeat(name, head, unit, count, tail)
                                                       : packed(name, content));
  }
  return zipOfPacked(parts);
}

// Workbooks of a few hundred kilobytes whose sheet unpacks to hundreds of
// megabytes, each with the words of its refusal and the most the server may
// peak at while refusing it (MiB). A reader that builds the sheet as a tree
// before counting takes gigabytes for them. The last one is refused only by
// the memory the reading holds, so it may take up to that limit.
struct Bomb {
  const char* what;
  std::string (*bytes)();
  const char* refusal;
  double peakMiB;
};

inline const std::vector<Bomb>& workbookBombs() {
  constexpr size_t MiB = size_t{1} << 20;
  static const std::string head =
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  static const std::string tail = "</sheetData></worksheet>";
  static const std::vector<Bomb> bombs = {
      {"250 MiB of empty rows", [] { return bombOf(head, "<row/>", 250 * MiB / 6, tail); },
       "неверный адрес ячейки или строки «1048577»", 200},
      {"250 MiB of one row again and again",
       [] { return bombOf(head, R"(<row r="1"/>)", 250 * MiB / 12, tail); }, "слишком много строк", 200},
      {"200 MiB of empty cells",
       [] {
         std::string row = "<row>" + repeated("<c/>", 16000 * 4) + "</row>";
         return bombOf(head, row, 200 * MiB / row.size(), tail);
       },
       "слишком много ячеек", 200},
      {"200 MiB of one cell again and again",
       [] { return bombOf(head + "<row>", R"(<c r="A1"/>)", 200 * MiB / 11, "</row>" + tail); },
       "слишком много ячеек", 200},
      {"a text of 250 MiB",
       [] { return bombOf(head + R"(<row><c t="inlineStr"><is><t>)", "x", 250 * MiB, "</t></is></c></row>" + tail); },
       "слишком длинный текст ячейки", 200},
      {"one long shared string in every cell",
       [] {
         const std::string cell = R"(<c t="s"><v>0</v></c>)";
         std::string row = "<row>" + repeated(cell, 10000 * cell.size()) + "</row>";
         return bombOf(head, row, 100, tail, "<sst><si><t>" + repeated("Чехол ", 30000) + "</t></si></sst>");
       },
       "слишком много данных", 400},
  };
  return bombs;
}

}  // namespace workbook_test
