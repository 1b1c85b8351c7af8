// The period of a report and the presets of its period select. The texts of
// report columns (qty2, dtShort, goodsCode) are reports/columns.h.
//
// Dates are "YYYY-MM-DD" texts, compared as text in SQL; both ends are
// inclusive. A month back keeps the day number and rolls an impossible
// date over into the next month (31 March − 1 month = 3 March, 2 March in a
// leap year).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/tpl/value.h"
#include "core/units.h"

struct period {
  std::string From;
  std::string To;
};
TPL_FIELDS(period, From, To)

// A report's period with the preset key it came from ("range" for two dates).
struct KeyedPeriod {
  std::string Key;
  period P;
};

// The presets in the order of every period select.
inline constexpr KeyName kPeriodPresets[] = {
    {"today", "сегодня"}, {"yesterday", "вчера"}, {"week", "неделя"}, {"month", "месяц"},
    {"quarter", "квартал"}, {"half", "полгода"},   {"year", "год"},
};

// Whether the text is a real calendar date "YYYY-MM-DD".
bool isDate(std::string_view text);
// The date `months` calendar months and then `days` days before `date`
// (a valid "YYYY-MM-DD"), rolling over as above.
std::string dateBack(std::string_view date, int months, int days = 0);

// The dates of a preset on the local date `today`; any other key gives one
// month back.
period salePeriod(std::string_view key, std::string_view today);

// The period of the query fields "from" and "to" (trimmed): "to" defaults to
// today, "from" to one month before today. A text that is no date counts as
// missing, so a mistyped date shows the default period and never an error;
// a default never makes the period end before it starts (a typed "to" before
// last month gets the month up to it, a typed "from" after today one day).
period periodOf(const Req& req, std::string_view today = {});

// The period of a preset report: the key "period" (default when empty);
// "range" with both dates takes the two dates, "range" with a date missing
// (or not a date) falls back to the default key; any other key gives its
// preset's dates and is returned unchanged.
KeyedPeriod opPeriod(const Req& req, std::string_view def, std::string_view today = {});

// The presets as the period select reads them.
struct PeriodPreset {
  std::string_view Key;
  std::string_view Name;
};
TPL_FIELDS(PeriodPreset, Key, Name)
std::span<const PeriodPreset> periodPresetList();
