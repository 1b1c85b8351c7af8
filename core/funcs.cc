#include "core/funcs.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/db.h"
#include "core/units.h"
#include "core/version.h"

using tpl::Val;
using Args = std::span<const Val>;

// The fixed tables' rows as the templates read them.
static const tpl::Fields& tplFields(const KeyName*) {
  static const tpl::Fields f{tpl::field<&KeyName::key>("Key"), tpl::field<&KeyName::name>("Name")};
  return f;
}
namespace db {
static const tpl::Fields& tplFields(const Condition*) {
  static const tpl::Fields f{tpl::field<&Condition::key>("Key"), tpl::field<&Condition::name>("Name")};
  return f;
}
}  // namespace db

namespace {

// seq and indent build their result in memory; a page never needs more.
constexpr int64_t kMaxRepeat = 1 << 20;

const char* typeName(const Val& v) {
  switch (v.kind()) {
    case Val::Kind::None: return "null";
    case Val::Kind::Bool: return "boolean";
    case Val::Kind::Int:
    case Val::Kind::Uint: return "integer";
    case Val::Kind::Float: return "float";
    case Val::Kind::Text: return "string";
    case Val::Kind::List: return "array";
    case Val::Kind::Map:
    case Val::Kind::Record: return "object";
  }
  return "null";
}

Error argError(std::string_view fn, size_t i, std::string_view want, const Val& got) {
  return Error::internal(std::string(fn) + ": argument " + std::to_string(i + 1) + ": want " +
                         std::string(want) + ", got " + typeName(got));
}

Status arity(std::string_view fn, Args a, size_t n) {
  if (a.size() == n) return {};
  return Error::internal(std::string(fn) + ": want " + std::to_string(n) + " arguments, got " +
                         std::to_string(a.size()));
}

Result<int64_t> intArg(std::string_view fn, Args a, size_t i) {
  const Val& v = a[i];
  if (v.kind() == Val::Kind::Uint) {
    if (v.asUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Error::internal(std::string(fn) + ": argument " + std::to_string(i + 1) + ": out of range");
    return static_cast<int64_t>(v.asUint());
  }
  if (v.kind() == Val::Kind::Int) return v.asInt();
  return argError(fn, i, "integer", v);
}

Result<double> numArg(std::string_view fn, Args a, size_t i) {
  if (a[i].isNumber()) return a[i].asDouble();
  return argError(fn, i, "number", a[i]);
}

// Borrowed from the argument: valid for the call.
Result<std::string_view> strArg(std::string_view fn, Args a, size_t i) {
  if (a[i].kind() == Val::Kind::Text) return a[i].str();
  return argError(fn, i, "text", a[i]);
}

int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string withoutSpaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

std::string cutZeroKopecks(std::string s) {
  if (s.ends_with(",00")) s.resize(s.size() - 3);
  return s;
}

// Adapters from typed C++ functions to template functions.

// One of the program's fixed tables as a list of records ({{.Key}},
// {{.Name}}), read where it stands.
template <class T, size_t N>
tpl::Func fixedList(const char* fn, const T (&rows)[N]) {
  return [fn, &rows](Args a) -> Result<Val> {
    TRY(arity(fn, a, 0));
    return tpl::own(std::span<const T>(rows));
  };
}

template <class F>
tpl::Func onInt(const char* fn, F f) {
  if constexpr (std::is_same_v<std::invoke_result_t<F, int64_t>, std::string>) {
    // Money and quantities, printed thousands of times on a list: a writer.
    return tpl::Func::writer([fn, f](Args a, std::string& out) -> Status {
      TRY(arity(fn, a, 1));
      out += f(TRY(intArg(fn, a, 0)));
      return {};
    });
  } else {
    return [fn, f](Args a) -> Result<Val> {
      TRY(arity(fn, a, 1));
      return tpl::own(f(TRY(intArg(fn, a, 0))));
    };
  }
}

template <class F>
tpl::Func onInts(const char* fn, F f) {
  return [fn, f](Args a) -> Result<Val> {
    TRY(arity(fn, a, 2));
    int64_t x = TRY(intArg(fn, a, 0));
    int64_t y = TRY(intArg(fn, a, 1));
    return tpl::own(f(x, y));
  };
}

// Text from text (dates, names of kinds): a writer, as money is.
template <class F>
tpl::Func onText(const char* fn, F f) {
  return tpl::Func::writer([fn, f](Args a, std::string& out) -> Status {
    TRY(arity(fn, a, 1));
    out += f(TRY(strArg(fn, a, 0)));
    return {};
  });
}

// The stand-in of a function that another part of the program sets (setFunc)
// before the templates are parsed; a page that reaches it was never wired up.
tpl::Func setElsewhere(const char* fn) {
  return [fn](Args) -> Result<Val> {
    return Error::internal(std::string(fn) + ": not set by its part of the program");
  };
}

std::string hms(std::string_view ts) {
  if (ts.size() < 19) return std::string(ts);
  return std::string(ts[11] == '0' ? ts.substr(12, 7) : ts.substr(11, 8));
}

std::string timeOf(std::string_view ts) {
  if (ts.size() < 16) return std::string(ts);
  return std::string(ts.substr(11, 5));
}

std::string qtyInt(int64_t q) {
  uint64_t m = q < 0 ? uint64_t{0} - static_cast<uint64_t>(q) : static_cast<uint64_t>(q);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu.%03u", q < 0 ? "-" : "",
                static_cast<unsigned long long>(m / 1000), static_cast<unsigned>(m % 1000));
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string pct2(double v) {
  char buf[512];  // %.2f of the largest double has 309 digits before the point
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string s(buf, r.ptr);
  for (char& c : s) {
    if (c == '.') c = ',';
  }
  return s;
}

std::string kopecksOf(int64_t k) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(k % 100));
  return buf;
}

