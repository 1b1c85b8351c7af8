#include "core/http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string first(const std::multimap<std::string, std::string>& m, std::string_view name) {
  auto it = m.find(std::string(name));
  return it == m.end() ? std::string() : it->second;
}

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

// Uploads beyond this stay out of the request altogether.
constexpr size_t kMaxUpload = size_t{1} << 30;
// Plain form values (and url-encoded bodies) are kept in memory up to this.
constexpr size_t kMaxValues = size_t{10} << 20;
// The cause a page is given for a body that arrived but is no form.
constexpr const char* kBrokenForm = "форма не разобрана: испорченный multipart/form-data";

}  // namespace

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string unescape(std::string_view s, bool plusSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::multimap<std::string, std::string> parseQuery(std::string_view q) {
  std::multimap<std::string, std::string> m;
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view pair = q.substr(start, amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      m.emplace(unescape(k, true), unescape(v, true));
    }
    start = amp + 1;
  }
  return m;
}

bool safeTarget(std::string_view t) {
  if (t.empty() || t[0] != '/') return false;
  if (t.size() > 1 && (t[1] == '/' || t[1] == '\\')) return false;
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string withField(std::string_view url, std::string_view name, std::string_view value) {
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += name;
  out += '=';
  out += queryEscape(value);
  return out;
}

void redirect(Res& res, std::string_view url, int status) {
  res.status = status;
  res.set_header("Location", std::string(url));
}

// ---- uploads ----

Result<std::string> Upload::bytes() const {
  if (tempPath.empty()) return data;
  std::ifstream in(tempPath, std::ios::binary);
  if (!in) return Error{"не прочитать загруженный файл"};
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return out;
}

Status Upload::saveAs(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "wbx");  // "x": never overwrite
  if (!f) return Status::fail("не создать файл " + path);
  bool ok = true;
  if (tempPath.empty()) {
    ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  } else {
    std::ifstream in(tempPath, std::ios::binary);
    char buf[1 << 16];
    while (ok && in) {
      in.read(buf, sizeof buf);
      std::streamsize n = in.gcount();
      if (n > 0) ok = std::fwrite(buf, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    }
    ok = ok && !in.bad();
  }
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    std::remove(path.c_str());
    return Status::fail("не записать файл " + path);
  }
  return {};
}

Body::~Body() {
  for (const Upload& u : uploads) {
    if (!u.tempPath.empty()) ::unlink(u.tempPath.c_str());
  }
}

// ---- request ----

Req::Req(const httplib::Request& raw, Body body) : raw_(raw), body_(std::move(body)) {
  const std::string& target = raw.target;
  size_t q = target.find('?');
  path_ = raw.path.empty() ? unescape(target.substr(0, q), false) : raw.path;
  if (q != std::string::npos) rawQuery_ = target.substr(q + 1);
  query_ = parseQuery(rawQuery_);
}

std::string Req::param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

std::string Req::query(std::string_view name) const { return first(query_, name); }

bool Req::hasQuery(std::string_view name) const { return query_.count(std::string(name)) > 0; }

std::string Req::form(std::string_view name) const {
  auto it = body_.fields.find(std::string(name));
  if (it != body_.fields.end()) return it->second;
  return first(query_, name);
}

std::vector<std::string> Req::formValues(std::string_view name) const {
  std::vector<std::string> out;
  auto [b, e] = body_.fields.equal_range(std::string(name));
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  auto [qb, qe] = query_.equal_range(std::string(name));
  for (auto it = qb; it != qe; ++it) out.push_back(it->second);
  return out;
}

bool Req::hasForm(std::string_view name) const {
  return body_.fields.count(std::string(name)) > 0 || query_.count(std::string(name)) > 0;
}

std::vector<const Upload*> Req::files(std::string_view name) const {
  std::vector<const Upload*> out;
  for (const Upload& u : body_.uploads) {
    if (u.field == name) out.push_back(&u);
  }
  return out;
}

std::string Req::header(std::string_view name) const {
  return raw_.get_header_value(std::string(name));
}

