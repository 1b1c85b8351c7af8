#include "catalogue/refs.h"

#include <gtest/gtest.h>

#include <string>

#include "catalogue/goods.h"
#include "harness/harness.h"
#include "harness/text.h"

namespace {

using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::has;

using testing_zz::withMsg;

class RefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec("DELETE FROM units");
    exec("DELETE FROM warranties");
    exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой магазин')");
    editor_.signInAs(srv_.addUser("editor", "goods_edit"));
    seller_.signInAs(srv_.addUser("seller", "sale"));
  }
  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  // Table names come from the tests themselves.
  int64_t entry(const std::string& table, const std::string& name, int64_t tenant = 1) {
    return exec("INSERT INTO " + table + "(tenant_id, name) VALUES (?, ?)", {tenant, name});
  }
  int64_t goodsWith(const std::string& column, int64_t id, int deleted = 0) {
    return exec("INSERT INTO goods(uuid, tenant_id, name, deleted, " + column +
                    ") VALUES (lower(hex(randomblob(16))), 1, 'g', ?, ?)",
                {deleted, id});
  }
  std::string value(const std::string& table, int64_t id, const std::string& column = "name") {
    auto r = srv_.db().queryRow("SELECT " + column + " FROM " + table + " WHERE id = ?", {id});
    EXPECT_TRUE(r);
    return r && *r ? (*r)->s(0) : "<gone>";
  }
  Reply save(const std::string& table, const Fields& f) { return editor_.post("/refs/" + table + "/save", f); }

  TestServer srv_;
  Client editor_{srv_};
  Client seller_{srv_};
};

TEST_F(RefsTest, OnlyTheThreeTablesExist) {
  for (const char* table : {"goods", "users", "units;DROP", "Units", "settings"}) {
    std::string t = table;
    Reply list = editor_.get("/refs/" + t);
    EXPECT_EQ(list.status, 404) << t;
    EXPECT_EQ(list.body, "404 page not found\n") << t;
    EXPECT_EQ(save(t, {{"name", "x"}}).status, 404) << t;
    EXPECT_EQ(editor_.post("/refs/" + t + "/default", {{"id", "1"}}).status, 404) << t;
    // The right is asked first.
    EXPECT_EQ(seller_.post("/refs/" + t + "/save", {{"name", "x"}}).status, 403) << t;
  }
  EXPECT_EQ(*srv_.db().scalar("SELECT count(*) FROM goods"), 0);
  for (const char* table : {"units", "warranties", "markup_groups"}) {
    EXPECT_EQ(seller_.get(std::string("/refs/") + table).status, 200) << table;
  }
}

TEST_F(RefsTest, ListShowsUsesTheDefaultAndTheTexts) {
  int64_t piece = entry("units", "шт.");
  int64_t kg = entry("units", "кг");
  entry("units", "Чужая", 2);
  goodsWith("unit_id", piece);
  goodsWith("unit_id", piece);
  goodsWith("unit_id", piece, 1);  // deleted goods do not count
  exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, 'default_units', ?)", {std::to_string(kg)});

  Reply r = seller_.get("/refs/units");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "<title>Единицы измерения — Selvantteam Магазин</title>"));
  EXPECT_TRUE(has(r.body, "Ед. изм."));
  EXPECT_TRUE(has(r.body, "<h1>Справочник: Единицы измерений</h1>"));
  EXPECT_TRUE(has(r.body, "data-menu=\"simple\" data-table=\"units\""));
  const std::string p = std::to_string(piece), k = std::to_string(kg);
  EXPECT_TRUE(has(r.body, "<tr data-id=\"" + p + "\" data-name=\"шт.\" data-used=\"2\" class=\"sel\">")) << r.body;
  EXPECT_TRUE(has(r.body, "<tr data-id=\"" + k + "\" data-name=\"кг\" data-used=\"0\" data-default=\"1\">"));
  EXPECT_FALSE(has(r.body, "Чужая"));
  EXPECT_FALSE(has(r.body, "Значение"));
  EXPECT_FALSE(has(r.body, "refDlg"));  // the entry dialog is for editors
  EXPECT_TRUE(has(editor_.get("/refs/units").body, "id=\"refDlg\""));

  int64_t group = exec("INSERT INTO markup_groups(tenant_id, name, pct) VALUES (1, 'Телефоны', 1250)");
  Reply groups = editor_.get("/refs/markup_groups");
  EXPECT_TRUE(has(groups.body, "<h1>Справочник: Группы наценки</h1>"));
  EXPECT_TRUE(has(groups.body, "<th>Значение</th>"));
  EXPECT_TRUE(has(groups.body, "data-pct=\"12,50\""));
  EXPECT_TRUE(has(groups.body, "<td class=\"num\">12,50</td>"));
  EXPECT_TRUE(has(groups.body, "name=\"pct\""));
  EXPECT_TRUE(has(groups.body, "data-id=\"" + std::to_string(group) + "\""));

  auto list = refList(srv_.db(), "units", 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, piece);
  EXPECT_TRUE(refList(srv_.db(), "goods", 1).empty());
}

