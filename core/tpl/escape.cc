// Context-aware escaping, decided once at parse time.
//
// A small HTML tokenizer runs over the text of each template and gives the
// context (HTML text, tag, attribute value of some kind, script, style, …)
// at every action; the action then gets the escapers of that context. A
// template called with {{template}} is escaped for the context of the call:
// each (template, starting context) pair is an Instance with its own escaper
// choices, so one sub-template can serve text and attribute positions alike.
//
// Invariants:
//  (1) Every output action that can run has its escapers decided; the executor
//      refuses an action without them.
//  (2) Both branches of if/with/range end in the same context (or contexts
//      that differ only where no later action depends on it), and a range
//      body ends where it began.
//  (3) A page template ends in HTML text.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/tpl/internal.h"
#include "core/utf8.h"

namespace tpl::detail {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr int kMaxCallDepth = 200;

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

bool isComment(State s) {
  switch (s) {
    case State::HTMLCmt: case State::JSBlockCmt: case State::JSLineCmt:
    case State::CSSBlockCmt: case State::CSSLineCmt:
      return true;
    default:
      return false;
  }
}

bool isInScriptLiteral(State s) {
  return s == State::JSDqStr || s == State::JSSqStr || s == State::JSBqStr || s == State::JSRegexp;
}

bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t eatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && isHTMLSpace(s[i])) ++i;
  return i;
}

bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiAlnum(char c) { return asciiAlpha(c) || (c >= '0' && c <= '9'); }

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

std::string quoted(std::string_view s, size_t max = 32) {
  std::string r = "\"";
  size_t n = 0;
  for (char c : s) {
    if (n++ == max) {
      r += "...";
      break;
    }
    if (c == '"' || c == '\\') r += '\\';
    if (c == '\n') {
      r += "\\n";
      continue;
    }
    r += c;
  }
  return r + "\"";
}

void setErr(Context& c, std::string msg) {
  c = Context{};
  c.state = State::Error;
  c.err = std::move(msg);
}

State elementContentType(Element e) {
  switch (e) {
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    case Element::Textarea: case Element::Title: return State::RCDATA;
    default: return State::Text;
  }
}

const char* elementName(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    default: return "";
  }
}

State attrStartState(AttrKind a) {
  switch (a) {
    case AttrKind::Script: return State::JS;
    case AttrKind::Style: return State::CSS;
    case AttrKind::URL: return State::URL;
    case AttrKind::Srcset: return State::Srcset;
    default: return State::Attr;
  }
}

}  // namespace

