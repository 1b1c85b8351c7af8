// Why a request of the HTTP client failed, in words the shop's staff can act
// on. The client library names its failures by enum ("Connection"), which
// says nothing to someone at the till.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

// The cause with the address asked ("нет соединения с http://127.0.0.1:16732");
// without an address, the cause alone ("нет соединения"), for a message that
// names the address itself.
std::string httpFailure(httplib::Error error, std::string_view address = {});