TEST_F(RefsTest, AnEntryUsedByLiveGoodsIsNotDeleted) {
  int64_t used = entry("warranties", "12 мес.");
  int64_t oldOnly = entry("warranties", "1 мес.");
  goodsWith("warranty_id", used);
  int64_t old = goodsWith("warranty_id", oldOnly, 1);

  Reply refused = save("warranties", {{"id", std::to_string(used)}, {"delete", "1"}});
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.location(), withMsg("/refs/warranties", "Нельзя удалить: используется в товарах"));
  EXPECT_EQ(value("warranties", used), "12 мес.");

  Reply done = save("warranties", {{"id", std::to_string(oldOnly)}, {"delete", "1"}});
  EXPECT_EQ(done.location(), "/refs/warranties");
  EXPECT_EQ(value("warranties", oldOnly), "<gone>");
  // The deleted item keeps the id; its warranty reads empty.
  auto g = goodsByID(srv_.db(), old);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->WarrantyID, oldOnly);
  EXPECT_EQ(g->Warranty, "");

  int64_t foreign = entry("warranties", "Чужая", 2);
  save("warranties", {{"id", std::to_string(foreign)}, {"delete", "1"}});
  EXPECT_EQ(value("warranties", foreign), "Чужая");
}

TEST_F(RefsTest, NamesAreRequiredAndRenameOnlyTheShopsEntries) {
  int64_t id = entry("units", "шт.");
  int64_t foreign = entry("units", "Чужая", 2);

  EXPECT_EQ(save("units", {{"id", std::to_string(id)}, {"name", "   "}}).location(),
            withMsg("/refs/units", "Введите название"));
  EXPECT_EQ(value("units", id), "шт.");

  EXPECT_EQ(save("units", {{"id", std::to_string(id)}, {"name", " штука "}}).location(), "/refs/units");
  EXPECT_EQ(value("units", id), "штука");
  save("units", {{"id", std::to_string(foreign)}, {"name", "Моя"}});
  EXPECT_EQ(value("units", foreign), "Чужая");

  EXPECT_EQ(save("units", {{"id", "0"}, {"name", "упак."}}).location(), "/refs/units");
  EXPECT_EQ(*srv_.db().scalar("SELECT count(*) FROM units WHERE tenant_id = 1 AND name = 'упак.'"), 1);
  EXPECT_EQ(seller_.post("/refs/units/save", {{"id", "0"}, {"name", "x"}}).status, 403);
  EXPECT_EQ(*srv_.db().scalar("SELECT count(*) FROM units WHERE name = 'x'"), 0);
}

TEST_F(RefsTest, MarkupIsReadAsMoneyAndKeptBetweenZeroAndAThousandPercent) {
  int64_t g = exec("INSERT INTO markup_groups(tenant_id, name, pct) VALUES (1, 'Телефоны', 700)");
  const std::string range = withMsg("/refs/markup_groups", "Наценка — от 0 до 1000 %");
  struct Case {
    const char* pct;
    std::string location;
    int64_t stored;
  };
  const Case cases[] = {
      {"12,5", "/refs/markup_groups", 1250},  {"1000", "/refs/markup_groups", 100000},
      {"1000,01", range, 100000},             {"-5", range, 100000},
      {"", "/refs/markup_groups", 0},         {" 1 000,5 ", range, 0},
      {" 99,99 ", "/refs/markup_groups", 9999}, {"inf", "/refs/markup_groups", 0},
  };
  for (const Case& c : cases) {
    Reply r = save("markup_groups", {{"id", std::to_string(g)}, {"name", "Телефоны"}, {"pct", c.pct}});
    EXPECT_EQ(r.location(), c.location) << c.pct;
    EXPECT_EQ(value("markup_groups", g, "pct"), std::to_string(c.stored)) << c.pct;
  }

  // A new group with a markup out of range is made with 0.
  Reply r = save("markup_groups", {{"id", "0"}, {"name", "Аксессуары"}, {"pct", "5000"}});
  EXPECT_EQ(r.location(), range);
  auto made = srv_.db().queryRow("SELECT pct FROM markup_groups WHERE name = 'Аксессуары'");
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->i(0), 0);

  // Other tables ignore "pct".
  int64_t unit = entry("units", "шт.");
  EXPECT_EQ(save("units", {{"id", std::to_string(unit)}, {"name", "шт."}, {"pct", "5000"}}).location(), "/refs/units");
}

