// Reaching a legacy database through the real Firebird engine: typed values,
// texts, the probe, the file search and the opening with its private copy.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "harness/legacy_fixture.h"
#include "harness/process.h"
#include "import/firebird.h"
#include "import/firebird_db.h"
#include "import/firebird_inner.h"

namespace {

using testing_zz::TempDir;
namespace fs = std::filesystem;

// Creates any missing parent folders first, so a test can place a file at any depth of a fresh
// tree; an existing file is truncated and rewritten.
void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Keeps only the nine permission bits, so results compare directly with 0700 or 0600; a path that
// stat cannot read leaves the zeroed struct and gives 0.
int modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Bare names in the iterator's unspecified order, so callers compare only with an empty or
// one-name list; a folder that does not exist makes the iterator throw instead of returning
// nothing.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A loopback port that nothing listens on.
std::string closedAddress() { return "127.0.0.1:" + std::to_string(testing_zz::freePort()); }

// A loopback listener on a port of its own that takes each connection and
// drops it at once.
class Listener {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads back
  // into port_ before the accept thread starts.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Each accepted connection is closed at once, so a probe sees a listening port while any real
    // exchange with it fails.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the socket down; a connection that arrives after
        // stop_ is set is still closed before the thread returns.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        ::close(c);
      }
    });
  }
  // stop_ is set before the shutdown so the woken thread returns, and join comes before close so
  // the descriptor is not closed while the thread may still be inside accept.
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gathers every row the query hands over; a failing status is recorded as a non-fatal test
// failure, and the rows seen so far are still returned.
std::vector<LegacyRow> rows(LegacyDB& db, const std::string& sql) {
  std::vector<LegacyRow> out;
  Status st = db.query(sql, [&](const LegacyRow& r) {
    out.push_back(r);
    return Status{};
  });
  EXPECT_TRUE(st) << sql << ": " << st.error();
  return out;
}

// On failure the error is recorded and nullptr returned, so callers stop the test with
// ASSERT_TRUE(db).
std::unique_ptr<LegacyDB> attach(const std::string& path) {
  auto db = attachFirebird({path, testing_zz::kLegacyUser, testing_zz::kLegacyPassword, true});
  EXPECT_TRUE(db) << (db ? "" : db.error());
  return db ? std::move(*db) : nullptr;
}

// Row 1 fills every column with a value whose kind is checked below; row 2 sets only ID, so every
// other column of it reads back as null.
const char* kTypes = R"(
CREATE TABLE T (
  ID INTEGER, SM SMALLINT, BIG BIGINT,
  PRICE NUMERIC(15,2), QTY NUMERIC(18,4), SMALLDEC DECIMAL(4,1),
  D DOUBLE PRECISION, F FLOAT,
  DT DATE, TM TIME, TS TIMESTAMP,
  CH CHAR(6), VC VARCHAR(40), NOTE BLOB SUB_TYPE TEXT, FLAG BOOLEAN);
INSERT INTO T VALUES (1, -7, 9000000000123, 1234.56, -0.0005, 12.5, 0.25, 1.5,
  '2019-03-04', '10:11:12.3456', '2020-12-31 23:59:58.5',
  'Ёж', 'Смартфон Samsung «A10»', 'Паспорт 45 06 123456', TRUE);
INSERT INTO T (ID) VALUES (2);
)";

