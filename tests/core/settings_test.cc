#include "core/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/tpl/value.h"
#include "harness/harness.h"

namespace {

using testing_zz::TempDir;
using json = nlohmann::json;

// The user's switches as the pages read them, by name.
json prefsOf(App& app, const User* u) {
  const Switches on = app.switches(u);
  return tpl::toJson(tpl::view(on));
}

// A migrated database with no seed: settings rows are all the tests need.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::DB::open(dir_.path() + "/point.db");
    ASSERT_TRUE(d) << d.error();
    db_ = std::move(*d);
    ASSERT_TRUE(db_->migrate());
    app_ = std::make_unique<App>(*db_, dir_.path());
  }

  static User user(int64_t id, int64_t tenant, std::set<std::string, std::less<>> perms = {}) {
    User u;
    u.ID = id;
    u.TenantID = tenant;
    u.Perms = std::move(perms);
    return u;
  }

  std::optional<std::string> stored(int64_t tenant, const std::string& key) {
    auto r =
        db_->queryRow("SELECT value FROM settings WHERE tenant_id = ? AND key = ?", {tenant, key});
    EXPECT_TRUE(r) << r.error();
    if (!r || !*r) return std::nullopt;
    return (*r)->s(0);
  }

  TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<App> app_;
};

TEST_F(SettingsTest, MissingOrEmptyValuesGiveTheDefault) {
  struct Case {
    std::optional<std::string> value;  // none: no row
    const char* def;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, "Мой магазин", "Мой магазин"},
      {"", "Мой магазин", "Мой магазин"},
      {"Ромашка", "Мой магазин", "Ромашка"},
      {" ", "x", " "},  // only the empty text counts as missing
      {std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->exec("DELETE FROM settings WHERE key = 'shop_name'"));
    if (c.value) app_->setSetting(1, "shop_name", *c.value);
    EXPECT_EQ(app_->setting(1, "shop_name", c.def), c.want) << c.value.value_or("(none)");
  }
}

TEST_F(SettingsTest, SetSettingOverwritesPerTenant) {
  app_->setSetting(1, "markup_pct", "25");
  app_->setSetting(2, "markup_pct", "40");
  app_->setSetting(1, "markup_pct", "35");
  EXPECT_EQ(app_->setting(1, "markup_pct", "30"), "35");
  EXPECT_EQ(app_->setting(2, "markup_pct", "30"), "40");
  EXPECT_EQ(app_->setting(3, "markup_pct", "30"), "30");
  EXPECT_EQ(*db_->scalar("SELECT count(*) FROM settings WHERE key = 'markup_pct'"), 2);

  // Writing the empty text brings the reader's default back.
  app_->setSetting(1, "markup_pct", "");
  EXPECT_EQ(app_->setting(1, "markup_pct", "30"), "30");
}

TEST_F(SettingsTest, BrokenDatabaseFallsBackToDefaults) {
  User u = user(7, 1);
  app_->setPref(u, "col_print", "0");
  db_->close();
  EXPECT_EQ(app_->setting(1, "kkt_vat", "none"), "none");
  EXPECT_EQ(app_->pref(&u, "col_print"), "1");
  app_->setSetting(1, "kkt_vat", "vat20");  // nothing to report, nothing thrown
  EXPECT_EQ(prefsOf(*app_, &u)["col_print"], true);
}

TEST_F(SettingsTest, PrefDefaultsAreTheTenSwitchesInOrder) {
  const char* want[][2] = {
      {"col_warranty", "1"},   {"col_print", "1"},        {"col_group", "1"},
      {"show_del_goods", "0"}, {"show_del_persons", "0"}, {"show_del_docs", "0"},
      {"currency", "0"},       {"scanner_com", "0"},      {"scanner_port", "COM1"},
      {"scanner_qty", "0"},
  };
  ASSERT_EQ(std::size(prefDefaults), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_STREQ(prefDefaults[i].name, want[i][0]);
    EXPECT_STREQ(prefDefaults[i].value, want[i][1]);
  }
}

