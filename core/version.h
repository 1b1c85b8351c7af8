// The program's version, in a header of its own so that a version bump
// rebuilds only the few files that show or compare it.
#pragma once

inline constexpr const char* kAppVersion = "0.8.22";
