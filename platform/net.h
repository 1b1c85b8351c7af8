// Whether another program answers on a TCP address.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// Whether a TCP connection to host:port (a name or an address of either
// family) is accepted within `limit`, name lookup included in the wait only
// as far as the resolver allows. The connection is closed at once.
bool tcpAnswers(const std::string& host, const std::string& port, std::chrono::milliseconds limit);

}  // namespace platform