TEST(LegacyReader, ColumnsArriveAsTheirKinds) {
  TempDir dir;
  auto path = testing_zz::buildLegacyDBFromUtf8(kTypes, dir.path());
  ASSERT_TRUE(path) << path.error();
  auto db = attach(*path);
  ASSERT_TRUE(db);
  // Column 15 casts the TIME to text inside the engine; it must read the same as column 9, which
  // is turned into text on the client side.
  auto got = rows(*db, "SELECT ID, SM, BIG, PRICE, QTY, SMALLDEC, D, F, DT, TM, TS, CH, VC, NOTE, "
                       "FLAG, CAST(TM AS VARCHAR(20)) FROM T ORDER BY ID");
  ASSERT_EQ(got.size(), 2u);
  const LegacyRow& r = got[0];
  using K = LegacyValue::Kind;
  // num is checked for Int and Decimal kinds, scale only for Decimal and text only for Text; the
  // Double columns 6 and 7 are checked by value after the loop.
  struct Case {
    int col;
    K kind;
    int64_t num;
    int scale;
    std::string text;
  };
  // NUMERIC values arrive unscaled with their declared scale: 1234.56 in NUMERIC(15,2) is 123456
  // at scale 2, -0.0005 in NUMERIC(18,4) is -5 at scale 4, 12.5 in DECIMAL(4,1) is 125 at scale 1.
  // Dates, times and timestamps arrive as text, the timestamp's .5 widened to four fraction
  // digits, and BOOLEAN TRUE as the integer 1.
  const Case cases[] = {
      {0, K::Int, 1, 0, ""},
      {1, K::Int, -7, 0, ""},
      {2, K::Int, 9000000000123, 0, ""},
      {3, K::Decimal, 123456, 2, ""},
      {4, K::Decimal, -5, 4, ""},
      {5, K::Decimal, 125, 1, ""},
      {8, K::Text, 0, 0, "2019-03-04"},
      {9, K::Text, 0, 0, "10:11:12.3456"},
      {10, K::Text, 0, 0, "2020-12-31 23:59:58.5000"},
      {11, K::Text, 0, 0, "Ёж    "},  // CHAR keeps its padding
      {12, K::Text, 0, 0, "Смартфон Samsung «A10»"},
      {13, K::Text, 0, 0, "Паспорт 45 06 123456"},
      {14, K::Int, 1, 0, ""},
      {15, K::Text, 0, 0, "10:11:12.3456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("column " + std::to_string(c.col));
    const LegacyValue& v = r[c.col];
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind == K::Text) {
      EXPECT_EQ(v.text, c.text);
    } else {
      EXPECT_EQ(v.num, c.num);
    }
    if (c.kind == K::Decimal) {
      EXPECT_EQ(v.scale, c.scale);
    }
  }
  // At the value's own scale of 2, scaled gives back the stored 123456 unchanged.
  EXPECT_EQ(r[3].scaled(2), 123456);
  EXPECT_EQ(r[6].kind, K::Double);
  EXPECT_DOUBLE_EQ(r[6].dbl, 0.25);
  EXPECT_EQ(r[7].kind, K::Double);
  EXPECT_DOUBLE_EQ(r[7].dbl, 1.5);
  // Starts at 1 because row 2 holds ID = 2; every other column, the cast of its null TIME
  // included, must be null.
  for (size_t i = 1; i < got[1].size(); ++i) {
    SCOPED_TRACE("null column " + std::to_string(i));
    EXPECT_TRUE(got[1][i].isNull());
  }
}

