/*
 * Keeps the files attached to counterparties and serves them back. Uploads and passport scans are
 * written into a folder per shop and counterparty under the data folder, and each gets a row in
 * attachments whose path is relative to the attachments folder. Stored names start with a local
 * time stamp and take a "-n" suffix when the name is taken; a file whose row cannot be inserted is
 * unlinked again. A scan goes to a temporary file first and is linked to its stored name only once
 * finished. On download the row's path must be plain, must resolve inside the attachments folder,
 * and is served with a type guessed from its extension or first bytes; types a browser could run
 * are sent as a sandboxed download.
 */
#include "catalogue/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "catalogue/persons.h"
#include "core/errno_text.h"
#include "core/file_send.h"
#include "core/fill_format.h"
#include "core/log.h"
#include "core/notfound.h"
#include "core/units.h"
#include "platform/files.h"
#include "platform/sane.h"
#include "platform/test_scan.h"

namespace {

namespace fs = std::filesystem;

// Texts shown to users and written to the log.
constexpr const char* kOpFile = "файл";
constexpr const char* kOpWrite = "запись файла";
constexpr const char* kNotMultipart = "запрос без файлов (не multipart/form-data)";
constexpr const char* kNoClient = "клиент не найден";
constexpr const char* kNoFile = "сканер не вернул файл";
constexpr const char* kScanFailed = "Сканирование не удалось: ";
constexpr const char* kNoScanner =
    "Сканер не найден: проверьте, что МФУ включено и подключено к этому компьютеру";
constexpr const char* kScanName = "Скан паспорта ";
constexpr const char* kTestScanName = "Тестовый скан паспорта ";
// Filled with the full name, phone, time and user name; the bars split it into the lines drawn on
// a test picture (captionLines).
constexpr const char* kCaption = "Паспорт: %s|Телефон: %s|%s|Оформил: %s";
constexpr const char* kTestHeading = "ТЕСТОВЫЙ СКАН: сканер не подключён";
constexpr const char* kAttachmentNoPerson = "контрагент не найден";
constexpr const char* kNoRights = "права на папку вложений не выставлены:";
constexpr const char* kProtected = "папка вложений закрыта правами:";
constexpr const char* kNoMarker = "метка папки вложений не записана:";
constexpr const char* kAccess = "(доступ: ";

// The passport scan holds its request at most this long.
constexpr std::chrono::seconds kScanLimit{120};
// Bytes of the shown name kept in a stored name; the folder's file system
// takes at most 255 for the whole name.
constexpr size_t kMaxName = 180;

// 20250314-093005: the prefix of every stored name.
std::string stamp() { return localTime("%Y%m%d-%H%M%S"); }

// "name.ext" with "-n" before the extension, for n above 1.
std::string numbered(const std::string& name, int n) {
  // n = 1 keeps the name, so the first try uses it as it is; "…-a.pdf" with n = 2 becomes
  // "…-a-2.pdf", and a name without a dot gets "-2" at its end.
  if (n <= 1) return name;
  size_t dot = name.rfind('.');
  // A dot inside the time stamp or at the very start is no extension.
  if (dot == std::string::npos || dot < 16) return name + "-" + std::to_string(n);
  return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

// lstat, so a dangling symbolic link also counts as a taken name.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// stat follows links; -1 when the file cannot be examined.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Gives the finished file at `from` its stored name in `dir`, exclusively:
// link() never replaces an existing name. Returns the name taken.
Result<std::string> claimName(const std::string& from, const std::string& dir,
                              const std::string& name) {
  // Up to 10000 candidates; any error but EEXIST stops at once. The file stays under `from` as
  // well, and the caller removes that name.
  for (int n = 1; n <= 10000; ++n) {
    std::string candidate = numbered(name, n);
    if (::link(from.c_str(), (dir + "/" + candidate).c_str()) == 0) return candidate;
    if (errno != EEXIST) return Error::internal("не создать файл " + dir + "/" + candidate + ": " + errnoText(errno));
  }
  return Error::internal("не создать файл " + dir + "/" + name + ": все имена заняты");
}

// RFC 5987 value characters.
bool attrChar(unsigned char c) {
  // Characters kept as they are in a filename* value; every other byte is percent-encoded.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

// A row's path may only name a file below the attachments folder.
bool plainRelative(std::string_view rel) {
  // Rejects an empty or absolute path, a backslash, a NUL and any empty, "." or ".." segment, so
  // "a//b" and a trailing "a/" also fail.
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string_view seg = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

// Creates the folders as needed; an error is ignored here and shows when a file is written into
// it.
std::string attachDir(App& app, int64_t tenantID, int64_t personID) {
  std::string dir =
      app.data + "/attachments/" + std::to_string(tenantID) + "/" + std::to_string(personID);
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Status insertAttachment(App& app, int64_t tenantID, int64_t personID, int64_t docID, int64_t userID,
                        std::string_view filename, std::string_view mime, int64_t size,
                        std::string_view path) {
  // A docID of 0 or below is stored as NULL; a failed insert is logged with the path before its
  // error is returned.
  auto r = app.db.exec(
      "INSERT INTO attachments(tenant_id, person_id, doc_id, filename, mime, size, path, user_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {tenantID, personID, docID > 0 ? db::Arg(docID) : db::Arg(nullptr), filename, mime, size,
       path, userID});
  if (!r) {
    logLine("вложение", path, r.error());
    return r.err();
  }
  return {};
}

// Keeps only the part after the last "/" or "\", drops C0 and C1 controls and DEL, turns each
// ill-formed UTF-8 sequence into U+FFFD, and trims; an empty, "." or ".." result becomes "file".
std::string cleanFilename(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  int32_t i = 0, n = static_cast<int32_t>(name.size());
  while (i < n) {
    UChar32 c;
    int32_t start = i;
    // Moves `i` past one code point and sets `c` negative when the bytes at `start` are no valid
    // UTF-8.
    U8_NEXT(name.data(), i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is no UTF-8
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      continue;
    } else {
      out.append(name.data() + start, static_cast<size_t>(i - start));
    }
  }
  std::string t(trimSpace(out));
  if (t.empty() || t == "." || t == "..") t = "file";
  // Too long a name keeps an extension of at most 16 bytes: a 200-byte "….pdf" keeps ".pdf" and
  // 176 bytes before it, or fewer when byte 176 continues a multi-byte character.
  if (t.size() > kMaxName) {
    size_t dot = t.rfind('.');
    std::string ext = dot != std::string::npos && t.size() - dot <= 16 ? t.substr(dot) : "";
    size_t keep = kMaxName - ext.size();
    // Cut at a character boundary.
    while (keep > 0 && (static_cast<unsigned char>(t[keep]) & 0xC0) == 0x80) --keep;
    t = t.substr(0, keep) + ext;
  }
  return t;
}

// Files are stored one at a time in their given order; the first failure returns at once, while
// the files stored before it keep their rows and are counted in `stored`. An empty list creates no
// folder.
UploadResult saveUploads(App& app, const std::vector<const Upload*>& files, int64_t tenantID,
                         int64_t personID, int64_t docID, int64_t userID) {
  UploadResult result;
  if (files.empty()) return result;
  std::string dir = attachDir(app, tenantID, personID);
  std::string relDir = std::to_string(tenantID) + "/" + std::to_string(personID) + "/";
  for (const Upload* f : files) {
    // A part whose spilled bytes are gone cannot be opened; it is skipped.
    if (!f->tempPath.empty() && ::access(f->tempPath.c_str(), R_OK) != 0) continue;
    std::string shown = cleanFilename(f->filename);
    std::string base = stamp() + "-" + shown;
    std::string stored;
    Status last;
    // An existing name is skipped; a failed write whose path now exists means another writer took
    // that name, so the next one is tried.
    for (int n = 1; n <= 10000 && stored.empty(); ++n) {
      std::string candidate = numbered(base, n);
      std::string path = dir + "/" + candidate;
      if (exists(path)) continue;
      last = f->saveAs(path);
      if (last) {
        stored = candidate;
      } else if (!exists(path)) {
        break;  // not a name taken meanwhile: the folder refuses the write
      }
    }
    if (stored.empty()) {
      // When every candidate already existed no write was tried and `last` is still a success, so
      // a general error is made; otherwise the write's own error is returned.
      result.error = last ? Status(Error::internal("не создать файл в " + dir)) : last;
      return result;
    }
    // The size on disk, or the upload's own size when the file cannot be examined.
    int64_t size = fileSize(dir + "/" + stored);
    // A file without its row would be listed nowhere.
    if (Status st = insertAttachment(app, tenantID, personID, docID, userID, shown, f->contentType,
                                     size < 0 ? f->size : size, relDir + stored);
        !st) {
      ::unlink((dir + "/" + stored).c_str());
      result.error = st;
      return result;
    }
    ++result.stored;
  }
  return result;
}

namespace {

// The dpi is used only as one to four digits above zero, otherwise 200; "gray" and "bw" pick the
// colour, and any other value keeps the SaneScan default.
platform::SaneScan saneScan(const ScanSettings& s) {
  platform::SaneScan scan;
  scan.device = s.device;
  const std::string& dpi = s.dpi;
  bool digits = !dpi.empty() && dpi.size() <= 4 &&
                dpi.find_first_not_of("0123456789") == std::string::npos && atoi64(dpi) > 0;
  scan.dpi = digits ? static_cast<int>(atoi64(dpi)) : 200;
  if (s.color == "gray") scan.colour = platform::SaneScan::Colour::Gray;
  if (s.color == "bw") scan.colour = platform::SaneScan::Colour::Lineart;
  return scan;
}

// Splits at each "|": "a||b" gives "a", "" and "b", and a text without a bar is one line.
std::vector<std::string> captionLines(const std::string& caption) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t bar = caption.find('|', start);
    lines.push_back(caption.substr(start, bar == std::string::npos ? bar : bar - start));
    if (bar == std::string::npos) return lines;
    start = bar + 1;
  }
}

}  // namespace

std::vector<std::string> scanArgs(const ScanSettings& s, const std::string& out) {
  return platform::scanimageArgs(saneScan(s), out);
}

// Looks the counterparty up in the user's shop, reads the scanner settings, scans or draws a test
// picture into a temporary file, links it to a stamped name, then records the row and an audit
// entry.
Status scanTo(App& app, Req& req, int64_t personID, int64_t docID) {
  const User& u = *req.user();
  int64_t tenant = u.TenantID;
  auto p = tenantPerson(app, tenant, personID);
  if (!p) return Error::notFound(kNoClient);
  // The shop's settings with their defaults; a shop without its own device takes the one set for
  // tenant 0.
  ScanSettings s{app.setting(tenant, "scanner_mode", "wia"), app.setting(tenant, "scanner_dpi", "200"),
                 app.setting(tenant, "scanner_color", "color"), app.setting(tenant, "scanner_device")};
  if (s.device.empty()) s.device = app.setting(0, "scanner_device");
  bool test = s.mode == "test";
  std::string dir = attachDir(app, tenant, personID);
  std::string when = localTime("%d.%m.%Y %H:%M");
  std::string caption = fillFormat(kCaption, {p->FullName, p->Phone, when, u.Name});

  // The picture is written into a file of our own; the stored name is
  // taken only for a finished picture, so a failed scan leaves nothing.
  std::string tmp = dir + "/.scan-XXXXXX";
  // mkstemp fills in the X's of `tmp` in place; the descriptor is closed at once, since the
  // scanner and the drawing write by path.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error::internal("не создать файл в " + dir + ": " + errnoText(errno));
  ::close(fd);
  // Unlinks the temporary name on every return; after claimName the stored name is a second link,
  // so the picture survives.
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};

  if (test) {
    if (Status st = platform::drawTestScan(tmp, kTestHeading, captionLines(caption)); !st) {
      return Error::internal(kScanFailed + st.error());
    }
  } else if (Status st = platform::scanimage(saneScan(s), tmp, kScanLimit); !st) {
    if (st.is(ErrorKind::NotFound)) return Error::notFound(kNoScanner);
    return Error::internal(kScanFailed + st.error());
  }
  int64_t size = fileSize(tmp);
  // An empty or unreadable picture counts as a failed scan.
  if (size <= 0) return Error::internal(kNoFile);
  // TRY returns claimName's error from scanTo as it is.
  const std::string name = TRY(claimName(tmp, dir, stamp() + "-passport.jpg"));
  std::string rel = std::to_string(tenant) + "/" + std::to_string(personID) + "/" + name;
  // The name shown to users is the scan or test-scan prefix with the time and ".jpg", not the
  // stored name.
  if (Status st = insertAttachment(app, tenant, personID, docID, u.ID,
                                   std::string(test ? kTestScanName : kScanName) + when + ".jpg",
                                   "image/jpeg", size, rel);
      !st) {
    ::unlink((dir + "/" + name).c_str());
    return st;
  }
  // Audited only once the row exists.
  db::audit(app.db, tenant, u.ID, "passport_scan", std::to_string(personID));
  return {};
}

// Runs once per folder: a present marker skips everything. Without a user name, or when the rights
// cannot be set, nothing is written, so a later start tries again. The closing log line is written
// even when the marker could not be opened.
void protectDir(const std::string& folder) {
  std::string marker = folder + "/.protected";
  if (exists(marker)) return;
  std::string user = platform::currentUserName();
  if (user.empty()) return;  // the next start tries again
  if (Status st = platform::restrictToOwner(folder); !st) {
    logLine(kNoRights, st.error());
    return;
  }
  std::string when = localTime("%Y-%m-%dT%H:%M:%S%z");
  // %z gives +0300; the marker keeps the colon form, and Z for UTC.
  if (when.size() >= 5) {
    std::string zone = when.substr(when.size() - 5);
    when.resize(when.size() - 5);
    when += zone == "+0000" ? "Z" : zone.substr(0, 3) + ":" + zone.substr(3);
  }
  // The marker holds the time and the user the rights were set for.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::string line = when + " " + user + "\n";
    const ssize_t n = ::write(fd, line.data(), line.size());
    int err = n < 0 ? errno : 0;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (n != static_cast<ssize_t>(line.size()) || err != 0) {
      // A marker cut short would still keep the next start from trying again.
      logLine(kNoMarker, marker, err != 0 ? errnoText(err) : "записана не вся");
      ::unlink(marker.c_str());
    }
  }
  logLine(kProtected, folder, kAccess + user + ")");
}

