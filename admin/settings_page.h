// The shop's settings page: the own organisation's requisites, the shop
// settings, the per-user settings dialog, the stored copies of the database
// and the links to the import, the administration tool and the equipment.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "documents/blanks.h"

// A shop setting the page edits, with its label.
struct SettingKey {
  const char* key;
  const char* label;
  // How the page shows it: "settlement" (a list of settlements), "blank"
  // (a list of printed forms) or "text".
  std::string_view Kind() const;
};
inline const tpl::Fields& tplFields(const SettingKey*) {
  static const tpl::Fields f{tpl::field<&SettingKey::key>("Key"),
                             tpl::field<&SettingKey::label>("Label"),
                             tpl::field<&SettingKey::Kind>("Kind")};
  return f;
}
// The settings list, in the page's order.
inline constexpr SettingKey kSettingsList[] = {
    {"shop_name", "Название магазина (на ценниках и чеках)"},
    {"barcode_prefix", "Префикс внутренних штрихкодов (EAN-13)"},
    {"label_footer", "Подпись внизу ценника (адрес, телефон)"},
    {"scanner_mode",
     "Сканер паспортов: wia — МФУ/сканер через SANE (scanimage), test — тестовая картинка без сканера"},
    {"scanner_dpi", "Разрешение сканирования, dpi (пусто — 200)"},
    {"scanner_color", "Цвет сканирования: color, gray или bw (пусто — color)"},
    {"default_settlement", "Способ оплаты по умолчанию в новом документе"},
    {"blank_sale", "Бланк по умолчанию: продажа"},
    {"blank_return", "Бланк по умолчанию: возврат"},
    {"blank_supply", "Бланк по умолчанию: поступление"},
    {"blank_purchase", "Бланк по умолчанию: скупка"},
    {"blank_revaluation", "Бланк по умолчанию: переоценка"},
    {"blank_writeoff", "Бланк по умолчанию: списание"},
    {"cloud_url", "Сайт и приложение: адрес сервера (https://…/api/v1, пусто — выключено)"},
    {"cloud_key", "Сайт и приложение: ключ кассы"},
};

// "blank_" + type → the printed forms of that type, for the six types whose
// default form the page sets.
std::map<std::string, std::vector<Blank>> blankOpts();

void settingsForm(App& app, Req& req, Res& res);  // GET /settings
void settingsSave(App& app, Req& req, Res& res);  // POST /settings
