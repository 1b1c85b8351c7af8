#include "core/http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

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

void Router::handle(std::string_view pattern, Handler h, Kind kind) {
  Route r;
  r.kind = kind;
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

// Every connection gets a thread of its own: long polls, scans and fiscal
// tasks hold a request for up to minutes, and a fixed pool would starve.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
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

Body readBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t memLimit) {
  Body body;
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
    if (!ok && body.error.empty()) body.error = "запрос прочитан не полностью";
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
    return body;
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
  if (!ok && body.error.empty()) body.error = "запрос прочитан не полностью";
  if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    body.fields = parseQuery(raw);
  }
  return body;
}

}  // namespace

struct Server::Impl {
  httplib::Server srv;
  std::function<void(Req&, Res&)> entry;
  std::function<size_t(const std::string&)> uploadMemory = [](const std::string&) {
    return size_t{32} << 20;
  };
  int port = 0;
  int sock = -1;

  // A body that could not be read whole still reaches the handler, with its
  // error in Req::bodyError(): the upload pages answer it with their own page.
  void run(const httplib::Request& raw, Res& res, Body body) {
    Req req(raw, std::move(body));
    if (entry) entry(req, res);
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
  auto plain = [this](const httplib::Request& req, Res& res) { impl_->run(req, res, Body{}); };
  auto withBody = [this](const httplib::Request& req, Res& res,
                         const httplib::ContentReader& reader) {
    impl_->run(req, res, readBody(req, reader, impl_->uploadMemory(req.path)));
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
  return {};
}

int Server::port() const { return impl_->port; }

void Server::setEntry(std::function<void(Req&, Res&)> entry) { impl_->entry = std::move(entry); }

void Server::setUploadMemory(std::function<size_t(const std::string&)> limit) {
  impl_->uploadMemory = std::move(limit);
}

Status Server::serve() {
  if (!impl_->srv.listen_after_bind()) {
    if (!impl_->srv.is_running()) return {};
    return Status::fail("сервер остановлен с ошибкой");
  }
  return {};
}

void Server::stop() {
  if (impl_) impl_->srv.stop();
}
