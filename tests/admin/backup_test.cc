/*
 * Tests the shop's database backups and the stop route, with each test run against a fresh
 * TestServer. The daily copy is checked for its contents and mode, for being made once a day, for
 * being redone when damaged, and for pruning. The list, the background loop, fresh and stored
 * downloads, the rights each route needs, and the process's final exit are tested too. The fixture
 * seeds one goods row and signs in a user holding the settings right and one who lacks it.
 * FilesNoLargerThan imitates a full disk, and contentsOf opens a copy, checks its integrity and
 * reads its tables and goods back.
 */
#include "admin/backup.h"
#include "admin/shutdown.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/tpl/value.h"
#include "core/units.h"
#include "harness/harness.h"
#include "harness/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::readFile;

// Opens in binary mode and truncates, so the file holds exactly `data`; a stream that fails to
// open writes nothing and reports nothing.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Sets a file's modification time `hours` back from now.
void age(const std::string& path, int hours) {
  // Moves the time back on the file clock rather than waiting, e.g. age(p, 48) makes p two days
  // old; pruning and list order in the tests below depend on these ages.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
}

// Only the permission bits are kept, so a copy made owner-only reads back as 0600.
int modeOf(const std::string& path) {
  // If stat fails the zeroed struct stays as it is, and the result is 0.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// While it lives, every file this process writes stops at `bytes`, as on a
// full disk (writes past it fail instead of raising SIGXFSZ).
class FilesNoLargerThan {
 public:
  // SIGXFSZ is ignored before the limit shrinks, so a write past it fails with an error instead of
  // killing the test process. Only the soft limit changes; the hard limit is copied unchanged from
  // old_.
  explicit FilesNoLargerThan(rlim_t bytes) {
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The old limit comes back before the old handler, so no file is still capped once SIGXFSZ can
  // be delivered again.
  ~FilesNoLargerThan() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }

 private:
  rlimit old_{};
  void (*oldSignal_)(int) = nullptr;
};

// Gives file names only, not paths. The error_code form turns a missing folder into an empty set
// instead of an exception, which is what lets tests assert that nothing was left behind.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The tables of a database file and the names of its goods.
struct Contents {
  std::vector<std::string> tables;
  std::vector<std::string> goods;
};
// Opens the file as a database and expects the integrity check to yield exactly one 'ok' row.
// Tables are sorted by name and goods by id, so whole vectors can be compared. If the open fails,
// the failure is recorded and empty Contents come back, so later comparisons fail rather than
// crash.
Contents contentsOf(const std::string& path) {
  Contents c;
  auto db = db::DB::open(path);
  EXPECT_TRUE(db) << db.error();
  if (!db) return c;
  auto check = (*db)->scalar("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'");
  EXPECT_TRUE(check && *check == 1) << path;
  for (auto& r : *(*db)->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    c.tables.push_back(r.s(0));
  // Ordering by id gives the goods in insertion order, e.g. the seeded phone first, then any row a
  // test adds.
  for (auto& r : *(*db)->query("SELECT name FROM goods ORDER BY id")) c.goods.push_back(r.s(0));
  (*db)->close();
  return c;
}

// Members are built in declaration order, so srv_ exists before both clients and before tmp_ is
// derived from its data folder.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts with exactly this one goods row; counts checked later build on it.
    exec("INSERT INTO goods(uuid, tenant_id, name, qty) VALUES ('g-1', 1, 'Телефон Nokia 3310', 1000)");
    boss_.signInAs(srv_.addUser("boss", "settings"));
    // The clerk holds other rights but not "settings", which the backup and stop routes require.
    clerk_.signInAs(srv_.addUser("clerk", "sale,reports"));
  }

  // An ASSERT inside a helper returns only from the helper, so a failed statement marks the test
  // failed but the caller keeps running.
  void exec(const std::string& sql, db::Args args = {}) {
    auto r = srv_.db().exec(sql, std::move(args));
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // Taken from the app each time instead of hardcoded, so the tests follow wherever the backup
  // code keeps its copies.
  std::string dir() { return backupDir(srv_.app()); }
  std::string todayName() { return "point-" + today() + ".db"; }

  TestServer srv_;
  Client boss_{srv_};
  Client clerk_{srv_};
  // Fresh copies for a download are made here, the data folder's own.
  const std::string tmp_ = srv_.dataDir() + "/tmp";
};

// The copy must carry the same tables as the live database and the seeded row. A second run on the
// same day must leave the file byte for byte, while the log names today's copy.
TEST_F(BackupTest, DailyCopyHoldsTheDataAndIsMadeOnceADay) {
  dailyBackup(srv_.app());
  const std::string copy = dir() + "/" + todayName();
  ASSERT_TRUE(fs::exists(copy));
  Contents original = contentsOf(srv_.dataDir() + "/point.db");
  Contents copied = contentsOf(copy);
  EXPECT_EQ(copied.tables, original.tables);
  EXPECT_EQ(copied.goods, std::vector<std::string>{"Телефон Nokia 3310"});

  EXPECT_EQ(modeOf(copy), 0600);  // the whole shop's data

  // A second start on the same day leaves a whole copy of today alone.
  const std::string made = readFile(copy);
  // The new row would change any fresh copy, so unchanged bytes after the second run prove no copy
  // was redone.
  exec("INSERT INTO goods(uuid, tenant_id, name, qty) VALUES ('g-2', 1, 'Ноутбук', 1000)");
  dailyBackup(srv_.app());
  EXPECT_EQ(readFile(copy), made);
  EXPECT_NE(readFile(srv_.dataDir() + "/zazaviruvuz.log").find("резервная копия: " + todayName()),
            std::string::npos);
}

// What a crash or a full disk of an earlier run left under today's name is
// no copy: the next run makes a whole one in its place.
TEST_F(BackupTest, TodaysCopyThatIsNoDatabaseIsMadeAgain) {
  fs::create_directories(dir());
  const std::string copy = dir() + "/" + todayName();
  // A sound reference copy; the damaged cases are cut from its bytes.
  ASSERT_TRUE(backupTo(srv_.app(), copy));
  const std::string whole = readFile(copy);
  struct Case {
    std::string what, bytes;
  };
  // Each case leaves a file under today's name that is not a whole database: plain text, zero
  // bytes, half a copy, and a copy missing its last 4096 bytes.
  const Case cases[] = {
      {"text where the copy should be", "earlier today"},
      {"an empty file", ""},
      {"a copy cut short", whole.substr(0, whole.size() / 2)},
      {"a copy with its last pages cut", whole.substr(0, whole.size() - 4096)},
  };
  // Tracks how many rows a remade copy must hold. E.g. starting from 1, the first case inserts g-2
  // and expects 2, so a damaged file left in place could not pass.
  int64_t goods = srv_.scalar("SELECT count(*) FROM goods");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("INSERT INTO goods(uuid, tenant_id, name, qty) VALUES (?, 1, ?, 1000)",
         {"g-" + std::to_string(++goods), c.what});
    writeFile(copy, c.bytes);
    dailyBackup(srv_.app());
    EXPECT_EQ(static_cast<int64_t>(contentsOf(copy).goods.size()), goods);
    // Only today's name remains, so the damaged file is neither kept beside the new copy nor left
    // under another name.
    EXPECT_EQ(namesIn(dir()), std::set<std::string>{todayName()});
  }
  // The log entry names today's copy and marks it damaged.
  EXPECT_NE(readFile(srv_.dataDir() + "/zazaviruvuz.log")
                .find("резервная копия: " + todayName() + " — копия повреждена: "),
            std::string::npos);
}

