// The legacy import against the real Firebird engine: the fixture shop is
// built at test time from its Windows-1251 script, read through the real
// client, and must land exactly as the same shop read from memory does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/legacy_fixture.h"
#include "harness/process.h"
#include "import/firebird_db.h"
#include "import/klavor_internal.h"
#include "import/klavor_shop.h"

namespace {

using testing_zz::TempDir;
using testing_zz::TestServer;

// Every import switch turned on.
constexpr KlavorSwitches kAll{true, true, true, true, true, true};

// What an import leaves in the shop, without the clock's own stamps.
std::vector<std::string> imported(TestServer& s) {
  // Each query folds one table into a single string; coalesce guards nullable columns because
  // concatenating NULL in SQLite yields NULL and would blank the whole entry.
  const char* queries[] = {
      "SELECT group_concat(id || ':' || parent_id || ':' || name || ':' || deleted, ';') FROM "
      "categories",
      "SELECT group_concat(uuid || ':' || kind || ':' || ptype || ':' || short_name || ':' || "
      "full_name || ':' || actual_addr || ':' || phone || ':' || email || ':' || legal_addr || ':' "
      "|| boss_name || ':' || boss_pos || ':' || bank_name || ':' || bik || ':' || account || ':' "
      "|| corr || ':' || inn || ':' || kpp || ':' || ogrn || ':' || passport_series || ':' || "
      "passport_number || ':' || comment, ';') FROM persons WHERE uuid LIKE 'klavor-%'",
      "SELECT group_concat(uuid || ':' || name || ':' || barcode || ':' || article || ':' || "
      "comment || ':' || condition || ':' || category_id || ':' || coalesce(warranty_id, '-') || "
      "':' || price || ':' || purchase || ':' || qty || ':' || attrs || ':' || label_text || ':' "
      "|| deleted || ':' || service, ';') FROM goods",
      "SELECT group_concat(name, ';') FROM warranties",
      "SELECT group_concat(uuid || ':' || dtype || ':' || number || ':' || ddate || ':' || state "
      "|| ':' || coalesce(person_id, '-') || ':' || user_id || ':' || sum || ':' || sum_purchase "
      "|| ':' || settlement || ':' || comment || ':' || coalesce(posted_at, '-'), ';') FROM "
      "documents WHERE uuid LIKE 'klavor-%'",
      "SELECT group_concat(doc_id || ':' || goods_id || ':' || qty || ':' || purchase || ':' || "
      "retail || ':' || coalesce(base_price, '-') || ':' || sort, ';') FROM document_lines",
      "SELECT group_concat(goods_id || ':' || qty || ':' || qty_left || ':' || purchase || ':' || "
      "retail, ';') FROM lots",
      "SELECT group_concat(coalesce(doc_id, '-') || ':' || ptype || ':' || kind || ':' || sum || "
      "':' || user_id || ':' || created_at || ':' || coalesce(shift_id, '-') || ':' || comment, "
      "';') FROM payments",
      "SELECT group_concat(uuid || ':' || user_id || ':' || opened_at || ':' || "
      "coalesce(closed_at, '-') || ':' || cash_start || ':' || cash_end || ':' || closed_by || ':' "
      "|| comment, ';') FROM shifts",
      "SELECT group_concat(u.login || ':' || u.name || ':' || u.lastname || ':' || u.firstname || "
      "':' || u.patronymic || ':' || u.active || ':' || r.name || ':' || r.perms || ':' || "
      "r.max_discount, ';') FROM users u JOIN roles r ON r.id = u.role_id",
      "SELECT group_concat(key || '=' || value, ';') FROM settings WHERE tenant_id = 1",
  };
  std::vector<std::string> out;
  for (const char* q : queries) out.push_back(s.text(q));
  return out;
}

TEST(KlavorEngine, TheFixtureShopLandsAsTheSameShopFromMemory) {
  TempDir dir;
  // The database file is built from the fixture script at test time, in a temporary folder.
  auto path = testing_zz::buildLegacyDBFromFile(
      std::string(ZZ_SOURCE_DIR) + "/tests/fixtures/klavor/klavor.sql", dir.path());
  ASSERT_TRUE(path) << path.error();
  auto legacy = attachFirebird({*path, testing_zz::kLegacyUser, testing_zz::kLegacyPassword, true});
  ASSERT_TRUE(legacy) << legacy.error();

  TestServer real;
  int64_t user = real.addUser("importer", "settings");
  ImportLog realLog;
  // The same import runs once from the real engine and once from the in-memory shop, each into a
  // fresh server.
  Status st = importKlavorFrom(real.app(), **legacy, {1, user, *path, kAll}, realLog);
  ASSERT_TRUE(st) << st.error();

  TestServer memory;
  int64_t memoryUser = memory.addUser("importer", "settings");
  fake_legacy::FakeLegacy shop = klavor_shop::shop();
  ImportLog memoryLog;
  ASSERT_TRUE(importKlavorFrom(memory.app(), shop, {1, memoryUser, *path, kAll}, memoryLog));

  // Equal log lines and counts come first, then each table's folded string is compared query by
  // query.
  EXPECT_EQ(realLog.Lines, memoryLog.Lines);
  EXPECT_EQ(realLog.Count, memoryLog.Count);
  std::vector<std::string> got = imported(real), want = imported(memory);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "query " << i;

  // Cyrillic of every kind of column arrives intact from Windows-1251.
  EXPECT_EQ(real.text("SELECT full_name FROM persons WHERE uuid = 'klavor-p-3'"),
            "Петров Пётр Петрович, Паспорт 45 06 123456");
  EXPECT_EQ(real.text("SELECT full_name FROM persons WHERE uuid = 'klavor-p-1'"),
            "ООО «Поставщик»");
  EXPECT_EQ(real.text("SELECT name FROM goods WHERE uuid = 'klavor-g-10'"),
            "Apple iPhone 12 4/128 чёрный б/у");
  EXPECT_EQ(real.text("SELECT value FROM settings WHERE key = 'cash_desk_name'"), "Касса №1");
  EXPECT_EQ(real.text("SELECT login FROM users WHERE name = 'Петрова Мария'"), "мария");
  EXPECT_EQ(real.text("SELECT comment FROM documents WHERE uuid = 'klavor-d-103'"), "КЛАВОР №103 брак");

  // A second run over the real engine finds everything it brought.
  ImportLog again;
  // A second run over the same engine counts 0 new documents and shifts, while the goods count
  // stays 6.
  ASSERT_TRUE(importKlavorFrom(real.app(), **legacy, {1, user, *path, kAll}, again));
  EXPECT_EQ(again.Count["документы"], 0);
  EXPECT_EQ(again.Count["смены кассы"], 0);
  EXPECT_EQ(again.Count["товары"], 6);
}

TEST(KlavorEngine, AnImportFromAFileWorksOnAPrivateCopyAndRemovesIt) {
  TempDir dir;
  auto path = testing_zz::buildLegacyDBFromFile(
      std::string(ZZ_SOURCE_DIR) + "/tests/fixtures/klavor/klavor.sql", dir.path());
  ASSERT_TRUE(path) << path.error();
  TestServer srv;
  int64_t user = srv.addUser("importer", "settings");
  // No server answers there, so the file is opened through a private copy.
  std::string host = "127.0.0.1:" + std::to_string(testing_zz::freePort());
  ImportLog log;
  // Opening through the copy must succeed with the password given here.
  Status st = importKlavor(srv.app(), 1, user, log, host, *path, "SYSDBA", "не тот", kAll);
  ASSERT_TRUE(st) << st.error();
  ASSERT_GE(log.Lines.size(), 3u);
  EXPECT_EQ(log.Lines[0], "Сервер КЛАВОР не запущен — открываю файл встроенным Firebird.");
  // The audit row records the copy's path, which differs from the source's.
  std::string copy = srv.text("SELECT ref FROM audit WHERE action = 'import_klavor'");
  EXPECT_NE(copy, *path);
  std::string opened = "База КЛАВОР открыта: " + copy + " на ";
  EXPECT_EQ(log.Lines[1].substr(0, opened.size()), opened);
  // The opening line reports 7 goods in the file, while the goods count logged by the import is 6.
  EXPECT_TRUE(log.Lines[1].ends_with(", товаров в ней 7.")) << log.Lines[1];
  // The copy's folder is gone after the import, and the source file stays.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(copy).parent_path()));
  EXPECT_TRUE(std::filesystem::exists(*path));
  EXPECT_EQ(log.Count["товары"], 6);
  EXPECT_EQ(log.Count["документы"], 8);
  // The only live category with a parent must be Смартфоны.
  EXPECT_EQ(srv.text("SELECT name FROM categories WHERE deleted = 0 AND parent_id <> 0"),
            "Смартфоны");
}

}  // namespace
