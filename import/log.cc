#include "import/log.h"

std::string fillFormat(std::string_view format, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 's' || format[i + 1] == 'd') && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

void ImportLog::say(std::string_view format, std::initializer_list<std::string> args) {
  Lines.push_back(fillFormat(format, args));
}

void to_json(nlohmann::json& j, const ImportLog& log) {
  j = nlohmann::json{{"Log", log.Lines}, {"Count", log.Count}};
}
