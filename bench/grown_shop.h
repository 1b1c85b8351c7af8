// A shop a year old, as the benchmarks measure the program on: goods that
// came in by supplies and by buy-ins from private persons (a person per
// buy-in, so a tenth as many counterparties as goods), a year of sales,
// returns, write-offs and cancels with their payments, a closed shift a day
// with its deposit and withdrawal, and today's open shift with its sales.
// Names are the phone shop's and the general store's (bench/catalogue_names.h),
// nine goods in ten carry a barcode, and most goods are still in stock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/db.h"

namespace bench {

struct GrownShop {
  int64_t goods = 100000;     // goods items
  int64_t salesToday = 1400;  // posted sales in today's open shift
  int days = 365;             // days of history before today
  uint32_t seed = 42;

  // What a stored shop was made from; a shop of another spec is made anew.
  std::string text() const;
};

// Fills the freshly opened, seeded database of a Program (Program::open on an
// empty folder) with the shop, then takes the program's statistics
// (db::keepStatistics) and checkpoints the log into the file. Tenant 1, user
// "admin". False, with the cause on stderr, when a statement fails.
bool growShop(db::DB& db, const GrownShop& spec);

// A data folder holding such a shop under `root` ("shop-<goods>"), made
// once and then reused while its spec is the same, so that benchmarks and
// their runs share the large shops. For reading: a benchmark that writes
// works on a copy (copyShop). Several processes may ask at once; one makes
// it, the others wait.
std::optional<std::filesystem::path> grownShopFolder(const GrownShop& spec, const std::filesystem::path& root);

// Copies a data folder made by grownShopFolder to `to` (replaced).
std::optional<std::filesystem::path> copyShop(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace bench