TEST(LegacyReader, ErrorsOfTheDatabaseAndOfTheRowEndTheQuery) {
  TempDir dir;
  auto path = testing_zz::buildLegacyDBFromUtf8(
      "CREATE TABLE N (A INTEGER); INSERT INTO N VALUES (1); INSERT INTO N VALUES (2);", dir.path());
  ASSERT_TRUE(path) << path.error();
  auto db = attach(*path);
  ASSERT_TRUE(db);
  // A query naming an unknown table fails, and the engine's message must still name that table.
  Status st = db->query("SELECT A FROM NOSUCH", [](const LegacyRow&) { return Status{}; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("NOSUCH"), std::string::npos) << st.error();
  int seen = 0;
  // The callback's error on the first row stops the query: no second row is delivered and the same
  // error kind is returned.
  st = db->query("SELECT A FROM N ORDER BY A", [&](const LegacyRow&) {
    ++seen;
    return Status(Error::invalid("стоп"));
  });
  EXPECT_TRUE(st.is(ErrorKind::Invalid));
  EXPECT_EQ(seen, 1);
  // The connection still answers after both.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM N").at(0).at(0).num, 2);
}

TEST(LegacyReader, ReadsOnlyEvenWhenAskedToWrite) {
  TempDir dir;
  auto path = testing_zz::buildLegacyDBFromUtf8("CREATE TABLE N (A INTEGER);", dir.path());
  ASSERT_TRUE(path) << path.error();
  auto db = attach(*path);
  ASSERT_TRUE(db);
  // A writing statement fails on this connection, and the count of 0 afterwards shows the row was
  // not added.
  Status st = db->query("INSERT INTO N VALUES (1)", [](const LegacyRow&) { return Status{}; });
  EXPECT_FALSE(st);
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM N").at(0).at(0).num, 0);
}

// Two goods rows, the number the opening log line must report.
const char* kShop = R"(
CREATE TABLE TGOODS (FID INTEGER, FGOODSNAME VARCHAR(100));
INSERT INTO TGOODS VALUES (1, 'Телефон');
INSERT INTO TGOODS VALUES (2, 'Чехол');
)";

// The private copies go into the data folder's own "tmp", never into the
// system's temporary folder that other users share.
class LegacyOpening : public ::testing::Test {
 protected:
  // dir holds source databases; data is the data folder whose tmp subfolder receives the private
  // copies; log collects the lines that opening writes.
  TempDir dir;
  TempDir data;
  ImportLog log;
  struct Copies {
    const TempDir& data;
    std::string path() const { return data.path() + "/tmp"; }
  } copies{data};

  // Always passes the same login and a recognizable password, so tests can search errors and log
  // lines for it.
  Result<LegacyConn> open(const std::string& host, const std::string& path) {
    return openLegacy(host, path, "SYSDBA", "secret-typed", log, data.path());
  }
};

TEST_F(LegacyOpening, WithoutServerAFileThatIsNotThereOrAFolderIsRefusedBeforeAnyCopy) {
  const std::string address = closedAddress();
  const std::string missing = dir.path() + "/нет/base.fdb";
  struct Case {
    std::string path;
  };
  // A missing file under a missing folder, a folder, and an empty path all count as not found when
  // no server answers.
  const Case cases[] = {{missing}, {dir.path()}, {""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto conn = open(address, c.path);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.is(ErrorKind::NotFound));
    // The message repeats the path exactly as given and the address that did not answer.
    EXPECT_EQ(conn.error(), "файл " + c.path + " не найден на этом компьютере, а сервер Firebird на " +
                                address +
                                " не отвечает. Укажите скачанный файл .FDB кнопкой «Выбрать файл…»");
    // No copy folder is left under tmp; tmp itself must exist here, since entries throws on a
    // missing folder.
    EXPECT_TRUE(entries(copies.path()).empty());
  }
  EXPECT_TRUE(log.Lines.empty());
}

