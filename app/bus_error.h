// The database file changed behind the program's back. Readers map
// point.db into memory; when the file is cut or replaced while the program
// runs (a copy written over it, a truncation) or the disk fails, touching
// the lost part of the mapping raises SIGBUS, which would end the process
// without a word. This handler writes one line naming the file and the
// likely cause to the log and standard error, and ends the process with its
// own status.
#pragma once

#include <string>

// The exit status after the database file was lost under the mapping.
constexpr int kBusErrorStatus = 3;

// Installs the handler for the data folder's point.db and log. Call once,
// before the database is opened; everything it needs is formatted here,
// the handler itself only writes and exits.
void reportBusErrors(const std::string& dataDir);
