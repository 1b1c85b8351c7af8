// A legacy database in memory: each query text answers with its canned rows
// (none when it has no entry), or fails with its canned message.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "import/legacy.h"

namespace fake_legacy {

inline LegacyValue I(int64_t v) { return LegacyValue::integer(v); }
inline LegacyValue S(std::string v) { return LegacyValue::str(std::move(v)); }
inline LegacyValue N() { return LegacyValue::null(); }
// An exact decimal as the database hands NUMERIC columns over: D("12.50").
inline LegacyValue D(std::string_view text) {
  bool neg = !text.empty() && text.front() == '-';
  if (neg) text.remove_prefix(1);
  int64_t num = 0;
  int scale = 0;
  bool point = false;
  for (char c : text) {
    if (c == '.') {
      point = true;
      continue;
    }
    num = num * 10 + (c - '0');
    if (point) ++scale;
  }
  return LegacyValue::decimal(neg ? -num : num, scale);
}

class FakeLegacy : public LegacyDB {
 public:
  std::map<std::string, std::vector<LegacyRow>, std::less<>> rows;
  std::map<std::string, std::string, std::less<>> failures;
  std::vector<std::string> asked;

  Status query(std::string_view sql, const std::function<Status(const LegacyRow&)>& row) override {
    asked.emplace_back(sql);
    if (auto f = failures.find(sql); f != failures.end()) return Error::internal(f->second);
    auto it = rows.find(sql);
    if (it == rows.end()) return {};
    for (const LegacyRow& r : it->second) {
      Status st = row(r);
      if (!st) return st;
    }
    return {};
  }
};

}  // namespace fake_legacy
