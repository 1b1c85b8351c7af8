// The one filler of message formats: "%s" and "%d" of a format take the
// values in turn. Messages keep their numbers as text already, so both marks
// mean the same; a mark past the last value stays as written. Only the format
// is scanned, so a value that itself holds "%s" goes in as it is.
//
// Header-only: the workbook reader, a library that links nothing of core,
// fills its messages with it too.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

inline std::string fillFormat(std::string_view format,
                              std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size());
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 's' || format[i + 1] == 'd') && next != values.end()) {
      out.append(*next++);
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}
