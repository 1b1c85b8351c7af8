// The goods list (also the goods picker of documents), deleting and
// restoring one item, and deleting many.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "catalogue/categories.h"
#include "catalogue/goods.h"
#include "catalogue/goods_list.h"
#include "catalogue/search.h"
#include "catalogue/search_index.h"
#include "core/db.h"
#include "core/fill_format.h"
#include "core/units.h"

using json = nlohmann::json;

namespace {

constexpr const char* kRestored = "Позиция \"%s\" восстановлена";
constexpr const char* kBulkDeleted = "Удалено позиций: ";
constexpr const char* kOpBulkDel = "товары не удалены";

std::string returnTarget(const std::string& ret) { return safeTarget(ret) ? ret : "/goods"; }

// The list's goods among the ids `ids` (a subquery, with its arguments)
// selects, by name, at most kGoodsListLimit.
Status listedAmong(db::Execer& ex, const std::string& ids, const std::vector<db::Arg>& args,
                   std::vector<Goods>& list) {
  std::optional<Error> bad;
  TRY(ex.each(std::string(kGoodsSelect) + " WHERE g.id IN (" + ids + ") ORDER BY g.name, g.id LIMIT " +
                  std::to_string(kGoodsListLimit),
              args, [&](const db::Row& row) {
                auto g = scanGoods(row);
                if (!g) {
                  bad = g.err();
                  return false;
                }
                list.push_back(std::move(*g));
                return true;
              }));
  if (bad) return *bad;
  return {};
}

}  // namespace

