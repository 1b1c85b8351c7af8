// The escaper an action's value goes through, by what the escaper chose.
#include <string>
#include <string_view>

#include "core/tpl/escapers.h"
#include "core/tpl/internal.h"

namespace tpl::detail {

template <class Out>
void applyEscaper(Esc e, const Val& value, std::string_view s, bool trusted, Out& out) {
  switch (e) {
    case Esc::Html:
      if (trusted) out += s;
      else htmlEscape(s, out, false);
      return;
    case Esc::Rcdata:
      // Trusted HTML cannot be markup inside <textarea>/<title>; only its
      // character references stay.
      htmlEscape(s, out, trusted);
      return;
    case Esc::Attr:
      htmlEscape(s, out, false);
      return;
    case Esc::NoSpace: htmlNospaceEscape(s, out); return;
    case Esc::HtmlName: htmlNameFilter(s, out); return;
    case Esc::UrlFilter: urlFilter(s, out); return;
    case Esc::UrlNormalizer: processURL(s, true, out); return;
    case Esc::UrlEscaper: processURL(s, false, out); return;
    case Esc::Srcset: srcsetEscape(s, out); return;
    case Esc::JsVal: jsValEscape(value, out); return;
    case Esc::JsStr: jsStrEscape(s, JsTable::Str, out); return;
    case Esc::JsTmpl: jsStrEscape(s, JsTable::Tmpl, out); return;
    case Esc::JsRegexp: jsStrEscape(s, JsTable::Regexp, out); return;
    case Esc::CssValue: cssValueFilter(s, out); return;
    case Esc::CssStr: cssEscape(s, out); return;
    case Esc::Comment: return;
    case Esc::BuiltinHtml: htmlEscape(s, out, false); return;
    case Esc::BuiltinUrlquery: urlQueryEscape(s, out); return;
  }
}

template void applyEscaper(Esc, const Val&, std::string_view, bool, std::string&);
template void applyEscaper(Esc, const Val&, std::string_view, bool, Sink&);

}  // namespace tpl::detail
