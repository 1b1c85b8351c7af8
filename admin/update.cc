#include "admin/update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>

#include "admin/backup.h"
#include "core/fill_format.h"
#include "core/http_failure.h"
#include "core/log.h"
#include "core/units.h"
#include "core/user.h"
#include "core/version.h"
#include "platform/session_child.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Texts of answers, log lines and failures.
constexpr const char* kNoOffer = "обновления нет или оно уже идёт";
constexpr const char* kUpdateFailed = "Обновление не удалось: ";
constexpr const char* kUpdateLog = "обновление:";
constexpr const char* kLogOffer = "обновление: доступна версия";
constexpr const char* kLogUnread = "обновление: манифест не прочитан, код";
constexpr const char* kLogFailed = "обновление не удалось:";
constexpr const char* kLogApplied = "обновление %s → %s, копия базы %s";
constexpr const char* kBadManifest = "манифест не прочитан";
constexpr const char* kUpdateBadScheme = "адрес должен начинаться с http:// или https://";
constexpr const char* kUpdateBadAddress = "неверный адрес";
constexpr const char* kUpdateTimedOut = "время ожидания истекло";
constexpr const char* kDownloadStatus = "скачивание: код %d";
constexpr const char* kDownloadTooBig = "скачивание: файл больше %d МБ";
constexpr const char* kDownloadWrite = "скачивание: запись файла: ";
constexpr const char* kDamaged = "файл повреждён (sha256 %s, ждали %s)";
constexpr const char* kUpdateCopyFailed = "копия базы: ";
constexpr const char* kNoSelf = "путь программы: ";
constexpr const char* kScriptFailed = "скрипт обновления: ";
constexpr const char* kNoStart = "не запустить скрипт обновления: ";

constexpr const char* kManifestEnv = "ZAZAVIRUVUZ_UPDATE_URL";
constexpr const char* kVendorManifest = "https://update.selvant.ru/zazaviruvuz/latest.json";

// The manifest is a few lines; anything much larger is not one.
constexpr size_t kMaxManifest = 1 << 20;
constexpr auto kCheckLimit = 20s;
// A stalled transfer is given up after this long without data.
constexpr auto kStallLimit = 60s;
// The answer must reach the browser before the process ends.
constexpr auto kEndDelay = 500ms;

// The update state.
std::mutex stateMu;
std::optional<updateInfo> offer;  // guarded by stateMu
bool busy = false;                // guarded by stateMu

std::mutex endMu;
std::function<void()> endAction;  // guarded by endMu

// An address split for the HTTP client: "scheme://host[:port]" and the
// request target (path and query).
struct Address {
  std::string origin;
  std::string target;
};

Result<Address> splitURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return Error::invalid(kUpdateBadAddress);
  }
  size_t skip = url.starts_with("http://") ? 7 : url.starts_with("https://") ? 8 : 0;
  if (skip == 0) return Error::invalid(kUpdateBadScheme);
  url = url.substr(0, url.find('#'));
  std::string_view rest = url.substr(skip);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // The client takes no user part; a "@" would only hide the real host.
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return Error::invalid(kUpdateBadAddress);
  Address a{std::string(url.substr(0, skip)) + std::string(authority), "/"};
  if (end != std::string_view::npos) {
    std::string_view target = rest.substr(end);
    a.target = target.front() == '?' ? "/" + std::string(target) : std::string(target);
  }
  return a;
}

template <class Rep, class Period>
void setTimeouts(httplib::Client& cli, std::chrono::duration<Rep, Period> d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  cli.set_connection_timeout(us / 1000000, us % 1000000);
  cli.set_read_timeout(us / 1000000, us % 1000000);
  cli.set_write_timeout(us / 1000000, us % 1000000);
}

httplib::Client clientFor(const Address& a) {
  httplib::Client cli(a.origin);
  cli.enable_server_certificate_verification(true);
  cli.set_follow_location(true);
  cli.set_tcp_nodelay(true);
  return cli;
}

