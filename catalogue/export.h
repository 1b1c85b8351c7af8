// The goods catalogue as CSV downloads, and the CSV record they and the
// inventory's sheet write.
#pragma once

#include <string>
#include <vector>

#include "core/app.h"

// "GET /goods/export".
void goodsExport(App& app, Req& req, Res& res);

// Appends one record of the CSV downloads: fields separated by ";", a field
// quoted (inner quotes doubled) when it holds ";", a quote, a carriage
// return or a line feed, or begins with white space; a line feed after it.
void csvRecord(std::string& out, const std::vector<std::string>& fields);