TEST_F(LegacyOpening, AGoodFileOpensThroughAPrivateCopyRemovedAfterwards) {
  auto src = testing_zz::buildLegacyDBFromUtf8(kShop, dir.path());
  ASSERT_TRUE(src) << src.error();
  // Bytes of the source taken before opening, compared after the copy is gone to show the source
  // was never written.
  const std::string before = testing_zz::readFile(*src);
  std::string copyDir;
  {
    // Spaces on both sides of the path must be trimmed; the closed address makes opening go
    // through the embedded engine.
    auto conn = open(closedAddress(), "  " + *src + " ");
    ASSERT_TRUE(conn) << conn.error();
    copyDir = fs::path(conn->path).parent_path().string();
    // The copy lives at tmp/import-<name>/klavor.fdb inside the data folder: tmp and the copy's
    // folder are owner-only, the file owner read-write.
    EXPECT_EQ(fs::path(copyDir).parent_path(), fs::path(copies.path()));
    EXPECT_EQ(fs::path(conn->path).filename(), "klavor.fdb");
    EXPECT_EQ(fs::path(copyDir).filename().string().rfind("import-", 0), 0u);
    EXPECT_EQ(modeOf(copies.path()), 0700);
    EXPECT_EQ(modeOf(copyDir), 0700);
    EXPECT_EQ(modeOf(conn->path), 0600);
    EXPECT_EQ(conn->address, "встроенном Firebird");
    // The first line reports the unanswered server, the second the opened copy and its goods
    // count, 2 for kShop.
    ASSERT_EQ(log.Lines.size(), 2u);
    EXPECT_EQ(log.Lines[0], "Сервер КЛАВОР не запущен — открываю файл встроенным Firebird.");
    EXPECT_EQ(log.Lines[1],
              "База КЛАВОР открыта: " + conn->path + " на встроенном Firebird, товаров в ней 2.");
    std::string name;
    // A read through the copy sees the source's data.
    Status st = conn->db->query("SELECT FGOODSNAME FROM TGOODS WHERE FID = 2",
                                [&](const LegacyRow& r) {
                                  name = r[0].text;
                                  return Status{};
                                });
    EXPECT_TRUE(st) << st.error();
    EXPECT_EQ(name, "Чехол");
  }
  // Leaving the block destroys conn, which removes the copy's folder but keeps tmp for later
  // copies.
  EXPECT_FALSE(fs::exists(copyDir));
  EXPECT_TRUE(fs::is_directory(copies.path()));
  EXPECT_EQ(testing_zz::readFile(*src), before);  // the legacy file itself is never written
  for (const auto& line : log.Lines) EXPECT_EQ(line.find("secret-typed"), std::string::npos);
}

TEST_F(LegacyOpening, AFileThatIsNoDatabaseFailsAndLeavesNoCopy) {
  struct Case {
    std::string name;
    std::string script;  // empty: not a database at all
  };
  const Case cases[] = {
      {"garbage", ""},
      {"no goods table", "CREATE TABLE OTHER (A INTEGER);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case so the one-line check counts only this case's lines.
    log = {};
    std::string path;
    if (c.script.empty()) {
      path = dir.path() + "/bad.fdb";
      // 70000 bytes of 'x' make a file that is not a database at all.
      writeFile(path, std::string(70000, 'x'));
    } else {
      // Each case builds into a folder of its own under dir.
      auto built = testing_zz::buildLegacyDBFromUtf8(c.script, dir.path() + "/" + c.name);
      ASSERT_TRUE(built) << built.error();
      path = *built;
    }
    auto conn = open(closedAddress(), path);
    ASSERT_FALSE(conn);
    // The error names the copy's path inside tmp, so a copy was made before opening failed; the
    // entries check below shows it was removed again.
    const std::string head = "не удалось открыть базу КЛАВОР (" + copies.path() + "/import-";
    EXPECT_EQ(conn.error().rfind(head, 0), 0u) << conn.error();
    EXPECT_NE(conn.error().find("/klavor.fdb на встроенном Firebird): "), std::string::npos);
    EXPECT_NE(conn.error().find(". Проверьте, что сервер Firebird запущен, путь к файлу .FDB указан "
                                "как на сервере, логин SYSDBA и пароль верны"),
              std::string::npos);
    EXPECT_TRUE(entries(copies.path()).empty());
    // Exactly one log line is written before the failure.
    ASSERT_EQ(log.Lines.size(), 1u);
  }
}

TEST_F(LegacyOpening, AServerThatAnswersIsUsedWithTheTypedPathAndItsFailureNamed) {
  Listener server;
  // A server answers, so no copy is made: the error names the typed path with its backslashes
  // turned into forward slashes, plus the server's address. The Listener drops the connection, so
  // opening fails after the probe succeeds.
  auto conn = open(server.address(), "C:\\KLAVOR\\Data\\base.FDB");
  ASSERT_FALSE(conn);
  const std::string head =
      "не удалось открыть базу КЛАВОР (C:/KLAVOR/Data/base.FDB на " + server.address() + "): ";
  EXPECT_EQ(conn.error().rfind(head, 0), 0u) << conn.error();
  EXPECT_EQ(conn.error().find("secret-typed"), std::string::npos);
  EXPECT_TRUE(log.Lines.empty());
  EXPECT_TRUE(entries(copies.path()).empty());
}

TEST_F(LegacyOpening, AHostThatCouldChangeTheConnectionStringIsRefused) {
  auto src = testing_zz::buildLegacyDBFromUtf8(kShop, dir.path());
  ASSERT_TRUE(src) << src.error();
  // Each host holds a slash, an at sign, a space or a control character; every one is refused as
  // Invalid before any copy or log line.
  for (const std::string& host : std::vector<std::string>{"10.0.0.1/3050:/etc/x", "user@10.0.0.1", "10.0.0.1 3050",
                                                          "10.0.0.1\x01", "ho\nst", "ho\tst"}) {
    SCOPED_TRACE(host);
    auto conn = open(host, *src);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.is(ErrorKind::Invalid)) << conn.error();
    EXPECT_TRUE(entries(copies.path()).empty());
  }
  EXPECT_TRUE(log.Lines.empty());
}

