// The pipeline every main-program request passes: authentication, then the
// router.
#pragma once

#include "core/app.h"
#include "core/http.h"

// The signed-in user of a session token; nullopt for none or an inactive user.
std::optional<User> userByToken(App& app, std::string_view token);

// The authentication middleware: public paths pass without a user; other
// requests without a valid session go to the sign-in page. Every answer to
// a signed-in request carries "Cache-Control: no-store"; an exception that
// escapes a handler becomes the 500 error page, its details in the log.
void auth(App& app, const Router& router, Req& req, Res& res);

// Cross-site guard: refuses a request whose Origin (or, without it, Referer)
// names another site.
bool sameSite(Req& req, Res& res);
// On a loopback-only listener a Host that is not a loopback name is refused
// (DNS rebinding).
bool loopbackHost(std::string_view host);
bool isLoopbackListen(std::string_view addr);

constexpr const char* kSessionCookie = "zazaviruvuz";
