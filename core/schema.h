// The upgrade steps of "point.db" (core/schema.cc), which DB::migrate runs
// in order on every start; the tests read the table to know what a start
// leaves behind.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace db {

struct Column {
  const char* table;
  const char* column;
  const char* decl;  // the type and default after the name
};

// A right granted once to every role that holds the older right `holders`
// and lacks it.
struct Grant {
  const char* right;
  const char* holders;
};

// A kept table with its triggers, made anew and filled in one transaction
// when one of its parts is missing or `stale` (a count) finds rows to mend.
struct KeptTable {
  std::span<const char* const> parts;  // the table first, then its triggers
  std::vector<std::string> (*make)() = nullptr;
  const char* stale = nullptr;
};

// One step, and how it knows it has run (exactly one of these):
//  - `once`: the name is its marker, a settings row of tenant 0 written in
//    the transaction of the step's `data` and `grants`, so it stands
//    exactly when their writes do;
//  - `columns`: each added when missing; with `data` or `grants`, all of
//    them and those in one transaction, run when the first is missing;
//  - `sql`: statements that check for themselves (IF NOT EXISTS);
//  - `kept`: a kept table;
//  - `run`: a check of its own.
// A failure stops the start with the step's name; the next start runs the
// step again.
struct UpgradeStep {
  const char* name;
  bool once = false;
  std::span<const Column> columns = {};
  Status (*data)(Tx&) = nullptr;  // runs before the grants
  std::span<const Grant> grants = {};
  const char* sql = nullptr;
  KeptTable kept = {};
  Status (*run)(DB&) = nullptr;
};

// Every step, in the order they run.
std::span<const UpgradeStep> upgradeSteps();

}  // namespace db
