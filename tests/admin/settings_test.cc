#include "admin/settings_page.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "documents/blanks.h"
#include "documents/words.h"
#include "harness/harness.h"
#include "harness/text.h"

namespace {

namespace fs = std::filesystem;
using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::has;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bossID_ = srv_.addUser("boss", "settings");
    boss_.signInAs(bossID_);
  }

  void exec(const std::string& sql, db::Args args = {}) {
    auto r = srv_.db().exec(sql, std::move(args));
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  std::string text(const std::string& sql, db::Args args = {}) { return srv_.text(sql, std::move(args)); }
  std::string stored(const std::string& key) {
    auto r = srv_.db().queryRow("SELECT value FROM settings WHERE tenant_id = 1 AND key = ?", {key});
    return r && *r ? (*r)->s(0) : "<missing>";
  }
  std::string self(const std::string& column) {
    return text("SELECT " + column + " FROM persons WHERE tenant_id = 1 AND ptype = 'self' ORDER BY id LIMIT 1");
  }
  // A form with every field the page sends.
  Fields fullForm(const std::string& shortName) {
    Fields f;
    for (const SettingKey& k : kSettingsList) f.push_back({k.key, ""});
    for (const char* name : {"self_full", "self_inn", "self_ogrn", "self_addr", "self_phone", "self_boss"})
      f.push_back({name, ""});
    f.push_back({"self_short", shortName});
    return f;
  }
  static void set(Fields& f, const std::string& name, const std::string& value) {
    for (auto& [k, v] : f) {
      if (k == name) v = value;
    }
  }

  TestServer srv_;
  Client boss_{srv_};
  int64_t bossID_ = 0;
};

