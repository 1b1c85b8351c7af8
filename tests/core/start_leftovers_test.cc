// What a killed run left in the data folder (copies on their way to a
// download, private copies of legacy databases, parts of stored copies) is
// removed when the main program starts, and only while no other process
// (the administration tool, another copy of the program) uses the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/program.h"
#include "harness/harness.h"
#include "harness/process.h"

namespace {

namespace fs = std::filesystem;
using testing_zz::TempDir;

int folderModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

void writeLeftover(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

const std::set<std::string> kLeftBehind = {
    "tmp/zazaviruvuz-1741940000000000000.db",
    "tmp/import-Ab12Cd/klavor.fdb",
    "backups/point-2025-03-14.db.part-Xy34Zw",
};
// Never removed.
const std::set<std::string> kNeverRemoved = {"backups/point-2025-03-13.db", "backups/notes.txt"};

std::set<std::string> leftoversIn(const std::string& data) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), data).string();
    if (rel.starts_with("tmp/") || rel.starts_with("backups/")) out.insert(rel);
  }
  return out;
}

std::unique_ptr<Program> startOn(const std::string& data, Mode mode) {
  auto p = Program::open(data, mode);
  EXPECT_TRUE(p) << p.error();
  return p ? std::move(*p) : nullptr;
}

TEST(StartLeftovers, TheMainProgramClearsThemOnlyWhenNoOtherProcessHoldsTheFolder) {
  struct Case {
    std::string what;
    std::optional<Mode> running;  // another process on the same folder
    Mode starting;
    bool cleared;
  };
  const Case cases[] = {
      {"the main program alone", std::nullopt, Mode::Main, true},
      {"the main program beside the administration tool", Mode::Admin, Mode::Main, false},
      {"a second main program on the same folder", Mode::Main, Mode::Main, false},
      {"the administration tool alone", std::nullopt, Mode::Admin, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    std::unique_ptr<Program> running;
    if (c.running) running = startOn(data.path(), *c.running);
    for (const auto& f : kLeftBehind) writeLeftover(data.path() + "/" + f, "data");
    for (const auto& f : kNeverRemoved) writeLeftover(data.path() + "/" + f, "data");
    // A folder left open to others by an earlier version.
    ::chmod((data.path() + "/tmp").c_str(), 0755);

    std::unique_ptr<Program> started = startOn(data.path(), c.starting);
    std::set<std::string> want = kNeverRemoved;
    if (!c.cleared) want.insert(kLeftBehind.begin(), kLeftBehind.end());
    EXPECT_EQ(leftoversIn(data.path()), want);
    EXPECT_EQ(folderModeOf(data.path() + "/tmp"), 0700);
    if (!c.running) continue;

    // Once the folder is free again, the next start of the main program clears it.
    started.reset();
    running.reset();
    started = startOn(data.path(), Mode::Main);
    EXPECT_EQ(leftoversIn(data.path()), kNeverRemoved);
  }
}

}  // namespace
