// The pipeline every main-program request passes: the router with the
// sign-in, cross-site and rights gates of its routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/http.h"

// The signed-in user of a session token; nullopt for none, an ended
// session, an inactive user, or a user row other than the one the session
// was made for. Defined with the sessions, in core/login.cc.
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

// Cross-site guard: refuses a request that the browser says came from
// another site (Sec-Fetch-Site other than "none" and "same-origin": another
// port of this host is another site here), or whose Origin (or, without it,
// Referer) names another site, or that carries one of the three twice with
// different values. A request with none of the three (a script on this
// computer) passes.
bool sameSite(Req& req, Res& res);
// The value of a header sent once (or several times alike); "" when it is
// not sent; nullopt when its copies differ.
std::optional<std::string> soleHeader(const Req& req, const std::string& name);

// The Host names a listener answers (DNS rebinding: a page whose name was
// rebound to this computer must not use the program as its own origin).
// A Host must be well formed: a name or IPv4 address, or an IPv6 address in
// brackets, with an optional numeric port. A loopback-only listener answers
// loopback names and addresses only.
bool loopbackHost(std::string_view host);
bool isLoopbackListen(std::string_view addr);
// A listener that serves the shop's network answers an IP address,
// "localhost", the computer's own name (`machine`) and the names of the
// program-wide setting "allowed_hosts", each with any port.
constexpr const char* kAllowedHostsKey = "allowed_hosts";
bool lanHost(std::string_view host, std::string_view machine);
// Whether the Host is one of the comma-separated names of `allowed`.
bool listedHost(std::string_view host, std::string_view allowed);
// The computer's own name (gethostname); empty when it has none.
std::string machineName();

constexpr const char* kSessionCookie = "zazaviruvuz";
