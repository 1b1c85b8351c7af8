#include "core/static_files.h"

#include <set>

#include "core/embedded.h"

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

}  // namespace

void staticFiles(App&, Req& req, Res& res) {
  std::string rel = req.path().substr(std::string_view("/static/").size());
  res.set_header("Cache-Control", "no-cache");
  if (rel.find("..") != std::string::npos) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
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
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    std::string page = "<pre>\n";
    for (const auto& e : entries) {
      page += "<a href=\"" + htmlEscape(e) + "\">" + htmlEscape(e) + "</a>\n";
    }
    page += "</pre>\n";
    res.set_content(page, "text/html; charset=utf-8");
    return;
  }
  const std::string_view* body = embedded::staticFile(rel);
  if (!body) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_content(std::string(*body), contentType(rel));
}

void focusWindow(App& app, Req& req, Res& res) {
  auto focus = app.focus();
  if (!focus || !*focus) {
    res.status = 204;
    return;
  }
  std::string go = req.query("go");
  if (go.empty() || go[0] != '/' || (go.size() > 1 && go[1] == '/')) go.clear();
  (*focus)(go);
  res.set_content("ok", "text/plain; charset=utf-8");
}
