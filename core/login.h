// Sign-in: by login and password, or by a one-time code that the vendor's
// authentication service sends to the phone; sessions and sign-out.
//
// A session is a row of `sessions` (the token's digest → user) and the
// cookie kSessionCookie holding the token (core/session_token.h);
// userByToken (core/middleware.h) turns the cookie back into the user of
// each request while the session lasts. A sign-in also gives the browser a
// device token for its login (core/device_token.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/login_throttle.h"
#include "core/result.h"
#include "core/session_token.h"

// Program-wide settings (tenant 0) naming the vendor's authentication
// service: its base address ("https://host", a path prefix allowed) and the
// PEM public key (SubjectPublicKeyInfo, RSA 2048) its passes are signed with.
// Both are empty until the installation sets them; a plain "http://" address
// is accepted for a loopback host only.
inline constexpr const char* kOtpURLKey = "otp_url";
inline constexpr const char* kOtpPublicKeyKey = "otp_public_key";
// The path of the service under its base address.
inline constexpr const char* kOtpPath = "/zazaviruvuz/api/login.php";

// The whole exchange with the vendor's service, and how many exchanges
// may wait on it at once; past that the sign-in by phone answers at once
// that the service is out of reach.
inline constexpr std::chrono::seconds kOtpTimeout{10};
inline constexpr int kOtpCallsInFlight = 4;
// How far the issue time of a pass may lie from now, either way.
inline constexpr int64_t kPassWindowSeconds = 600;

// "GET /login": the sign-in page (query "pw", "e", "next").
void loginForm(App& app, Req& req, Res& res);
// "POST /login": login and password.
void loginPost(App& app, Req& req, Res& res);
// "POST /login/phone": asks for a code ("act" empty) or checks it ("act" = "verify").
void loginPhone(App& app, Req& req, Res& res);
// "POST /logout": ends the session of the cookie, expires the cookie.
void logout(App& app, Req& req, Res& res);

// Starts a session for the user, sets the cookie (Max-Age = lifetime, none
// for zero: then the session ends after kPasswordSessionIdle unused) and
// the device cookie for the user's login, and redirects to the form field
// "next" when it is a safe target, else to "/" — or to the first-start
// import when emptyBase says so.
void startSession(App& app, Req& req, Res& res, int64_t userID,
                  std::chrono::seconds lifetime = std::chrono::seconds{0});

// Deletes every session of the user inside the caller's transaction. A new
// password and a blocked account sign every browser out; so does making a
// user, since SQLite gives a new row the id of the highest one deleted (by
// hand, in the administration tool's console). Such sessions would not let
// anyone in anyway: a session holds the identity of the user row it was
// made for (`users.uuid`), and a deleted user's sessions go with it.
Status endSessions(db::Execer& ex, int64_t userID);

// Whether the user holds "settings" and the shop has no live goods yet.
bool emptyBase(App& app, int64_t userID);
// The installation's identifier, made once on first use (32 hex digits).
std::string pointUID(App& app);
// The active user of lowest id with this normalised phone; 0 for none.
int64_t userByPhone(App& app, std::string_view phone);
// The shop's name as the vendor's service gets it.
std::string shopName(App& app);

// One exchange with the vendor's service: the fields go as a JSON object of
// strings; the answer's members come back as texts. A member "err" is a
// refusal, its text the error.
using OtpFields = std::map<std::string, std::string>;
Result<OtpFields> otpCall(App& app, const OtpFields& fields);

// What the program reads of a signed pass.
struct OtpPass {
  std::string Phone;
  std::string Point;
  int64_t TS = 0;
};
// Checks the signature (RSA PKCS #1 v1.5 over SHA-256, Base64) of the pass
// text with the configured public key, then that the pass names this phone
// and installation and was issued within kPassWindowSeconds of `now`
// (seconds since 1970 UTC).
Result<OtpPass> verifyPass(App& app, std::string_view pass, std::string_view signature,
                           std::string_view phone, std::string_view point, int64_t now);

// That wait as the form's page reads it from its query ("wait", whole
// seconds); 0 for none or for one the throttle never asks.
int64_t throttledWait(const Req& req);
