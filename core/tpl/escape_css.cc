// The escapers of style sheets: whole values, which are let through only
// when plainly harmless, and text inside strings and url(…).
#include <cstring>
#include <string>
#include <string_view>

#include "core/tpl/escapers.h"
#include "core/tpl/internal.h"

namespace tpl::detail {
namespace {

bool isCSSNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c >= 0x80;
}

bool isCSSSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

template <class Out>
void cssValueFilter(std::string_view s, Out& out) {
  std::string id;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case 0: case '"': case '\'': case '(': case ')': case '/': case ';': case '@': case '[':
      case '\\': case ']': case '`': case '{': case '}': case '<': case '>':
        out += kFailsafe;
        return;
      case '-':
        // No "<!--" or "-->", and "--" is no part of a plain value.
        if (i != 0 && s[i - 1] == '-') {
          out += kFailsafe;
          return;
        }
        id += '-';
        break;
      default:
        if (c < 0x80 && isCSSNameByte(c)) id += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFailsafe;
    return;
  }
  out += s;
}

template <class Out>
void cssEscape(std::string_view s, Out& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '\0': rep = "\\0"; break;
      case '\t': rep = "\\9"; break;
      case '\n': rep = "\\a"; break;
      case '\f': rep = "\\c"; break;
      case '\r': rep = "\\d"; break;
      case '"': rep = "\\22"; break;
      case '&': rep = "\\26"; break;
      case '\'': rep = "\\27"; break;
      case '(': rep = "\\28"; break;
      case ')': rep = "\\29"; break;
      case '+': rep = "\\2b"; break;
      case '/': rep = "\\2f"; break;
      case ':': rep = "\\3a"; break;
      case ';': rep = "\\3b"; break;
      case '<': rep = "\\3c"; break;
      case '>': rep = "\\3e"; break;
      case '\\': rep = "\\\\"; break;
      case '{': rep = "\\7b"; break;
      case '}': rep = "\\7d"; break;
      default: break;
    }
    if (!rep) {
      out += s[i];
      continue;
    }
    out += rep;
    // A hex digit or space after a hex escape would be read as part of it.
    if (std::strcmp(rep, "\\\\") != 0 && (i + 1 == s.size() || isHex(s[i + 1]) || isCSSSpace(s[i + 1])))
      out += ' ';
  }
}

template void cssValueFilter(std::string_view, std::string&);
template void cssValueFilter(std::string_view, Sink&);
template void cssEscape(std::string_view, std::string&);
template void cssEscape(std::string_view, Sink&);

}  // namespace tpl::detail
