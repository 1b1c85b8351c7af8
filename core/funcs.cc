#include "core/funcs.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <string>

#include "core/db.h"
#include "core/units.h"

using nlohmann::json;
using tpl::Args;
using tpl::Value;

namespace {

// seq and indent build their result in memory; a page never needs more.
constexpr int64_t kMaxRepeat = 1 << 20;

const char* typeName(const json& j) {
  if (j.is_number_integer()) return "integer";
  if (j.is_number_float()) return "float";
  return j.type_name();
}

Error argError(std::string_view fn, size_t i, std::string_view want, const json& got) {
  return Error{std::string(fn) + ": argument " + std::to_string(i + 1) + ": want " +
               std::string(want) + ", got " + typeName(got)};
}

Status arity(std::string_view fn, const Args& a, size_t n) {
  if (a.size() == n) return {};
  return Status::fail(std::string(fn) + ": want " + std::to_string(n) + " arguments, got " +
                      std::to_string(a.size()));
}

Result<int64_t> intArg(std::string_view fn, const Args& a, size_t i) {
  const json& j = a[i].j;
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Error{std::string(fn) + ": argument " + std::to_string(i + 1) + ": out of range"};
    return static_cast<int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  return argError(fn, i, "integer", j);
}

Result<double> numArg(std::string_view fn, const Args& a, size_t i) {
  const json& j = a[i].j;
  if (j.is_number()) return j.get<double>();
  return argError(fn, i, "number", j);
}

Result<std::string> strArg(std::string_view fn, const Args& a, size_t i) {
  const json& j = a[i].j;
  if (j.is_string()) return j.get<std::string>();
  return argError(fn, i, "text", j);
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

template <size_t N>
json pairs(const KeyName (&list)[N]) {
  json out = json::array();
  for (const KeyName& e : list) out.push_back(json::array({e.key, e.name}));
  return out;
}

// Adapters from typed C++ functions to template functions.
tpl::Func constant(const char* fn, json v) {
  return [fn, v = std::move(v)](const Args& a) -> Result<Value> {
    if (Status st = arity(fn, a, 0); !st) return Error{st.error()};
    return Value(v);
  };
}

template <class F>
tpl::Func onInt(const char* fn, F f) {
  return [fn, f](const Args& a) -> Result<Value> {
    if (Status st = arity(fn, a, 1); !st) return Error{st.error()};
    auto n = intArg(fn, a, 0);
    if (!n) return std::move(n).takeError();
    return Value(json(f(*n)));
  };
}

template <class F>
tpl::Func onInts(const char* fn, F f) {
  return [fn, f](const Args& a) -> Result<Value> {
    if (Status st = arity(fn, a, 2); !st) return Error{st.error()};
    auto x = intArg(fn, a, 0);
    if (!x) return std::move(x).takeError();
    auto y = intArg(fn, a, 1);
    if (!y) return std::move(y).takeError();
    return Value(json(f(*x, *y)));
  };
}

template <class F>
tpl::Func onText(const char* fn, F f) {
  return [fn, f](const Args& a) -> Result<Value> {
    if (Status st = arity(fn, a, 1); !st) return Error{st.error()};
    auto s = strArg(fn, a, 0);
    if (!s) return std::move(s).takeError();
    return Value(json(f(*s)));
  };
}

tpl::Func notBuiltYet(const char* fn) {
  return [fn](const Args&) -> Result<Value> { return Error{std::string(fn) + ": not built yet"}; };
}

std::string hms(const std::string& ts) {
  if (ts.size() < 19) return ts;
  return ts[11] == '0' ? ts.substr(12, 7) : ts.substr(11, 8);
}

std::string timeOf(const std::string& ts) {
  if (ts.size() < 16) return ts;
  return ts.substr(11, 5);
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

Result<Value> attr(const Args& a) {
  if (Status st = arity("attr", a, 2); !st) return Error{st.error()};
  const json& m = a[0].j;
  if (!m.is_null() && !m.is_object()) return argError("attr", 0, "map of texts", m);
  auto key = strArg("attr", a, 1);
  if (!key) return std::move(key).takeError();
  if (m.is_null()) return Value(json(""));
  auto it = m.find(*key);
  if (it == m.end()) return Value(json(""));
  if (!it->is_string()) return argError("attr", 0, "map of texts", *it);
  return Value(*it);
}

Result<Value> has(const Args& a) {
  if (Status st = arity("has", a, 2); !st) return Error{st.error()};
  const json& set = a[0].j;
  if (!set.is_null() && !set.is_object()) return argError("has", 0, "set", set);
  auto key = strArg("has", a, 1);
  if (!key) return std::move(key).takeError();
  if (set.is_null()) return Value(json(false));
  auto it = set.find(*key);
  if (it == set.end()) return Value(json(false));
  if (!it->is_boolean()) return argError("has", 0, "set of flags", *it);
  return Value(*it);
}

Result<Value> split(const Args& a) {
  if (Status st = arity("split", a, 1); !st) return Error{st.error()};
  auto s = strArg("split", a, 0);
  if (!s) return std::move(s).takeError();
  json out = json::array();
  if (s->empty()) return Value(out);
  size_t from = 0;
  for (;;) {
    size_t bar = s->find('|', from);
    out.push_back(s->substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  return Value(out);
}

Result<Value> seq(const Args& a) {
  if (Status st = arity("seq", a, 1); !st) return Error{st.error()};
  auto n = intArg("seq", a, 0);
  if (!n) return std::move(n).takeError();
  if (*n > kMaxRepeat) return Error{"seq: " + std::to_string(*n) + " is too long"};
  json out = json::array();
  for (int64_t i = 0; i < *n; ++i) out.push_back(i);
  return Value(out);
}

Result<Value> indent(const Args& a) {
  if (Status st = arity("indent", a, 1); !st) return Error{st.error()};
  auto n = intArg("indent", a, 0);
  if (!n) return std::move(n).takeError();
  if (*n > kMaxRepeat) return Error{"indent: " + std::to_string(*n) + " is too deep"};
  std::string out;
  for (int64_t i = 0; i < *n; ++i) out += "\u00A0\u00A0\u00A0\u00A0";
  return Value(json(out));
}

Result<Value> pct2Func(const Args& a) {
  if (Status st = arity("pct2", a, 1); !st) return Error{st.error()};
  auto v = numArg("pct2", a, 0);
  if (!v) return std::move(v).takeError();
  return Value(json(pct2(*v)));
}

Result<Value> catLink(const Args& a) {
  if (Status st = arity("catLink", a, 3); !st) return Error{st.error()};
  auto base = strArg("catLink", a, 0);
  if (!base) return std::move(base).takeError();
  auto q = strArg("catLink", a, 1);
  if (!q) return std::move(q).takeError();
  auto id = intArg("catLink", a, 2);
  if (!id) return std::move(id).takeError();
  bool amp = !q->empty() || base->find('?') != std::string::npos;
  return Value(json(*base + (amp ? "&" : "?") + "cat=" + std::to_string(*id)));
}

json conditionsList() {
  json out = json::array();
  for (const auto& c : db::kConditions) out.push_back({{"Key", c.key}, {"Name", c.name}});
  return out;
}

}  // namespace

tpl::FuncMap funcMap() {
  tpl::FuncMap m;
  m["kktTaxations"] = constant("kktTaxations", pairs(kKktTaxations));
  m["kktVATs"] = constant("kktVATs", pairs(kKktVATs));
  m["kktButtons"] = constant("kktButtons", pairs(kKktButtons));
  m["money"] = onInt("money", money);
  m["moneyShort"] = onInt("moneyShort", moneyShort);
  m["moneyP"] = onInt("moneyP", [](int64_t k) { return withoutSpaces(money(k)); });
  m["hms"] = onText("hms", hms);
  m["qty"] = onInt("qty", qtyStr);
  m["qty2"] = notBuiltYet("qty2");
  m["ruDate"] = onText("ruDate", [](const std::string& s) { return ruDate(s); });
  m["appVersion"] = constant("appVersion", kAppVersion);
  m["attr"] = attr;
  m["split"] = split;
  m["timeOf"] = onText("timeOf", timeOf);
  m["seq"] = seq;
  m["has"] = has;
  m["docTypeName"] = onText("docTypeName", [](const std::string& s) { return docTypeName(s); });
  m["stateName"] = onText("stateName", [](const std::string& s) { return stateName(s); });
  m["settleName"] = onText("settleName", [](const std::string& s) { return settleName(s); });
  m["filterName"] = onText("filterName", [](const std::string& s) { return filterName(s); });
  m["int"] = onInt("int", [](int64_t n) { return n; });
  m["mulq"] = onInts("mulq", [](int64_t price, int64_t qty) {
    return saturate(static_cast<__int128>(price) * qty / 1000);
  });
  m["payName"] = onText("payName", [](const std::string& s) { return payName(s); });
  m["inc"] = onInt("inc", [](int64_t n) { return saturate(static_cast<__int128>(n) + 1); });
  m["rubPlain"] =
      onInt("rubPlain", [](int64_t k) { return cutZeroKopecks(withoutSpaces(money(k))); });
  m["pct2"] = pct2Func;
  m["sumWords"] = notBuiltYet("sumWords");
  m["barcode"] = notBuiltYet("barcode");
  m["rubles"] = onInt("rubles", [](int64_t k) { return k / 100; });
  m["kopecks"] = onInt("kopecks", kopecksOf);
  m["qtyInt"] = onInt("qtyInt", qtyInt);
  m["sub"] =
      onInts("sub", [](int64_t x, int64_t y) { return saturate(static_cast<__int128>(x) - y); });
  m["sqty"] = notBuiltYet("sqty");
  m["docIcon"] = onText("docIcon", [](const std::string& s) { return docIcon(s); });
  m["catLink"] = catLink;
  m["condName"] = onText("condName", [](const std::string& s) { return db::condName(s); });
  m["conditions"] = constant("conditions", conditionsList());
  m["indent"] = indent;
  return m;
}

Status setFunc(tpl::FuncMap& funcs, std::string_view name, tpl::Func f) {
  auto it = funcs.find(name);
  if (it == funcs.end()) return Status::fail("setFunc: no template function " + std::string(name));
  it->second = std::move(f);
  return {};
}
