// The signed-in user of a request and the rights of a role as stored. The
// rights table itself is core/perms.h.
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
