// The escapers of URLs: the scheme filter, normalising and escaping
// (query parts), srcset lists, and the urlquery builtin.
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/tpl/escapers.h"
#include "core/tpl/internal.h"

namespace tpl::detail {
namespace {

bool lowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A relative URL, or one of the schemes http, https and mailto.
bool isSafeURL(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  return scheme.find('/') != std::string_view::npos || lowerEq(scheme, "http") ||
         lowerEq(scheme, "https") || lowerEq(scheme, "mailto");
}

// The bytes a URL keeps as they are: the unreserved ones always, and the
// reserved ones too when it is normalised rather than escaped.
constexpr std::array<bool, 256> urlKept(bool norm) {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : {'-', '.', '_', '~'}) t[c] = true;
  if (norm) {
    for (unsigned char c : {'!', '#', '$', '&', '*', '+', ',', '/', ':', ';', '=', '?', '@', '[', ']'})
      t[c] = true;
  }
  return t;
}
constexpr std::array<bool, 256> kUrlKeptNormalized = urlKept(true);
constexpr std::array<bool, 256> kUrlKeptEscaped = urlKept(false);

// What a URL keeps and HTML escaping leaves too: a URL attribute's value
// made only of these comes out of normalising and escaping as it went in.
constexpr std::array<bool, 256> kUrlAttrPlain = [] {
  std::array<bool, 256> t = urlKept(true);
  t['&'] = false;
  return t;
}();

bool allOf(std::string_view s, const std::array<bool, 256>& table) {
  for (char c : s)
    if (!table[static_cast<unsigned char>(c)]) return false;
  return true;
}

bool isSrcsetSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

template <class Out>
void urlFilter(std::string_view s, Out& out) {
  if (!isSafeURL(s)) {
    out += "#";
    out += kFailsafe;
    return;
  }
  out += s;
}

// Percent-encodes what may not stand in a URL; `norm` keeps the reserved
// characters and existing %XX escapes (the URL is only normalised).
template <class Out>
void processURL(std::string_view s, bool norm, Out& out) {
  const std::array<bool, 256>& kept = norm ? kUrlKeptNormalized : kUrlKeptEscaped;
  // Runs of kept bytes go in whole.
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (kept[static_cast<unsigned char>(c)]) continue;
    // An escape already in place stays when normalising.
    if (c == '%' && norm && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) continue;
    out.append(s.data() + plain, i - plain);
    unsigned char u = static_cast<unsigned char>(c);
    out += '%';
    out += kHexLower[u >> 4];
    out += kHexLower[u & 0xF];
    plain = i + 1;
  }
  out.append(s.data() + plain, s.size() - plain);
}

namespace {

// One "url descriptor" of a srcset: the URL is checked and normalised; the
// descriptor ("2x", "640w") may hold only spaces, letters and digits.
template <class Out>
void srcsetElement(std::string_view s, Out& out) {
  size_t start = 0;
  while (start < s.size() && isSrcsetSpace(s[start])) ++start;
  size_t end = start;
  while (end < s.size() && !isSrcsetSpace(s[end])) ++end;
  std::string_view url = s.substr(start, end - start);
  bool plainDescriptor = std::all_of(s.begin() + static_cast<std::ptrdiff_t>(end), s.end(), [](char c) {
    return isSrcsetSpace(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!isSafeURL(url) || !plainDescriptor) {
    out += "#";
    out += kFailsafe;
    return;
  }
  out += s.substr(0, start);
  processURL(url, true, out);
  out += s.substr(end);
}

}  // namespace

// A srcset is a list of images, each with its own scheme check.
template <class Out>
void srcsetEscape(std::string_view s, Out& out) {
  size_t from = 0;
  for (size_t comma = s.find(','); comma != std::string_view::npos; comma = s.find(',', from)) {
    srcsetElement(s.substr(from, comma - from), out);
    out += ',';
    from = comma + 1;
  }
  srcsetElement(s.substr(from), out);
}

template <class Out>
void urlQueryEscape(std::string_view s, Out& out) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += kHexUpper[u >> 4];
      out += kHexUpper[u & 0xF];
    }
  }
}

void urlQueryBuiltin(std::string_view s, std::string& out) { urlQueryEscape(s, out); }

bool escapesToItself(std::span<const Esc> esc, std::string_view s) {
  if (esc.size() != 2 && esc.size() != 3) return false;
  if (esc.back() != Esc::Attr) return false;
  if (esc.size() == 3) {
    return esc[0] == Esc::UrlFilter && esc[1] == Esc::UrlNormalizer && isSafeURL(s) &&
           allOf(s, kUrlAttrPlain);
  }
  if (esc[0] == Esc::UrlNormalizer) return allOf(s, kUrlAttrPlain);
  if (esc[0] == Esc::UrlEscaper) return allOf(s, kUrlKeptEscaped);
  return false;
}

template void urlFilter(std::string_view, std::string&);
template void urlFilter(std::string_view, Sink&);
template void processURL(std::string_view, bool, std::string&);
template void processURL(std::string_view, bool, Sink&);
template void srcsetEscape(std::string_view, std::string&);
template void srcsetEscape(std::string_view, Sink&);
template void urlQueryEscape(std::string_view, std::string&);
template void urlQueryEscape(std::string_view, Sink&);

}  // namespace tpl::detail