// Runs one request with a limit for the whole exchange: past it the
// connection is shut down under the request.
httplib::Result within(httplib::Client& cli, std::chrono::milliseconds limit, bool& timedOut,
                       const std::function<httplib::Result()>& request) {
  auto pending = std::async(std::launch::async, request);
  auto deadline = Clock::now() + limit;
  while (pending.wait_until(deadline) != std::future_status::ready) {
    timedOut = true;
    cli.stop();
    deadline = Clock::now() + 100ms;
  }
  return pending.get();
}

std::string userAgent(App& app) {
  return std::string("ZazavirUvuz/") + kAppVersion + " (" + (app.focus() ? "window" : "browser") +
         ")";
}

// The version becomes part of file names in the data folder.
bool plainVersion(std::string_view v) {
  if (v.find("..") != std::string_view::npos) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A version part as a whole number; 0 when it is none.
int64_t versionPart(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return s.front() == '-' ? -v : v;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (true) {
    size_t dot = s.find('.', from);
    parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) return parts;
    from = dot + 1;
  }
}

std::string hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  void add(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hexDigest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return hex(out, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// ---- applying ----

// The running program's file and its arguments after the program name.
struct Self {
  std::string exe;
  std::vector<std::string> args;
};

Result<Self> self() {
  std::string exe = platform::selfExe();
  if (exe.empty()) return Error::internal(std::string(kNoSelf) + "/proc/self/exe");
  auto args = platform::selfArgs();
  if (!args) return Error::internal(std::string(kNoSelf) + "/proc/self/cmdline");
  return Self{exe, std::move(*args)};
}

// Waits about two seconds so that the program has ended before the
// installer replaces it, runs the installer and waits for it, then starts
// the program again without waiting. The arguments come back through eval:
// updateArgText quotes them so that eval only removes the quoting.
constexpr const char* kScript =
    "#!/bin/sh\n"
    "sleep 2 >/dev/null 2>&1\n"
    "\"$UPD_SETUP\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART \"/DIR=$UPD_DIR\" \"/LOG=$UPD_LOG\"\n"
    "eval \"\\\"\\$UPD_EXE\\\"$UPD_ARGS\" &\n";

Status writeScript(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::internal(kScriptFailed + std::string(std::strerror(errno)));
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, kScript, std::strlen(kScript));
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return Error::internal(kScriptFailed + std::string(std::strerror(e)));
  return {};
}

// Starts the script in a session of its own, so that it outlives the
// program and holds none of its descriptors. The variables reach it as
// arguments of env(1), so no text of theirs is ever read by a shell.
Status startScript(const std::string& script,
                   const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  for (const auto& [name, value] : vars) argv.push_back(name + "=" + value);
  argv.push_back("/bin/sh");
  argv.push_back(script);
  auto started = platform::startInNewSession(argv);
  if (!started) return Error::internal(kNoStart + started.error());
  return {};
}

// Steps of an apply after the offer was taken; the database copy's file name.
Result<std::string> apply(App& app, const updateInfo& info) {
  const std::string dir = app.data + "/updates";
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the download

  const std::string installer = dir + "/Selvant-Vuvired-Setup-" + info.Version + ".exe";
  TRY(download(info.URL, installer, info.SHA256));
  if (::chmod(installer.c_str(), 0700) != 0)
    return Error::internal(installer + ": " + std::strerror(errno));

  fs::create_directories(backupDir(app), ec);
  const std::string copy = "point-pre-" + info.Version + "-" + localTime("%Y-%m-%d-%H%M") + ".db";
  if (Status st = backupTo(app, backupDir(app) + "/" + copy); !st)
    return Error::internal(kUpdateCopyFailed + st.error());

  Self me = TRY(self());
  const std::string script = dir + "/update.cmd";
  TRY(writeScript(script));
  TRY(startScript(script, {{"UPD_SETUP", installer},
                           {"UPD_DIR", fs::path(me.exe).parent_path().string()},
                           {"UPD_LOG", dir + "/setup.log"},
                           {"UPD_EXE", me.exe},
                           {"UPD_ARGS", updateArgText(me.args)}}));
  return copy;
}

void endAfterApply(App& app) {
  std::function<void()> end;
  {
    std::lock_guard lock(endMu);
    end = endAction;
  }
  if (end) return end();
  app.db.close();
  logClose();
  std::_Exit(0);
}

void plain(Res& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

Result<updateInfo> parseManifest(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return Error::invalid(kBadManifest);
  updateInfo m;
  std::pair<const char*, std::string*> fields[] = {
      {"version", &m.Version}, {"url", &m.URL}, {"sha256", &m.SHA256}, {"notes", &m.Notes}};
  if (j.is_object()) {
    for (auto& [key, into] : fields) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) return Error::invalid(kBadManifest);
      *into = it->get<std::string>();
    }
  }
  if (!plainVersion(m.Version)) return Error::invalid(kBadManifest);
  return m;
}

