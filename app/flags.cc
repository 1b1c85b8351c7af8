#include "app/flags.h"

#include <cstdlib>

namespace {

enum class Kind { Text, Bool };

struct Def {
  const char* name;
  Kind kind;
  const char* help;
};

// Sorted by name: the usage lists them in this order.
const Def kDefs[] = {
    {"addr", Kind::Text, "адрес HTTP-сервера (0.0.0.0:8787 — доступ с других ПК точки)"},
    {"admin", Kind::Bool, "режим инструмента администрирования (отдельное окно, вход по паролю администратора)"},
    {"browser", Kind::Bool,
     "открыть окном Chromium (--app), а без него браузером по умолчанию (xdg-open), вместо своего окна WebKitGTK"},
    {"data", Kind::Text, "папка данных: база point.db и вложения"},
    {"nobrowser", Kind::Bool, "не открывать окно программы и браузер при запуске (только сервер)"},
    {"open", Kind::Text, "какую страницу открыть при запуске (например /newdoc/sale)"},
};

std::string defaultOf(const Def& d) {
  std::string n = d.name;
  if (n == "addr") return "127.0.0.1:8787";
  if (n == "data") return defaultDataDir();
  if (n == "open") return "/";
  return "";
}

std::string usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const Def& d : kDefs) {
    out += "  -";
    out += d.name;
    if (d.kind == Kind::Text) out += " string";
    out += "\n    \t";
    out += d.help;
    std::string def = defaultOf(d);
    if (!def.empty()) out += " (default \"" + def + "\")";
    out += "\n";
  }
  return out;
}

bool parseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

std::string defaultDataDir() {
  const char* pd = std::getenv("ProgramData");
  if (!pd || !*pd) return "data";
  return std::string(pd) + "/ZazavirUvuz";
}

FlagParse parseFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagParse r;
  r.flags.data = defaultDataDir();
  auto failWith = [&](const std::string& msg) {
    r.exitCode = 2;
    r.message = msg + "\n" + usage(program);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Def* def = nullptr;
    for (const Def& d : kDefs) {
      if (name == d.name) def = &d;
    }
    if (!def) {
      if (name == "h" || name == "help") {
        r.exitCode = 0;
        r.message = usage(program);
        return r;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    if (def->kind == Kind::Bool) {
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return failWith("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      if (name == "nobrowser") r.flags.nobrowser = v;
      if (name == "browser") r.flags.browser = v;
      if (name == "admin") r.flags.admin = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "addr") {
      r.flags.addr = value;
      r.flags.addrSet = true;
    }
    if (name == "data") r.flags.data = value;
    if (name == "open") r.flags.open = value;
  }
  return r;
}
