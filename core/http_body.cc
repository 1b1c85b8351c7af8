// Body framing and reading: what a request's headers allow the library to
// read, and the read itself into fields, values and (spilled) uploads.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/http_internal.h"

namespace {

// Uploads beyond this stay out of the request altogether.
constexpr size_t kMaxUpload = size_t{1} << 30;
// Plain form values (and url-encoded bodies) are kept in memory up to this;
// so is a whole body on a route that takes no files.
constexpr size_t kMaxValues = size_t{10} << 20;
// The whole body of a request nobody is signed in for (the sign-in form):
// a stranger's connection holds no more than this.
constexpr size_t kMaxPublicForm = size_t{16} << 10;
// At most this many files in one request: each part is a stored file and a
// row, and 2 MB of one-byte parts would make twenty thousand.
constexpr size_t kMaxFileParts = 100;

// What a page is told of a body it does not get.
constexpr const char* kTooLargeForm = "слишком большая форма";
constexpr const char* kTooLargeFile = "слишком большой файл";
constexpr const char* kTooManyFiles = "слишком много файлов";
constexpr const char* kNoTempFile = "не создать временный файл";
constexpr const char* kTempUnwritten = "не записать временный файл";

bool takesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// A Content-Length value: digits only (blanks around allowed).
std::optional<uint64_t> parseLength(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.front() == '-' || v.front() == '+')
    return std::nullopt;
  return n;
}

// The most the form values of a body may take on a route of this use.
size_t valuesLimit(BodyUse use) { return use == BodyUse::Public ? kMaxPublicForm : kMaxValues; }

// The most a body of this kind may declare on a route of this use.
uint64_t bodyLimit(const httplib::Request& r, BodyUse use) {
  // File parts, plain values and room for the part headers.
  if (use == BodyUse::Page && r.is_multipart_form_data()) return uint64_t{kMaxUpload} + kMaxValues + (1 << 20);
  return valuesLimit(use);
}

// Whether a request of a method that takes no body declares one anyway:
// any Content-Length but 0, or any Transfer-Encoding.
bool declaresBody(const httplib::Request& r) {
  if (r.headers.count("Transfer-Encoding") > 0) return true;
  auto [lb, le] = r.headers.equal_range("Content-Length");
  for (auto it = lb; it != le; ++it) {
    if (parseLength(it->second) != uint64_t{0}) return true;
  }
  return false;
}

void setOnly(httplib::Headers& h, const std::string& name, const std::string& value) {
  h.erase(name);
  h.emplace(name, value);
}

}  // namespace

uint64_t bodyMemory(const httplib::Request& r, const BodyFrame& f, size_t memLimit) {
  const uint64_t most = f.use == BodyUse::Page && r.is_multipart_form_data() ? uint64_t{memLimit} + kMaxValues
                                                                               : valuesLimit(f.use);
  // A chunked body declares no length.
  return r.has_header("Transfer-Encoding") ? most : std::min(most, f.declared);
}

std::string tooLargeError(const httplib::Request& r) {
  return r.is_multipart_form_data() ? kTooLargeFile : kTooLargeForm;
}

void frameBody(httplib::Request& r, BodyFrame& f) {
  auto [ab, ae] = r.headers.equal_range("Accept-Encoding");
  for (auto it = ab; it != ae; ++it) {
    if (!f.acceptEncoding.empty()) f.acceptEncoding += ", ";
    f.acceptEncoding += it->second;
  }
  r.headers.erase("Accept-Encoding");
  if (!takesBody(r.method)) {
    f.framing = declaresBody(r) ? Framing::Unwanted : Framing::Empty;
    return;
  }

  size_t te = r.headers.count("Transfer-Encoding");
  auto [lb, le] = r.headers.equal_range("Content-Length");
  bool hasLength = lb != le;
  if (te > 0) {
    bool chunked = te == 1 && !hasLength && equalsNoCase(r.get_header_value("Transfer-Encoding"), "chunked");
    f.framing = chunked ? Framing::Read : Framing::Malformed;
    return;
  }
  if (!hasLength) {
    f.framing = Framing::Empty;
    return;
  }
  std::optional<uint64_t> len;
  for (auto it = lb; it != le; ++it) {
    auto n = parseLength(it->second);
    if (!n || (len && *len != *n)) {
      len.reset();
      break;
    }
    len = n;
  }
  f.framing = len ? Framing::Read : Framing::Malformed;
  f.declared = len.value_or(0);
}

