#include "catalogue/categories.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/search.h"
#include "core/units.h"

namespace {

// Messages of the category pages.
constexpr const char* kOpCategory = "категории";
constexpr const char* kOpSaveCategory = "сохранение";
constexpr const char* kNoCategoryName = "у категории должно быть название";
constexpr const char* kCategoryNotFound = "категория не найдена";
constexpr const char* kSelfParent = "категория не может быть вложена сама в себя";
constexpr const char* kParentNotFound = "родительская категория не найдена";
constexpr const char* kIntoOwnSubtree = "нельзя вложить категорию в её же подкатегорию";
constexpr const char* kConditionAttr =
    "«Состояние» — общее поле всех товаров, в характеристики его добавлять не нужно: в шаблонах "
    "пишите {condition}";

constexpr int kMaxParentSteps = 50;
constexpr int kBlankAttrRows = 3;

// The columns every attribute query selects, in this order.
constexpr const char* kAttrColumns = "id, category_id, code, name, kind, options, required";
enum AttrColumn : size_t { kAttrID, kAttrCategory, kAttrCode, kAttrName, kAttrKind, kAttrOptions, kAttrRequired };

Attr scanAttr(const db::Row& r) {
  Attr a;
  a.ID = r.i(kAttrID);
  a.CategoryID = r.i(kAttrCategory);
  a.Code = r.s(kAttrCode);
  a.Name = r.s(kAttrName);
  a.Kind = r.s(kAttrKind);
  a.Options = r.s(kAttrOptions);
  a.Required = r.i(kAttrRequired) != 0;
  return a;
}

struct CategoryRow {
  int64_t id = 0;
  int64_t parentID = 0;
  std::string name, nameTemplate, labelTemplate;
};

Result<std::optional<CategoryRow>> liveCategory(db::Execer& ex, int64_t id) {
  auto row = TRY(ex.queryRow(
      "SELECT id, parent_id, name, name_template, label_template FROM categories "
      "WHERE id = ? AND deleted = 0",
      {id}));
  if (!row) return std::optional<CategoryRow>();
  const db::Row& r = *row;
  return std::optional<CategoryRow>(CategoryRow{r.i(0), r.i(1), r.s(2), r.s(3), r.s(4)});
}

// Whether the id is a live category of the tenant.
Result<bool> ownLiveCategory(db::Execer& ex, int64_t tenantID, int64_t id) {
  int64_t n = TRY(ex.scalar(
      "SELECT count(*) FROM categories WHERE id = ? AND tenant_id = ? AND deleted = 0",
      {id, tenantID}));
  return n > 0;
}

std::string knownKind(const std::string& kind) {
  if (kind == "list" || kind == "number") return kind;
  return "text";
}

}  // namespace