std::string Req::cookie(std::string_view name) const {
  auto [b, e] = raw_.headers.equal_range("Cookie");
  for (auto it = b; it != e; ++it) {
    std::string_view h = it->second;
    while (!h.empty()) {
      size_t semi = h.find(';');
      std::string_view part = h.substr(0, semi);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        std::string_view v = part.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
      if (semi == std::string_view::npos) break;
      h.remove_prefix(semi + 1);
    }
  }
  return "";
}

// ---- router ----

void Router::handle(std::string_view pattern, Handler h, Kind kind, BodyErrors body) {
  Route r;
  r.kind = kind;
  r.body = body;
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
  r.h = std::move(h);
  routes_.push_back(std::move(r));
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

const Router::Route* Router::match(const std::string& method, const std::vector<std::string>& segs,
                                   std::map<std::string, std::string, std::less<>>& params,
                                   bool& pathKnown) const {
  const Route* best = nullptr;
  pathKnown = false;
  for (const Route& r : routes_) {
    if (r.subtree ? segs.size() < r.segs.size() + 1 : segs.size() != r.segs.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < r.segs.size() && ok; ++i) {
      ok = isWild(r.segs[i]) ? !segs[i].empty() : r.segs[i] == segs[i];
    }
    if (!ok) continue;
    pathKnown = true;
    bool methodOK = r.method.empty() || r.method == method || (method == "HEAD" && r.method == "GET");
    if (!methodOK) continue;
    if (!best || moreSpecific(r, *best)) best = &r;
  }
  if (best) {
    for (size_t i = 0; i < best->segs.size(); ++i) {
      if (isWild(best->segs[i])) params[best->segs[i].substr(1, best->segs[i].size() - 2)] = segs[i];
    }
  }
  return best;
}

bool Router::pageAnswersBodyErrors(const std::string& method, const std::string& path) const {
  std::map<std::string, std::string, std::less<>> params;
  bool known = false;
  const Route* r = match(method, splitPath(path), params, known);
  return r && r->body == BodyErrors::Page;
}

void Router::serve(Req& req, Res& res) const {
  std::map<std::string, std::string, std::less<>> params;
  bool known = false;
  const Route* r = match(req.method(), splitPath(req.path()), params, known);
  if (!r) {
    res.status = known ? 405 : 404;
    res.set_content(known ? "Method Not Allowed\n" : "404 page not found\n",
                    "text/plain; charset=utf-8");
    res.set_header("X-Content-Type-Options", "nosniff");
    return;
  }
  req.setParams(std::move(params));
  bool reads = (req.method() == "GET" || req.method() == "HEAD") && r->kind == Kind::Reads;
  if (!reads && guard_ && !guard_(req, res)) return;
  r->h(req, res);
}

// ---- server ----

namespace {

using Clock = std::chrono::steady_clock;

// Where a connection stands. Only one that runs a handler (or writes its
// answer) is never closed to make room or to stop.
enum class Phase { Waiting, Reading, Handling };

struct Conn {
  int fd = -1;
  // All guarded by Connections::mu_.
  Phase phase = Phase::Waiting;
  Clock::time_point since;  // when the phase began
  bool closing = false;     // shut down to make room or for the stop
  std::list<Conn*>::iterator at;
};

// The open connections, for the cap and for the stop.
class Connections {
 public:
  // Registers a new connection; false when the cap is reached and every
  // connection is running a handler.
  bool add(Conn& c) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (open_.size() - closing_ >= cap_) {
      Conn* victim = oldestIdle();
      if (!victim) return false;
      shut(*victim);
    }
    c.phase = Phase::Waiting;
    c.since = Clock::now();
    c.at = open_.insert(open_.end(), &c);
    return true;
  }
  void remove(Conn& c) {
    std::lock_guard lock(mu_);
    if (c.closing) --closing_;
    open_.erase(c.at);
  }
  // False once the server stops: the connection is to end.
  bool enter(Conn& c, Phase p) {
    std::lock_guard lock(mu_);
    c.phase = p;
    c.since = Clock::now();
    return !stopping_ && !c.closing;
  }
  // Ends every connection that is not running a handler; new ones are refused.
  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Conn* c : open_) {
      if (c->phase != Phase::Handling && !c->closing) shut(*c);
    }
  }
  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return open_.size() - closing_;
  }
  void setCap(size_t n) {
    std::lock_guard lock(mu_);
    cap_ = std::max<size_t>(n, 1);
  }
  size_t cap() const {
    std::lock_guard lock(mu_);
    return cap_;
  }

 private:
  // Called with mu_ held: the connection idle longest, else the one that
  // has been sending its request longest (a slow sender holds a thread too).
  Conn* oldestIdle() const {
    Conn* best = nullptr;
    for (Phase p : {Phase::Waiting, Phase::Reading}) {
      for (Conn* c : open_) {
        if (c->phase == p && !c->closing && (!best || c->since < best->since)) best = c;
      }
      if (best) return best;
    }
    return nullptr;
  }
  // Called with mu_ held. Only a shutdown: the connection's own thread
  // closes the descriptor after leaving the list, so it is never reused
  // under us.
  void shut(Conn& c) {
    c.closing = true;
    ++closing_;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  mutable std::mutex mu_;
  std::list<Conn*> open_;  // guarded by mu_
  size_t closing_ = 0;     // guarded by mu_: entries of open_ already shut down
  size_t cap_ = 1024;      // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

// How the body of one request is to be taken, decided from its headers
// before the library reads anything.
enum class Framing {
  Read,       // Content-Length within the limits, or chunked
  Empty,      // no Content-Length and not chunked: there is no body
  Malformed,  // a length that is not a number, or conflicting framing: 400
  TooLarge,   // a declared length over the limits: refused unread
};

class SocketStream;

// One request on its connection's thread, between the library and us.
struct Exchange {
  Conn* conn = nullptr;
  Connections* conns = nullptr;
  const SocketStream* stream = nullptr;
  Framing framing = Framing::Read;
  uint64_t declared = 0;
  std::string acceptEncoding;
  bool closeAfter = false;  // the connection ends after this answer
};
thread_local Exchange* current = nullptr;
// Set while a connection is refused on the accepting thread itself.
thread_local bool refuseHere = false;

bool takesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A Content-Length value: digits only (blanks around allowed).
std::optional<uint64_t> parseLength(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.front() == '-' || v.front() == '+')
    return std::nullopt;
  return n;
}