void settleBody(httplib::Request& r, BodyFrame& f) {
  // A GET without a body is left as it came.
  if (!takesBody(r.method) && f.framing == Framing::Empty) return;
  if (f.framing == Framing::Read) {
    if (f.declared <= bodyLimit(r, f.use)) return;
    f.framing = Framing::TooLarge;
  }
  // The library reads nothing of what follows; a 100-continue would only
  // invite a body we do not take.
  r.headers.erase("Transfer-Encoding");
  r.headers.erase("Expect");
  setOnly(r.headers, "Content-Length", "0");
  if (f.framing != Framing::Empty) {
    // The bytes after the headers are not a next request.
    f.closeAfter = true;
    setOnly(r.headers, "Connection", "close");
  }
}

BodyRead readBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t memLimit,
                  BodyUse use) {
  BodyRead out;
  Body& body = out.body;
  // A route that takes no files keeps the whole body within the form limit.
  const size_t valueLimit = valuesLimit(use);
  const size_t fileLimit = use == BodyUse::Page ? kMaxUpload : valueLimit;
  if (req.is_multipart_form_data()) {
    size_t inMemory = 0, total = 0, values = 0, fileParts = 0;
    FILE* spill = nullptr;
    auto closeSpill = [&] {
      if (spill) std::fclose(spill);
      spill = nullptr;
    };
    bool ok = reader(
        [&](const httplib::MultipartFormData& part) {
          closeSpill();
          if (!part.filename.empty() && ++fileParts > kMaxFileParts && body.error.empty()) {
            body.error = kTooManyFiles;
          }
          // Past an error the parts are read and dropped, not kept.
          if (!body.error.empty()) return true;
          Upload u;
          u.field = part.name;
          u.filename = part.filename;
          u.contentType = part.content_type;
          body.uploads.push_back(std::move(u));
          return true;
        },
        [&](const char* data, size_t len) {
          // Past a limit the rest is read and dropped: returning false would
          // make the library answer 400 before the page can say why.
          if (body.uploads.empty() || !body.error.empty()) return true;
          Upload& u = body.uploads.back();
          total += len;
          if (total > fileLimit) {
            body.error = kTooLargeFile;
            return true;
          }
          u.size += static_cast<int64_t>(len);
          if (u.filename.empty()) {
            values += len;
            if (values > valueLimit) {
              body.error = kTooLargeForm;
              return true;
            }
            u.data.append(data, len);
            return true;
          }
          if (u.tempPath.empty() && inMemory + len <= memLimit) {
            inMemory += len;
            u.data.append(data, len);
            return true;
          }
          if (u.tempPath.empty()) {
            const char* dir = std::getenv("TMPDIR");
            std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/zz-upload-XXXXXX";
            int fd = ::mkstemp(tmpl.data());
            if (fd < 0) {
              body.error = kNoTempFile;
              return false;
            }
            spill = ::fdopen(fd, "wb");
            u.tempPath = tmpl;
            if (!spill || std::fwrite(u.data.data(), 1, u.data.size(), spill) != u.data.size()) {
              body.error = kTempUnwritten;
              return false;
            }
            inMemory -= std::min(inMemory, u.data.size());
            u.data.clear();
            u.data.shrink_to_fit();
          }
          if (!spill || std::fwrite(data, 1, len, spill) != len) {
            body.error = kTempUnwritten;
            return false;
          }
          return true;
        });
    closeSpill();
    // A body cut short (the client gone) or malformed is not acted on.
    out.complete = ok || !body.error.empty();
    // Parts without a file name are plain values.
    std::vector<Upload> files;
    for (Upload& u : body.uploads) {
      if (u.filename.empty()) {
        body.fields.emplace(u.field, std::move(u.data));
      } else {
        files.push_back(std::move(u));
      }
    }
    body.uploads = std::move(files);
    return out;
  }
  std::string raw;
  bool ok = reader([&](const char* data, size_t len) {
    if (!body.error.empty()) return true;
    if (raw.size() + len > valueLimit) {
      body.error = kTooLargeForm;
      return true;
    }
    raw.append(data, len);
    return true;
  });
  out.complete = ok;
  if (ok && req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    body.fields = parseQuery(raw);
  }
  return out;
}
