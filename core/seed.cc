// The data of a new database: a shop, a point, an administrator, a seller
// role, basic references, a category tree with attributes, the shop's own
// organisation and the barcode prefix.
//
// Invariants:
//  (1) Written only while `tenants` is empty; a database that has a tenant
//      is never touched again, whatever else has been emptied.
//  (2) All or nothing: one transaction, stopped at the first failing
//      statement and rolled back, so a full disk leaves no half seed and the
//      next start tries again.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/password.h"
#include "core/perms.h"
#include "core/units.h"

namespace db {

namespace {

// The installation may set the first administrator's password here.
constexpr const char* kAdminPasswordEnv = "ZAZAVIRUVUZ_ADMIN_PASSWORD";
constexpr const char* kAdminPasswordDefault = "admin";

struct SeedAttr {
  const char* code;
  const char* name;
  const char* kind;
  bool required;
  const char* options;
};

struct SeedCategory {
  const char* name;
  const char* parent;  // "" for a root
  const char* nameTemplate;
  const char* labelTemplate;
  std::vector<SeedAttr> attrs;
};

constexpr const char* kStorage = "64 ГБ|128 ГБ|256 ГБ|512 ГБ|1 ТБ|2 ТБ";

const std::vector<SeedCategory>& seedCategories() {
  static const std::vector<SeedCategory> kCategories = {
      {"Apple", "", "", "{condition}", {}},
      {"Смартфоны",
       "",
       "{brand} {model} {storage} {color}",
       "{condition}",
       {{"brand", "Бренд", "text", true, ""},
        {"model", "Модель", "text", true, ""},
        {"storage", "Память", "text", false, ""},
        {"color", "Цвет", "text", false, ""},
        {"imei", "IMEI", "text", false, ""}}},
      {"Компьютеры",
       "",
       "{brand} {model}",
       "{condition}",
       {{"brand", "Бренд", "text", false, ""}, {"model", "Модель", "text", true, ""}}},
      {"iPhone",
       "Apple",
       "iPhone {model} {storage} {color}",
       "{condition}, АКБ {battery}%, {kit}",
       {{"model", "Модель", "list", true,
         "11|11 Pro|11 Pro Max|12|12 mini|12 Pro|12 Pro Max|13|13 mini|13 Pro|13 Pro Max|14|"
         "14 Plus|14 Pro|14 Pro Max|15|15 Plus|15 Pro|15 Pro Max|16|16 Plus|16 Pro|16 Pro Max|"
         "16e|17|17 Pro|17 Pro Max|Air|18|18 Pro|18 Pro Max"},
        {"storage", "Память", "list", true, kStorage},
        {"color", "Цвет", "text", true, ""},
        {"battery", "АКБ, %", "number", false, ""},
        {"imei", "IMEI", "text", false, ""},
        {"kit", "Комплект", "text", false, ""}}},
      {"iPad",
       "Apple",
       "iPad {model} {storage} {net} {color}",
       "{condition}, {kit}",
       {{"model", "Модель", "text", true, ""},
        {"storage", "Память", "list", true, kStorage},
        {"net", "Связь", "list", true, "Wi-Fi|Wi-Fi + Cellular"},
        {"color", "Цвет", "text", true, ""},
        {"kit", "Комплект", "text", false, ""}}},
      {"Mac",
       "Apple",
       "{model} {chip} {ram}/{storage} {color}",
       "{condition}, {year} г., {kit}",
       {{"model", "Модель", "list", true,
         "MacBook Air 13|MacBook Air 15|MacBook Pro 14|MacBook Pro 16|iMac 24|Mac mini|"
         "Mac Studio|Mac Pro"},
        {"chip", "Процессор", "list", true,
         "M1|M1 Pro|M1 Max|M2|M2 Pro|M2 Max|M3|M3 Pro|M3 Max|M4|M4 Pro|M4 Max|M5|M5 Pro|M5 Max|"
         "Intel"},
        {"ram", "ОЗУ", "list", true, "8 ГБ|16 ГБ|18 ГБ|24 ГБ|32 ГБ|36 ГБ|48 ГБ|64 ГБ|96 ГБ|128 ГБ"},
        {"storage", "SSD", "list", true, "256 ГБ|512 ГБ|1 ТБ|2 ТБ|4 ТБ|8 ТБ"},
        {"color", "Цвет", "text", false, ""},
        {"year", "Год", "number", false, ""},
        {"kit", "Комплект", "text", false, ""}}},
      {"Apple Watch",
       "Apple",
       "Apple Watch {model} {size} {color}",
       "{condition}, {kit}",
       {{"model", "Модель", "list", true,
         "SE|SE 2|Series 6|Series 7|Series 8|Series 9|Series 10|Series 11|Ultra|Ultra 2|Ultra 3"},
        {"size", "Размер", "list", true, "40 мм|41 мм|42 мм|44 мм|45 мм|46 мм|49 мм"},
        {"color", "Цвет/материал", "text", true, ""},
        {"cellular", "Cellular", "list", false, "нет|да"},
        {"kit", "Комплект", "text", false, ""}}},
      {"AirPods",
       "Apple",
       "AirPods {model}",
       "{condition}, {kit}",
       {{"model", "Модель", "list", true, "2|3|4|4 ANC|Pro|Pro 2|Pro 3|Max|Max 2"},
        {"kit", "Комплект", "text", false, ""}}},
      {"Android-смартфоны",
       "Смартфоны",
       "{brand} {model} {ram}/{storage} {color}",
       "{condition}, {kit}",
       {{"brand", "Бренд", "list", true,
         "Samsung|Xiaomi|Redmi|POCO|Realme|Honor|Huawei|Tecno|Infinix|OnePlus|Google|Vivo|OPPO|"
         "Nothing|другой"},
        {"model", "Модель", "text", true, ""},
        {"ram", "ОЗУ", "list", false, "2 ГБ|3 ГБ|4 ГБ|6 ГБ|8 ГБ|12 ГБ|16 ГБ"},
        {"storage", "Память", "list", true, "32 ГБ|64 ГБ|128 ГБ|256 ГБ|512 ГБ|1 ТБ"},
        {"color", "Цвет", "text", true, ""},
        {"imei", "IMEI", "text", false, ""},
        {"kit", "Комплект", "text", false, ""}}},
      {"Ноутбуки",
       "Компьютеры",
       "{brand} {model} {cpu} {ram}/{storage}",
       "{screen}, {condition}, {os}",
       {{"brand", "Бренд", "list", true,
         "ASUS|Acer|Lenovo|HP|Dell|MSI|Huawei|Honor|Xiaomi|Samsung|другой"},
        {"model", "Модель", "text", true, ""},
        {"cpu", "Процессор", "text", true, ""},
        {"ram", "ОЗУ", "list", true, "4 ГБ|8 ГБ|16 ГБ|32 ГБ|64 ГБ"},
        {"storage", "Накопитель", "text", true, ""},
        {"screen", "Экран", "text", false, ""},
        {"os", "ОС", "list", false, "Windows 11|Windows 10|без ОС|Linux"}}},
      {"Аксессуары",
       "",
       "{kind} {brand} {model} {color}",
       "{note}",
       {{"kind", "Вид", "list", true,
         "Чехол|Защитное стекло|Кабель|Зарядное устройство|Наушники|Повербанк|Колонка|Ремешок|"
         "Карта памяти|Держатель|другое"},
        {"brand", "Бренд", "text", false, ""},
        {"model", "Модель / совместимость", "text", true, ""},
        {"color", "Цвет", "text", false, ""},
        {"note", "Примечание", "text", false, ""}}},
  };
  return kCategories;
}

const char* const kWarranties[] = {"-",      "7 дней", "14 дней", "1 мес.",
                                   "3 мес.", "6 мес.", "12 мес."};

std::string adminPassword() {
  const char* env = std::getenv(kAdminPasswordEnv);
  return env && *env ? env : kAdminPasswordDefault;
}

// Runs the statements of the seed in its transaction and keeps the first
// failure as "<statement>: <cause>"; after it, nothing more runs.
class Seeder {
 public:
  explicit Seeder(Tx& tx) : tx_(tx) {}

