// The JSON encoding of template values, as Go's encoding/json writes them,
// for values in scripts; <, >, & and U+2028/9 are escaped.
#include <cmath>
#include <string>

#include "core/tpl/internal.h"
#include "core/tpl/printing.h"
#include "core/utf8.h"

namespace tpl::detail {
namespace {

using Kind = Val::Kind;

void encodeJSONFloat(double d, std::string& out) {
  if (std::isnan(d) || std::isinf(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  if (d < 0) out += '-';
  std::string digits;
  int dp;
  shortestDigits(d, digits, dp);
  double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) fmtE(digits, dp, 'e', out, false);
  else fmtF(digits, dp, out);
}

void encodeJSONDepth(const Val& v, std::string& out, int depth) {
  switch (v.kind()) {
    case Kind::None: out += "null"; return;
    case Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(v.asInt()); return;
    case Kind::Uint: out += std::to_string(v.asUint()); return;
    case Kind::Float: encodeJSONFloat(v.asDouble(), out); return;
    case Kind::Text: appendJSONString(v.str(), out); return;
    case Kind::List: {
      if (depth > kMaxPrintDepth) {
        out += "null";
        return;
      }
      out += '[';
      for (size_t i = 0, n = v.size(); i < n; ++i) {
        if (i > 0) out += ',';
        encodeJSONDepth(v.at(i), out, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::Map:
    case Kind::Record: {
      if (depth > kMaxPrintDepth) {
        out += "null";
        return;
      }
      out += '{';
      bool first = true;
      v.each([&](std::string_view k, const Val& e) {
        if (!first) out += ',';
        first = false;
        appendJSONString(k, out);
        out += ':';
        encodeJSONDepth(e, out, depth + 1);
        return true;
      });
      out += '}';
      return;
    }
  }
  out += "null";
}

}  // namespace

void encodeJSON(const Val& v, std::string& out) { encodeJSONDepth(v, out, 0); }

}  // namespace tpl::detail
