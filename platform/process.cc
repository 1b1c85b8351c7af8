#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/errno_text.h"
#include "core/fill_format.h"
#include "core/units.h"

extern char** environ;

namespace platform {

namespace {

// Texts of the failures, shown to users by the pages that run programs.
constexpr const char* kEmpty = "пустая команда";
constexpr const char* kNoStart = "не запустить ";
constexpr const char* kStopped = "процесс %s остановлен: прошло %d с";
constexpr const char* kOddEnd = "процесс завершился непонятно как";

// A runaway child must not fill the memory: messages are short.
constexpr size_t kMaxOutput = 1 << 20;

std::string firstLine(std::string_view s) {
  s = trimSpace(s);
  return std::string(trimSpace(s.substr(0, s.find_first_of("\r\n"))));
}

std::string stoppedText(const std::string& program, std::chrono::milliseconds limit) {
  return fillFormat(
      kStopped,
      {program, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count())});
}

// The spawn settings every child gets: none of our descriptors past the
// three standard ones (sockets, the database), default signal handling (we
// ignore SIGPIPE, and an ignored signal would be inherited), and, with
// `group`, a process group of its own so that a time-out ends its children
// too.
class Spawn {
 public:
  explicit Spawn(bool group) {
    posix_spawn_file_actions_init(&fa_);
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group) {
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
    posix_spawn_file_actions_addopen(&fa_, 0, "/dev/null", O_RDONLY, 0);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawn(const Spawn&) = delete;

  void output(int fd, int target) { posix_spawn_file_actions_adddup2(&fa_, fd, target); }
  void discardOutput() {
    posix_spawn_file_actions_addopen(&fa_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa_, 2, "/dev/null", O_WRONLY, 0);
  }

  // errno-style code; 0 on success.
  int start(const std::vector<std::string>& argv, pid_t& pid) {
    posix_spawn_file_actions_addclosefrom_np(&fa_, 3);
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    return posix_spawnp(&pid, cargv[0], &fa_, &attr_, cargv.data(), environ);
  }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

ChildRun runChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ChildRun run;
  auto failed = [&](std::string why) {
    run.exitCode = 1;
    run.error = Error::internal(std::move(why));
    return run;
  };
  if (argv.empty()) return failed(kEmpty);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return failed("pipe: " + errnoText(errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return failed("pipe: " + errnoText(e));
  }
  pid_t pid = 0;
  int rc;
  {
    Spawn spawn(true);
    spawn.output(outPipe[1], 1);
    spawn.output(errPipe[1], 2);
    rc = spawn.start(argv, pid);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return failed(kNoStart + argv[0] + ": " + errnoText(rc));
  }

  // Waits for both outputs to close and for the process to end, whichever
  // comes last, within the limit: a child that closes its outputs and goes
  // on running is still bound by the limit.
  int exitFd = pidfdOpen(pid);
  std::string out, err;
  std::string* sinks[2] = {&out, &err};
  pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {exitFd, POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  bool ended = false;
  int status = 0;
  auto reap = [&] {
    pid_t got;
    while ((got = ::waitpid(pid, &status, exitFd >= 0 ? WNOHANG : 0)) < 0 && errno == EINTR) {
    }
    if (got == pid) ended = true;
  };
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || !ended) {
    if (fds[0].fd < 0 && fds[1].fd < 0 && exitFd < 0) {
      reap();  // no process descriptor: a blocking wait is all there is
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    int n = ::poll(fds, 3, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        if (sinks[i]->size() < kMaxOutput) sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & POLLIN)) {
      reap();
      if (ended) fds[2].fd = -1;  // poll skips it from here on
    }
  }
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    if (!ended) ::kill(pid, SIGKILL);  // also when it left its group
  }
  if (!ended) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  if (exitFd >= 0) ::close(exitFd);

  run.out = std::string(trimSpace(out));
  run.err = std::string(trimSpace(err));
  std::string report;
  if (timedOut) {
    report = stoppedText(argv[0], limit);
    run.exitCode = 1;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return run;
  } else if (WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
    report = "exit status " + std::to_string(run.exitCode);
  } else {
    run.exitCode = 1;
    report = WIFSIGNALED(status) ? "signal: " + std::string(strsignal(WTERMSIG(status))) : kOddEnd;
  }
  std::string line = firstLine(err);
  run.error = Error::internal(line.empty() ? report : line);
  return run;
}

std::string findProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  // Without PATH the C library's own default, as a started child would get.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/bin:/usr/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

Status startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::internal(kEmpty);
  pid_t pid = 0;
  // A browser's own warnings would otherwise run into the program's output.
  Spawn spawn(false);
  spawn.discardOutput();
  int rc = spawn.start(argv, pid);
  if (rc != 0) return Error::internal(kNoStart + argv[0] + ": " + errnoText(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace platform
