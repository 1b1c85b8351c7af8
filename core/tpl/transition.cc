// The HTML tokenizer of the escaper: the context after a piece of template
// text, state by state (text, tags, attributes, scripts, styles, comments).
#include <algorithm>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>

#include "core/tpl/internal.h"
#include "core/tpl/transition.h"
#include "core/utf8.h"

namespace tpl::detail {
namespace {

// The five HTML white space bytes; vertical tab is not one of them.
bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Returns the first index at or after i that is not HTML white space, or s.size() when the rest of
// s is all white space.
size_t eatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && isHTMLSpace(s[i])) ++i;
  return i;
}

bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiAlnum(char c) { return asciiAlpha(c) || (c >= '0' && c <= '9'); }

// Lowercases ASCII letters only; every other byte, including UTF-8 bytes, is copied unchanged, so
// tag and keyword checks do not depend on the locale.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Maps the element just opened to the state its content is read in: script and style get their own
// languages, textarea and title are RCDATA (text until their own end tag), and any other element
// is plain text.
State elementContentType(Element e) {
  switch (e) {
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    case Element::Textarea: case Element::Title: return State::RCDATA;
    default: return State::Text;
  }
}

// The end-tag name that tSpecialTagEnd searches for; it is empty for elements whose content is
// ordinary text.
const char* elementName(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    default: return "";
  }
}

// The state a value starts in once its quote (or its first byte, when unquoted) is reached, chosen
// by the attribute kind that tTag recorded.
State attrStartState(AttrKind a) {
  switch (a) {
    case AttrKind::Script: return State::JS;
    case AttrKind::Style: return State::CSS;
    case AttrKind::URL: return State::URL;
    case AttrKind::Srcset: return State::Srcset;
    default: return State::Attr;
  }
}

// Decides whether a script element's type value keeps its content as script. Only the part before
// ";" counts, lowercased and trimmed, so " Text/JavaScript; charset=utf-8" becomes
// "text/javascript" and matches. The empty entry in the list means an empty or all-space type also
// counts as script.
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
  // The element stays None both for an unknown name and when no name starts at i; a return value
  // equal to i tells the caller there was no tag.
  e = Element::None;
  if (i == s.size() || !asciiAlpha(s[i])) return i;
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (asciiAlnum(x)) {
      ++j;
      continue;
    }
    // A ":" or "-" joins the name only when an alphanumeric byte follows it: "my-tag" is read
    // whole, while "a-" stops before the "-".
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

// Scans an attribute name from i and stores its end in j. It returns false after putting c into
// the error state when a quote or "<" appears in the name. If s ends mid-name, j is s.size().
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
  // Returns the offset of the "</", not the offset after the tag. Example: s="x</SCRIPT >" with
  // tag "script": i=1, k=3, the separator is ' ', so the result is 1.
  size_t from = 0;
  while (true) {
    size_t i = s.find("</", from);
    if (i == npos) return npos;
    size_t k = i + 2;
    // The strict less-than keeps s[k + tag.size()] in bounds, so "</script" at the very end of s
    // is not matched until its separator is seen.
    if (k + tag.size() < s.size() && equalFold(s.substr(k, tag.size()), tag)) {
      char sep = s[k + tag.size()];
      if (sep == '>' || sep == '/' || isHTMLSpace(sep)) return i;
    }
    // Resume after this "</" so the next search does not find it again.
    from = i + 2;
  }
}

// Looks for the start of a tag or comment in text. It returns the index just past the opener with
// a fresh context, or consumes all of s and leaves c unchanged.
size_t tText(Context& c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find('<', k);
    // A "<" as the last byte cannot start a tag yet, so it is consumed as text.
    if (i == npos || i + 1 == s.size()) return s.size();
    if (s.substr(i, 4) == "<!--") {
      // A fresh context drops every field from before; the comment lasts until "-->".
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
      // An end tag's attributes must not lead into element content, so the element recorded is
      // None.
      c.element = end ? Element::None : e;
      return j;
    }
    // A "<" not followed by a name, as in "a < b", is text; the search resumes just past it.
    k = j;
  }
}