// What an attribute's value holds, judged by its name the way Go's
// html/template judges it: the known attributes by a table, then handlers by
// their "on" prefix, then custom attributes that look like they hold a URL.
ContentType attrType(std::string_view name) {
  if (name.rfind("data-", 0) == 0) {
    name.remove_prefix(5);
  } else if (size_t colon = name.find(':'); colon != npos) {
    if (name.substr(0, colon) == "xmlns") return ContentType::URL;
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
  auto it = std::lower_bound(std::begin(kAttrs), std::end(kAttrs), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  if (it != std::end(kAttrs) && it->first == name) return it->second;
  if (name.rfind("on", 0) == 0) return ContentType::JS;
  if (name.find("src") != npos || name.find("uri") != npos || name.find("url") != npos)
    return ContentType::URL;
  return ContentType::Plain;
}

namespace {

bool isJSType(std::string_view mime) {
  std::string m = lower(mime.substr(0, mime.find(';')));
  size_t b = 0, e = m.size();
  while (b < e && isHTMLSpace(m[b])) ++b;
  while (e > b && isHTMLSpace(m[e - 1])) --e;
  m = m.substr(b, e - b);
  static const char* const kTypes[] = {
      "", "application/ecmascript", "application/javascript", "application/json",
      "application/ld+json", "application/x-ecmascript", "application/x-javascript", "module",
      "text/ecmascript", "text/javascript", "text/javascript1.0", "text/javascript1.1",
      "text/javascript1.2", "text/javascript1.3", "text/javascript1.4", "text/javascript1.5",
      "text/jscript", "text/livescript", "text/x-ecmascript", "text/x-javascript",
  };
  for (const char* t : kTypes)
    if (m == t) return true;
  return false;
}

// The end of a tag name starting at i, and the element it names.
size_t eatTagName(std::string_view s, size_t i, Element& e) {
  e = Element::None;
  if (i == s.size() || !asciiAlpha(s[i])) return i;
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (asciiAlnum(x)) {
      ++j;
      continue;
    }
    if ((x == ':' || x == '-') && j + 1 < s.size() && asciiAlnum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  std::string name = lower(s.substr(i, j - i));
  if (name == "script") e = Element::Script;
  else if (name == "style") e = Element::Style;
  else if (name == "textarea") e = Element::Textarea;
  else if (name == "title") e = Element::Title;
  return j;
}

bool eatAttrName(std::string_view s, size_t i, size_t& j, Context& c) {
  for (j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ': case '\t': case '\n': case '\f': case '\r': case '=': case '>':
        return true;
      case '\'': case '"': case '<':
        setErr(c, quoted(s.substr(j, 1)) + " in attribute name: " + quoted(s));
        return false;
      default:
        break;
    }
  }
  return true;
}

// The position of "</tag" (any case) followed by a separator, or npos.
size_t indexTagEnd(std::string_view s, std::string_view tag) {
  size_t from = 0;
  while (true) {
    size_t i = s.find("</", from);
    if (i == npos) return npos;
    size_t k = i + 2;
    if (k + tag.size() < s.size() && equalFold(s.substr(k, tag.size()), tag)) {
      char sep = s[k + tag.size()];
      if (sep == '>' || sep == '/' || isHTMLSpace(sep)) return i;
    }
    from = i + 2;
  }
}

size_t tText(Context& c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find('<', k);
    if (i == npos || i + 1 == s.size()) return s.size();
    if (s.substr(i, 4) == "<!--") {
      c = Context{};
      c.state = State::HTMLCmt;
      return i + 4;
    }
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return s.size();
      end = true;
      ++i;
    }
    Element e;
    size_t j = eatTagName(s, i, e);
    if (j != i) {
      c = Context{};
      c.state = State::Tag;
      c.element = end ? Element::None : e;
      return j;
    }
    k = j;
  }
}

size_t tTag(Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  if (s[i] == '>') {
    Element e = c.element;
    c = Context{};
    c.state = elementContentType(e);
    c.element = e;
    return i + 1;
  }
  size_t j;
  if (!eatAttrName(s, i, j, c)) return s.size();
  if (i == j) {
    setErr(c, "expected space, attr name, or end of tag, but got " + quoted(s.substr(i)));
    return s.size();
  }
  std::string name = lower(s.substr(i, j - i));
  // The values of unsafe and HTML-holding attributes are plain text here;
  // only a name taken from data is refused for them.
  AttrKind attr = AttrKind::None;
  if (c.element == Element::Script && name == "type") {
    attr = AttrKind::ScriptType;
  } else {
    switch (attrType(name)) {
      case ContentType::URL: attr = AttrKind::URL; break;
      case ContentType::CSS: attr = AttrKind::Style; break;
      case ContentType::JS: attr = AttrKind::Script; break;
      case ContentType::Srcset: attr = AttrKind::Srcset; break;
      default: break;
    }
  }
  Element e = c.element;
  c = Context{};
  c.element = e;
  c.attr = attr;
  c.state = j == s.size() ? State::AttrName : State::AfterName;
  return j;
}

size_t tAttrName(Context& c, std::string_view s) {
  size_t i;
  if (!eatAttrName(s, 0, i, c)) return s.size();
  if (i != s.size()) c.state = State::AfterName;
  return i;
}

size_t tAfterName(Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  if (s[i] != '=') {
    // A valueless attribute, or the end of the tag.
    c.state = State::Tag;
    return i;
  }
  c.state = State::BeforeValue;
  return i + 1;
}

size_t tBeforeValue(Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  Delim d = Delim::SpaceOrTagEnd;
  if (s[i] == '\'') d = Delim::SingleQuote, ++i;
  else if (s[i] == '"') d = Delim::DoubleQuote, ++i;
  c.state = attrStartState(c.attr);
  c.delim = d;
  return i;
}

size_t tHTMLCmt(Context& c, std::string_view s) {
  size_t i = s.find("-->");
  if (i == npos) return s.size();
  c = Context{};
  return i + 3;
}

size_t tSpecialTagEnd(Context& c, std::string_view s) {
  if (c.element != Element::None) {
    // "</script" inside a script's string or comment is escaped, not an end.
    if (c.element == Element::Script && (isInScriptLiteral(c.state) || isComment(c.state)))
      return s.size();
    size_t i = indexTagEnd(s, elementName(c.element));
    if (i != npos) {
      c = Context{};
      return i;
    }
  }
  return s.size();
}

size_t tURL(Context& c, std::string_view s) {
  if (s.find_first_of("#?") != npos) c.urlPart = UrlPart::QueryOrFrag;
  else if (eatWhiteSpace(s, 0) != s.size() && c.urlPart == UrlPart::None)
    c.urlPart = UrlPart::PreQuery;
  return s.size();
}

bool isJSIdentPart(char c) { return c == '$' || c == '_' || asciiAlnum(c); }

// Whether a "/" after `s` starts a regular expression or a division.
JsCtx nextJSCtx(std::string_view s, JsCtx preceding) {
  while (!s.empty()) {
    char last = s.back();
    if (last == ' ' || last == '\t' || last == '\n' || last == '\f' || last == '\r') {
      s.remove_suffix(1);
    } else if (s.size() >= 3 && s.substr(s.size() - 3, 2) == "\xE2\x80" &&
               (last == '\xA8' || last == '\xA9')) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  if (s.empty()) return preceding;
  size_t n = s.size();
  char c = s[n - 1];
  switch (c) {
    case '+': case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return ((n - start) & 1) == 1 ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.':
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
      return JsCtx::Regexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^':
    case '?': case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JsCtx::Regexp;
    default: {
      size_t j = n;
      while (j > 0 && isJSIdentPart(s[j - 1])) --j;
      std::string_view word = s.substr(j);
      static const char* const kKeywords[] = {
          "break", "case", "continue", "delete", "do", "else", "finally", "in",
          "instanceof", "return", "throw", "try", "typeof", "void",
      };
      for (const char* k : kKeywords)
        if (word == k) return JsCtx::Regexp;
      return JsCtx::DivOp;
    }
  }
}

size_t tJS(Context& c, std::string_view s) {
  const char* specials = c.tmplDepth > 0 ? "\"'`/{}" : "\"'`/";
  size_t i = s.find_first_of(specials);
  if (i == npos) {
    c.jsCtx = nextJSCtx(s, c.jsCtx);
    return s.size();
  }
  c.jsCtx = nextJSCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"':
      c.state = State::JSDqStr;
      c.jsCtx = JsCtx::Regexp;
      break;
    case '\'':
      c.state = State::JSSqStr;
      c.jsCtx = JsCtx::Regexp;
      break;
    case '`':
      c.state = State::JSBqStr;
      c.jsCtx = JsCtx::Regexp;
      break;
    case '{':
      ++c.braces[c.tmplDepth - 1];
      c.jsCtx = JsCtx::Regexp;
      break;
    case '}':
      if (c.braces[c.tmplDepth - 1] == 0) {
        // The end of a ${…} substitution: back inside the template literal.
        --c.tmplDepth;
        c.state = State::JSBqStr;
      } else {
        --c.braces[c.tmplDepth - 1];
        c.jsCtx = JsCtx::Regexp;
      }
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::JSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::JSBlockCmt;
        ++i;
      } else if (c.jsCtx == JsCtx::Regexp) {
        c.state = State::JSRegexp;
      } else if (c.jsCtx == JsCtx::DivOp) {
        c.jsCtx = JsCtx::Regexp;
      } else {
        setErr(c, "'/' could start a division or regexp: " + quoted(s.substr(i)));
        return s.size();
      }
      break;
  }
  return i + 1;
}

