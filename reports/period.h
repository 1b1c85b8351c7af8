// What every report shares: its period, the presets of the period select,
// and the small texts of the report pages (qty2, dtShort, goodsCode).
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
#include "core/tpl/template.h"
#include "core/units.h"

struct period {
  std::string From;
  std::string To;
};
TPL_FIELDS(period, From, To)

// A report's period with the preset key it came from ("range" for two dates).
struct keyedPeriod {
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
keyedPeriod opPeriod(const Req& req, std::string_view def, std::string_view today = {});

// The presets as the period select reads them.
struct periodPreset {
  std::string_view Key;
  std::string_view Name;
};
TPL_FIELDS(periodPreset, Key, Name)
std::span<const periodPreset> periodPresetList();

// 1500 → "1,50", −2000 → "-2,00", 333 → "0,33"; the third decimal rounds
// half away from zero (1555 → "1,56").
std::string qty2(int64_t thousandths);
// "2025-03-09 14:05:33" → "09.03.2025 14:05"; a shorter text through ruDate.
std::string dtShort(std::string_view stamp);
// The legacy code of a goods item brought by the legacy import
// ("klavor-g-123" → "123"), else the id.
std::string goodsCode(int64_t id, std::string_view uuid);
// A goods code read as a whole number for ordering; 0 when it is none.
int64_t codeNumber(std::string_view code);

// Replaces the placeholder "qty2" of the template function set.
void reportFuncs(tpl::FuncMap& funcs);
