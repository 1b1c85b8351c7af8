#include "platform/sane.h"

#include <sstream>

#include "core/units.h"
#include "platform/process.h"

namespace platform {

std::vector<std::string> scanimageArgs(const SaneScan& scan, const std::string& out) {
  std::vector<std::string> args{"scanimage"};
  if (!scan.device.empty()) args.push_back("--device-name=" + scan.device);
  args.push_back("--format=jpeg");
  args.push_back("--output-file=" + out);
  args.push_back("--resolution=" + std::to_string(scan.dpi));
  const char* mode = "Color";
  if (scan.colour == SaneScan::Colour::Gray) mode = "Gray";
  if (scan.colour == SaneScan::Colour::Lineart) mode = "Lineart";
  args.push_back(std::string("--mode=") + mode);
  return args;
}

Status scanimage(const SaneScan& scan, const std::string& out, std::chrono::milliseconds limit) {
  ChildRun run = runChild(scanimageArgs(scan, out), limit);
  if (run.error) return {};
  std::string why = run.error.error();
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("scanimage: ", 0) == 0) {
      why = std::string(trimSpace(line));
      break;
    }
  }
  if (why.find("no SANE devices found") != std::string::npos) return Error::notFound(why);
  return Error::internal(why);
}

}  // namespace platform
