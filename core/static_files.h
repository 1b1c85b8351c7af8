// The built-in static files under "/static/".
#pragma once

#include "core/app.h"

// "GET /static/": a built-in file, or the listing of a built-in folder.
void staticFiles(App& app, Req& req, Res& res);
