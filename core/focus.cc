#include "core/focus.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/errno_text.h"
#include "core/random.h"
#include "core/text.h"

namespace {

// Random bytes of a key (twice as many hex digits).
constexpr size_t kFocusKeyBytes = 32;

constexpr const char* kNotDriven = "окно не открыто\n";

bool sameKey(std::string_view got, std::string_view want) {
  return !want.empty() && got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

Result<std::string> writeFocusKey(const std::string& path) {
  std::string key = TRY(randomHex(kFocusKeyBytes));
  // A new file (mkostemp makes it 0600) renamed over the old one: a second
  // start never reads half a key, and a link left at the name is replaced,
  // never followed.
  std::string part = path + ".new-XXXXXX";
  int fd = ::mkostemp(part.data(), O_CLOEXEC);
  if (fd < 0) return Error::internal(path + ": " + errnoText(errno));
  errno = EIO;  // what a short write leaves
  bool done = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  done = ::close(fd) == 0 && done;
  done = done && ::rename(part.c_str(), path.c_str()) == 0;
  if (done) return key;
  int err = errno;
  ::unlink(part.c_str());
  return Error::internal(path + ": " + errnoText(err));
}

std::string readFocusKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  char buf[2 * kFocusKeyBytes + 1];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "";
  return std::string(trimSpace(std::string_view(buf, static_cast<size_t>(n))));
}

bool harmlessPage(const Router& router, std::string_view go) {
  if (go.empty()) return true;
  if (!safeTarget(go)) return false;
  std::string path = unescape(go.substr(0, go.find_first_of("?#")), false);
  // The window reads "\" as "/" and resolves "." and ".." before it asks, so
  // such a path is not the page the router would judge.
  if (path.find('\\') != std::string::npos) return false;
  for (size_t at = 0; at != std::string::npos;) {
    size_t next = path.find('/', at + 1);
    std::string_view seg = std::string_view(path).substr(at + 1, next == std::string::npos ? next : next - at - 1);
    if (seg == "." || seg == "..") return false;
    at = next;
  }
  return router.reads(path);
}

void focusWindow(App& app, const Router& router, Req& req, Res& res) {
  auto focus = app.focus();
  if (!focus || !*focus) {
    res.status = 204;
    return;
  }
  std::string go = req.query("go");
  if (!isLocal(req) || !sameKey(req.header(kFocusKeyHeader), app.focusKey) || !harmlessPage(router, go)) {
    res.status = 403;
    res.set_content(kNotDriven, "text/plain; charset=utf-8");
    return;
  }
  (*focus)(go);
  res.set_content("ok", "text/plain; charset=utf-8");
}
