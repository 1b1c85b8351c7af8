#include "admin/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include "core/log.h"
#include "core/units.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStopTitle = "Программа остановлена";
constexpr const char* kCopyFailed = "Не удалось сделать копию: ";
constexpr const char* kNotFound = "404 page not found\n";

// The daily copies and the copies before updates and denominations.
constexpr const char* kOwnPrefix = "point-";
constexpr size_t kKeep = 14;
// The stop page must reach the browser before the process ends.
constexpr auto kStopDelay = 300ms;
// How long the stop waits for a running transaction before ending anyway.
constexpr auto kCloseWait = 5s;

std::mutex stopMu;
std::function<void()> stopAction;  // guarded by stopMu
std::atomic<bool> stopping{false};

std::string localTime(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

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

void noSuchCopy(Res& res) {
  res.status = 404;
  res.set_content(kNotFound, "text/plain; charset=utf-8");
}

bool newer(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Sends an open file as a download the way a file server does: its
// modification time, 304 for a conditional request, byte ranges (answered by
// the library from the content provider). The descriptor closes with the
// response.
void sendFile(Req& req, Res& res, int fd, const std::string& downloadName) {
  auto closer = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return noSuchCopy(res);
  res.set_header("Content-Disposition", "attachment; filename=\"" + downloadName + "\"");
  // The whole shop's data: never kept by a cache.
  res.set_header("Cache-Control", "no-store");
  res.set_header("Last-Modified", httpDate(st.st_mtime));
  std::time_t since = parseHttpDate(req.header("If-Modified-Since"));
  if (since >= 0 && st.st_mtime <= since) {
    res.status = 304;
    return;
  }
  const char* type = "application/octet-stream";
  size_t size = static_cast<size_t>(st.st_size);
  // The library would start a 206 for a range past the end and then break
  // the connection off.
  for (const httplib::Range& r : req.raw().ranges) {
    bool inside = r.first >= 0 ? static_cast<size_t>(r.first) < size : r.second > 0 && size > 0;
    if (!inside) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content("", type);
      return;
    }
  }
  if (size == 0) {
    res.set_content("", type);
    return;
  }
  res.set_content_provider(
      size, type, [closer](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[1 << 16];
        while (length > 0) {
          ssize_t n =
              ::pread(*closer, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
          if (n <= 0) return false;
          if (!sink.write(buf, static_cast<size_t>(n))) return false;
          offset += static_cast<size_t>(n);
          length -= static_cast<size_t>(n);
        }
        return true;
      });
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

// Closes the database, waiting a bounded time for a running transaction, and
// ends the process.
void endProcess(App& app) {
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  std::thread([&app, closed] {
    app.db.close();
    closed->set_value();
  }).detach();
  if (done.wait_for(kCloseWait) != std::future_status::ready) {
    logLine("остановка: база занята, выход без закрытия");
  }
  logClose();
  std::_Exit(0);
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
  auto r = app.db.exec("VACUUM INTO ?", {path});
  if (!r) return std::move(r).takeError();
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
    out.push_back({name, size, localTime(st.st_mtime, "%Y-%m-%d %H:%M:%S"), st.st_mtim});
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

void setStopAction(std::function<void()> action) {
  std::lock_guard lock(stopMu);
  stopAction = std::move(action);
  stopping = false;
}

void backupNow(App& app, Req& req, Res& res) {
  if (!app.need(res, req, "settings")) return;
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int openError = errno;
  // The open descriptor keeps the data, so the name goes at once: the copy
  // never outlives the request, however the sending ends.
  fs::remove(path, ec);
  if (fd < 0) {
    std::string why = std::string(kCopyFailed) + std::strerror(openError);
    return redirect(res, "/settings?msg=" + queryEscape(why));
  }
  std::string download = "zazaviruvuz-" + localTime(std::time(nullptr), "%Y-%m-%d-%H%M") + ".db";
  sendFile(req, res, fd, download);
}

void backupGet(App& app, Req& req, Res& res) {
  if (!app.need(res, req, "settings")) return;
  std::string name = req.param("name");
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (!plainCopyName(name)) return noSuchCopy(res);
  // A link in the folder must not lead out of it.
  int fd = ::open((backupDir(app) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return noSuchCopy(res);
  sendFile(req, res, fd, name);
}

void shutdown(App& app, Req& req, Res& res) {
  if (!app.need(res, req, "settings")) return;
  app.render(res, req, "bye.html", {{"Title", kStopTitle}});
  if (stopping.exchange(true)) return;
  std::string login = req.user()->Login;
  std::thread([&app, login] {
    std::this_thread::sleep_for(kStopDelay);
    logLine("остановлена пользователем", login);
    std::function<void()> end;
    {
      std::lock_guard lock(stopMu);
      end = stopAction;
    }
    if (end) {
      end();
    } else {
      endProcess(app);
    }
  }).detach();
}
