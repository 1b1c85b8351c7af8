// The built-in static files under "/static/" and the window focus handler.
#pragma once

#include "core/app.h"

// "GET /static/": a built-in file, or the listing of a built-in folder.
void staticFiles(App& app, Req& req, Res& res);
// "GET /focus": brings the window to the front and opens the page "go".
void focusWindow(App& app, Req& req, Res& res);