// Inside a tag, after its name or an earlier attribute. It skips white space, then either closes
// the tag or reads an attribute name and classifies it.
size_t tTag(Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  // ">" closes the start tag. The element recorded at the name picks the content state, and the
  // element is kept so that tSpecialTagEnd knows which end tag to look for.
  if (s[i] == '>') {
    Element e = c.element;
    c = Context{};
    c.state = elementContentType(e);
    c.element = e;
    return i + 1;
  }
  size_t j;
  if (!eatAttrName(s, i, j, c)) return s.size();
  // White space and ">" were handled above, so the only thing that can stop the name at its first
  // byte here is "=".
  if (i == j) {
    setErr(c, "expected space, attr name, or end of tag, but got " + quoted(s.substr(i)));
    return s.size();
  }
  std::string name = lower(s.substr(i, j - i));
  // The values of unsafe and HTML-holding attributes are plain text here;
  // only a name taken from data is refused for them.
  AttrKind attr = AttrKind::None;
  // Only "type" on a script element gets ScriptType, so that contextAfterText can test its value
  // with isJSType when the value ends.
  if (c.element == Element::Script && name == "type") {
    attr = AttrKind::ScriptType;
  } else {
    // Names that attrType does not map to one of these keep AttrKind::None, and their values are
    // read in the Attr state.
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
  // If the name runs to the end of s, more of it may follow in the next text, so the state stays
  // AttrName; otherwise the name is complete.
  c.state = j == s.size() ? State::AttrName : State::AfterName;
  return j;
}

// Continues a name begun in earlier text; the state stays AttrName when s ends before a
// terminator.
size_t tAttrName(Context& c, std::string_view s) {
  size_t i;
  if (!eatAttrName(s, 0, i, c)) return s.size();
  if (i != s.size()) c.state = State::AfterName;
  return i;
}

// After a name, "=" starts a value. Any other byte returns to Tag without being consumed, so tTag
// reads it as the next attribute or the end of the tag.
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

// Picks the delimiter. A quote is consumed and becomes the delimiter; otherwise the value is
// unquoted, starts at the first non-space byte, and that byte is left unconsumed.
size_t tBeforeValue(Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  Delim d = Delim::SpaceOrTagEnd;
  if (s[i] == '\'') d = Delim::SingleQuote, ++i;
  else if (s[i] == '"') d = Delim::DoubleQuote, ++i;
  c.state = attrStartState(c.attr);
  // Once delim is set, contextAfterText handles the text up to the value's end.
  c.delim = d;
  return i;
}

// Everything up to "-->" is comment; after it the context is a fresh text context.
size_t tHTMLCmt(Context& c, std::string_view s) {
  size_t i = s.find("-->");
  if (i == npos) return s.size();
  c = Context{};
  return i + 3;
}

// Returns the offset of the current element's end tag, resetting c to text, or s.size() when there
// is none. contextAfterText calls it on a copy first, so that only the text before the end tag is
// run through the state's own handler.
size_t tSpecialTagEnd(Context& c, std::string_view s) {
  if (c.element != Element::None) {
    // "</script" inside a script's string or comment is escaped, not an end.
    if (c.element == Element::Script && (isInScriptLiteral(c.state) || isComment(c.state)))
      return s.size();
    size_t i = indexTagEnd(s, elementName(c.element));
    if (i != npos) {
      c = Context{};
      // The offset points at "</", so the text before it is handled first, and "</name" is then
      // read in the Text state.
      return i;
    }
  }
  return s.size();
}

// Bytes that can follow the first letter of a URL scheme.
bool isSchemeByte(char c) { return asciiAlnum(c) || c == '+' || c == '-' || c == '.'; }

// Where a URL's scheme may still stand, follows it: letters of the template
// make it Scheme, a ":" after a value (SchemeData) is refused, anything else
// ends it. Browsers drop a URL's leading spaces and every tab and line end.
size_t tURL(Context& c, std::string_view s) {
  // Only the scheme phase is examined byte by byte; once urlPart has moved past it, the loop
  // stops.
  for (size_t i = 0; i < s.size(); ++i) {
    UrlPart p = c.urlPart;
    if (p != UrlPart::None && p != UrlPart::Scheme && p != UrlPart::SchemeData) break;
    char x = s[i];
    // Tabs, CR and LF are skipped anywhere in the scheme; other white space is skipped only before
    // the first scheme byte.
    if (x == '\t' || x == '\n' || x == '\r' || (p == UrlPart::None && isHTMLSpace(x))) continue;
    if (isSchemeByte(x)) {
      if (p == UrlPart::None) c.urlPart = UrlPart::Scheme;
      continue;
    }
    if (x == ':' && p == UrlPart::SchemeData) {
      setErr(c, "a URL scheme made of a value and the text after it: " + quoted(s));
      return s.size();
    }
    // Any other byte ends the scheme phase, including a ":" after template letters. Example:
    // "http:" goes None, then Scheme, then PreQuery at the ":".
    c.urlPart = UrlPart::PreQuery;
  }
  // A "?" or "#" anywhere in s moves the URL to its query or fragment, whatever part it was in
  // before.
  if (s.find_first_of("#?") != npos) c.urlPart = UrlPart::QueryOrFrag;
  return s.size();
}

bool isJSIdentPart(char c) { return c == '$' || c == '_' || asciiAlnum(c); }

// Whether a "/" after `s` starts a regular expression or a division.
JsCtx nextJSCtx(std::string_view s, JsCtx preceding) {
  // Trailing white space, including U+2028 and U+2029 (bytes E2 80 A8 and E2 80 A9), does not
  // decide the context, so it is stripped from the end.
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
  // If s was only white space, the context from before s still holds.
  if (s.empty()) return preceding;
  size_t n = s.size();
  char c = s[n - 1];
  switch (c) {
    // A run of the same sign is counted. "x++" ends in two signs, an even count, so the result is
    // DivOp, as in "x++ / 2". "a +" ends in one sign, a binary operator, so the result is Regexp.
    case '+': case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return ((n - start) & 1) == 1 ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.':
      // "1." is a number, so a division follows it; a lone "." or "a." gives Regexp.
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
      return JsCtx::Regexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^':
    case '?': case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JsCtx::Regexp;
    // Otherwise the trailing identifier decides. After "return" a "/" starts a regexp. After "x",
    // or after ")" where the word is empty, it is a division.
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

// Scans to the first byte that can change the JS state and updates jsCtx from the text before it.
// It then consumes through that byte.
size_t tJS(Context& c, std::string_view s) {
  // Braces matter only inside a ${…} substitution, where they are counted to find the "}" that
  // closes it.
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
      // braces[tmplDepth - 1] counts the braces open in the innermost substitution. "{" is a
      // special byte only when tmplDepth > 0, so the index is valid.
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

// Finds the end of a JS string, template literal or regexp. It consumes through the closing
// delimiter and returns to JS with DivOp, since a value has just ended. The default special bytes
// are the ones for double-quoted strings.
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
        // An escape covers the next byte: k becomes i + 1 after this step, so "\"" does not end
        // the string.
        ++i;
        if (i == s.size()) {
          setErr(c, "unfinished escape sequence in JS string: " + quoted(s));
          return s.size();
        }
        break;
      // "[" and "]" are special bytes only in a regexp. Inside a charset a "/" does not end the
      // regexp, as in /[/]/.
      case '[':
        inCharset = true;
        break;
      case ']':
        inCharset = false;
        break;
      case '$':
        // In a template literal, "${" opens a substitution: it pushes a zero brace count and
        // returns to JS.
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
        // Reached by the closing quote, backquote or "/". It ends the literal unless the byte is
        // inside a regexp charset.
        if (!inCharset) {
          c.state = State::JS;
          c.jsCtx = JsCtx::DivOp;
          return i + 1;
        }
    }
    k = i + 1;
  }
  // inCharset lives only in this call and not in Context, so a charset still open at the end of s
  // cannot be carried over and is refused.
  if (inCharset) {
    setErr(c, "unfinished JS regexp charset: " + quoted(s));
    return s.size();
  }
  return s.size();
}

// Handles block comments of both languages; the current state tells which language to return to.
size_t tBlockCmt(Context& c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == npos) return s.size();
  c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  return i + 2;
}