// A copy that cannot be finished (every write past a size fails, as on a
// full disk) leaves nothing under a copy's name and no part of itself, nor
// the engine's journal beside the part, whichever operation made it; the
// next daily run makes today's.
TEST_F(BackupTest, ACopyCutShortLeavesNothingBehind) {
  fs::create_directories(dir());
  // A known price lets each case check afterwards that no operation changed the data, above all
  // that the denomination did not go ahead without its copy.
  const int64_t price = 123456;
  exec("UPDATE goods SET price = ?", {price});
  // A shop of 3 MB: more than the engine keeps in memory while it copies,
  // so a copy cut at 1 MB has written pages out early, and its journal.
  exec("CREATE TABLE ballast(b BLOB)");
  // 3000 rows of 1000 random bytes give about 3 MB, more than either cut below lets a copy reach.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO ballast SELECT randomblob(1000) FROM n");
  struct Case {
    std::string what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"the daily copy",
       [&] {
         dailyBackup(srv_.app());
         EXPECT_NE(readFile(srv_.dataDir() + "/zazaviruvuz.log").find("резервная копия: "),
                   std::string::npos);
       }},
      {"the copy before a denomination",
       [&] {
         // With no copy possible the denomination is refused with 400 and the reason names the
         // copy.
         Reply r = boss_.post("/settings/denominate", {{"n", "1000"}, {"confirm", "ДЕНОМИНАЦИЯ"}});
         EXPECT_EQ(r.status, 400);
         EXPECT_NE(r.body.find("копия перед деноминацией: "), std::string::npos) << r.body;
       }},
      {"a copy for a download",
       [&] {
         Reply r = boss_.get("/backup/now");
         ASSERT_EQ(r.status, 302);
         const std::string back = r.header("Location");
         // rfind with position 0 is a starts-with test; 14 is the length of "/settings?msg=", so
         // the message text begins right after it.
         ASSERT_EQ(back.rfind("/settings?msg=", 0), 0u) << back;
         EXPECT_EQ(unescape(back.substr(14), true).rfind("Не удалось сделать копию: ", 0), 0u) << back;
       }},
  };
  for (const Case& c : cases) {
    // Two cuts: 8192 bytes stops a copy almost at once, while 1 << 20 (1048576) lets it write
    // pages and its journal before failing.
    for (rlim_t cut : {rlim_t{8192}, rlim_t{1} << 20}) {
      SCOPED_TRACE(c.what + ", cut at " + std::to_string(cut));
      {
        // The inner scope lifts the limit before the checks below, so they and the next case are
        // not cut.
        FilesNoLargerThan full(cut);
        c.run();
      }
      // Neither the backup folder nor the download folder may hold any part or journal, whichever
      // case ran.
      EXPECT_EQ(namesIn(dir()), std::set<std::string>{});
      EXPECT_EQ(namesIn(tmp_), std::set<std::string>{});
      EXPECT_EQ(srv_.scalar("SELECT price FROM goods"), price);
    }
  }
  // After all six failed attempts the daily run still works: one copy holding the single seeded
  // row.
  dailyBackup(srv_.app());
  EXPECT_EQ(namesIn(dir()), std::set<std::string>{todayName()});
  EXPECT_EQ(contentsOf(dir() + "/" + todayName()).goods.size(), 1u);
}