size_t tJSDelimited(Context& c, std::string_view s) {
  const char* specials = "\\\"";
  switch (c.state) {
    case State::JSSqStr: specials = "\\'"; break;
    case State::JSBqStr: specials = "\\`$"; break;
    case State::JSRegexp: specials = "\\/[]"; break;
    default: break;
  }
  size_t k = 0;
  bool inCharset = false;
  while (true) {
    size_t i = s.find_first_of(specials, k);
    if (i == npos) break;
    switch (s[i]) {
      case '\\':
        ++i;
        if (i == s.size()) {
          setErr(c, "unfinished escape sequence in JS string: " + quoted(s));
          return s.size();
        }
        break;
      case '[':
        inCharset = true;
        break;
      case ']':
        inCharset = false;
        break;
      case '$':
        if (i + 1 < s.size() && s[i + 1] == '{') {
          if (c.tmplDepth == sizeof c.braces) {
            setErr(c, "JS template literal substitutions nested too deeply");
            return s.size();
          }
          c.braces[c.tmplDepth++] = 0;
          c.state = State::JS;
          c.jsCtx = JsCtx::Regexp;
          return i + 2;
        }
        break;
      case '/':
        // "</script" inside a regexp does not end it; it is escaped later.
        if (i > 0 && i + 7 <= s.size() && equalFold(s.substr(i - 1, 8), "</script")) {
          ++i;
          break;
        }
        [[fallthrough]];
      default:
        if (!inCharset) {
          c.state = State::JS;
          c.jsCtx = JsCtx::DivOp;
          return i + 1;
        }
    }
    k = i + 1;
  }
  if (inCharset) {
    setErr(c, "unfinished JS regexp charset: " + quoted(s));
    return s.size();
  }
  return s.size();
}

size_t tBlockCmt(Context& c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == npos) return s.size();
  c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  return i + 2;
}

size_t tLineCmt(Context& c, std::string_view s) {
  size_t i = npos;
  if (c.state == State::JSLineCmt) {
    for (size_t k = 0; k < s.size(); ++k) {
      if (s[k] == '\n' || s[k] == '\r' ||
          (s.substr(k, 2) == "\xE2\x80" && k + 2 < s.size() && (s[k + 2] == '\xA8' || s[k + 2] == '\xA9'))) {
        i = k;
        break;
      }
    }
  } else {
    i = s.find_first_of("\n\f\r");
  }
  if (i == npos) return s.size();
  // The line end is not part of the comment.
  c.state = c.state == State::JSLineCmt ? State::JS : State::CSS;
  return i;
}

