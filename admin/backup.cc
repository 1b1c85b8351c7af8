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

#include "core/file_send.h"
#include "core/log.h"
#include "core/notfound.h"
#include "core/units.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCopyFailed = "Не удалось сделать копию: ";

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

}  // namespace

void to_json(nlohmann::json& j, const backupFile& f) {
  j = {{"Name", f.Name}, {"Size", f.Size}, {"Time", f.Time}};
}

std::string backupDir(App& app) { return app.data + "/backups"; }

Status backupTo(App& app, const std::string& path) {
  // The engine refuses to copy onto an existing file.
  std::error_code ec;
  fs::remove(path, ec);
  // The target is a bound value, so no path can change the statement.
  TRY(app.db.exec("VACUUM INTO ?", {path}));
  return {};
}

Status backupHeld(App& app, db::Tx& tx, const std::string& path) {
  (void)tx;  // the writer stays held by the caller for the whole copy
  sqlite3* conn = nullptr;
  const std::string file = app.data + "/point.db";
  int rc = sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  auto failure = [&] {
    std::string why = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    sqlite3_close(conn);
    return Status(Error::internal(why));
  };
  if (rc != SQLITE_OK) return failure();
  sqlite3_busy_timeout(conn, 5000);
  // Refused by the engine on a file already there, so no earlier copy is
  // ever replaced by this one.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, "VACUUM INTO ?", -1, &st, nullptr) != SQLITE_OK) return failure();
  sqlite3_bind_text(st, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return failure();
  sqlite3_close(conn);
  return {};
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
  if (fs::exists(dir + "/" + name, ec)) return;
  if (Status st = backupTo(app, dir + "/" + name); !st) {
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
  std::error_code ec;
  const char* env = std::getenv("TMPDIR");
  fs::path tmp = env && *env ? env : "/tmp";
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  const std::string path = (tmp / ("zazaviruvuz-" + std::to_string(nanos) + ".db")).string();
  if (Status st = backupTo(app, path); !st) {
    fs::remove(path, ec);
    return redirect(res, "/settings?msg=" + queryEscape(kCopyFailed + st.error()));
  }
  auto file = OpenFile::open(path);
  // The open descriptor keeps the data, so the name goes at once: the copy
  // never outlives the request, however the sending ends.
  fs::remove(path, ec);
  if (!file) return redirect(res, "/settings?msg=" + queryEscape(kCopyFailed + file.error()));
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