TEST_F(BackupTest, PruningKeepsTheFourteenNewestAndOnlyDeletesOwnCopies) {
  struct File {
    std::string name;
    int hoursAgo;
    bool kept;
  };
  struct Scenario {
    std::string what;
    std::vector<File> files;
  };
  // Builds files for days from..to; day d is (40 - d) * 24 hours old, so a higher day is newer,
  // and it is expected kept when d >= keptFrom. E.g. daily(1, 20, 8) keeps days 8..20, thirteen
  // files, plus today's copy, making fourteen.
  auto daily = [](int from, int to, int keptFrom) {
    // point-2025-01-<day>.db, the later the day the newer the file.
    std::vector<File> out;
    for (int d = from; d <= to; ++d) {
      char name[32];
      std::snprintf(name, sizeof name, "point-2025-01-%02d.db", d);
      out.push_back({name, (40 - d) * 24, d >= keptFrom});
    }
    return out;
  };
  auto plus = [](std::vector<File> a, const std::vector<File>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Counts traced: notes.db, an hour old, is among the newest, so only days 9..20 stay beside it
  // and today's. Thirteen days plus today's is fourteen, so both older pre-update and
  // pre-denomination copies go. In the fourth, fourteen days plus today's push day 1 out, while
  // old.db and readme.txt stay. Five days plus today's stay whole.
  const std::vector<Scenario> scenarios = {
      {"twenty daily copies: today's and the 13 newest stay", daily(1, 20, 8)},
      {"another .db among the newest stays and pushes one more copy out",
       plus(daily(1, 20, 9), {{"notes.db", 1, true}})},
      {"copies before updates and denominations are pruned alike",
       plus(daily(1, 13, 1), {{"point-pre-0.8.23-2024-12-01-0930.db", 60 * 24, false},
                              {"point-pre-denom-2024-12-02-093005.db", 59 * 24, false}})},
      {"other files, folders and old foreign .db files are never deleted",
       plus(daily(1, 14, 2), {{"old.db", 90 * 24, true}, {"readme.txt", 99 * 24, true}})},
      {"fewer than fifteen: nothing goes", daily(1, 5, 1)},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    // Each scenario starts from an empty folder so files from the previous one cannot shift the
    // count.
    fs::remove_all(dir());
    fs::create_directories(dir());
    for (const File& f : s.files) {
      writeFile(dir() + "/" + f.name, "x");
      age(dir() + "/" + f.name, f.hoursAgo);
    }
    // A folder with a .db name, older than every file, is expected to survive pruning.
    fs::create_directory(dir() + "/archive.db");
    age(dir() + "/archive.db", 100 * 24);
    dailyBackup(srv_.app());
    // Today's copy is always made by the run, so it is expected in every scenario.
    std::set<std::string> want = {todayName(), "archive.db"};
    for (const File& f : s.files) {
      if (f.kept) want.insert(f.name);
    }
    EXPECT_EQ(namesIn(dir()), want);
  }

  // No new copy today: nothing is pruned.
  fs::remove_all(dir());
  // Here today's copy already exists, so the run makes none, and twenty old copies stay even
  // though that is beyond fourteen.
  fs::create_directories(dir());
  std::set<std::string> all = {todayName()};
  ASSERT_TRUE(backupTo(srv_.app(), dir() + "/" + todayName()));
  for (const File& f : daily(1, 20, 1)) {
    writeFile(dir() + "/" + f.name, "x");
    all.insert(f.name);
  }
  dailyBackup(srv_.app());
  EXPECT_EQ(namesIn(dir()), all);
}

TEST_F(BackupTest, ListShowsDbFilesNewestFirstWithTheirSizes) {
  // A folder that does not exist yet gives an empty list, not an error.
  EXPECT_TRUE(backupList(srv_.app()).empty());  // no folder yet
  fs::create_directories(dir() + "/folder.db");
  // 1572864 is 1.5 × 1048576 bytes, shown as "1.5 МБ"; the empty file below shows "0.0 МБ", one
  // decimal in mebibytes.
  writeFile(dir() + "/point-2025-01-01.db", std::string(1572864, 'x'));
  writeFile(dir() + "/point-2025-01-02.db", "");
  writeFile(dir() + "/notes.txt", "n");
  age(dir() + "/point-2025-01-01.db", 48);
  age(dir() + "/point-2025-01-02.db", 24);
  // Only the two regular .db files count: folder.db is a folder and notes.txt lacks the suffix.
  // The 24-hour file comes before the 48-hour one.
  std::vector<backupFile> list = backupList(srv_.app());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "point-2025-01-02.db");
  EXPECT_EQ(list[0].Size, "0.0 МБ");
  EXPECT_EQ(list[1].Name, "point-2025-01-01.db");
  EXPECT_EQ(list[1].Size, "1.5 МБ");
  // 19 characters is exactly a date and a time to the second.
  EXPECT_EQ(list[1].Time.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  // The fields the settings page reads.
  nlohmann::json j = tpl::toJson(tpl::view(list[1]));
  // The template view exposes the same field names and values as the struct.
  EXPECT_EQ(j["Name"], "point-2025-01-01.db");
  EXPECT_EQ(j["Size"], "1.5 МБ");
  EXPECT_EQ(j["Time"], list[1].Time);
}

TEST_F(BackupTest, CopyToAPathWithAQuote) {
  // The folder and file names carry single quotes and SQL-like text, and a stale file already
  // occupies the target, which backupTo must replace with a sound copy.
  const std::string target = srv_.dataDir() + "/it's mine/copy'; DROP TABLE goods; --.db";
  fs::create_directories(srv_.dataDir() + "/it's mine");
  writeFile(target, "stale file in the way");
  ASSERT_TRUE(backupTo(srv_.app(), target));
  EXPECT_EQ(contentsOf(target).goods, std::vector<std::string>{"Телефон Nokia 3310"});
  // The live database still holds its one row, so nothing in the name reached it.
  EXPECT_EQ(contentsOf(srv_.dataDir() + "/point.db").goods.size(), 1u);
}

TEST_F(BackupTest, LoopCopiesAtStartAndAgainOnEachRun) {
  {
    // A 20 ms period so several passes happen within the test.
    BackupLoop loop(srv_.app(), 20ms);
    ASSERT_TRUE(loop.waitPasses(1, testing_zz::scaled(60s)));
    const std::string copy = dir() + "/" + todayName();
    EXPECT_TRUE(fs::exists(copy));
    // Deleted, today's copy comes back at a later run (the one under way may
    // still have seen it).
    fs::remove(copy);
    // Two more passes are awaited because the pass under way may have checked before the removal
    // and found the copy present.
    ASSERT_TRUE(loop.waitPasses(loop.passes() + 2, testing_zz::scaled(60s)));
    EXPECT_TRUE(fs::exists(copy));
  }  // stops and joins
  // Leaving the scope stops and joins the loop; repeated passes still leave one file, today's.
  EXPECT_EQ(namesIn(dir()), std::set<std::string>{todayName()});
}

// A fresh copy is streamed back with attachment headers and a Last-Modified date. The temporary
// file is gone afterwards, and the temporary folder is owner-only.
TEST_F(BackupTest, DownloadOfAFreshCopy) {
  exec("INSERT INTO goods(uuid, tenant_id, name, qty) VALUES ('g-2', 1, 'Ноутбук', 1000)");
  Reply r = boss_.get("/backup/now");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  std::string cd = r.header("Content-Disposition");
  const std::string prefix = "attachment; filename=\"zazaviruvuz-" + today() + "-";
  EXPECT_EQ(cd.substr(0, prefix.size()), prefix) << cd;
  // The name ends in four digits of hour and minute plus `.db"`, four more characters, so eight
  // follow the prefix.
  EXPECT_EQ(cd.size(), prefix.size() + 4 + 4) << cd;  // HHMM and .db"
  EXPECT_TRUE(cd.ends_with(".db\"")) << cd;
  EXPECT_FALSE(r.header("Last-Modified").empty());
  EXPECT_TRUE(namesIn(tmp_).empty());
  EXPECT_EQ(modeOf(tmp_), 0700);

  // Restored, the copy opens with the whole schema and the data of the moment.
  const std::string saved = srv_.dataDir() + "/restored.db";
  writeFile(saved, r.body);
  Contents restored = contentsOf(saved);
  EXPECT_EQ(restored.tables, contentsOf(srv_.dataDir() + "/point.db").tables);
  EXPECT_EQ(restored.goods, (std::vector<std::string>{"Телефон Nokia 3310", "Ноутбук"}));

  // Each request makes a new copy: it is answered whole whatever it asks.
  const httplib::Headers asks[] = {
      {{"Range", "bytes=0-15"}},
      {{"Range", "bytes=0-15"}, {"If-Range", r.header("Last-Modified")}},
      {{"Range", "bytes=99999999-"}},
      {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}},
  };
  // Each request gets a full 200 with no Content-Range: a partial range, a range with matching
  // If-Range, an unsatisfiable range, or If-Modified-Since in the future. Each body must open with
  // both rows.
  for (const httplib::Headers& h : asks) {
    Reply again = boss_.get("/backup/now", h);
    EXPECT_EQ(again.status, 200) << h.begin()->second;
    EXPECT_EQ(again.header("Content-Range"), "") << h.begin()->second;
    writeFile(saved, again.body);
    EXPECT_EQ(contentsOf(saved).goods.size(), 2u) << h.begin()->second;
  }
  // Every one of these copies was removed after its answer too.
  EXPECT_TRUE(namesIn(tmp_).empty());
}

