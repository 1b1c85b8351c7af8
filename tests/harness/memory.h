// What a process holds, as /proc shows it: for tests that run the real
// executable as a child, whose memory is its own alone.
#pragma once

#include <sys/types.h>

namespace testing_zz {

// The resident memory (VmRSS) in kB; -1 when it cannot be read.
long residentKB(pid_t pid);
// Its anonymous part (RssAnon): the process's own memory, without the
// files it maps (the database, counted once more for each reader that
// maps it); -1 when it cannot be read.
long ownKB(pid_t pid);
// The number of threads; -1 when it cannot be read.
int threadCount(pid_t pid);
// Whether this is the sanitizer build: its allocator, not glibc's, decides
// what freed memory stays resident (quarantine, shadow).
bool sanitizedBuild();

}  // namespace testing_zz
