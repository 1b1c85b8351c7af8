#include "catalogue/scanner.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/units.h"
#include "platform/serial.h"

namespace {

constexpr const char* kBadName = "недопустимое имя порта (ожидается COM и номер от 1 до 999)";
constexpr const char* kNoPort = "нет такого порта";
constexpr const char* kReading = "сканер: читаю";
constexpr const char* kComDirEnv = "ZAZAVIRUVUZ_COM_DIR";

// After a failed run the port is tried again this much later.
constexpr std::chrono::seconds kRetry{5};

struct Range {
  const char* device;  // the device name prefix under /dev and /sys/class/tty
  int first;           // the first COM number of the range
  int count;
};
constexpr Range kRanges[] = {{"ttyS", 1, 99}, {"ttyUSB", 100, 400}, {"ttyACM", 500, 500}};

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
  if (!validPortName(name)) return Error::invalid(kBadName);
  if (!testDir.empty()) return testDir + "/" + std::string(name);
  int n = smallNumber(name.substr(3), 3);
  for (const Range& r : kRanges) {
    if (n >= r.first && n < r.first + r.count) {
      return std::string("/dev/") + r.device + std::to_string(n - r.first);
    }
  }
  return Error::notFound(kNoPort);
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
  if (testDir.empty()) {
    for (const std::string& device : platform::serialDevices()) {
      std::string name = portNameOf(device);
      if (!name.empty()) names.push_back(name);
    }
  } else if (DIR* d = ::opendir(testDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (validPortName(e->d_name)) names.push_back(e->d_name);
    }
    ::closedir(d);
  }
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
  const std::string device = TRY(portDevice(port, comTestDir()));
  return platform::readSerial(
      device,
      [&](const std::string& raw) {
        std::string code(trimSpace(raw));
        if (!code.empty()) push(port, code);
      },
      [&] { logLine(kReading, port); });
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
  std::string code(trimSpace(req.form("code")));
  if (!code.empty()) scanHub().push(app.pref(req.user(), "scanner_port"), code);
  res.status = 204;
}