Result<std::vector<Goods>> goodsSearch(db::DB& db, int64_t tenantID, GoodsDeleted deleted, std::string_view query,
                                       std::string_view conditions, const std::vector<db::Arg>& args,
                                       SearchIndex index, const SearchLimits& limits,
                                       const std::vector<int64_t>& groups) {
  if (query.empty()) {
    if (!groups.empty()) return groupGoods(db, tenantID, deleted, groups, conditions, args);
    return goodsByName(db, tenantID, deleted, conditions, args);
  }
  std::string filter = "(fz(g.name, ?) > 0 OR contains(g.barcode, g.article, ?))";
  std::vector<db::Arg> filterArgs = {query, query};
  // Where the goods whose codes may match are known, a walk in name order
  // tests the names only, from its index alone.
  std::string byName = "fz(g.name, ?) > 0";
  std::vector<db::Arg> byNameArgs = {query};
  if (!conditions.empty()) {
    filter += " AND ";
    filter += conditions;
    filterArgs.insert(filterArgs.end(), args.begin(), args.end());
    byName += " AND ";
    byName += conditions;
    byNameArgs.insert(byNameArgs.end(), args.begin(), args.end());
  }
  const std::string groupList = json(groups).dump();
  std::vector<Goods> list;
  if (index == SearchIndex::Ignore) {
    if (!groups.empty()) {
      filter += " AND g.category_id IN (SELECT value FROM json_each(?))";
      filterArgs.emplace_back(groupList);
    }
    list = TRY(goodsQueryOpt(db, tenantID, deleted, filter, filterArgs));
    fzSortGoods(list, query);
    return list;
  }
  // The first goods by name, among those `among` admits, that the list's
  // own condition selects: what the list shows is among them. The shop,
  // group and deleted tests take no index, so the planner, statistics or
  // not, never walks the shop's or a group's goods in name order to test
  // each against the few candidates; a walk in name order names its
  // index's columns as equalities and the name's bound.
  std::vector<int64_t> ids;
  auto first = [&](std::string_view among, std::vector<db::Arg> whereArgs, bool inOrder,
                   std::string_view from = "goods g", bool namesOnly = false) -> Status {
    whereArgs.emplace_back(tenantID);
    const auto& testArgs = namesOnly ? byNameArgs : filterArgs;
    whereArgs.insert(whereArgs.end(), testArgs.begin(), testArgs.end());
    std::string sql = "SELECT g.id FROM " + std::string(from) + " WHERE " + std::string(among) +
                      (inOrder ? " AND g.tenant_id = ?" : " AND +g.tenant_id = ?") +
                      (deleted == GoodsDeleted::Hide ? " AND +g.deleted = 0" : "") + " AND " +
                      (namesOnly ? byName : filter);
    if (!inOrder && !groups.empty()) {
      sql += " AND +g.category_id IN (SELECT value FROM json_each(?))";
      whereArgs.emplace_back(groupList);
    }
    sql += " ORDER BY g.name, g.id LIMIT " + std::to_string(kGoodsListLimit);
    return db.each(sql, db::Args(std::move(whereArgs)), [&](const db::Row& r) {
      ids.push_back(r.i(0));
      return true;
    });
  };
  // In name order from `low` (none: from the first name), the shop's goods
  // or each group's, through the index of that order whatever the
  // statistics say (with them the planner would walk the shop's names for
  // a group and test each item's group).
  auto walk = [&](const std::optional<std::string>& low, bool namesOnly) -> Status {
    if (groups.empty()) {
      if (!low) return Error::internal("walk");
      return first("g.name >= ?", {*low}, true, "goods g INDEXED BY goods_list", namesOnly);
    }
    for (int64_t group : groups) {
      std::vector<db::Arg> a{group};
      if (low) a.emplace_back(*low);
      TRY(first(low ? "g.category_id = ? AND g.name >= ?" : "g.category_id = ?", std::move(a), true,
                "goods g INDEXED BY goods_category_list", namesOnly));
    }
    return {};
  };
  constexpr const char* kAmongIds = "g.id IN (SELECT value FROM json_each(?))";
  Status st = inOneSnapshot(db, [&]() -> Status {
    const GoodsSearchBound b = TRY(goodsSearchBound(db, query, limits));
    switch (b.kind) {
      case GoodsSearchBound::Kind::Ids:
        if (b.walk > 0) {
          // The name `walk` names on from the bound; none: the walk reads
          // every name from it, as a range.
          auto high = TRY(db.queryRow("SELECT g.name, typeof(g.name) = 'text' FROM goods g INDEXED BY goods_list "
                                      "WHERE g.tenant_id = ? AND g.name >= ? ORDER BY g.name LIMIT 1 OFFSET ?",
                                      {tenantID, b.low, static_cast<int64_t>(b.walk - 1)}));
          // A name stored as a blob would be bound as a text, below itself.
          if (high && high->i(1) != 1) {
            TRY(first(kAmongIds, {json(b.ids).dump()}, false));
            break;
          }
          if (!high) {
            TRY(walk(b.low, true));
          } else if (groups.empty()) {
            TRY(first("g.name >= ? AND g.name <= ?", {b.low, high->s(0)}, true, "goods g INDEXED BY goods_list",
                      true));
          } else {
            for (int64_t group : groups) {
              TRY(first("g.category_id = ? AND g.name >= ? AND g.name <= ?", {group, b.low, high->s(0)}, true,
                        "goods g INDEXED BY goods_category_list", true));
            }
          }
          // Every goods item read matches by its name, one not read lies
          // past the names read, and one matching by its codes is among the
          // codes' candidates: enough of them are the list.
          const bool filled = !high || ids.size() >= static_cast<size_t>(kGoodsListLimit);
          if (filled) {
            if (!b.codes.empty()) TRY(first(kAmongIds, {json(b.codes).dump()}, false));
            break;
          }
          ids.clear();
        }
        TRY(first(kAmongIds, {json(b.ids).dump()}, false));
        break;
      case GoodsSearchBound::Kind::Range:
        if (groups.empty() && b.ids.empty()) {
          // Nothing but names to read: the list in one statement.
          list = TRY(goodsByName(db, tenantID, deleted, "g.name >= ? AND " + byName,
                                   [&] {
                                     std::vector<db::Arg> a{b.low};
                                     a.insert(a.end(), byNameArgs.begin(), byNameArgs.end());
                                     return a;
                                   }()));
          return {};
        }
        TRY(walk(b.low, true));
        if (!b.ids.empty()) TRY(first(kAmongIds, {json(b.ids).dump()}, false));
        break;
      case GoodsSearchBound::Kind::Scan:
        if (groups.empty()) {
          list = TRY(goodsQueryOpt(db, tenantID, deleted, filter, filterArgs));
          return {};
        }
        TRY(walk(std::nullopt, false));
        break;
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return listedAmong(db, "SELECT value FROM json_each(?)", {json(ids).dump()}, list);
  });
  if (!st) return st.err();
  fzSortGoods(list, query);
  return list;
}

Result<std::vector<Goods>> groupGoods(db::DB& db, int64_t tenantID, GoodsDeleted deleted,
                                      const std::vector<int64_t>& groups, std::string_view conditions,
                                      const std::vector<db::Arg>& args) {
  // Each group's first goods in name order from goods_category_list,
  // whatever the statistics say (goods_category would sort them all): what
  // the list shows is among them.
  std::string first =
      "SELECT g.id FROM goods g INDEXED BY goods_category_list WHERE g.tenant_id = ? AND g.category_id = ?";
  if (deleted == GoodsDeleted::Hide) first += " AND +g.deleted = 0";
  if (!conditions.empty()) first += " AND (" + std::string(conditions) + ")";
  first += " ORDER BY g.name, g.id LIMIT " + std::to_string(kGoodsListLimit);
  std::vector<Goods> list;
  Status st = inOneSnapshot(db, [&]() -> Status {
    std::vector<int64_t> ids;
    for (int64_t group : groups) {
      std::vector<db::Arg> groupArgs{tenantID, group};
      groupArgs.insert(groupArgs.end(), args.begin(), args.end());
      TRY(db.each(first, db::Args(std::move(groupArgs)), [&](const db::Row& r) {
        ids.push_back(r.i(0));
        return true;
      }));
    }
    return listedAmong(db, "SELECT value FROM json_each(?)", {json(ids).dump()}, list);
  });
  if (!st) return st.err();
  return list;
}

void goodsList(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const std::string q(trimSpace(req.query("q")));
  const int64_t cat = atoi64(req.query("cat"));
  const std::string cond = req.query("cond");
  const std::string inStock = req.query("instock");
  std::string pick = req.query("pick");
  if (!safeTarget(pick)) pick.clear();
  bool del;
  if (req.query("del") == "1") {
    del = true;
  } else if (!req.query("f").empty()) {
    del = false;  // the filter form was sent without "удалённые"
  } else {
    del = app.pref(&u, "show_del_goods") == "1";
  }

  std::string where;
  std::vector<db::Arg> args;
  auto add = [&](std::string_view condition) {
    if (!where.empty()) where += " AND ";
    where += condition;
  };
  std::vector<int64_t> groups;
  if (cond == "new" || cond == "used") {
    add("COALESCE(NULLIF(g.condition, ''), 'used') = ?");
    args.emplace_back(cond);
  }
  if (inStock == "1") add("g.qty > 0");
  if (cat > 0) {
    auto ids = subtree(app.db, u.TenantID, cat);
    if (!ids) return app.fail(res, req, "товары", ids.err());
    groups = std::move(*ids);
  }

  const GoodsDeleted shown = del ? GoodsDeleted::Include : GoodsDeleted::Hide;
  Result<std::vector<Goods>> list = std::vector<Goods>();
  if (cat > 0 && q.empty()) {
    list = groupGoods(app.db, u.TenantID, shown, groups, where, args);
  } else {
    list = goodsSearch(app.db, u.TenantID, shown, q, where, args, SearchIndex::Use, {}, groups);
  }
  if (!list) return app.fail(res, req, "товары", list.err());
  auto cats = categories(app.db, u.TenantID);
  if (!cats) return app.fail(res, req, "товары", cats.err());

  // The tree links keep the search and the picker.
  std::string treeQ;
  if (!pick.empty()) treeQ = "pick=" + queryEscape(pick);
  if (!q.empty()) treeQ += (treeQ.empty() ? "q=" : "&q=") + queryEscape(q);
  const std::string treeBase = treeQ.empty() ? "/goods" : "/goods?" + treeQ;

  const std::string addBase =
      pick.empty() ? "" : pick + (pick.find('?') == std::string::npos ? "?" : "&") + "add=";
  GoodsPage page;
  page.List.reserve(list->size());
  for (const Goods& g : *list) {
    page.List.push_back(
        {&g, pick.empty() ? "/goods/" + std::to_string(g.ID) : addBase + std::to_string(g.ID)});
  }
  page.Ret = pick;
  if (page.Ret.empty()) page.Ret = cat > 0 ? "/goods?cat=" + std::to_string(cat) : "/goods";
  page.Cats = std::move(*cats);
  page.Q = q;
  page.Cat = cat;
  page.Cond = cond;
  page.InStock = inStock;
  page.Del = del;
  page.Pick = std::move(pick);
  page.TreeBase = treeBase;
  page.TreeQ = std::move(treeQ);
  app.render(res, req, "goods.html", page,
             {.Title = kGoodsTitle, .Tab = kGoodsTab, .Msg = req.query("msg")});
}

void goodsToggle(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t id = atoi64(req.param("id"));
  auto g = tenantGoods(app.db, u.TenantID, id);
  if (!g) return app.fail(res, req, "товары", Error::notFound(kGoodsNotFound));
  const std::string ret = returnTarget(req.form("ret"));

  std::string msg;
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    if (g->Deleted) {
      TRY(tx.exec(
          "UPDATE goods SET deleted = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND tenant_id = ?",
          {id, u.TenantID}));
      msg = fillFormat(kRestored, {g->Name});
      return {};
    }
    TRY(mayDelete(tx, u.TenantID, id));
    TRY(tx.exec(
        "UPDATE goods SET deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND tenant_id = ?",
        {id, u.TenantID}));
    return {};
  });
  if (st.is(ErrorKind::Invalid)) msg = st.error();  // it has stock
  else if (!st) return app.fail(res, req, "товары", st.err());
  redirect(res, msg.empty() ? ret : withField(ret, "msg", msg));
}

