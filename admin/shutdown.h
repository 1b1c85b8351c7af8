// Stopping the program from a page.
#pragma once

#include <functional>

#include "core/app.h"

// How the process ends after a stop from a page. The default closes the
// database (waiting at most about 5 s for a running transaction) and ends the
// process with status 0; tests put their own action here.
void setStopAction(std::function<void()> action);

// POST /shutdown: the page "bye.html", then the end 300 ms later.
void shutdown(App& app, Req& req, Res& res);
