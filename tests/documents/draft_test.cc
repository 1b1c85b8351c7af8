// A draft's beginning and end: a new-document link whose write fails, and a
// deleted draft whose id the next document takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/units.h"
#include "harness/harness.h"
#include "harness/text.h"
#include "harness/process.h"

namespace {

using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::has;

class DraftTest : public ::testing::Test {
 protected:
  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  int64_t scalar(const std::string& sql, db::Args args = {}) { return srv_.scalar(sql, std::move(args)); }

  Client as(int64_t userID) {
    Client c(srv_);
    c.signInAs(userID);
    return c;
  }
  static std::string page(int64_t docID) { return "/docs/" + std::to_string(docID); }
  // The document a new-document link led to.
  static int64_t idOf(const Reply& r) {
    const std::string loc = r.location();
    if (loc.rfind("/docs/", 0) != 0) return 0;
    return atoi64(loc.substr(6));
  }
  std::string log() { return testing_zz::readFile(srv_.dataDir() + "/zazaviruvuz.log"); }

  TestServer srv_;
};

TEST_F(DraftTest, ADeletedDraftsFilesStayWithTheClientAndNeverShowOnTheNextDocument) {
  Client c = as(srv_.addUser("buyer", "purchase,passport_view"));
  const int64_t seller = exec(
      "INSERT INTO persons(uuid, tenant_id, kind, short_name, full_name) "
      "VALUES ('seller', 1, 'individual', 'Иванов', 'Иванов Иван')");
  auto openWithSeller = [&] {
    int64_t id = idOf(c.get("/newdoc/purchase"));
    EXPECT_GT(id, 0);
    EXPECT_EQ(c.get(page(id) + "?person=" + std::to_string(seller)).location(), page(id));
    return id;
  };

  const int64_t first = openWithSeller();
  ASSERT_EQ(c.postMultipart(page(first) + "/attach", {{"file", "скан", "passport.jpg", "image/jpeg"}})
                .location(),
            page(first));
  EXPECT_TRUE(has(c.get(page(first)).body, "в этой сделке (1)"));
  ASSERT_EQ(c.post(page(first) + "/cancel").location(), "/journal");
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), 0);

  // The file and its row stay with the client, tied to no document.
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments WHERE person_id = ? AND doc_id IS NULL", {seller}), 1);
  const std::string path = srv_.text("SELECT path FROM attachments WHERE person_id = ?", {seller});
  EXPECT_TRUE(std::filesystem::exists(srv_.dataDir() + "/attachments/" + path)) << path;

  // The next document takes the freed id and starts without files of its own.
  const int64_t next = openWithSeller();
  EXPECT_EQ(next, first);
  const std::string body = c.get(page(next)).body;
  EXPECT_TRUE(has(body, "в этой сделке (0)")) << body;
  EXPECT_TRUE(has(body, "passport.jpg"));  // still among the client's files
}

TEST_F(DraftTest, FilesLeftTiedToAGoneDocumentAreUntiedOnStart) {
  const int64_t author = srv_.addUser("author", "purchase");
  const int64_t live = exec(
      "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, user_id) "
      "VALUES ('live', 1, 1, 'purchase', 1, '2024-05-01', ?)",
      {author});
  auto file = [&](db::Arg docID) {
    return exec(
        "INSERT INTO attachments(tenant_id, person_id, doc_id, filename, path) VALUES (1, 1, ?, 'f.jpg', 'x')",
        {docID});
  };
  const int64_t tied = file(live), orphan = file(live + 1), loose = file(nullptr);
  ASSERT_TRUE(srv_.db().migrate());
  auto docOf = [&](int64_t id) {
    return scalar("SELECT coalesce(doc_id, 0) FROM attachments WHERE id = ?", {id});
  };
  EXPECT_EQ(docOf(tied), live);
  EXPECT_EQ(docOf(orphan), 0);
  EXPECT_EQ(docOf(loose), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 3);
}

TEST_F(DraftTest, ANewDraftWhoseWriteFailsAnswersItsErrorWithNoTransactionOpen) {
  struct Case {
    const char* name;
    const char* trigger;
    bool emptyDraftFirst;  // the link re-dates the user's empty draft
  };
  const Case cases[] = {
      {"insert", "BEFORE INSERT ON documents", false},
      {"re-date", "BEFORE UPDATE ON documents", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c = as(srv_.addUser(std::string("seller-") + k.name, "sale"));
    int64_t empty = 0;
    if (k.emptyDraftFirst) {
      empty = idOf(c.get("/newdoc/sale"));
      ASSERT_GT(empty, 0);
    }
    const int64_t documents = scalar("SELECT count(*) FROM documents");
    exec(std::string("CREATE TRIGGER refuse ") + k.trigger +
         " BEGIN SELECT RAISE(ABORT, 'запись запрещена'); END");

    Reply r = c.get("/newdoc/sale");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(has(r.body, "новый документ")) << r.body;
    EXPECT_TRUE(has(r.body, "запись запрещена")) << r.body;
    EXPECT_FALSE(has(log(), "обращение мимо открытой транзакции"));
    EXPECT_EQ(scalar("SELECT count(*) FROM documents"), documents);

    // Nothing was left open: the writer takes the next draft at once.
    exec("DROP TRIGGER refuse");
    r = c.get("/newdoc/sale");
    ASSERT_EQ(r.status, 302) << r.body;
    if (k.emptyDraftFirst) {
      EXPECT_EQ(idOf(r), empty);
    } else {
      EXPECT_EQ(scalar("SELECT count(*) FROM documents"), documents + 1);
    }
  }
}

}  // namespace
