#include "admin/routes.h"

#include "admin/admintool.h"
#include "admin/backup.h"
#include "admin/denominate.h"
#include "admin/equipment.h"
#include "admin/home.h"
#include "admin/settings_page.h"
#include "admin/shutdown.h"
#include "admin/update.h"
#include "admin/users.h"
void adminRoutes(App& app, Router& r) {
  using enum Section;
  using enum Router::Kind;
  // Pattern, handler, menu section, right ({}: any signed-in user), whether
  // it changes data.
  addPages(app, r, {
      {"GET /{$}",                  home,          Docs,     {},         Reads},
      {"GET /users",                usersList,     Settings, "users",    Reads},
      {"GET /users/new",            userForm,      Settings, "users",    Reads},
      {"GET /users/{id}",           userForm,      Settings, "users",    Reads},
      {"POST /users/save",          userSave,      Settings, "users",    Changes},
      {"GET /roles/{id}",           roleForm,      Settings, "users",    Reads},
      {"POST /roles/save",          roleSave,      Settings, "users",    Changes},
      {"GET /settings",             settingsForm,  Settings, "settings", Reads},
      {"POST /settings",            settingsSave,  Settings, "settings", Changes},
      {"POST /settings/denominate", denominate,    Settings, "settings", Changes},
      {"GET /equipment",            equipmentForm, Settings, "settings", Reads},
      {"POST /equipment",           equipmentSave, Settings, "settings", Changes},
      {"GET /backup/now",           backupNow,     Refs,     "settings", Reads},
      // A subtree: the name may hold an escaped "/", which the server decodes
      // before any route sees the path.
      {"GET /backup/",              backupGet,     Refs,     "settings", Reads},
      {"POST /shutdown",            shutdown,      Refs,     "settings", Changes},
      {"GET /update/status",        updateStatus,  Refs,     {},         Reads},
      {"POST /update/apply",        updateApply,   Refs,     kUpdateRight, Changes},
      {"GET /admintool/open",       openAdminTool, Refs,     "settings", Changes},
  });
}

