// Reading the cells of an Excel workbook (.xlsx) as texts.
//
// A workbook comes from outside and is read as untrusted: the parts read
// are limited in their unpacked size and the sheet in its cells, XML with a
// document type declaration (and so with entities of its own) is refused,
// and a broken, truncated or incomplete file is an error with a message.
// Nothing here writes anywhere. It stands alone (libzip and pugixml) so its
// fuzzer links nothing else.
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
