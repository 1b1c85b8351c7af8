#include "core/user.h"

const Perm AllPerms[28] = {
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

void to_json(nlohmann::json& j, const User& u) {
  nlohmann::json perms = nlohmann::json::object();
  for (const auto& p : u.Perms) perms[p] = true;
  j = nlohmann::json{{"ID", u.ID},           {"TenantID", u.TenantID}, {"PointID", u.PointID},
                     {"RoleID", u.RoleID},   {"Login", u.Login},       {"Name", u.Name},
                     {"RoleName", u.RoleName}, {"Org", u.Org},         {"Perms", perms},
                     {"MaxDiscount", u.MaxDiscount}};
}

std::set<std::string, std::less<>> splitPerms(std::string_view text) {
  std::set<std::string, std::less<>> out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > from) out.emplace(text.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}
