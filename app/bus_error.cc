#include "app/bus_error.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kCause =
    ": чтение базы прервано (SIGBUS) — файл изменён или обрезан вне программы (например, "
    "копия записана поверх него) или отказал диск; программа завершается";

// Filled once by reportBusErrors and only read by the handler.
char* line = nullptr;  // "YYYY/MM/DD HH:MM:SS " + the message + "\n"
size_t lineSize = 0;
char* logPath = nullptr;
long utcOffset = 0;  // seconds east of UTC when the handler was installed

constexpr size_t kStampSize = 20;

void two(char* at, int64_t v) {
  at[0] = static_cast<char>('0' + v / 10 % 10);
  at[1] = static_cast<char>('0' + v % 10);
}

// The local time as the log writes it, by arithmetic alone: no time-zone
// or locale call is safe in a signal handler. Days to a civil date after
// H. Hinnant's days_from_civil inverse.
void stamp(char* out, int64_t t) {
  t += utcOffset;
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  two(out, year / 100);
  two(out + 2, year);
  out[4] = '/';
  two(out + 5, month);
  out[7] = '/';
  two(out + 8, day);
  out[10] = ' ';
  two(out + 11, secs / 3600);
  out[13] = ':';
  two(out + 14, secs / 60 % 60);
  out[16] = ':';
  two(out + 17, secs % 60);
  out[19] = ' ';
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void onBusError(int, siginfo_t*, void*) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  stamp(line, now.tv_sec);
  // open(2) is safe here, the log's lock is not: a descriptor of its own in
  // append mode puts the line at the log's end.
  int fd = ::open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) writeAll(fd, line, lineSize);
  writeAll(STDERR_FILENO, line, lineSize);
  ::_exit(kBusErrorStatus);
}

char* copyOf(const std::string& s) {
  char* p = new char[s.size() + 1];
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

void reportBusErrors(const std::string& dataDir) {
  std::string text = std::string(kStampSize, ' ') + dataDir + "/point.db" + kCause + "\n";
  // Kept for the life of the process: the handler may run at any moment.
  line = copyOf(text);
  lineSize = text.size();
  logPath = copyOf(dataDir + "/zazaviruvuz.log");
  std::time_t t = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&t, &local)) utcOffset = local.tm_gmtoff;

  struct sigaction sa {};
  sa.sa_sigaction = onBusError;
  sigemptyset(&sa.sa_mask);
  // A fault inside the handler takes the default end instead of looping.
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigaction(SIGBUS, &sa, nullptr);
}
