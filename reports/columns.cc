/*
 * Formats the text of report columns: quantities kept in thousandths print with two decimals after
 * a comma, time stamps shorten to date and minutes, and goods codes come from a legacy uuid prefix
 * or else the id. reportFuncs registers qty2 as a template writer function that checks for a
 * single integer argument and appends the formatted text.
 */
#include "reports/columns.h"

#include <cstdio>
#include <limits>
#include <span>

#include "core/dates.h"
#include "core/funcs.h"
#include "core/log.h"
#include "core/money.h"

std::string qty2(int64_t q) {
  const bool neg = q < 0;
  // Hundredths of the magnitude, without overflow at the int64 limits.
  uint64_t m = neg ? 0 - static_cast<uint64_t>(q) : static_cast<uint64_t>(q);
  // m is in thousandths, so dividing by 10 gives hundredths, and a dropped digit of 5 or more
  // rounds the magnitude up before the sign is added back. For example, 1555 becomes 155 plus 1,
  // which is 156 and prints "1,56"; -1555 prints "-1,56".
  uint64_t h = m / 10 + (m % 10 >= 5 ? 1 : 0);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%llu,%02u", neg ? "-" : "",
                static_cast<unsigned long long>(h / 100), static_cast<unsigned>(h % 100));
  return buf;
}

std::string dtShort(std::string_view stamp) {
  if (stamp.size() > 15) {
    // A stamp longer than 15 characters is split into its first ten characters (the date) and
    // characters 11 to 15 (hours and minutes).
    return ruDate(stamp.substr(0, 10)) + " " + std::string(stamp.substr(11, 5));
  }
  return ruDate(stamp);
}

std::string goodsCode(int64_t id, std::string_view uuid) {
  constexpr std::string_view kLegacy = "klavor-g-";
  if (uuid.starts_with(kLegacy)) return std::string(uuid.substr(kLegacy.size()));
  return std::to_string(id);
}

int64_t codeNumber(std::string_view code) { return atoi64(code); }

void reportFuncs(tpl::FuncMap& funcs) {
  tpl::Func f = tpl::Func::writer([](std::span<const tpl::Val> a, std::string& out) -> Status {
    if (a.size() != 1) return Error::internal("qty2: want 1 arguments, got " + std::to_string(a.size()));
    const tpl::Val& j = a[0];
    if (j.kind() == tpl::Val::Kind::Uint &&
        j.asUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error::internal("qty2: argument 1: out of range");
    }
    if (!j.isInteger()) return Error::internal("qty2: argument 1: want integer");
    out += qty2(j.kind() == tpl::Val::Kind::Uint ? static_cast<int64_t>(j.asUint()) : j.asInt());
    return {};
  });
  // A failed registration is only logged, and reportFuncs still returns normally.
  if (Status st = setFunc(funcs, "qty2", std::move(f)); !st) logLine(st.error());
}
