/*
 * Checks the first-start data that db::DB::seed writes into a freshly migrated database: one
 * tenant with its point, two roles, the admin user, reference lists, the organisation record, the
 * barcode prefix setting, and the category tree with its attributes. Each SeedTest opens and
 * migrates its own database file under a new temporary directory in SetUp, so no two tests share a
 * database, and each test calls seed itself. Further tests show that a second seed adds nothing,
 * that a failing insert rolls the whole seed back and names the statement, and that an admin
 * password taken from the environment is hashed or refused. The last group checks hashPassword and
 * checkPassword directly on bcrypt strings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/password.h"
#include "core/perms.h"
#include "core/user.h"
#include "harness/harness.h"

namespace {

using testing_zz::TempDir;

// The tables the first-start data writes into.
const char* const kSeedTables[] = {"tenants", "points",     "roles",      "users",
                                   "units",   "warranties", "categories", "category_attrs",
                                   "persons", "settings"};

// Seeding is left to each test, so failure tests can install their triggers on the migrated schema
// before seed runs.
class SeedTest : public ::testing::Test {
 protected:
  // The ASSERTs stop the test when open or migrate fails, and the result is dereferenced only
  // after its check has passed.
  void SetUp() override {
    auto d = db::DB::open(dir_.path() + "/point.db");
    ASSERT_TRUE(d) << d.error();
    db_ = std::move(*d);
    Status st = db_->migrate();
    ASSERT_TRUE(st) << st.error();
  }

  // On a failed query this records a non-fatal failure and returns -1, so a broken count shows up
  // as a mismatch without stopping the caller's loop.
  int64_t count(const std::string& table) {
    // The table names are the test's own constants.
    auto n = db_->scalar("SELECT count(*) FROM " + table);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }
  // Rows of the seed: every settings row outside tenant 0 (the upgrade
  // markers live there before the seed).
  int64_t seedRows(const std::string& table) {
    if (table == "settings") {
      auto n = db_->scalar("SELECT count(*) FROM settings WHERE tenant_id <> 0");
      // Unlike count, a failed query here returns -1 without recording its own failure; the
      // caller's comparison with 0 still fails.
      return n ? *n : -1;
    }
    return count(table);
  }

  // Members are destroyed in reverse order, so db_ is destroyed before dir_.
  TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

// The tenant id is read from the single tenant row rather than assumed, while the point and the
// user are expected to use point id 1.
TEST_F(SeedTest, NewDatabaseGetsShopPointRolesAndAdmin) {
  ASSERT_TRUE(db_->seed());

  auto tenants = db_->query("SELECT id, name FROM tenants");
  ASSERT_TRUE(tenants);
  ASSERT_EQ(tenants->size(), 1u);
  int64_t tenant = (*tenants)[0].i(0);
  EXPECT_EQ((*tenants)[0].s(1), "Мой магазин");

  auto points = db_->query("SELECT id, tenant_id, name FROM points");
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].i(0), 1);
  EXPECT_EQ((*points)[0].i(1), tenant);
  EXPECT_EQ((*points)[0].s(2), "Основная точка");

  auto roles = db_->query("SELECT id, tenant_id, name, perms, max_discount FROM roles ORDER BY id");
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[0].i(1), tenant);
  EXPECT_EQ((*roles)[0].s(2), "Администратор");
  // The administrator holds every right of the table, once each.
  const auto every = splitPerms((*roles)[0].s(3));
  // With the size equal to the number of rights in AllPerms and every right found, no other key
  // can be in the stored list.
  EXPECT_EQ(every.size(), std::size(AllPerms)) << (*roles)[0].s(3);
  for (const Perm& p : AllPerms) EXPECT_TRUE(every.count(p.key)) << p.key;
  EXPECT_EQ((*roles)[0].i(4), 100);
  EXPECT_EQ((*roles)[1].i(1), tenant);
  EXPECT_EQ((*roles)[1].s(2), "Продавец");
  // The upgrade steps ran before on empty tables: the seller holds the
  // table's share of him, in its order, and no right of the cash desk, of
  // the other kinds of payment or of the administrator.
  EXPECT_EQ((*roles)[1].s(3), sellerRolePerms());
  // The probes below pin the seller's rights on their own, beside the exact match with
  // sellerRolePerms above.
  const auto seller = splitPerms((*roles)[1].s(3));
  EXPECT_TRUE(seller.count("sale"));
  for (const char* key : {"cash", "pay_card", "pay_transfer", "pay_credit", "pay_debt", "settings",
                          "users", "cancel_posted"}) {
    EXPECT_FALSE(seller.count(key)) << key;
  }
  EXPECT_EQ((*roles)[1].i(4), 10);

  auto users =
      db_->query("SELECT tenant_id, point_id, login, name, pass_hash, role_id, active FROM users");
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  const db::Row& admin = (*users)[0];
  EXPECT_EQ(admin.i(0), tenant);
  EXPECT_EQ(admin.i(1), 1);
  EXPECT_EQ(admin.s(2), "admin");
  EXPECT_EQ(admin.s(3), "Администратор");
  // The stored hash must start with the bcrypt 2b prefix at cost 10 (rfind at position 0), and it
  // checks against the default password but not a case variant of it.
  EXPECT_EQ(admin.s(4).rfind("$2b$10$", 0), 0u) << admin.s(4);
  EXPECT_TRUE(checkPassword("admin", admin.s(4)));
  EXPECT_FALSE(checkPassword("Admin", admin.s(4)));
  // The admin is linked to the first role by that role's id, and active must be 1.
  EXPECT_EQ(admin.i(5), (*roles)[0].i(0));
  EXPECT_EQ(admin.i(6), 1);
}

TEST_F(SeedTest, NewDatabaseGetsReferencesOrganisationAndPrefix) {
  ASSERT_TRUE(db_->seed());
  int64_t tenant = *db_->scalar("SELECT id FROM tenants");

  auto units = db_->query("SELECT tenant_id, name FROM units");
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].i(0), tenant);
  EXPECT_EQ((*units)[0].s(1), "шт.");

  auto warranties = db_->query("SELECT tenant_id, name FROM warranties ORDER BY id");
  ASSERT_TRUE(warranties);
  const std::vector<std::string> wantWarranties = {"-",      "7 дней", "14 дней", "1 мес.",
                                                   "3 мес.", "6 мес.", "12 мес."};
  ASSERT_EQ(warranties->size(), wantWarranties.size());
  for (size_t i = 0; i < wantWarranties.size(); ++i) {
    EXPECT_EQ((*warranties)[i].i(0), tenant);
    EXPECT_EQ((*warranties)[i].s(1), wantWarranties[i]);
  }

  auto persons = db_->query(
      "SELECT uuid, tenant_id, kind, ptype, short_name, full_name, deleted FROM persons");
  ASSERT_TRUE(persons);
  ASSERT_EQ(persons->size(), 1u);
  const db::Row& org = (*persons)[0];
  // The organisation's uuid must have the textual form of a version 4 UUID: 36 characters with '4'
  // at index 14.
  EXPECT_EQ(org.s(0).size(), 36u) << org.s(0);
  EXPECT_EQ(org.s(0)[14], '4') << org.s(0);
  EXPECT_EQ(org.i(1), tenant);
  EXPECT_EQ(org.s(2), "org");
  EXPECT_EQ(org.s(3), "self");
  EXPECT_EQ(org.s(4), "Мой магазин");
  EXPECT_EQ(org.s(5), "Реквизиты заполните в Справочники → Моя организация");
  EXPECT_EQ(org.i(6), 0);

  // The filter tenant_id <> 0 leaves out rows that predate the seed, so exactly one seed setting
  // must remain.
  auto settings = db_->query("SELECT tenant_id, key, value FROM settings WHERE tenant_id <> 0");
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->size(), 1u);
  EXPECT_EQ((*settings)[0].i(0), tenant);
  EXPECT_EQ((*settings)[0].s(1), "barcode_prefix");
  EXPECT_EQ((*settings)[0].s(2), "200");
}

TEST_F(SeedTest, NewDatabaseGetsTheCategoryTree) {
  ASSERT_TRUE(db_->seed());
  int64_t tenant = *db_->scalar("SELECT id FROM tenants");

  struct Cat {
    const char* name;
    const char* parent;
    const char* nameTemplate;
    const char* labelTemplate;
  };
  const Cat want[] = {
      {"Apple", "", "", "{condition}"},
      {"Смартфоны", "", "{brand} {model} {storage} {color}", "{condition}"},
      {"Компьютеры", "", "{brand} {model}", "{condition}"},
      {"iPhone", "Apple", "iPhone {model} {storage} {color}", "{condition}, АКБ {battery}%, {kit}"},
      {"iPad", "Apple", "iPad {model} {storage} {net} {color}", "{condition}, {kit}"},
      {"Mac", "Apple", "{model} {chip} {ram}/{storage} {color}", "{condition}, {year} г., {kit}"},
      {"Apple Watch", "Apple", "Apple Watch {model} {size} {color}", "{condition}, {kit}"},
      {"AirPods", "Apple", "AirPods {model}", "{condition}, {kit}"},
      {"Android-смартфоны", "Смартфоны", "{brand} {model} {ram}/{storage} {color}",
       "{condition}, {kit}"},
      {"Ноутбуки", "Компьютеры", "{brand} {model} {cpu} {ram}/{storage}",
       "{screen}, {condition}, {os}"},
      {"Аксессуары", "", "{kind} {brand} {model} {color}", "{note}"},
  };
  // The self-join resolves each parent to its name, and coalesce turns a missing parent into an
  // empty string, so the rows compare directly with want; ordering by id checks the order in which
  // rows were written.
  auto rows = db_->query(
      "SELECT c.tenant_id, c.name, coalesce(p.name, ''), c.parent_id, c.name_template, "
      "c.label_template, c.sort, c.deleted FROM categories c "
      "LEFT JOIN categories p ON p.id = c.parent_id ORDER BY c.id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const db::Row& r = (*rows)[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(r.i(0), tenant);
    EXPECT_EQ(r.s(1), want[i].name);
    EXPECT_EQ(r.s(2), want[i].parent);
    // parent_id is checked only for top-level rows, which must read 0; child rows are checked
    // through the parent's name instead.
    if (*want[i].parent == 0) {
      EXPECT_EQ(r.i(3), 0);
    }
    EXPECT_EQ(r.s(4), want[i].nameTemplate);
    EXPECT_EQ(r.s(5), want[i].labelTemplate);
    // sort follows the row's position in the whole list: Apple 0, Смартфоны 1, up to Аксессуары
    // 10.
    EXPECT_EQ(r.i(6), static_cast<int64_t>(i));
    EXPECT_EQ(r.i(7), 0);
  }
}

TEST_F(SeedTest, NewDatabaseGetsFiftyOneAttributes) {
  ASSERT_TRUE(db_->seed());
  // Shared by the iPhone and iPad storage lists.
  const char* storage6 = "64 ГБ|128 ГБ|256 ГБ|512 ГБ|1 ТБ|2 ТБ";
  struct Attr {
    const char* category;
    const char* code;
    const char* name;
    const char* kind;
    int required;
    const char* options;
  };
  const Attr want[] = {
      {"Смартфоны", "brand", "Бренд", "text", 1, ""},
      {"Смартфоны", "model", "Модель", "text", 1, ""},
      {"Смартфоны", "storage", "Память", "text", 0, ""},
      {"Смартфоны", "color", "Цвет", "text", 0, ""},
      {"Смартфоны", "imei", "IMEI", "text", 0, ""},
      {"Компьютеры", "brand", "Бренд", "text", 0, ""},
      {"Компьютеры", "model", "Модель", "text", 1, ""},
      {"iPhone", "model", "Модель", "list", 1,
       "11|11 Pro|11 Pro Max|12|12 mini|12 Pro|12 Pro Max|13|13 mini|13 Pro|13 Pro Max|14|14 Plus|"
       "14 Pro|14 Pro Max|15|15 Plus|15 Pro|15 Pro Max|16|16 Plus|16 Pro|16 Pro Max|16e|17|17 Pro|"
       "17 Pro Max|Air|18|18 Pro|18 Pro Max"},
      {"iPhone", "storage", "Память", "list", 1, storage6},
      {"iPhone", "color", "Цвет", "text", 1, ""},
      {"iPhone", "battery", "АКБ, %", "number", 0, ""},
      {"iPhone", "imei", "IMEI", "text", 0, ""},
      {"iPhone", "kit", "Комплект", "text", 0, ""},
      {"iPad", "model", "Модель", "text", 1, ""},
      {"iPad", "storage", "Память", "list", 1, storage6},
      {"iPad", "net", "Связь", "list", 1, "Wi-Fi|Wi-Fi + Cellular"},
      {"iPad", "color", "Цвет", "text", 1, ""},
      {"iPad", "kit", "Комплект", "text", 0, ""},
      {"Mac", "model", "Модель", "list", 1,
       "MacBook Air 13|MacBook Air 15|MacBook Pro 14|MacBook Pro 16|iMac 24|Mac mini|Mac Studio|"
       "Mac Pro"},
      {"Mac", "chip", "Процессор", "list", 1,
       "M1|M1 Pro|M1 Max|M2|M2 Pro|M2 Max|M3|M3 Pro|M3 Max|M4|M4 Pro|M4 Max|M5|M5 Pro|M5 "
       "Max|Intel"},
      {"Mac", "ram", "ОЗУ", "list", 1,
       "8 ГБ|16 ГБ|18 ГБ|24 ГБ|32 ГБ|36 ГБ|48 ГБ|64 ГБ|96 ГБ|128 ГБ"},
      {"Mac", "storage", "SSD", "list", 1, "256 ГБ|512 ГБ|1 ТБ|2 ТБ|4 ТБ|8 ТБ"},
      {"Mac", "color", "Цвет", "text", 0, ""},
      {"Mac", "year", "Год", "number", 0, ""},
      {"Mac", "kit", "Комплект", "text", 0, ""},
      {"Apple Watch", "model", "Модель", "list", 1,
       "SE|SE 2|Series 6|Series 7|Series 8|Series 9|Series 10|Series 11|Ultra|Ultra 2|Ultra 3"},
      {"Apple Watch", "size", "Размер", "list", 1, "40 мм|41 мм|42 мм|44 мм|45 мм|46 мм|49 мм"},
      {"Apple Watch", "color", "Цвет/материал", "text", 1, ""},
      {"Apple Watch", "cellular", "Cellular", "list", 0, "нет|да"},
      {"Apple Watch", "kit", "Комплект", "text", 0, ""},
      {"AirPods", "model", "Модель", "list", 1, "2|3|4|4 ANC|Pro|Pro 2|Pro 3|Max|Max 2"},
      {"AirPods", "kit", "Комплект", "text", 0, ""},
      {"Android-смартфоны", "brand", "Бренд", "list", 1,
       "Samsung|Xiaomi|Redmi|POCO|Realme|Honor|Huawei|Tecno|Infinix|OnePlus|Google|Vivo|OPPO|"
       "Nothing|другой"},
      {"Android-смартфоны", "model", "Модель", "text", 1, ""},
      {"Android-смартфоны", "ram", "ОЗУ", "list", 0, "2 ГБ|3 ГБ|4 ГБ|6 ГБ|8 ГБ|12 ГБ|16 ГБ"},
      {"Android-смартфоны", "storage", "Память", "list", 1,
       "32 ГБ|64 ГБ|128 ГБ|256 ГБ|512 ГБ|1 ТБ"},
      {"Android-смартфоны", "color", "Цвет", "text", 1, ""},
      {"Android-смартфоны", "imei", "IMEI", "text", 0, ""},
      {"Android-смартфоны", "kit", "Комплект", "text", 0, ""},
      {"Ноутбуки", "brand", "Бренд", "list", 1,
       "ASUS|Acer|Lenovo|HP|Dell|MSI|Huawei|Honor|Xiaomi|Samsung|другой"},
      {"Ноутбуки", "model", "Модель", "text", 1, ""},
      {"Ноутбуки", "cpu", "Процессор", "text", 1, ""},
      {"Ноутбуки", "ram", "ОЗУ", "list", 1, "4 ГБ|8 ГБ|16 ГБ|32 ГБ|64 ГБ"},
      {"Ноутбуки", "storage", "Накопитель", "text", 1, ""},
      {"Ноутбуки", "screen", "Экран", "text", 0, ""},
      {"Ноутбуки", "os", "ОС", "list", 0, "Windows 11|Windows 10|без ОС|Linux"},
      {"Аксессуары", "kind", "Вид", "list", 1,
       "Чехол|Защитное стекло|Кабель|Зарядное устройство|Наушники|Повербанк|Колонка|Ремешок|"
       "Карта памяти|Держатель|другое"},
      {"Аксессуары", "brand", "Бренд", "text", 0, ""},
      {"Аксессуары", "model", "Модель / совместимость", "text", 1, ""},
      {"Аксессуары", "color", "Цвет", "text", 0, ""},
      {"Аксессуары", "note", "Примечание", "text", 0, ""},
  };
  // Pins the length of want to the count in the test's name, so an edited table cannot shrink both
  // sides of the comparison below.
  ASSERT_EQ(std::size(want), 51u);
  auto rows = db_->query(
      "SELECT c.name, a.code, a.name, a.kind, a.required, a.options, a.sort, a.deleted "
      "FROM category_attrs a JOIN categories c ON c.id = a.category_id ORDER BY a.id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), std::size(want));
  std::string category;
  int64_t sort = 0;
  for (size_t i = 0; i < std::size(want); ++i) {
    const db::Row& r = (*rows)[i];
    SCOPED_TRACE(std::string(want[i].category) + " " + want[i].code);
    // sort restarts at 0 with each new category, e.g. Смартфоны brand 0 through imei 4, then
    // Компьютеры brand 0; this relies on want listing each category's attributes together.
    if (category != want[i].category) {
      category = want[i].category;
      sort = 0;
    }
    EXPECT_EQ(r.s(0), want[i].category);
    EXPECT_EQ(r.s(1), want[i].code);
    EXPECT_EQ(r.s(2), want[i].name);
    EXPECT_EQ(r.s(3), want[i].kind);
    EXPECT_EQ(r.i(4), want[i].required);
    EXPECT_EQ(r.s(5), want[i].options);
    EXPECT_EQ(r.i(6), sort++);
    EXPECT_EQ(r.i(7), 0);
  }
}

// Every seed table's count and the admin hash are taken after one seed, then a second seed must
// leave both unchanged.
TEST_F(SeedTest, SecondRunWritesNothing) {
  ASSERT_TRUE(db_->seed());
  std::vector<int64_t> before;
  for (const char* t : kSeedTables) before.push_back(count(t));
  std::string hash = db_->queryRow("SELECT pass_hash FROM users")->value().s(0);

  ASSERT_TRUE(db_->seed());
  for (size_t i = 0; i < std::size(kSeedTables); ++i) {
    EXPECT_EQ(count(kSeedTables[i]), before[i]) << kSeedTables[i];
  }
  EXPECT_EQ(db_->queryRow("SELECT pass_hash FROM users")->value().s(0), hash);

  // Emptied tables other than tenants stay empty.
  ASSERT_TRUE(db_->exec("DELETE FROM units"));
  ASSERT_TRUE(db_->exec("DELETE FROM category_attrs"));
  // A third seed, with those two tables empty and the rest in place, must not refill them.
  ASSERT_TRUE(db_->seed());
  EXPECT_EQ(count("units"), 0);
  EXPECT_EQ(count("category_attrs"), 0);
}

TEST_F(SeedTest, FailingStatementLeavesNoSeedAndNamesTheStatement) {
  // A BEFORE INSERT trigger raising ABORT makes every insert into warranties fail, so the seed
  // fails partway through.
  ASSERT_TRUE(
      db_->execScript("CREATE TRIGGER full_disk BEFORE INSERT ON warranties "
                      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));

  Status st = db_->seed();
  ASSERT_FALSE(st);
  // The error joins the failing SQL text and the SQLite message with ": ".
  EXPECT_EQ(st.error(), "INSERT INTO warranties(tenant_id, name) VALUES (?, ?): disk full");
  // seedRows is used because tenant 0 settings exist before the seed; every table reading 0 shows
  // the seed's writes were undone together.
  for (const char* t : kSeedTables) EXPECT_EQ(seedRows(t), 0) << t;

  // The database is left as it was, so the next start tries again.
  ASSERT_TRUE(db_->execScript("DROP TRIGGER full_disk"));
  // Once the trigger is dropped, seeding succeeds with the full data, so the failed run left
  // nothing that makes seed treat the database as already seeded.
  st = db_->seed();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(count("tenants"), 1);
  EXPECT_EQ(count("warranties"), 7);
  EXPECT_EQ(count("category_attrs"), 51);
}

TEST_F(SeedTest, FailureAtTheLastStatementRollsBackEverything) {
  // The WHEN clause lets every row through except the barcode_prefix setting, so only that insert
  // fails.
  ASSERT_TRUE(db_->execScript(
      "CREATE TRIGGER no_prefix BEFORE INSERT ON settings WHEN NEW.key = 'barcode_prefix' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  Status st = db_->seed();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("INSERT INTO settings"), std::string::npos) << st.error();
  // ": disk full" is 11 characters, so the substring compares the whole tail of the error.
  EXPECT_EQ(st.error().substr(st.error().size() - 11), ": disk full") << st.error();
  for (const char* t : kSeedTables) EXPECT_EQ(seedRows(t), 0) << t;
}

// Sets the variable for the object's lifetime and unsets it in the destructor, so a failing
// assertion inside the scope still leaves later tests without it; setenv's third argument 1
// overwrites any existing value.
class AdminPasswordEnv {
 public:
  explicit AdminPasswordEnv(const char* value) { ::setenv(kName, value, 1); }
  ~AdminPasswordEnv() { ::unsetenv(kName); }
  static constexpr const char* kName = "ZAZAVIRUVUZ_ADMIN_PASSWORD";
};

TEST_F(SeedTest, InstallationSetsTheAdminPassword) {
  {
    // The inner scope ends before the hash is read, so the variable is already gone by then; seed
    // reads it during its own call.
    AdminPasswordEnv env("s3cret-pass");
    ASSERT_TRUE(db_->seed());
  }
  std::string hash = db_->queryRow("SELECT pass_hash FROM users")->value().s(0);
  EXPECT_TRUE(checkPassword("s3cret-pass", hash));
  EXPECT_FALSE(checkPassword("admin", hash));
}

TEST_F(SeedTest, EmptyAdminPasswordSettingKeepsTheDefault) {
  {
    // setenv with an empty string still defines the variable, so seed must tell an empty value
    // apart from a missing one.
    AdminPasswordEnv env("");
    ASSERT_TRUE(db_->seed());
  }
  std::string hash = db_->queryRow("SELECT pass_hash FROM users")->value().s(0);
  EXPECT_TRUE(checkPassword("admin", hash));
}

TEST_F(SeedTest, UnhashableAdminPasswordWritesNothing) {
  {
    // 73 bytes is one past the 72-byte bcrypt limit checked in LongPasswordsAreRefusedNotCut, so
    // hashing fails; the error must name the variable and leave no seed rows.
    AdminPasswordEnv env(std::string(73, 'x').c_str());
    Status st = db_->seed();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("ZAZAVIRUVUZ_ADMIN_PASSWORD"), std::string::npos) << st.error();
  }
  for (const char* t : kSeedTables) EXPECT_EQ(seedRows(t), 0) << t;
}

// ---- password hashes ----

TEST(Passwords, HashesVerifyOnlyTheirOwnPassword) {
  // A bcrypt hash is 60 characters; this one must carry the 2b prefix at cost 10.
  auto h = hashPassword("пароль-1");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->rfind("$2b$10$", 0), 0u) << *h;
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(checkPassword("пароль-1", *h));
  EXPECT_FALSE(checkPassword("пароль-2", *h));
  EXPECT_FALSE(checkPassword("", *h));

  auto again = hashPassword("пароль-1");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *h);  // a fresh salt each time
}

TEST(Passwords, LongPasswordsAreRefusedNotCut) {
  // 72 bytes is accepted and one more byte is refused instead of truncated, so two passwords that
  // share their first 72 bytes cannot both match one hash.
  std::string max(72, 'a');
  auto ok = hashPassword(max);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(checkPassword(max, *ok));

  auto tooLong = hashPassword(max + "b");
  EXPECT_FALSE(tooLong);

  // The explicit length 5 keeps the NUL inside the string; hashing must fail rather than hash only
  // the part before it.
  auto nul = hashPassword(std::string("ab\0cd", 5));
  EXPECT_FALSE(nul);
}

TEST(Passwords, OlderBcryptPrefixesVerify) {
  auto h = hashPassword("admin");
  ASSERT_TRUE(h);
  // Replacing the first four characters gives 2a and 2y forms with the same cost, salt and digest;
  // each must verify the right password only.
  std::string a = "$2a$" + h->substr(4);
  std::string y = "$2y$" + h->substr(4);
  EXPECT_TRUE(checkPassword("admin", a));
  EXPECT_TRUE(checkPassword("admin", y));
  EXPECT_FALSE(checkPassword("admim", a));
}

TEST(Passwords, EmptyOrMalformedHashesNeverMatch) {
  auto h = hashPassword("admin");
  ASSERT_TRUE(h);
  // Truncated, wrong-cost, other crypt schemes and bad-alphabet forms: e.g. substr(0, 40) keeps
  // prefix and salt but cuts the digest, "$2b$99$" keeps the tail with a cost beyond bcrypt's 31,
  // and 53 '!' fill the salt and digest length with characters outside bcrypt's alphabet.
  const std::string cases[] = {
      "",
      "admin",
      "$2b$",
      "$2b$10$",
      h->substr(0, 40),
      "$2b$99$" + h->substr(7),
      "$1$abc$def",
      "$6$salt$hash",
      "ab01234567890",  // a DES-style setting
      "*0",
      std::string("$2b$10$") + std::string(53, '!'),
  };
  for (const std::string& bad : cases) {
    EXPECT_FALSE(checkPassword("admin", bad)) << bad;
    // The empty password is tried too, so no malformed hash may match an empty input.
    EXPECT_FALSE(checkPassword("", bad)) << bad;
  }
}

}  // namespace
