#include "core/file_send.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// -1 when the text is no HTTP date.
std::time_t parseHttpDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return -1;
  return timegm(&tm);
}

// The library answers the ranges it parsed from the request after the
// handler has run, whatever the handler's status; so a request that is to
// be answered whole must lose them. The request object is the connection
// loop's own, which is not const.
httplib::Ranges& rangesOf(Req& req) { return const_cast<httplib::Request&>(req.raw()).ranges; }

}  // namespace

Result<OpenFile> OpenFile::open(const std::string& path, int flags) {
  // Without O_NONBLOCK a pipe placed under the name would hold the request
  // until a writer comes; a regular file reads the same either way.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return Error::notFound(std::strerror(errno));
  OpenFile f;
  f.fd_ = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  if (::fstat(fd, &f.st_) != 0) return Error::notFound(std::strerror(errno));
  if (!S_ISREG(f.st_.st_mode)) return Error::notFound("не файл");
  return f;
}

std::string OpenFile::head(size_t n) const {
  std::string out(n, '\0');
  ssize_t got = ::pread(fd(), out.data(), n, 0);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

void sendFile(Req& req, Res& res, const OpenFile& file, const std::string& contentType,
              Resend resend) {
  const struct stat& st = file.status();
  const std::string modified = httpDate(st.st_mtime);
  res.set_header("Last-Modified", modified);
  httplib::Ranges& ranges = rangesOf(req);
  const size_t size = static_cast<size_t>(st.st_size);
  if (resend == Resend::Whole) {
    ranges.clear();
  } else {
    std::time_t since = parseHttpDate(req.header("If-Modified-Since"));
    if (since >= 0 && st.st_mtime <= since) {
      res.status = 304;
      return;
    }
    // A range continues an earlier answer only while the file is still the
    // one that answer came from; we give no entity tags, so only our own
    // date matches.
    if (req.raw().has_header("If-Range") && req.header("If-Range") != modified) ranges.clear();
    // Several ranges get the whole file, as many file servers answer them:
    // the library's parts of a file sent from disk come out empty, headed
    // with a range it never resolved.
    if (ranges.size() > 1) ranges.clear();
    // The library would start a 206 for a range past the end and then break
    // the connection off.
    for (const httplib::Range& r : ranges) {
      bool inside = r.first >= 0 ? static_cast<size_t>(r.first) < size : r.second > 0 && size > 0;
      if (!inside) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("", contentType);
        return;
      }
    }
  }
  if (size == 0) {
    res.set_content("", contentType);
    return;
  }
  std::shared_ptr<const int> fd = file.fd_;
  res.set_content_provider(
      size, contentType, [fd](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[1 << 16];
        while (length > 0) {
          ssize_t n = ::pread(*fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
          if (n <= 0) return false;
          if (!sink.write(buf, static_cast<size_t>(n))) return false;
          offset += static_cast<size_t>(n);
          length -= static_cast<size_t>(n);
        }
        return true;
      });
}
