// The push of goods and sales to the shop's own server (the tenant settings
// "cloud_url" and "cloud_key").
//
// Invariants:
//  (1) A change-log row is marked sent only after a push that read it was
//      answered 200; a failed push marks nothing and changes no record, so
//      the next pass sends the same goods and rows again.
//  (2) The record of the goods last sent lives in memory only and belongs to
//      the loop's thread: empty after every start, one per pair of tenant
//      and address.
//  (3) The key travels in the request header only; it never reaches an
//      error text or the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/loop.h"

struct cloudGood {
  std::string UUID;
  std::string Name;
  int64_t Price = 0;  // whole currency units
  int64_t Qty = 0;    // whole pieces
  std::string Condition;
  bool Deleted = false;
  bool operator==(const cloudGood&) const = default;
};

struct CloudLine {
  std::string UUID;  // the goods item's
  std::string Name;
  int64_t Qty = 0;
  int64_t Price = 0;
};

struct CloudSale {
  std::string UUID;
  std::string Phone;
  std::string Name;
  int64_t Sum = 0;
  std::vector<CloudLine> Lines;
};

// The goods last sent to one address, by goods uuid.
using cloudSent = std::map<std::string, cloudGood>;

// The request body: {"goods":…,"sales":…} with the keys in their fixed
// order, empty lists as null, and "<", ">", "&", U+2028 and U+2029 written
// as \u escapes (what the servers of such shops are written to read).
std::string cloudBody(const std::vector<cloudGood>& goods, const std::vector<CloudSale>& sales);

// One push for one tenant against the goods last sent to its address.
Status cloudSync(App& app, int64_t tenantID, cloudSent& sent);

// The background loop of the main program: a pass at once, then one
// `pause` after each pass has ended; each pass pushes every tenant with an
// address. Destroying the loop stops it (waiting for a push in progress).
class CloudLoop : public BackgroundLoop {
 public:
  explicit CloudLoop(App& app, std::chrono::milliseconds pause = std::chrono::seconds(20));
};

// Starts the loop; the start-up keeps it for the life of the process.
std::unique_ptr<CloudLoop> cloudLoop(App& app);
