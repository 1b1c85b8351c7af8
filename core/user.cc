#include "core/user.h"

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