// A write the database refuses is answered as a failure with its cause,
// never with the list as if saved.
TEST_F(RefsTest, AFailedWriteIsShownWithItsCause) {
  int64_t unit = entry("units", "шт.");
  int64_t group = exec("INSERT INTO markup_groups(tenant_id, name, pct) VALUES (1, 'Телефоны', 700)");
  struct Case {
    const char* what;
    const char* trap;
    const char* table;
    Fields fields;
    const char* column;
    int64_t id;
    const char* kept;
  };
  const Case cases[] = {
      {"rename", "BEFORE UPDATE ON units", "units", {{"id", std::to_string(unit)}, {"name", "штука"}}, "name",
       unit, "шт."},
      {"delete", "BEFORE DELETE ON units", "units", {{"id", std::to_string(unit)}, {"delete", "1"}}, "name",
       unit, "шт."},
      {"new entry", "BEFORE INSERT ON units", "units", {{"id", "0"}, {"name", "упак."}}, "name", 0, ""},
      {"markup", "BEFORE UPDATE OF pct ON markup_groups", "markup_groups",
       {{"id", std::to_string(group)}, {"name", "Телефоны"}, {"pct", "12"}}, "pct", group, "700"},
  };
  for (const Case& c : cases) {
    exec(std::string("CREATE TRIGGER trap ") + c.trap + " BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
    Reply r = save(c.table, c.fields);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_TRUE(has(r.body, "справочник: ")) << c.what << "\n" << r.body;
    EXPECT_TRUE(has(r.body, "диск полон")) << c.what;
    if (c.id > 0) {
      EXPECT_EQ(value(c.table, c.id, c.column), c.kept) << c.what;
    } else {
      EXPECT_EQ(*srv_.db().scalar("SELECT count(*) FROM units WHERE name = 'упак.'"), 0) << c.what;
    }
    exec("DROP TRIGGER trap");
  }
}

TEST_F(RefsTest, TheDefaultIsSetAndClearedWithoutLookingTheEntryUp) {
  auto stored = [&] { return srv_.app().setting(1, "default_warranties"); };
  struct Case {
    Fields fields;
    std::string want;
  };
  const Case cases[] = {
      {{{"id", "7"}}, "7"},
      {{{"id", "0"}}, ""},
      {{{"id", "12"}}, "12"},
      {{{"id", "12"}, {"off", "1"}}, ""},
      {{{"id", "99"}}, "99"},
      {{{"id", "abc"}}, ""},
  };
  for (const Case& c : cases) {
    Reply r = editor_.post("/refs/warranties/default", c.fields);
    EXPECT_EQ(r.location(), "/refs/warranties");
    EXPECT_EQ(stored(), c.want) << c.fields[0].second;
  }
  EXPECT_EQ(seller_.post("/refs/warranties/default", {{"id", "5"}}).status, 403);
  EXPECT_EQ(stored(), "");
  editor_.post("/refs/markup_groups/default", {{"id", "3"}});
  EXPECT_EQ(srv_.app().setting(1, "default_markup_groups"), "3");
}

// A new group and its markup are written together: when the markup cannot
// be stored, no group without it is left behind, and the page says why.
TEST_F(RefsTest, AGroupWhoseMarkupFailsIsNotCreated) {
  exec("CREATE TRIGGER no_markup BEFORE UPDATE OF pct ON markup_groups "
       "BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  const int64_t before = srv_.scalar("SELECT count(*) FROM markup_groups");
  Reply r = save("markup_groups", {{"id", "0"}, {"name", "Аксессуары"}, {"pct", "12,5"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(has(r.body, "<p class=\"err big\">справочник: диск полон</p>")) << r.body;
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM markup_groups"), before);
}

}  // namespace
