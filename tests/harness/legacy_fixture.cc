#include "harness/legacy_fixture.h"

#include <iconv.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "harness/process.h"

namespace testing_zz {

namespace {

Result<std::string> toWin1251(const std::string& utf8) {
  iconv_t cd = iconv_open("CP1251", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Error::internal("iconv: нет CP1251");
  std::string out(utf8.size(), '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* op = out.data();
  size_t outLeft = out.size();
  size_t rc = iconv(cd, &in, &inLeft, &op, &outLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1))
    return Error::invalid("скрипт не переводится в Windows-1251 у байта " +
                          std::to_string(utf8.size() - inLeft));
  out.resize(out.size() - outLeft);
  return out;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

}  // namespace

Result<std::string> buildLegacyDB(const std::string& sqlScript, const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string db = (fs::path(dir) / "legacy.fdb").string();
  std::string script = (fs::path(dir) / "legacy.sql").string();
  std::string output = (fs::path(dir) / "legacy.out").string();
  if (fs::exists(db)) return Error::conflict("база уже есть: " + db);
  {
    std::ofstream f(script, std::ios::binary | std::ios::trunc);
    f << "SET SQL DIALECT 3;\nSET NAMES WIN1251;\n"
      << "CREATE DATABASE " << quoted(db) << " USER " << quoted(kLegacyUser) << " PASSWORD "
      << quoted(kLegacyPassword) << " DEFAULT CHARACTER SET WIN1251;\n"
      << sqlScript << "\nCOMMIT;\n";
    if (!f) return Error::internal("не записать " + script);
  }
  try {
    Child isql("/usr/bin/isql-fb", {"-q", "-b", "-m", "-o", output, "-i", script});
    auto rc = isql.wait(std::chrono::seconds(120));
    if (!rc) return Error::internal("isql-fb не закончил за две минуты");
    if (*rc != 0)
      return Error::internal("isql-fb (" + std::to_string(*rc) + "): " + readFile(output) +
                             isql.stderrText());
  } catch (const std::exception& e) {
    return Error::internal(std::string("isql-fb: ") + e.what());
  }
  if (!fs::exists(db)) return Error::internal("isql-fb не создал " + db + ": " + readFile(output));
  return db;
}

Result<std::string> buildLegacyDBFromUtf8(const std::string& sqlScript, const std::string& dir) {
  std::string script = TRY(toWin1251(sqlScript));
  return buildLegacyDB(script, dir);
}

Result<std::string> buildLegacyDBFromFile(const std::string& scriptPath, const std::string& dir) {
  if (!std::filesystem::is_regular_file(scriptPath))
    return Error::notFound("нет скрипта " + scriptPath);
  return buildLegacyDB(readFile(scriptPath), dir);
}

}  // namespace testing_zz
