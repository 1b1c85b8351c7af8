// Child processes: always an argument vector, never a shell, so no text from
// a request or a setting can change what runs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"

namespace platform {

// One finished run of a child process.
struct ChildRun {
  int exitCode = 0;  // the process's code; 1 when it could not start or was stopped
  std::string out;   // standard output, trimmed
  std::string err;   // error output, trimmed
  Status error;      // the first line of the error output, else the run's failure
};

// Runs argv[0] (looked up in PATH) with the arguments and waits at most
// `limit`; past it the child and whatever it started are killed. Standard
// input is empty; both outputs are captured (up to 1 MiB each).
ChildRun runChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The file a child started as `name` would run: `name` itself when it holds a
// "/", else the first executable of that name in PATH; empty when there is none.
std::string findProgram(const std::string& name);

// Starts a program that nobody waits for (a browser); it is reaped in the
// background when it ends, and its output is dropped. Fails only when it
// cannot be started.
Status startDetached(const std::vector<std::string>& argv);

}  // namespace platform