// A browser resumes a broken download with Range and If-Range (a copy made
// in the same second carries the same date), a download tool often with
// Range alone. The copy it gets then is a new one, taken after whatever was
// written meanwhile, and its tail would not fit the head of the first.
TEST_F(BackupTest, FreshDownloadResumedAfterAWriteIsSound) {
  const std::string saved = srv_.dataDir() + "/resumed.db";
  // The resume is tried once with If-Range carrying the first Last-Modified, as a browser sends,
  // and once with Range alone.
  for (bool withDate : {true, false}) {
    Reply first = boss_.get("/backup/now");
    ASSERT_EQ(first.status, 200);
    // The first half of the first download stands for what a broken transfer saved.
    const std::string head = first.body.substr(0, first.body.size() / 2);
    const int64_t goods = srv_.scalar("SELECT count(*) FROM goods");
    // 300 rows with names over 200 characters long change many pages, so a tail taken after them
    // would not match the saved head.
    for (int i = 0; i < 300; ++i) {
      exec("INSERT INTO goods(uuid, tenant_id, name, qty) VALUES (?, 1, ?, 1000)",
           {"w-" + std::to_string(goods + i), "Товар после начала загрузки " + std::string(200, 'x')});
    }
    httplib::Headers resume = {{"Range", "bytes=" + std::to_string(head.size()) + "-"}};
    if (withDate) resume.emplace("If-Range", first.header("Last-Modified"));
    Reply rest = boss_.get("/backup/now", resume);
    // Either branch saves what a client would end up with, so the goods check below judges that
    // file even when the status check fails.
    if (rest.status == 206) {
      writeFile(saved, head + rest.body);
    } else {
      ASSERT_EQ(rest.status, 200) << withDate;
      writeFile(saved, rest.body);
    }
    EXPECT_EQ(rest.status, 200) << "a fresh copy is never continued";
    // All 300 later rows are there, proving the answer was a whole new copy taken after the
    // writes.
    EXPECT_EQ(static_cast<int64_t>(contentsOf(saved).goods.size()), goods + 300) << withDate;
  }
}

