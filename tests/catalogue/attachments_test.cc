#include "catalogue/attachments.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/socket.h"
#include "harness/process.h"

namespace {

namespace fs = std::filesystem;
using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TempDir;
using testing_zz::TestServer;

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg bytes";

using testing_zz::readFile;

// One header of a GET as it travels on the wire (the test client decodes
// percent escapes in header values).
std::string rawHeader(int port, const std::string& path, const std::string& session,
                      const std::string& name) {
  int fd = testing_zz::connectTo(port);
  if (fd < 0) return "<no connection>";
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nCookie: zazaviruvuz=" + session + "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::string head = got.substr(0, got.find("\r\n\r\n"));
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<missing>";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// The width and height a JPEG's frame header gives; {0, 0} when none.
std::pair<int, int> jpegSize(const std::string& jpeg) {
  size_t at = 2;
  while (at + 9 < jpeg.size()) {
    if (static_cast<unsigned char>(jpeg[at]) != 0xFF) return {0, 0};
    unsigned char marker = static_cast<unsigned char>(jpeg[at + 1]);
    size_t len = (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[at + i]); };
      return {(byte(7) << 8) | byte(8), (byte(5) << 8) | byte(6)};
    }
    at += 2 + len;
  }
  return {0, 0};
}

bool haveScanimage() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::string(dir) + "/scanimage").c_str(), X_OK) == 0) return true;
  }
  return false;
}

class AttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bossID_ = srv_.addUser("boss", "persons,passport_view");
    boss_.signInAs(bossID_);
    auto r = srv_.db().exec(
        "INSERT INTO persons(uuid, tenant_id, short_name, full_name, phone) "
        "VALUES ('p-uuid-1', 1, 'Иванов И. И.', 'Иванов Иван Иванович', '+7 (912) 345-67-89')");
    ASSERT_TRUE(r) << r.error();
    personID_ = r->lastInsertId;
  }

  std::string folder() const {
    return srv_.dataDir() + "/attachments/1/" + std::to_string(personID_);
  }
  std::string attachPath() const { return "/persons/" + std::to_string(personID_) + "/attach"; }

  Reply upload(const httplib::MultipartFormDataItems& items) {
    return boss_.postMultipart(attachPath(), items);
  }

  struct Row {
    int64_t id;
    std::string filename, mime, path;
    int64_t size;
    bool hasDoc;
  };
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto r = srv_.db().query(
        "SELECT id, filename, coalesce(mime, ''), path, size, doc_id IS NOT NULL FROM attachments "
        "WHERE person_id = ? ORDER BY id",
        {personID_});
    EXPECT_TRUE(r) << r.error();
    if (r) {
      for (const db::Row& row : *r) {
        out.push_back({row.i(0), row.s(1), row.s(2), row.s(3), row.i(4), row.i(5) != 0});
      }
    }
    return out;
  }

  std::vector<std::string> storedFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TestServer srv_;
  Client boss_{srv_};
  int64_t bossID_ = 0;
  int64_t personID_ = 0;
};

