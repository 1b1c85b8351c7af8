// What the sessions table keeps of a session, and how long a session lasts
// on the server.
//
// The cookie carries the token; the table keeps only its SHA-256, so a
// token read from the database file or from one of its copies signs no one
// in. A session ends on the server when its cookie would have ended: the
// lifetime given to a one-time-code sign-in's cookie, or, for a cookie that
// lasts the browser's session, a time unused.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

// The lifetime of a one-time-code sign-in: its cookie's Max-Age and its
// session's on the server, counted from the sign-in.
inline constexpr std::chrono::seconds kPhoneSessionLifetime{30 * 24 * 3600};
// A session of a password sign-in (a cookie without a lifetime) unused this
// long is ended.
inline constexpr std::chrono::seconds kPasswordSessionIdle{12 * 3600};
// A session of the administration tool unused this long is ended.
inline constexpr std::chrono::seconds kAdminIdle{30 * 60};
// A session's use is written down at most once per this share of its idle
// time, so pages that only read seldom write.
inline constexpr int kSeenShare = 30;

// The SHA-256 of a session token in 64 lower-case hex digits, as the
// sessions table keeps it.
std::string sessionDigest(std::string_view token);
// Whether two digests are the same, in time that does not depend on where
// they differ.
bool sameDigest(std::string_view a, std::string_view b);
