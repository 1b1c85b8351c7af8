// Legacy times and dates as the import stamps documents, payments and shifts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "import/klavor_internal.h"

namespace {

struct TimeCase {
  std::string date, time, want;
};

TEST(KlavorTime, ClockKeepsHoursMinutesSecondsOrGivesNoon) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"14:05:33.1230", "14:05:33"}, {"14:05:33", "14:05:33"}, {" 08:00:00.0000 ", "08:00:00"},
      {"9:05", "12:00:00"},          {"", "12:00:00"},          {".5", "12:00:00"},
      {"9:05:33", "12:00:00"},       {"23:59:59.9999", "23:59:59"},
  };
  for (const auto& [time, want] : cases) EXPECT_EQ(klavorClock(time), want) << time;
}

TEST(KlavorTime, LocalStampAndCashStamp) {
  for (const TimeCase& c : std::vector<TimeCase>{{"2023-04-05", "01:30:00.0000", "2023-04-05 01:30:00"},
                                         {"2023-04-05", "", "2023-04-05 12:00:00"}})
    EXPECT_EQ(klavorStamp(c.date, c.time), c.want) << c.time;
  for (const TimeCase& c : std::vector<TimeCase>{{"2023-04-05", "10:00:00.0000", "2023-04-05 10:00:00"},
                                         {"2023-04-05", " 9:05 ", "2023-04-05 9:05"},
                                         {"2023-04-05", "", "2023-04-05 "}})
    EXPECT_EQ(klavorCashStamp(c.date, c.time), c.want) << c.time;
}

// The computer's zone for the length of one test, restored after it.
class InZone {
 public:
  explicit InZone(const char* tz) {
    if (const char* was = std::getenv("TZ")) was_ = was;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~InZone() {
    if (was_)
      setenv("TZ", was_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> was_;
};

TEST(KlavorTime, UTCStampReadsTheLegacyTimeInTheLocalZone) {
  struct ZoneCase {
    const char* zone;
    TimeCase c;
  };
  const std::vector<ZoneCase> cases = {
      // Three hours ahead of UTC: the night before in UTC.
      {"<+03>-3", {"2023-04-05", "01:30:00", "2023-04-04 22:30:00"}},
      {"<+03>-3", {"2024-01-01", "02:59:59.5", "2023-12-31 23:59:59"}},
      {"<+03>-3", {"2024-03-01", "", "2024-03-01 09:00:00"}},
      {"UTC0", {"2023-04-05", "01:30:00", "2023-04-05 01:30:00"}},
      // Five hours behind: the same evening becomes the next morning.
      {"<-05>5", {"2023-12-31", "22:00:00", "2024-01-01 03:00:00"}},
      // What cannot be read as a date stays as the local stamp.
      {"<+03>-3", {"", "10:00:00", " 10:00:00"}},
      {"<+03>-3", {"05.04.2023", "10:00:00", "05.04.2023 10:00:00"}},
  };
  for (const ZoneCase& z : cases) {
    InZone zone(z.zone);
    EXPECT_EQ(klavorStampUTC(z.c.date, z.c.time), z.c.want) << z.zone << " " << z.c.date << " "
                                                             << z.c.time;
  }
}

TEST(KlavorTime, SettlementCodes) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "cash"}, {1, "card"}, {2, "transfer"}, {3, "credit"}, {4, "debt"}, {5, ""}, {-1, ""}};
  for (const auto& [code, want] : cases) EXPECT_EQ(klavorSettlement(code), want) << code;
}

}  // namespace