// The most a body of this kind may declare.
uint64_t bodyLimit(const httplib::Request& r) {
  // File parts, plain values and room for the part headers.
  return r.is_multipart_form_data() ? uint64_t{kMaxUpload} + kMaxValues + (1 << 20) : kMaxValues;
}

std::string tooLargeError(const httplib::Request& r) {
  return r.is_multipart_form_data() ? "слишком большой файл" : "слишком большая форма";
}

void setOnly(httplib::Headers& h, const std::string& name, const std::string& value) {
  h.erase(name);
  h.emplace(name, value);
}

// Runs on the parsed headers, before the library reads a body. The library
// would wait for a body without Content-Length until the client goes away,
// and read a negative or absurd length as a huge one; here every body the
// library reads has a length we accept.
void frame(httplib::Request& r, Exchange& ex) {
  auto [ab, ae] = r.headers.equal_range("Accept-Encoding");
  for (auto it = ab; it != ae; ++it) {
    if (!ex.acceptEncoding.empty()) ex.acceptEncoding += ", ";
    ex.acceptEncoding += it->second;
  }
  r.headers.erase("Accept-Encoding");
  if (!takesBody(r.method)) return;

  size_t te = r.headers.count("Transfer-Encoding");
  auto [lb, le] = r.headers.equal_range("Content-Length");
  bool hasLength = lb != le;
  if (te > 0) {
    if (te == 1 && !hasLength && equalsNoCase(r.get_header_value("Transfer-Encoding"), "chunked")) return;
    ex.framing = Framing::Malformed;
  } else if (!hasLength) {
    ex.framing = Framing::Empty;
  } else {
    std::optional<uint64_t> len;
    for (auto it = lb; it != le; ++it) {
      auto n = parseLength(it->second);
      if (!n || (len && *len != *n)) {
        len.reset();
        break;
      }
      len = n;
    }
    if (!len) {
      ex.framing = Framing::Malformed;
    } else if (*len > bodyLimit(r)) {
      ex.framing = Framing::TooLarge;
      ex.declared = *len;
    } else {
      return;
    }
  }
  // The library reads nothing of what follows; a 100-continue would only
  // invite a body we do not take.
  r.headers.erase("Transfer-Encoding");
  r.headers.erase("Expect");
  setOnly(r.headers, "Content-Length", "0");
  if (ex.framing != Framing::Empty) {
    // The bytes after the headers are not a next request.
    ex.closeAfter = true;
    setOnly(r.headers, "Connection", "close");
  }
}

bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  while (true) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

int toMillis(time_t sec, time_t usec) {
  int64_t ms = int64_t{sec} * 1000 + usec / 1000;
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

std::pair<std::string, int> addressOf(const sockaddr_storage& a, socklen_t len) {
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {"", -1};
  std::string h = host;
  // An IPv4 client of a dual-stack socket.
  if (h.rfind("::ffff:", 0) == 0 && h.find('.') != std::string::npos) h = h.substr(7);
  return {h, std::atoi(serv)};
}

// A connection's socket as the library reads and writes it, with a read
// buffer (the library reads the request line and headers a byte at a time).
// Time-outs are the socket's own (SO_RCVTIMEO, SO_SNDTIMEO).
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int fd, int readMs, int writeMs) : fd_(fd), readMs_(readMs), writeMs_(writeMs) {}

  bool is_readable() const override { return buffered() || ready(POLLIN, readMs_); }
  bool is_writable() const override { return ready(POLLOUT, writeMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered()) {
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (size >= sizeof buf_) return receive(ptr, size);
    ssize_t n = receive(buf_, sizeof buf_);
    if (n <= 0) return n;
    off_ = 0;
    len_ = static_cast<size_t>(n);
    return read(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    while (true) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  // Asked for on every request; the addresses of a connection never change.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!remote_) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      remote_ = ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? addressOf(a, len)
                                                                                 : std::pair<std::string, int>{"", -1};
    }
    std::tie(ip, port) = *remote_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!local_) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      local_ = ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? addressOf(a, len)
                                                                               : std::pair<std::string, int>{"", -1};
    }
    std::tie(ip, port) = *local_;
  }
  socket_t socket() const override { return fd_; }

  bool buffered() const { return off_ < len_; }
  // Whether a read found the connection closed, failed or timed out: what
  // the client sent was cut short there.
  bool ended() const { return ended_; }
  // Drops what the buffer holds; returns how much that was.
  size_t discard() {
    size_t n = len_ - off_;
    off_ = len_ = 0;
    return n;
  }

 private:
  bool ready(short events, int timeoutMs) const {
    pollfd p{fd_, events, 0};
    while (true) {
      int n = ::poll(&p, 1, timeoutMs);
      if (n >= 0) return n > 0 && !(p.revents & (POLLERR | POLLNVAL));
      if (errno != EINTR) return false;
    }
  }
  ssize_t receive(char* ptr, size_t size) {
    while (true) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended_ = true;
      return n;
    }
  }

  int fd_;
  int readMs_;
  int writeMs_;
  char buf_[16384];
  size_t off_ = 0;
  size_t len_ = 0;
  bool ended_ = false;
  mutable std::optional<std::pair<std::string, int>> remote_, local_;
};