TEST_F(BackupTest, FreshCopyIsRemovedWhenTheDownloadBreaksOff) {
  // A raw client lets the receiver abort mid-body, which the harness Client does not.
  httplib::Client cli("127.0.0.1", srv_.port());
  cli.set_read_timeout(testing_zz::scaled(60s));
  httplib::Headers h = {{"Cookie", "zazaviruvuz=" + boss_.cookie("zazaviruvuz")}};
  size_t got = 0;
  auto res = cli.Get("/backup/now", h, [&](const char*, size_t n) {
    got += n;
    // Returning false cancels the transfer after the first chunk, so the server sees the
    // connection break off.
    return false;  // hang up after the first bytes
  });
  EXPECT_FALSE(res);
  EXPECT_GT(got, 0u);
  // The fresh copy behind the broken download was removed too.
  EXPECT_TRUE(namesIn(tmp_).empty());
}

TEST_F(BackupTest, FailedFreshCopyGoesBackToTheSettingsWithTheReason) {
  fs::remove_all(tmp_);
  // A plain file where the temporary folder should be makes the fresh copy impossible.
  writeFile(tmp_, "no folder");
  Reply r = boss_.get("/backup/now");
  ASSERT_EQ(r.status, 302);
  std::string loc = r.location();
  const std::string want = "/settings?msg=";
  ASSERT_EQ(loc.substr(0, want.size()), want) << loc;
  std::string msg = unescape(r.header("Location").substr(want.size()), true);
  EXPECT_EQ(msg.rfind("Не удалось сделать копию: ", 0), 0u) << msg;
  // Some reason must follow the fixed prefix, not just the prefix alone.
  EXPECT_GT(msg.size(), std::string("Не удалось сделать копию: ").size());
}

