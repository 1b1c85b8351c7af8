/*
 * Checks that platform::tcpAnswers reaches a loopback listener by address and by host name, and
 * answers false once the listener is closed or the name does not resolve. Listener binds port 0,
 * so the system picks a free port.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "harness/harness.h"

namespace {

using namespace std::chrono_literals;

// A listening loopback socket on a port the system picks.
struct Listener {
  int fd = -1;
  int port = 0;
  // If bind or listen fails, the constructor returns early and leaves port at 0, which the test's
  // first assertion catches.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(TcpAnswers, TrueForAListenerFalseOnceItIsGoneOrTheNameIsUnknown) {
  Listener l;
  ASSERT_GT(l.port, 0);
  const std::string port = std::to_string(l.port);
  EXPECT_TRUE(platform::tcpAnswers("127.0.0.1", port, testing_zz::scaled(5s)));
  EXPECT_TRUE(platform::tcpAnswers("localhost", port, testing_zz::scaled(5s)));
  l.close();
  EXPECT_FALSE(platform::tcpAnswers("127.0.0.1", port, testing_zz::scaled(5s)));
  // The .invalid domain is reserved and never resolves.
  EXPECT_FALSE(platform::tcpAnswers("no-such-host.invalid", port, testing_zz::scaled(5s)));
}

}  // namespace