// Reads and drops what the client still sends after an answer that ended
// the connection, so that the answer is not lost to a reset while the
// client is still sending: up to `limit` bytes, while they keep coming.
void drain(SocketStream& strm, int fd, uint64_t limit, int gapMs, const Connections& conns) {
  ::shutdown(fd, SHUT_WR);
  uint64_t got = strm.discard();
  char buf[16384];
  while (got < limit && !conns.stopping() && readable(fd, gapMs)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
}

// The library's server with our own connection loop: the library's loop
// polls every idle connection a hundred times a second and knows nothing
// of a cap.
class Listener : public httplib::Server {
 public:
  Connections conns;

 private:
  bool process_and_close_socket(socket_t sock) override {
    Conn conn;
    conn.fd = sock;
    bool ret = false;
    if (!refuseHere && conns.add(conn)) {
      ret = converse(conn);
      conns.remove(conn);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  bool converse(Conn& conn) {
    int sock = conn.fd;
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    timeval rt{read_timeout_sec_, static_cast<suseconds_t>(read_timeout_usec_)};
    timeval wt{write_timeout_sec_, static_cast<suseconds_t>(write_timeout_usec_)};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
    SocketStream strm(sock, toMillis(read_timeout_sec_, read_timeout_usec_),
                      toMillis(write_timeout_sec_, write_timeout_usec_));
    int keepAliveMs = toMillis(keep_alive_timeout_sec_, 0);
    bool ret = false;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      if (!conns.enter(conn, Phase::Waiting)) break;
      if (!strm.buffered() && !readable(sock, keepAliveMs)) break;
      if (!conns.enter(conn, Phase::Reading)) break;
      Exchange ex;
      ex.conn = &conn;
      ex.conns = &conns;
      ex.stream = &strm;
      current = &ex;
      bool closed = false;
      ret = process_request(strm, left == 1, closed, [&ex](httplib::Request& r) { frame(r, ex); });
      current = nullptr;
      if (ex.framing == Framing::TooLarge) {
        drain(strm, sock, ex.declared, 5000, conns);
      } else if (ex.closeAfter) {
        drain(strm, sock, 1 << 20, 500, conns);
      }
      if (!ret || closed || ex.closeAfter) break;
    }
    return ret;
  }
};

// Every connection gets a thread of its own: long polls, scans and fiscal
// tasks hold a request for up to minutes, and a fixed pool would starve.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    auto done = [this] {
      std::lock_guard lock(mu_);
      if (--active_ == 0) idle_.notify_all();
    };
    try {
      std::thread([fn, done] {
        fn();
        done();
      }).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: the connection is closed at once, here.
      logLine("сервер: нет потока для соединения:", e.what());
      refuseHere = true;
      fn();
      refuseHere = false;
      done();
    }
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // guarded by mu_
};

struct BodyRead {
  Body body;
  bool complete = true;  // false: the connection failed or the body is malformed
};

BodyRead readBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t memLimit) {
  BodyRead out;
  Body& body = out.body;
  if (req.is_multipart_form_data()) {
    size_t inMemory = 0, total = 0, values = 0;
    FILE* spill = nullptr;
    auto closeSpill = [&] {
      if (spill) std::fclose(spill);
      spill = nullptr;
    };
    bool ok = reader(
        [&](const httplib::MultipartFormData& part) {
          closeSpill();
          Upload u;
          u.field = part.name;
          u.filename = part.filename;
          u.contentType = part.content_type;
          body.uploads.push_back(std::move(u));
          return true;
        },
        [&](const char* data, size_t len) {
          // Past a limit the rest is read and dropped: returning false would
          // make the library answer 400 before the page can say why.
          if (body.uploads.empty() || !body.error.empty()) return true;
          Upload& u = body.uploads.back();
          total += len;
          if (total > kMaxUpload) {
            body.error = "слишком большой файл";
            return true;
          }
          u.size += static_cast<int64_t>(len);
          if (u.filename.empty()) {
            values += len;
            if (values > kMaxValues) {
              body.error = "слишком большая форма";
              return true;
            }
            u.data.append(data, len);
            return true;
          }
          if (u.tempPath.empty() && inMemory + len <= memLimit) {
            inMemory += len;
            u.data.append(data, len);
            return true;
          }
          if (u.tempPath.empty()) {
            const char* dir = std::getenv("TMPDIR");
            std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/zz-upload-XXXXXX";
            int fd = ::mkstemp(tmpl.data());
            if (fd < 0) {
              body.error = "не создать временный файл";
              return false;
            }
            spill = ::fdopen(fd, "wb");
            u.tempPath = tmpl;
            if (!spill || std::fwrite(u.data.data(), 1, u.data.size(), spill) != u.data.size()) {
              body.error = "не записать временный файл";
              return false;
            }
            inMemory -= std::min(inMemory, u.data.size());
            u.data.clear();
            u.data.shrink_to_fit();
          }
          if (!spill || std::fwrite(data, 1, len, spill) != len) {
            body.error = "не записать временный файл";
            return false;
          }
          return true;
        });
    closeSpill();
    // A body cut short (the client gone) or malformed is not acted on.
    out.complete = ok || !body.error.empty();
    // Parts without a file name are plain values.
    std::vector<Upload> files;
    for (Upload& u : body.uploads) {
      if (u.filename.empty()) {
        body.fields.emplace(u.field, std::move(u.data));
      } else {
        files.push_back(std::move(u));
      }
    }
    body.uploads = std::move(files);
    return out;
  }
  std::string raw;
  bool ok = reader([&](const char* data, size_t len) {
    if (!body.error.empty()) return true;
    if (raw.size() + len > kMaxValues) {
      body.error = "слишком большая форма";
      return true;
    }
    raw.append(data, len);
    return true;
  });
  out.complete = ok;
  if (ok && req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    body.fields = parseQuery(raw);
  }
  return out;
}

