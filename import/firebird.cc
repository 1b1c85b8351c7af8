// Reaching the legacy database. A Firebird server that answers on the
// form's address is used as it is; otherwise the file is copied into a
// private folder under the data folder's "tmp" and opened by the Firebird
// engine inside this process (no server process and no port, so nothing can
// be shared with another run or left running). The engine keeps its lock
// files where FIREBIRD_LOCK says when it starts (the start-up points it into
// the data folder): the lock folder is process-wide, and every run opens a
// copy of its own, so a shared lock folder is what the engine expects.
#include "import/firebird.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "core/errno_text.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/text.h"
#include "import/firebird_db.h"
#include "import/firebird_inner.h"
#include "platform/desktop.h"
#include "platform/net.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1:3050";
constexpr const char* kDefaultPort = "3050";
// Where the log and the messages say the private copy was opened.
constexpr const char* kPrivateAddress = "встроенном Firebird";
constexpr const char* kPrivateUser = "SYSDBA";
constexpr const char* kPasswordVariable = "ZAZAVIRUVUZ_FIREBIRD_PASSWORD";
constexpr const char* kCopyName = "klavor.fdb";
constexpr auto kProbeLimit = std::chrono::milliseconds(700);

constexpr const char* kNoBaseFile =
    "файл %s не найден на этом компьютере, а сервер Firebird на %s не отвечает. Укажите скачанный "
    "файл .FDB кнопкой «Выбрать файл…»";
constexpr const char* kPrivateStart = "Сервер КЛАВОР не запущен — открываю файл встроенным Firebird.";
constexpr const char* kNoEngine =
    "встроенный Firebird не найден (%s) — установите пакет firebird3.0-server-core";
constexpr const char* kCannotRead =
    "не удалось прочитать файл %s: %s (если КЛАВОР открыт на этом ПК — закройте его)";
constexpr const char* kNoTempDir = "не удалось создать временную папку в %s: %s";
constexpr const char* kCannotOpen =
    "не удалось открыть базу КЛАВОР (%s на %s): %s. Проверьте, что сервер Firebird запущен, путь к "
    "файлу .FDB указан как на сервере, логин SYSDBA и пароль верны";
constexpr const char* kOpened = "База КЛАВОР открыта: %s на %s, товаров в ней %d.";
constexpr const char* kBadHost =
    "адрес сервера Firebird «%s» не подходит: в нём не может быть «/», «@», пробелов и управляющих "
    "символов";
constexpr const char* kPickTitle = "Файл базы КЛАВОР (.FDB)";
constexpr const char* kPickFilter = "База КЛАВОР (*.fdb, *.gdb) | *.fdb *.gdb *.FDB *.GDB";
constexpr const char* kPickAll = "Все файлы | *";
constexpr const char* kPickLog = "окно выбора файла:";
constexpr const char* kProbe = "SELECT count(*) FROM TGOODS";

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Host and port of "host:port"; "[v6]:port" loses its brackets.
std::pair<std::string, std::string> splitAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, port};
}

void walk(const fs::path& dir, int depth, int limit, std::vector<FdbFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;  // an unreadable folder is left out
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& e = *it;
    std::string name = e.path().filename().string();
    std::error_code sec;
    fs::file_status st = e.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      // Linked folders are not followed, so a link cannot loop the search.
      if (name.empty() || name[0] == '.' || depth + 1 >= limit) continue;
      walk(e.path(), depth + 1, limit, out);
      continue;
    }
    std::string ext = asciiLower(e.path().extension().string());
    if (ext != ".fdb" && ext != ".gdb") continue;
    struct stat s{};
    if (::stat(e.path().c_str(), &s) != 0 || !S_ISREG(s.st_mode) || s.st_size <= 0) continue;
    out.push_back({e.path().string(), name, static_cast<int64_t>(s.st_size), s.st_mtime});
  }
}

// The folder without redundant separators and without a trailing one, so
// its depth counts right.
fs::path cleanRoot(const std::string& dir) {
  std::string s = fs::path(dir).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Error cannotOpen(const std::string& path, const std::string& address, const std::string& cause) {
  return Error::internal(fillFormat(kCannotOpen, {path, address, fbText(cause)}));
}

}  // namespace

