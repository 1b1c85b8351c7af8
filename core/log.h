// The program log: "zazaviruvuz.log" in the data folder, and standard error.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

// Sends the log to the file (appending) and to standard error when usable.
// When the file cannot be opened the log stays on standard error alone.
void logOpen(const std::string& path);
void logClose();
// Writes one line: the local time "YYYY/MM/DD HH:MM:SS", a blank, the text.
void logWrite(std::string_view text);

// Joins the parts with one blank each, as one log line.
template <class... Parts>
void logLine(const Parts&... parts) {
  std::ostringstream os;
  bool first = true;
  ((os << (first ? "" : " ") << parts, first = false), ...);
  logWrite(os.str());
}
