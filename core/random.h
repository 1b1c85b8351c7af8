// Secrets made from the cryptographic random source: session tokens and the
// point's identity. One maker, so a weaker source never slips into one caller.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

// `n` bytes of the random source as 2n lower-case hex digits; an error when
// the source has none to give (never a weaker fallback).
Result<std::string> randomHex(size_t n);
