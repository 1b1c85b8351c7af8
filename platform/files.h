// Who may open the program's folders and files.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

namespace platform {

// Leaves the folder to the user the program runs as (mode 0700): the
// counterpart of taking every other account's access away.
Status restrictToOwner(const std::string& folder);

// Every file and folder the process makes from now on is its user's alone
// (0600, 0700), whatever mask it was started with. Child processes inherit
// it.
void ownerOnlyFiles();

// What closing a tree to others did.
struct Closed {
  size_t changed = 0;   // files and folders whose mode lost its group and other bits
  size_t failed = 0;    // those whose mode could not be changed
  std::string failure;  // the first failure: the path and the cause
};
// Takes the group's and everyone else's rights away from `path` and, when it
// is a folder and `reach` is Tree, from everything in it, the folder first.
// Links are left as they are and never followed; a missing path changes
// nothing.
enum class Reach { Itself, Tree };
Closed closeToOthers(const std::string& path, Reach reach = Reach::Tree);

// The login name of the user the program runs as; empty when unknown.
std::string currentUserName();

}  // namespace platform
