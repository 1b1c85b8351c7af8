/*
 * Tests the date helpers: ruDate turns a valid ISO date, with or without a time and surrounding
 * spaces, into day.month.year and returns any other text as given; today yields a local ISO date;
 * localTime writes a moment by its format.
 */
#include "core/dates.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

TEST(Dates, RuDateTurnsIsoDatesAround) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // Leap days hold only in leap years: 2024 and 2000 pass, 2023 and 1900 do not. Out-of-range or
  // unpadded fields come back unchanged.
  const Case cases[] = {
      {"2024-03-05 10:11:12", "05.03.2024"},
      {"2024-03-05", "05.03.2024"},
      {"  2024-03-05  ", "05.03.2024"},
      {"05.03.2024", "05.03.2024"},
      {"", ""},
      {"2024-13-01", "2024-13-01"},
      {"2024-00-10", "2024-00-10"},
      {"2024-03-00", "2024-03-00"},
      {"2024-04-31", "2024-04-31"},
      {"2024-02-29", "29.02.2024"},
      {"2023-02-29", "2023-02-29"},
      {"1900-02-29", "1900-02-29"},
      {"2000-02-29", "29.02.2000"},
      {"2024-3-05", "2024-3-05"},
      {" 2024-3-5 ", " 2024-3-5 "},  // invalid input comes back untrimmed
      {"abcd-ef-gh", "abcd-ef-gh"},
  };
  for (const Case& c : cases) EXPECT_EQ(ruDate(c.text), c.shown) << "'" << c.text << "'";
}

TEST(Dates, TodayIsALocalIsoDate) {
  std::string t = today();
  ASSERT_EQ(t.size(), 10u);
  // ruDate reshapes only a valid ISO date, so a changed result shows today's format.
  EXPECT_NE(ruDate(t), t) << t;
}


TEST(Dates, LocalTimeWritesTheMomentByItsFormat) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  // With -1, mktime decides daylight saving itself, so the moment stays 09:05:07 local time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  EXPECT_EQ(localTime("%Y-%m-%d %H:%M:%S", t), "2024-03-05 09:05:07");
  EXPECT_EQ(localTime("%d.%m.%Y %H:%M", t), "05.03.2024 09:05");
  EXPECT_EQ(localTime("%Y%m%d-%H%M%S", t), "20240305-090507");
  EXPECT_EQ(localTime("%Y-%m-%d").size(), 10u);  // now by default
  EXPECT_EQ(localTime(""), "");
}

}  // namespace
