// The legacy import run end to end against a legacy database in memory and
// the program's real database.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "import/run_lock.h"

#include "harness/harness.h"
#include "import/klavor_internal.h"
#include "import/klavor_shop.h"

namespace {

using namespace fake_legacy;
using testing_zz::TestServer;
namespace sql = klavor_sql;

// Every step switched on. The braces set the fields by position, so this constant depends on the
// declaration order of the fields in KlavorSwitches.
constexpr KlavorSwitches kEverything{true, true, true, true, true, true};

// Each test gets its own server with the program's real database, an importing user, and a copy of
// the fake legacy shop. A test may edit that copy's rows or failures before calling run, and the
// edits take effect on that call.
class KlavorImportTest : public ::testing::Test {
 protected:
  TestServer srv;
  // Members are initialised in declaration order, and this one calls into srv, so srv must stay
  // declared above it. The id is later expected as the user of the audit row and of shifts and
  // documents whose legacy user is not imported.
  int64_t importer = srv.addUser("importer", "settings");
  // Each fixture starts from a fresh copy of the shop, so the row edits made in one test never
  // leak into another.
  FakeLegacy legacy = klavor_shop::shop();

  // Imports for tenant 1, the tenant the checks query, as the importing user. The path given here
  // is what the audit row's ref must equal after a successful run.
  Status run(const KlavorSwitches& sw, ImportLog& log) {
    return importKlavorFrom(srv.app(), legacy, {1, importer, "/tmp/import-x/klavor.fdb", sw}, log);
  }
  // Thin wrappers over the server's queries. They return the first column of the first row as a
  // number or as text.
  int64_t scalar(const std::string& q, db::Args a = {}) { return srv.scalar(q, std::move(a)); }
  std::string text(const std::string& q, db::Args a = {}) { return srv.text(q, std::move(a)); }
  // The table name is spliced into the SQL text, so only the fixed table names the tests pass
  // belong here. The uuid goes in as a bound argument.
  int64_t idOf(const std::string& table, const std::string& uuid) {
    return scalar("SELECT id FROM " + table + " WHERE uuid = ?", {uuid});
  }
  // The legacy users: one already in the program, one whose earlier form
  // is, and a new one.
  void legacyUsers() {
    // Replaces the shop's user table outright. The third row has NULL name parts, which is what
    // makes the display name fall back to the login in the mapping test.
    legacy.rows[sql::kUsers] = {
        {I(1), I(0), S("ADMIN"), S(""), S(""), S("")},
        {I(2), I(0), S("Ivan"), S("Иван"), S("Иванов"), S("")},
        {I(7), I(0), S("nobody"), N(), N(), N()},
    };
  }
  int64_t userID(const std::string& login) {
    return scalar("SELECT id FROM users WHERE login = ?", {login});
  }
  // The column argument is a whole SQL expression spliced into the query, so callers can
  // concatenate several columns with '|' into one comparable string.
  std::string goods(const std::string& column, const std::string& uuid) {
    return text("SELECT " + column + " FROM goods WHERE uuid = ?", {uuid});
  }
  std::string doc(const std::string& column, const std::string& uuid) {
    return text("SELECT " + column + " FROM documents WHERE uuid = ?", {uuid});
  }
};

// The demo category count is taken before the run because the first expected log line reports how
// many demo groups were removed. The assert makes sure the fresh server really has some to remove.
TEST_F(KlavorImportTest, FirstRunIntoAnEmptyShopBringsEveryPart) {
  int64_t demo = scalar("SELECT count(*) FROM categories WHERE tenant_id = 1 AND deleted = 0");
  ASSERT_GT(demo, 0);
  ImportLog log;
  Status st = run(kEverything, log);
  ASSERT_TRUE(st) << st.error();

  // The stock document's number is assigned by the program, so it is read back and spliced into
  // the expected line rather than written out.
  int64_t stockNumber = scalar("SELECT number FROM documents WHERE comment LIKE 'Остатки из КЛАВОР%'");
  // The vector is compared whole. An added, missing or reordered log line fails the test as surely
  // as a changed number.
  std::vector<std::string> want = {
      "База была пустой: демо-группы (" + std::to_string(demo) +
          ") убраны, дальше только группы КЛАВОР.",
      "Группы товаров КЛАВОР → категории: 3.",
      "Контрагенты: новых 3, обновлено 0.",
      "Пользователи КЛАВОР перенесены с правами: ivan (прав 3, скидка до 15%), мария (прав 1, "
      "скидка до 0%). Пароль — тот, что сотрудник введёт при первом входе.",
      "Товары: новых 6, обновлено 0, без названия пропущено 1; из них удалённых в КЛАВОР 1 "
      "(скрыты, нужны для истории). Характеристики (бренд, модель, память, ОЗУ, цвет, "
      "состояние) разобраны из названий.",
      "Остатки загружены документом Поступление №" + std::to_string(stockNumber) +
          " «Остатки из КЛАВОР»: 4 позиций на 101 500,00 ₽ по закупу.",
      "История документов: загружено 8 проведённых (с позициями, в журнал и отчёты), уже были 0. "
      "Остатки история не меняет.",
      "Касса КЛАВОР: смен загружено 4 (всего в КЛАВОР 4), внесений и изъятий 4, оплат документов "
      "привязано к сменам 2.",
  };
  // Count is keyed by the same Russian labels the log uses. The second run and the other tests
  // read single entries from it.
  EXPECT_EQ(log.Lines, want);
  std::map<std::string, int64_t> counts = {
      {"категории", 3}, {"контрагенты", 3}, {"пользователи", 2},    {"товары", 6},
      {"остатки (позиций)", 4}, {"документы", 8}, {"смены кассы", 4}};
  EXPECT_EQ(log.Count, counts);

  // Groups: the demo tree gone, the legacy tree in, the unplaceable groups
  // left out and their goods among "Без категории".
  EXPECT_EQ(scalar("SELECT count(*) FROM categories WHERE deleted = 0"), 5);
  // The join through the parent shows klavor-g-10 sits two levels deep. This proves the legacy
  // tree keeps its nesting.
  EXPECT_EQ(text("SELECT p.name || '/' || c.name FROM goods g JOIN categories c ON c.id = "
                 "g.category_id JOIN categories p ON p.id = c.parent_id WHERE g.uuid = 'klavor-g-10'"),
            "Телефоны/Смартфоны");
  // Goods whose legacy groups cannot be placed land in top-level categories, which is why
  // parent_id must be 0. The deleted item klavor-g-14 is placed like the others.
  for (auto [uuid, category] : std::vector<std::pair<std::string, std::string>>{
           {"klavor-g-12", "Без категории"}, {"klavor-g-13", "Услуги"}, {"klavor-g-14", "Аксессуары"}})
    EXPECT_EQ(text("SELECT c.name || ':' || c.parent_id FROM goods g JOIN categories c ON c.id = "
                   "g.category_id WHERE g.uuid = ?",
                   {uuid}),
              category + ":0")
        << uuid;
  // The two named legacy groups must not become categories under any parent.
  EXPECT_EQ(scalar("SELECT count(*) FROM categories WHERE name IN ('Петля', 'Сирота')"), 0);

  // Counterparties with their requisites and a passport from the full name.
  EXPECT_EQ(text("SELECT kind || '|' || ptype || '|' || short_name || '|' || inn || '|' || bik || "
                 "'|' || account || '|' || boss_pos || '|' || comment FROM persons WHERE uuid = "
                 "'klavor-p-1'"),
            "org|supplier|ООО Поставщик|7701234567|044525225|40702810000000000001|директор|из КЛАВОР");
  EXPECT_EQ(text("SELECT kind || '|' || ptype || '|' || phone FROM persons WHERE uuid = 'klavor-p-2'"),
            "individual|client|+79991234567");
  EXPECT_EQ(text("SELECT kind || '|' || ptype || '|' || short_name || '|' || passport_series || "
                 "'|' || passport_number FROM persons WHERE uuid = 'klavor-p-3'"),
            "individual|supplier|Петров Пётр Петрович, Паспорт 45 06 123456|4506|123456");
  // Two legacy persons from the shop are expected to be skipped entirely.
  EXPECT_EQ(scalar("SELECT count(*) FROM persons WHERE uuid IN ('klavor-p-4', 'klavor-p-5')"), 0);

  // Goods with their attributes, prices and warranty; a price taken from
  // the last document line; a service; a deleted item still stocked.
  EXPECT_EQ(goods("name || '|' || barcode || '|' || article || '|' || comment || '|' || condition "
                  "|| '|' || price || '|' || purchase || '|' || qty",
                  "klavor-g-10"),
            "Apple iPhone 12 4/128 чёрный б/у|4601234567890|A-12|с коробкой|used|5000000|4000000|1000");
  // The attributes come from the name "Apple iPhone 12 4/128 чёрный б/у". The pair "4/128" splits
  // into ram "4 ГБ" and storage "128 ГБ", and "б/у" gives condition used. The JSON keys come out
  // sorted.
  EXPECT_EQ(goods("attrs", "klavor-g-10"),
            R"({"brand":"Apple","color":"чёрный","model":"iPhone 12","ram":"4 ГБ","storage":"128 ГБ"})");
  EXPECT_EQ(text("SELECT w.name FROM goods g JOIN warranties w ON w.id = g.warranty_id WHERE "
                 "g.uuid = 'klavor-g-10'"),
            "Гарантия 1 мес.");
  // This price is the one the comment above says is taken from the last document line. The test
  // with failing reads shows it drops to 0 when those prices cannot be read.
  EXPECT_EQ(goods("name || '|' || price || '|' || qty", "klavor-g-11"),
            "Samsung Galaxy A52 6/128 синий|2500000|3000");
  EXPECT_EQ(goods("coalesce(warranty_id, 'none')", "klavor-g-12"), "none");
  // A service keeps condition new and gets no parsed attributes, hence "{}".
  EXPECT_EQ(goods("service || '|' || condition || '|' || attrs", "klavor-g-13"), "1|new|{}");
  // The item deleted in the legacy shop is imported hidden but keeps its stock. The document-line
  // check below shows why: history document 107 still points at it.
  EXPECT_EQ(goods("deleted || '|' || qty", "klavor-g-14"), "1|1000");
  EXPECT_EQ(scalar("SELECT count(*) FROM document_lines WHERE goods_id = ? AND doc_id = ?",
                   {idOf("goods", "klavor-g-14"), idOf("documents", "klavor-d-107")}),
            1);
  EXPECT_EQ(goods("condition || '|' || qty", "klavor-g-16"), "new|0");
  // The category of klavor-g-10 gets one live attribute per key parsed into that item's attrs,
  // which makes five.
  EXPECT_EQ(scalar("SELECT count(*) FROM category_attrs WHERE category_id = (SELECT category_id "
                   "FROM goods WHERE uuid = 'klavor-g-10') AND deleted = 0"),
            5);

  // Opening stock: one posted supply, a lot per legacy row; the history
  // moves no stock.
  EXPECT_EQ(scalar("SELECT count(*) FROM lots"), 4);
  EXPECT_EQ(scalar("SELECT count(*) FROM lots WHERE goods_id = ?", {idOf("goods", "klavor-g-11")}), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM lots WHERE doc_id IN (SELECT id FROM documents WHERE "
                   "uuid LIKE 'klavor-d-%')"),
            0);

  // History documents, their sums, settlements, stamps and payments.
  int64_t ivan = userID("ivan"), maria = userID("мария");
  // fields is the pipe-joined document header as the query below builds it. payment is the
  // expected payment row without its trailing kind, or empty when the document has no payment.
  struct DocCase {
    std::string uuid, fields, payment;
  };
  // The expected stamp is built with the same conversion helper the import uses, so the test
  // carries no hardcoded time-zone offset.
  std::string utc100 = klavorStampUTC("2023-04-01", "10:15:00.0000");
  // Outgoing payments are negative (supply -6000000, return -50000). Document 102 has no payment
  // at all. Document 104 has an empty settlement and no payment, and document 108's user is the
  // importer.
  std::vector<DocCase> docs = {
      {"klavor-d-100",
       "supply|100|2023-04-01|7500000|6000000|cash|КЛАВОР №100 первая поставка|" +
           std::to_string(idOf("persons", "klavor-p-1")) + "|" + std::to_string(ivan),
       "out_cash|-6000000|2023-04-01 10:15:00|no shift"},
      {"klavor-d-101",
       "sale|101|2023-04-01|4800000|4000000|card|КЛАВОР №101|" +
           std::to_string(idOf("persons", "klavor-p-2")) + "|" + std::to_string(ivan),
       "in_card|4800000|2023-04-01 12:30:45|" + std::to_string(idOf("shifts", "klavor-s-1"))},
      {"klavor-d-102",
       "purchase|102|2023-04-02|0|49999|transfer|КЛАВОР №102|" +
           std::to_string(idOf("persons", "klavor-p-3")) + "|" + std::to_string(maria),
       ""},
      {"klavor-d-103", "return|103|2023-04-02|50000|0|cash|КЛАВОР №103 брак|" +
                           std::to_string(idOf("persons", "klavor-p-2")) + "|" + std::to_string(ivan),
       "out_cash|-50000|2023-04-02 16:00:00|" + std::to_string(idOf("shifts", "klavor-s-1"))},
      {"klavor-d-104", "sale|104|2023-04-02|100000|0||КЛАВОР №104|none|" + std::to_string(ivan), ""},
      {"klavor-d-105", "sale|105|2023-04-03|160000|500|debt|КЛАВОР №105|none|" + std::to_string(ivan),
       "in_debt|160000|2023-04-03 11:00:00|no shift"},
      {"klavor-d-107", "writeoff|107|2023-04-03|100000|50000|cash|КЛАВОР №107|none|" +
                           std::to_string(ivan),
       ""},
      {"klavor-d-108", "sale|108|2023-04-04|45000|0|cash|КЛАВОР №108|none|" + std::to_string(importer),
       "in_cash|45000|2023-04-04 10:00:00|no shift"},
  };
  for (const DocCase& c : docs) {
    EXPECT_EQ(doc("dtype || '|' || number || '|' || ddate || '|' || sum || '|' || sum_purchase || "
                  "'|' || settlement || '|' || comment || '|' || coalesce(person_id, 'none') || '|' "
                  "|| user_id",
                  c.uuid),
              c.fields)
        << c.uuid;
    // group_concat over no payments gives NULL. The empty expectation therefore relies on text()
    // turning that into an empty string.
    EXPECT_EQ(text("SELECT group_concat(ptype || '|' || sum || '|' || created_at || '|' || "
                   "coalesce(shift_id, 'no shift') || '|' || kind, ';') FROM payments WHERE doc_id = ?",
                   {idOf("documents", c.uuid)}),
              c.payment.empty() ? "" : c.payment + "|doc")
        << c.uuid;
    // Every history document must be posted, including those without payments.
    EXPECT_EQ(doc("state", c.uuid), "posted") << c.uuid;
  }
  // A document with a time gets the same converted stamp for both creation and posting.
  EXPECT_EQ(doc("created_at || '|' || posted_at", "klavor-d-100"), utc100 + "|" + utc100);
  // Document 107 has no time in the legacy data, so its posting stamp is converted from the date
  // with an empty time.
  EXPECT_EQ(doc("posted_at", "klavor-d-107"), klavorStampUTC("2023-04-03", ""));
  // Lines keep their legacy positions; a line of goods not imported is left out.
  EXPECT_EQ(text("SELECT group_concat(sort || ':' || qty || ':' || retail || ':' || base_price, ';') "
                 "FROM document_lines WHERE doc_id = ?",
                 {idOf("documents", "klavor-d-105")}),
            "2:1000:150000:150000");
  EXPECT_EQ(text("SELECT base_price FROM document_lines WHERE doc_id = ?",
                 {idOf("documents", "klavor-d-101")}),
            "5000000");

  // Users with private roles, no password, the existing admin untouched.
  EXPECT_EQ(text("SELECT u.name || '|' || u.comment || '|' || u.pass_hash || '|' || u.active || '|' "
                 "|| r.name || '|' || r.perms || '|' || r.max_discount || '|' || r.private FROM "
                 "users u JOIN roles r ON r.id = u.role_id WHERE u.login = 'ivan'"),
            "Иванов Иван Иванович|Перенесён из КЛАВОР||1|— ivan|supply,purchase,see_purchase|15|1");
  // мария is imported but inactive, with a single right.
  EXPECT_EQ(text("SELECT u.name || '|' || u.active || '|' || r.perms FROM users u JOIN roles r ON "
                 "r.id = u.role_id WHERE u.login = 'мария'"),
            "Петрова Мария|0|sale");
  // The admin that already existed keeps its password hash, and no private role is made for it.
  EXPECT_NE(text("SELECT pass_hash FROM users WHERE login = 'admin'"), "");
  EXPECT_EQ(scalar("SELECT count(*) FROM roles WHERE name = '— admin'"), 0);

  // Shifts: chained cash, one left open, the others closed at their last
  // payment or their opening; deposits and withdrawals signed.
  EXPECT_EQ(text("SELECT group_concat(uuid || '|' || coalesce(closed_at, 'open') || '|' || "
                 "cash_start || '|' || cash_end || '|' || user_id || '|' || closed_by, ';') FROM "
                 "(SELECT * FROM shifts WHERE uuid LIKE 'klavor-s-%' ORDER BY id)"),
            "klavor-s-1|2023-04-01 21:00:00|0|500000|" + std::to_string(ivan) + "|" +
                std::to_string(ivan) + ";klavor-s-2|open|500000|0|" + std::to_string(ivan) + "|" +
                std::to_string(ivan) + ";klavor-s-3|2023-04-03 15:45:10|0|0|" +
                std::to_string(maria) + "|" + std::to_string(maria) +
                ";klavor-s-4|2023-04-04 09:00:00|0|0|" + std::to_string(importer) + "|" +
                std::to_string(importer));
  EXPECT_EQ(text("SELECT opened_at || '|' || comment FROM shifts WHERE uuid = 'klavor-s-1'"),
            "2023-04-01 09:00:00|первая смена");
  // Cash put in is positive and cash taken out negative. Both belong to the shift but to no
  // document.
  EXPECT_EQ(text("SELECT group_concat(ptype || '|' || kind || '|' || sum || '|' || user_id || '|' "
                 "|| created_at || '|' || comment, ';') FROM (SELECT * FROM payments WHERE "
                 "doc_id IS NULL AND shift_id = ? ORDER BY id)",
                 {idOf("shifts", "klavor-s-1")}),
            "in_cash|cash_in|100000|" + std::to_string(ivan) +
                "|2023-04-01 10:00:00|Размен;out_cash|cash_out|-150000|" + std::to_string(ivan) +
                "|2023-04-01 18:00:00|Инкассация");
  EXPECT_EQ(text("SELECT value FROM settings WHERE tenant_id = 1 AND key = 'cash_desk_name'"),
            "Касса №1");
  EXPECT_EQ(text("SELECT user_id || '|' || ref FROM audit WHERE action = 'import_klavor'"),
            std::to_string(importer) + "|/tmp/import-x/klavor.fdb");
}

// The first run is done inside the test, and then both sides drift before the second run.
TEST_F(KlavorImportTest, SecondRunUpdatesWhatChangedAndAddsOnlyWhatIsNew) {
  ImportLog first;
  ASSERT_TRUE(run(kEverything, first));
  // The category count is saved so the second run can be shown to add none.
  int64_t categories = scalar("SELECT count(*) FROM categories");
  // Deleted here and changed there since the first run.
  srv.exec("UPDATE persons SET deleted = 1 WHERE uuid = 'klavor-p-2'");
  // The shop's rows are edited by column index. Index 7 of the first goods row is the price, as
  // the later 5200000 check shows.
  legacy.rows[sql::kGoods][0][7] = D("52000.00");
  legacy.rows[sql::kPersons][0][6] = S("+7 495 000-00-00");
  legacy.rows[sql::kPersons][2][4] = S("Петров Пётр Петрович");
  legacy.rows[sql::kShifts][3][5] = D("300.00");  // an imported shift: stays as it was
  legacy.rows[sql::kDocHeads][0][6] = D("1.00");  // an imported document: stays as it was
  // Document 109, its line, shift 5, a cash payment in that shift and the link between document
  // and shift are the only new legacy data. The log must count just these as new.
  legacy.rows[sql::kDocHeads].push_back(
      {I(109), I(1), S("2023-04-05"), S("10:00:00"), N(), I(3), D("300.00"), D("0"), I(0), S("")});
  legacy.rows[sql::kDocLines].push_back({I(109), I(12), D("1"), D("0"), D("300"), D("0")});
  legacy.rows[sql::kShifts].push_back(
      {I(5), S("2023-04-05 09:00:00"), N(), I(3), D("100.00"), N(), S("")});
  legacy.rows[sql::kCashPayments].push_back(
      {I(5), S("2023-04-05"), S("13:00:00"), D("50.00"), S(""), N()});
  legacy.rows[sql::kDocShifts].push_back({I(109), I(5)});

  ImportLog log;
  Status st = run(kEverything, log);
  ASSERT_TRUE(st) << st.error();
  // The number is read again so the "already loaded" line can name the same stock document as the
  // first run made.
  int64_t stockNumber = scalar("SELECT number FROM documents WHERE comment LIKE 'Остатки из КЛАВОР%'");
  std::vector<std::string> want = {
      "Группы товаров КЛАВОР → категории: 3.",
      "Контрагенты: новых 0, обновлено 3.",
      "Пользователи КЛАВОР уже есть в программе (3), их пароли и права не менял.",
      "Товары: новых 0, обновлено 6, без названия пропущено 1; из них удалённых в КЛАВОР 1 "
      "(скрыты, нужны для истории). Характеристики (бренд, модель, память, ОЗУ, цвет, "
      "состояние) разобраны из названий.",
      "Остатки не загружены: они уже загружены документом Поступление №" +
          std::to_string(stockNumber) +
          " (Остатки из КЛАВОР). Чтобы загрузить заново, отмените тот документ.",
      "История документов: загружено 1 проведённых (с позициями, в журнал и отчёты), уже были 8. "
      "Остатки история не меняет.",
      "Касса КЛАВОР: смен загружено 1 (всего в КЛАВОР 5), внесений и изъятий 1, оплат документов "
      "привязано к сменам 1.",
  };
  EXPECT_EQ(log.Lines, want);
  // All legacy users now exist, so none are counted even though the users line is still logged.
  EXPECT_EQ(log.Count["пользователи"], 0);
  EXPECT_EQ(log.Count["смены кассы"], 1);

  EXPECT_EQ(scalar("SELECT count(*) FROM categories"), categories);
  EXPECT_EQ(scalar("SELECT count(*) FROM goods WHERE uuid LIKE 'klavor-g-%'"), 6);
  // The legacy price 52000.00 becomes 5200000, which shows money is stored in hundredths. The
  // quantity is left alone.
  EXPECT_EQ(goods("price || '|' || qty", "klavor-g-10"), "5200000|1000");
  EXPECT_EQ(text("SELECT phone FROM persons WHERE uuid = 'klavor-p-1'"), "+7 495 000-00-00");
  EXPECT_EQ(text("SELECT deleted FROM persons WHERE uuid = 'klavor-p-2'"), "0");
  // A legacy row without a passport keeps the one stored.
  EXPECT_EQ(text("SELECT full_name || '|' || passport_series || passport_number FROM persons WHERE "
                 "uuid = 'klavor-p-3'"),
            "Петров Пётр Петрович|4506123456");
  // The lot count stays at four because the stock step refuses to load again while its document
  // exists.
  EXPECT_EQ(scalar("SELECT count(*) FROM lots"), 4);
  // The legacy sum changed to 1.00, but the imported document keeps 7500000.
  EXPECT_EQ(doc("sum", "klavor-d-100"), "7500000");
  // Five payments without a document: the four deposits and withdrawals from the first run plus
  // the one new one.
  EXPECT_EQ(scalar("SELECT count(*) FROM payments WHERE doc_id IS NULL"), 5);
  // The new shift opens with the stored closing cash of the one before it
  // and, with a shift still open, closes at its last payment.
  EXPECT_EQ(text("SELECT cash_start || '|' || cash_end || '|' || closed_at FROM shifts WHERE uuid = "
                 "'klavor-s-5'"),
            "0|10000|2023-04-05 13:00:00");
  // The legacy edit to shift 4 must not reach the stored cash_end.
  EXPECT_EQ(text("SELECT cash_end FROM shifts WHERE uuid = 'klavor-s-4'"), "0");
  EXPECT_EQ(scalar("SELECT shift_id FROM payments WHERE doc_id = ?", {idOf("documents", "klavor-d-109")}),
            idOf("shifts", "klavor-s-5"));
  // One audit row per successful run.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'import_klavor'"), 2);
}

TEST_F(KlavorImportTest, SwitchesChooseTheSteps) {
  struct Case {
    const char* name;
    KlavorSwitches sw;
    // persons, goods, imported users, history documents, shifts, opening stock
    std::vector<int64_t> want;
  };
  // The want vectors show which steps bring others with them. Stock also brings persons and goods,
  // and history brings persons, goods, users and shifts. Cash brings users, goods brings users,
  // and the repair switch alone writes nothing.
  const std::vector<Case> cases = {
      {"goods", {.goods = true}, {0, 6, 2, 0, 0, 0}},
      {"persons", {.persons = true}, {3, 0, 0, 0, 0, 0}},
      {"stock", {.stock = true}, {3, 6, 0, 0, 0, 1}},
      {"history", {.history = true}, {3, 6, 2, 8, 4, 0}},
      {"cash", {.cash = true}, {0, 0, 2, 0, 4, 0}},
      {"fix", {.fix = true}, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A fresh server and shop per case keep the cases independent of each other and of the
    // fixture's srv.
    TestServer fresh;
    FakeLegacy shop = klavor_shop::shop();
    int64_t user = fresh.addUser("importer", "settings");
    ImportLog log;
    Status st = importKlavorFrom(fresh.app(), shop, {1, user, "x.fdb", c.sw}, log);
    ASSERT_TRUE(st) << c.name << ": " << st.error();
    std::vector<int64_t> got = {
        fresh.scalar("SELECT count(*) FROM persons WHERE uuid LIKE 'klavor-p-%'"),
        fresh.scalar("SELECT count(*) FROM goods WHERE uuid LIKE 'klavor-g-%'"),
        fresh.scalar("SELECT count(*) FROM users WHERE comment = 'Перенесён из КЛАВОР'"),
        fresh.scalar("SELECT count(*) FROM documents WHERE uuid LIKE 'klavor-d-%'"),
        fresh.scalar("SELECT count(*) FROM shifts WHERE uuid LIKE 'klavor-s-%'"),
        fresh.scalar("SELECT count(*) FROM documents WHERE comment LIKE 'Остатки из КЛАВОР%'"),
    };
    EXPECT_EQ(got, c.want) << c.name;
    // Without the goods step the demo categories stay.
    EXPECT_EQ(fresh.scalar("SELECT count(*) FROM categories WHERE deleted = 1") > 0, c.sw.goods)
        << c.name;
    // Even a run that writes nothing leaves exactly one audit row.
    EXPECT_EQ(fresh.scalar("SELECT count(*) FROM audit WHERE action = 'import_klavor'"), 1) << c.name;
  }
}

TEST_F(KlavorImportTest, ShiftsWithoutClosingLeaveOneOpenOnlyWhenThePointHadNone) {
  struct Case {
    bool openBefore;
    std::string want;  // closed_at of legacy shifts 2, 3, 4
  };
  // With a shift of the program's own already open, klavor-s-2 is closed at its own opening time,
  // 2023-04-02 09:00:00, instead of being left open.
  for (const Case& c : std::vector<Case>{
           {false, "open;2023-04-03 15:45:10;2023-04-04 09:00:00"},
           {true, "2023-04-02 09:00:00;2023-04-03 15:45:10;2023-04-04 09:00:00"}}) {
    TestServer fresh;
    FakeLegacy shop = klavor_shop::shop();
    // The importing user here is made with "cash" permissions and also owns the pre-existing open
    // shift.
    int64_t user = fresh.addUser("cashier", "cash");
    if (c.openBefore)
      fresh.exec("INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at) "
                 "VALUES ('own', 1, 1, ?, '2023-03-01 09:00:00')",
                 {user});
    ImportLog log;
    ASSERT_TRUE(importKlavorFrom(fresh.app(), shop, {1, user, "x.fdb", {.cash = true}}, log));
    EXPECT_EQ(fresh.text("SELECT group_concat(coalesce(closed_at, 'open'), ';') FROM (SELECT * FROM "
                         "shifts WHERE uuid IN ('klavor-s-2', 'klavor-s-3', 'klavor-s-4') ORDER BY id)"),
              c.want)
        << c.openBefore;
    // In both cases exactly one shift is open, either the imported klavor-s-2 or the program's
    // own.
    EXPECT_EQ(fresh.scalar("SELECT count(*) FROM shifts WHERE closed_at IS NULL"), 1) << c.openBefore;
  }
}

TEST_F(KlavorImportTest, AFailureAnywhereLeavesTheDatabaseAsItWas) {
  struct Case {
    const char* name;
    // breakIt either sets a read failure on the fake, keyed by the legacy table, or installs a
    // trigger that aborts one particular insert.
    std::function<void(FakeLegacy&, TestServer&)> breakIt;
    // Only the prefix is compared, because the database error text follows it.
    std::string error;  // the beginning of the message
  };
  const std::vector<Case> cases = {
      {"a goods row that cannot be saved",
       [](FakeLegacy&, TestServer& s) {
         s.exec("CREATE TRIGGER no_glass BEFORE INSERT ON goods WHEN NEW.name = 'Замена стекла' "
                "BEGIN SELECT RAISE(ABORT, 'сломано'); END");
       },
       "товар «Замена стекла»: "},
      {"the users", [](FakeLegacy& f, TestServer&) { f.failures[sql::kUsers] = "нет таблицы"; },
       "TUSERS: нет таблицы"},
      {"the goods", [](FakeLegacy& f, TestServer&) { f.failures[sql::kGoods] = "обрыв связи"; },
       "TGOODS: обрыв связи"},
      {"the document lines",
       [](FakeLegacy& f, TestServer&) { f.failures[sql::kDocLines] = "обрыв"; },
       "TDOCUMCONTENT: обрыв"},
      {"the shifts, last of all",
       [](FakeLegacy& f, TestServer&) { f.failures[sql::kShifts] = "нет доступа"; },
       "TSESSIONS: нет доступа"},
      {"the cash payments",
       [](FakeLegacy& f, TestServer&) { f.failures[sql::kCashPayments] = "нет доступа"; },
       "TPAYMENTS: нет доступа"},
      {"a shift that cannot be saved",
       [](FakeLegacy&, TestServer& s) {
         s.exec("CREATE TRIGGER no_shift BEFORE INSERT ON shifts WHEN NEW.uuid = 'klavor-s-3' "
                "BEGIN SELECT RAISE(ABORT, 'сломано'); END");
       },
       "смена КЛАВОР 3: "},
  };
  for (const Case& c : cases) {
    TestServer fresh;
    FakeLegacy shop = klavor_shop::shop();
    int64_t user = fresh.addUser("importer", "settings");
    // The damage is done before the snapshot. The trigger lives in no counted table, so it does
    // not disturb the comparison.
    c.breakIt(shop, fresh);
    // The snapshot takes row counts of every table the import touches, plus the number of deleted
    // categories. After a failure it must match exactly, so the demo-category removal, the users,
    // the roles and the audit row are all rolled back together.
    auto before = [&] {
      return fresh.text("SELECT (SELECT count(*) || '/' || sum(deleted) FROM categories) || ' ' || "
                        "(SELECT count(*) FROM persons) || ' ' || (SELECT count(*) FROM users) || "
                        "' ' || (SELECT count(*) FROM roles) || ' ' || (SELECT count(*) FROM goods) "
                        "|| ' ' || (SELECT count(*) FROM documents) || ' ' || (SELECT count(*) "
                        "FROM lots) || ' ' || (SELECT count(*) FROM payments) || ' ' || (SELECT "
                        "count(*) FROM shifts) || ' ' || (SELECT count(*) FROM settings) || ' ' || "
                        "(SELECT count(*) FROM audit)");
    };
    std::string was = before();
    ImportLog log;
    Status st = importKlavorFrom(fresh.app(), shop, {1, user, "x.fdb", kEverything}, log);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().substr(0, c.error.size()), c.error) << c.name << ": " << st.error();
    EXPECT_EQ(before(), was) << c.name;
  }
}

TEST_F(KlavorImportTest, ReadsThatMayFailDoNotStopTheRun) {
  // These four reads are allowed to fail. The import carries on without warranties, last prices,
  // setting names and the cash desk name.
  legacy.failures[sql::kWarranties] = "нет";
  legacy.failures[sql::kLastPrices] = "нет";
  legacy.failures[sql::kUserSettingNames] = "нет";
  legacy.failures[sql::kCashDesk] = "нет";
  ImportLog log;
  Status st = run({.goods = true, .cash = true}, log);
  ASSERT_TRUE(st) << st.error();
  // No last prices: the item without a price of its own keeps none; no
  // setting names: no rights; no cash desk: no name.
  EXPECT_EQ(goods("coalesce(warranty_id, 'none')", "klavor-g-10"), "none");
  // With no last prices the item without a price of its own stays at zero price and zero purchase.
  EXPECT_EQ(goods("price || '|' || purchase", "klavor-g-11"), "0|0");
  EXPECT_EQ(text("SELECT r.perms || '|' || r.max_discount FROM users u JOIN roles r ON r.id = "
                 "u.role_id WHERE u.login = 'ivan'"),
            "|0");
  EXPECT_EQ(text("SELECT count(*) FROM settings WHERE key = 'cash_desk_name'"), "0");
  EXPECT_EQ(log.Count["смены кассы"], 4);
}

// This test covers nesting deeper than a fixed number of passes would allow, and a cycle.
TEST_F(KlavorImportTest, GroupsOfAnyDepthArePlacedAndCyclesEndThePasses) {
  // Twelve levels listed children first, so every pass places one more
  // level; and two groups that are each other's parent.
  std::vector<LegacyRow> groups;
  // Ids 1 to 12 each point at id+1, and id 12 has no parent. A name is "Уровень " plus 13-id, so
  // id 12 is "Уровень 1" at the top and id 1 is "Уровень 12" at the bottom. Listing children first
  // forces one level per pass.
  for (int64_t id = 1; id <= 12; ++id)
    groups.push_back({I(id), id == 12 ? N() : I(id + 1), S("Уровень " + std::to_string(13 - id)),
                      I(0)});
  // Groups 30 and 31 are each other's parent, so neither can ever be placed. They are left out of
  // the twelve counted.
  groups.push_back({I(30), I(31), S("Круг А"), I(0)});
  groups.push_back({I(31), I(30), S("Круг Б"), I(0)});
  legacy.rows[sql::kGroups] = groups;
  legacy.rows[sql::kGoods] = {
      {I(1), I(1), I(0), I(0), S("Глубокий товар"), S(""), N(), D("1"), S(""), S("")},
      {I(2), I(30), I(0), I(0), S("Товар в круге"), S(""), N(), D("1"), S(""), S("")},
  };
  ImportLog log;
  ASSERT_TRUE(run({.goods = true}, log));
  EXPECT_EQ(log.Count["категории"], 12);
  EXPECT_EQ(log.Lines[1], "Группы товаров КЛАВОР → категории: 12.");
  // Walk up from the deepest item's category to the top.
  int64_t category = scalar("SELECT category_id FROM goods WHERE uuid = 'klavor-g-1'");
  std::vector<std::string> path;
  // The guard stops the walk after 20 steps in case stored parents loop. A parent_id of 0 marks
  // the top.
  for (int guard = 0; category != 0 && guard < 20; ++guard) {
    path.push_back(text("SELECT name FROM categories WHERE id = ?", {category}));
    category = scalar("SELECT parent_id FROM categories WHERE id = ?", {category});
  }
  ASSERT_EQ(path.size(), 12u);
  EXPECT_EQ(path.front(), "Уровень 12");
  EXPECT_EQ(path.back(), "Уровень 1");
  EXPECT_EQ(text("SELECT c.name FROM goods g JOIN categories c ON c.id = g.category_id WHERE "
                 "g.uuid = 'klavor-g-2'"),
            "Без категории");
}

TEST_F(KlavorImportTest, UsersAlreadyThereAreMappedAndEarlierFormsTakenOver) {
  // A program user named by the "klavor_" prefix with the same login should be taken over, not
  // duplicated.
  int64_t earlier = srv.addUser("klavor_ivan", "sale,journal", "старый");
  int64_t earlierRole = scalar("SELECT role_id FROM users WHERE id = ?", {earlier});
  legacyUsers();
  ImportLog log;
  ASSERT_TRUE(run({.goods = true}, log));
  // Index 2 follows the demo-removal and groups lines. The admin is only mapped, so it is missing
  // from this list.
  EXPECT_EQ(log.Lines[2],
            "Пользователи КЛАВОР перенесены с правами: ivan (прав 3, скидка до 15%), nobody (прав 0, "
            "скидка до 0%). Пароль — тот, что сотрудник введёт при первом входе.");
  EXPECT_EQ(log.Count["пользователи"], 2);
  // The earlier user keeps its id but is renamed to the legacy login. Its password is cleared and
  // it is marked as carried over.
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE login = 'klavor_ivan'"), 0);
  EXPECT_EQ(text("SELECT login || '|' || name || '|' || pass_hash || '|' || comment FROM users "
                 "WHERE id = ?",
                 {earlier}),
            "ivan|Иванов Иван|" + std::string("|Перенесён из КЛАВОР"));
  // A new private role replaces the old one, and the old role row is left in place.
  EXPECT_NE(scalar("SELECT role_id FROM users WHERE id = ?", {earlier}), earlierRole);
  EXPECT_EQ(scalar("SELECT count(*) FROM roles WHERE id = ?", {earlierRole}), 1);
  // The display name falls back to the login.
  EXPECT_EQ(text("SELECT name FROM users WHERE login = 'nobody'"), "nobody");

  // Only users that were already there: the log says so.
  ImportLog again;
  ASSERT_TRUE(run({.goods = true}, again));
  // On the second run admin, ivan and nobody all exist, so the count is 3 and nothing is changed.
  EXPECT_EQ(again.Lines[1],
            "Пользователи КЛАВОР уже есть в программе (3), их пароли и права не менял.");
}

// The users the import makes or takes over start with no session: none
// left under a reused id by a user deleted before, none of an earlier form
// whose password the import clears.
TEST_F(KlavorImportTest, ImportedUsersStartWithoutSessions) {
  int64_t earlier = srv.addUser("klavor_ivan", "sale,journal", "старый");
  // The next user id is predicted as max+1. The assert below checks the import really gave it to
  // nobody, so the 'left-behind' session tests reuse of an id.
  const int64_t next = scalar("SELECT max(id) + 1 FROM users");
  srv.exec("INSERT INTO sessions(token, user_id) VALUES ('ivan-browser', ?), ('left-behind', ?), "
           "('admin-browser', 1)",
           {earlier, next});
  legacyUsers();
  ImportLog log;
  ASSERT_TRUE(run({.goods = true}, log));
  ASSERT_EQ(userID("nobody"), next);
  ASSERT_EQ(userID("ivan"), earlier);
  // The sessions of the taken-over user and the stale session under the reused id are both gone.
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE token IN ('ivan-browser', 'left-behind')"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE token = 'admin-browser'"), 1)
      << "a user only mapped keeps its sessions";
}