Result<Val> attr(Args a) {
  TRY(arity("attr", a, 2));
  const Val& m = a[0];
  if (!m.none() && !m.isObject()) return argError("attr", 0, "map of texts", m);
  std::string_view key = TRY(strArg("attr", a, 1));
  Val v;
  if (!m.find(key, v)) return Val::text("");
  if (v.kind() != Val::Kind::Text) return argError("attr", 0, "map of texts", v);
  return v;
}

Result<Val> has(Args a) {
  TRY(arity("has", a, 2));
  const Val& set = a[0];
  if (!set.none() && !set.isObject()) return argError("has", 0, "set", set);
  std::string_view key = TRY(strArg("has", a, 1));
  Val v;
  if (!set.find(key, v)) return Val::boolean(false);
  if (v.kind() != Val::Kind::Bool) return argError("has", 0, "set of flags", v);
  return v;
}

Result<Val> split(Args a) {
  TRY(arity("split", a, 1));
  std::string_view s = TRY(strArg("split", a, 0));
  std::vector<std::string> out;
  if (s.empty()) return tpl::own(std::move(out));
  size_t from = 0;
  for (;;) {
    size_t bar = s.find('|', from);
    out.emplace_back(s.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  return tpl::own(std::move(out));
}

Result<Val> seq(Args a) {
  TRY(arity("seq", a, 1));
  int64_t n = TRY(intArg("seq", a, 0));
  if (n > kMaxRepeat) return Error::internal("seq: " + std::to_string(n) + " is too long");
  std::vector<int64_t> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(i);
  return tpl::own(std::move(out));
}

Result<Val> indent(Args a) {
  TRY(arity("indent", a, 1));
  int64_t n = TRY(intArg("indent", a, 0));
  if (n > kMaxRepeat) return Error::internal("indent: " + std::to_string(n) + " is too deep");
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += "\u00A0\u00A0\u00A0\u00A0";
  return tpl::own(std::move(out));
}

Status pct2Func(Args a, std::string& out) {
  TRY(arity("pct2", a, 1));
  out += pct2(TRY(numArg("pct2", a, 0)));
  return {};
}

Result<Val> catLink(Args a) {
  TRY(arity("catLink", a, 3));
  std::string_view base = TRY(strArg("catLink", a, 0));
  std::string_view q = TRY(strArg("catLink", a, 1));
  int64_t id = TRY(intArg("catLink", a, 2));
  bool amp = !q.empty() || base.find('?') != std::string_view::npos;
  std::string link(base);
  link += amp ? "&" : "?";
  link += "cat=";
  link += std::to_string(id);
  return tpl::own(std::move(link));
}

}  // namespace

tpl::FuncMap funcMap() {
  tpl::FuncMap m;
  m["kktTaxations"] = fixedList("kktTaxations", kKktTaxations);
  m["kktVATs"] = fixedList("kktVATs", kKktVATs);
  m["kktButtons"] = fixedList("kktButtons", kKktButtons);
  m["money"] = onInt("money", money);
  m["moneyShort"] = onInt("moneyShort", moneyShort);
  m["moneyP"] = onInt("moneyP", [](int64_t k) { return withoutSpaces(money(k)); });
  m["hms"] = onText("hms", hms);
  m["qty"] = onInt("qty", qtyStr);
  m["qty2"] = setElsewhere("qty2");
  m["ruDate"] = onText("ruDate", [](std::string_view s) { return ruDate(s); });
  m["appVersion"] = [](Args a) -> Result<Val> {
    TRY(arity("appVersion", a, 0));
    return Val::text(kAppVersion);
  };
  m["attr"] = attr;
  m["split"] = split;
  m["timeOf"] = onText("timeOf", timeOf);
  m["seq"] = seq;
  m["has"] = has;
  m["docTypeName"] = setElsewhere("docTypeName");
  m["stateName"] = setElsewhere("stateName");
  m["settleName"] = setElsewhere("settleName");
  m["filterName"] = setElsewhere("filterName");
  m["int"] = onInt("int", [](int64_t n) { return n; });
  m["mulq"] = onInts("mulq", [](int64_t price, int64_t qty) {
    return saturate(static_cast<__int128>(price) * qty / 1000);
  });
  m["payName"] = setElsewhere("payName");
  m["inc"] = onInt("inc", [](int64_t n) { return saturate(static_cast<__int128>(n) + 1); });
  m["rubPlain"] =
      onInt("rubPlain", [](int64_t k) { return cutZeroKopecks(withoutSpaces(money(k))); });
  m["pct2"] = tpl::Func::writer(pct2Func);
  m["sumWords"] = setElsewhere("sumWords");
  m["barcode"] = setElsewhere("barcode");
  m["rubles"] = onInt("rubles", [](int64_t k) { return k / 100; });
  m["kopecks"] = onInt("kopecks", kopecksOf);
  m["qtyInt"] = onInt("qtyInt", qtyInt);
  m["sub"] =
      onInts("sub", [](int64_t x, int64_t y) { return saturate(static_cast<__int128>(x) - y); });
  m["sqty"] = setElsewhere("sqty");
  m["docIcon"] = setElsewhere("docIcon");
  m["catLink"] = catLink;
  m["condName"] = onText("condName", [](std::string_view s) { return db::condName(s); });
  m["conditions"] = fixedList("conditions", db::kConditions);
  m["indent"] = indent;
  return m;
}

Status setFunc(tpl::FuncMap& funcs, std::string_view name, tpl::Func f) {
  auto it = funcs.find(name);
  if (it == funcs.end()) return Error::internal("setFunc: no template function " + std::string(name));
  it->second = std::move(f);
  return {};
}

tpl::Func textFunc(const char* fn, std::string (*f)(std::string_view)) { return onText(fn, f); }
