// Copies of the database: daily, on demand, before an update or a
// denomination.
//
// The copies on disk are the only state: a daily copy is "point-" + the
// local date + ".db" in the folder "backups" of the data folder, at most one
// a day; on a day a copy is made, the ".db" files past the 14 newest whose
// names begin "point-" are deleted. A file under a copy's name is whole: a
// copy is written as a part file beside it ("….db.part-XXXXXX", 0600),
// checked by the engine, synced and only then renamed into place.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/loop.h"

// A stored copy as the settings page lists it.
struct backupFile {
  std::string Name;
  std::string Size;  // "12.3 МБ"
  std::string Time;  // local modification time, "YYYY-MM-DD HH:MM:SS"
  std::timespec mtime{};
};
TPL_FIELDS(backupFile, Name, Size, Time)

// The folder "backups" of the data folder.
std::string backupDir(App& app);
std::string backupDirOf(const std::string& dataDir);

// Writes a consistent copy of the database to `path` (a file already there is
// replaced, once the new copy is whole). Runs on the one connection, so it
// waits for a running transaction and cannot be called from inside one.
Status backupTo(App& app, const std::string& path);

// The same copy for a caller that holds the writer in `tx` and has written
// nothing through it yet: read on a connection of its own, it is the last
// commit, and no write of this or another process can fall between the copy
// and the caller's own statements. Fails when `path` exists.
Status backupHeld(App& app, db::Tx& tx, const std::string& path);

// The ".db" files of the backups folder, newest first; empty without the folder.
std::vector<backupFile> backupList(App& app);

// Makes today's copy unless a whole one exists, then prunes; failures are
// logged.
void dailyBackup(App& app);

// Removes the part files that a copy cut short by a crash left in the
// backups folder. For the start, while no other process uses the folder.
void removeCopyLeftovers(const std::string& dataDir);

// The background loop of the main program: a daily check at once, then one
// every `period` counted from the start. Destroying the loop stops it (and
// waits for a copy in progress).
class BackupLoop : public BackgroundLoop {
 public:
  explicit BackupLoop(App& app, std::chrono::milliseconds period = std::chrono::hours(1));
};

// Starts the loop; the start-up keeps it for the life of the process.
std::unique_ptr<BackupLoop> backupLoop(App& app);

// GET /backup/now: a fresh copy as a download, made in the data folder's
// "tmp" and gone from there before it is sent.
void backupNow(App& app, Req& req, Res& res);
// GET /backup/{name}: a stored copy as a download (an escaped "/" or "\"
// in the name cuts it to its last element).
void backupGet(App& app, Req& req, Res& res);
