#include "platform/files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

Status restrictToOwner(const std::string& folder) {
  if (::chmod(folder.c_str(), 0700) != 0) return Error::internal(std::strerror(errno));
  return {};
}

std::string currentUserName() {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name)
    return pw.pw_name;
  const char* env = std::getenv("USER");
  return env ? env : "";
}

}  // namespace platform