bool isCSSNmchar(unsigned char c) {
  return asciiAlnum(static_cast<char>(c)) || c == '-' || c == '_' || c >= 0x80;
}

bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  size_t i = b.size() - kw.size();
  if (i != 0 && isCSSNmchar(static_cast<unsigned char>(b[i - 1]))) return false;
  return lower(b.substr(i)) == kw;
}

size_t tCSS(Context& c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == npos) return s.size();
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && isHTMLSpace(p.back())) p.remove_suffix(1);
        if (endsWithCSSKeyword(p, "url")) {
          size_t j = eatWhiteSpace(s, i + 1);
          if (j != s.size() && s[j] == '"') c.state = State::CSSDqURL, ++j;
          else if (j != s.size() && s[j] == '\'') c.state = State::CSSSqURL, ++j;
          else c.state = State::CSSURL;
          return j;
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = State::CSSLineCmt;
            return i + 2;
          }
          if (s[i + 1] == '*') {
            c.state = State::CSSBlockCmt;
            return i + 2;
          }
        }
        break;
      case '"':
        c.state = State::CSSDqStr;
        return i + 1;
      case '\'':
        c.state = State::CSSSqStr;
        return i + 1;
    }
    k = i + 1;
  }
}

size_t tCSSStr(Context& c, std::string_view s) {
  const char* endAndEsc = "\\\"";
  if (c.state == State::CSSSqStr || c.state == State::CSSSqURL) endAndEsc = "\\'";
  else if (c.state == State::CSSURL) endAndEsc = "\\\t\n\f\r )";
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of(endAndEsc, k);
    if (i == npos) {
      tURL(c, s.substr(k));
      return s.size();
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        setErr(c, "unfinished escape sequence in CSS string: " + quoted(s));
        return s.size();
      }
    } else {
      c.state = State::CSS;
      return i + 1;
    }
    tURL(c, s.substr(0, i + 1));
    k = i + 1;
  }
}

size_t transition(Context& c, std::string_view s) {
  switch (c.state) {
    case State::Text: return tText(c, s);
    case State::Tag: return tTag(c, s);
    case State::AttrName: return tAttrName(c, s);
    case State::AfterName: return tAfterName(c, s);
    case State::BeforeValue: return tBeforeValue(c, s);
    case State::HTMLCmt: return tHTMLCmt(c, s);
    case State::RCDATA: return tSpecialTagEnd(c, s);
    case State::URL: case State::Srcset: return tURL(c, s);
    case State::JS: return tJS(c, s);
    case State::JSDqStr: case State::JSSqStr: case State::JSBqStr: case State::JSRegexp:
      return tJSDelimited(c, s);
    case State::JSBlockCmt: case State::CSSBlockCmt: return tBlockCmt(c, s);
    case State::JSLineCmt: case State::CSSLineCmt: return tLineCmt(c, s);
    case State::CSS: return tCSS(c, s);
    case State::CSSDqStr: case State::CSSSqStr: case State::CSSDqURL: case State::CSSSqURL:
    case State::CSSURL:
      return tCSSStr(c, s);
    default:
      return s.size();
  }
}

// Decodes the character references that matter for finding token boundaries
// inside attribute values (onclick="f(&quot;x&quot;)").
std::string htmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == npos || semi - i > 10) {
      out += s[i++];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    uint32_t r = 0;
    bool ok = true;
    if (!name.empty() && name[0] == '#') {
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) ok = false;
      for (char d : digits) {
        int v = d >= '0' && d <= '9' ? d - '0'
                : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
        if (v < 0 || r > 0x10FFFF) {
          ok = false;
          break;
        }
        r = r * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (r == 0 || r > 0x10FFFF) r = 0xFFFD;
    } else if (name == "quot") r = '"';
    else if (name == "amp") r = '&';
    else if (name == "lt") r = '<';
    else if (name == "gt") r = '>';
    else if (name == "apos") r = '\'';
    else if (name == "nbsp") r = 0xA0;
    else ok = false;
    if (!ok) {
      out += s[i++];
      continue;
    }
    appendUTF8(r, out);
    i = semi + 1;
  }
  return out;
}

const char* delimEnds(Delim d) {
  switch (d) {
    case Delim::DoubleQuote: return "\"";
    case Delim::SingleQuote: return "'";
    default: return " \t\n\f\r>";
  }
}

