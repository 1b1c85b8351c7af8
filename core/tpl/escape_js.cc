// The escapers of scripts: values as JSON, and text inside string,
// template and regular-expression literals; the js builtin.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/tpl/escapers.h"
#include "core/tpl/internal.h"
#include "core/utf8.h"

namespace tpl::detail {
namespace {

bool isJSIdentByte(char c) {
  return c == '$' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

template <class Out>
void jsStrEscape(std::string_view s, JsTable table, Out& out) {
  size_t start = out.size();
  for (size_t i = 0; i < s.size();) {
    size_t w;
    uint32_t r = decodeUTF8(s, i, w);
    if (w == 1 && static_cast<unsigned char>(s[i]) >= 0x80) r = 0x80;  // invalid UTF-8 passes as is
    const char* rep = nullptr;
    char buf[16];
    if (r < 0x20) {
      switch (r) {
        case '\t': rep = "\\t"; break;
        case '\n': rep = "\\n"; break;
        case '\f': rep = "\\f"; break;
        case '\r': rep = "\\r"; break;
        default:
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          rep = buf;
      }
    } else if (r == 0x2028) {
      rep = "\\u2028";
    } else if (r == 0x2029) {
      rep = "\\u2029";
    } else if (r < 0x80) {
      switch (r) {
        case '"': rep = "\\u0022"; break;
        case '`': rep = "\\u0060"; break;
        case '&': rep = "\\u0026"; break;
        case '\'': rep = "\\u0027"; break;
        case '+': rep = "\\u002b"; break;
        case '/': rep = "\\/"; break;
        case '<': rep = "\\u003c"; break;
        case '>': rep = "\\u003e"; break;
        case '\\': rep = "\\\\"; break;
        default: break;
      }
      if (!rep && table == JsTable::Tmpl) {
        if (r == '$') rep = "\\u0024";
        else if (r == '{') rep = "\\u007b";
        else if (r == '}') rep = "\\u007d";
      }
      if (!rep && table == JsTable::Regexp) {
        switch (r) {
          case '$': rep = "\\$"; break;
          case '(': rep = "\\("; break;
          case ')': rep = "\\)"; break;
          case '*': rep = "\\*"; break;
          case '-': rep = "\\-"; break;
          case '.': rep = "\\."; break;
          case '?': rep = "\\?"; break;
          case '[': rep = "\\["; break;
          case ']': rep = "\\]"; break;
          case '^': rep = "\\^"; break;
          case '{': rep = "\\{"; break;
          case '|': rep = "\\|"; break;
          case '}': rep = "\\}"; break;
          default: break;
        }
      }
    }
    if (rep) out += rep;
    else out.append(s.substr(i, w));
    i += w;
  }
  if (table == JsTable::Regexp && out.size() == start) out += "(?:)";
}

template <class Out>
void jsValEscape(const Val& v, Out& out) {
  if (v.none()) {
    out += " null ";
    return;
  }
  std::string b;
  encodeJSON(v, b);
  if (b.empty()) {
    out += " null ";
    return;
  }
  // Keep numbers and names from running into keywords around them (x in 1).
  bool padded = isJSIdentByte(b.front()) || isJSIdentByte(b.back());
  if (padded) out += ' ';
  out += b;
  if (padded) out += ' ';
}

void jsEscapeBuiltin(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t w;
    uint32_t r = decodeUTF8(s, i, w);
    if (r == 0x2028 || r == 0x2029 || (r == 0xFFFD && w == 1)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", r);
      out += buf;
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
}

template void jsStrEscape(std::string_view, JsTable, std::string&);
template void jsStrEscape(std::string_view, JsTable, Sink&);
template void jsValEscape(const Val&, std::string&);
template void jsValEscape(const Val&, Sink&);

}  // namespace tpl::detail
