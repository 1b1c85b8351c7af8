// Stored files (attachments, stored copies of the database) go out as a
// file server sends them: one range as a 206 part, several ranges as the
// whole file, a range past the end as 416.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness/harness.h"

namespace {

using namespace testing_zz;

const std::string kStored = "0123456789abcdefghij";

TEST(StoredFiles, RangesAreAnsweredAsAFileServerAnswersThem) {
  TestServer server;
  Client c(server);
  c.signInAs(server.addUser("keeper", "passport_view,settings"));
  std::filesystem::create_directories(server.dataDir() + "/attachments/1/1");
  std::filesystem::create_directories(server.dataDir() + "/backups");
  { std::ofstream(server.dataDir() + "/attachments/1/1/note.txt") << kStored; }
  { std::ofstream(server.dataDir() + "/backups/point-2025-03-14.db") << kStored; }
  int64_t att = server.exec(
      "INSERT INTO attachments(tenant_id, person_id, filename, path) VALUES (1, 1, 'note.txt', '1/1/note.txt')");
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"", 200, kStored, ""},
      {"bytes=2-5", 206, "2345", "bytes 2-5/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=0-,0-", 200, kStored, ""},
      {"bytes=0-1,3-4", 200, kStored, ""},
      {"bytes=30-", 416, "", "bytes */20"},
  };
  for (const std::string& path : {"/attachments/" + std::to_string(att), std::string("/backup/point-2025-03-14.db")}) {
    for (const Case& cs : cases) {
      httplib::Headers h;
      if (*cs.range) h.emplace("Range", cs.range);
      Reply r = c.get(path, h);
      EXPECT_EQ(r.status, cs.status) << path << " " << cs.range;
      EXPECT_EQ(r.body, cs.body) << path << " " << cs.range;
      EXPECT_EQ(r.header("Content-Range"), cs.contentRange) << path << " " << cs.range;
    }
  }
}

}  // namespace