std::string FdbFile::SizeMB() const {
  constexpr int64_t mib = 1048576;
  if (Size < 10 * mib) {
    int64_t tenths = (Size * 10 + mib / 2) / mib;
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " МБ";
  }
  return std::to_string((Size + mib / 2) / mib) + " МБ";
}

std::string firebirdAddress(std::string_view address) {
  std::string a(trim(address));
  if (a.empty()) return kDefaultAddress;
  if (a.find(':') == std::string::npos) a += std::string(":") + kDefaultPort;
  return a;
}

bool firebirdHostValid(std::string_view host) {
  for (unsigned char c : host) {
    if (c == '/' || c == '@' || c == ' ' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool firebirdUp(std::string_view address) {
  std::string a = firebirdAddress(address);
  if (!firebirdHostValid(a)) return false;
  auto [host, port] = splitAddress(a);
  return platform::tcpAnswers(host, port, kProbeLimit);
}

std::vector<FdbFile> findFdbFiles(const std::vector<FdbRoot>& deep,
                                  const std::vector<std::string>& parents) {
  std::vector<FdbRoot> roots = deep;
  for (const std::string& parent : parents) {
    std::error_code ec;
    fs::directory_iterator it(parent, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      if (!it->is_directory(sec) || sec) continue;
      if (asciiLower(it->path().filename().string()).find("klavor") != std::string::npos)
        names.push_back(it->path().string());
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names) roots.push_back({n, 3});
  }
  std::vector<FdbFile> out;
  std::set<std::string> seen;
  for (const FdbRoot& root : roots) {
    fs::path dir = cleanRoot(root.dir);
    std::error_code ec;
    if (root.dir.empty() || !fs::is_directory(dir, ec)) continue;
    std::vector<FdbFile> files;
    walk(dir, 0, root.depth, files);
    for (auto& f : files) {
      // The same file reached from two roots is listed once.
      if (seen.insert(asciiLower(fs::path(f.Path).lexically_normal().string())).second)
        out.push_back(std::move(f));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FdbFile& a, const FdbFile& b) { return a.Mod > b.Mod; });
  return out;
}

std::vector<FdbFile> findKlavorDBs() {
  const char* homeVar = std::getenv("HOME");
  std::string home = homeVar ? homeVar : "";
  std::vector<FdbRoot> deep;
  std::vector<std::string> bases = {"/opt", "/srv"};
  if (!home.empty()) bases.push_back(home);
  for (const auto& base : bases) {
    deep.push_back({base + "/klavor", 4});
    deep.push_back({base + "/KLAVOR", 4});
  }
  std::vector<std::string> parents = {"/", "/mnt", "/media", "/opt", "/srv"};
  if (!home.empty()) parents.push_back(home);
  return findFdbFiles(deep, parents);
}

std::string firebirdDefaultPassword() {
  const char* v = std::getenv(kPasswordVariable);
  return v && *v ? v : "masterkey";
}

std::string fbText(std::string_view text) {
  if (validUtf8(text)) return std::string(trim(text));
  return std::string(trim(win1251ToUtf8(text)));
}


Result<PrivateCopy> makePrivateCopy(const std::string& source, const std::string& tmpRoot) {
  std::string tmpl = (fs::path(tmpRoot) / "import-XXXXXX").string();
  // mkdtemp makes the folder 0700 and never reuses an existing one.
  if (!::mkdtemp(tmpl.data()))
    return Error::internal(fillFormat(kNoTempDir, {tmpRoot, errnoText(errno)}));
  PrivateCopy copy;
  copy.dir = tmpl;
  copy.path = (fs::path(tmpl) / kCopyName).string();
  // Only the folder made here is ever removed; the engine may still close
  // the file a moment after the connection, so removal is tried again.
  copy.cleanup = [dir = copy.dir] {
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (!ec && !fs::exists(dir, ec)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  };
  auto fail = [&](int e) {
    copy.cleanup();
    return Error::internal(fillFormat(kCannotRead, {source, errnoText(e)}));
  };
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno);
  // The legacy database holds passports: the copy is for this user alone.
  int out = ::open(copy.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(e);
  }
  char buf[1 << 16];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (err) return fail(err);
  return copy;
}

LegacyConn::LegacyConn(LegacyConn&& o) noexcept
    : db(std::move(o.db)), path(std::move(o.path)), address(std::move(o.address)),
      cleanup(std::move(o.cleanup)) {
  o.cleanup = nullptr;  // the moved-from one must not remove the copy
}

LegacyConn::~LegacyConn() {
  db.reset();
  if (cleanup) cleanup();
}

Result<LegacyConn> openLegacyIn(std::string_view host, std::string_view path,
                                std::string_view user, std::string_view password, ImportLog& log,
                                const std::string& tmpRoot) {
  std::string typed(trim(path));
  std::string dbPath = typed;
  std::replace(dbPath.begin(), dbPath.end(), '\\', '/');
  std::string hostText(trim(host));
  // The host goes into the connection string: nothing in it may change
  // what that string names.
  if (!firebirdHostValid(hostText)) return Error::invalid(fillFormat(kBadHost, {hostText}));
  std::string address = firebirdAddress(hostText);

  LegacyConn conn;
  FirebirdTarget target;
  if (firebirdUp(address)) {
    auto [h, port] = splitAddress(address);
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    target = {h + "/" + port + ":" + dbPath, std::string(user), std::string(password), false};
    conn.path = dbPath;
    conn.address = address;
  } else {
    std::error_code ec;
    if (typed.empty() || !fs::exists(typed, ec) || fs::is_directory(typed, ec))
      return Error::notFound(fillFormat(kNoBaseFile, {typed, address}));
    log.say(kPrivateStart);
    std::string engine = inProcessEngine();
    if (!fs::exists(engine, ec)) return Error::internal(fillFormat(kNoEngine, {engine}));
    PrivateCopy copy = TRY(makePrivateCopy(typed, tmpRoot));
    conn.cleanup = std::move(copy.cleanup);
    conn.path = copy.path;
    conn.address = kPrivateAddress;
    target = {copy.path, kPrivateUser, firebirdDefaultPassword(), true};
  }
  auto db = attachFirebird(target);
  if (!db) return cannotOpen(conn.path, conn.address, db.error());
  conn.db = std::move(*db);
  int64_t goods = 0;
  Status probe = conn.db->query(kProbe, [&](const LegacyRow& r) {
    if (!r.empty()) goods = r[0].scaled(0);
    return Status{};
  });
  if (!probe) return cannotOpen(conn.path, conn.address, probe.error());
  log.say(kOpened, {conn.path, conn.address, std::to_string(goods)});
  return conn;
}

Result<LegacyConn> openLegacy(std::string_view host, std::string_view path, std::string_view user,
                              std::string_view password, ImportLog& log,
                              const std::string& dataDir) {
  // The data folder's own, emptied at start: a killed import leaves no
  // passports behind in a folder shared with other users.
  std::string root = TRY(makeScratch(dataDir));
  return openLegacyIn(host, path, user, password, log, root);
}

std::string pickFdbFileWith(const std::string& program, const std::string& startDir,
                            bool hasDisplay) {
  if (!hasDisplay) return "";
  std::string dir = startDir;
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) {
    const char* home = std::getenv("HOME");
    dir = home && *home ? home : "/";
    if (fs::is_directory(fs::path(dir) / "Downloads", ec)) dir = (fs::path(dir) / "Downloads").string();
  }
  if (dir.back() != '/') dir += '/';
  if (platform::findProgram(program).empty()) {
    logLine(kPickLog, program, "не найден");
    return "";
  }
  platform::ChildRun run = platform::runChild(
      {program, "--file-selection", std::string("--title=") + kPickTitle, "--filename=" + dir,
       std::string("--file-filter=") + kPickFilter, std::string("--file-filter=") + kPickAll},
      std::chrono::hours(12));
  // zenity answers 1 with nothing on cancel; anything else is a failure.
  if (!run.error && !(run.exitCode == 1 && run.out.empty() && run.err.empty()))
    logLine(kPickLog, run.error.error());
  std::string_view out = run.out;
  if (out.substr(0, 3) == "\xEF\xBB\xBF") out.remove_prefix(3);
  return std::string(trim(out));
}

std::string pickFdbFile(const std::string& startDir) {
  return pickFdbFileWith("zenity", startDir, platform::hasDisplay());
}
