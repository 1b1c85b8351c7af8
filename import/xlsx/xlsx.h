// Reading the cells of an Excel workbook (.xlsx) as texts.
//
// A workbook comes from outside and is read as untrusted. The sheet and the
// shared strings are read as a stream, piece by piece as they are unpacked,
// and every limit is counted while reading, so a small file that unpacks to
// a huge part is refused before it takes memory: the unpacked size, the
// rows and cells the sheet names (and the elements it repeats), the length
// of one text, and the memory the rows and strings read so far hold. XML with a document type
// declaration (and so with entities of its own) is refused; bytes that are
// not UTF-8 in a UTF-8 part read as U+FFFD; a broken, truncated or
// incomplete file is an error with a message. Nothing here writes anywhere.
// It stands alone (libzip, libxml2, pugixml) so its fuzzer links nothing
// else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace xlsx {

struct Limits {
  uint64_t maxBytes = uint64_t{256} << 20;  // unpacked, over the parts one read needs
  uint64_t maxCells = 4'000'000;            // of one sheet, empty ones between included
  // One cell's or shared string's text, in bytes (Excel itself keeps at
  // most 32 767 characters in a cell).
  uint64_t maxText = uint64_t{1} << 20;
  // What the rows, their texts and the shared strings of one read may hold
  // in memory. Above what the cell limit lets ordinary sheets reach (100 000
  // goods of eight columns hold about 55 MiB, four million short cells about
  // 130 MiB), so it stops what one long shared string copied into every
  // cell would take.
  uint64_t maxHeld = uint64_t{320} << 20;
};

// One row: the cells from column A on, as the sheet stores their values
// (shared and inline strings as text, numbers in the file's own notation);
// a cell not written is empty.
using Row = std::vector<std::string>;

class Workbook {
 public:
  // Reads the workbook's list of sheets from the file's bytes.
  static Result<Workbook> open(std::string bytes, Limits limits = {});

  // The sheets' names in the workbook's order.
  const std::vector<std::string>& sheets() const { return names_; }

  // Every row of the sheet from row 1 on: a row not written is empty, so
  // the index of a row is its number less one.
  Result<std::vector<Row>> rows(std::string_view sheet) const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
  std::vector<std::string> names_;
};

}  // namespace xlsx
