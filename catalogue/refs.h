// The three simple reference tables of goods: units of measure, warranties
// and markup groups. Only these three names are ever accepted; the SQL text
// takes its table and column names from a fixed table, never from input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/db.h"
#include "core/tpl/value.h"

struct SimpleRef {
  int64_t ID = 0;
  std::string Name;
  int64_t Used = 0;  // live goods that refer to it (set by the list page)
  int64_t Pct = 0;   // markup, hundredths of a percent; 0 outside markup_groups
};

TPL_FIELDS(SimpleRef, ID, Name, Used, Pct)

// The tenant's entries of one table ordered by id; empty for an unknown
// table or a failing query. Pct is filled for markup groups.
std::vector<SimpleRef> refList(db::Execer& ex, std::string_view table, int64_t tenantID);

// Pages: "GET /refs/{table}", "POST /refs/{table}/save",
// "POST /refs/{table}/default".
void simpleRefs(App& app, Req& req, Res& res);
void simpleRefsSave(App& app, Req& req, Res& res);
void simpleRefsDefault(App& app, Req& req, Res& res);