// The context after (a prefix of) `s`; returns how much of `s` it consumed.
size_t contextAfterText(Context& c, std::string_view s) {
  if (c.delim == Delim::None) {
    Context c1 = c;
    size_t i = tSpecialTagEnd(c1, s);
    if (i == 0) {
      // An end tag such as </script> comes first: leave the element.
      c = c1;
      return 0;
    }
    return transition(c, s.substr(0, i));
  }
  size_t i = s.find_first_of(delimEnds(c.delim));
  if (i == npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != npos) {
      setErr(c, quoted(s.substr(j, 1)) + " in unquoted attr: " + quoted(s.substr(0, i)));
      return s.size();
    }
  }
  if (i == s.size()) {
    // Still inside the value: run the value's own rules over its decoded text.
    std::string u = htmlUnescape(s);
    std::string_view v = u;
    int idle = 0;
    while (!v.empty() && idle < 4) {
      State before = c.state;
      size_t n = transition(c, v);
      v.remove_prefix(std::min(n, v.size()));
      idle = n == 0 && c.state == before ? idle + 1 : 0;
    }
    return s.size();
  }
  Element element = c.element;
  // A <script type="text/template"> holds no script.
  if (c.state == State::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType &&
      !isJSType(s.substr(0, i)))
    element = Element::None;
  if (c.delim != Delim::SpaceOrTagEnd) ++i;
  c = Context{};
  c.state = State::Tag;
  c.element = element;
  return i;
}

Context nudge(Context c) {
  switch (c.state) {
    case State::Tag:
      c.state = State::AttrName;
      break;
    case State::BeforeValue:
      c.state = attrStartState(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = AttrKind::None;
      break;
    case State::AfterName:
      c.state = State::AttrName;
      c.attr = AttrKind::None;
      break;
    default:
      break;
  }
  return c;
}

bool containsSpecialScriptTag(std::string_view s) {
  std::string l = lower(s);
  return l.find("<script") != npos || l.find("</script") != npos;
}

std::string escapeSpecialScriptTags(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '<' && (equalFold(s.substr(i + 1, 6), "script") || equalFold(s.substr(i + 1, 7), "/script"))) {
      out += "\\x3C";
      ++i;
      continue;
    }
    out += s[i++];
  }
  return out;
}

bool escEquivalent(Esc predefined, Esc e) {
  if (predefined == Esc::BuiltinHtml) return e == Esc::Html || e == Esc::Attr || e == Esc::Rcdata;
  return e == Esc::UrlEscaper || e == Esc::UrlNormalizer;
}

struct RangeCtx {
  std::vector<Context> breaks, continues;
};

class Escaper {
 public:
  explicit Escaper(SetImpl& set) : set_(set) {}

  // Escapes `name` as a page of its own; returns the instance or the error.
  int escapeEntry(const std::string& name, std::string& err) {
    size_t snap = set_.instances.size();
    ranges_.clear();
    depth_ = 0;
    cur_ = nullptr;
    auto [c, idx] = escapeTree(Context{}, name, 0);
    if (c.state != State::Error && c.state != State::Text) {
      const Tmpl* t = set_.byName.find(name)->second;
      setErr(c, "html/template:" + t->file + ": template " + quoted(name, 200) +
                    " ends in a non-text context: " + c.str());
    }
    if (c.state == State::Error) {
      rollback(snap);
      err = c.err;
      return -1;
    }
    return idx;
  }

 private:
  Context errorAt(int line, const std::string& msg) {
    Context c;
    std::string file = cur_ ? cur_->t->file : std::string();
    setErr(c, "html/template:" + file + ":" + std::to_string(line) + ": " + msg);
    return c;
  }

  void rollback(size_t size) {
    while (set_.instances.size() > size) {
      const Instance& in = *set_.instances.back();
      set_.instanceByKey.erase(in.t->name + '\x1f' + in.in.key());
      set_.instances.pop_back();
    }
  }

  Ann* ann(const Node& n) { return dry_ ? nullptr : &cur_->ann[n.id]; }

  std::pair<Context, int> escapeTree(const Context& c, const std::string& name, int line) {
    std::string key = name + '\x1f' + c.key();
    auto found = set_.instanceByKey.find(key);
    if (found != set_.instanceByKey.end()) {
      Instance& in = *set_.instances[found->second];
      if (in.inProgress) in.called = true;
      return {in.out, found->second};
    }
    auto t = set_.byName.find(name);
    if (t == set_.byName.end())
      return {errorAt(line, "no such template " + quoted(name, 200)), -1};
    if (depth_ >= kMaxCallDepth) return {errorAt(line, "template calls nested too deeply"), -1};
    int idx = static_cast<int>(set_.instances.size());
    auto inst = std::make_unique<Instance>();
    inst->t = t->second;
    inst->in = c;
    set_.instances.push_back(std::move(inst));
    set_.instanceByKey[key] = idx;

    Instance* saveCur = cur_;
    bool saveDry = dry_;
    ++depth_;
    Context out = computeOutCtx(idx);
    --depth_;
    cur_ = saveCur;
    dry_ = saveDry;
    return {out, idx};
  }

