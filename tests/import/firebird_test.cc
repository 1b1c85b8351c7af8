// Reaching a legacy database through the real Firebird engine: typed values,
// texts, the probe, the file search and the opening with its private copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/legacy_fixture.h"
#include "import/firebird.h"
#include "import/firebird_db.h"

namespace {

using testing_zz::TempDir;

std::vector<LegacyRow> rows(LegacyDB& db, const std::string& sql) {
  std::vector<LegacyRow> out;
  Status st = db.query(sql, [&](const LegacyRow& r) {
    out.push_back(r);
    return Status{};
  });
  EXPECT_TRUE(st) << sql << ": " << st.error();
  return out;
}

std::unique_ptr<LegacyDB> attach(const std::string& path) {
  auto db = attachFirebird({path, testing_zz::kLegacyUser, testing_zz::kLegacyPassword, true});
  EXPECT_TRUE(db) << (db ? "" : db.error());
  return db ? std::move(*db) : nullptr;
}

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
  auto got = rows(*db, "SELECT ID, SM, BIG, PRICE, QTY, SMALLDEC, D, F, DT, TM, TS, CH, VC, NOTE, "
                       "FLAG, CAST(TM AS VARCHAR(20)) FROM T ORDER BY ID");
  ASSERT_EQ(got.size(), 2u);
  const LegacyRow& r = got[0];
  using K = LegacyValue::Kind;
  struct Case {
    int col;
    K kind;
    int64_t num;
    int scale;
    std::string text;
  };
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
    if (c.kind == K::Text) EXPECT_EQ(v.text, c.text);
    else EXPECT_EQ(v.num, c.num);
    if (c.kind == K::Decimal) EXPECT_EQ(v.scale, c.scale);
  }
  EXPECT_EQ(r[3].scaled(2), 123456);
  EXPECT_EQ(r[6].kind, K::Double);
  EXPECT_DOUBLE_EQ(r[6].dbl, 0.25);
  EXPECT_EQ(r[7].kind, K::Double);
  EXPECT_DOUBLE_EQ(r[7].dbl, 1.5);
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
  Status st = db->query("SELECT A FROM NOSUCH", [](const LegacyRow&) { return Status{}; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("NOSUCH"), std::string::npos) << st.error();
  int seen = 0;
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
  Status st = db->query("INSERT INTO N VALUES (1)", [](const LegacyRow&) { return Status{}; });
  EXPECT_FALSE(st);
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM N").at(0).at(0).num, 0);
}

}  // namespace
