// The system's words for an error number, for messages and the log. Pass
// errno itself, read before anything else can overwrite it.
#pragma once

#include <cstring>
#include <string>

// strerror_r, not strerror: requests fail on several threads at once.
inline std::string errnoText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);  // the GNU form returns the text
}
