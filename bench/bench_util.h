// Pieces every benchmark program shares: sizes from the command line, their
// labels, percentiles, checked statements and the program served on a thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/program.h"
#include "core/db.h"

namespace bench {

// "10k", "1m", "5000" → the number; 0 when it is none.
inline int64_t parseSize(std::string s) {
  int64_t mult = 1;
  if (!s.empty() && (s.back() == 'k' || s.back() == 'K')) mult = 1000, s.pop_back();
  else if (!s.empty() && (s.back() == 'm' || s.back() == 'M')) mult = 1000000, s.pop_back();
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end || v <= 0) return 0;
  return v * mult;
}

// 10000 → "10k", 1000000 → "1M".
inline std::string label(int64_t n) {
  if (n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
  if (n % 1000 == 0) return std::to_string(n / 1000) + "k";
  return std::to_string(n);
}

// The value below which the share `p` of the samples lie.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Runs a statement of the data generation; false (with the cause printed)
// when it fails.
inline bool must(db::Execer& ex, const std::string& sql, db::Args args = {}, int64_t* id = nullptr) {
  auto r = ex.exec(sql, std::move(args));
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().c_str());
    return false;
  }
  if (id) *id = r->lastInsertId;
  return true;
}

// The program serving on a thread of its own for the life of the object.
class Served {
 public:
  explicit Served(Program& p) : program_(p) {
    thread_ = std::thread([this] { (void)program_.serve(); });
  }
  ~Served() {
    program_.stop();
    thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

 private:
  Program& program_;
  std::thread thread_;
};

}  // namespace bench