  // Escapes the body, assuming first that it ends where it starts; a
  // recursive template that does not is tried once more with the context it
  // did end in.
  Context computeOutCtx(int idx) {
    size_t snap = set_.instances.size();
    Instance* in = set_.instances[idx].get();
    Context c = in->in;
    Context c1 = escapeBody(in, c);
    bool ok = c1.state != State::Error && (!in->called || c1 == c);
    if (!ok && c1.state != State::Error) {
      rollback(snap);
      in = set_.instances[idx].get();
      in->called = false;
      Context assumed = c1;
      Context c2 = escapeBody(in, assumed);
      if (c2.state != State::Error && (!in->called || c2 == assumed)) {
        c1 = c2;
        ok = true;
      } else if (c2.state == State::Error) {
        c1 = c2;
      }
    }
    if (!ok && c1.state != State::Error) {
      cur_ = in;
      c1 = errorAt(in->t->line, "cannot compute output context for template " + in->t->name);
    }
    in->out = c1;
    in->inProgress = false;
    return c1;
  }

  Context escapeBody(Instance* in, const Context& assumedOut) {
    in->out = assumedOut;
    in->inProgress = true;
    in->ann.assign(static_cast<size_t>(in->t->nodes), Ann{});
    cur_ = in;
    dry_ = false;
    return escapeList(in->in, in->t->root);
  }

  Context escapeList(Context c, const List& list) {
    for (const auto& n : list) {
      if (c.state == State::Error || c.state == State::Dead) break;
      c = escapeNode(std::move(c), *n);
    }
    return c;
  }

  Context escapeNode(Context c, const Node& n) {
    switch (n.kind) {
      case Node::Kind::Text: return escapeText(std::move(c), n);
      case Node::Kind::Action: return escapeAction(std::move(c), n);
      case Node::Kind::If: return escapeBranch(std::move(c), n, "if");
      case Node::Kind::With: return escapeBranch(std::move(c), n, "with");
      case Node::Kind::Range: return escapeBranch(std::move(c), n, "range");
      case Node::Kind::Template: {
        auto [c1, idx] = escapeTree(c, n.text, n.line);
        if (Ann* a = ann(n)) {
          a->done = true;
          a->callee = idx;
        }
        return c1;
      }
      case Node::Kind::Break:
      case Node::Kind::Continue: {
        if (ranges_.empty()) return errorAt(n.line, "break outside range");
        auto& rc = ranges_.back();
        (n.kind == Node::Kind::Break ? rc.breaks : rc.continues).push_back(c);
        if (Ann* a = ann(n)) a->done = true;
        Context dead;
        dead.state = State::Dead;
        return dead;
      }
    }
    return c;
  }

  Context escapeText(Context c, const Node& n) {
    std::string_view s = n.text;
    size_t written = 0, i = 0;
    std::string b;
    while (i != s.size()) {
      Context c1 = c;
      size_t i1 = i + contextAfterText(c1, s.substr(i));
      if (c1.state == State::Error) return errorAt(n.line, c1.err);
      if (c.state == State::Text || c.state == State::RCDATA) {
        size_t end = i1;
        if (c1.state != c.state) {
          for (size_t j = end; j > i;) {
            if (s[--j] == '<') {
              end = j;
              break;
            }
          }
        }
        // A "<" that opens no tag is written as "&lt;".
        for (size_t j = i; j < end; ++j) {
          if (s[j] == '<' && !equalFold(s.substr(j, 9), "<!doctype")) {
            b.append(s.substr(written, j - written));
            b += "&lt;";
            written = j + 1;
          }
        }
      } else if (isComment(c.state) && c.delim == Delim::None) {
        // Comments of the template are not sent.
        if (c.state == State::JSBlockCmt) {
          std::string_view body = s.substr(written, i1 - written);
          bool nl = body.find_first_of("\n\r") != npos || body.find("\xE2\x80\xA8") != npos ||
                    body.find("\xE2\x80\xA9") != npos;
          b += nl ? '\n' : ' ';
        } else if (c.state == State::CSSBlockCmt) {
          b += ' ';
        }
        written = i1;
      }
      if (c.state != c1.state && isComment(c1.state) && c1.delim == Delim::None) {
        size_t cs = i1 - 2;
        if (c1.state == State::HTMLCmt) cs -= 2;
        if (cs > written) b.append(s.substr(written, cs - written));
        written = i1;
      }
      if (isInScriptLiteral(c.state) && containsSpecialScriptTag(s.substr(i, i1 - i))) {
        if (i > written) b.append(s.substr(written, i - written));
        b += escapeSpecialScriptTags(s.substr(std::max(i, written), i1 - std::max(i, written)));
        written = i1;
      }
      if (i == i1 && c.state == c1.state) return errorAt(n.line, "internal error: no progress in text");
      c = std::move(c1);
      i = i1;
    }
    if (Ann* a = ann(n)) {
      a->done = true;
      if (written != 0) {
        if (!isComment(c.state) || c.delim != Delim::None) b.append(s.substr(written));
        a->rewritten = true;
        a->text = std::move(b);
      }
    }
    return c;
  }

