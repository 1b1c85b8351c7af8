// The parts of reaching a legacy database that take their surroundings as
// parameters, so tests run them on temporary trees, folders and programs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "import/firebird.h"

// A folder searched for database files; files are found in it and in
// folders up to depth - 1 levels below.
struct FdbRoot {
  std::string dir;
  int depth = 0;
};

// The deep roots, then every folder directly in a parent whose name
// contains "klavor" (any case) searched to depth 3; newest first.
std::vector<FdbFile> findFdbFiles(const std::vector<FdbRoot>& deep,
                                  const std::vector<std::string>& parents);

// A host that can stand in a Firebird connection string: no "/", "@",
// blanks or control characters.
bool firebirdHostValid(std::string_view host);

// A private copy of a legacy file: a new folder (0700) made under `tmpRoot`
// with the copy "klavor.fdb" (0600) in it. `cleanup` removes that folder and
// nothing else.
struct PrivateCopy {
  std::string dir;
  std::string path;
  std::function<void()> cleanup;
};
Result<PrivateCopy> makePrivateCopy(const std::string& source, const std::string& tmpRoot);

// openLegacy with the folder of the private copies given.
Result<LegacyConn> openLegacyIn(std::string_view host, std::string_view path,
                                std::string_view user, std::string_view password, ImportLog& log,
                                const std::string& tmpRoot);

// The dialog run by `program` (zenity's arguments); empty without a display.
std::string pickFdbFileWith(const std::string& program, const std::string& startDir,
                            bool hasDisplay);
