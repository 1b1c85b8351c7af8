#include "harness/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "catalogue/search.h"
#include "core/db.h"

extern char** environ;

namespace testing_zz {

Child::Child(const std::string& exe, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& o : env) replaced |= o.substr(0, o.find('=')) == name;
    if (!replaced) envs.push_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  }
  errFd_ = pipefd[0];
  ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (errFd_ >= 0) ::close(errFd_);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  waitUntil(
      [this] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout);
  return status_;
}

void Child::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

bool Child::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string Child::stderrText() {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(errFd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<size_t>(n));
  return err_;
}

namespace {

// The low end of the range the kernel takes outgoing connections' ports
// from; a port below it is never taken by a connect() of another test.
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0, hi = 0;
  if (in >> lo >> hi) return lo;
  return 32768;
}

// Whether a listener could bind the port now, on every interface.
bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int kernelPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

constexpr int kFirstPort = 20000;
constexpr const char* kPortLocks = "/tmp/zz-test-ports";

}  // namespace

// A port the kernel hands out (bind to 0, release) is also what it hands to
// the next outgoing connection of any test running beside, and another test
// process may be handed the same one. So the port is taken from below the
// outgoing range and claimed with a lock file held until this process ends:
// no other test process is handed it meanwhile, and a test may start and
// stop several programs on it in turn.
int freePort() {
  const int last = ephemeralLow() - 1;
  if (last - kFirstPort < 1000) return kernelPort();
  ::mkdir(kPortLocks, 0777);
  const int span = last - kFirstPort + 1;
  const int start = static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u +
                                      static_cast<unsigned>(std::chrono::steady_clock::now()
                                                                .time_since_epoch()
                                                                .count())) %
                                     static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int port = kFirstPort + (start + i) % span;
    const std::string lock = std::string(kPortLocks) + "/" + std::to_string(port);
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // Held by another test process, or by this one for an earlier call.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      ::close(fd);
      continue;
    }
    return port;  // the lock's descriptor stays open until the process ends
  }
  return kernelPort();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout) {
  return waitUntil([&] { return readFile(path).find(text) != std::string::npos; }, timeout,
                   std::chrono::milliseconds(25));
}

bool execOn(const std::string& dbPath, const std::vector<std::string>& statements) {
  // The goods' triggers keep the search's index through the program's own
  // functions, which every connection to the shop's file needs.
  registerSearch();
  auto db = db::DB::open(dbPath);
  if (!db) return false;
  bool ok = true;
  for (const std::string& s : statements) ok = ok && (*db)->exec(s).ok();
  (*db)->close();
  return ok;
}

}  // namespace testing_zz
