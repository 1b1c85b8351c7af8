#include "import/log.h"

void ImportLog::say(std::string_view format, std::initializer_list<std::string_view> args) {
  Lines.push_back(fillFormat(format, args));
}
