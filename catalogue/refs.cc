#include "catalogue/refs.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/http.h"
#include "core/log.h"
#include "core/notfound.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/units.h"

namespace {

// The only tables these pages touch. Every table and column name placed in
// SQL comes from here.
struct RefTable {
  const char* table;
  const char* goodsColumn;
  const char* title;
  const char* tab;
  const char* head;
  const char* defaultKey;  // tenant setting holding the default entry's id
};
constexpr RefTable kRefTables[] = {
    {"units", "unit_id", "Единицы измерения", "Ед. изм.", "Справочник: Единицы измерений",
     "default_units"},
    {"warranties", "warranty_id", "Гарантии", "Гарантии", "Справочник: Гарантийные сроки",
     "default_warranties"},
    {"markup_groups", "markup_group_id", "Группы %", "Группы %", "Справочник: Группы наценки",
     "default_markup_groups"},
};

constexpr const char* kUsed = "Нельзя удалить: используется в товарах";
constexpr const char* kNoRefName = "Введите название";
constexpr const char* kPctRange = "Наценка — от 0 до 1000 %";
constexpr int64_t kMaxPct = 100000;  // 1000 % in hundredths
constexpr const char* kOpRefs = "справочник";

const RefTable* refTable(std::string_view name) {
  for (const RefTable& t : kRefTables) {
    if (name == t.table) return &t;
  }
  return nullptr;
}

bool isMarkup(const RefTable& t) { return std::string_view(t.table) == "markup_groups"; }

std::string listPath(const RefTable& t) { return std::string("/refs/") + t.table; }

struct SimpleRefPage {
  std::string_view Head;
  std::string_view Table;
  std::vector<SimpleRef> List;
  int64_t DefaultID = 0;
};
TPL_FIELDS(SimpleRefPage, Head, Table, List, DefaultID)

}  // namespace

std::vector<SimpleRef> refList(db::Execer& ex, std::string_view table, int64_t tenantID) {
  const RefTable* t = refTable(table);
  if (!t) return {};
  std::string sql = std::string("SELECT id, name, ") + (isMarkup(*t) ? "pct" : "0") + " FROM " +
                    t->table + " WHERE tenant_id = ? ORDER BY id";
  std::vector<SimpleRef> out;
  Status st = ex.each(sql, {tenantID}, [&](const db::Row& r) {
    out.push_back(SimpleRef{r.i(0), r.s(1), 0, r.i(2)});
    return true;
  });
  if (!st) return {};
  return out;
}

void simpleRefs(App& app, Req& req, Res& res) {
  const RefTable* t = refTable(req.param("table"));
  if (!t) return notFound(res);
  const User& u = *req.user();
  std::vector<SimpleRef> list = refList(app.db, t->table, u.TenantID);

  // One pass over the goods for all entries at once. Without it the list
  // still shows, its counts at 0.
  std::map<int64_t, int64_t> used;
  Status counted = app.db.each(std::string("SELECT ") + t->goodsColumn +
                                   ", count(*) FROM goods WHERE deleted = 0 AND " + t->goodsColumn +
                                   " IS NOT NULL GROUP BY " + t->goodsColumn,
                               {}, [&](const db::Row& r) {
                                 used[r.i(0)] = r.i(1);
                                 return true;
                               });
  if (!counted) logLine(kOpRefs, t->table, counted.error());
  for (SimpleRef& r : list) {
    auto it = used.find(r.ID);
    if (it != used.end()) r.Used = it->second;
  }

  SimpleRefPage page{t->head, t->table, std::move(list), atoi64(app.setting(u.TenantID, t->defaultKey))};
  app.render(res, req, "simple_ref.html", page,
             {.Title = t->title, .Tab = t->tab, .Wide = true, .Msg = req.query("msg"),
              .Section = "refs"});
}

void simpleRefsSave(App& app, Req& req, Res& res) {
  const RefTable* t = refTable(req.param("table"));
  if (!t) return notFound(res);
  const User& u = *req.user();
  int64_t id = atoi64(req.form("id"));
  const std::string name(trimSpace(req.form("name")));
  const bool remove = !req.form("delete").empty();
  const bool deleting = remove && id > 0;
  const std::string list = listPath(*t);
  if (!deleting && name.empty()) return redirect(res, withField(list, "msg", kNoRefName));

  std::string msg;
  // An entry and its markup are written together: a failed markup leaves
  // no new group behind.
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    if (deleting) {
      int64_t n = TRY(tx.scalar(std::string("SELECT count(*) FROM goods WHERE deleted = 0 AND ") +
                                    t->goodsColumn + " = ?",
                                {id}));
      if (n > 0) {
        msg = kUsed;
        return {};
      }
      TRY(tx.exec(std::string("DELETE FROM ") + t->table + " WHERE id = ? AND tenant_id = ?",
                  {id, u.TenantID}));
      return {};
    }
    if (id <= 0) {
      id = TRY(tx.exec(std::string("INSERT INTO ") + t->table + "(tenant_id, name) VALUES (?, ?)",
                       {u.TenantID, name}))
               .lastInsertId;
    } else {
      TRY(tx.exec(std::string("UPDATE ") + t->table + " SET name = ? WHERE id = ? AND tenant_id = ?",
                  {name, id, u.TenantID}));
    }
    if (isMarkup(*t) && !remove && id > 0) {
      const int64_t pct = parseMoney(req.form("pct"));
      if (pct < 0 || pct > kMaxPct) {
        msg = kPctRange;
        return {};
      }
      TRY(tx.exec("UPDATE markup_groups SET pct = ? WHERE id = ? AND tenant_id = ?",
                  {pct, id, u.TenantID}));
    }
    return {};
  });
  if (!st) return app.fail(res, req, kOpRefs, st.err());
  redirect(res, msg.empty() ? list : withField(list, "msg", msg));
}

void simpleRefsDefault(App& app, Req& req, Res& res) {
  const RefTable* t = refTable(req.param("table"));
  if (!t) return notFound(res);
  const User& u = *req.user();
  const int64_t id = atoi64(req.form("id"));
  const bool clear = req.form("off") == "1" || id == 0;
  Status st = setSetting(app.db, u.TenantID, t->defaultKey, clear ? "" : std::to_string(id));
  if (!st) return app.fail(res, req, kOpRefs, st.err());
  redirect(res, listPath(*t));
}
