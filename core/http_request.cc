// Requests as the handlers see them: the path, query and form fields,
// uploads, headers and cookies; the URL helpers beside them.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include "core/http.h"
#include "core/http_internal.h"

namespace {

// The unreserved URL characters: queryEscape copies these through as they are and percent-encodes
// every other byte except the space.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Returns -1 for anything that is not a hex digit, which makes unescape keep the '%' and the
// following characters literally.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns some value stored under the key (multimap find does not promise which of several), or an
// empty string when the key is absent.
std::string first(const std::multimap<std::string, std::string>& m, std::string_view name) {
  auto it = m.find(std::string(name));
  return it == m.end() ? std::string() : it->second;
}


}  // namespace

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Space becomes '+' and other bytes become uppercase %XX, so "a b&c" gives "a+b%26c"; parseQuery
// reads this back because it decodes '+' as a space.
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

// '+' becomes a space only where it appears literally, so with plusSpace "a%2Bb+c" gives "a+b c";
// a malformed escape such as "%zz" is copied unchanged.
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

// Keeps repeated keys, skips empty pairs, and gives a key with no '=' an empty value: "a=1&&b&a=2"
// yields a→1, a→2, b→"". The loop runs while start equals q.size() so that the last pair is still
// read.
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

// Accepts only targets with a single leading slash: "/orders?id=3" passes, while "//host",
// "/\host" and any control byte are refused.
bool safeTarget(std::string_view t) {
  if (t.empty() || t[0] != '/') return false;
  if (t.size() > 1 && (t[1] == '/' || t[1] == '\\')) return false;
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool isLocalAddress(std::string_view a) {
  // A dual-stack listener reports an IPv4 peer in its mapped form.
  return a == "127.0.0.1" || a == "::1" || a == "::ffff:127.0.0.1";
}

bool isLocal(const Req& req) { return isLocalAddress(req.raw().remote_addr); }

// The name is appended as given and only the value is escaped: ("/list?p=2", "q", "a b") gives
// "/list?p=2&q=a+b".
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
  // Returns the in-memory bytes when the upload never spilled; otherwise reads the whole temporary
  // file back into a string.
  if (tempPath.empty()) return data;
  std::ifstream in(tempPath, std::ios::binary);
  if (!in) return Error::internal("не прочитать загруженный файл");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return out;
}

// Copies in 64 KiB chunks when the upload spilled to a temporary file; a file left half-written is
// removed before the error is returned.
Status Upload::saveAs(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "wbx");  // "x": never overwrite
  if (!f) return Error::internal("не создать файл " + path);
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
    // Reading past the end of the file sets failbit, not badbit, so only badbit counts as a read
    // error; the last short chunk is already written because gcount reports its size.
    ok = ok && !in.bad();
  }
  // fclose runs even after a failed write, and its result is checked because buffered data may
  // fail to reach the file only at flush.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    std::remove(path.c_str());
    return Error::internal("не записать файл " + path);
  }
  return {};
}

// Each spilled temporary file lives exactly as long as the Body that lists it.
Body::~Body() {
  for (const Upload& u : uploads) {
    if (!u.tempPath.empty()) ::unlink(u.tempPath.c_str());
  }
}

// ---- request ----

Req::Req(const httplib::Request& raw, Body body) : raw_(raw), body_(std::move(body)) {
  const std::string& target = raw.target;
  size_t q = target.find('?');
  // The path comes from the library when it supplies one; the fallback decodes without the '+'
  // rule, because '+' in a path is a literal character.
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

// A field in the body wins over a query field of the same name.
std::string Req::form(std::string_view name) const {
  auto it = body_.fields.find(std::string(name));
  if (it != body_.fields.end()) return it->second;
  return first(query_, name);
}

// Returns the body's values first, then the query's.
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

// The pointers point into body_.uploads and stay valid only while this Req lives.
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

// Splits each Cookie header on ';', matches the name case-sensitively, and removes one pair of
// surrounding quotes; a cookie that is absent and one with an empty value both return "".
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

// The first gzip or "*" item decides the answer: "gzip;q=0, *" returns false without ever reaching
// the "*", and "br, gzip;q=0.5" returns true.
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
    // After the leading '0', every character up to a space or ';' must be '.' or '0' for the
    // weight to count as zero, so "0.000" refuses the coding and "0.5" accepts it.
    for (size_t i = 1; zero && i < v.size() && v[i] != ' ' && v[i] != ';'; ++i) zero = v[i] == '.' || v[i] == '0';
    return !zero;
  }
  return false;
}