Result<std::vector<Category>> categories(db::Execer& ex, int64_t tenantID) {
  std::vector<Category> rows;
  // The goods triggers keep the counts (see category_counts in the schema):
  // counting here would read the whole goods index on every page.
  Status st = ex.each(
      "SELECT c.id, c.parent_id, c.name, c.name_template, c.label_template, COALESCE(n.n, 0) "
      "FROM categories c LEFT JOIN category_counts n ON n.tenant_id = ? AND n.category_id = c.id "
      "WHERE c.tenant_id = ? AND c.deleted = 0 ORDER BY c.sort, c.name",
      {tenantID, tenantID}, [&](const db::Row& r) {
        Category c;
        c.ID = r.i(0);
        c.ParentID = r.i(1);
        c.Name = r.s(2);
        c.NameTemplate = r.s(3);
        c.LabelTemplate = r.s(4);
        c.Count = r.i(5);
        rows.push_back(std::move(c));
        return true;
      });
  TRY(std::move(st));

  std::unordered_map<int64_t, std::vector<size_t>> children;
  for (size_t i = 0; i < rows.size(); ++i) children[rows[i].ParentID].push_back(i);

  // Depth first from parent 0 with an explicit stack: a deep chain of
  // categories must not exhaust a request thread's stack.
  std::vector<Category> out;
  out.reserve(rows.size());
  std::vector<bool> visited(rows.size(), false);
  constexpr size_t kRoot = static_cast<size_t>(-1);
  struct Frame {
    int64_t id;
    int level;
    size_t outIndex;  // kRoot for the top
    size_t next = 0;
  };
  std::vector<Frame> stack{{0, -1, kRoot}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    auto kids = children.find(f.id);
    if (kids != children.end() && f.next < kids->second.size()) {
      size_t ri = kids->second[f.next++];
      if (visited[ri]) continue;
      visited[ri] = true;
      Category c = rows[ri];
      c.Level = f.level + 1;
      c.Path = f.outIndex == kRoot ? c.Name : out[f.outIndex].Path + " / " + c.Name;
      c.Total = c.Count;
      out.push_back(std::move(c));
      Frame child{out.back().ID, f.level + 1, out.size() - 1};
      stack.push_back(child);  // f is not used after this
      continue;
    }
    size_t done = f.outIndex;
    stack.pop_back();
    if (done != kRoot && !stack.empty() && stack.back().outIndex != kRoot) {
      out[stack.back().outIndex].Total += out[done].Total;
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (visited[i]) continue;
    Category c = rows[i];
    c.Level = 0;
    c.Path = c.Name;
    c.Total = c.Count;
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<int64_t>> subtree(db::Execer& ex, int64_t tenantID, int64_t id) {
  const std::vector<Category> cats = TRY(categories(ex, tenantID));
  std::unordered_map<int64_t, int64_t> parentOf;
  for (const Category& c : cats) parentOf[c.ID] = c.ParentID;
  std::vector<int64_t> out{id};
  for (const Category& c : cats) {
    if (c.ID == id) continue;
    int64_t cur = c.ParentID;
    for (int step = 0; step < kMaxParentSteps && cur != 0; ++step) {
      if (cur == id) {
        out.push_back(c.ID);
        break;
      }
      auto it = parentOf.find(cur);
      if (it == parentOf.end()) break;
      cur = it->second;
    }
  }
  return out;
}

std::vector<Attr> categoryAttrs(db::Execer& ex, int64_t categoryID) {
  std::vector<Attr> out;
  Status st = ex.each(
      std::string("SELECT ") + kAttrColumns + " FROM category_attrs "
      "WHERE category_id = ? AND deleted = 0 ORDER BY sort, id",
      {categoryID}, [&](const db::Row& r) {
        out.push_back(scanAttr(r));
        return true;
      });
  if (!st) return {};
  return out;
}

Result<Category> category(db::Execer& ex, int64_t id) {
  auto own = TRY(liveCategory(ex, id));
  if (!own) return Error::notFound(kCategoryNotFound);
  Category c;
  c.ID = own->id;
  c.ParentID = own->parentID;
  c.Name = own->name;
  c.NameTemplate = own->nameTemplate;
  c.LabelTemplate = own->labelTemplate;
  c.OwnAttrs = categoryAttrs(ex, id);

  // Nearest first; a parent met twice (a cycle) or unreadable ends the climb.
  std::vector<CategoryRow> ancestors;
  std::set<int64_t> met{id};
  for (int64_t cur = c.ParentID; cur != 0 && !met.count(cur);) {
    auto p = liveCategory(ex, cur);
    if (!p || !*p) break;
    met.insert(cur);
    ancestors.push_back(**p);
    cur = (*p)->parentID;
  }
  for (const CategoryRow& a : ancestors) {
    if (c.NameTemplate.empty()) c.NameTemplate = a.nameTemplate;
    if (c.LabelTemplate.empty()) c.LabelTemplate = a.labelTemplate;
  }
  std::reverse(ancestors.begin(), ancestors.end());
  for (const CategoryRow& a : ancestors) {
    for (Attr at : categoryAttrs(ex, a.id)) {
      at.From = a.name;
      c.Inherited.push_back(std::move(at));
    }
    c.Path += a.name + " / ";
  }
  c.Path += c.Name;

  std::set<std::string> ownCodes;
  for (const Attr& a : c.OwnAttrs) ownCodes.insert(a.Code);
  for (const Attr& a : c.Inherited) {
    if (!ownCodes.count(a.Code)) c.Attrs.push_back(a);
  }
  for (const Attr& a : c.OwnAttrs) c.Attrs.push_back(a);
  return c;
}

// ---- pages ----

namespace {

struct CategoriesPage {
  std::vector<Category> Cats;
};
TPL_FIELDS(CategoriesPage, Cats)

// The card edits the own templates; the resolved ones (the category's)
// show as hints.
struct OwnTemplates {
  std::string NameTemplate;
  std::string LabelTemplate;
};
TPL_FIELDS(OwnTemplates, NameTemplate, LabelTemplate)

// A row of the card's attribute table: an own attribute or a blank one, and
// its index, the value of its "attr_required" box.
struct AttrRow {
  const Attr* attr = nullptr;
  int64_t I = 0;
};
inline const tpl::Fields& tplFields(const AttrRow*) {
  static const tpl::Fields f{tpl::field<&AttrRow::I>("I"), tpl::embed<&AttrRow::attr>()};
  return f;
}

struct CategoryPage {
  Category C;
  OwnTemplates Own;
  std::vector<const Category*> Parents;  // the tree without the category's own subtree
  std::vector<AttrRow> AttrRows;
  std::array<Attr, kBlankAttrRows> blanks;  // the rows for new attributes
};
TPL_FIELDS(CategoryPage, C, Own, Parents, AttrRows)

}  // namespace

void categoriesList(App& app, Req& req, Res& res) {
  auto cats = categories(app.db, req.user()->TenantID);
  if (!cats) return app.fail(res, req, kOpCategory, cats.err());
  app.render(res, req, "categories.html", CategoriesPage{std::move(*cats)},
             {.Title = "Категории товаров"});
}

void categoryForm(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  CategoryPage page;
  Category& c = page.C;
  std::string idText = req.param("id");
  if (idText == "new") {
    c.ParentID = atoi64(req.query("parent"));
  } else {
    int64_t id = atoi64(idText);
    auto own = ownLiveCategory(app.db, u.TenantID, id);
    if (!own || !*own) return app.fail(res, req, kOpCategory, Error::notFound(kCategoryNotFound));
    auto got = category(app.db, id);
    if (!got) return app.fail(res, req, kOpCategory, Error::notFound(kCategoryNotFound));
    c = std::move(*got);
    auto row = app.db.queryRow("SELECT name_template, label_template FROM categories WHERE id = ?",
                               {id});
    if (row && *row) page.Own = {(*row)->s(0), (*row)->s(1)};
  }

  auto tree = categories(app.db, u.TenantID);
  if (!tree) return app.fail(res, req, kOpCategory, tree.err());
  std::set<int64_t> hidden;
  if (c.ID > 0) {
    auto below = subtree(app.db, u.TenantID, c.ID);
    if (!below) return app.fail(res, req, kOpCategory, below.err());
    hidden.insert(below->begin(), below->end());
  }
  for (const Category& p : *tree) {
    if (!hidden.count(p.ID)) page.Parents.push_back(&p);
  }

  auto addRow = [&page](const Attr& a) {
    page.AttrRows.push_back({&a, static_cast<int64_t>(page.AttrRows.size())});
  };
  for (const Attr& a : c.OwnAttrs) addRow(a);
  for (Attr& blank : page.blanks) {
    blank.Kind = "text";
    addRow(blank);
  }
  app.render(res, req, "category_form.html", page, {.Title = "Категория"});
}

namespace {

// One row of the attribute table as the page posts it.
struct AttrInput {
  int64_t id = 0;
  std::string code, name, kind, options;
  bool required = false;
  int64_t sort = 0;
};

struct CategoryInput {
  int64_t id = 0;
  int64_t parentID = 0;
  std::string name, nameTemplate, labelTemplate;
  bool remove = false;
  std::vector<AttrInput> attrs;
};

// The page sends five parallel lists; a row is as long as the names list
// says, and a missing entry of another list reads as empty.
Result<std::vector<AttrInput>> attrRows(Req& req) {
  const auto ids = req.formValues("attr_id");
  const auto codes = req.formValues("attr_code");
  const auto names = req.formValues("attr_name");
  const auto kinds = req.formValues("attr_kind");
  const auto options = req.formValues("attr_options");
  const auto requiredRows = req.formValues("attr_required");
  auto at = [](const std::vector<std::string>& v, size_t i) {
    return i < v.size() ? v[i] : std::string();
  };
  std::vector<AttrInput> out;
  for (size_t i = 0; i < names.size(); ++i) {
    AttrInput a;
    a.id = atoi64(at(ids, i));
    a.name = std::string(trimSpace(names[i]));
    if (a.name.empty() && a.id <= 0) continue;
    a.code = lowerText(trimSpace(at(codes, i)));
    if (a.code.empty()) a.code = "f" + std::to_string(i + 1);
    if (!a.name.empty() && a.code == "condition") return Error::invalid(kConditionAttr);
    a.kind = knownKind(at(kinds, i));
    a.options = std::string(trimSpace(at(options, i)));
    a.required = std::find(requiredRows.begin(), requiredRows.end(), std::to_string(i)) !=
                 requiredRows.end();
    a.sort = static_cast<int64_t>(i);
    out.push_back(std::move(a));
  }
  return out;
}

// The writes of a category save, inside its transaction.
Status saveCategoryIn(db::Tx& tx, const User& u, const CategoryInput& in) {
  // A save that names no live category of this shop must not insert,
  // reparent or touch anything of another shop.
  if (in.id > 0 && !TRY(ownLiveCategory(tx, u.TenantID, in.id))) return Error::notFound(kCategoryNotFound);
  if (in.parentID != 0) {
    if (!TRY(ownLiveCategory(tx, u.TenantID, in.parentID))) return Error::notFound(kParentNotFound);
    if (in.id > 0) {
      std::vector<int64_t> below = TRY(subtree(tx, u.TenantID, in.id));
      if (std::find(below.begin(), below.end(), in.parentID) != below.end())
        return Error::invalid(kIntoOwnSubtree);
    }
  }

  int64_t catID = in.id;
  if (in.id > 0) {
    TRY(tx.exec(
        "UPDATE categories SET parent_id = ?, name = ?, name_template = ?, label_template = ? "
        "WHERE id = ? AND tenant_id = ?",
        {in.parentID, in.name, in.nameTemplate, in.labelTemplate, in.id, u.TenantID}));
  } else {
    catID = TRY(tx.exec(
        "INSERT INTO categories(tenant_id, parent_id, name, name_template, label_template, sort) "
        "VALUES (?, ?, ?, ?, ?, (SELECT COALESCE(MAX(sort), 0) + 1 FROM categories "
        "WHERE tenant_id = ?))",
        {u.TenantID, in.parentID, in.name, in.nameTemplate, in.labelTemplate, u.TenantID}))
        .lastInsertId;
  }

  if (in.remove) {
    TRY(tx.exec("UPDATE categories SET deleted = 1 WHERE id = ? AND tenant_id = ?",
                {catID, u.TenantID}));
    // The children move one level up, to the parent posted with the row.
    TRY(tx.exec("UPDATE categories SET parent_id = ? WHERE parent_id = ? AND tenant_id = ?",
                {in.parentID, catID, u.TenantID}));
    return {};
  }

  for (const AttrInput& a : in.attrs) {
    if (a.name.empty()) {
      TRY(tx.exec("UPDATE category_attrs SET deleted = 1 WHERE id = ? AND category_id = ?",
                  {a.id, catID}));
    } else if (a.id > 0) {
      TRY(tx.exec(
          "UPDATE category_attrs SET code = ?, name = ?, kind = ?, options = ?, required = ?, "
          "sort = ? WHERE id = ? AND category_id = ?",
          {a.code, a.name, a.kind, a.options, a.required, a.sort, a.id, catID}));
    } else {
      TRY(tx.exec(
          "INSERT INTO category_attrs(category_id, code, name, kind, options, required, sort) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {catID, a.code, a.name, a.kind, a.options, a.required, a.sort}));
    }
  }
  return {};
}

// Writes the category in one transaction; the ownership checks run inside
// it, so nothing can change between the check and the write.
Status saveCategory(db::DB& database, const User& u, const CategoryInput& in) {
  return db::inTx(database, [&](db::Tx& tx) { return saveCategoryIn(tx, u, in); });
}

}  // namespace

void categorySave(App& app, Req& req, Res& res) {
  CategoryInput in;
  in.id = atoi64(req.form("id"));
  in.parentID = atoi64(req.form("parent_id"));
  in.name = std::string(trimSpace(req.form("name")));
  in.nameTemplate = req.form("name_template");
  in.labelTemplate = req.form("label_template");
  in.remove = req.form("delete") == "1";

  if (in.name.empty()) return app.fail(res, req, kOpSaveCategory, Error::invalid(kNoCategoryName));
  if (in.parentID != 0 && in.parentID == in.id) {
    return app.fail(res, req, kOpSaveCategory, Error::invalid(kSelfParent));
  }
  if (!in.remove) {
    auto attrs = attrRows(req);
    if (!attrs) return app.fail(res, req, kOpSaveCategory, attrs.err());
    in.attrs = std::move(*attrs);
  }
  if (Status st = saveCategory(app.db, *req.user(), in); !st) {
    return app.fail(res, req, kOpSaveCategory, st.err());
  }
  redirect(res, "/categories");
}