// JS line comments end at LF, CR, U+2028 or U+2029; CSS line comments end at LF, FF or CR.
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

// CSS name characters. Every byte at or above 0x80 counts, so UTF-8 letters are name characters.
bool isCSSNmchar(unsigned char c) {
  return asciiAlnum(static_cast<char>(c)) || c == '-' || c == '_' || c >= 0x80;
}

// Case-insensitive suffix match that needs a word boundary before it: "url" and "x URL" match,
// "myurl" does not.
bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  size_t i = b.size() - kw.size();
  if (i != 0 && isCSSNmchar(static_cast<unsigned char>(b[i - 1]))) return false;
  return lower(b.substr(i)) == kw;
}

// Scans CSS for the openers of url(…), comments and strings, and returns just past the first one
// found, or s.size(). Other bytes, ")" and ";" included, leave the state as CSS.
size_t tCSS(Context& c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == npos) return s.size();
    switch (s[i]) {
      case '(': {
        // The text before "(" with trailing white space trimmed, so "url (" counts as well as
        // "url(".
        std::string_view p = s.substr(0, i);
        while (!p.empty() && isHTMLSpace(p.back())) p.remove_suffix(1);
        if (endsWithCSSKeyword(p, "url")) {
          size_t j = eatWhiteSpace(s, i + 1);
          // A quote after "url(" chooses a quoted URL state, otherwise the URL is unquoted.
          // urlPart is reset so that tURL sees a fresh scheme.
          if (j != s.size() && s[j] == '"') c.state = State::CSSDqURL, ++j;
          else if (j != s.size() && s[j] == '\'') c.state = State::CSSSqURL, ++j;
          else c.state = State::CSSURL;
          c.urlPart = UrlPart::None;
          return j;
        }
        break;
      }
      case '/':
        // A "/" as the last byte of s stays CSS here; textTail flags it with TailSlash.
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
        c.urlPart = UrlPart::None;
        return i + 1;
      case '\'':
        c.state = State::CSSSqStr;
        c.urlPart = UrlPart::None;
        return i + 1;
    }
    k = i + 1;
  }
}

