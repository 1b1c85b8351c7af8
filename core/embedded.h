// Files built into the executable: the page templates and the static files.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace embedded {

// "templates/layout.html", "static/app.css", "static/icons/sale.png", …
const std::map<std::string_view, std::string_view>& files();
// The templates by file name ("layout.html" → text).
std::map<std::string, std::string> templates();

}  // namespace embedded
