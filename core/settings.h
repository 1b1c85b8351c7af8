// Settings of the program, of a shop and of each user.
//
// A settings row is (tenant_id, key, value). A missing row and an empty
// value mean the same: the reader's default applies. Program-wide keys live
// in tenant 0; a user's switch lives in the user's tenant under "u<id>.<name>".
// The App methods setting, setSetting, pref, setPref and prefs (core/app.h)
// are defined in settings.cc.
#pragma once

#include "core/app.h"

// A setting read or written through a handle or an open transaction (inside
// a transaction, the statement must go through it). An empty or missing
// value reads as `def`.
std::string setting(db::Execer& ex, int64_t tenantID, std::string_view key,
                    std::string_view def = {});
Status setSetting(db::Execer& ex, int64_t tenantID, std::string_view key, std::string_view value);

struct PrefDefault {
  const char* name;
  const char* value;
};
// The ten per-user switches and their defaults, in their fixed order.
inline constexpr PrefDefault prefDefaults[] = {
    {"col_warranty", "1"},     {"col_print", "1"},     {"col_group", "1"}, {"show_del_goods", "0"},
    {"show_del_persons", "0"}, {"show_del_docs", "0"}, {"currency", "0"},  {"scanner_com", "0"},
    {"scanner_port", "COM1"},  {"scanner_qty", "0"},
};

// The default of a switch; "" for a name that is no switch.
std::string_view prefDefault(std::string_view name);

// "POST /settings/opts": the user's own display switches and currency, and
// the shop's default settlement.
void optsSave(App& app, Req& req, Res& res);