void plainAnswer(Res& res, int status, const char* text) {
  res = Res{};
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
}

// The last line of defence: the pages' own middleware renders the error
// page; whatever still escapes is answered plainly, never with its text.
void internalError(const httplib::Request& raw, Res& res, std::string_view what) {
  logLine("запрос", raw.method, raw.path, "— исключение:", what);
  plainAnswer(res, 500, "500 Internal Server Error\n");
}

}  // namespace

bool Req::acceptsGzip() const {
  std::string_view s = acceptEncoding_;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (!equalsNoCase(coding, "gzip") && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    // "q=0" (or 0.0, 0.000) refuses the coding.
    std::string_view params = item.substr(semi + 1);
    size_t q = params.find("q=");
    if (q == std::string_view::npos) return true;
    std::string_view v = params.substr(q + 2);
    bool zero = !v.empty() && v.front() == '0';
    for (size_t i = 1; zero && i < v.size() && v[i] != ' ' && v[i] != ';'; ++i) zero = v[i] == '.' || v[i] == '0';
    return !zero;
  }
  return false;
}

size_t raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      lim = want;
    } else if (lim.rlim_max == RLIM_INFINITY) {
      // An unlimited hard limit still stops at the kernel's nr_open.
      want.rlim_cur = 1 << 20;
      if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
    }
  }
  return lim.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(lim.rlim_cur);
}

struct Server::Impl {
  Listener srv;
  std::function<void(Req&, Res&)> entry;
  std::function<size_t(const std::string&)> uploadMemory = [](const std::string&) {
    return size_t{32} << 20;
  };
  std::function<bool(const std::string&, const std::string&)> bodyErrorPages;
  int port = 0;
  int sock = -1;
  bool capSet = false;

  std::mutex mu;
  bool stopping = false;  // guarded by mu
  bool serving = false;   // guarded by mu

  // A body over a limit still reaches the handler, with its error in
  // Req::bodyError(): the upload pages answer it with their own page.
  void run(const httplib::Request& raw, Res& res, Body body) {
    Exchange* ex = current;
    if (ex) ex->conns->enter(*ex->conn, Phase::Handling);
    try {
      Req req(raw, std::move(body));
      if (ex) req.setAcceptEncoding(std::move(ex->acceptEncoding));
      if (entry) entry(req, res);
    } catch (const std::exception& e) {
      internalError(raw, res, e.what());
    } catch (...) {
      internalError(raw, res, "неизвестное исключение");
    }
  }

