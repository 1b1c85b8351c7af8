// Legacy shop databases for tests, made at test time by isql-fb (the engine
// opens the new file in-process, no server needed) from an SQL script: the
// script holds the tables and rows; the helper adds the creation of the
// database in charset WIN1251 and a final COMMIT.
#pragma once

#include <string>

#include "core/result.h"

namespace testing_zz {

// The script's bytes in Windows-1251, as a committed fixture script is
// stored. Creates "<dir>/legacy.fdb" (which must not exist yet) and answers
// its path, or isql-fb's output as the error.
Result<std::string> buildLegacyDB(const std::string& sqlScript, const std::string& dir);
// The same for a script written in UTF-8 (inline in a test's source).
Result<std::string> buildLegacyDBFromUtf8(const std::string& sqlScript, const std::string& dir);
// The same for a Windows-1251 script file.
Result<std::string> buildLegacyDBFromFile(const std::string& scriptPath, const std::string& dir);

// The account the fixture databases are created with.
inline constexpr const char* kLegacyUser = "SYSDBA";
inline constexpr const char* kLegacyPassword = "masterkey";

}  // namespace testing_zz
