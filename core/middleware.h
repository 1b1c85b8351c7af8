// The pipeline every main-program request passes: the router with the
// sign-in, cross-site and rights gates of its routes.
#pragma once

#include "core/app.h"
#include "core/http.h"

// The signed-in user of a session token; nullopt for none or an inactive user.
std::optional<User> userByToken(App& app, std::string_view token);

// The sign-in gate of every route that is not public: puts the session's
// user into the request, or answers the redirect to the sign-in page (with
// "next" for a GET of a page other than "/" and "/logout") and returns false.
bool signIn(App& app, Req& req, Res& res);

// Sets the main program's gates on its router: the sign-in, the cross-site
// guard and the 403 page "Нет прав".
void useMainGates(App& app, Router& router);

// Serves one main-program request through the router. Every answer to a
// signed-in request carries "Cache-Control: no-store"; an exception that
// escapes a handler becomes the 500 error page, its details in the log.
void servePage(App& app, const Router& router, Req& req, Res& res);
// Decides a main-program request that carries a body before a byte of it
// is read: the route's gates as servePage runs them (sign-in, 404/405,
// cross-site, right), answered the same way on Refused.
BodyUse admitPage(App& app, const Router& router, Req& req, Res& res);

// Cross-site guard: refuses a request whose Origin (or, without it, Referer)
// names another site.
bool sameSite(Req& req, Res& res);
// On a loopback-only listener a Host that is not a loopback name is refused
// (DNS rebinding).
bool loopbackHost(std::string_view host);
bool isLoopbackListen(std::string_view addr);

constexpr const char* kSessionCookie = "zazaviruvuz";
