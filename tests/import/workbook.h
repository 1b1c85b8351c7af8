// Workbooks for the import tests and benchmark: real .xlsx files written by
// libxlsxwriter, and hand-made zips for the broken ones.
#pragma once

#include <xlsxwriter.h>
#include <zip.h>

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
       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml",
       R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Товары" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)" + std::string(shared.empty() ? "" : R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)") + "</Relationships>"},
      {"xl/worksheets/sheet1.xml", sheetXML},
  };
  if (!shared.empty()) parts.emplace_back("xl/sharedStrings.xml", shared);
  return parts;
}

}  // namespace workbook_test
