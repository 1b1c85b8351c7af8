#include "catalogue/person_choice.h"

#include <nlohmann/json.hpp>

#include "catalogue/person_search.h"
#include "core/log.h"

namespace {

// The counterparty list's name text, as its search scores it.
constexpr const char* kChoiceName = "p.short_name || ' ' || coalesce(p.full_name, '')";

}  // namespace

Result<std::vector<PersonChoice>> personSuggestions(db::Execer& ex, int64_t tenantID, std::string_view q,
                                                    std::string_view also, std::vector<db::Arg> alsoArgs) {
  std::vector<PersonChoice> out;
  if (q.empty()) return out;
  const auto among = TRY(personNameCandidates(ex, q));
  if (among) {
    // Names in order, as many as the candidates allow: enough of them with
    // the best score are the answer.
    const PersonWalk walk = TRY(personWalk(ex, tenantID, among->size(), static_cast<size_t>(kPersonSuggestions)));
    if (walk.possible) {
      std::string sql = "SELECT p.id, p.short_name FROM persons p WHERE p.tenant_id = ?";
      std::vector<db::Arg> args{tenantID};
      if (walk.last) {
        sql += " AND p.short_name <= ?";
        args.emplace_back(*walk.last);
      }
      sql += std::string(" AND fz(") + kChoiceName + ", ?) = 4";
      args.emplace_back(q);
      if (!also.empty()) {
        sql += " AND (";
        sql += also;
        sql += ")";
        args.insert(args.end(), alsoArgs.begin(), alsoArgs.end());
      }
      sql += " ORDER BY p.short_name, p.id LIMIT ?";
      args.emplace_back(kPersonSuggestions);
      TRY(ex.each(sql, db::Args(std::move(args)), [&](const db::Row& r) {
        out.push_back({r.i(0), r.s(1)});
        return true;
      }));
      if (out.size() == static_cast<size_t>(kPersonSuggestions)) return out;
      out.clear();
    }
  }
  // Each name scored once, in a subquery never merged into the statement
  // (both have a LIMIT); the further condition only for names that match.
  std::string sql = std::string("SELECT id, short_name FROM (SELECT p.id, p.short_name, p.tenant_id, p.deleted, "
                                "p.ptype, fz(") +
                    kChoiceName + ", ?) AS score FROM persons p WHERE ";
  std::vector<db::Arg> args{q};
  if (among) {
    // The few whose names may match, by id, never the shop's in name order.
    sql += "p.id IN (SELECT value FROM json_each(?)) AND +p.tenant_id = ?";
    args.emplace_back(nlohmann::json(*among).dump());
  } else {
    sql += "p.tenant_id = ?";
  }
  args.emplace_back(tenantID);
  sql += " LIMIT -1) p WHERE score > 0";
  if (!also.empty()) {
    sql += " AND (";
    sql += also;
    sql += ")";
    args.insert(args.end(), alsoArgs.begin(), alsoArgs.end());
  }
  sql += " ORDER BY score DESC, short_name, id LIMIT ?";
  args.emplace_back(kPersonSuggestions);
  TRY(ex.each(sql, db::Args(std::move(args)), [&](const db::Row& r) {
    out.push_back({r.i(0), r.s(1)});
    return true;
  }));
  return out;
}

std::optional<std::string> personName(db::Execer& ex, int64_t tenantID, int64_t id) {
  if (id <= 0) return std::nullopt;
  auto row = ex.queryRow("SELECT short_name FROM persons WHERE id = ? AND tenant_id = ?", {id, tenantID});
  if (!row) {
    logLine("контрагент", id, row.error());
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  return (*row)->s(0);
}

void writeSuggestions(Res& res, std::string_view op, const Result<std::vector<PersonChoice>>& found) {
  nlohmann::json out = nlohmann::json::array();
  if (found) {
    for (const PersonChoice& p : *found) out.push_back({{"id", p.ID}, {"name", p.Name}});
  } else {
    logLine(op, found.error());
  }
  // Names are whatever was typed or imported: bytes that are no UTF-8 are
  // replaced rather than failing the answer.
  res.status = 200;
  res.set_content(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                  "application/json; charset=utf-8");
}