TEST_F(SettingsTest, PrefReadsTheUsersSwitch) {
  const std::set<std::string, std::less<>> canSeeDeleted = {"show_deleted"};
  struct Case {
    const char* what;
    bool signedIn;
    std::set<std::string, std::less<>> perms;
    const char* name;
    std::optional<std::string> value;  // stored for user 7
    const char* want;
  };
  const Case cases[] = {
      {"nothing stored", true, {}, "col_print", std::nullopt, "1"},
      {"stored", true, {}, "col_print", "0", "0"},
      {"stored empty", true, {}, "scanner_port", "", "COM1"},
      {"port", true, {}, "scanner_port", "COM3", "COM3"},
      {"not a switch", true, {}, "nonsense", std::nullopt, ""},
      {"not a switch, stored", true, {}, "nonsense", "x", "x"},
      {"no user", false, {}, "scanner_port", "COM3", "COM1"},
      {"no user, not a switch", false, {}, "nonsense", "x", ""},
      {"deleted without the right", true, {}, "show_del_goods", "1", "0"},
      {"deleted with the right", true, canSeeDeleted, "show_del_goods", "1", "1"},
      {"deleted docs without the right", true, {}, "show_del_docs", "1", "0"},
      {"any show_del_ name without the right", true, {}, "show_del_other", "1", "0"},
      {"deleted with the right, nothing stored", true, canSeeDeleted, "show_del_persons",
       std::nullopt, "0"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->exec("DELETE FROM settings WHERE tenant_id = 1"));
    User u = user(7, 1, c.perms);
    if (c.value) app_->setSetting(1, std::string("u7.") + c.name, *c.value);
    EXPECT_EQ(app_->pref(c.signedIn ? &u : nullptr, c.name), c.want) << c.what;
  }
}

TEST_F(SettingsTest, SetPrefWritesTheUserKeyInTheUsersTenant) {
  User u7 = user(7, 3);
  app_->setPref(u7, "col_print", "0");
  EXPECT_EQ(stored(3, "u7.col_print"), "0");
  EXPECT_EQ(stored(1, "u7.col_print"), std::nullopt);
}

TEST_F(SettingsTest, SwitchesOfTwoUsersAreIndependent) {
  User u1 = user(1, 1), u2 = user(2, 1);
  app_->setPref(u1, "col_print", "0");
  EXPECT_EQ(app_->pref(&u1, "col_print"), "0");
  EXPECT_EQ(app_->pref(&u2, "col_print"), "1");
  app_->setPref(u2, "col_print", "1");
  EXPECT_EQ(stored(1, "u1.col_print"), "0");
  EXPECT_EQ(stored(1, "u2.col_print"), "1");
}

TEST_F(SettingsTest, PrefsFlagsOnlyExactOnes) {
  User u = user(7, 1);
  app_->setPref(u, "scanner_port", "COM3");
  app_->setPref(u, "scanner_com", "1");
  app_->setPref(u, "col_group", "0");
  app_->setPref(u, "currency", "1");
  app_->setPref(u, "show_del_goods", "1");

  json p = prefsOf(*app_, &u);
  ASSERT_EQ(p.size(), 10u);
  EXPECT_EQ(p["scanner_port"], false);
  EXPECT_EQ(p["scanner_com"], true);
  EXPECT_EQ(p["col_group"], false);
  EXPECT_EQ(p["col_warranty"], true);
  EXPECT_EQ(p["currency"], true);  // "1" reads as a flag like any other switch
  EXPECT_EQ(p["show_del_goods"], false);
  EXPECT_EQ(app_->pref(&u, "scanner_port"), "COM3");

  // Granting the right brings the stored switch back without a new save.
  u.Perms.insert("show_deleted");
  EXPECT_EQ(prefsOf(*app_, &u)["show_del_goods"], true);

  json anonymous = prefsOf(*app_, nullptr);
  EXPECT_EQ(anonymous["col_print"], true);
  EXPECT_EQ(anonymous["scanner_com"], false);
}

// ---- the settings dialog through the real server ----

class OptsSaveTest : public ::testing::Test {
 protected:
  OptsSaveTest() : client_(server_) {
    userID_ = server_.addUser("opts", "settings,show_deleted");
    client_.signInAs(userID_);
  }

