// Device tokens: a browser, or the program's own window, that once signed
// in as a login keeps a token for it in a cookie of its own. Its later
// sign-in attempts for that login are judged by that device's failures
// alone (LoginThrottle::beginDevice), so strangers guessing the login from
// many addresses cannot keep its owner out.
//
// A token is the time it was issued, a random id and an HMAC-SHA-256 over
// both, the subject (what it signs in as: a user's id and login, or the
// administration tool) and the password hash in force, under a key of the
// installation kept in the program-wide settings. So a token is good for
// one subject only and ends with that subject's password. The key lives in
// the database beside the password hashes: whoever reads the file can
// already guess offline faster than any token would let them online.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app.h"

// A token is good this long after it was issued (the cookie's Max-Age too).
inline constexpr std::chrono::seconds kDeviceTokenLifetime{365 * 24 * 3600};
// Tokens one cookie keeps, for as many subjects signed in from the device;
// the newest first, the rest are dropped.
inline constexpr size_t kDeviceTokensKept = 4;
// The program-wide setting holding the key (64 hex digits), made on first use.
inline constexpr const char* kDeviceKeySetting = "device_key";
// The device cookies of the main sign-in and of the administration tool,
// sent only to their sign-in forms.
inline constexpr const char* kDeviceCookie = "zazaviruvuz_device";
inline constexpr const char* kDeviceCookiePath = "/login";

// What a token is for.
struct DeviceSubject {
  std::string name;      // "user:<id>:<login>", or the tool's own name
  std::string passHash;  // the password hash in force; a token of another is no token
};

// The id of the first token in the cookie's value that is good for the
// subject at `now` (seconds since 1970), or empty for none.
std::string deviceOf(App& app, std::string_view cookie, const DeviceSubject& who, int64_t now);

// The cookie's value with a fresh token for the subject in front, the
// subject's older tokens dropped and the other subjects' kept, at most
// kDeviceTokensKept in all; empty when no token can be made.
std::string withDeviceToken(App& app, std::string_view cookie, const DeviceSubject& who, int64_t now);

// The Set-Cookie header of a device cookie: HttpOnly, SameSite=Strict,
// Max-Age kDeviceTokenLifetime, sent only under `path`.
std::string deviceCookieHeader(std::string_view name, std::string_view value, std::string_view path);
