#include "core/app.h"

#include "core/log.h"

bool App::need(Res& res, Req& req, std::string_view key) {
  if (req.user() && req.user()->Can(key)) return true;
  forbidden(res, req);
  return false;
}

void App::forbidden(Res& res, Req& req) {
  res.status = 403;
  render(res, req, "error.html",
         {{"Title", "Нет прав"},
          {"Message", "Это действие вам не разрешено. Обратитесь к администратору."}});
}

void App::fail(Res& res, Req& req, std::string_view op, const Error& e) {
  switch (e.kind) {
    case ErrorKind::Forbidden: return forbidden(res, req);
    case ErrorKind::NotFound:
    case ErrorKind::Invalid:
    case ErrorKind::Conflict: return failPage(res, req, e.message);
    case ErrorKind::Internal:
      if (e.message.empty()) return failPage(res, req, op);
      logLine(op, e.message);
      return failPage(res, req, std::string(op) + ": " + e.message);
  }
}

void App::render(Res& res, Req& req, std::string_view name, json data) {
  if (!data.is_object()) data = json::object();
  const User* u = req.user();
  data["User"] = u ? json(*u) : json(nullptr);
  data["Path"] = req.path();
  if (!data.contains("Pref") && u) data["Pref"] = prefs(u);
  if (!data.contains("Section")) data["Section"] = sectionOf(req.path());
  // The page is rendered straight into the answer's body (the engine
  // reserves it once from the template's last size): no copy after.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.body.clear();
  if (!tpl) {
    logLine("шаблон", name, "шаблоны не загружены");
  } else if (Status st = tpl->execute(name, data, res.body); !st) {
    logLine("шаблон", name, st.error());
  }
}

void App::failPage(Res& res, Req& req, std::string_view message) {
  res.status = 400;
  render(res, req, "error.html", {{"Title", "Ошибка"}, {"Message", message}});
}

Error inOp(std::string_view op, const Error& e) {
  return e.is(ErrorKind::Internal) ? e : e.wrap(op);
}

std::string sectionOf(std::string_view path) {
  auto starts = [&](std::string_view p) { return path.substr(0, p.size()) == p; };
  if (starts("/journal") || starts("/docs") || starts("/cash") || path == "/") return "docs";
  if (starts("/stock") || starts("/reports")) return "reports";
  if (starts("/users") || starts("/roles") || starts("/settings") || starts("/import") ||
      starts("/equipment"))
    return "settings";
  return "refs";
}