  Context escapeAction(Context c, const Node& n) {
    if (!n.pipe->decl.empty()) {
      // An assignment writes nothing.
      if (Ann* a = ann(n)) a->done = true;
      return c;
    }
    c = nudge(std::move(c));
    std::vector<Esc> s;
    switch (c.state) {
      case State::Error:
        return c;
      case State::URL: case State::CSSDqStr: case State::CSSSqStr: case State::CSSDqURL:
      case State::CSSSqURL: case State::CSSURL:
        switch (c.urlPart) {
          case UrlPart::None:
            s.push_back(Esc::UrlFilter);
            [[fallthrough]];
          case UrlPart::PreQuery:
            s.push_back(c.state == State::CSSDqStr || c.state == State::CSSSqStr ? Esc::CssStr
                                                                                 : Esc::UrlNormalizer);
            break;
          case UrlPart::QueryOrFrag:
            s.push_back(Esc::UrlEscaper);
            break;
          case UrlPart::Unknown:
            return errorAt(n.line, "{{" + n.pipe->src + "}} appears in an ambiguous context within a URL");
        }
        break;
      case State::Srcset:
        s.push_back(Esc::Srcset);
        break;
      case State::JS:
        s.push_back(Esc::JsVal);
        // A "/" after a value is a division.
        c.jsCtx = JsCtx::DivOp;
        break;
      case State::JSDqStr: case State::JSSqStr:
        s.push_back(Esc::JsStr);
        break;
      case State::JSBqStr:
        s.push_back(Esc::JsTmpl);
        break;
      case State::JSRegexp:
        s.push_back(Esc::JsRegexp);
        break;
      case State::CSS:
        s.push_back(Esc::CssValue);
        break;
      case State::Text:
        s.push_back(Esc::Html);
        break;
      case State::RCDATA:
        s.push_back(Esc::Rcdata);
        break;
      case State::Attr:
        break;
      case State::AttrName: case State::Tag:
        c.state = State::AttrName;
        s.push_back(Esc::HtmlName);
        break;
      default:
        if (!isComment(c.state)) return errorAt(n.line, std::string("unexpected state ") + stateName(c.state));
        s.push_back(Esc::Comment);
    }
    switch (c.delim) {
      case Delim::None: break;
      case Delim::SpaceOrTagEnd: s.push_back(Esc::NoSpace); break;
      default: s.push_back(Esc::Attr);
    }
    if (Ann* a = ann(n)) {
      a->done = true;
      fitPredefined(*n.pipe, s, *a);
      a->esc = std::move(s);
    }
    return c;
  }

  // A pipeline that ends in the page's own `html` or `urlquery` keeps it in
  // place of the context's equivalent escaper rather than escaping twice.
  static void fitPredefined(const Pipe& p, std::vector<Esc>& s, Ann& a) {
    const Command& last = p.cmds.back();
    const Arg& first = *last.args[0];
    if (first.kind != Arg::Kind::Function || first.func ||
        (first.builtin != Builtin::Html && first.builtin != Builtin::Urlquery))
      return;
    Esc pre = first.builtin == Builtin::Html ? Esc::BuiltinHtml : Esc::BuiltinUrlquery;
    bool dup = false;
    for (Esc& e : s) {
      if (escEquivalent(pre, e)) {
        e = pre;
        dup = true;
      }
    }
    if (p.cmds.size() == 1 && last.args.size() > 1) {
      a.asPrint = true;
      if (!dup) s.insert(s.begin(), pre);
    } else if (dup) {
      a.cmds = static_cast<int>(p.cmds.size()) - 1;
    }
  }

  Context join(const Context& a, const Context& b, int line, const char* nodeName) {
    if (a.state == State::Error) return a;
    if (b.state == State::Error) return b;
    if (a.state == State::Dead) return b;
    if (b.state == State::Dead) return a;
    if (a == b) return a;
    Context c = a;
    c.urlPart = b.urlPart;
    if (c == b) {
      c.urlPart = UrlPart::Unknown;
      return c;
    }
    c = a;
    c.jsCtx = b.jsCtx;
    if (c == b) {
      c.jsCtx = JsCtx::Unknown;
      return c;
    }
    // <p title={{if .C}}{{.}}{{end}}: a nudged context joins an unnudged one.
    Context na = nudge(a), nb = nudge(b);
    if (!(na == a && nb == b)) {
      Context e = join(na, nb, line, nodeName);
      if (e.state != State::Error) return e;
    }
    return errorAt(line, std::string("{{") + nodeName + "}} branches end in different contexts: " +
                             a.str() + ", " + b.str());
  }

