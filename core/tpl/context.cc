// The contexts of the escaper: their names in messages and keys, and what
// an attribute's value holds, judged by the attribute's name.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "core/tpl/internal.h"
#include "core/tpl/transition.h"

namespace tpl::detail {

const char* stateName(State s) {
  static const char* const kNames[] = {
      "stateText", "stateTag", "stateAttrName", "stateAfterName", "stateBeforeValue",
      "stateHTMLCmt", "stateRCDATA", "stateAttr", "stateURL", "stateSrcset", "stateJS", "stateJSDqStr",
      "stateJSSqStr", "stateJSBqStr", "stateJSRegexp", "stateJSBlockCmt", "stateJSLineCmt",
      "stateCSS", "stateCSSDqStr", "stateCSSSqStr", "stateCSSDqURL", "stateCSSSqURL",
      "stateCSSURL", "stateCSSBlockCmt", "stateCSSLineCmt", "stateError", "stateDead",
  };
  return kNames[static_cast<int>(s)];
}

// What an attribute's value holds, judged by its name the way Go's
// html/template judges it: the known attributes by a table, then handlers by
// their "on" prefix, then custom attributes that look like they hold a URL.
ContentType attrType(std::string_view name) {
  // A "data-" prefix is dropped so the rest is judged like a plain attribute: "data-src" is looked
  // up as "src" and gives URL.
  if (name.rfind("data-", 0) == 0) {
    name.remove_prefix(5);
  } else if (size_t colon = name.find(':'); colon != npos) {
    // Any "xmlns:…" namespace declaration holds a URL and skips the table.
    if (name.substr(0, colon) == "xmlns") return ContentType::URL;
    // Other namespaced names are judged by their local part: "xlink:href" is looked up as "href"
    // and gives URL.
    name.remove_prefix(colon + 1);
  }
  // Sorted by name.
  static constexpr std::pair<std::string_view, ContentType> kAttrs[] = {
      {"accept", ContentType::Plain}, {"accept-charset", ContentType::Unsafe},
      {"action", ContentType::URL}, {"alt", ContentType::Plain}, {"archive", ContentType::URL},
      {"async", ContentType::Unsafe}, {"autocomplete", ContentType::Plain},
      {"autofocus", ContentType::Plain}, {"autoplay", ContentType::Plain},
      {"background", ContentType::URL}, {"border", ContentType::Plain},
      {"challenge", ContentType::Unsafe}, {"charset", ContentType::Unsafe},
      {"checked", ContentType::Plain}, {"cite", ContentType::URL}, {"class", ContentType::Plain},
      {"classid", ContentType::URL}, {"codebase", ContentType::URL}, {"cols", ContentType::Plain},
      {"colspan", ContentType::Plain}, {"content", ContentType::Unsafe},
      {"contenteditable", ContentType::Plain}, {"contextmenu", ContentType::Plain},
      {"controls", ContentType::Plain}, {"coords", ContentType::Plain},
      {"crossorigin", ContentType::Unsafe}, {"data", ContentType::URL},
      {"datetime", ContentType::Plain}, {"default", ContentType::Plain},
      {"defer", ContentType::Unsafe}, {"dir", ContentType::Plain}, {"dirname", ContentType::Plain},
      {"disabled", ContentType::Plain}, {"draggable", ContentType::Plain},
      {"dropzone", ContentType::Plain}, {"enctype", ContentType::Unsafe},
      {"for", ContentType::Plain}, {"form", ContentType::Unsafe}, {"formaction", ContentType::URL},
      {"formenctype", ContentType::Unsafe}, {"formmethod", ContentType::Unsafe},
      {"formnovalidate", ContentType::Unsafe}, {"formtarget", ContentType::Plain},
      {"headers", ContentType::Plain}, {"height", ContentType::Plain},
      {"hidden", ContentType::Plain}, {"high", ContentType::Plain}, {"href", ContentType::URL},
      {"hreflang", ContentType::Plain}, {"http-equiv", ContentType::Unsafe},
      {"icon", ContentType::URL}, {"id", ContentType::Plain}, {"ismap", ContentType::Plain},
      {"keytype", ContentType::Unsafe}, {"kind", ContentType::Plain}, {"label", ContentType::Plain},
      {"lang", ContentType::Plain}, {"language", ContentType::Unsafe}, {"list", ContentType::Plain},
      {"longdesc", ContentType::URL}, {"loop", ContentType::Plain}, {"low", ContentType::Plain},
      {"manifest", ContentType::URL}, {"max", ContentType::Plain},
      {"maxlength", ContentType::Plain}, {"media", ContentType::Plain},
      {"mediagroup", ContentType::Plain}, {"method", ContentType::Unsafe},
      {"min", ContentType::Plain}, {"multiple", ContentType::Plain}, {"name", ContentType::Plain},
      {"novalidate", ContentType::Unsafe}, {"open", ContentType::Plain},
      {"optimum", ContentType::Plain}, {"pattern", ContentType::Unsafe},
      {"placeholder", ContentType::Plain}, {"poster", ContentType::URL},
      {"preload", ContentType::Plain}, {"profile", ContentType::URL},
      {"pubdate", ContentType::Plain}, {"radiogroup", ContentType::Plain},
      {"readonly", ContentType::Plain}, {"rel", ContentType::Unsafe},
      {"required", ContentType::Plain}, {"reversed", ContentType::Plain},
      {"rows", ContentType::Plain}, {"rowspan", ContentType::Plain},
      {"sandbox", ContentType::Unsafe}, {"scope", ContentType::Plain},
      {"scoped", ContentType::Plain}, {"seamless", ContentType::Plain},
      {"selected", ContentType::Plain}, {"shape", ContentType::Plain}, {"size", ContentType::Plain},
      {"sizes", ContentType::Plain}, {"span", ContentType::Plain},
      {"spellcheck", ContentType::Plain}, {"src", ContentType::URL}, {"srcdoc", ContentType::HTML},
      {"srclang", ContentType::Plain}, {"srcset", ContentType::Srcset},
      {"start", ContentType::Plain}, {"step", ContentType::Plain}, {"style", ContentType::CSS},
      {"tabindex", ContentType::Plain}, {"target", ContentType::Plain},
      {"title", ContentType::Plain}, {"type", ContentType::Unsafe}, {"usemap", ContentType::URL},
      {"value", ContentType::Unsafe}, {"width", ContentType::Plain}, {"wrap", ContentType::Plain},
      {"xmlns", ContentType::URL},
  };
  // The binary search needs kAttrs kept in std::string_view byte order; an entry added out of
  // order may never be found. Names are compared exactly as given, with no case folding here, so
  // "HREF" misses the table.
  auto it = std::lower_bound(std::begin(kAttrs), std::end(kAttrs), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  // lower_bound gives the first entry not less than the name, so only an exact match takes the
  // table's type; "hrefx" lands past "href" and falls through.
  if (it != std::end(kAttrs) && it->first == name) return it->second;
  // Handlers are checked only after the table, which is why "open" (in the table as Plain) is not
  // taken for a script attribute while "onclick" gives JS.
  if (name.rfind("on", 0) == 0) return ContentType::JS;
  // A match anywhere in the name counts: "data-thumb-url" becomes "thumb-url", which holds "url"
  // and gives URL; "resource" holds "src" nowhere and stays Plain.
  if (name.find("src") != npos || name.find("uri") != npos || name.find("url") != npos)
    return ContentType::URL;
  // Every name that no rule above claims is treated as plain text.
  return ContentType::Plain;
}

// Packs the context into a short string for the instance and memo keys in escape.cc, so two
// contexts must give the same key exactly when they should share escaper choices. Each enum field
// becomes one character 'A' plus its value: six fields all 0, with tmplDepth 0 and tail 0, give
// "AAAAAA".
std::string Context::key() const {
  std::string k;
  k += static_cast<char>('A' + static_cast<int>(state));
  k += static_cast<char>('A' + static_cast<int>(delim));
  k += static_cast<char>('A' + static_cast<int>(urlPart));
  k += static_cast<char>('A' + static_cast<int>(jsCtx));
  k += static_cast<char>('A' + static_cast<int>(attr));
  k += static_cast<char>('A' + static_cast<int>(element));
  // Only the first tmplDepth brace counts are used, each followed by a comma so that counts 1 and
  // 2 ("1,2,") cannot be read as 12 ("12,").
  for (int i = 0; i < tmplDepth; ++i) k += std::to_string(braces[i]) + ",";
  // The tail is added only when it is nonzero, behind a "t", so a context whose text left a token
  // open keys apart from the same context without one.
  if (tail) k += "t" + std::to_string(tail);
  return k;
}

// Writes the context for error messages. Fields at their zero value are left out, and brace counts
// are not printed: a double-quoted attribute value with everything else zero prints as "{stateAttr
// delimDoubleQuote}".
std::string Context::str() const {
  static const char* const kDelims[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote",
                                        "delimSpaceOrTagEnd"};
  static const char* const kURL[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag",
                                     "urlPartUnknown", "urlPartScheme", "urlPartSchemeData"};
  static const char* const kJS[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
  static const char* const kAttr[] = {"attrNone", "attrScript", "attrScriptType", "attrStyle",
                                      "attrURL", "attrSrcset"};
  static const char* const kElem[] = {"elementNone", "elementScript", "elementStyle",
                                      "elementTextarea", "elementTitle"};
  std::string r = "{";
  r += stateName(state);
  if (delim != Delim::None) r += std::string(" ") + kDelims[static_cast<int>(delim)];
  if (urlPart != UrlPart::None) r += std::string(" ") + kURL[static_cast<int>(urlPart)];
  // jsCtxRegexp is the zero value of this field, so it is the one left out, not jsCtxUnknown.
  if (jsCtx != JsCtx::Regexp) r += std::string(" ") + kJS[static_cast<int>(jsCtx)];
  if (attr != AttrKind::None) r += std::string(" ") + kAttr[static_cast<int>(attr)];
  if (element != Element::None) r += std::string(" ") + kElem[static_cast<int>(element)];
  // The tail prints as its raw number, so several tail bits show as their sum.
  if (tail) r += " tail" + std::to_string(tail);
  return r + "}";
}

}  // namespace tpl::detail