  testing_zz::Reply save(const testing_zz::Fields& fields) {
    return client_.post("/settings/opts", fields);
  }
  User me() {
    User u;
    u.ID = userID_;
    u.TenantID = 1;
    u.Perms = {"settings", "show_deleted"};
    return u;
  }
  std::string pref(const char* name) {
    User u = me();
    return server_.app().pref(&u, name);
  }

  testing_zz::TestServer server_;
  testing_zz::Client client_;
  int64_t userID_ = 0;
};

TEST_F(OptsSaveTest, RedirectsOnlyToLocalTargets) {
  struct Case {
    const char* ret;
    const char* location;
  };
  const Case cases[] = {
      {"/goods?x=1", "/goods?x=1"},
      {"/settings", "/settings"},
      {"//example", "/settings"},
      {"/\\example", "/settings"},
      {"https://example.com/", "/settings"},
      {"", "/settings"},
      {"/goods\r\nSet-Cookie: x=1", "/settings"},
  };
  for (const Case& c : cases) {
    auto r = save({{"ret", c.ret}});
    EXPECT_EQ(r.status, 302) << c.ret;
    EXPECT_EQ(r.location(), c.location) << c.ret;
  }
  auto r = client_.post("/settings/opts");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/settings");
}

TEST_F(OptsSaveTest, UncheckedBoxesWriteZero) {
  auto r = save({{"col_print", "1"}, {"show_del_docs", "1"}, {"col_group", "on"}});
  ASSERT_EQ(r.status, 302);
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"col_print", "1"},    {"show_del_docs", "1"},  {"col_group", "0"},
      {"col_warranty", "0"}, {"show_del_goods", "0"}, {"show_del_persons", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(pref(c.name), c.want) << c.name;

  // The equipment switches are not the dialog's to change.
  EXPECT_EQ(pref("scanner_port"), "COM1");
  EXPECT_EQ(*server_.db().scalar("SELECT count(*) FROM settings WHERE key = ?",
                                 {"u" + std::to_string(userID_) + ".scanner_com"}),
            0);
}

TEST_F(OptsSaveTest, CurrencyOutsideTheTableKeepsTheStoredOne) {
  struct Case {
    const char* posted;
    const char* want;
  };
  const Case cases[] = {
      {"3", "3"},
      {"16", "3"},
      {"-1", "3"},
      {"abc", "0"},
      {"15", "15"},
      {"0", "0"},
      {"99999999999999999999", "0"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(save({{"currency", c.posted}}).status, 302);
    EXPECT_EQ(pref("currency"), c.want) << c.posted;
  }
}

TEST_F(OptsSaveTest, DefaultSettlementTakesOnlyKnownKinds) {
  auto settlement = [&] { return server_.app().setting(1, "default_settlement", "cash"); };
  struct Case {
    const char* posted;
    const char* want;
  };
  const Case cases[] = {
      {"card", "card"},     {"transfer", "transfer"}, {"bogus", "transfer"},
      {"CASH", "transfer"}, {"credit", "credit"},     {"debt", "debt"},
      {"", "cash"},         {"card", "card"},         {"<script>", "card"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(save({{"default_settlement", c.posted}}).status, 302) << c.posted;
    EXPECT_EQ(settlement(), c.want) << c.posted;
  }
}

TEST_F(OptsSaveTest, WithoutTheRightNothingIsSaved) {
  int64_t other = server_.addUser("noright", "journal");
  testing_zz::Client c(server_);
  c.signInAs(other);
  auto r = c.post(
      "/settings/opts",
      {{"default_settlement", "card"}, {"col_print", "1"}, {"currency", "5"}, {"ret", "/goods"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("Нет прав"), std::string::npos);
  EXPECT_EQ(server_.app().setting(1, "default_settlement", "cash"), "cash");
  EXPECT_EQ(*server_.db().scalar("SELECT count(*) FROM settings WHERE key LIKE ?",
                                 {"u" + std::to_string(other) + ".%"}),
            0);
}

}  // namespace