bool isHexByte(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text of a CSS string or url(…) as the browser reads it: "\" with up
// to six hex digits (and one white space after them) is that character,
// "\" before any other character is that character.
std::string decodeCSS(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // A backslash as the last byte is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i++];
      continue;
    }
    size_t j = i + 1, k = j;
    uint32_t r = 0;
    // Reads up to six hex digits. Example: "\41 b" gives r=0x41, which is "A"; the space after the
    // digits is dropped, then "b" follows.
    while (k < s.size() && k - j < 6 && isHexByte(s[k])) {
      char d = s[k++];
      r = r * 16 + static_cast<uint32_t>(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
    }
    if (k == j) {
      out += s[j];
      i = j + 1;
      continue;
    }
    // NUL, values past U+10FFFF and surrogates become U+FFFD.
    if (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    appendUTF8(r, out);
    if (k < s.size() && (isHTMLSpace(s[k]))) ++k;
    i = k;
  }
  return out;
}

// Finds the end of a CSS string or url(…). Its content is checked by running tURL over the decoded
// text, so a scheme spelled with escapes is read as the browser reads it. An unquoted url ends at
// white space or ")".
size_t tCSSStr(Context& c, std::string_view s) {
  const char* endAndEsc = "\\\"";
  if (c.state == State::CSSSqStr || c.state == State::CSSSqURL) endAndEsc = "\\'";
  else if (c.state == State::CSSURL) endAndEsc = "\\\t\n\f\r )";
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of(endAndEsc, k);
    if (i == npos) {
      // No end in s yet: all of s is URL text, and tURL updates urlPart or sets the error.
      tURL(c, decodeCSS(s));
      return s.size();
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        setErr(c, "unfinished escape sequence in CSS string: " + quoted(s));
        return s.size();
      }
      k = i + 1;
      continue;
    }
    // The string or URL ends here; what it held before the end still counts.
    Context probe = c;
    tURL(probe, decodeCSS(s.substr(0, i)));
    if (probe.state == State::Error) {
      c = std::move(probe);
      return s.size();
    }
    c.state = State::CSS;
    c.urlPart = UrlPart::None;
    return i + 1;
  }
}

