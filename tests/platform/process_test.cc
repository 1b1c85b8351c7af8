/*
 * Runs real system programs through platform::runChild, startDetached and findProgram and checks
 * what comes back. For runChild that is trimmed output, the exit code, the first line of error
 * output (or a message of its own when there is none) and the stop at the time limit. The limit
 * tests also make sure a child's own children are stopped, by reading the grandchild's pid from a
 * file and watching its /proc entry. findProgram is checked against a PATH the test sets, which it
 * then restores.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness/harness.h"
#include "harness/process.h"

namespace {

using namespace std::chrono_literals;
using platform::ChildRun;
using platform::runChild;

TEST(RunChild, ReportsTheFirstErrorLineTheExitAndTheTimeLimit) {
  // Surrounding spaces and echo's newline are cut, so " hello " reads "hello".
  ChildRun ok = runChild({"echo", " hello "}, testing_zz::scaled(10s));
  EXPECT_TRUE(ok.error.ok()) << ok.error.error();
  EXPECT_EQ(ok.out, "hello");
  EXPECT_EQ(ok.exitCode, 0);

  // ls complains about both paths, but only the first error line is kept.
  ChildRun failed = runChild({"ls", "/no/such/dir/a", "/no/such/dir/b"}, testing_zz::scaled(10s));
  EXPECT_FALSE(failed.error.ok());
  EXPECT_NE(failed.exitCode, 0);
  EXPECT_NE(failed.error.error().find("/no/such/dir/a"), std::string::npos) << failed.error.error();
  EXPECT_EQ(failed.error.error().find("/no/such/dir/b"), std::string::npos);

  ChildRun quiet = runChild({"false"}, testing_zz::scaled(10s));
  // With no error output, the message falls back to the exit status.
  EXPECT_EQ(quiet.error.error(), "exit status 1");

  ChildRun missing = runChild({"no-such-program-zz"}, testing_zz::scaled(10s));
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.error.error().find("не запустить no-such-program-zz"), std::string::npos);

  auto start = std::chrono::steady_clock::now();
  // The 30-second sleep is stopped at 300 ms and reported as exit code 1 with a message.
  ChildRun slow = runChild({"sleep", "30"}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_zz::scaled(10s));
  EXPECT_EQ(slow.exitCode, 1);
  EXPECT_NE(slow.error.error().find("остановлен"), std::string::npos) << slow.error.error();
}

// The arguments reach the program as they are: nothing is a shell's.
TEST(RunChild, ArgumentsAreNeverReadByAShell) {
  // printf repeats "%s|" for each argument, so the output shows that each argument arrived whole
  // and unexpanded.
  ChildRun r = runChild({"printf", "%s|", "a b", "$(id)", "; rm -rf /", "`x`"}, testing_zz::scaled(10s));
  ASSERT_TRUE(r.error.ok()) << r.error.error();
  EXPECT_EQ(r.out, "a b|$(id)|; rm -rf /|`x`|");
  // Standard input is empty, so a program that reads it does not wait.
  ChildRun cat = runChild({"cat"}, testing_zz::scaled(10s));
  EXPECT_TRUE(cat.error.ok()) << cat.error.error();
  EXPECT_EQ(cat.out, "");
}

// Whether the process has ended (gone, or a zombie nobody reaped yet),
// waiting up to the time-out for it.
bool endsWithin(pid_t pid, std::chrono::milliseconds timeout) {
  // The state letter follows the last ')' and a space, because the command name in parentheses may
  // itself contain ')'. An empty or unreadable stat means the process is gone.
  return testing_zz::waitUntil(
      [&] {
        std::string stat = testing_zz::readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
      },
      timeout);
}

// A child that closes its outputs and goes on running is still stopped at
// the limit, and so is what it started.
TEST(RunChild, TheLimitHoldsForChildrenThatCloseTheirOutputs) {
  testing_zz::TempDir dir;
  std::string pidFile = dir.path() + "/grandchild";
  auto start = std::chrono::steady_clock::now();
  // The shell sends its outputs away at once, so the end of output cannot end the wait. It also
  // writes its background sleep's pid for the check below.
  ChildRun r = runChild({"sh", "-c", "exec >/dev/null 2>&1; sleep 30 & echo $! > '" + pidFile + "'; sleep 30"},
                        3s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_zz::scaled(10s));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.error.error().find("остановлен"), std::string::npos) << r.error.error();
  pid_t grandchild = static_cast<pid_t>(std::atoi(testing_zz::readFile(pidFile).c_str()));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(endsWithin(grandchild, 10s)) << "the grandchild outlived the limit";
}

TEST(StartDetached, StartsWithoutWaitingAndReportsWhatCannotStart) {
  testing_zz::TempDir dir;
  std::string mark = dir.path() + "/started";
  ASSERT_TRUE(platform::startDetached({"touch", mark}).ok());
  EXPECT_TRUE(testing_zz::waitUntil([&] { return std::filesystem::exists(mark); }, 10s))
      << "the detached program never ran";
  Status missing = platform::startDetached({"no-such-program-zz"});
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("no-such-program-zz"), std::string::npos);
}

TEST(FindProgram, FindsWhatAChildWouldRun) {
  testing_zz::TempDir dir;
  const std::string tool = dir.path() + "/zz-tool";
  const std::string plain = dir.path() + "/zz-plain";
  { std::ofstream(tool) << "#!/bin/sh\n"; }
  { std::ofstream(plain) << "text\n"; }
  // Only the tool gets execute permission; the plain file is created without it.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const char* was = std::getenv("PATH");
  const std::string saved = was ? was : "";
  ::setenv("PATH", ("/no/such/dir::" + dir.path() + ":/bin").c_str(), 1);
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"zz-tool", tool},  // the empty and the missing folder are passed over
      {"zz-plain", ""},   // not executable
      {"no-such-program-zz", ""},
      {tool, tool},  // a path is taken as it is
      {plain, ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::findProgram(c.name), c.want) << c.name;
  // PATH is put back, or removed if it was unset, so later tests see the environment as before.
  if (was) {
    ::setenv("PATH", saved.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

}  // namespace
