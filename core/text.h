// Text helpers shared by every subsystem. Texts are UTF-8.
#pragma once

#include <map>
#include <string>
#include <string_view>

inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Trims Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

// Lower and upper case by the Unicode rules (logins and names may be
// Cyrillic).
std::string lowerCased(std::string_view s);
std::string upperCased(std::string_view s);
// A–Z lowered, every other byte as it is: for names that are ASCII by
// definition (file extensions, hex digests, MIME types, executable names),
// and the fold of SQLite's lower().
std::string asciiLower(std::string_view s);

// `s` with every `from` replaced by `to`, left to right.
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
// Goods name or label from a category template: "{code}" placeholders
// filled from `values`, then stray separators tidied away.
std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values);
// The serial number from a goods item's attrs JSON, or "".
std::string serialOf(std::string_view attrs);
// "+7 (999) 123-45-67" → "79991234567"; "" when it is no Russian mobile number.
std::string normPhone(std::string_view text);
