#include "reports/period.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace {

namespace chr = std::chrono;

const char* const kRange = "range";

// A "YYYY-MM-DD" text as a calendar date, not checked for validity.
bool readDate(std::string_view s, chr::year_month_day& out) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8};
  const size_t lens[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = 0; k < lens[i]; ++k) {
      char c = s[starts[i] + k];
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  out = chr::year{parts[0]} / chr::month{static_cast<unsigned>(parts[1])} /
        chr::day{static_cast<unsigned>(parts[2])};
  return true;
}

std::string writeDate(const chr::year_month_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::string todayOr(std::string_view given) { return given.empty() ? today() : std::string(given); }

// The query field trimmed, or "" when it is no date.
std::string dateField(const Req& req, std::string_view name) {
  std::string v(trimSpace(req.query(name)));
  return isDate(v) ? v : std::string();
}

}  // namespace

bool isDate(std::string_view text) {
  chr::year_month_day d;
  return readDate(text, d) && d.ok() && static_cast<int>(d.year()) >= 1;
}

std::string dateBack(std::string_view date, int months, int days) {
  chr::year_month_day d;
  if (!readDate(date, d)) return std::string(date);
  const unsigned day = static_cast<unsigned>(d.day());
  chr::year_month_day m = (d.year() / d.month() / chr::day{1}) - chr::months{months};
  // sys_days of a day beyond the month's end counts on into the next month,
  // which is the roll-over the reports want.
  chr::sys_days rolled = chr::sys_days{m.year() / m.month() / chr::day{1}} + chr::days{day - 1};
  return writeDate(chr::year_month_day{rolled - chr::days{days}});
}

period salePeriod(std::string_view key, std::string_view todayText) {
  const std::string t(todayText);
  if (key == "today") return {t, t};
  if (key == "yesterday") return {dateBack(t, 0, 1), t};
  if (key == "week") return {dateBack(t, 0, 7), t};
  if (key == "quarter") return {dateBack(t, 3), t};
  if (key == "half") return {dateBack(t, 6), t};
  if (key == "year") return {dateBack(t, 12), t};
  return {dateBack(t, 1), t};
}

period periodOf(const Req& req, std::string_view todayText) {
  const std::string t = todayOr(todayText);
  period p{dateField(req, "from"), dateField(req, "to")};
  const bool typedFrom = !p.From.empty(), typedTo = !p.To.empty();
  if (!typedTo) p.To = t;
  if (!typedFrom) p.From = dateBack(t, 1);
  // A default must not cross the date typed at the other end: a "to" before
  // last month gets the month up to it, a "from" after today a single day.
  // Two typed dates stay as typed, even the wrong way round.
  if (typedTo && !typedFrom && p.From > p.To) p.From = dateBack(p.To, 1);
  if (typedFrom && !typedTo && p.From > p.To) p.To = p.From;
  return p;
}

KeyedPeriod opPeriod(const Req& req, std::string_view def, std::string_view todayText) {
  const std::string t = todayOr(todayText);
  std::string key = req.query("period");
  if (key.empty()) key = def;
  if (key == kRange) {
    period p{dateField(req, "from"), dateField(req, "to")};
    if (!p.From.empty() && !p.To.empty()) return {key, p};
    key = def;
  }
  return {key, salePeriod(key, t)};
}

std::span<const PeriodPreset> periodPresetList() {
  static const auto list = [] {
    std::array<PeriodPreset, std::size(kPeriodPresets)> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = {kPeriodPresets[i].key, kPeriodPresets[i].name};
    return out;
  }();
  return list;
}