TEST_F(SettingsTest, FormShowsEverySettingWithItsStoredValueAndTheOwnOrganisation) {
  const std::vector<Blank> sale = blanksFor("sale");
  ASSERT_GE(sale.size(), 2u);
  srv_.app().setSetting(1, "shop_name", "Телефоны у дома");
  srv_.app().setSetting(1, "cloud_url", "https://cloud.example/api/v1");
  srv_.app().setSetting(1, "default_settlement", "");
  srv_.app().setSetting(1, "blank_sale", sale[1].Key);
  exec("UPDATE persons SET short_name = 'ИП Ромашкин', inn = '7701234567', legal_addr = 'Москва', "
       "boss_name = 'Ромашкин И. И.' WHERE tenant_id = 1 AND ptype = 'self'");
  const std::string selfID = self("id");

  Reply r = boss_.get("/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "<h1>Настройки</h1>"));
  for (const SettingKey& k : kSettingsList) {
    EXPECT_TRUE(has(r.body, "<label for=\"set_" + std::string(k.key) + "\">" + k.label + "</label>")) << k.key;
  }
  EXPECT_TRUE(has(r.body, "name=\"shop_name\" value=\"Телефоны у дома\""));
  EXPECT_TRUE(has(r.body, "name=\"cloud_url\" value=\"https://cloud.example/api/v1\""));
  EXPECT_TRUE(has(r.body, "name=\"label_footer\" value=\"\""));
  // An empty settlement selects cash.
  EXPECT_TRUE(has(r.body, "<option value=\"cash\" selected>наличные</option>\n<option value=\"card\">карта</option>"));
  // A blank list starts with the type's first form and marks the stored one.
  EXPECT_TRUE(has(r.body, "name=\"blank_sale\">\n<option value=\"\">первый в списке</option>\n<option value=\"" +
                              sale[0].Key + "\">"))
      << r.body;
  EXPECT_TRUE(has(r.body, "<option value=\"" + sale[1].Key + "\" selected>" + sale[1].Name + "</option>"));
  EXPECT_TRUE(has(r.body, "name=\"blank_return\">\n<option value=\"\">первый в списке</option>"));

  EXPECT_TRUE(has(r.body, "name=\"self_short\" value=\"ИП Ромашкин\""));
  EXPECT_TRUE(has(r.body, "name=\"self_inn\" value=\"7701234567\""));
  EXPECT_TRUE(has(r.body, "name=\"self_addr\" value=\"Москва\""));
  EXPECT_TRUE(has(r.body, "name=\"self_boss\" value=\"Ромашкин И. И.\""));
  EXPECT_TRUE(has(r.body, "<a href=\"/persons/" + selfID + "\">"));

  for (const char* link : {"href=\"/import\">Загрузить базу КЛАВОР", "href=\"/import\">Импорт из Excel",
                           "href=\"/admintool/open\">Инструмент администрирования",
                           "href=\"/settings?dlg=1\">Настройки…", "href=\"/equipment?ret=/settings\">Оборудование…",
                           "href=\"/goods/export?kind=spr\">Выгрузка справочника",
                           "href=\"/goods/export?kind=nethouse\">Выгрузка для NetHouse",
                           "href=\"/import#excel\">Загрузка справочника", "href=\"/backup/now\">Скачать копию сейчас",
                           "action=\"/settings/denominate\"", "name=\"n\"", "name=\"confirm\"",
                           "action=\"/shutdown\"", "Остановить программу на этом компьютере?",
                           ">Остановить программу</button>", "Копий пока нет."}) {
    EXPECT_TRUE(has(r.body, link)) << link;
  }
  EXPECT_TRUE(has(r.body, srv_.dataDir() + "/backups"));
  EXPECT_TRUE(has(r.body, "point.db в папке <code>" + srv_.dataDir() + "</code>"));
  EXPECT_TRUE(has(r.body, "point.db-wal и point.db-shm"));
  // The tool maps the file too: a copy written under it would end it.
  EXPECT_TRUE(has(r.body, "остановите программу и закройте инструмент администрирования"));
  EXPECT_FALSE(has(r.body, "id=\"optsDlg\""));
  EXPECT_FALSE(has(r.body, "id=\"settingsMsg\""));
  // The passport scanner is named by what drives it here.
  EXPECT_TRUE(has(r.body, "МФУ/сканер через SANE (scanimage)"));
  EXPECT_TRUE(has(r.body, "<code>scanimage -L</code>"));
  EXPECT_FALSE(has(r.body, "Windows"));
}

TEST_F(SettingsTest, StoredCopiesAreListedNewestFirst) {
  const std::string dir = srv_.dataDir() + "/backups";
  fs::create_directories(dir);
  auto copy = [&](const std::string& name, int day, size_t bytes) {
    std::ofstream(dir + "/" + name) << std::string(bytes, 'x');
    std::tm t{};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 2;
    t.tm_mday = day;
    t.tm_hour = 9;
    t.tm_min = 30;
    t.tm_isdst = -1;
    const std::time_t when = std::mktime(&t);
    utimbuf times{when, when};
    ASSERT_EQ(::utime((dir + "/" + name).c_str(), &times), 0);
  };
  copy("point-2025-03-13.db", 13, 10);
  copy("point-2025-03-14.db", 14, 3 * 1024 * 1024 / 2);
  copy("notes.txt", 15, 10);

  Reply r = boss_.get("/settings");
  ASSERT_EQ(r.status, 200);
  const std::string newest =
      "<tr><td><a href=\"/backup/point-2025-03-14.db\">point-2025-03-14.db</a></td><td>14.03.2025 09:30</td>"
      "<td class=\"num\">1.5 МБ</td></tr>";
  const std::string older =
      "<a href=\"/backup/point-2025-03-13.db\">point-2025-03-13.db</a></td><td>13.03.2025 09:30</td>";
  ASSERT_TRUE(has(r.body, newest)) << r.body;
  ASSERT_TRUE(has(r.body, older));
  EXPECT_LT(r.body.find(newest), r.body.find(older));
  EXPECT_FALSE(has(r.body, "notes.txt"));
  EXPECT_FALSE(has(r.body, "Копий пока нет."));
}

TEST_F(SettingsTest, FailedCopyShowsItsReasonOnThePage) {
  // The copies for a download are made in the data folder's "tmp".
  const std::string tmp = srv_.dataDir() + "/tmp";
  std::filesystem::remove_all(tmp);
  std::ofstream(tmp) << "no folder";
  Reply r = boss_.get("/backup/now");
  ASSERT_EQ(r.status, 302);
  // The client hands the address over decoded but keeps the "+" of the
  // spaces, which it would send on as plus signs.
  std::string back = r.location();
  std::replace(back.begin(), back.end(), '+', ' ');
  r = boss_.get(back);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "<p class=\"msg big\" id=\"settingsMsg\">Не удалось сделать копию: ")) << r.body;

  // Any message sent back to the page is shown as text.
  r = boss_.get("/settings?msg=Цены поделены на 1000 <b>");
  EXPECT_TRUE(has(r.body, "id=\"settingsMsg\">Цены поделены на 1000 &lt;b&gt;</p>")) << r.body;
}

