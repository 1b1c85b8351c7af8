#include "admin/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/errno_text.h"
#include "core/file_send.h"
#include "core/log.h"
#include "core/notfound.h"
#include "core/scratch.h"
#include "core/units.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCopyFailed = "Не удалось сделать копию: ";
constexpr const char* kBrokenCopy = "копия повреждена: ";
constexpr const char* kEmptyCopy = "в ней нет таблиц";

// The daily copies and the copies before updates and denominations.
constexpr const char* kOwnPrefix = "point-";
constexpr size_t kKeep = 14;

bool newer(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A copy as a download. Never kept by a cache: it is the whole shop's data.
void sendCopy(Req& req, Res& res, const OpenFile& file, const std::string& downloadName,
              Resend resend) {
  res.set_header("Content-Disposition", "attachment; filename=\"" + downloadName + "\"");
  res.set_header("Cache-Control", "no-store");
  sendFile(req, res, file, "application/octet-stream", resend);
}

// The stored copy's name: the one path segment after "/backup/", decoded,
// without its folder parts (either separator). Read from the address as
// sent, since the decoded path no longer tells an escaped "/" from a real
// one; empty when the address holds more than one segment.
std::string copyName(Req& req) {
  constexpr std::string_view kPrefix = "/backup/";
  std::string_view target = req.raw().target;
  target = target.substr(0, target.find('?'));
  if (!target.starts_with(kPrefix)) return "";
  std::string_view segment = target.substr(kPrefix.size());
  if (segment.find('/') != std::string_view::npos) return "";
  std::string name = unescape(segment, false);
  size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// A stored copy's name as the path gives it: its last element, a ".db" name
// without "..", and nothing that could break out of the quoted file name of
// Content-Disposition.
bool plainCopyName(const std::string& name) {
  if (!name.ends_with(".db") || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '/') return false;
  }
  return true;
}

// A copy is written beside its place under a name of its own (never a
// ".db" name, so it is never listed), checked by the engine, and only then
// renamed into place: a crash or a full disk mid-copy leaves a part file,
// removed at the next start, never a file under a copy's name that is no
// database.
constexpr std::string_view kPartTag = ".part-";

// "point-2025-03-14.db.part-Ab12Cd" and the like in the backups folder,
// with the engine's journal beside it ("….db.part-Ab12Cd-journal").
bool isPart(std::string_view name) { return name.find(".db.part-") != std::string_view::npos; }

// The rollback journal the engine writes beside a copy it is making. A copy
// cut short after the engine had to write pages out early leaves it behind
// (the engine keeps it for a rollback that can no longer come).
constexpr std::string_view kJournalTag = "-journal";

// Whether a finished copy may take the place of a file of its name.
enum class Place { Replace, New };
// Whether the copy must outlive a power cut (a stored copy) or only the
// request that sends it (a download).
enum class Sync { Durable, Transient };

Status fileError(const std::string& path, int e) {
  return Error::internal(path + ": " + errnoText(e));
}

Status syncFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return fileError(path, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fileError(path, e);
  return {};
}

// The file as an SQLite URI, read as it stands: no locks, no WAL index
// made beside it.
std::string immutableURI(const std::string& path) {
  std::string out = path.starts_with('/') ? "file://" : "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "?immutable=1";
}

// Whether the file is a whole database with tables: the engine's quick
// check (every page and every b-tree reached; an empty file passes it, as
// the empty database it is to the engine).
Status checkCopy(const std::string& path) {
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(immutableURI(path).c_str(), &conn,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  auto each = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    int prc = sqlite3_prepare_v2(conn, sql, -1, &st, nullptr);
    while (prc == SQLITE_OK && (prc = sqlite3_step(st)) == SQLITE_ROW) {
      row(st);
      prc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return prc == SQLITE_DONE ? SQLITE_OK : prc;
  };
  std::string verdict;  // the first line that is not "ok"
  int64_t tables = 0;
  if (rc == SQLITE_OK) {
    rc = each("PRAGMA quick_check", [&](sqlite3_stmt* st) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      std::string line = t ? reinterpret_cast<const char*>(t) : "";
      if (verdict.empty() && line != "ok") verdict = line;
    });
  }
  if (rc == SQLITE_OK) {
    rc = each("SELECT count(*) FROM sqlite_schema",
              [&](sqlite3_stmt* st) { tables = sqlite3_column_int64(st, 0); });
  }
  if (rc != SQLITE_OK) verdict = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
  sqlite3_close(conn);
  if (verdict.empty() && tables == 0) verdict = kEmptyCopy;
  if (!verdict.empty()) return Error::internal(kBrokenCopy + verdict);
  return {};
}

// `vacuum` writes the copy into the empty file it is given.
Status writeCopy(const std::string& path, const std::function<Status(const std::string&)>& vacuum,
                 Place place, Sync sync) {
  std::string part = path + std::string(kPartTag) + "XXXXXX";
  // A new name each time, made 0600: the copy is the whole shop's data.
  int fd = ::mkostemp(part.data(), O_CLOEXEC);
  if (fd < 0) return fileError(path, errno);
  ::close(fd);
  auto failed = [&](Status st) {
    // The part first: a journal without its database is only a file.
    ::unlink(part.c_str());
    ::unlink((part + std::string(kJournalTag)).c_str());
    return st;
  };
  if (Status st = vacuum(part); !st) return failed(std::move(st));
  if (Status st = checkCopy(part); !st) return failed(std::move(st));
  if (sync == Sync::Durable) {
    if (Status st = syncFile(part, 0); !st) return failed(std::move(st));
  }
  int moved = place == Place::Replace
                  ? ::rename(part.c_str(), path.c_str())
                  : ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (moved != 0) return failed(fileError(path, errno));
  if (sync == Sync::Durable) {
    // The new name must reach the disk as well as the bytes.
    std::string dir = fs::path(path).parent_path().string();
    TRY(syncFile(dir.empty() ? "." : dir, O_DIRECTORY));
  }
  return {};
}

// The copy made on the one connection, so it waits for a running
// transaction. The target is a bound value: no path can change the
// statement.
std::function<Status(const std::string&)> vacuumOn(App& app) {
  return [&app](const std::string& part) -> Status {
    TRY(app.db.exec("VACUUM INTO ?", {part}));
    return {};
  };
}

// Today's copy as this process last found it whole, so the hourly check
// reads a copy once, not every hour.
struct SeenCopy {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::timespec mtime{};
  bool same(const std::string& p, const struct stat& st) const {
    return p == path && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
           st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec;
  }
};
std::mutex seenMu;
SeenCopy seenWhole;  // guarded by seenMu

// Whether the existing copy at `path` is whole; a broken one's cause in the error.
Status wholeCopy(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fileError(path, errno);
  {
    std::lock_guard lock(seenMu);
    if (seenWhole.same(path, st)) return {};
  }
  TRY(checkCopy(path));
  std::lock_guard lock(seenMu);
  seenWhole = {path, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return {};
}

}  // namespace

std::string backupDir(App& app) { return backupDirOf(app.data); }

std::string backupDirOf(const std::string& dataDir) { return dataDir + "/backups"; }

Status backupTo(App& app, const std::string& path) {
  return writeCopy(path, vacuumOn(app), Place::Replace, Sync::Durable);
}

Status backupHeld(App& app, db::Tx& tx, const std::string& path) {
  (void)tx;  // the writer stays held by the caller for the whole copy
  const std::string file = app.data + "/point.db";
  auto vacuum = [&](const std::string& part) -> Status {
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    auto failure = [&] {
      std::string why = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
      sqlite3_close(conn);
      return Status(Error::internal(why));
    };
    if (rc != SQLITE_OK) return failure();
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "VACUUM INTO ?", -1, &st, nullptr) != SQLITE_OK) return failure();
    sqlite3_bind_text(st, 1, part.data(), static_cast<int>(part.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return failure();
    sqlite3_close(conn);
    return {};
  };
  // No earlier copy is ever replaced by this one.
  return writeCopy(path, vacuum, Place::New, Sync::Durable);
}

void removeCopyLeftovers(const std::string& dataDir) {
  std::error_code ec;
  for (fs::directory_iterator it(backupDirOf(dataDir), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!isPart(it->path().filename().string())) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
    if (!rec) logLine("резервная копия: удалён недописанный файл", it->path().filename().string());
  }
}

std::vector<backupFile> backupList(App& app) {
  std::vector<backupFile> out;
  std::error_code ec;
  fs::directory_iterator it(backupDir(app), ec);
  if (ec) return out;
  for (const fs::directory_entry& e : it) {
    std::string name = e.path().filename().string();
    if (!name.ends_with(".db")) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    char size[32];
    std::snprintf(size, sizeof size, "%.1f МБ", static_cast<double>(st.st_size) / 1024 / 1024);
    out.push_back({name, size, localTime("%Y-%m-%d %H:%M:%S", st.st_mtime), st.st_mtim});
  }
  std::sort(out.begin(), out.end(), [](const backupFile& a, const backupFile& b) {
    if (newer(a.mtime, b.mtime) || newer(b.mtime, a.mtime)) return newer(a.mtime, b.mtime);
    return a.Name > b.Name;
  });
  return out;
}

void dailyBackup(App& app) {
  const std::string dir = backupDir(app);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    logLine("резервные копии:", ec.message());
    return;
  }
  const std::string name = std::string(kOwnPrefix) + today() + ".db";
  const std::string path = dir + "/" + name;
  if (fs::exists(path, ec)) {
    Status whole = wholeCopy(path);
    if (whole) return;
    // Left by a crash of an earlier version or a failing disk: made again.
    logLine("резервная копия:", name, "—", whole.error() + ", делаю заново");
  }
  if (Status st = backupTo(app, path); !st) {
    logLine("резервная копия:", st.error());
    return;
  }
  logLine("резервная копия:", name);

  std::vector<backupFile> all = backupList(app);
  for (size_t i = kKeep; i < all.size(); ++i) {
    if (all[i].Name.starts_with(kOwnPrefix)) fs::remove(dir + "/" + all[i].Name, ec);
  }
}

