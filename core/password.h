// Password hashes: bcrypt, cost 10.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

// A new "$2b$10$…" hash. Longer passwords are refused rather than cut
// silently at kMaxPasswordBytes, and so are passwords holding a NUL byte,
// which the C interface would cut at.
Result<std::string> hashPassword(std::string_view text);

// Whether the text matches a stored bcrypt hash ($2a$, $2b$ or $2y$). An
// empty, malformed or non-bcrypt hash never matches.
bool checkPassword(std::string_view text, std::string_view hash);
