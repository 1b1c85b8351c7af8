// Serial ports: the devices the kernel lists, and reading codes from one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace platform {

// The serial devices in `sysDir` (the kernel's /sys/class/tty) with
// something behind them: "ttyS…" with a UART (type not 0), every "ttyUSB…"
// and "ttyACM…". Unsorted; empty when the folder cannot be read.
std::vector<std::string> serialDevices(const std::string& sysDir = "/sys/class/tty");

// Called with each piece of input ended by a carriage return, a line feed
// or a pause of 200 ms, as the bytes came (never empty).
using OnCode = std::function<void(const std::string& code)>;

// Opens the device exclusively at 9600 baud, 8 data bits, no parity, one
// stop bit, without flow control or modem lines, runs `onOpen` once it is
// set up, and reads until reading fails, handing every code to `onCode`.
// Returns the failure that ended it; a code left unfinished is lost.
Status readSerial(const std::string& device, const OnCode& onCode,
                  const std::function<void()>& onOpen = {});

}  // namespace platform
