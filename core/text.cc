#include "core/text.h"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace {

// RE2's \s: ASCII only, and without \v.
bool isReSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Decodes one UTF-8 code point at s[i]; its length in `len`, -1 when invalid.
int32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return -1;
  int32_t cp = b & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

bool isUnicodeSpace(int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Regex-style replace-all: `match(s, i)` gives the end of a match starting
// at i, or npos; matches are leftmost and do not overlap.
template <class Match>
std::string replaceMatches(const std::string& s, Match match, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t end = match(s, i);
    if (end == std::string::npos) {
      out += s[i++];
    } else {
      out.append(to);
      i = end;
    }
  }
  return out;
}

size_t skipReSpace(const std::string& s, size_t i) {
  while (i < s.size() && isReSpace(s[i])) ++i;
  return i;
}

// \s+ → " "
std::string collapseSpace(const std::string& s) {
  return replaceMatches(
      s,
      [](const std::string& t, size_t i) -> size_t {
        size_t j = skipReSpace(t, i);
        return j > i ? j : std::string::npos;
      },
      " ");
}

std::string trimChars(const std::string& s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 0;
    int32_t cp = decodeAt(s, b, len);
    if (cp < 0 || !isUnicodeSpace(cp)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t len = 0;
    int32_t cp = decodeAt(s, start, len);
    if (cp < 0 || start + len != e || !isUnicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values) {
  // 1. {code} → its trimmed value.
  std::string s;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      size_t j = i + 1;
      while (j < tmpl.size() &&
             ((tmpl[j] >= 'a' && tmpl[j] <= 'z') || isAsciiDigit(tmpl[j]) || tmpl[j] == '_'))
        ++j;
      if (j > i + 1 && j < tmpl.size() && tmpl[j] == '}') {
        auto it = values.find(std::string(tmpl.substr(i + 1, j - i - 1)));
        if (it != values.end()) s += trimSpace(it->second);
        i = j + 1;
        continue;
      }
    }
    s += tmpl[i++];
  }
  // 2. \s*,\s*, → ","
  s = replaceMatches(
      s,
      [](const std::string& t, size_t i) -> size_t {
        size_t j = skipReSpace(t, i);
        if (j >= t.size() || t[j] != ',') return std::string::npos;
        size_t k = skipReSpace(t, j + 1);
        if (k >= t.size() || t[k] != ',') return std::string::npos;
        return k + 1;
      },
      ",");
  // 3. \s*/\s*(/|$) → ""
  s = replaceMatches(
      s,
      [](const std::string& t, size_t i) -> size_t {
        size_t j = skipReSpace(t, i);
        if (j >= t.size() || t[j] != '/') return std::string::npos;
        size_t k = skipReSpace(t, j + 1);
        if (k == t.size()) return k;
        if (t[k] == '/') return k + 1;
        return std::string::npos;
      },
      "");
  // 4.
  s = trimChars(collapseSpace(s), " ,/");
  s = replaceAll(std::move(s), " ,", ",");
  s = replaceAll(std::move(s), "АКБ %", "");
  s = replaceAll(std::move(s), ", ,", ",");
  // 5.
  return trimChars(collapseSpace(s), " ,");
}

std::string serialOf(std::string_view attrs) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(attrs);
  } catch (const nlohmann::json::exception&) {
    return "";
  }
  if (!j.is_object()) return "";
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return "";
  }
  for (const char* key : {"imei", "serial", "sn", "imei1"}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    std::string_view v = trimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string normPhone(std::string_view text) {
  std::string d;
  for (char c : text) {
    if (isAsciiDigit(c)) d += c;
  }
  if (d.size() == 10) d = "7" + d;
  if (d.size() == 11 && d[0] == '8') d[0] = '7';
  if (d.size() == 11 && d[0] == '7') return d;
  return "";
}

namespace {

icu::UnicodeString unicodeOf(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

std::string lowerCased(std::string_view s) {
  std::string out;
  unicodeOf(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string upperCased(std::string_view s) {
  std::string out;
  unicodeOf(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
