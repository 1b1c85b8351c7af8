// The COM-port barcode reader: one reader thread per serial port feeds the
// process-wide hub of recent codes, and every open page of a user who has
// switched the reader on fetches new codes of its port by a long poll.
//
// Port names are the ones users know, "COM" and one to three digits, mapped
// to devices by one fixed rule, so a name never depends on what else is
// plugged in:
//   COM1   … COM99   /dev/ttyS0   … /dev/ttyS98   (built-in serial ports)
//   COM100 … COM499  /dev/ttyUSB0 … /dev/ttyUSB399 (USB serial adapters)
//   COM500 … COM999  /dev/ttyACM0 … /dev/ttyACM499 (USB modem-class readers)
// Tests point the names at pseudo-terminals instead: with the environment
// variable ZAZAVIRUVUZ_COM_DIR set when the program starts (it is read
// once), "COMn" is the file "COMn" in that folder. Either way only a name of
// the accepted form reaches a path, so a request cannot name a device.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/result.h"

struct ScanCode {
  int64_t Seq = 0;  // 1, 2, 3 … over the process's life, across all ports
  std::string Code;
  std::string Port;
};

class ScanHub {
 public:
  static constexpr size_t kKeep = 50;

  // Adds a code and wakes every waiting poll.
  void push(const std::string& port, const std::string& code);
  // Starts the port's reader thread unless it was started before. A name
  // that is no port name starts nothing (logged once).
  void ensure(const std::string& port);

  // What a poll sees: the buffered codes of the port above `after`, oldest
  // first, and the current sequence number.
  struct View {
    std::vector<ScanCode> codes;
    int64_t seq = 0;
  };
  View since(const std::string& port, int64_t after);
  // Waits until the poll has codes of its port above `after` or the
  // deadline passes; never holds the lock while waiting.
  View wait(const std::string& port, int64_t after, std::chrono::steady_clock::time_point deadline);

  // How long a poll waits: 25 seconds; tests shorten it.
  std::chrono::milliseconds pollLimit() const;
  void setPollLimit(std::chrono::milliseconds limit);

  // The reader thread's loop and one run on the opened port.
  void read(const std::string& port);
  Status readOnce(const std::string& port);

 private:
  View sinceLocked(const std::string& port, int64_t after) const;

  mutable std::mutex mu_;
  std::condition_variable wake_;           // broadcast on every push
  std::map<std::string, bool> open_;       // guarded by mu_: ports whose reader was started
  std::deque<ScanCode> codes_;             // guarded by mu_: the last kKeep codes
  int64_t seq_ = 0;                        // guarded by mu_
  std::chrono::milliseconds limit_{25000};  // guarded by mu_
};

// The one hub of the process; it lives until the process ends, as do the
// reader threads that feed it.
ScanHub& scanHub();

// Whether the text is a port name: "COM" and one to three digits.
bool validPortName(std::string_view name);
// The device of a port name under the rule above; with `testDir` not
// empty, the file of that name in it.
Result<std::string> portDevice(std::string_view name, const std::string& testDir);
// The folder of ZAZAVIRUVUZ_COM_DIR, read once; empty when unset.
const std::string& comTestDir();
// The port name of a device in /sys/class/tty ("ttyS0", "ttyUSB1", …);
// empty for devices that are no serial port under the rule.
std::string portNameOf(std::string_view device);
// Sorts by the number after the first three characters (COM2 before COM10);
// names too short or without a number count as 0.
void sortPorts(std::vector<std::string>& names);

// The serial ports of this computer by their port names, sorted; empty
// when none can be listed.
std::vector<std::string> comPorts();

// Pages.
void scannerNext(App& app, Req& req, Res& res);  // GET /scanner/next
void scannerPush(App& app, Req& req, Res& res);  // POST /scanner/push
