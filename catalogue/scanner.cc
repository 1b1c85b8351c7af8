#include "catalogue/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/units.h"

namespace {

constexpr const char* kBadName = "недопустимое имя порта (ожидается COM и номер от 1 до 999)";
constexpr const char* kNoPort = "нет такого порта";
constexpr const char* kBusy = "порт занят другой программой";
constexpr const char* kComDirEnv = "ZAZAVIRUVUZ_COM_DIR";

// After a failed run the port is tried again this much later.
constexpr std::chrono::seconds kRetry{5};
// A read waits at most this long; silence this long also ends a code.
constexpr int kReadMillis = 200;

struct Range {
  const char* device;  // the device name prefix under /dev and /sys/class/tty
  int first;           // the first COM number of the range
  int count;
};
constexpr Range kRanges[] = {{"ttyS", 1, 99}, {"ttyUSB", 100, 400}, {"ttyACM", 500, 500}};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Digits only, at most `max` of them; -1 otherwise.
int smallNumber(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return -1;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string jsonText(const std::string& s) {
  // Bytes from a reader come as they are; invalid UTF-8 must not break the reply.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string reply(const ScanHub::View& v, bool nullCodes) {
  std::string out = "{\"codes\":";
  if (nullCodes) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < v.codes.size(); ++i) {
      const ScanCode& c = v.codes[i];
      if (i) out += ",";
      out += "{\"seq\":" + std::to_string(c.Seq) + ",\"code\":" + jsonText(c.Code) +
             ",\"port\":" + jsonText(c.Port) + "}";
    }
    out += "]";
  }
  out += ",\"seq\":" + std::to_string(v.seq) + "}\n";
  return out;
}

}  // namespace

bool validPortName(std::string_view name) {
  return name.size() >= 4 && name.substr(0, 3) == "COM" && smallNumber(name.substr(3), 3) >= 0;
}

const std::string& comTestDir() {
  // Never destroyed: reader threads outlive static destruction at exit.
  static const std::string* dir = [] {
    const char* env = std::getenv(kComDirEnv);
    return new std::string(env ? env : "");
  }();
  return *dir;
}

Result<std::string> portDevice(std::string_view name, const std::string& testDir) {
  if (!validPortName(name)) return Error{kBadName};
  if (!testDir.empty()) return testDir + "/" + std::string(name);
  int n = smallNumber(name.substr(3), 3);
  for (const Range& r : kRanges) {
    if (n >= r.first && n < r.first + r.count) {
      return std::string("/dev/") + r.device + std::to_string(n - r.first);
    }
  }
  return Error{kNoPort};
}

std::string portNameOf(std::string_view device) {
  for (const Range& r : kRanges) {
    std::string_view prefix = r.device;
    if (!device.starts_with(prefix)) continue;
    int k = smallNumber(device.substr(prefix.size()), 3);
    if (k < 0 || k >= r.count) return "";
    return "COM" + std::to_string(r.first + k);
  }
  return "";
}

void sortPorts(std::vector<std::string>& names) {
  auto number = [](const std::string& s) -> int64_t {
    if (s.size() < 3) return 0;
    std::string_view rest = std::string_view(s).substr(3);
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    return atoi64(rest);
  };
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return number(a) < number(b); });
}

std::vector<std::string> comPorts() {
  std::vector<std::string> names;
  const std::string& testDir = comTestDir();
  std::string dir = testDir.empty() ? "/sys/class/tty" : testDir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (!testDir.empty()) {
      if (validPortName(entry)) names.push_back(entry);
      continue;
    }
    std::string name = portNameOf(entry);
    if (name.empty()) continue;
    // The kernel lists every possible built-in port; a port without a UART
    // behind it reports the type 0.
    if (entry.starts_with("ttyS")) {
      std::ifstream type(dir + "/" + entry + "/type");
      int t = 0;
      if (!(type >> t) || t == 0) continue;
    }
    names.push_back(name);
  }
  ::closedir(d);
  sortPorts(names);
  return names;
}

// ---- the hub ----

ScanHub& scanHub() {
  // Never destroyed: reader threads may still push while the process ends.
  static ScanHub* hub = new ScanHub;
  return *hub;
}