void goodsBulkDel(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const std::string ids = req.form("ids");
  int64_t deleted = 0;
  // All or nothing, so a failure can say that nothing was deleted.
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    size_t from = 0;
    while (from <= ids.size()) {
      size_t comma = ids.find(',', from);
      if (comma == std::string::npos) comma = ids.size();
      const int64_t id = atoi64(std::string_view(ids).substr(from, comma - from));
      from = comma + 1;
      if (id <= 0) continue;
      // One item with stock stops the whole delete, as the list's toggle stops one.
      TRY(mayDelete(tx, u.TenantID, id));
      auto r = TRY(tx.exec(
          "UPDATE goods SET deleted = 1, updated_at = CURRENT_TIMESTAMP "
          "WHERE id = ? AND tenant_id = ? AND deleted = 0",
          {id, u.TenantID}));
      if (r.changes > 0) {
        deleted += r.changes;
        db::audit(tx, u.TenantID, u.ID, "goods_del", std::to_string(id));
      }
    }
    return {};
  });
  if (st.is(ErrorKind::Invalid)) return redirect(res, withField(returnTarget(req.form("ret")), "msg", st.error()));
  if (!st) return app.fail(res, req, kOpBulkDel, st.err());
  redirect(res, withField(returnTarget(req.form("ret")), "msg",
                          kBulkDeleted + std::to_string(deleted)));
}
