// Who may open the program's folders.
#pragma once

#include <string>

#include "core/result.h"

namespace platform {

// Leaves the folder to the user the program runs as (mode 0700): the
// counterpart of taking every other account's access away.
Status restrictToOwner(const std::string& folder);

// The login name of the user the program runs as; empty when unknown.
std::string currentUserName();

}  // namespace platform