void ScanHub::push(const std::string& port, const std::string& code) {
  {
    std::lock_guard lock(mu_);
    codes_.push_back({++seq_, code, port});
    while (codes_.size() > kKeep) codes_.pop_front();
  }
  wake_.notify_all();
}

void ScanHub::ensure(const std::string& port) {
  {
    std::lock_guard lock(mu_);
    if (open_.count(port)) return;
    open_[port] = true;
  }
  if (!validPortName(port)) {
    // A reader for it could never open anything; one line says so.
    logLine("сканер", port, kBadName);
    return;
  }
  std::thread([this, port] { read(port); }).detach();
}

ScanHub::View ScanHub::sinceLocked(const std::string& port, int64_t after) const {
  View v;
  v.seq = seq_;
  for (const ScanCode& c : codes_) {
    if (c.Seq > after && c.Port == port) v.codes.push_back(c);
  }
  return v;
}

ScanHub::View ScanHub::since(const std::string& port, int64_t after) {
  std::lock_guard lock(mu_);
  return sinceLocked(port, after);
}

ScanHub::View ScanHub::wait(const std::string& port, int64_t after,
                            std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  while (true) {
    View v = sinceLocked(port, after);
    if (after < 0 || !v.codes.empty()) return v;
    // The wait releases the lock; a push of another port wakes us too, and
    // we go back to waiting until the same deadline.
    if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) return v;
  }
}

std::chrono::milliseconds ScanHub::pollLimit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

void ScanHub::setPollLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
}

void ScanHub::read(const std::string& port) {
  while (true) {
    Status st = readOnce(port);
    if (!st) logLine("сканер", port, st.error());
    std::this_thread::sleep_for(kRetry);
  }
}

Status ScanHub::readOnce(const std::string& port) {
  auto device = portDevice(port, comTestDir());
  if (!device) return Status::fail(device.error());
  // O_NONBLOCK: opening must not wait for a carrier signal.
  int fd = ::open(device->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::fail(errnoText("open " + *device));
  auto fail = [&](std::string why) {
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return Status::fail(std::move(why));
  };
  if (!::isatty(fd)) return fail(*device + ": это не последовательный порт");
  // Exclusive, as a serial port is: one reader at a time.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(kBusy);
  ::ioctl(fd, TIOCEXCL);

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail(errnoText("tcgetattr " + *device));
  cfmakeraw(&tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(errnoText("tcsetattr " + *device));
  // DTR and RTS off; a pseudo-terminal has no such lines.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIC, &lines);

  logLine("сканер: читаю", port);
  std::string code;
  auto finish = [&] {
    std::string c(trimSpace(code));
    code.clear();
    if (!c.empty()) push(port, c);
  };
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, kReadMillis);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("poll " + *device));
    }
    if (n == 0) {
      // Silence: a reader that sends no terminator is served by the pause.
      finish();
      continue;
    }
    char buf[256];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(errnoText("read " + *device));
    }
    if (got == 0) {
      if (p.revents & (POLLHUP | POLLERR)) return fail(*device + ": порт закрыт");
      finish();
      continue;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == '\r' || buf[i] == '\n') {
        finish();
      } else {
        code += buf[i];
      }
    }
  }
}

// ---- pages ----

void scannerNext(App& app, Req& req, Res& res) {
  const User* u = req.user();
  if (app.pref(u, "scanner_com") != "1") {
    res.set_content("{\"off\":true}", "application/json");
    return;
  }
  ScanHub& hub = scanHub();
  std::string port = app.pref(u, "scanner_port");
  hub.ensure(port);
  int64_t after = atoi64(req.query("after"));
  auto deadline = std::chrono::steady_clock::now() + hub.pollLimit();
  ScanHub::View v = hub.wait(port, after, deadline);
  res.set_content(reply(v, after < 0), "application/json");
}

void scannerPush(App& app, Req& req, Res& res) {
  if (!app.need(res, req, "settings")) return;
  std::string code(trimSpace(req.form("code")));
  if (!code.empty()) scanHub().push(app.pref(req.user(), "scanner_port"), code);
  res.status = 204;
}
