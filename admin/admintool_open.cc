// Opening the tool from the settings page of the main program.
#include <cstdlib>

#include "admin/admintool.h"
#include "core/log.h"
#include "platform/session_child.h"

std::vector<std::string> adminToolArgv(const std::string& exe, const std::string& dataDir) {
  std::vector<std::string> argv = {exe, "-admin", "-data", dataDir};
  // An installation (or a test) may move the tool off its default port.
  if (const char* addr = std::getenv(kAdminToolAddrEnv); addr && *addr) {
    argv.push_back("-addr");
    argv.push_back(addr);
  }
  return argv;
}

void openAdminTool(App& app, Req& req, Res& res) {
  std::string exe = platform::selfExe();
  if (exe.empty()) {
    logLine("инструмент администрирования: не найден файл программы");
  } else if (auto pid = platform::startInNewSession(adminToolArgv(exe, app.data)); !pid) {
    logLine("инструмент администрирования:", pid.error());
  }
  redirect(res, "/settings");
}