TEST_F(SettingsTest, SaveStoresEveryKeyTrimmedAndTheOwnOrganisation) {
  Fields f = fullForm("  ООО Ромашка ");
  for (const SettingKey& k : kSettingsList) set(f, k.key, std::string("  ") + k.key + "-value \t");
  set(f, "default_settlement", " card ");
  set(f, "self_full", "Общество «Ромашка»");
  set(f, "self_inn", " 7701234567 ");
  set(f, "self_ogrn", "1027700000000");
  set(f, "self_addr", "Москва, Тверская, 1");
  set(f, "self_phone", "+7 999 123-45-67");
  set(f, "self_boss", "Иванов И. И.");
  Reply r = boss_.post("/settings", f);
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.location(), "/settings");

  for (const SettingKey& k : kSettingsList) {
    if (std::string(k.key) == "default_settlement") continue;
    EXPECT_EQ(stored(k.key), std::string(k.key) + "-value") << k.key;
  }
  EXPECT_EQ(stored("default_settlement"), "card");
  // The requisites are stored as typed.
  EXPECT_EQ(self("short_name"), "  ООО Ромашка ");
  EXPECT_EQ(self("full_name"), "Общество «Ромашка»");
  EXPECT_EQ(self("inn"), " 7701234567 ");
  EXPECT_EQ(self("ogrn"), "1027700000000");
  EXPECT_EQ(self("legal_addr"), "Москва, Тверская, 1");
  EXPECT_EQ(self("phone"), "+7 999 123-45-67");
  EXPECT_EQ(self("boss_name"), "Иванов И. И.");
  EXPECT_EQ(text("SELECT name FROM tenants WHERE id = 1"), "  ООО Ромашка ");

  // An empty short name keeps the shop's name; empty fields store empty values.
  Fields empty = fullForm("");
  set(empty, "default_settlement", "barter");  // no such settlement: the stored one stays
  r = boss_.post("/settings", empty);
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(text("SELECT name FROM tenants WHERE id = 1"), "  ООО Ромашка ");
  EXPECT_EQ(self("short_name"), "");
  EXPECT_EQ(stored("shop_name"), "");
  EXPECT_EQ(srv_.app().setting(1, "barcode_prefix", "200"), "200");
  EXPECT_EQ(stored("default_settlement"), "card");
  set(empty, "default_settlement", "");
  ASSERT_EQ(boss_.post("/settings", empty).status, 302);
  EXPECT_EQ(srv_.app().setting(1, "default_settlement", "cash"), "cash");
}

TEST_F(SettingsTest, FailedSaveIsReportedAndWritesNothing) {
  exec("CREATE TRIGGER no_settings BEFORE UPDATE ON tenants BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  const std::string before = stored("shop_name");
  Fields f = fullForm("Новое имя");
  set(f, "shop_name", "Новый магазин");
  Reply r = boss_.post("/settings", f);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(has(r.body, "<p class=\"err big\">сохранение: диск полон</p>")) << r.body;
  EXPECT_EQ(stored("shop_name"), before);
  EXPECT_NE(self("short_name"), "Новое имя");
}

TEST_F(SettingsTest, PersonalDialogOpensOnItsPageWithTheUsersChoices) {
  srv_.app().setSetting(1, "default_settlement", "transfer");
  srv_.app().setSetting(1, "u" + std::to_string(bossID_) + ".currency", "3");
  srv_.app().setSetting(1, "u" + std::to_string(bossID_) + ".col_print", "0");
  const std::vector<curExample> examples = curExamples();
  ASSERT_GT(examples.size(), 3u);

  Reply r = boss_.get("/settings?dlg=1&page=3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "id=\"optsDlg\""));
  EXPECT_TRUE(has(r.body, "action=\"/settings/opts\""));
  EXPECT_TRUE(has(r.body, "<input type=\"hidden\" name=\"ret\" value=\"/settings\">"));
  EXPECT_TRUE(has(r.body, "data-optspage=\"3\" class=\"on\">Валюта</a>"));
  EXPECT_TRUE(has(r.body, "<div data-optspage-body=\"0\" hidden>"));
  EXPECT_TRUE(has(r.body, "<div data-optspage-body=\"3\">"));
  EXPECT_TRUE(has(r.body, "<option value=\"transfer\" selected>безнал</option>"));
  EXPECT_TRUE(has(r.body, "name=\"col_warranty\" value=\"1\" checked> Гарантия"));
  EXPECT_TRUE(has(r.body, "name=\"col_print\" value=\"1\"> Печать ценника"));
  EXPECT_TRUE(has(r.body, "<option value=\"3\" data-sum=\"" + examples[3].Sum + "\""));
  EXPECT_TRUE(has(r.body, " selected>" + examples[3].Name + "</option>"));
  EXPECT_TRUE(has(r.body, "Пример: <b id=\"optsExSum\">" + examples[3].Sum + "</b> <span id=\"optsExWords\">" +
                              examples[3].Words + "</span>"))
      << r.body;

  // Without a page the first one shows; "dlg" other than "1" shows none.
  r = boss_.get("/settings?dlg=1");
  EXPECT_TRUE(has(r.body, "<div data-optspage-body=\"0\">"));
  EXPECT_TRUE(has(r.body, "<div data-optspage-body=\"3\" hidden>"));
  r = boss_.get("/settings?dlg=yes");
  EXPECT_FALSE(has(r.body, "id=\"optsDlg\""));
}

TEST_F(SettingsTest, BothRoutesNeedTheSettingsRight) {
  Client clerk(srv_);
  clerk.signInAs(srv_.addUser("clerk", "users,sale"));
  EXPECT_EQ(clerk.get("/settings").status, 403);
  const std::string before = stored("shop_name");
  Fields f = fullForm("Взлом");
  set(f, "shop_name", "Взлом");
  Reply r = clerk.post("/settings", f);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(stored("shop_name"), before);
  EXPECT_NE(text("SELECT name FROM tenants WHERE id = 1"), "Взлом");
}

}  // namespace
