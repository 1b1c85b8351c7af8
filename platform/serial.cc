#include "platform/serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "core/errno_text.h"

namespace platform {

namespace {

// Texts of the failures, written to the log by the reader's owner.
constexpr const char* kBusy = "порт занят другой программой";
constexpr const char* kNoSerial = ": это не последовательный порт";
constexpr const char* kClosed = ": порт закрыт";

// A read waits at most this long; silence this long also ends a code.
constexpr int kPauseMillis = 200;

}  // namespace

std::vector<std::string> serialDevices(const std::string& sysDir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(sysDir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with("ttyUSB") || name.starts_with("ttyACM")) {
      out.emplace_back(name);
    } else if (name.starts_with("ttyS")) {
      // The kernel lists every possible built-in port; one without a UART
      // behind it reports the type 0.
      std::ifstream type(sysDir + "/" + std::string(name) + "/type");
      int t = 0;
      if (type >> t && t != 0) out.emplace_back(name);
    }
  }
  ::closedir(d);
  return out;
}

Status readSerial(const std::string& device, const OnCode& onCode,
                  const std::function<void()>& onOpen) {
  // O_NONBLOCK: opening must not wait for a carrier signal.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::internal("open " + device + ": " + errnoText(errno));
  bool exclusive = false;
  auto fail = [&](std::string why) {
    // Only our own claim is given up: a refused second reader must not
    // open the port to others under the first one.
    if (exclusive) ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return Error::internal(std::move(why));
  };
  if (!::isatty(fd)) return fail(device + kNoSerial);
  // Exclusive, as a serial port is: one reader at a time.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(kBusy);
  exclusive = ::ioctl(fd, TIOCEXCL) == 0;

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail("tcgetattr " + device + ": " + errnoText(errno));
  cfmakeraw(&tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0)
    return fail("tcsetattr " + device + ": " + errnoText(errno));
  // DTR and RTS off; a pseudo-terminal has no such lines.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIC, &lines);

  if (onOpen) onOpen();
  std::string code;
  auto finish = [&] {
    if (code.empty()) return;
    std::string c;
    c.swap(code);
    onCode(c);
  };
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, kPauseMillis);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("poll " + device + ": " + errnoText(errno));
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
      return fail("read " + device + ": " + errnoText(errno));
    }
    if (got == 0) {
      if (p.revents & (POLLHUP | POLLERR)) return fail(device + kClosed);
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

}  // namespace platform
