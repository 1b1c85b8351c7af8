// The signed-in user of a request and the rights list.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/tpl/value.h"

struct User {
  int64_t ID = 0;
  int64_t TenantID = 0;
  int64_t PointID = 0;
  int64_t RoleID = 0;
  std::string Login;
  std::string Name;
  std::string RoleName;
  std::string Org;
  std::set<std::string, std::less<>> Perms;
  int64_t MaxDiscount = 0;

  bool Can(std::string_view key) const { return Perms.count(key) > 0; }
};

// The rights of a role as stored: keys joined by ",".
std::set<std::string, std::less<>> splitPerms(std::string_view text);

// Pages see Perms as a set {"key": true}: {{if has .User.Perms "sale"}}.
TPL_FIELDS(User, ID, TenantID, PointID, RoleID, Login, Name, RoleName, Org, Perms, MaxDiscount)

struct Perm {
  const char* key;
  const char* name;
};
// A rights list reads a right as {{.Key}} and {{.Name}}.
inline const tpl::Fields& tplFields(const Perm*) {
  static const tpl::Fields f{tpl::field<&Perm::key>("Key"), tpl::field<&Perm::name>("Name")};
  return f;
}
// The rights in their fixed order. The table's size is its rows': a row
// taken out shortens every walk of it instead of leaving an empty one.
inline constexpr Perm AllPerms[] = {
    {"journal", "Журнал документов"},
    {"sale", "Продажа"},
    {"return", "Возврат"},
    {"supply", "Поступление от поставщика"},
    {"purchase", "Скупка у физлица"},
    {"revaluation", "Переоценка"},
    {"writeoff", "Списание"},
    {"inventory", "Инвентаризация"},
    {"goods_edit", "Редактировать товары"},
    {"see_purchase", "Видеть закупочные цены"},
    {"cancel_posted", "Отменять проведённые"},
    {"persons", "Контрагенты и клиенты"},
    {"passport_view", "Видеть паспортные данные"},
    {"labels", "Печать ценников"},
    {"reports", "Отчёты и остатки"},
    {"cash", "Касса: смены, внесение и изъятие"},
    {"settings", "Настройки"},
    {"users", "Пользователи и права"},
    {"pack", "Комплектация"},
    {"sample", "Шаблон"},
    {"edit_date", "Править дату документа"},
    {"others_docs", "Видеть документы других пользователей"},
    {"pay_card", "Оплата картой"},
    {"pay_transfer", "Оплата безналом"},
    {"pay_credit", "Продажа в кредит"},
    {"pay_debt", "Продажа в долг"},
    {"neg_discount", "Отрицательная скидка (цена выше справочника)"},
    {"show_deleted", "Показ удалённых"},
};
