// A program started as a session of its own: it outlives our window and is
// not ended with our process group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace platform {

// Starts argv[0] (a path) in a new session with standard input and outputs
// on /dev/null and none of our other descriptors, so it never holds our
// listening socket or database open. It is reaped on a background thread
// when it ends. Gives the child's pid.
Result<pid_t> startInNewSession(const std::vector<std::string>& argv);

// The path of the running executable.
std::string selfExe();

// The arguments the running program was started with, after its name;
// nothing when they cannot be read.
std::optional<std::vector<std::string>> selfArgs();

}  // namespace platform
