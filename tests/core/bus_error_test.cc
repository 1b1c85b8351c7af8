// The database file cut while the program reads it through its mapping: the
// process ends with one line in its log and a status of its own, instead of
// vanishing without a word.
#include "app/bus_error.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "core/db.h"
#include "harness/harness.h"
#include "harness/process.h"

namespace {

using testing_zz::TempDir;

// The child: fills the file, reads it once through a reader (which maps
// it), cuts it behind the engine's back, and reads again.
[[noreturn]] void readWhileCut(const std::string& dataDir) {
  reportBusErrors(dataDir);
  const std::string file = dataDir + "/point.db";
  auto db = db::DB::open(file);
  if (!db) std::_Exit(10);
  auto& d = **db;
  if (!d.exec("CREATE TABLE t(x TEXT)")) std::_Exit(11);
  // A megabyte in the main file itself, not in the WAL.
  if (!d.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
              "INSERT INTO t SELECT printf('%.500c', 'x') FROM n"))
    std::_Exit(12);
  if (!d.exec("PRAGMA wal_checkpoint(TRUNCATE)")) std::_Exit(13);
  auto before = d.scalar("SELECT sum(length(x)) FROM t");
  if (!before || *before != 1000000) std::_Exit(14);
  if (::truncate(file.c_str(), 8192) != 0) std::_Exit(15);
  auto after = d.scalar("SELECT sum(length(x)) FROM t");
  std::fprintf(stderr, "read on after the cut: %s\n", after ? "a sum" : after.error().c_str());
  std::_Exit(0);
}

TEST(DatabaseCutUnderTheMapping, EndsWithALogLineNamingTheFileAndItsOwnStatus) {
  // The child is forked from this one-threaded test program, so it shares
  // the data folder's path with the check below.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  EXPECT_EXIT(readWhileCut(dir.path()), ::testing::ExitedWithCode(kBusErrorStatus),
              "point.db: чтение базы прервано \\(SIGBUS\\)");
  const std::string log = testing_zz::readFile(dir.path() + "/zazaviruvuz.log");
  const std::string want =
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + RE2::QuoteMeta(dir.path()) +
      "/point\\.db: чтение базы прервано \\(SIGBUS\\) — файл изменён или обрезан вне программы "
      "\\(например, копия записана поверх него\\) или отказал диск; программа завершается\n";
  EXPECT_TRUE(RE2::FullMatch(log, want)) << log;
}

// The program and the administration tool both map the file, and both
// answer the signal with the line and the status.
TEST(DatabaseCutUnderTheMapping, TheProgramAndTheToolBothReportIt) {
  using namespace std::chrono_literals;
  const std::vector<std::string> noBrowser = {"PATH=/nonexistent", "DISPLAY=", "WAYLAND_DISPLAY="};
  for (bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "the administration tool" : "the program");
    TempDir dir;
    std::vector<std::string> args = {"-nobrowser", "-data", dir.path(), "-addr",
                                     "127.0.0.1:" + std::to_string(testing_zz::freePort())};
    if (admin) args.push_back("-admin");
    testing_zz::Child c(ZZ_BINARY, args, noBrowser);
    const std::string log = dir.path() + "/zazaviruvuz.log";
    ASSERT_TRUE(testing_zz::waitForText(log, "(данные: ")) << testing_zz::readFile(log);
    c.signal(SIGBUS);
    EXPECT_EQ(c.wait(30s), kBusErrorStatus);
    EXPECT_NE(testing_zz::readFile(log).find(dir.path() + "/point.db: чтение базы прервано (SIGBUS)"),
              std::string::npos)
        << testing_zz::readFile(log);
  }
}

}  // namespace
