#include "platform/files.h"

#include <dirent.h>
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

void ownerOnlyFiles() { ::umask(077); }

namespace {

void note(Closed& c, const std::string& path, int err) {
  if (c.failed++ == 0) c.failure = path + ": " + std::strerror(err);
}

// The folder is closed before its entries are read: once it is, nobody else
// can swap an entry for a link between the look and the change.
void closeEntry(const std::string& path, Reach reach, Closed& c) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) note(c, path, errno);
    return;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) {
    if (::chmod(path.c_str(), st.st_mode & 07700) == 0) {
      ++c.changed;
    } else {
      note(c, path, errno);
    }
  }
  if (!S_ISDIR(st.st_mode) || reach == Reach::Itself) return;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    note(c, path, errno);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  for (const std::string& name : names) closeEntry(path + "/" + name, reach, c);
}

}  // namespace

Closed closeToOthers(const std::string& path, Reach reach) {
  Closed c;
  closeEntry(path, reach, c);
  return c;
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
