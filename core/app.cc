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
    case ErrorKind::Conflict: return fail(res, req, e.message);
    case ErrorKind::Internal: return fail(res, req, op, e.message);
  }
}

void App::render(Res& res, Req& req, std::string_view name, json data) {
  if (!data.is_object()) data = json::object();
  const User* u = req.user();
  data["User"] = u ? json(*u) : json(nullptr);
  data["Path"] = req.path();
  if (!data.contains("Pref") && u) data["Pref"] = prefs(u);
  if (!data.contains("Section")) data["Section"] = sectionOf(req.path());
  write(res, name, tpl::Val::of(data));
}

void App::fillFrame(const Req& req, Frame& frame, const tpl::Fields& page) {
  frame.User = req.user();
  frame.Path = req.path();
  if (frame.User && !page.find("Pref")) frame.Pref = switches(frame.User);
  if (!frame.Section && !page.find("Section")) frame.Section = sectionOf(req.path());
}

void App::write(Res& res, std::string_view name, const tpl::Val& data) {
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

void App::fail(Res& res, Req& req, std::string_view name, std::string_view cause) {
  std::string message(name);
  if (!cause.empty()) {
    logLine(name, cause);
    message += ": ";
    message += cause;
  }
  res.status = 400;
  render(res, req, "error.html", {{"Title", "Ошибка"}, {"Message", message}});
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
