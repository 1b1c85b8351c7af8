// The escaping functions, one file per family (escape_html.cc,
// escape_url.cc, escape_js.cc, escape_css.cc), each made for both outputs a
// value is escaped into: a scratch std::string and the page's Sink.
// applyEscaper (escapers.cc) picks one by the escaper chosen for an action.
// Nothing outside core/tpl/ includes this file.
#pragma once

#include <string_view>

#include "core/tpl/internal.h"

namespace tpl::detail {

// What an unsafe value becomes.
inline constexpr std::string_view kFailsafe = "ZgotmplZ";

inline bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// HTML: text and quoted attribute values (`keepAmp` leaves "&" as it is:
// trusted HTML inside RCDATA), unquoted attribute values, attribute names.
template <class Out> void htmlEscape(std::string_view s, Out& out, bool keepAmp);
template <class Out> void htmlNospaceEscape(std::string_view s, Out& out);
template <class Out> void htmlNameFilter(std::string_view s, Out& out);

// URLs: the scheme filter, percent-encoding (`norm` keeps the reserved
// characters and existing escapes), srcset lists, the urlquery builtin.
template <class Out> void urlFilter(std::string_view s, Out& out);
template <class Out> void processURL(std::string_view s, bool norm, Out& out);
template <class Out> void srcsetEscape(std::string_view s, Out& out);
template <class Out> void urlQueryEscape(std::string_view s, Out& out);

// Scripts: text inside a literal of the kind, and a value as JSON.
enum class JsTable { Str, Tmpl, Regexp };
template <class Out> void jsStrEscape(std::string_view s, JsTable table, Out& out);
template <class Out> void jsValEscape(const Val& v, Out& out);

// Styles: a whole value, and text inside strings and url(…).
template <class Out> void cssValueFilter(std::string_view s, Out& out);
template <class Out> void cssEscape(std::string_view s, Out& out);

}  // namespace tpl::detail
