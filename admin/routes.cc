#include "admin/routes.h"

#include "admin/admintool.h"
#include "admin/backup.h"
#include "admin/denominate.h"
#include "admin/equipment.h"
#include "admin/home.h"
#include "admin/settings_page.h"
#include "admin/update.h"
#include "admin/users.h"
void adminRoutes(App& app, Router& r) {
  using K = Router::Kind;
  (void)K::Changes;
  r.handle("GET /{$}", page(app, home));
  r.handle("GET /users", page(app, usersList));
  r.handle("GET /users/new", page(app, userForm));
  r.handle("GET /users/{id}", page(app, userForm));
  r.handle("POST /users/save", page(app, userSave));
  r.handle("GET /roles/{id}", page(app, roleForm));
  r.handle("POST /roles/save", page(app, roleSave));
  r.handle("GET /settings", page(app, settingsForm));
  r.handle("POST /settings", page(app, settingsSave));
  r.handle("POST /settings/denominate", page(app, denominate));
  r.handle("GET /equipment", page(app, equipmentForm));
  r.handle("POST /equipment", page(app, equipmentSave));
  r.handle("GET /backup/now", page(app, backupNow));
  // A subtree: the name may hold an escaped "/", which the server decodes
  // before any route sees the path.
  r.handle("GET /backup/", page(app, backupGet));
  r.handle("POST /shutdown", page(app, shutdown));
  r.handle("GET /update/status", page(app, updateStatus));
  r.handle("POST /update/apply", page(app, updateApply));
  r.handle("GET /admintool/open", page(app, openAdminTool), K::Changes);
}
