#pragma once

#include <string>

// A random (version 4) UUID in lower-case hex.
std::string newUUID();