  void withBody(const httplib::Request& raw, Res& res, const httplib::ContentReader& reader) {
    Exchange* ex = current;
    switch (ex ? ex->framing : Framing::Read) {
      case Framing::Malformed:
        return plainAnswer(res, 400, "400 Bad Request: malformed Content-Length\n");
      case Framing::Empty:
        return run(raw, res, Body{});
      case Framing::TooLarge: {
        Body body;
        body.error = tooLargeError(raw);
        return run(raw, res, std::move(body));
      }
      case Framing::Read:
        break;
    }
    BodyRead got = readBody(raw, reader, uploadMemory(raw.path));
    if (!got.complete) {
      if (ex) ex->closeAfter = true;
      // The connection still stands, so the client sent what it meant to:
      // a form that does not parse. A page that takes uploads says so in
      // its own words; it sees nothing of the parts read before the fault.
      bool arrived = ex && ex->stream && !ex->stream->ended();
      if (arrived && bodyErrorPages && bodyErrorPages(raw.method, raw.path)) {
        Body broken;
        broken.error = kBrokenForm;
        return run(raw, res, std::move(broken));
      }
      return plainAnswer(res, 400, "400 Bad Request: incomplete body\n");
    }
    run(raw, res, std::move(got.body));
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->srv;
  s.new_task_queue = [] { return new ThreadPerConnection; };
  s.set_tcp_nodelay(true);
  // Long requests are part of the design: keep the socket time-outs far away.
  s.set_read_timeout(3600);
  s.set_write_timeout(3600);
  s.set_keep_alive_max_count(1000000);
  s.set_keep_alive_timeout(5);
  s.set_socket_options([this](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl_->sock = fd;
  });
  s.set_exception_handler([](const httplib::Request& req, Res& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
      internalError(req, res, "неизвестное исключение");
    } catch (const std::exception& e) {
      internalError(req, res, e.what());
    } catch (...) {
      internalError(req, res, "неизвестное исключение");
    }
  });
  auto plain = [this](const httplib::Request& req, Res& res) { impl_->run(req, res, Body{}); };
  auto withBody = [this](const httplib::Request& req, Res& res, const httplib::ContentReader& reader) {
    impl_->withBody(req, res, reader);
  };
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", withBody);
  s.Put(".*", withBody);
  s.Patch(".*", withBody);
  s.Delete(".*", withBody);
}

Server::~Server() { stop(); }

Status Server::bind(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Status::fail("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end || port < 0 || port > 65535) {
    return Status::fail("listen tcp " + addr + ": invalid port");
  }
  if (port == 0) {
    int p = impl_->srv.bind_to_any_port(host);
    if (p < 0) return Status::fail("listen tcp " + addr + ": bind: address already in use");
    impl_->port = p;
  } else {
    if (!impl_->srv.bind_to_port(host, static_cast<int>(port))) {
      return Status::fail("listen tcp " + addr + ": bind: address already in use");
    }
    impl_->port = static_cast<int>(port);
  }
  // The library listens with a backlog of 5, which stalls bursts of
  // connections for a second; listening again raises it.
  if (impl_->sock >= 0) ::listen(impl_->sock, 512);
  if (!impl_->capSet) {
    // Room is left for the database, attachments, children and the log.
    rlimit lim{};
    size_t files = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                       ? static_cast<size_t>(lim.rlim_cur)
                       : size_t{1} << 20;
    impl_->srv.conns.setCap(std::clamp<size_t>(files / 4, 64, 8192));
  }
  return {};
}

int Server::port() const { return impl_->port; }

void Server::setEntry(std::function<void(Req&, Res&)> entry) { impl_->entry = std::move(entry); }

void Server::setUploadMemory(std::function<size_t(const std::string&)> limit) {
  impl_->uploadMemory = std::move(limit);
}

void Server::setBodyErrorPages(std::function<bool(const std::string&, const std::string&)> pages) {
  impl_->bodyErrorPages = std::move(pages);
}

void Server::setMaxConnections(size_t n) {
  impl_->capSet = true;
  impl_->srv.conns.setCap(n);
}

size_t Server::maxConnections() const { return impl_->srv.conns.cap(); }

size_t Server::openConnections() const { return impl_->srv.conns.size(); }

Status Server::serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return {};
    impl_->serving = true;
  }
  bool ok = impl_->srv.listen_after_bind();
  std::lock_guard lock(impl_->mu);
  impl_->serving = false;
  if (ok || impl_->stopping) return {};
  return Status::fail("сервер остановлен с ошибкой");
}

void Server::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->srv.conns.stop();
  // A serve() that has begun but not yet started listening would not see
  // the library's stop: wait for it to start (or end).
  while (true) {
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->serving || impl_->srv.is_running()) break;
    }
    std::this_thread::yield();
  }
  impl_->srv.stop();
}
