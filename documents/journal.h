// The journal: every document of the shop, newest first, with its filters,
// the totals of the posted documents listed, and the printed list of sales.
#pragma once

#include "core/app.h"

// GET /journal: the list page, or the printable list of sales ("print=sales").
void journal(App& app, Req& req, Res& res);