// Each handler consumes a prefix of s and updates c; callers loop until s is used up. States
// without a case here, such as Attr and Error, consume all of s and keep c unchanged.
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
    // A reference must close with ";" within 10 bytes of "&"; otherwise the "&" is copied as
    // written.
    size_t semi = s.find(';', i);
    if (semi == npos || semi - i > 10) {
      out += s[i++];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    uint32_t r = 0;
    bool ok = true;
    if (!name.empty() && name[0] == '#') {
      // "&#x41;" is read as hex 0x41 and "&#65;" as decimal 65; both give "A".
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
    // An invalid or unknown reference (only the names listed above are decoded) copies the "&" and
    // goes on at the next byte, so the rest is copied unchanged.
    if (!ok) {
      out += s[i++];
      continue;
    }
    appendUTF8(r, out);
    i = semi + 1;
  }
  return out;
}

// The rules of an attribute's value (a script, a style, a URL) over the
// value's text as the browser decodes it.
void runValue(Context& c, std::string_view s) {
  std::string u = htmlUnescape(s);
  std::string_view v = u;
  // Four passes in a row that consume nothing and keep the same state end the loop, so a handler
  // that returns 0 without moving cannot spin forever.
  int idle = 0;
  while (!v.empty() && idle < 4) {
    State before = c.state;
    size_t n = transition(c, v);
    // The min keeps remove_prefix within v, whatever n the handler returns.
    v.remove_prefix(std::min(n, v.size()));
    idle = n == 0 && c.state == before ? idle + 1 : 0;
  }
}

// The bytes that end an attribute value for each kind of delimiter.
const char* delimEnds(Delim d) {
  switch (d) {
    case Delim::DoubleQuote: return "\"";
    case Delim::SingleQuote: return "'";
    default: return " \t\n\f\r>";
  }
}

}  // namespace

bool isComment(State s) {
  switch (s) {
    case State::HTMLCmt: case State::JSBlockCmt: case State::JSLineCmt:
    case State::CSSBlockCmt: case State::CSSLineCmt:
      return true;
    default:
      return false;
  }
}

// Script states in which "</script" is not treated as an end tag by tSpecialTagEnd.
bool isInScriptLiteral(State s) {
  return s == State::JSDqStr || s == State::JSSqStr || s == State::JSBqStr || s == State::JSRegexp;
}

// ASCII case-insensitive equality; the sizes are compared first.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