TEST_F(AttachmentsTest, UploadedFilesComeBackAsTheyWere) {
  Reply r = upload({{"file", kJpeg, "паспорт стр. 1.jpg", "image/jpeg"},
                    {"file", "%PDF-1.4 договор", "договор.pdf", "application/pdf"},
                    {"file", "заметка", "note.txt", ""}});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.location(), "/persons/" + std::to_string(personID_));

  std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  const std::regex name(R"(1/\d+/\d{8}-\d{6}-.+)");
  for (const Row& row : stored) {
    EXPECT_TRUE(std::regex_match(row.path, name)) << row.path;
    EXPECT_FALSE(row.hasDoc);
    EXPECT_EQ(readFile(srv_.dataDir() + "/attachments/" + row.path).size(),
              static_cast<size_t>(row.size));
  }
  EXPECT_EQ(stored[0].filename, "паспорт стр. 1.jpg");
  EXPECT_EQ(stored[0].mime, "image/jpeg");
  EXPECT_EQ(stored[2].mime, "");

  Reply jpg = boss_.get("/attachments/" + std::to_string(stored[0].id));
  ASSERT_EQ(jpg.status, 200);
  EXPECT_EQ(jpg.body, kJpeg);
  EXPECT_EQ(jpg.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(jpg.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(jpg.header("Content-Security-Policy"), "");
  // A non-ASCII name travels in filename*, with a plain stand-in beside it.
  EXPECT_EQ(rawHeader(srv_.port(), "/attachments/" + std::to_string(stored[0].id),
                      boss_.cookie("zazaviruvuz"), "Content-Disposition"),
            "inline; filename=\"_______ ___. 1.jpg\"; filename*=UTF-8''"
            "%D0%BF%D0%B0%D1%81%D0%BF%D0%BE%D1%80%D1%82%20%D1%81%D1%82%D1%80.%201.jpg");

  Reply pdf = boss_.get("/attachments/" + std::to_string(stored[1].id));
  EXPECT_EQ(pdf.header("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf.header("Content-Disposition").rfind("inline; ", 0), 0u);

  // The card lists the files for a holder of "passport_view".
  Reply card = boss_.get("/persons/" + std::to_string(personID_));
  EXPECT_NE(card.body.find("href=\"/attachments/" + std::to_string(stored[0].id) + "\""),
            std::string::npos);
  EXPECT_NE(card.body.find("паспорт стр. 1.jpg"), std::string::npos);
}

TEST_F(AttachmentsTest, TwoUploadsOfOneNameInOneSecondAreBothKept) {
  Reply r = upload({{"file", "first", "scan.jpg", "image/jpeg"},
                    {"file", "second", "scan.jpg", "image/jpeg"}});
  ASSERT_EQ(r.status, 302) << r.body;
  Reply again = upload({{"file", "third", "scan.jpg", "image/jpeg"}});
  ASSERT_EQ(again.status, 302);
  std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  std::vector<std::string> bodies;
  for (const Row& row : stored) {
    EXPECT_EQ(row.filename, "scan.jpg");
    bodies.push_back(boss_.get("/attachments/" + std::to_string(row.id)).body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(storedFiles().size(), 3u);
  EXPECT_NE(stored[0].path, stored[1].path);
}

TEST_F(AttachmentsTest, UploadNamesLoseFolderPartsAndControlCharacters) {
  struct Case {
    std::string sent;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"../../../point.db", "point.db"},
      {"C:\\Users\\kassa\\Desktop\\скан.jpg", "скан.jpg"},
      {"a/b\\c.txt", "c.txt"},
      {"..", "file"},
      // (A line break cannot travel in a part's header; the unit test below
      // covers it.)
      {"bad\tname\x01\x1B.txt", "badname.txt"},
      {std::string("nul\0byte.txt", 12), "nulbyte.txt"},
  };
  httplib::MultipartFormDataItems items;
  for (const Case& c : cases) items.push_back({"file", "x", c.sent, "text/plain"});
  ASSERT_EQ(upload(items).status, 302);
  std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(stored[i].filename, cases[i].shown);
    EXPECT_EQ(stored[i].path.find(".."), std::string::npos) << stored[i].path;
    EXPECT_TRUE(fs::exists(srv_.dataDir() + "/attachments/" + stored[i].path)) << stored[i].path;
  }
  // Nothing landed outside the counterparty's folder.
  EXPECT_EQ(storedFiles().size(), cases.size());
  EXPECT_EQ(readFile(srv_.dataDir() + "/point.db").substr(0, 6), "SQLite");
}

TEST_F(AttachmentsTest, ActiveContentIsSentAsASandboxedDownload) {
  ASSERT_EQ(upload({{"file", "<html><script>alert(1)</script>", "page.html", "text/html"},
                    {"file", "<svg xmlns='http://www.w3.org/2000/svg'/>", "logo.svg", "image/svg+xml"},
                    {"file", "<!DOCTYPE html><p>hi", "noext", ""},
                    {"file", "\x89PNG\r\n\x1A\nrest", "picture", ""},
                    {"file", "plain", "notes.txt", "text/plain"}})
                .status,
            302);
  std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 5u);
  // Quotes and backslashes cannot travel in a multipart name; the row can hold them.
  ASSERT_TRUE(srv_.db().exec("UPDATE attachments SET filename = ? WHERE id = ?",
                             {"say \"hi\" \\ now.txt", stored[4].id}));
  struct Case {
    size_t row;
    std::string type;
    std::string disposition;
  };
  const Case cases[] = {
      {0, "text/html; charset=utf-8", "attachment; filename=\"page.html\""},
      {1, "image/svg+xml", "attachment; filename=\"logo.svg\""},
      {2, "text/html; charset=utf-8", "attachment; filename=\"noext\""},  // guessed from the bytes
      {3, "image/png", "inline; filename=\"picture\""},
      {4, "text/plain; charset=utf-8", "inline; filename=\"say \\\"hi\\\" \\\\ now.txt\""},
  };
  for (const Case& c : cases) {
    Reply r = boss_.get("/attachments/" + std::to_string(stored[c.row].id));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.row;
    EXPECT_EQ(r.header("Content-Disposition"), c.disposition) << c.row;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.row;
    bool active = c.disposition.rfind("attachment", 0) == 0;
    EXPECT_EQ(r.header("Content-Security-Policy"), active ? "sandbox" : "") << c.row;
  }
}

TEST_F(AttachmentsTest, DownloadsAnswerRangesAndConditionalRequests) {
  ASSERT_EQ(upload({{"file", "0123456789", "digits.txt", "text/plain"}}).status, 302);
  std::string path = "/attachments/" + std::to_string(rows()[0].id);
  Reply full = boss_.get(path);
  EXPECT_EQ(full.body, "0123456789");
  std::string modified = full.header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  struct Case {
    httplib::Headers headers;
    int status;
    std::string body;
    std::string range;  // Content-Range
  };
  const std::vector<Case> cases = {
      {{{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
      {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
      {{{"If-Modified-Since", modified}}, 304, "", ""},
      {{{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=2-5"}, {"If-Range", modified}}, 206, "2345", "bytes 2-5/10"},
      {{{"Range", "bytes=2-5"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=2-5"}, {"If-Range", "\"a-tag\""}}, 200, "0123456789", ""},
      {{{"Range", "bytes=10-"}, {"If-Range", "\"a-tag\""}}, 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    std::string asked;
    for (const auto& [name, value] : c.headers) asked += name + ": " + value + "; ";
    Reply r = boss_.get(path, c.headers);
    EXPECT_EQ(r.status, c.status) << asked;
    EXPECT_EQ(r.body, c.body) << asked;
    EXPECT_EQ(r.header("Content-Range"), c.range) << asked;
    EXPECT_EQ(r.header("Content-Disposition"), "inline; filename=\"digits.txt\"") << asked;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << asked;
  }
}

TEST_F(AttachmentsTest, LargeUploadsSpilledToDiskAreStoredWhole) {
  std::string big(33 << 20, 'z');
  big[0] = 'a';
  big.back() = 'b';
  ASSERT_EQ(upload({{"file", big, "big.bin", "application/octet-stream"}}).status, 302);
  std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(readFile(srv_.dataDir() + "/attachments/" + stored[0].path), big);
}

TEST_F(AttachmentsTest, DownloadsStayInsideTheAttachmentsFolder) {
  fs::create_directories(folder());
  std::ofstream(srv_.dataDir() + "/secret.txt") << "secret";
  ::symlink((srv_.dataDir() + "/secret.txt").c_str(), (folder() + "/link.txt").c_str());
  struct Case {
    std::string path;
    int64_t tenant;
  };
  const Case cases[] = {
      {"../secret.txt", 1},
      {"1/" + std::to_string(personID_) + "/../../../secret.txt", 1},
      {srv_.dataDir() + "/secret.txt", 1},
      {"1\\..\\..\\secret.txt", 1},
      {"1/" + std::to_string(personID_) + "/link.txt", 1},  // a link leading out
      {"1/" + std::to_string(personID_) + "/missing.jpg", 1},
      {"2/1/other.txt", 2},  // another shop's file
  };
  fs::create_directories(srv_.dataDir() + "/attachments/2/1");
  std::ofstream(srv_.dataDir() + "/attachments/2/1/other.txt") << "other";
  for (const Case& c : cases) {
    auto r = srv_.db().exec(
        "INSERT INTO attachments(tenant_id, person_id, filename, path) VALUES (?, ?, 'x', ?)",
        {c.tenant, personID_, c.path});
    ASSERT_TRUE(r) << r.error();
    Reply got = boss_.get("/attachments/" + std::to_string(r->lastInsertId));
    EXPECT_EQ(got.status, 404) << c.path;
    EXPECT_EQ(got.body, "404 page not found\n") << c.path;
  }
  EXPECT_EQ(boss_.get("/attachments/999999").status, 404);
  EXPECT_EQ(boss_.get("/attachments/abc").status, 404);
}

TEST_F(AttachmentsTest, RightsGuardUploadsScansAndDownloads) {
  ASSERT_EQ(upload({{"file", kJpeg, "a.jpg", "image/jpeg"}}).status, 302);
  std::string file = "/attachments/" + std::to_string(rows()[0].id);

  Client clerk(srv_);
  clerk.signInAs(srv_.addUser("clerk", "persons"));
  EXPECT_EQ(clerk.get(file).status, 403);
  // Without the right the card shows only how many files there are.
  Reply card = clerk.get("/persons/" + std::to_string(personID_));
  EXPECT_NE(card.body.find("файлов: 1, открыть может только сотрудник с правом «Видеть паспортные "
                           "данные»"),
            std::string::npos);
  EXPECT_EQ(card.body.find("a.jpg"), std::string::npos);

  Client cashier(srv_);
  cashier.signInAs(srv_.addUser("cashier", "sale,passport_view"));
  EXPECT_EQ(cashier.postMultipart(attachPath(), {{"file", "x", "b.jpg", "image/jpeg"}}).status, 403);
  EXPECT_EQ(cashier.post("/persons/" + std::to_string(personID_) + "/scan").status, 403);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(AttachmentsTest, AttachWithoutAMultipartFormFails) {
  Reply r = boss_.post(attachPath(), {{"file", "x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("файл: "), std::string::npos);
  EXPECT_TRUE(rows().empty());
}

// A file whose row cannot be written would be listed nowhere: it goes, and
// the answer says why.
TEST_F(AttachmentsTest, AFileWhoseRowFailsIsNotKept) {
  ASSERT_TRUE(srv_.db().exec("CREATE TRIGGER no_rows BEFORE INSERT ON attachments "
                             "BEGIN SELECT RAISE(ABORT, 'диск полон'); END"));
  Reply up = upload({{"file", kJpeg, "скан.jpg", "image/jpeg"}});
  EXPECT_EQ(up.status, 400);
  EXPECT_NE(up.body.find("диск полон"), std::string::npos) << up.body;

  srv_.app().setSetting(1, "scanner_mode", "test");
  Reply scan = boss_.post("/persons/" + std::to_string(personID_) + "/scan");
  EXPECT_EQ(scan.status, 302);
  EXPECT_NE(scan.location().find("диск"), std::string::npos) << scan.location();

  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(storedFiles(), std::vector<std::string>{});
}

TEST_F(AttachmentsTest, TestModeScanStoresAPictureWithItsCaption) {
  srv_.app().setSetting(1, "scanner_mode", "test");
  // Neither a scanner nor SANE takes part in the test picture.
  srv_.app().setSetting(1, "scanner_device", "nosuch:device");
  Reply r = boss_.post("/persons/" + std::to_string(personID_) + "/scan", {{"ret", "/docs/3"}});
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/persons/" + std::to_string(personID_) + "?ret=/docs/3");

  std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 1u) << r.location();
  EXPECT_TRUE(std::regex_match(stored[0].filename,
                               std::regex(R"(Тестовый скан паспорта \d\d\.\d\d\.\d{4} \d\d:\d\d\.jpg)")))
      << stored[0].filename;
  EXPECT_EQ(stored[0].mime, "image/jpeg");
  EXPECT_TRUE(std::regex_match(stored[0].path, std::regex(R"(1/\d+/\d{8}-\d{6}-passport\.jpg)")));
  std::string jpeg = readFile(srv_.dataDir() + "/attachments/" + stored[0].path);
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpegSize(jpeg), std::make_pair(1240, 880));
  EXPECT_EQ(static_cast<int64_t>(jpeg.size()), stored[0].size);
  EXPECT_NE(jpeg.find("Паспорт: Иванов Иван Иванович\nТелефон: +7 (912) 345-67-89\n"),
            std::string::npos);
  EXPECT_NE(jpeg.find("Оформил: boss"), std::string::npos);
  // No temporary file stays behind.
  EXPECT_EQ(storedFiles().size(), 1u);
  EXPECT_EQ(*srv_.db().scalar("SELECT count(*) FROM audit WHERE action = 'passport_scan' AND ref = ?",
                              {std::to_string(personID_)}),
            1);
}

// The real path through SANE's own test device.
TEST_F(AttachmentsTest, ARealScanStoresWhatScanimageWrote) {
  if (!haveScanimage()) GTEST_SKIP() << "scanimage (Debian sane-utils) is not installed";
  srv_.app().setSetting(1, "scanner_device", "test");
  srv_.app().setSetting(1, "scanner_dpi", "25");
  srv_.app().setSetting(1, "scanner_color", "gray");
  Reply r = boss_.post("/persons/" + std::to_string(personID_) + "/scan");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/persons/" + std::to_string(personID_));
  std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 1u) << r.location();
  EXPECT_TRUE(std::regex_match(stored[0].filename,
                               std::regex(R"(Скан паспорта \d\d\.\d\d\.\d{4} \d\d:\d\d\.jpg)")))
      << stored[0].filename;
  std::string jpeg = readFile(srv_.dataDir() + "/attachments/" + stored[0].path);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_GT(jpegSize(jpeg).first, 0);
  EXPECT_NE(jpegSize(jpeg), std::make_pair(1240, 880));
  EXPECT_EQ(storedFiles().size(), 1u);
}

// An id from the request reaches only a counterparty of the user's shop.
TEST_F(AttachmentsTest, UploadsAndScansForAnotherShopsCounterpartyAreRefused) {
  ASSERT_TRUE(srv_.db().exec("UPDATE persons SET tenant_id = 2 WHERE id = ?", {personID_}));
  srv_.app().setSetting(1, "scanner_mode", "test");
  Reply up = upload({{"file", kJpeg, "a.jpg", "image/jpeg"}});
  EXPECT_EQ(up.status, 400);
  EXPECT_NE(up.body.find("контрагент не найден"), std::string::npos) << up.body;
  Reply scan = boss_.post("/persons/" + std::to_string(personID_) + "/scan");
  EXPECT_EQ(scan.location(), "/persons/" + std::to_string(personID_) + "?msg=клиент+не+найден");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(storedFiles().empty());
  // Nor a number that names no counterparty at all.
  EXPECT_EQ(boss_.postMultipart("/persons/424242/attach", {{"file", "x", "b.jpg", "image/jpeg"}}).status,
            400);
  EXPECT_FALSE(fs::exists(srv_.dataDir() + "/attachments/1/424242"));
}

TEST_F(AttachmentsTest, FailedScansReportAndStoreNothing) {
  if (!haveScanimage()) GTEST_SKIP() << "scanimage (Debian sane-utils) is not installed";
  std::string scan = "/persons/" + std::to_string(personID_) + "/scan";
  srv_.app().setSetting(1, "scanner_device", "nosuch:device");
  Reply r = boss_.post(scan, {{"ret", "/docs/3"}});
  ASSERT_EQ(r.status, 302);
  std::string loc = r.location();
  EXPECT_EQ(loc.rfind("/persons/" + std::to_string(personID_) + "?ret=/docs/3&msg=", 0), 0u) << loc;
  EXPECT_NE(loc.find("Сканирование+не+удалось:"), std::string::npos) << loc;
  EXPECT_NE(loc.find("nosuch:device"), std::string::npos) << loc;
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(storedFiles().empty());

  // No scanner at all: SANE without any backend configured.
  TempDir noBackends;
  srv_.app().setSetting(1, "scanner_device", "");
  ::setenv("SANE_CONFIG_DIR", noBackends.path().c_str(), 1);
  Reply none = boss_.post(scan);
  ::unsetenv("SANE_CONFIG_DIR");
  EXPECT_EQ(none.location(),
            "/persons/" + std::to_string(personID_) +
                "?msg=Сканер+не+найден:+проверьте,+что+МФУ+включено+и+подключено+к+этому+компьютеру");
  EXPECT_TRUE(rows().empty());

  ASSERT_TRUE(srv_.db().exec("UPDATE persons SET deleted = 1 WHERE id = ?", {personID_}));
  Reply gone = boss_.post(scan);
  EXPECT_EQ(gone.location(), "/persons/" + std::to_string(personID_) + "?msg=клиент+не+найден");
  EXPECT_TRUE(rows().empty());
}

TEST(ScanArgs, SettingsBecomeScanimageOptions) {
  struct Case {
    ScanSettings s;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"wia", "200", "color", ""},
       {"scanimage", "--format=jpeg", "--output-file=/o.jpg", "--resolution=200", "--mode=Color"}},
      {{"wia", "300", "gray", "epson2:libusb:001:004"},
       {"scanimage", "--device-name=epson2:libusb:001:004", "--format=jpeg", "--output-file=/o.jpg",
        "--resolution=300", "--mode=Gray"}},
      {{"", "150", "bw", ""},
       {"scanimage", "--format=jpeg", "--output-file=/o.jpg", "--resolution=150", "--mode=Lineart"}},
      {{"wia", "-5; rm", "purple", ""},
       {"scanimage", "--format=jpeg", "--output-file=/o.jpg", "--resolution=200", "--mode=Color"}},
      // The test mode draws its picture itself; the setting plays no part here.
      {{"test", "75", "bw", "test"},
       {"scanimage", "--device-name=test", "--format=jpeg", "--output-file=/o.jpg",
        "--resolution=75", "--mode=Lineart"}},
  };
  for (const Case& c : cases) EXPECT_EQ(scanArgs(c.s, "/o.jpg"), c.want) << c.s.mode << " " << c.s.dpi;
}

TEST(Filenames, CleanNamesAndDispositions) {
  struct Case {
    std::string name;
    std::string clean;
  };
  const Case cases[] = {
      {"dir/sub\\file.pdf", "file.pdf"},
      {"  spaced.jpg  ", "spaced.jpg"},
      {"", "file"},
      {"/", "file"},
      {"bad\xFFname.txt", "bad\xEF\xBF\xBDname.txt"},
      {"tab\there\x7F.txt", "tabhere.txt"},
      {std::string(300, 'a') + ".jpeg", std::string(175, 'a') + ".jpeg"},
      {std::string(200, 'x') + "\xD0\xB6", std::string(180, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanFilename(c.name), c.clean) << c.name;
  // Cut at a character boundary.
  std::string cyr = "a";
  for (int i = 0; i < 100; ++i) cyr += "ж";
  EXPECT_EQ(cleanFilename(cyr), cyr.substr(0, 179));

  EXPECT_EQ(contentDisposition("inline", "a\r\n\"b\\.pdf"), "inline; filename=\"a\\\"b\\\\.pdf\"");
  EXPECT_EQ(contentDisposition("attachment", "ё.txt"),
            "attachment; filename=\"_.txt\"; filename*=UTF-8''%D1%91.txt");
}

TEST(ProtectDir, ClosesTheFolderOnceAndLeavesAMarker) {
  TempDir dir;
  std::string folder = dir.path() + "/attachments";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  protectDir(folder);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string marker = readFile(folder + "/.protected");
  EXPECT_TRUE(std::regex_match(
      marker, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \S+\n)")))
      << marker;
  // The marker stops the step for good.
  ::chmod(folder.c_str(), 0755);
  protectDir(folder);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(ProtectDir, TheProgramClosesItsAttachmentsFolderAtStart) {
  TestServer srv;
  struct stat st {};
  ASSERT_EQ(::stat((srv.dataDir() + "/attachments").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(srv.dataDir() + "/attachments/.protected"));
}

TEST(AttachmentType, ExtensionFirstThenTheBytes) {
  struct Case {
    std::string name, head, want;
  };
  const Case cases[] = {
      {"a.JPG", "", "image/jpeg"},
      {"a.pdf", "<html>", "application/pdf"},
      {"x", "%PDF-1.7", "application/pdf"},
      {"x", "  <HTML><body>", "text/html; charset=utf-8"},
      {"x", "<?xml version='1.0'?><svg/>", "text/xml; charset=utf-8"},
      {"x", "plain words", "text/plain; charset=utf-8"},
      {"x", std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"x.unknownext", "GIF89a...", "image/gif"},
  };
  for (const Case& c : cases) EXPECT_EQ(attachmentType(c.name, c.head), c.want) << c.name << c.head;
  for (const char* t : {"text/html; charset=utf-8", "image/svg+xml", "text/xml", "application/xml",
                        "application/xhtml+xml", "text/javascript", "application/rss+xml"}) {
    EXPECT_TRUE(activeType(t)) << t;
  }
  for (const char* t : {"image/jpeg", "application/pdf", "text/plain; charset=utf-8", "image/png"}) {
    EXPECT_FALSE(activeType(t)) << t;
  }
}

}  // namespace
