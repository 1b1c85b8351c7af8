#include "core/middleware.h"

#include <arpa/inet.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/text.h"

namespace {

// What a page says when its handler failed unexpectedly; the details go to
// the log only.
constexpr const char* kInternalTitle = "Ошибка";
constexpr const char* kInternalMessage =
    "Внутренняя ошибка программы. Подробности записаны в журнал программы.";

bool nameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// The host of a Host header that is well formed: a name or IPv4 address,
// or an IPv6 address in brackets, each with an optional numeric port. ""
// for an empty header (HTTP/1.0); nullopt for anything else, which no
// check below may cut down to a name it knows ("localhost:evil",
// "192.0.2.2\0evil", "[vm]").
std::optional<std::string> hostOf(std::string_view hp) {
  if (hp.empty()) return std::string();
  std::string_view host = hp, port;
  if (hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = hp.substr(1, end - 1);
    std::string_view rest = hp.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    if (!rest.empty() && port.empty()) return std::nullopt;
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
  } else {
    size_t colon = hp.find(':');
    if (colon != std::string_view::npos) {
      host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || !std::ranges::all_of(host, nameChar)) return std::nullopt;
  }
  if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
  return std::string(host);
}

// "host:port" → "host" ("[::1]:80" → "::1"), for listening addresses.
std::string hostPart(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    return std::string(hp.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = hp.rfind(':');
  if (colon != std::string_view::npos && hp.find(':') == colon) hp = hp.substr(0, colon);
  return std::string(hp);
}

// The "host[:port]" of an absolute http(s) URL; empty when it is none.
std::string authorityOf(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.substr(0, scheme.size()) == scheme) {
      std::string_view rest = url.substr(scheme.size());
      size_t end = rest.find_first_of("/?#");
      return std::string(rest.substr(0, end));
    }
  }
  return "";
}

bool lowerEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

constexpr const char* kCrossSite = "Запрос с другого сайта отклонён";

void refuse(Res& res, const char* why) {
  res.status = 403;
  std::string body = why;
  body += '\n';
  res.set_content(body, "text/plain; charset=utf-8");
}

}  // namespace

bool loopbackHost(std::string_view host) {
  std::optional<std::string> parsed = hostOf(host);
  if (!parsed) return false;
  const std::string& h = *parsed;
  if (h.empty()) return true;  // HTTP/1.0 without Host
  if (lowerEquals(h, "localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

bool isLoopbackListen(std::string_view addr) {
  std::string h = hostPart(addr);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return !h.empty() && loopbackHost(h);
}

bool lanHost(std::string_view host, std::string_view machine) {
  std::optional<std::string> parsed = hostOf(host);
  if (!parsed) return false;
  const std::string& h = *parsed;
  if (h.empty()) return true;  // HTTP/1.0 without Host
  // A rebound name is never an address: any address the client typed is safe.
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1) return true;
  return lowerEquals(h, "localhost") || (!machine.empty() && lowerEquals(h, machine));
}

bool listedHost(std::string_view host, std::string_view allowed) {
  std::string h = hostOf(host).value_or("");
  if (h.empty()) return false;
  while (!allowed.empty()) {
    size_t comma = allowed.find(',');
    std::string_view name = trimSpace(allowed.substr(0, comma));
    if (!name.empty() && lowerEquals(h, name)) return true;
    allowed = comma == std::string_view::npos ? std::string_view() : allowed.substr(comma + 1);
  }
  return false;
}

std::string machineName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::optional<std::string> soleHeader(const Req& req, const std::string& name) {
  auto [b, e] = req.raw().headers.equal_range(name);
  if (b == e) return std::string();
  for (auto it = std::next(b); it != e; ++it) {
    if (it->second != b->second) return std::nullopt;
  }
  return b->second;
}

bool sameSite(Req& req, Res& res) {
  // A browser sends each once; two that differ would let the first decide
  // here and another reader go by the second.
  std::optional<std::string> fetchSiteSent = soleHeader(req, "Sec-Fetch-Site");
  std::optional<std::string> originSent = soleHeader(req, "Origin");
  std::optional<std::string> refererSent = soleHeader(req, "Referer");
  if (!fetchSiteSent || !originSent || !refererSent) {
    refuse(res, kCrossSite);
    return false;
  }
  // Browsers send it on every request, navigations without a Referer too;
  // "none" is a typed address, a bookmark or the program's own window.
  const std::string& fetchSite = *fetchSiteSent;
  if (!fetchSite.empty() && fetchSite != "none" && fetchSite != "same-origin") {
    refuse(res, kCrossSite);
    return false;
  }
  std::string host = req.header("Host");
  const std::string& origin = *originSent;
  if (!origin.empty()) {
    if (!lowerEquals(authorityOf(origin), host)) {
      refuse(res, kCrossSite);
      return false;
    }
    return true;
  }
  const std::string& referer = *refererSent;
  if (!referer.empty() && !lowerEquals(authorityOf(referer), host)) {
    refuse(res, kCrossSite);
    return false;
  }
  return true;
}

namespace {

// The 500 page for a handler that threw: whatever the handler had put into
// the answer (headers, cookies, half a page) is dropped.
void internalErrorPage(App& app, Req& req, Res& res, std::string_view what) {
  logLine("запрос", req.method(), req.raw().target, "— исключение:", what);
  res = Res{};
  res.status = 500;
  try {
    app.render(res, req, "error.html", ErrorPage{kInternalMessage}, {.Title = kInternalTitle});
  } catch (const std::exception& e) {
    logLine("страница ошибки:", e.what());
    res = Res{};
    res.status = 500;
    res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
  }
}

// The router, with every exception that escapes a handler turned into the
// 500 page.
template <class Run>
void guarded(App& app, Req& req, Res& res, Run run) {
  try {
    run();
  } catch (const std::exception& e) {
    internalErrorPage(app, req, res, e.what());
  } catch (...) {
    internalErrorPage(app, req, res, "неизвестное исключение");
  }
}

// Signed-in pages hold personal data: after signing out, the browser's
// Back button must not show them again from its cache.
void noStoreWhenSignedIn(const Req& req, Res& res) {
  if (!req.user()) return;
  res.headers.erase("Cache-Control");
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

bool signIn(App& app, Req& req, Res& res) {
  if (auto u = userByToken(app, req.cookie(kSessionCookie))) {
    req.setUser(std::move(*u));
    return true;
  }
  const std::string& path = req.path();
  if (req.method() == "GET" && path != "/" && path != "/logout") {
    redirect(res, "/login?next=" + queryEscape(req.raw().target));
  } else {
    redirect(res, "/login");
  }
  return false;
}

void useMainGates(App& app, Router& router) {
  router.setSignIn([&app](Req& req, Res& res) { return signIn(app, req, res); });
  router.setGuard(sameSite);
  router.setForbidden([&app](Req& req, Res& res) { app.forbidden(res, req); });
}

void servePage(App& app, const Router& router, Req& req, Res& res) {
  guarded(app, req, res, [&] { router.serve(req, res); });
  noStoreWhenSignedIn(req, res);
}

BodyUse admitPage(App& app, const Router& router, Req& req, Res& res) {
  BodyUse use = BodyUse::Refused;
  guarded(app, req, res, [&] { use = router.admit(req, res); });
  if (use == BodyUse::Refused) noStoreWhenSignedIn(req, res);
  return use;
}