TEST(LegacyPrivateCopy, AnUnreadableSourceRemovesTheNewFolderAndOnlyIt) {
  TempDir root;
  writeFile(fs::path(root.path()) / "keep" / "other.txt", "x");
  const std::string source = root.path() + "/нет.fdb";
  // root is the folder the copy's own folder is created in; a missing source must leave root as it
  // was, the unrelated keep folder included.
  auto copy = makePrivateCopy(source, root.path());
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), "не удалось прочитать файл " + source +
                              ": No such file or directory (если КЛАВОР открыт на этом ПК — закройте "
                              "его)");
  EXPECT_EQ(entries(root.path()), std::vector<std::string>{"keep"});
  EXPECT_TRUE(fs::exists(fs::path(root.path()) / "keep" / "other.txt"));
}

TEST(LegacyPrivateCopy, TheCopyIsPrivateAndTheCleanUpRemovesOnlyItsFolder) {
  TempDir root;
  const std::string source = root.path() + "/base.fdb";
  writeFile(source, "данные");
  ::chmod(source.c_str(), 0644);
  auto a = makePrivateCopy(source, root.path());
  auto b = makePrivateCopy(source, root.path());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Two copies of one source each get a folder of their own.
  EXPECT_NE(a->dir, b->dir);
  EXPECT_EQ(testing_zz::readFile(a->path), "данные");
  EXPECT_EQ(modeOf(a->dir), 0700);
  EXPECT_EQ(modeOf(a->path), 0600);
  // Cleaning up a removes its folder only; b's copy and the source stay.
  a->cleanup();
  EXPECT_FALSE(fs::exists(a->dir));
  EXPECT_TRUE(fs::exists(b->path));
  EXPECT_TRUE(fs::exists(source));
  b->cleanup();
  // After both clean-ups only the source remains, which also shows the copy folders were made
  // directly under root.
  EXPECT_EQ(entries(root.path()), std::vector<std::string>{"base.fdb"});
}

TEST(FirebirdProbe, AListeningPortAnswersAndAClosedOneDoesNot) {
  Listener server;
  EXPECT_TRUE(firebirdUp(server.address()));
  // Spaces around the address are trimmed before probing.
  EXPECT_TRUE(firebirdUp("  " + server.address() + " "));
  EXPECT_FALSE(firebirdUp(closedAddress()));
  EXPECT_FALSE(firebirdUp("127.0.0.1/1:" + std::to_string(testing_zz::freePort())));
  // .invalid is a reserved domain that never resolves, so the probe fails at name lookup.
  EXPECT_FALSE(firebirdUp("no-such-host.invalid:3050"));
}

