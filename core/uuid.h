#pragma once

#include <string>

#include "core/result.h"

// A random (version 4) UUID in lower-case hex, from the random source of
// core/random.h; an error when the source has nothing to give.
Result<std::string> newUUID();
