// The router: method-and-path patterns matched most specific first, and the
// gates that enforce what each route declares.
#include <algorithm>

#include "core/http.h"
#include "core/notfound.h"

namespace {

// Path segments after the leading "/": "/" → [""], "/a/" → ["a", ""].
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segs.emplace_back(path.substr(start));
      break;
    }
    segs.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

bool isWild(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

std::string_view sectionName(Section s) {
  switch (s) {
    case Section::Docs: return "docs";
    case Section::Refs: return "refs";
    case Section::Reports: return "reports";
    case Section::Settings: return "settings";
  }
  return "refs";
}

void Router::handle(std::string_view pattern, Handler h, Facts facts) {
  Route r;
  r.pattern = std::string(pattern);
  size_t sp = pattern.find(' ');
  std::string_view path = pattern;
  if (sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
  }
  if (path.size() >= 4 && path.substr(path.size() - 4) == "/{$}") {
    r.segs = splitPath(path.substr(0, path.size() - 3));  // keeps the final ""
  } else if (!path.empty() && path.back() == '/') {
    r.subtree = true;
    r.segs = splitPath(path.substr(0, path.size() - 1));
    if (r.segs.size() == 1 && r.segs[0].empty()) r.segs.clear();  // "/"
  } else {
    r.segs = splitPath(path);
  }
  r.facts = std::move(facts);
  r.h = std::move(h);
  routes_.push_back(std::move(r));
}

void Router::handle(std::string_view pattern, Handler h) { handle(pattern, std::move(h), Facts{}); }

std::vector<Router::Entry> Router::entries() const {
  std::vector<Entry> out;
  out.reserve(routes_.size());
  for (const Route& r : routes_) out.push_back({r.pattern, r.facts});
  return out;
}

namespace {

// Whether route a is more specific than route b (both match the request).
template <class R>
bool moreSpecific(const R& a, const R& b) {
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    bool wa = isWild(a.segs[i]), wb = isWild(b.segs[i]);
    if (wa != wb) return !wa;
  }
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
  return !a.method.empty() && b.method.empty();
}

}  // namespace

Router::Match Router::match(const std::string& method, const std::vector<std::string>& segs) const {
  Match m;
  for (const Route& r : routes_) {
    if (r.subtree ? segs.size() < r.segs.size() + 1 : segs.size() != r.segs.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < r.segs.size() && ok; ++i) {
      ok = isWild(r.segs[i]) ? !segs[i].empty() : r.segs[i] == segs[i];
    }
    if (!ok) continue;
    m.pathKnown = true;
    if (r.facts.access == Access::Public) m.pathPublic = true;
    bool methodOK = r.method.empty() || r.method == method || (method == "HEAD" && r.method == "GET");
    if (!methodOK) continue;
    if (!m.route || moreSpecific(r, *m.route)) m.route = &r;
  }
  return m;
}

const Router::Route* Router::pass(Req& req, Res& res) const {
  std::vector<std::string> segs = splitPath(req.path());
  Match m = match(req.method(), segs);
  const Route* r = m.route;
  if (r) req.setSection(r->facts.section);
  // A path without a route for this method is public when a public route
  // has it: its 405 tells nothing a sign-in would protect.
  bool open = r ? r->facts.access == Access::Public : m.pathPublic;
  if (!open && !req.user() && signIn_ && !signIn_(req, res)) return nullptr;
  if (!r) {
    if (!m.pathKnown) {
      notFound(res);
      return nullptr;
    }
    res.status = 405;
    res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
    res.set_header("X-Content-Type-Options", "nosniff");
    return nullptr;
  }
  std::map<std::string, std::string, std::less<>> params;
  for (size_t i = 0; i < r->segs.size(); ++i) {
    if (isWild(r->segs[i])) params[r->segs[i].substr(1, r->segs[i].size() - 2)] = segs[i];
  }
  req.setParams(std::move(params));
  bool reads = (req.method() == "GET" || req.method() == "HEAD") && r->facts.kind == Kind::Reads;
  if (!reads && guard_ && !guard_(req, res)) return nullptr;
  if (!r->facts.right.empty() && !(req.user() && req.user()->Can(r->facts.right))) {
    if (forbidden_) {
      forbidden_(req, res);
    } else {
      res.status = 403;
    }
    return nullptr;
  }
  return r;
}

void Router::serve(Req& req, Res& res) const {
  if (const Route* r = pass(req, res)) r->h(req, res);
}

BodyUse Router::admit(Req& req, Res& res) const {
  const Route* r = pass(req, res);
  if (!r || (r->facts.admit && !r->facts.admit(req, res))) return BodyUse::Refused;
  return r->facts.body == BodyErrors::Page ? BodyUse::Page : BodyUse::Form;
}

bool Router::reads(std::string_view path) const {
  Match m = match("GET", splitPath(path));
  return m.route && m.route->facts.kind == Kind::Reads;
}