TEST_F(KlavorImportTest, RepairCorrectsWhatEarlierImportsLeftAndThenFindsNothing) {
  ImportLog first;
  ASSERT_TRUE(run(kEverything, first));
  // What an earlier version of the import left behind.
  int64_t sale = idOf("documents", "klavor-d-101");
  srv.exec("UPDATE documents SET settlement = 'debt', posted_at = NULL WHERE id = ?", {sale});
  srv.exec("UPDATE payments SET ptype = 'in_debt' WHERE doc_id = ?", {sale});
  srv.exec("UPDATE document_lines SET base_price = NULL WHERE doc_id = ?", {sale});
  srv.exec("UPDATE goods SET service = 0 WHERE uuid = 'klavor-g-13'");
  // A line whose legacy discount is 0 keeps its base price.
  int64_t supply = idOf("documents", "klavor-d-100");
  // The legacy discount on these lines is 0, so the repair step must keep 12345 rather than
  // recompute the base price.
  srv.exec("UPDATE document_lines SET base_price = 12345 WHERE doc_id = ?", {supply});

  ImportLog log;
  ASSERT_TRUE(run({.fix = true}, log));
  // The repair step reports everything in one line, with a count per kind of correction.
  ASSERT_EQ(log.Lines.size(), 1u);
  EXPECT_EQ(log.Lines[0],
            "Дочинено по базе КЛАВОР: услуг помечено 1, вид оплаты (долг/кредит) исправлен у 1 "
            "документов, время документов — у 1, скидка строк — у 1.");
  // Both stamps are restored from the legacy date and time, fractional seconds ".5000" included,
  // and the settlement goes back to card.
  EXPECT_EQ(text("SELECT settlement || '|' || posted_at || '|' || created_at FROM documents WHERE "
                 "id = ?",
                 {sale}),
            "card|" + klavorStampUTC("2023-04-01", "12:30:45.5000") + "|" +
                klavorStampUTC("2023-04-01", "12:30:45.5000"));
  EXPECT_EQ(text("SELECT ptype FROM payments WHERE doc_id = ?", {sale}), "in_card");
  EXPECT_EQ(text("SELECT base_price FROM document_lines WHERE doc_id = ?", {sale}), "5000000");
  EXPECT_EQ(text("SELECT group_concat(base_price) FROM document_lines WHERE doc_id = ?", {supply}),
            "12345,12345");
  EXPECT_EQ(goods("service", "klavor-g-13"), "1");
  // The unknown settlement of document 104 is never written over.
  EXPECT_EQ(doc("settlement", "klavor-d-104"), "");

  // A second repair finds nothing and logs nothing, so the step is idempotent.
  ImportLog again;
  ASSERT_TRUE(run({.fix = true}, again));
  EXPECT_TRUE(again.Lines.empty());
}

