// The process: flags, start-up, hand-over to a running copy, the window or
// the browser, and the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app/bus_error.h"
#include "app/flags.h"
#include "admin/backup.h"
#include "admin/cloud.h"
#include "admin/update.h"
#include "app/program.h"
#include "core/focus.h"
#include "core/log.h"
#include "core/static_files.h"
#include "core/units.h"
#include "core/version.h"
#include "platform/desktop.h"
#include "platform/files.h"

namespace {

const std::string kTitle = std::string("Selvant Магазин ") + kAppVersion;
const std::string kAdminTitle = "Selvant Магазин — Инструмент администрирования";

// What a running copy answered when asked to come to the front.
enum class Running { Focused, Upgrading, Other };

// Asks a running copy to come to the front, with the key it left in the
// data folder: 200 it did, 503 it has no window and upgrades its database.
Running focusRunning(const std::string& base, const std::string& page, const std::string& key) {
  httplib::Client cli(base);
  cli.set_connection_timeout(2);
  cli.set_read_timeout(2);
  cli.set_write_timeout(2);
  auto res = cli.Get("/focus?go=" + queryEscape(page), {{kFocusKeyHeader, key}});
  if (res && res->status == 200) return Running::Focused;
  if (res && res->status == 503) return Running::Upgrading;
  return Running::Other;
}

int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  char c = static_cast<char>(sig);
  // Left unchecked on purpose: a signal handler can do nothing safe about
  // a failure (no log, no wait), and one byte into a pipe that only this
  // handler writes to, and whose first byte ends the process, never finds
  // it full.
  (void)!::write(signalPipe[1], &c, 1);
}

// Whoever holds it is ending the process: a signal, the window closing, a
// failed start or serve. It is never released, so the database is closed
// once and nothing is torn down under a thread that still serves.
std::mutex endMu;
// Set by the signal path before it stops the server: serve() returning
// after that is the stop that was asked for, not a failure.
std::atomic<bool> stopAsked{false};

[[noreturn]] void endProcess(Program* program, int status) {
  endMu.lock();
  if (program) {
    program->stop();
    // An upgrade's transaction may hold the database for many seconds; the
    // database rolls it back by itself, and the next start runs that step
    // again.
    if (program->upgrading()) {
      logLine("выход во время обновления базы: следующий запуск его продолжит");
    } else {
      program->db().close();
    }
  }
  logClose();
  std::_Exit(status);
}

// SIGTERM and SIGINT end the program cleanly: the database is closed first.
// A handler that only writes to a pipe works whatever threads libraries
// have started and whatever signal masks they hold.
void watchSignals(Program* program) {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::thread([program] {
    char c = 0;
    while (::read(signalPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    stopAsked = true;
    if (!endMu.try_lock()) return;  // the process is already ending
    endMu.unlock();
    logLine("сигнал", static_cast<int>(c), "— выход");
    endProcess(program, 0);
  }).detach();
}

// The Firebird engine that opens legacy files in-process keeps its lock
// files where FIREBIRD_LOCK says, read once when it starts; the shared
// default under /tmp may belong to another user. Set before any thread.
void useFirebirdLockDir(const std::string& dataDir) {
  if (std::getenv("FIREBIRD_LOCK") || dataDir.empty()) return;
  std::string dir = dataDir + "/fbtmp/lock";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  ::chmod(dir.c_str(), 0700);
  ::setenv("FIREBIRD_LOCK", dir.c_str(), 0);
}

// The peer time-out and the rate window of the server in seconds, for
// tests that cannot wait a minute; unset, empty or not a positive number:
// the server's own.
constexpr const char* kPeerTimeoutEnv = "ZAZAVIRUVUZ_PEER_TIMEOUT";
constexpr const char* kRateWindowEnv = "ZAZAVIRUVUZ_RATE_WINDOW";

std::optional<std::chrono::milliseconds> secondsFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  double sec = std::strtod(v, &end);
  if (*end || !(sec > 0) || sec > 86400) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(sec * 1000));
}

void useServerTimes(Server& server) {
  if (auto t = secondsFromEnv(kPeerTimeoutEnv)) server.setPeerTimeout(*t);
  if (auto w = secondsFromEnv(kRateWindowEnv)) server.setRateWindow(*w);
}

