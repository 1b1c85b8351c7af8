// The hand-over to a running copy of the program: a second start on this
// computer asks it, by "GET /focus", to bring its window to the front and
// perhaps open a page there. The window opens that page as if it were typed,
// with the window's session and no Origin or Referer, so no guard of a
// changing route would see it: the request must come from this computer,
// show the key the running copy wrote into its data folder at start (only
// the program's own user can read it), and name a page that changes nothing.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "core/http.h"
#include "core/result.h"

// The header that carries the key.
constexpr const char* kFocusKeyHeader = "X-Focus-Key";

// Writes a new random key into the file at `path`, readable by the
// program's own user only, in place of an earlier start's, and returns it.
Result<std::string> writeFocusKey(const std::string& path);
// The key in the file at `path`; empty when there is none to read.
std::string readFocusKey(const std::string& path);

// Whether the window may be sent to `go`: nothing (the window only comes to
// the front), or a page of this program whose GET route changes nothing.
bool harmlessPage(const Router& router, std::string_view go);

// "GET /focus": without a window 204. A request from this computer with the
// key and a harmless "go" brings the window to the front, opens "go" there
// when it is not empty, and answers 200 "ok"; any other is answered 403 and
// the window is left alone.
void focusWindow(App& app, const Router& router, Req& req, Res& res);
