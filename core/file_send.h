// Files from disk sent the way a file server sends them: the modification
// time, 304 for a conditional request, byte ranges with If-Range, 416 for a
// range past the end. The caller names the type and sets its own headers
// (Content-Disposition and the like).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/http.h"
#include "core/result.h"

// How much of a file a request may ask for.
enum class Resend {
  // A stored file: 304, byte ranges, If-Range.
  Parts,
  // A file made for this one request: always whole, since no earlier answer
  // was ever a part of it.
  Whole,
};

// An open regular file. The descriptor closes with the last copy, so the
// response keeps it open for as long as it sends.
class OpenFile {
 public:
  // Opens `path` for reading, with `flags` added (O_NOFOLLOW, say). Fails
  // with the system's reason, or when the path is no regular file.
  static Result<OpenFile> open(const std::string& path, int flags = 0);

  int fd() const { return *fd_; }
  const struct stat& status() const { return st_; }
  // Up to `n` bytes from the start, for guessing a type.
  std::string head(size_t n) const;

 private:
  friend void sendFile(Req&, Res&, const OpenFile&, const std::string&, Resend);
  std::shared_ptr<const int> fd_;
  struct stat st_ {};
};

// Answers the request with the file: Last-Modified always; then 304, 416,
// 206 for one range, or the whole file with `contentType` (several ranges
// are answered whole).
void sendFile(Req& req, Res& res, const OpenFile& file, const std::string& contentType,
              Resend resend);
