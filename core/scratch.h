// The data folder's own temporary folder "tmp": copies of the database on
// their way to a download and the private copies of legacy databases. It
// holds the whole shop's data and passports, so it is the program's user's
// alone (0700, files 0600), and what a killed run left in it is removed.
//
// Every process on the data folder (the main program, the administration
// tool) holds a shared lock on the folder for its life. The main program
// empties it at start only while it holds the lock alone, so a start never
// removes the files of another process still using the same folder.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"

// "<data>/tmp".
std::string scratchDir(const std::string& dataDir);

// Makes the folder when it is missing (0700) and gives its path.
Result<std::string> makeScratch(const std::string& dataDir);

// This process's hold on the folder, released with the object.
class ScratchClaim {
 public:
  ScratchClaim() = default;
  ScratchClaim(ScratchClaim&& o) noexcept : fd_(o.fd_), cleared_(o.cleared_) { o.fd_ = -1; }
  ScratchClaim& operator=(ScratchClaim&& o) noexcept;
  ~ScratchClaim();

  // Takes the shared hold. With `whenAlone`, it first tries for the folder
  // alone: then the folder is emptied and `whenAlone` runs (other leftovers
  // of killed runs), both before any other process can take a hold.
  static Result<ScratchClaim> take(const std::string& dataDir,
                                   const std::function<void()>& whenAlone = {});
  // Whether the folder was emptied by this claim.
  bool cleared() const { return cleared_; }

 private:
  int fd_ = -1;
  bool cleared_ = false;
};
