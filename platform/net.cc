#include "platform/net.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

bool connectsWithin(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool up = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    up = true;
  } else if (errno == EINPROGRESS) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      up = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return up;
}

}  // namespace

bool tcpAnswers(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool up = false;
  for (addrinfo* ai = found; ai && !up && std::chrono::steady_clock::now() < deadline; ai = ai->ai_next)
    up = connectsWithin(ai, deadline);
  ::freeaddrinfo(found);
  return up;
}

}  // namespace platform