// Quotes s for error messages. It escapes '"' and '\', writes a newline as \n, and after max bytes
// appends "..." and stops.
std::string quoted(std::string_view s, size_t max) {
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

// The error context carries only the message; every other field is reset.
void setErr(Context& c, std::string msg) {
  c = Context{};
  c.state = State::Error;
  c.err = std::move(msg);
}

// The context after (a prefix of) `s`; returns how much of `s` it consumed.
size_t contextAfterText(Context& c, std::string_view s) {
  // Outside attribute values, it first looks for the current element's end tag, then runs the
  // state's handler only on the text before it.
  if (c.delim == Delim::None) {
    Context c1 = c;
    size_t i = tSpecialTagEnd(c1, s);
    // An offset of 0 means the end tag starts s; c1 already holds the reset text context.
    if (i == 0) {
      // An end tag such as </script> comes first: leave the element.
      c = c1;
      return 0;
    }
    // Example: in a script, "x</script>" gives i=1, so the handler sees only "x"; the next call
    // finds i == 0 and leaves the element.
    return transition(c, s.substr(0, i));
  }
  // Inside a value, only the text before the delimiter belongs to it; i is the delimiter's offset,
  // or s.size() when there is none.
  size_t i = s.find_first_of(delimEnds(c.delim));
  if (i == npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    // These bytes in an unquoted value are refused, even before its end.
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != npos) {
      setErr(c, quoted(s.substr(j, 1)) + " in unquoted attr: " + quoted(s.substr(0, i)));
      return s.size();
    }
  }
  if (i == s.size()) {
    // Still inside the value: run the value's own rules over its decoded text.
    runValue(c, s);
    return s.size();
  }
  if (c.urlPart == UrlPart::SchemeData) {
    // The value ends here, but a ":" before its end would still make a
    // scheme of a value and text.
    Context probe = c;
    runValue(probe, s.substr(0, i));
    if (probe.state == State::Error) {
      c = std::move(probe);
      return s.size();
    }
  }
  Element element = c.element;
  // A <script type="text/template"> holds no script.
  if (c.state == State::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType &&
      !isJSType(s.substr(0, i)))
    element = Element::None;
  // A closing quote is consumed. A space or ">" that ends an unquoted value is left for tTag to
  // read.
  if (c.delim != Delim::SpaceOrTagEnd) ++i;
  // The attribute fields are cleared; only the element, possibly set to None, carries over into
  // the tag.
  c = Context{};
  c.state = State::Tag;
  c.element = element;
  return i;
}

// Moves a context that sits between tag tokens to the state the next text will be in: Tag and
// AfterName become AttrName, and BeforeValue becomes an unquoted value. Any other state is
// returned unchanged.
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

// Case-insensitive check for "<script" or "</script" anywhere in s.
bool containsSpecialScriptTag(std::string_view s) {
  std::string l = lower(s);
  return l.find("<script") != npos || l.find("</script") != npos;
}

// Replaces the "<" of each "<script" or "</script", in any case, with the four characters \x3C and
// copies every other byte. i < s.size(), so substr(i + 1) stays valid and is cut short near the
// end.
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

namespace {

// Whether `s` ends in the start of a token that ends or opens markup inside
// the element's text: "</script", "<script" and "<!--" in a script, the
// element's own end tag in the others.
bool endsInTagStart(std::string_view s, Element e) {
  static constexpr std::string_view kScript[] = {"<!--", "<script", "</script"};
  static constexpr std::string_view kStyle[] = {"</style"};
  static constexpr std::string_view kTextarea[] = {"</textarea"};
  static constexpr std::string_view kTitle[] = {"</title"};
  std::span<const std::string_view> tokens;
  switch (e) {
    case Element::Script: tokens = kScript; break;
    case Element::Style: tokens = kStyle; break;
    case Element::Textarea: tokens = kTextarea; break;
    case Element::Title: tokens = kTitle; break;
    default: return false;
  }
  // Only proper prefixes count (n < t.size()); a whole token is left to the tokenizer. Example: s
  // ending in "</scr" matches the first 5 bytes of "</script".
  for (std::string_view t : tokens)
    for (size_t n = 1; n < t.size() && n <= s.size(); ++n)
      if (equalFold(s.substr(s.size() - n), t.substr(0, n))) return true;
  return false;
}

// Whether `s` ends in "u", "ur" or "url" standing as a word of its own.
bool endsInUrlWord(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (!equalFold(s.substr(s.size() - n), std::string_view("url").substr(0, n))) continue;
    if (n == s.size() || !isCSSNmchar(static_cast<unsigned char>(s[s.size() - n - 1]))) return true;
  }
  return false;
}