bool newerVersion(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string manifestRequestURL(std::string_view url, int64_t seconds) {
  std::string u(url.substr(0, url.find('#')));
  if (u.find('?') == std::string::npos) {
    u += '?';
  } else if (!u.ends_with('?') && !u.ends_with('&')) {
    u += '&';
  }
  return u + "t=" + std::to_string(seconds);
}

void checkUpdate(App& app) {
  const char* env = std::getenv(kManifestEnv);
  std::string url = env && *env ? env : kVendorManifest;
  auto address = splitURL(manifestRequestURL(url, std::time(nullptr)));
  if (!address) return logLine(kUpdateLog, address.error());

  httplib::Client cli = clientFor(*address);
  setTimeouts(cli, kCheckLimit);
  const httplib::Headers headers = {{"User-Agent", userAgent(app)}};
  std::string body;
  bool tooBig = false;
  bool timedOut = false;
  int status = 0;
  httplib::Result answer = within(cli, kCheckLimit, timedOut, [&] {
    return cli.Get(
        address->target, headers,
        [&](const httplib::Response& r) {
          status = r.status;
          return true;
        },
        [&](const char* data, size_t n) {
          if (body.size() + n > kMaxManifest) {
            tooBig = true;
            return false;
          }
          body.append(data, n);
          return true;
        });
  });
  if (!answer && !tooBig) {
    return logLine(kUpdateLog,
                   timedOut ? std::string(kUpdateTimedOut) : httpFailure(answer.error(), address->origin));
  }
  if (answer) status = answer->status;

  Result<updateInfo> m = tooBig || status != 200 ? Result<updateInfo>(Error::invalid(kBadManifest))
                                                 : parseManifest(body);
  if (!m || m->Version.empty() || m->URL.empty()) return logLine(kLogUnread, status);

  bool announce = false;
  {
    std::lock_guard lock(stateMu);
    if (newerVersion(m->Version, kAppVersion)) {
      announce = !offer || offer->Version != m->Version;
      offer = *m;
    } else {
      offer.reset();
    }
  }
  if (announce) logLine(kLogOffer, m->Version);
}

std::optional<updateInfo> updateOffer() {
  std::lock_guard lock(stateMu);
  return offer;
}

bool updateBusy() {
  std::lock_guard lock(stateMu);
  return busy;
}

Status download(const std::string& url, const std::string& path, const std::string& sha256,
                const DownloadLimits& limits) {
  Address address = TRY(splitURL(url));
  httplib::Client cli = clientFor(address);
  setTimeouts(cli, std::min<std::chrono::milliseconds>(limits.within, kStallLimit));

  int fd = -1;
  int status = 0;
  bool tooBig = false;
  bool timedOut = false;
  std::string writeError;
  int64_t size = 0;
  Sha256 digest;
  auto refuseSize = [&] {
    tooBig = true;
    return false;
  };
  httplib::Result answer = within(cli, limits.within, timedOut, [&] {
    return cli.Get(
        address.target,
        [&](const httplib::Response& r) {
          status = r.status;
          if (status != 200) return false;
          if (r.has_header("Content-Length")) {
            int64_t announced = 0;
            const std::string v = r.get_header_value("Content-Length");
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), announced);
            if (ec == std::errc() && announced > limits.maxBytes) return refuseSize();
          }
          std::error_code ec;
          fs::remove(path, ec);
          fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
          if (fd < 0) {
            writeError = kDownloadWrite + std::string(std::strerror(errno));
            return false;
          }
          return true;
        },
        [&](const char* data, size_t n) {
          if (size + static_cast<int64_t>(n) > limits.maxBytes) return refuseSize();
          if (!writeAll(fd, data, n)) {
            writeError = kDownloadWrite + std::string(std::strerror(errno));
            return false;
          }
          size += static_cast<int64_t>(n);
          digest.add(data, n);
          return true;
        });
  });
  if (fd >= 0 && ::close(fd) != 0 && writeError.empty())
    writeError = kDownloadWrite + std::string(std::strerror(errno));

  auto removeFile = [&] {
    std::error_code ec;
    if (fd >= 0) fs::remove(path, ec);
  };
  if (status != 0 && status != 200) {
    return Error::internal(fillFormat(kDownloadStatus, {std::to_string(status)}));
  }
  if (tooBig) {
    // Never a complete installer, so it is not kept to fill the disk.
    removeFile();
    return Error::internal(fillFormat(kDownloadTooBig, {std::to_string(limits.maxBytes >> 20)}));
  }
  if (!writeError.empty()) return Error::internal(writeError);
  if (timedOut) return Error::internal(kUpdateTimedOut);
  if (!answer) return Error::internal(httpFailure(answer.error(), address.origin));
  if (fd < 0) return Error::internal(fillFormat(kDownloadStatus, {std::to_string(answer->status)}));

  std::string found = digest.hexDigest();
  if (found != asciiLower(sha256)) {
    removeFile();
    return Error::internal(fillFormat(kDamaged, {found, sha256}));
  }
  return {};
}

