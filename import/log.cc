#include "import/log.h"

void ImportLog::say(std::string_view format, std::initializer_list<std::string_view> args) {
  Lines.push_back(fillFormat(format, args));
}

void to_json(nlohmann::json& j, const ImportLog& log) {
  j = nlohmann::json{{"Log", log.Lines}, {"Count", log.Count}};
}