TEST_F(BackupTest, DownloadOfAStoredCopy) {
  fs::create_directories(dir());
  const std::string name = "point-2025-03-14.db";
  ASSERT_TRUE(backupTo(srv_.app(), dir() + "/" + name));
  const std::string bytes = readFile(dir() + "/" + name);

  Reply r = boss_.get("/backup/" + name);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, bytes);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"point-2025-03-14.db\"");
  const std::string modified = r.header("Last-Modified");
  ASSERT_FALSE(modified.empty());

  const std::string size = std::to_string(bytes.size());
  struct Case {
    httplib::Headers headers;
    int status;
    std::string body;
    std::string range;  // Content-Range
  };
  const std::vector<Case> cases = {
      {{{"If-Modified-Since", modified}}, 304, "", ""},
      {{{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, bytes, ""},
      {{{"Range", "bytes=2-5"}}, 206, bytes.substr(2, 4), "bytes 2-5/" + size},
      {{{"Range", "bytes=-4"}}, 206, bytes.substr(bytes.size() - 4), ""},
      {{{"Range", "bytes=100-"}}, 206, bytes.substr(100), ""},
      {{{"Range", "bytes=99999999-"}}, 416, "", "bytes */" + size},
      // A resumed download continues only the same file; else it starts over.
      {{{"Range", "bytes=2-5"}, {"If-Range", modified}}, 206, bytes.substr(2, 4), "bytes 2-5/" + size},
      {{{"Range", "bytes=2-5"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, bytes, ""},
      {{{"Range", "bytes=2-5"}, {"If-Range", "\"copy-1\""}}, 200, bytes, ""},
      {{{"Range", "bytes=2-5"}, {"If-Range", "W/\"copy-1\""}}, 200, bytes, ""},
      {{{"Range", "bytes=99999999-"}, {"If-Range", modified}}, 416, "", "bytes */" + size},
      {{{"Range", "bytes=99999999-"}, {"If-Range", "\"copy-1\""}}, 200, bytes, ""},
      {{{"Range", "bytes=0-1,4-5"}, {"If-Range", "\"copy-1\""}}, 200, bytes, ""},
      {{{"Range", "bytes=2-5"}, {"If-Modified-Since", modified}}, 304, "", ""},
  };
  for (const Case& c : cases) {
    std::string asked;
    for (const auto& [name, value] : c.headers) asked += name + ": " + value + "; ";
    Reply got = boss_.get("/backup/" + name, c.headers);
    EXPECT_EQ(got.status, c.status) << asked;
    EXPECT_TRUE(got.body == c.body) << asked << got.body.size() << " bytes";
    // Content-Range is pinned only where a value is expected, or where a 200 must carry none; for
    // suffix and open ranges it is not checked.
    if (!c.range.empty() || c.status == 200) {
      EXPECT_EQ(got.header("Content-Range"), c.range) << asked;
    }
    // Every answer, 304 and 416 included, repeats the file's Last-Modified.
    EXPECT_EQ(got.header("Last-Modified"), modified) << asked;
  }
}

// The name in the path loses its folder parts, either separator, before it
// is looked up in the backups folder.
TEST_F(BackupTest, StoredCopyNameIsCutToItsLastElement) {
  fs::create_directories(dir());
  writeFile(dir() + "/point-2025-03-14.db", "copy");
  // %2F and %5C are both separators once decoded, and ".." is only a folder part here, so each
  // name comes down to the stored file.
  for (const char* path : {"sub%2Fpoint-2025-03-14.db", "a%2Fb%2Fpoint-2025-03-14.db",
                           "sub%5Cpoint-2025-03-14.db", "..%2Fpoint-2025-03-14.db"}) {
    Reply r = boss_.get(std::string("/backup/") + path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "copy") << path;
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"point-2025-03-14.db\"") << path;
  }
}

TEST_F(BackupTest, StoredCopyNamesCannotReachOtherFiles) {
  fs::create_directories(dir());
  writeFile(dir() + "/notes.txt", "notes");
  writeFile(srv_.dataDir() + "/secret.db", "secret");
  ::symlink((srv_.dataDir() + "/secret.db").c_str(), (dir() + "/link.db").c_str());
  // The literal is split after \x01 because a hex escape takes as many hex digits as follow, and
  // "\x01b" would be one character.
  for (const char* name : {"a\"b.db", "a\\b.db", "a\nb.db", "a\x01" "b.db", "a..b.db"})
    writeFile(dir() + "/" + name, "odd");
  // Each is refused with 404: a non-.db file, missing names, encoded climbs out of the folder with
  // either separator, a symlink to a file outside, names with a quote, backslash, newline, control
  // byte or "..", even where such a file exists, and an encoded NUL.
  const std::vector<std::string> refused = {
      "notes.txt",           "missing.db",        "..%2Fpoint.db",  "..%2F..%2Fetc%2Fpasswd",
      "%2E%2E%2Fsecret.db",  "..%5Csecret.db",    "a..b.db",        "link.db",
      "a%22b.db",            "a%5Cb.db",          "a%0Ab.db",       "a%01b.db",
      "point.db%00.txt",     "sub%2Fmissing.db",
  };
  for (const std::string& name : refused) {
    Reply r = boss_.get("/backup/" + name);
    EXPECT_EQ(r.status, 404) << name;
  }
}

TEST_F(BackupTest, EveryRouteNeedsTheSettingsRight) {
  fs::create_directories(dir());
  writeFile(dir() + "/point-2025-03-14.db", "copy");
  std::promise<void> ended;
  // The stop action is replaced, so a passing stop fulfils the promise instead of ending the test
  // process.
  setStopAction([&] { ended.set_value(); });
  EXPECT_EQ(clerk_.get("/backup/now").status, 403);
  EXPECT_EQ(clerk_.get("/backup/point-2025-03-14.db").status, 403);
  EXPECT_EQ(clerk_.post("/shutdown").status, 403);
  // Without a session the sign-in page comes first.
  Client anonymous(srv_);
  // Without a session both routes redirect to sign-in.
  EXPECT_EQ(anonymous.get("/backup/point-2025-03-14.db").status, 302);
  EXPECT_EQ(anonymous.post("/shutdown").status, 302);
  // From another site the stop is refused before any handler.
  EXPECT_EQ(boss_.post("/shutdown", {}, {{"Origin", "http://evil.example"}}).status, 403);

  // The one stop that passes is the boss's.
  EXPECT_EQ(boss_.post("/shutdown").status, 200);
  ASSERT_EQ(ended.get_future().wait_for(testing_zz::scaled(60s)), std::future_status::ready);
  std::string log = readFile(srv_.dataDir() + "/zazaviruvuz.log");
  EXPECT_NE(log.find("остановлена пользователем boss"), std::string::npos);
  EXPECT_EQ(log.find("остановлена пользователем clerk"), std::string::npos);
  EXPECT_EQ(log.find("остановлена пользователем "), log.rfind("остановлена пользователем "));
}

TEST_F(BackupTest, StopShowsTheStoppedPageAndEndsAfterItReachedTheBrowser) {
  std::promise<std::chrono::steady_clock::time_point> ended;
  // Records when the stop action ran, to measure the delay after the reply.
  setStopAction([&] { ended.set_value(std::chrono::steady_clock::now()); });
  auto start = std::chrono::steady_clock::now();
  Reply r = boss_.post("/shutdown");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>Selvantteam Магазин остановлен</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<h1>Selvantteam Магазин остановлен</h1>"), std::string::npos);
  EXPECT_NE(r.body.find("Программа закрыта. Чтобы запустить снова, откройте ярлык «Selvantteam "
                        "Магазин» на рабочем столе или в меню Пуск."),
            std::string::npos);
  auto when = ended.get_future();
  ASSERT_EQ(when.wait_for(testing_zz::scaled(60s)), std::future_status::ready);
  // The end comes at least 300 ms after the request started, giving the page time to reach the
  // browser first.
  EXPECT_GE(when.get() - start, 300ms);
  EXPECT_NE(readFile(srv_.dataDir() + "/zazaviruvuz.log").find("остановлена пользователем boss"),
            std::string::npos);
}

// The real end: the process closes the database and exits with status 0.
TEST(BackupStop, DefaultEndClosesTheDatabaseAndExitsWithZero) {
  // The threadsafe style runs the statement in a freshly started child, so the server, its threads
  // and the default stop action all live only there. setStopAction(nullptr) brings back the real
  // end, and pause keeps the child waiting until the stop exits it with status 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestServer srv;
        Client c(srv);
        c.signInAs(srv.addUser("boss", "settings"));
        setStopAction(nullptr);
        (void)c.post("/shutdown");
        for (;;) ::pause();  // until the stop ends the process
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
