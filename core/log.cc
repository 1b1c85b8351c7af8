#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "core/dates.h"

namespace {

std::mutex mu;
int fileFd = -1;  // guarded by mu

bool stderrUsable() {
  struct stat st;
  return fstat(STDERR_FILENO, &st) == 0;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void logOpen(const std::string& path) {
  std::lock_guard lock(mu);
  if (fileFd >= 0) ::close(fileFd);
  fileFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void logClose() {
  std::lock_guard lock(mu);
  if (fileFd >= 0) ::close(fileFd);
  fileFd = -1;
}

void logWrite(std::string_view text) {
  std::string line = localTime("%Y/%m/%d %H:%M:%S ");
  line += text;
  line += '\n';
  std::lock_guard lock(mu);
  if (fileFd >= 0) writeAll(fileFd, line);
  if (stderrUsable()) writeAll(STDERR_FILENO, line);
}
