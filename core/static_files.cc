#include "core/static_files.h"

#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "core/embedded.h"
#include "core/notfound.h"

namespace {

std::string contentType(std::string_view name) {
  struct Ext {
    const char* ext;
    const char* type;
  };
  static const Ext kTypes[] = {
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},                  {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},               {".html", "text/html; charset=utf-8"},
      {".woff2", "font/woff2"},               {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Ext& e : kTypes) {
    std::string_view ext = e.ext;
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) return e.type;
  }
  return "application/octet-stream";
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool compressible(std::string_view type) {
  return type.starts_with("text/") || type.starts_with("image/svg+xml") ||
         type.starts_with("application/json");
}

// A built-in file as it is answered: its type, a validator and, for text,
// its gzip form. Made once, at the first request for a static file, so no
// answer compresses anything.
struct Prepared {
  std::string_view body;
  std::string type;
  std::string etag;  // weak: the same for the plain and the gzip form
  std::string gzip;  // empty when compressing does not pay
};

std::string etagOf(std::string_view body) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "W/\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

std::string gzipOf(std::string_view body) {
  httplib::detail::gzip_compressor gz;
  std::string out;
  bool ok = gz.compress(body.data(), body.size(), true, [&](const char* data, size_t len) {
    out.append(data, len);
    return true;
  });
  // Not worth a second form when it saves little.
  if (!ok || out.size() + out.size() / 8 >= body.size()) return "";
  return out;
}

const Prepared* prepared(std::string_view rel) {
  static const auto* table = [] {
    auto* m = new std::map<std::string, Prepared, std::less<>>;
    constexpr std::string_view prefix = "static/";
    for (const auto& [path, body] : embedded::files()) {
      if (!path.starts_with(prefix)) continue;
      Prepared p;
      p.body = body;
      p.type = contentType(path);
      p.etag = etagOf(body);
      if (compressible(p.type)) p.gzip = gzipOf(body);
      m->emplace(std::string(path.substr(prefix.size())), std::move(p));
    }
    return m;
  }();
  auto it = table->find(rel);
  return it == table->end() ? nullptr : &it->second;
}

// Whether an If-None-Match list names this validator (weak comparison).
bool matches(std::string_view list, std::string_view etag) {
  auto opaque = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  std::string_view want = opaque(etag);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*" || opaque(item) == want) return true;
  }
  return false;
}

}  // namespace

void staticFiles(App&, Req& req, Res& res) {
  std::string rel = req.path().substr(std::string_view("/static/").size());
  res.set_header("Cache-Control", "no-cache");
  if (rel.find("..") != std::string::npos) {
    return notFound(res);
  }
  if (rel.empty() || rel.back() == '/') {
    // A folder: list its entries as a plain page.
    std::string prefix = "static/" + rel;
    std::set<std::string> entries;
    for (const auto& [path, body] : embedded::files()) {
      if (path.substr(0, prefix.size()) != prefix) continue;
      std::string_view rest = path.substr(prefix.size());
      size_t slash = rest.find('/');
      entries.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
    }
    if (entries.empty()) {
      return notFound(res);
    }
    std::string page = "<pre>\n";
    for (const auto& e : entries) {
      page += "<a href=\"" + htmlEscape(e) + "\">" + htmlEscape(e) + "</a>\n";
    }
    page += "</pre>\n";
    res.set_content(page, "text/html; charset=utf-8");
    return;
  }
  const Prepared* file = prepared(rel);
  if (!file) {
    return notFound(res);
  }
  // "no-cache" makes the browser ask every time; the validator lets it keep
  // its copy with a 304 instead of fetching the file again.
  res.set_header("ETag", file->etag);
  if (!file->gzip.empty()) res.set_header("Vary", "Accept-Encoding");
  if (matches(req.header("If-None-Match"), file->etag)) {
    res.status = 304;
    return;
  }
  if (!file->gzip.empty() && req.acceptsGzip()) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(file->gzip, file->type);
    return;
  }
  res.set_content(file->body.data(), file->body.size(), file->type);
}
