// The holder of a TCP port, found through /proc: the listening socket's inode
// in /proc/net/tcp{,6}, then the process whose descriptors hold that inode.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "platform/desktop.h"

namespace platform {

namespace {

std::set<std::string> listeningInodes(int port) {
  std::set<std::string> inodes;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A") continue;  // LISTEN
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      if (!inode.empty() && inode != "0") inodes.insert(inode);
    }
  }
  return inodes;
}

std::string exeBaseName(int pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) {
    // Not ours to read (another user's process): fall back to its command name.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  }
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted)
    path.resize(path.size() - deleted.size());
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int portOwner(int port) {
  std::set<std::string> inodes = listeningInodes(port);
  if (inodes.empty()) return 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int found = 0;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0 || pid == ::getpid()) continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char buf[128];
      std::string link = fdDir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string target(buf, static_cast<size_t>(n));
      if (target.rfind("socket:[", 0) == 0 &&
          inodes.count(target.substr(8, target.size() - 9))) {
        found = static_cast<int>(pid);
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

bool killPortOwner(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  long port = std::strtol(address.c_str() + colon + 1, &end, 10);
  if (*end || port <= 0 || port > 65535) return false;
  int pid = portOwner(static_cast<int>(port));
  if (pid == 0) return false;
  std::string name = exeBaseName(pid);
  if (asciiLower(name) != asciiLower(kExeName)) {
    logLine("порт", address, "занят чужой программой:", name + " " + std::to_string(pid));
    return false;
  }
  logLine("закрываю копию без окна, pid", pid);
  // SIGTERM lets the other copy close its database cleanly.
  return ::kill(pid, SIGTERM) == 0;
}

}  // namespace platform