TEST(FirebirdProbe, AddressGetsTheDefaultHostAndPort) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "127.0.0.1:3050"},
      {"   ", "127.0.0.1:3050"},
      {"192.168.1.5", "192.168.1.5:3050"},
      {" 192.168.1.5 ", "192.168.1.5:3050"},
      {"shop:3051", "shop:3051"},
      {"127.0.0.1:3050", "127.0.0.1:3050"},
  };
  for (const auto& c : cases) EXPECT_EQ(firebirdAddress(c.in), c.out) << "«" << c.in << "»";
}

TEST(FdbSize, MebibytesWithOneDecimalBelowTen) {
  struct Case {
    int64_t bytes;
    std::string text;
  };
  // Below ten mebibytes one decimal after a comma, from ten on whole numbers, rounded to nearest:
  // 5767168 is 5.5 MiB; 10433331 is just under 9.95, so 9,9, and one byte more rounds to 10,0 yet
  // keeps its decimal because the value is below ten; 15204352 is exactly 14.5 and rounds up to
  // 15, one byte less gives 14.
  const Case cases[] = {
      {5767168, "5,5 МБ"},  {52428800, "50 МБ"},      {1, "0,0 МБ"},
      {1048576, "1,0 МБ"},  {10485760, "10 МБ"},      {10433331, "9,9 МБ"},
      {10433332, "10,0 МБ"},
      {1101005, "1,1 МБ"},  {15204352, "15 МБ"},      {15204351, "14 МБ"},
      {int64_t(1) << 40, "1048576 МБ"},
  };
  for (const auto& c : cases) EXPECT_EQ((FdbFile{"", "", c.bytes, 0}.SizeMB()), c.text) << c.bytes;
}

TEST(FbText, ValidUtf8StaysAndOtherBytesAreReadAsWindows1251) {
  struct Case {
    std::string in, out;
  };
  // Surrounding whitespace, the newline included, is trimmed whichever way the bytes are read; the
  // mixed case keeps its ASCII word as it is.
  const Case cases[] = {
      {"  Таблица не найдена \n", "Таблица не найдена"},
      {"\xD2\xE0\xE1\xEB\xE8\xF6\xE0 TGOODS ", "Таблица TGOODS"},
      {"\xC0\x98\xC1", "А?Б"},  // 0x98 has no letter in Windows-1251
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fbText(c.in), c.out);
}