std::string updateArgText(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    out += " \"";
    for (char c : a) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

void setUpdateEndAction(std::function<void()> action) {
  std::lock_guard lock(endMu);
  endAction = std::move(action);
}

UpdateLoop::UpdateLoop(App& app, std::chrono::milliseconds firstDelay,
                       std::chrono::milliseconds period)
    : BackgroundLoop([&app](const BackgroundLoop&) { checkUpdate(app); }, firstDelay, period,
                     Pace::AfterPass) {}

std::unique_ptr<UpdateLoop> updateLoop(App& app, std::function<void()> endProcess) {
  setUpdateEndAction(std::move(endProcess));
  return std::make_unique<UpdateLoop>(app);
}

void updateStatus(App& app, Req& req, Res& res) {
  (void)app;
  std::optional<updateInfo> current;
  bool applying = false;
  {
    std::lock_guard lock(stateMu);
    current = offer;
    applying = busy;
  }
  nlohmann::ordered_json j;
  j["busy"] = applying;
  j["current"] = kAppVersion;
  // Only a user who may install it is offered it: anyone else would get a
  // button that is refused.
  const User* u = req.user();
  if (current && u && u->Can(kUpdateRight)) {
    j["notes"] = current->Notes;
    j["version"] = current->Version;
  }
  res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

void updateApply(App& app, Req& req, Res& res) {
  (void)req;
  updateInfo taken;
  {
    std::lock_guard lock(stateMu);
    if (!offer || busy) return plain(res, 409, kNoOffer);
    busy = true;
    taken = *offer;
  }
  Result<std::string> copy = apply(app, taken);
  if (!copy) {
    logLine(kLogFailed, copy.error());
    {
      std::lock_guard lock(stateMu);
      busy = false;
    }
    return plain(res, 500, kUpdateFailed + copy.error());
  }
  logWrite(fillFormat(kLogApplied, {kAppVersion, taken.Version, *copy}));
  plain(res, 200, "ok");
  std::thread([&app] {
    std::this_thread::sleep_for(kEndDelay);
    endAfterApply(app);
  }).detach();
}
