// Reaching a legacy shop database: a Firebird server found by a probe or the
// engine of this machine opening a private copy of a file, the database
// files found on the computer, the file dialog, and the opening of the
// database with its checks and messages.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "import/legacy.h"
#include "import/log.h"

// One legacy database file found on the computer.
struct FdbFile {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  std::time_t Mod = 0;
  // "5,5 МБ", "50 МБ".
  std::string SizeMB() const;
};

// "127.0.0.1:3050" for an empty address; ":3050" added when it has no port.
std::string firebirdAddress(std::string_view address);
// Whether a TCP connection to the address opens within 700 ms.
bool firebirdUp(std::string_view address);
// The legacy database files of this computer, newest first.
std::vector<FdbFile> findKlavorDBs();
// The password of the Firebird administrator account that the import form
// offers and the private engine uses.
std::string firebirdDefaultPassword();
// The open-file dialog of the desktop, started in `startDir`; the chosen
// path, or empty when cancelled or when no dialog can be shown.
std::string pickFdbFile(const std::string& startDir);
// A text of the legacy database or its server made valid UTF-8, trimmed.
std::string fbText(std::string_view text);

// An open legacy database for one import run. Destroying it closes the
// connection and then removes whatever private copy it worked on.
struct LegacyConn {
  std::unique_ptr<LegacyDB> db;
  std::string path;     // the database path actually opened
  std::string address;  // the server's address, or where the private engine stands
  std::function<void()> cleanup;  // run once, after db is closed
  LegacyConn() = default;
  LegacyConn(LegacyConn&& o) noexcept;  // takes the clean-up along
  LegacyConn& operator=(LegacyConn&&) = delete;
  ~LegacyConn();
};

// Opens the legacy database from the import form's host, path, user and
// password: the server at the address when one answers, else a private copy
// of the file in the data folder's "tmp". The log gets the lines of the
// opening; the error ends the import before anything is written.
Result<LegacyConn> openLegacy(std::string_view host, std::string_view path, std::string_view user,
                              std::string_view password, ImportLog& log,
                              const std::string& dataDir);