// The extension after the last dot decides first, in any letter case; then known signatures in the
// first bytes, then HTML and XML openings, then binary bytes. An empty head gives text/plain.
std::string attachmentType(std::string_view name, std::string_view head) {
  struct Ext {
    const char* ext;
    const char* type;
  };
  static const Ext kTypes[] = {
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".heic", "image/heic"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".shtml", "text/html; charset=utf-8"},
      {".xhtml", "application/xhtml+xml"},
      {".svg", "image/svg+xml"},
      {".svgz", "image/svg+xml"},
      {".xml", "text/xml; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".zip", "application/zip"},
      {".rtf", "application/rtf"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = asciiLower(name.substr(dot));
    for (const Ext& e : kTypes) {
      if (ext == e.ext) return e.type;
    }
  }
  // The first bytes, as a browser would guess them.
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("BM")) return "image/bmp";
  // Bytes 8 to 13 of a RIFF file name its format.
  if (starts("RIFF") && head.size() >= 14 && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts(std::string_view("PK\x03\x04", 4))) return "application/zip";
  std::string_view text = head;
  while (!text.empty() && std::strchr("\t\n\x0C\r ", text.front())) text.remove_prefix(1);
  std::string low = asciiLower(text.substr(0, 16));
  static const char* kHTML[] = {"<!doctype html", "<html", "<head", "<script", "<iframe", "<h1",
                                "<div", "<font", "<table", "<a", "<style", "<title", "<b",
                                "<body", "<br", "<p", "<!--"};
  for (const char* sig : kHTML) {
    std::string_view s = sig;
    // The tag must be followed by a space or ">": "<a href" and "<b>" match, "<abc" does not, and
    // the length test keeps the index inside `low`.
    if (low.substr(0, s.size()) == s && low.size() > s.size() &&
        (low[s.size()] == ' ' || low[s.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (low.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : head) {
    // Tab, LF, FF, CR and 0x1B are allowed; any other control byte marks the file as binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Compares the type without its parameters, trimmed and in lower case; besides the list, any
// "+xml" type and any type containing "script" count.
bool activeType(std::string_view type) {
  std::string base = asciiLower(trimSpace(type.substr(0, type.find(';'))));
  static const char* kActive[] = {"text/html",
                                  "application/xhtml+xml",
                                  "image/svg+xml",
                                  "text/xml",
                                  "application/xml",
                                  "text/javascript",
                                  "application/javascript",
                                  "application/x-javascript",
                                  "application/ecmascript",
                                  "text/ecmascript",
                                  "text/xsl"};
  for (const char* t : kActive) {
    if (base == t) return true;
  }
  return base.ends_with("+xml") || base.find("script") != std::string::npos;
}

// Drops control bytes, then writes an ASCII filename with one "_" for each non-ASCII character and
// with quotes and backslashes escaped; filename* follows only for non-ASCII names, e.g. "é.pdf"
// gives filename="_.pdf"; filename*=UTF-8''%C3%A9.pdf.
std::string contentDisposition(std::string_view disposition, std::string_view filename) {
  std::string clean;
  for (unsigned char c : filename) {
    if (c >= 0x20 && c != 0x7F) clean += static_cast<char>(c);
  }
  std::string ascii;
  bool nonASCII = false;
  for (size_t i = 0; i < clean.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(clean[i]);
    if (c >= 0x80) {
      nonASCII = true;
      // One stand-in per character, not per byte.
      if ((c & 0xC0) != 0x80) ascii += '_';
      continue;
    }
    if (c == '"' || c == '\\') ascii += '\\';
    ascii += static_cast<char>(c);
  }
  std::string out = std::string(disposition) + "; filename=\"" + ascii + "\"";
  if (nonASCII) {
    static const char* hex = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (unsigned char c : clean) {
      if (attrChar(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  }
  return out;
}

namespace {

// Whether the counterparty {id} of the path is one of the user's shop.
Result<bool> pathPersonOfShop(App& app, const Req& req) {
  // The {id} of the path, checked against the user's shop.
  return personOfTenant(app.db, req.user()->TenantID, atoi64(req.param("id")));
}

// Where a scan of the counterparty goes back to: its card, and from there
// to the page it was opened from.
std::string scanBack(const Req& req) {
  // The form's "ret" is carried along so the card can lead back further.
  std::string back = "/persons/" + std::to_string(atoi64(req.param("id")));
  std::string ret = req.form("ret");
  return ret.empty() ? back : withField(back, "ret", ret);
}

}  // namespace

// Both a failed lookup and a counterparty of another shop stop the request through app.fail.
bool personAttachOpens(App& app, Req& req, Res& res) {
  auto mine = pathPersonOfShop(app, req);
  if (mine && *mine) return true;
  app.fail(res, req, kOpWrite, mine ? Error::notFound(kAttachmentNoPerson) : mine.err());
  return false;
}

// Here a refusal goes back to the card with a message instead.
bool personScanOpens(App& app, Req& req, Res& res) {
  auto mine = pathPersonOfShop(app, req);
  if (mine && *mine) return true;
  redirect(res, withField(scanBack(req), "msg", kNoClient));
  return false;
}

// Checks in order: the counterparty belongs to the shop, the body was read, the request is
// multipart; then every "file" part is saved with no document.
void personAttach(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  int64_t id = atoi64(req.param("id"));
  auto unread = [](std::string_view why) { return Error::invalid(std::string(why)).wrap(kOpFile); };
  if (!personAttachOpens(app, req, res)) return;
  if (!req.bodyError().empty()) return app.fail(res, req, kOpFile, unread(req.bodyError()));
  if (!req.raw().is_multipart_form_data()) return app.fail(res, req, kOpFile, unread(kNotMultipart));
  UploadResult r = saveUploads(app, req.files("file"), u.TenantID, id, 0, u.ID);
  // A failed save reports the error, while the files stored before it stay.
  if (!r.error) return app.fail(res, req, kOpWrite, r.error.err());
  redirect(res, "/persons/" + std::to_string(id));
}

// The counterparty is checked inside scanTo, which refuses one not found in the user's shop.
void personScan(App& app, Req& req, Res& res) {
  int64_t id = atoi64(req.param("id"));
  const std::string back = scanBack(req);
  // A form that could not be read starts no scan.
  if (!req.bodyError().empty()) return redirect(res, withField(back, "msg", req.bodyError()));
  Status st = scanTo(app, req, id, 0);
  // Back to the card either way, with the error as a message on failure.
  redirect(res, st ? back : withField(back, "msg", st.error()));
}

// Serves an attachment of the user's shop; every refusal on the way answers 404.
void attachmentGet(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  auto row = app.db.queryRow("SELECT path, filename FROM attachments WHERE id = ? AND tenant_id = ?",
                             {atoi64(req.param("id")), u.TenantID});
  // A failed query and a missing row both answer 404.
  if (!row || !*row) return notFound(res);
  std::string rel = (*row)->s(0);
  std::string filename = (*row)->s(1);
  if (!plainRelative(rel)) return notFound(res);

  // Resolved, the file must still lie inside the attachments folder (a link
  // placed in a counterparty's folder must not lead out of it).
  std::error_code ec;
  // canonical resolves links in both paths, so the prefix test compares real locations; the "/"
  // after the root keeps a sibling such as "attachments2" from passing.
  fs::path root = fs::canonical(app.data + "/attachments", ec);
  if (ec) return notFound(res);
  fs::path file = fs::canonical(root / rel, ec);
  if (ec) return notFound(res);
  std::string rootText = root.string() + "/";
  if (file.string().compare(0, rootText.size(), rootText) != 0) return notFound(res);

  auto opened = OpenFile::open(file.string());
  if (!opened) return notFound(res);
  // The type comes from the resolved file's name and up to 512 first bytes, not from the name
  // shown to users.
  std::string type = attachmentType(file.filename().string(), opened->head(512));

  // Keeps the browser from guessing another type than the one sent.
  res.set_header("X-Content-Type-Options", "nosniff");
  if (activeType(type)) {
    // A page or a script from a file must never run as one of ours.
    res.set_header("Content-Disposition", contentDisposition("attachment", filename));
    res.set_header("Content-Security-Policy", "sandbox");
  } else {
    res.set_header("Content-Disposition", contentDisposition("inline", filename));
  }
  sendFile(req, res, *opened, type, Resend::Parts);
}
