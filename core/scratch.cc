#include "core/scratch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/errno_text.h"

namespace fs = std::filesystem;

std::string scratchDir(const std::string& dataDir) { return dataDir + "/tmp"; }

Result<std::string> makeScratch(const std::string& dataDir) {
  std::string dir = scratchDir(dataDir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::internal(dir + ": " + errnoText(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error::internal(dir + ": " + errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Error::internal(dir + ": " + errnoText(ENOTDIR));
  // A folder made by an earlier version or by hand may be open to others.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Error::internal(dir + ": " + errnoText(errno));
  return dir;
}

ScratchClaim& ScratchClaim::operator=(ScratchClaim&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    cleared_ = o.cleared_;
    o.fd_ = -1;
  }
  return *this;
}

ScratchClaim::~ScratchClaim() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ScratchClaim> ScratchClaim::take(const std::string& dataDir,
                                        const std::function<void()>& whenAlone) {
  std::string dir = TRY(makeScratch(dataDir));
  ScratchClaim claim;
  // The lock lives on the folder itself; close-on-exec keeps it from the
  // children (the update script outlives the program).
  claim.fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (claim.fd_ < 0) return Error::internal(dir + ": " + errnoText(errno));
  if (whenAlone && ::flock(claim.fd_, LOCK_EX | LOCK_NB) == 0) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code rec;
      fs::remove_all(it->path(), rec);
    }
    whenAlone();
    claim.cleared_ = true;
  }
  // From alone to shared, or a shared hold that waits out another start's
  // clearing.
  while (::flock(claim.fd_, LOCK_SH) != 0) {
    if (errno != EINTR) return Error::internal(dir + ": " + errnoText(errno));
  }
  return claim;
}