  Context joinRange(Context c0, const RangeCtx& rc, int line) {
    for (const auto& b : rc.breaks) {
      c0 = join(c0, b, line, "range");
      if (c0.state == State::Error) {
        c0.err = "at range loop break: " + c0.err;
        return c0;
      }
    }
    for (const auto& b : rc.continues) {
      c0 = join(c0, b, line, "range");
      if (c0.state == State::Error) {
        c0.err = "at range loop continue: " + c0.err;
        return c0;
      }
    }
    return c0;
  }

  Context escapeBranch(Context c, const Node& n, const char* nodeName) {
    bool isRange = n.kind == Node::Kind::Range;
    if (Ann* a = ann(n)) a->done = true;
    if (isRange) ranges_.emplace_back();
    Context c0 = escapeList(c, n.list);
    if (isRange) {
      if (c0.state != State::Error) c0 = joinRange(c0, ranges_.back(), n.line);
      ranges_.pop_back();
      if (c0.state == State::Error) return c0;
      // The body can run again: it must also fit the context it ends in.
      ranges_.emplace_back();
      bool saveDry = dry_;
      dry_ = true;
      Context c1 = escapeList(c0, n.list);
      dry_ = saveDry;
      Context j = join(c0, c1, n.line, nodeName);
      if (j.state == State::Error) {
        ranges_.pop_back();
        j.err = prefixDescription(j.err, "on range loop re-entry: ");
        return j;
      }
      c0 = joinRange(j, ranges_.back(), n.line);
      ranges_.pop_back();
      if (c0.state == State::Error) return c0;
    }
    Context c1 = escapeList(c, n.elseList);
    return join(c0, c1, n.line, nodeName);
  }

  // Puts `prefix` in front of the description part of "html/template:f:l: desc".
  static std::string prefixDescription(const std::string& err, const std::string& prefix) {
    size_t p = err.find(": ");
    if (err.rfind("html/template:", 0) != 0 || p == std::string::npos) return prefix + err;
    return err.substr(0, p + 2) + prefix + err.substr(p + 2);
  }

  SetImpl& set_;
  Instance* cur_ = nullptr;
  bool dry_ = false;
  int depth_ = 0;
  std::vector<RangeCtx> ranges_;
};

}  // namespace

std::string Context::key() const {
  std::string k;
  k += static_cast<char>('A' + static_cast<int>(state));
  k += static_cast<char>('A' + static_cast<int>(delim));
  k += static_cast<char>('A' + static_cast<int>(urlPart));
  k += static_cast<char>('A' + static_cast<int>(jsCtx));
  k += static_cast<char>('A' + static_cast<int>(attr));
  k += static_cast<char>('A' + static_cast<int>(element));
  for (int i = 0; i < tmplDepth; ++i) k += std::to_string(braces[i]) + ",";
  return k;
}

std::string Context::str() const {
  static const char* const kDelims[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote",
                                        "delimSpaceOrTagEnd"};
  static const char* const kURL[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag",
                                     "urlPartUnknown"};
  static const char* const kJS[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
  static const char* const kAttr[] = {"attrNone", "attrScript", "attrScriptType", "attrStyle",
                                      "attrURL", "attrSrcset"};
  static const char* const kElem[] = {"elementNone", "elementScript", "elementStyle",
                                      "elementTextarea", "elementTitle"};
  std::string r = "{";
  r += stateName(state);
  if (delim != Delim::None) r += std::string(" ") + kDelims[static_cast<int>(delim)];
  if (urlPart != UrlPart::None) r += std::string(" ") + kURL[static_cast<int>(urlPart)];
  if (jsCtx != JsCtx::Regexp) r += std::string(" ") + kJS[static_cast<int>(jsCtx)];
  if (attr != AttrKind::None) r += std::string(" ") + kAttr[static_cast<int>(attr)];
  if (element != Element::None) r += std::string(" ") + kElem[static_cast<int>(element)];
  return r + "}";
}

Status escapeSet(SetImpl& set) {
  Escaper e(set);
  // Files first: their failures stop the program at start.
  for (const auto& [name, t] : set.byName) {
    if (t->name != t->file) continue;
    std::string err;
    int idx = e.escapeEntry(t->name, err);
    if (idx < 0) return Error::internal(err);
    set.entry[t->name] = idx;
  }
  // A defined template that cannot stand as a page of its own (one that ends
  // inside a tag, say) is fine as long as it is only called from the right
  // places; running it directly reports why it cannot be.
  for (const auto& [name, t] : set.byName) {
    if (set.entry.count(name)) continue;
    std::string err;
    int idx = e.escapeEntry(name, err);
    if (idx < 0) set.entryError[name] = err;
    else set.entry[name] = idx;
  }
  return {};
}

}  // namespace tpl::detail