// Waits for the signal path, which ends the process.
[[noreturn]] void awaitEnd() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  keepRequestMemory();
  // Each connection holds a descriptor; the cap on connections is taken
  // from this limit.
  raiseFileLimit();

  std::vector<std::string> args(argv + 1, argv + argc);
  FlagParse fp = parseFlags(argv[0], args);
  if (fp.exitCode >= 0) {
    std::fputs(fp.message.c_str(), stderr);
    return fp.exitCode;
  }
  Flags f = fp.flags;
  // Before anything is written into the data folder.
  platform::ownerOnlyFiles();
  useFirebirdLockDir(f.data);
  // Before the database is opened: its readers map the file.
  reportBusErrors(f.data);
  Mode mode = f.admin ? Mode::Admin : Mode::Main;
  std::string title = f.admin ? kAdminTitle : kTitle;
  if (f.admin && f.addr == "127.0.0.1:8787") f.addr = "127.0.0.1:8788";
  if (f.admin && f.open == "/") f.open = "/admintool";

  // The database is opened here and upgraded only once the address is
  // ours: a second start hands over to the first, never upgrades beside it.
  auto opened = Program::prepare(f.data, mode);
  if (!opened) {
    logLine(opened.error());
    return 1;
  }
  std::unique_ptr<Program> program = std::move(*opened);
  App& app = program->app();
  watchSignals(program.get());
  useServerTimes(program->server());

  if (!f.admin && !f.addrSet) {
    std::string host = app.setting(0, "listen_host");
    std::string port = app.setting(0, "listen_port");
    if (!host.empty() && !port.empty()) f.addr = host + ":" + port;
  }
  std::string base = baseAddress(f.addr);

  if (Status st = program->listen(f.addr); !st) {
    logLine("порт занят, открываю уже запущенную программу:", st.error());
    std::string page = f.open == "/" ? "" : f.open;
    if (f.nobrowser) endProcess(program.get(), 0);
    Running running = focusRunning(base, page, readFocusKey(focusKeyPath(f.data, mode)));
    if (running == Running::Focused) endProcess(program.get(), 0);
    if (running == Running::Upgrading) {
      // Ended, it would lose the step under way; its page says how far it is.
      logLine("запущенная программа обновляет базу, открываю её страницу");
      platform::openBrowser(base);
      endProcess(program.get(), 0);
    }
    bool listening = false;
    if (platform::killPortOwner(f.addr)) {
      for (int i = 0; i < 20 && !listening; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        listening = program->listen(f.addr).ok();
      }
    }
    if (!listening) {
      platform::openBrowser(base);
      endProcess(program.get(), 0);
    }
  }

  program->buildRoutes();
  // Pages are answered from here on; until the database is upgraded, every
  // one by the page that says how far the upgrade is.
  std::unique_ptr<BackupLoop> backups;
  std::unique_ptr<CloudLoop> cloud;
  std::unique_ptr<UpdateLoop> updates;
  std::thread([&] {
    if (Status st = program->upgrade(); !st) {
      logLine(st.error());
      endProcess(program.get(), 1);
    }
    // The daily copy belongs to the main program; the tool shares its file.
    if (!f.admin) {
      backups = backupLoop(app);
      cloud = cloudLoop(app);
      updates = updateLoop(app, [&program] { endProcess(program.get(), 0); });
    }
    logLine(std::string("Selvant Магазин ") + kAppVersion + (f.admin ? " — Администрирование" : "") + ":",
            base + " ", "(данные:", f.data + ")");
  }).detach();

  bool window = !f.nobrowser && !f.browser &&
                (platform::nativeWindowAvailable() || platform::installWebView2());
  if (window) {
    std::thread([&program] {
      Status st = program->serve();
      if (stopAsked) awaitEnd();
      if (!st) {
        logLine(st.error());
        endProcess(program.get(), 1);
      }
    }).detach();
    platform::runNativeWindow(title, base, f.open, f.data,
                              [&app](platform::FocusFn fn) { app.setFocus(std::move(fn)); });
    if (stopAsked) awaitEnd();
    logLine("окно закрыто, выход");
    endProcess(program.get(), 0);
  }
  if (!f.nobrowser) {
    std::thread([base] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      platform::openBrowser(base);
    }).detach();
  }
  Status st = program->serve();
  if (stopAsked) awaitEnd();
  if (!st) logLine(st.error());
  endProcess(program.get(), st ? 0 : 1);
}
