/*
 * Checks how report periods come from a preset key, a query or typed dates, against a fixed today
 * so every expected date is constant, and then that each report page shows and uses those dates.
 * salePeriod always ends on today and counts back on the calendar, letting an impossible day roll
 * into the next month. opPeriod and periodOf read a request's query and fall back to a preset or
 * to one month back. The last test posts one sale and checks each route's date fields, period key
 * and sale lines.
 */
#include "reports/period.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <string>

#include "core/units.h"
#include "report_fixture.h"

namespace {

struct PresetCase {
  const char* key;
  const char* today;
  const char* from;
};

// Month-based presets keep the day of the month and let any overflow roll forward: 2025-03-31 one
// month back is 2025-02-31, which becomes 2025-03-03, but in the leap year 2024 it becomes
// 2024-03-02. Quarter and half land on the same 02-31, and year turns 2024-02-29 into 2023-03-01.
TEST(ReportPeriod, PresetsCountBackOnTheCalendarAndRollOver) {
  const PresetCase cases[] = {
      {"today", "2025-03-10", "2025-03-10"},
      {"yesterday", "2025-03-10", "2025-03-09"},
      {"yesterday", "2025-03-01", "2025-02-28"},
      {"week", "2025-03-10", "2025-03-03"},
      {"month", "2025-03-14", "2025-02-14"},
      {"month", "2025-03-31", "2025-03-03"},
      {"month", "2024-03-31", "2024-03-02"},
      {"month", "2025-01-15", "2024-12-15"},
      {"quarter", "2025-05-31", "2025-03-03"},
      {"half", "2025-08-31", "2025-03-03"},
      {"year", "2024-02-29", "2023-03-01"},
      {"range", "2025-03-31", "2025-03-03"},  // no preset: one month back
      {"bogus", "2025-03-14", "2025-02-14"},
  };
  for (const PresetCase& c : cases) {
    period p = salePeriod(c.key, c.today);
    EXPECT_EQ(p.From, c.from) << c.key << " on " << c.today;
    // To is expected to equal today for every key, unknown ones included.
    EXPECT_EQ(p.To, c.today) << c.key;
  }
}

// Builds a request whose target carries only the query and reads it with opPeriod against a fixed
// today of 2025-03-31. A default of month then gives 2025-03-03, and half gives 2024-10-01, where
// September 31 rolls over.
KeyedPeriod opOf(const std::string& query, const std::string& def) {
  httplib::Request raw;
  raw.target = "/reports?" + query;
  Req req(raw, Body{});
  return opPeriod(req, def, "2025-03-31");
}

// Works like opOf but calls periodOf, which takes no default key and returns only the dates.
period periodOfQuery(const std::string& query) {
  httplib::Request raw;
  raw.target = "/reports/movement?" + query;
  Req req(raw, Body{});
  return periodOf(req, "2025-03-31");
}

// With period=range, both dates must parse as real days after trimming the spaces that + decodes
// to; they then stay as typed even when reversed. Otherwise the default key and its dates win,
// while any other key is kept with one month back.
TEST(ReportPeriod, QueryGivesAPresetTwoDatesOrTheDefault) {
  struct Case {
    const char* query;
    const char* def;
    const char* key;
    const char* from;
    const char* to;
  } cases[] = {
      {"", "month", "month", "2025-03-03", "2025-03-31"},
      {"", "half", "half", "2024-10-01", "2025-03-31"},
      {"period=today", "month", "today", "2025-03-31", "2025-03-31"},
      {"period=range&from=2025-01-01&to=2025-01-31", "month", "range", "2025-01-01", "2025-01-31"},
      {"period=range&from=+2025-01-01+&to=2025-01-31", "month", "range", "2025-01-01", "2025-01-31"},
      {"period=range&from=2024-02-29&to=2024-03-01", "month", "range", "2024-02-29", "2024-03-01"},
      {"period=range&from=2025-02-01&to=2025-01-15", "half", "range", "2025-02-01", "2025-01-15"},
      // A date missing or mistyped gives the default preset, never an error.
      {"period=range&from=2025-01-01", "half", "half", "2024-10-01", "2025-03-31"},
      {"period=range&from=2025-02-30&to=2025-03-01", "month", "month", "2025-03-03", "2025-03-31"},
      {"period=range&from=abc&to=2025-03-01", "month", "month", "2025-03-03", "2025-03-31"},
      // A key outside the list is kept, with the dates of one month back.
      {"period=decade", "half", "decade", "2025-03-03", "2025-03-31"},
  };
  for (const Case& c : cases) {
    KeyedPeriod k = opOf(c.query, c.def);
    EXPECT_EQ(k.Key, c.key) << c.query;
    EXPECT_EQ(k.P.From, c.from) << c.query;
    EXPECT_EQ(k.P.To, c.to) << c.query;
  }
}

// The default start is one month before today, 2025-03-03; when a typed end lies before it, the
// start becomes one month before that end instead, so to=2025-02-10 gives 2025-01-10. The default
// end is today, raised to a typed start that lies after it.
TEST(ReportPeriod, FromAndToDefaultToTheMonthUpToToday) {
  struct Case {
    const char* query;
    const char* from;
    const char* to;
  } cases[] = {
      {"", "2025-03-03", "2025-03-31"},
      {"from=2025-01-01&to=2025-01-31", "2025-01-01", "2025-01-31"},
      {"from=2025-01-01", "2025-01-01", "2025-03-31"},
      // A default start never lies after a typed end: the month up to it.
      {"to=2025-02-10", "2025-01-10", "2025-02-10"},
      {"from=abc&to=2025-03-02", "2025-02-02", "2025-03-02"},
      {"from=2025-02-30&to=2024-03-31", "2024-03-02", "2024-03-31"},
      {"to=2025-03-03", "2025-03-03", "2025-03-03"},
      {"to=2025-04-30", "2025-03-03", "2025-04-30"},
      // A default end never lies before a typed start.
      {"from=2025-04-10", "2025-04-10", "2025-04-10"},
      {"from=2025-04-10&to=xyz", "2025-04-10", "2025-04-10"},
      // Two typed dates stay as typed, even the wrong way round.
      {"from=2025-02-10&to=2025-01-10", "2025-02-10", "2025-01-10"},
      {"from=31.01.2025&to=2025-13-01", "2025-03-03", "2025-03-31"},
      {"from='%20OR%201=1&to=", "2025-03-03", "2025-03-31"},
  };
  for (const Case& c : cases) {
    period p = periodOfQuery(c.query);
    EXPECT_EQ(p.From, c.from) << c.query;
    EXPECT_EQ(p.To, c.to) << c.query;
  }
}

// Every report against one sale of 15 May 2024: the period its page shows
// is the one its query used, and a mistyped date never turns it around.
class ReportPeriods : public report_test::ReportTest {};

TEST_F(ReportPeriods, EveryReportUsesTheDatesItShowsAndNeverEndsBeforeItStarts) {
  const int64_t cable = shop_.goods("Кабель", 0, 30000);
  posted("supply", "2024-04-01", {{cable, 1000, 10000, 30000}}, "card",
         shop_.person("org", "ООО Поставщик", "", "", 0));
  posted("sale", "2024-05-15", {{cable, 1000, 10000, 30000}});

  // The pages take their fallback periods from the real today, so those expected dates are worked
  // out at run time.
  const std::string t = today(), month = dateBack(t, 1), half = dateBack(t, 6),
                    week = dateBack(t, 0, 7);
  struct Case {
    std::string route, query, from, to;
    std::string key;  // the period field of the preset reports; "" on the others
    bool sale;        // whether the sale of 15 May is in the report
  };
  std::vector<Case> cases;
  // Movement and need take plain from/to as periodOf does. The start 2024-02-30 is invalid, so the
  // start becomes one month before the typed 2024-05-14, which leaves the 15 May sale out.
  for (const char* route : {"/reports/movement", "/reports/need"}) {
    const std::vector<Case> plain = {
        {route, "from=2024-05-01&to=2024-05-31", "2024-05-01", "2024-05-31", "", true},
        {route, "from=2024-05-31&to=2024-05-01", "2024-05-31", "2024-05-01", "", false},
        {route, "from=abc&to=2024-05-31", "2024-05-01", "2024-05-31", "", true},
        {route, "to=2024-05-20", "2024-04-20", "2024-05-20", "", true},
        {route, "from=2024-02-30&to=2024-05-14", "2024-04-14", "2024-05-14", "", false},
        {route, "from=2999-01-01&to=bad", "2999-01-01", "2999-01-01", "", false},
        {route, "from=abc&to=xyz", month, t, "", false},
        {route, "", month, t, "", false},
    };
    cases.insert(cases.end(), plain.begin(), plain.end());
  }
  for (const char* route : {"/reports", "/reports/rating", "/reports/minost", "/reports/cash"}) {
    // Rating falls back to half a year and the other preset reports to a month. A preset such as
    // week ignores any typed dates.
    const std::string def = std::string(route) == "/reports/rating" ? half : month;
    const std::string defKey = std::string(route) == "/reports/rating" ? "half" : "month";
    const std::vector<Case> preset = {
        {route, "period=range&from=2024-05-01&to=2024-05-31", "2024-05-01", "2024-05-31", "range",
         true},
        {route, "period=range&from=2024-05-31&to=2024-05-01", "2024-05-31", "2024-05-01", "range",
         false},
        {route, "period=range&from=2024-02-29&to=2024-05-15", "2024-02-29", "2024-05-15", "range",
         true},
        {route, "period=range&from=abc&to=2024-05-31", def, t, defKey, false},
        {route, "period=range&to=2024-05-31", def, t, defKey, false},
        {route, "period=week&from=2024-05-01&to=2024-05-31", week, t, "week", false},
    };
    cases.insert(cases.end(), preset.begin(), preset.end());
  }

  for (const Case& c : cases) {
    const std::string where = c.route + "?" + c.query;
    // Only the preset reports get run=1 appended; the plain reports take the query as is.
    std::string html = page(c.route + "?" + c.query + (c.key.empty() ? "" : "&run=1"));
    EXPECT_TRUE(report_test::contains(html, "name=\"from\" value=\"" + c.from + "\"")) << where;
    EXPECT_TRUE(report_test::contains(html, "name=\"to\" value=\"" + c.to + "\"")) << where;
    if (!c.key.empty()) {
      EXPECT_TRUE(report_test::contains(html, "id=\"srepPeriod\" value=\"" + c.key + "\""))
          << where;
    }
    // The minimum stock and cash reports list no sales.
    if (c.route == "/reports/minost" || c.route == "/reports/cash") continue;
    // The supply of 1 April lies outside every period that expects no sale, so the goods name
    // shows exactly when the 15 May sale is inside the period.
    EXPECT_EQ(report_test::contains(html, "Кабель"), c.sale) << where;
  }
}

}  // namespace
