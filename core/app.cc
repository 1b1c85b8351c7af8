#include "core/app.h"

#include "core/log.h"

bool App::need(Res& res, Req& req, std::string_view key) {
  if (req.user() && req.user()->Can(key)) return true;
  res.status = 403;
  render(res, req, "error.html",
         {{"Title", "Нет прав"},
          {"Message", "Это действие вам не разрешено. Обратитесь к администратору."}});
  return false;
}

void App::render(Res& res, Req& req, std::string_view name, json data) {
  if (!data.is_object()) data = json::object();
  const User* u = req.user();
  data["User"] = u ? json(*u) : json(nullptr);
  data["Path"] = req.path();
  if (!data.contains("Pref") && u) data["Pref"] = prefs(u);
  if (!data.contains("Section")) data["Section"] = sectionOf(req.path());
  std::string out;
  if (!tpl) {
    logLine("шаблон", name, "шаблоны не загружены");
  } else if (Status st = tpl->execute(name, data, out); !st) {
    logLine("шаблон", name, st.error());
  }
  res.set_content(std::move(out), "text/html; charset=utf-8");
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
