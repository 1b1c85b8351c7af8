// A disk that fails on demand, for tests: a SQLite VFS over the system's
// own that passes everything through, except that while a fault is set every
// write of a database file, its journal or its WAL fails with that result
// code (SQLITE_FULL as a full disk, SQLITE_IOERR_WRITE as a failing one).
//
//   FaultyDisk disk;             // before the database is opened: the
//   TestServer srv;              // default VFS from now on
//   disk.fail(SQLITE_FULL);      // … the next commit fails …
//   disk.heal();
//
// One at a time per process; the VFS it registers stays registered, passing
// everything through once the object is gone.
#pragma once

#include <atomic>

namespace testing_zz {

class FaultyDisk {
 public:
  FaultyDisk();
  ~FaultyDisk();
  FaultyDisk(const FaultyDisk&) = delete;
  FaultyDisk& operator=(const FaultyDisk&) = delete;

  // Writes fail with `code` from now on (0: they pass again).
  void fail(int code);
  void heal() { fail(0); }
  // Writes that failed so far.
  int failures() const;
};

}  // namespace testing_zz
