// The tests' one way to wait: on a condition, within a limit that grows with
// the machine. A limit is what a quiet machine needs with room to spare; the
// sanitizer build multiplies it (its program starts and runs several times
// slower), and ZZ_TIMEOUT_SCALE multiplies it further for a slow or loaded
// machine (e.g. ZZ_TIMEOUT_SCALE=3). A condition that holds ends the wait at
// once, so a generous limit costs nothing when all is well.
#pragma once

#include <chrono>
#include <functional>

namespace testing_zz {

// The factor every limit is multiplied by in this run.
double timeoutScale();

// A limit as this run allows it.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

// Polls `ready` until it holds (true) or the scaled limit has passed (false).
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace testing_zz