// Whether `s` ends inside a character reference ("&", "&#4", "&am").
bool endsInReference(std::string_view s) {
  // Example: "a&am" gives amp=1, and "am" is alphanumeric, so the result is true. "&a b" contains
  // a space, so it is false. An "&" more than 12 bytes before the end does not count.
  size_t amp = s.rfind('&');
  if (amp == npos || s.size() - amp > 12) return false;
  for (size_t i = amp + 1; i < s.size(); ++i)
    if (!asciiAlnum(s[i]) && s[i] != '#') return false;
  return true;
}

}  // namespace

// Returns a Tail* bitmask of the ways the end of raw could join with the next text into a token
// the context does not show; 0 when it cannot.
uint8_t textTail(const Context& c, std::string_view raw) {
  if (c.state == State::Error || raw.empty()) return 0;
  char last = raw.back();
  if (c.state == State::AttrName) return TailName;
  if (c.state == State::Tag)
    return isHTMLSpace(last) || last == '>' || last == '/' || last == '"' || last == '\'' ? 0 : TailName;
  uint8_t t = 0;
  std::string decoded;
  std::string_view s = raw;
  if (c.delim != Delim::None) {
    // Inside a value, a partial reference at the end can become a different character once
    // completed; this is not flagged in the plain Attr state.
    if (c.state != State::Attr && endsInReference(raw)) t |= TailAmp;
    decoded = htmlUnescape(raw);
    s = decoded;
    if (s.empty()) return t;
  }
  last = s.back();
  if (last == '/' && (c.state == State::JS || c.state == State::JSRegexp || c.state == State::CSS)) t |= TailSlash;
  // "$" followed by "{" would open a substitution.
  if (last == '$' && c.state == State::JSBqStr) t |= TailDollar;
  if (c.state == State::CSS && endsInUrlWord(s)) t |= TailUrl;
  if (c.delim == Delim::None && !isComment(c.state) && endsInTagStart(s, c.element)) t |= TailLt;
  return t;
}

// Checks whether the first byte of s, decoded when inside a value, really continues one of the
// flagged tails. Example: with TailSlash set, s="*x" returns true.
bool continuesTail(const Context& c, std::string_view s) {
  if (!c.tail || s.empty()) return false;
  std::string decoded;
  if (c.delim != Delim::None) {
    // Twelve bytes are enough to decode a leading reference, which htmlUnescape limits to 11 bytes
    // including the ";".
    decoded = htmlUnescape(s.substr(0, std::min<size_t>(s.size(), 12)));
    if (decoded.empty()) return false;
    s = decoded;
  }
  unsigned char x = static_cast<unsigned char>(s[0]);
  char ch = static_cast<char>(x);
  uint8_t t = c.tail;
  if ((t & TailName) && !(isHTMLSpace(ch) || ch == '/' || ch == '>' || ch == '=')) return true;
  if ((t & TailSlash) && (ch == '/' || ch == '*')) return true;
  if ((t & TailLt) && (asciiAlpha(ch) || ch == '/' || ch == '!' || ch == '-')) return true;
  if ((t & TailDollar) && ch == '{') return true;
  if ((t & TailUrl) && (isCSSNmchar(x) || ch == '(' || ch == '\\')) return true;
  if ((t & TailAmp) && (asciiAlnum(ch) || ch == '#' || ch == ';')) return true;
  return false;
}

}  // namespace tpl::detail
