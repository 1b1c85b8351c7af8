// Staff accounts and their roles: the users list, the user and role cards
// and their saves.
//
// Guards that keep an administrator from locking the shop out by accident:
//  (1) nobody deactivates their own account;
//  (2) nobody takes the right "users" off their own role;
//  (3) a password that cannot be hashed is refused before anything is
//      written, and a new password signs every browser of that user out.
// A user made inactive is signed out everywhere too: their sessions are
// deleted with the change, so activating them again brings no old browser
// back in.
// Private roles (made by the administration tool) are neither listed nor
// editable here, but a user holding one is listed with its name.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/app.h"

struct Role {
  int64_t ID = 0;
  std::string Name;
  std::set<std::string, std::less<>> Perms;  // from roles.perms split at ","
  int64_t MaxDiscount = 0;                    // whole percent
  int64_t Users = 0;                          // users of the role, active or not
};
// Perms read as a set of flags, as pages test it with `has`.
TPL_FIELDS(Role, ID, Name, Perms, MaxDiscount, Users)

struct UserRow {
  int64_t ID = 0;
  int64_t RoleID = 0;
  std::string Login;
  std::string Name;
  std::string Role;  // the role's name
  bool Active = false;
};
TPL_FIELDS(UserRow, ID, RoleID, Login, Name, Role, Active)

// The shop's roles that are not private, by id, with their user counts;
// empty when they cannot be read.
std::vector<Role> roles(App& app, int64_t tenantID);

void usersList(App& app, Req& req, Res& res);  // GET /users
void userForm(App& app, Req& req, Res& res);   // GET /users/new, GET /users/{id}
void userSave(App& app, Req& req, Res& res);   // POST /users/save
void roleForm(App& app, Req& req, Res& res);   // GET /roles/{id} ("new" for a new role)
void roleSave(App& app, Req& req, Res& res);   // POST /roles/save
