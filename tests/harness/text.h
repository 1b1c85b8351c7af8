#pragma once
// Small text checks the tests share: whether a page holds a part, how many
// times, and the address a redirect with a message leads to.
#include <cstddef>
#include <string>

namespace testing_zz {

inline bool has(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

inline size_t count(const std::string& body, const std::string& part) {
  size_t n = 0;
  for (size_t at = body.find(part); at != std::string::npos; at = body.find(part, at + 1)) ++n;
  return n;
}

// The client hands Location over percent-decoded, with '+' for a space.
inline std::string withMsg(const std::string& url, std::string msg) {
  for (char& c : msg) {
    if (c == ' ') c = '+';
  }
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "msg=" + msg;
}

}  // namespace testing_zz
