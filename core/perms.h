// The rights table: every right's key, its name on the role pages and what
// a seller starts with. Only what walks the table includes this file (the
// seed, the role card, the administration tool, the import, tests); a check
// of one right needs only `User::Can` (core/user.h), which a new row leaves
// alone.
#pragma once

#include <cstdint>
#include <string>

#include "core/tpl/value.h"

// Which seller starts with a right. The new shop's role "Продавец" holds the
// Always rights; a user the administration tool makes or resets
// ("Инициализировать") gets those and the InTool ones.
enum class Seller { Never, InTool, Always };

struct Perm {
  const char* key;
  const char* name;
  Seller seller = Seller::Never;
};
// A rights list reads a right as {{.Key}} and {{.Name}}.
inline const tpl::Fields& tplFields(const Perm*) {
  static const tpl::Fields f{tpl::field<&Perm::key>("Key"), tpl::field<&Perm::name>("Name")};
  return f;
}

// The rights in their fixed order. The table's size is its rows': a row
// taken out shortens every walk of it instead of leaving an empty one.
inline constexpr Perm AllPerms[] = {
    {"journal", "Журнал документов", Seller::Always},
    {"sale", "Продажа", Seller::Always},
    {"return", "Возврат", Seller::Always},
    {"supply", "Поступление от поставщика", Seller::Always},
    {"purchase", "Скупка у физлица", Seller::Always},
    {"revaluation", "Переоценка"},
    {"writeoff", "Списание"},
    {"inventory", "Инвентаризация"},
    {"goods_edit", "Редактировать товары", Seller::Always},
    {"see_purchase", "Видеть закупочные цены"},
    {"cancel_posted", "Отменять проведённые"},
    {"persons", "Контрагенты и клиенты", Seller::Always},
    {"passport_view", "Видеть паспортные данные", Seller::Always},
    {"labels", "Печать ценников", Seller::Always},
    {"reports", "Отчёты и остатки", Seller::Always},
    {"cash", "Касса: смены, внесение и изъятие"},
    {"settings", "Настройки"},
    {"users", "Пользователи и права"},
    {"pack", "Комплектация"},
    {"sample", "Шаблон"},
    {"edit_date", "Править дату документа"},
    {"others_docs", "Видеть документы других пользователей"},
    {"pay_card", "Оплата картой", Seller::InTool},
    {"pay_transfer", "Оплата безналом", Seller::InTool},
    {"pay_credit", "Продажа в кредит", Seller::InTool},
    {"pay_debt", "Продажа в долг", Seller::InTool},
    {"neg_discount", "Отрицательная скидка (цена выше справочника)"},
    {"show_deleted", "Показ удалённых", Seller::InTool},
};

// The keys of the rows `keep` takes, in the table's order, joined by "," as
// a role stores them.
template <class Keep>
std::string permList(Keep keep) {
  std::string out;
  for (const Perm& p : AllPerms) {
    if (!keep(p)) continue;
    if (!out.empty()) out += ',';
    out += p.key;
  }
  return out;
}
// Every right: the new shop's administrator.
inline std::string everyPerm() {
  return permList([](const Perm&) { return true; });
}
// The new shop's role "Продавец".
inline std::string sellerRolePerms() {
  return permList([](const Perm& p) { return p.seller == Seller::Always; });
}
// The seller's set of the administration tool: a new user's ticks and
// "Инициализировать".
inline std::string sellerSetPerms() {
  return permList([](const Perm& p) { return p.seller != Seller::Never; });
}
// The seller's maximum discount, percent, in both.
inline constexpr int64_t kSellerDiscount = 10;
