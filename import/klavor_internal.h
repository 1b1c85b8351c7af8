// The steps of the legacy import, shared by its files and its tests. Every
// step reads the legacy database through `legacy` and writes through the
// run's one transaction `tx`; none commits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/db.h"
#include "core/result.h"
#include "import/klavor.h"
#include "import/legacy.h"
#include "import/log.h"

// Legacy key → id of this system, kept for one run.
using KlavorMap = std::map<int64_t, int64_t>;

struct KlavorRun {
  int64_t tenantID = 0;
  int64_t userID = 0;  // the importing user
  std::string path;    // the legacy database actually opened, for the audit row
  KlavorSwitches sw;
};

// Every step the switches ask for, in order, and the audit row; the caller
// commits.
Status runKlavor(App& app, db::Tx& tx, LegacyDB& legacy, const KlavorRun& run, ImportLog& log);

// The whole run on an open legacy database: one transaction, committed at
// the very end, rolled back on the first error.
Status importKlavorFrom(App& app, LegacyDB& legacy, const KlavorRun& run, ImportLog& log);

// Legacy users with their rights as private roles; fills `users` (legacy
// key → users.id) for every user with a login.
Status importKlavorUsers(LegacyDB& legacy, db::Execer& tx, int64_t tenantID, int64_t pointID,
                         KlavorMap& users, ImportLog& log);

// Legacy cash shifts with their cash deposits and withdrawals, and the
// document payments linked to them.
Status importKlavorCash(App& app, LegacyDB& legacy, db::Execer& tx, int64_t tenantID,
                        int64_t userID, const KlavorMap& users, ImportLog& log);

// Corrects documents brought by earlier imports and marks legacy services.
Status repairKlavor(LegacyDB& legacy, db::Execer& tx, int64_t tenantID, ImportLog& log);

// Reads every row of `sql`; a failure of the legacy database becomes
// "<table>: <its text>".
Status klavorRead(LegacyDB& legacy, const char* sql, std::string_view table,
                  const std::function<void(const LegacyRow&)>& row);

// The settlement of a legacy code: 0 cash, 1 card, 2 transfer, 3 credit,
// 4 debt; "" for any other.
std::string klavorSettlement(int64_t code);

// Legacy time of day as "HH:MM:SS": "14:05:33.1230" → "14:05:33"; a short
// or empty text gives "12:00:00".
std::string klavorClock(std::string_view time);
// "YYYY-MM-DD HH:MM:SS" in the legacy program's local time.
std::string klavorStamp(std::string_view date, std::string_view time);
// The same moment in UTC, read in this computer's time zone; klavorStamp
// unchanged when it cannot be read.
std::string klavorStampUTC(std::string_view date, std::string_view time);
// The stamp of a legacy cash payment: the date, a blank and the time as
// the legacy server wrote it, at most 19 characters.
std::string klavorCashStamp(std::string_view date, std::string_view time);

// Trimmed text of a legacy column (CHAR columns come padded).
std::string klavorText(const LegacyValue& v);
