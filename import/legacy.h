// What the legacy import reads: the rows of a read-only legacy database, one
// query at a time. The Firebird client implements it; tests use a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// One column of a legacy row, as its type came from the database.
//   Int: SMALLINT, INTEGER, BIGINT without a scale.
//   Decimal: NUMERIC and DECIMAL, exactly: num × 10^-scale.
//   Double: FLOAT and DOUBLE PRECISION.
//   Text: CHAR, VARCHAR and text BLOBs in UTF-8 (CHAR keeps its padding);
//     DATE as "YYYY-MM-DD", TIME as "HH:MM:SS.ffff", TIMESTAMP as
//     "YYYY-MM-DD HH:MM:SS.ffff".
struct LegacyValue {
  enum class Kind { Null, Int, Decimal, Double, Text };
  Kind kind = Kind::Null;
  int64_t num = 0;
  int scale = 0;  // Decimal only: digits after the point
  double dbl = 0;
  std::string text;

  static LegacyValue null() { return {}; }
  static LegacyValue integer(int64_t v) { return {Kind::Int, v, 0, 0, {}}; }
  static LegacyValue decimal(int64_t v, int scale) { return {Kind::Decimal, v, scale, 0, {}}; }
  static LegacyValue real(double v) { return {Kind::Double, 0, 0, v, {}}; }
  static LegacyValue str(std::string v) { return {Kind::Text, 0, 0, 0, std::move(v)}; }

  bool isNull() const { return kind == Kind::Null; }
  // The value × 10^digits rounded half away from zero; a text that reads as
  // a decimal number counts, anything else (NULL included) gives 0.
  //   kop = scaled(2), thousandths of a quantity = scaled(3), whole = scaled(0)
  int64_t scaled(int digits) const;
  // The whole part toward zero (scaled(0) rounds; this truncates).
  int64_t whole() const;
  // Text as it is; numbers in decimal with a point; NULL empty.
  std::string asText() const;
};

using LegacyRow = std::vector<LegacyValue>;

class LegacyDB {
 public:
  virtual ~LegacyDB() = default;
  // Runs one read-only query and hands each row to `row` in order; the
  // first error (of the database or of `row`) ends it and is the result.
  virtual Status query(std::string_view sql, const std::function<Status(const LegacyRow&)>& row) = 0;
};