  // The new row's id; 0 once anything has failed.
  int64_t run(std::string_view sql, Args args) {
    if (failure_) return 0;
    auto r = tx_.exec(sql, args);
    if (!r) {
      failure_ = std::string(sql) + ": " + r.error();
      return 0;
    }
    return r->lastInsertId;
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  Tx& tx_;
  std::optional<std::string> failure_;
};

}  // namespace

Status DB::seed() {
  if (TRY(scalar("SELECT count(*) FROM tenants")) > 0) return {};

  // Hashing takes a while; do it before the write lock is taken.
  auto hash = hashPassword(adminPassword());
  if (!hash) return hash.err().wrap(kAdminPasswordEnv);

  return inTx(*this, [&](Tx& tx) -> Status {
    Seeder x(tx);

    int64_t tenant = x.run("INSERT INTO tenants(name) VALUES (?)", {"Мой магазин"});
    x.run("INSERT INTO points(id, tenant_id, name) VALUES (1, ?, ?)", {tenant, "Основная точка"});
    int64_t adminRole =
        x.run("INSERT INTO roles(tenant_id, name, perms, max_discount) VALUES (?, ?, ?, ?)",
              {tenant, "Администратор", everyPerm(), 100});
    x.run("INSERT INTO roles(tenant_id, name, perms, max_discount) VALUES (?, ?, ?, ?)",
          {tenant, "Продавец", sellerRolePerms(), kSellerDiscount});
    x.run(
        "INSERT INTO users(tenant_id, point_id, login, name, pass_hash, role_id) "
        "VALUES (?, 1, ?, ?, ?, ?)",
        {tenant, "admin", "Администратор", *hash, adminRole});
    x.run("INSERT INTO units(tenant_id, name) VALUES (?, ?)", {tenant, "шт."});
    for (const char* w : kWarranties) {
      x.run("INSERT INTO warranties(tenant_id, name) VALUES (?, ?)", {tenant, w});
    }

    std::map<std::string_view, int64_t> byName;
    int64_t sort = 0;
    for (const SeedCategory& c : seedCategories()) {
      int64_t parent = 0;
      if (auto it = byName.find(c.parent); it != byName.end()) parent = it->second;
      int64_t id = x.run(
          "INSERT INTO categories(tenant_id, parent_id, name, name_template, label_template, sort) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {tenant, parent, c.name, c.nameTemplate, c.labelTemplate, sort++});
      byName[c.name] = id;
      int64_t attrSort = 0;
      for (const SeedAttr& a : c.attrs) {
        x.run(
            "INSERT INTO category_attrs(category_id, code, name, kind, options, required, sort) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {id, a.code, a.name, a.kind, a.options, a.required, attrSort++});
      }
    }

    x.run(
        "INSERT INTO persons(uuid, tenant_id, kind, ptype, short_name, full_name) "
        "VALUES (?, ?, 'org', 'self', ?, ?)",
        {TRY(newUUID()), tenant, "Мой магазин", "Реквизиты заполните в Справочники → Моя организация"});
    x.run(
        "INSERT INTO settings(tenant_id, key, value) VALUES (?, 'barcode_prefix', '200') "
        "ON CONFLICT(tenant_id, key) DO UPDATE SET value = excluded.value",
        {tenant});

    if (x.failure()) return Error::internal(*x.failure());
    return {};
  });
}

}  // namespace db