// Counted from the start, so a slow copy does not push later checks back.
BackupLoop::BackupLoop(App& app, std::chrono::milliseconds period)
    : BackgroundLoop([&app](const BackgroundLoop&) { dailyBackup(app); }, ms(0), period,
                     Pace::FromStart) {}

std::unique_ptr<BackupLoop> backupLoop(App& app) { return std::make_unique<BackupLoop>(app); }

void backupNow(App& app, Req& req, Res& res) {
  auto failed = [&](const std::string& why) {
    redirect(res, "/settings?msg=" + queryEscape(kCopyFailed + why));
  };
  auto dir = makeScratch(app.data);
  if (!dir) return failed(dir.error());
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  const std::string path = *dir + "/zazaviruvuz-" + std::to_string(nanos) + ".db";
  if (Status st = writeCopy(path, vacuumOn(app), Place::New, Sync::Transient); !st)
    return failed(st.error());
  auto file = OpenFile::open(path);
  // The open descriptor keeps the data, so the name goes at once: the copy
  // never outlives the request, however the sending ends.
  ::unlink(path.c_str());
  if (!file) return failed(file.error());
  std::string download = "zazaviruvuz-" + localTime("%Y-%m-%d-%H%M") + ".db";
  // Every request makes a new copy, so no range of this one could continue
  // a download of an earlier one.
  sendCopy(req, res, *file, download, Resend::Whole);
}

void backupGet(App& app, Req& req, Res& res) {
  std::string name = copyName(req);
  if (!plainCopyName(name)) return notFound(res);
  // A link in the folder must not lead out of it.
  auto file = OpenFile::open(backupDir(app) + "/" + name, O_NOFOLLOW);
  if (!file) return notFound(res);
  sendCopy(req, res, *file, name, Resend::Parts);
}