TEST(FdbSearch, FindsDatabaseFilesByDepthOnceNewestFirst) {
  TempDir tree;
  const fs::path t = tree.path();
  // The modification time is now minus 1000 hours plus mod hours, so a larger mod is newer; the
  // expected order follows mod 5, 4, 3, 1.
  auto file = [&](const std::string& rel, int64_t size, std::time_t mod) {
    fs::path p = t / rel;
    writeFile(p, std::string(static_cast<size_t>(size), 'x'));
    fs::last_write_time(p, fs::file_time_type::clock::now() -
                               std::chrono::hours(1000) + std::chrono::hours(mod));
  };
  file("opt/KLAVOR/base.FDB", 10, 5);
  file("opt/KLAVOR/a/b/c/three.fdb", 10, 4);      // three levels below: found
  file("opt/KLAVOR/a/b/c/d/four.fdb", 10, 9);     // four levels: too deep
  file("opt/KLAVOR/.git/hidden.fdb", 10, 9);      // .git is not entered
  file("opt/KLAVOR/Data/empty.fdb", 0, 9);        // 0 bytes: left out
  file("opt/KLAVOR/Data/old.GDB", 10, 1);
  file("opt/KLAVOR/Data/notes.txt", 10, 9);
  file("opt/KLAVOR/Data/base.fdb.bak", 10, 9);
  file("home/МойKlavorАрхив/x/y.fdb", 10, 3);     // a "klavor" folder of a parent, depth 3
  file("home/МойKlavorАрхив/x/y/w/z.fdb", 10, 9);  // too deep for depth 3
  file("home/other/q.fdb", 10, 9);                // not a "klavor" folder
  file("srv/base.fdb", 10, 9);                    // files directly in a parent do not count
  // A folder named like a database is not listed, and the link back to the root must neither list
  // files twice nor make the walk loop.
  fs::create_directories(t / "opt" / "KLAVOR" / "Data" / "folder.fdb");
  fs::create_directory_symlink(t / "opt" / "KLAVOR", t / "opt" / "KLAVOR" / "Data" / "loop");

  // Explicit roots come with their depth, the first with trailing slashes that must not reach the
  // reported paths, the second missing; the second list holds parents whose folders with klavor in
  // the name, in any letter case, are searched to depth 3.
  auto found = findFdbFiles({{(t / "opt" / "KLAVOR").string() + "//", 4},
                             {(t / "opt" / "klavor-missing").string(), 4}},
                            {(t / "opt").string(), (t / "home").string(), (t / "srv").string(),
                             (t / "none").string()});
  std::vector<std::string> names;
  // Strips the tree prefix and the slash after it.
  for (const auto& f : found) names.push_back(f.Path.substr(t.string().size() + 1));
  EXPECT_EQ(names, (std::vector<std::string>{"opt/KLAVOR/base.FDB", "opt/KLAVOR/a/b/c/three.fdb",
                                             "home/МойKlavorАрхив/x/y.fdb",
                                             "opt/KLAVOR/Data/old.GDB"}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].Name, "base.FDB");
  EXPECT_EQ(found[0].Size, 10);
  for (size_t i = 1; i < found.size(); ++i) EXPECT_GE(found[i - 1].Mod, found[i].Mod);
}

TEST(FdbPicker, AsksTheDialogWithItsTitleFiltersAndStartFolder) {
  TempDir dir;
  const std::string args = dir.path() + "/args";
  const std::string start = dir.path() + "/Загрузки";
  fs::create_directories(start);
  struct Case {
    std::string name;
    std::string body;  // the dialog's shell script after recording its arguments
    bool display;
    std::string path;
  };
  // The chosen case prints three bytes before the path and a newline after it, and only the path
  // must come back; a non-zero exit, with or without text on stderr, gives an empty result.
  const Case cases[] = {
      {"chosen", "printf '\\357\\273\\277/база.fdb\\n'", true, "/база.fdb"},
      {"cancelled", "exit 1", true, ""},
      {"failed", "echo broken >&2; exit 5", true, ""},
      {"no display", "echo /x.fdb", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case so a file from an earlier case cannot satisfy the no-display check.
    fs::remove(args);
    // The case's index in the array gives each script a file name of its own.
    const std::string program = dir.path() + "/dialog-" + std::to_string(&c - cases);
    // The script writes each argument on its own line into the args file, changes to /, then runs
    // the case's body.
    writeFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args +
                           "'\ncd /\n" + c.body + "\n");
    ::chmod(program.c_str(), 0755);
    EXPECT_EQ(pickFdbFileWith(program, start, c.display), c.path);
    if (!c.display) {
      // Without a display the program is never run, so no arguments are recorded.
      EXPECT_FALSE(fs::exists(args));
      continue;
    }
    // The start folder is passed with a trailing slash, followed by two filters: database files in
    // both letter cases, then all files.
    EXPECT_EQ(testing_zz::readFile(args),
              "--file-selection\n--title=Файл базы КЛАВОР (.FDB)\n--filename=" + start +
                  "/\n--file-filter=База КЛАВОР (*.fdb, *.gdb) | *.fdb *.gdb *.FDB *.GDB\n"
                  "--file-filter=Все файлы | *\n");
  }
}

}  // namespace
