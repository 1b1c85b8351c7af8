// The Firebird client behind LegacyDB: one attachment with connection
// charset WIN1251 and one read-only snapshot transaction for all its
// queries, so every step of a run sees the same state of the legacy data.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "import/legacy.h"

struct FirebirdTarget {
  // "host/port:path" for a server, a plain file path for the engine of this
  // process.
  std::string database;
  std::string user;
  std::string password;  // only ever put into the attach parameters
  // Open the file with the engine inside this process, never through a
  // server, even one on this computer.
  bool inProcess = false;
};

Result<std::unique_ptr<LegacyDB>> attachFirebird(const FirebirdTarget& target);

// The engine library that opens files inside this process, where the
// client library of this program looks for it.
std::string inProcessEngine();

// Windows-1251 bytes as UTF-8; `ok` tells whether every byte had a letter
// (those without one become "?").
std::string win1251ToUtf8(std::string_view text, bool* ok = nullptr);
bool validUtf8(std::string_view text);
