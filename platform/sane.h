// Scanning one page through SANE's command-line front end, scanimage.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"

namespace platform {

struct SaneScan {
  enum class Colour { Color, Gray, Lineart };
  std::string device;  // SANE device name; empty: scanimage's default device
  int dpi = 200;
  Colour colour = Colour::Color;
};

// The scanimage argument vector for one scan into `out` (a JPEG file).
std::vector<std::string> scanimageArgs(const SaneScan& scan, const std::string& out);

// Scans one page into `out` as JPEG within `limit`. When SANE finds no
// scanner at all the error is of the kind NotFound; any other failure is
// Internal with scanimage's own line (its backends write theirs first).
Status scanimage(const SaneScan& scan, const std::string& out, std::chrono::milliseconds limit);

}  // namespace platform