TEST_F(KlavorImportTest, RepairTurnsDebtIntoCashOnPayments) {
  ImportLog first;
  ASSERT_TRUE(run(kEverything, first));
  // The repair reads its own legacy table. Setting column 1 of row 5, document 105, to 0 turns
  // that sale from debt into cash.
  legacy.rows[sql::kRepairDocs][5][1] = I(0);  // document 105, sold on debt, now cash
  ImportLog log;
  ASSERT_TRUE(run({.fix = true}, log));
  // The document's settlement and its payment's type change together.
  EXPECT_EQ(doc("settlement", "klavor-d-105"), "cash");
  EXPECT_EQ(text("SELECT ptype FROM payments WHERE doc_id = ?", {idOf("documents", "klavor-d-105")}),
            "in_cash");
}

TEST_F(KlavorImportTest, ASecondImportWaitsForTheOneRunning) {
  // Holding the import lock makes the second import, started on another thread, block before it
  // touches anything.
  auto running = importRunLock();
  auto second = std::async(std::launch::async, [&] {
    ImportLog log;
    // The address and path cannot be opened, so once the second import gets the lock it must fail.
    return importKlavor(srv.app(), 1, importer, log, "127.0.0.1:1", "/nonexistent/klavor.fdb",
                        "SYSDBA", "x", kEverything);
  });
  // While the first holds the lock the second has not even opened a file.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Releasing the lock lets the waiting import go on and fail.
  running.unlock();
  Status st = second.get();
  EXPECT_FALSE(st);
  // A run that fails before importing leaves no audit row.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'import_klavor'"), 0);
}

}  // namespace
