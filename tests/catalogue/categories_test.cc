/*
 * Tests the category tree of tenant 1 in two ways: through the library calls `categories`,
 * `subtree` and `category`, and through the `/categories` pages and save endpoint as an editor
 * with `goods_edit` and a seller with `sale`. The fixture writes rows straight into SQL, and tests
 * that do the same can build broken trees (cycles, deleted parents, foreign tenants) that the
 * endpoint would refuse. Results are checked on the returned structs, on the rendered HTML, on
 * single columns, or on a snapshot of both category tables.
 */
#include "catalogue/categories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/text.h"

namespace {

using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::has;

// A shop whose tree starts empty, an editor and a seller.
class CategoriesTest : public ::testing::Test {
 protected:
  // Each test starts with no categories or attributes; goods are not cleared. Tenant 2 exists so
  // tests can place rows outside tenant 1, which every query here asks for.
  void SetUp() override {
    exec("DELETE FROM category_attrs");
    exec("DELETE FROM categories");
    exec("INSERT INTO tenants(id, name) VALUES (2, 'Другой магазин')");
    editor_.signInAs(srv_.addUser("editor", "goods_edit"));
    seller_.signInAs(srv_.addUser("seller", "sale"));
  }

  // The result is used as the new row's id by `cat` and `attr`.
  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  // Parent 0 makes a top-level category. Empty templates leave the category's own template blank,
  // so inheritance from ancestors applies.
  int64_t cat(const std::string& name, int64_t parent = 0, int sort = 0, const std::string& nameTpl = "",
              const std::string& labelTpl = "", int64_t tenant = 1) {
    return exec(
        "INSERT INTO categories(tenant_id, parent_id, name, name_template, label_template, sort) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {tenant, parent, name, nameTpl, labelTpl, sort});
  }
  int64_t attr(int64_t category, const std::string& code, const std::string& name, int sort = 0) {
    return exec("INSERT INTO category_attrs(category_id, code, name, sort) VALUES (?, ?, ?, ?)",
                {category, code, name, sort});
  }
  // Adds `n` goods of tenant 1 with random 32-hex-digit uuids. A nonzero `deleted` adds goods that
  // the counts must ignore.
  void goods(int64_t category, int n, int deleted = 0) {
    for (int i = 0; i < n; ++i) {
      exec("INSERT INTO goods(uuid, tenant_id, name, category_id, deleted) "
           "VALUES (lower(hex(randomblob(16))), 1, 'g', ?, ?)",
           {category, deleted});
    }
  }
  // On an error result this records a failure and returns an empty list, so a following size
  // assertion fails instead of dereferencing.
  std::vector<Category> tree() {
    auto t = categories(srv_.db(), 1);
    EXPECT_TRUE(t) << t.error();
    return t ? *t : std::vector<Category>{};
  }
  // Everything of both tables, to see that a refused save wrote nothing.
  std::string snapshot() {
    std::string out;
    // Both tables are read ordered by id, so two equal database states give byte-equal strings.
    for (const char* sql : {"SELECT * FROM categories ORDER BY id", "SELECT * FROM category_attrs ORDER BY id"}) {
      auto rows = srv_.db().query(sql);
      EXPECT_TRUE(rows);
      for (const auto& r : *rows) {
        for (size_t c = 0; c < r.size(); ++c) out += r.s(c) + "|";
        out += "\n";
      }
    }
    return out;
  }
  std::string column(int64_t id, const std::string& col, const std::string& table = "categories") {
    // Names come from the tests themselves.
    auto r = srv_.db().queryRow("SELECT " + col + " FROM " + table + " WHERE id = ?", {id});
    EXPECT_TRUE(r && *r) << table << " " << id;
    return r && *r ? (*r)->s(0) : "<none>";
  }
  Reply save(const Fields& fields) { return editor_.post("/categories/save", fields); }

  // Members are initialised in declaration order, so `srv_` is built before the two clients that
  // take it.
  TestServer srv_;
  Client editor_{srv_};
  Client seller_{srv_};
};

// The tree is depth-first: each category is followed by its subtree, and siblings are ordered by
// sort, then name. Count covers only a category's own non-deleted goods, while Total adds every
// descendant's. For example, a has 1 own good and 2 sit in c, so a is 1/3, b is 0/2 and c is 2/2.
TEST_F(CategoriesTest, TreeListsLevelsPathsAndSubtreeTotals) {
  int64_t a = cat("A");
  int64_t b = cat("B", a);
  int64_t c = cat("C", b);
  int64_t zed = cat("Z");
  int64_t em = cat("M");
  // Sort -1 puts this first even though its Cyrillic name would sort after the Latin ones.
  int64_t first = cat("Я первая", 0, -1);  // a smaller sort beats the name
  goods(c, 2);
  goods(a, 1);
  goods(a, 3, 1);  // deleted goods do not count

  struct Want {
    int64_t id;
    int level;
    const char* path;
    int64_t count, total;
  };
  const Want want[] = {
      {first, 0, "Я первая", 0, 0}, {a, 0, "A", 1, 3}, {b, 1, "A / B", 0, 2},
      {c, 2, "A / B / C", 2, 2},    {em, 0, "M", 0, 0}, {zed, 0, "Z", 0, 0},
  };
  std::vector<Category> t = tree();
  ASSERT_EQ(t.size(), std::size(want));
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].ID, want[i].id) << i;
    EXPECT_EQ(t[i].Level, want[i].level) << t[i].Name;
    EXPECT_EQ(t[i].Path, want[i].path) << t[i].Name;
    EXPECT_EQ(t[i].Count, want[i].count) << t[i].Name;
    EXPECT_EQ(t[i].Total, want[i].total) << t[i].Name;
  }

  Reply page = seller_.get("/categories");
  ASSERT_EQ(page.status, 200);
  // When Total differs from Count the cell shows both, as with a; c's equal values show as the
  // bare "2".
  EXPECT_TRUE(has(page.body, "<td class=\"num\">1 (3 с вложенными)</td>")) << page.body;
  EXPECT_TRUE(has(page.body, "<td class=\"num\">2</td>"));
  EXPECT_TRUE(has(page.body, "└ <a href=\"/categories/" + std::to_string(c) + "\">C</a>"));
  EXPECT_TRUE(has(page.body, "data-menu=\"cats\""));
  EXPECT_TRUE(has(page.body, "data-parent=\"" + std::to_string(b) + "\""));
  EXPECT_FALSE(has(page.body, "+ подкатегория"));  // the seller may not edit
  EXPECT_TRUE(has(editor_.get("/categories").body, "/categories/new?parent=" + std::to_string(a)));

  // `subtree` yields the root itself followed by its descendants in tree order.
  EXPECT_EQ(*subtree(srv_.db(), 1, a), (std::vector<int64_t>{a, b, c}));
  EXPECT_EQ(*subtree(srv_.db(), 1, c), (std::vector<int64_t>{c}));
}

TEST_F(CategoriesTest, UnreachableCategoriesAreListedOnceAtTheTop) {
  int64_t gone = cat("Удалённая");
  int64_t orphan = cat("Сирота", gone);
  exec("UPDATE categories SET deleted = 1 WHERE id = ?", {gone});
  int64_t x = cat("X");
  int64_t y = cat("Y", x);
  // Each of x and y is the other's parent, so neither can be reached from the top.
  exec("UPDATE categories SET parent_id = ? WHERE id = ?", {y, x});  // x and y: a cycle
  int64_t self = cat("Сам себе");
  exec("UPDATE categories SET parent_id = ? WHERE id = ?", {self, self});
  int64_t foreignParent = cat("Чужая", 0, 0, "", "", 2);
  int64_t adopted = cat("Приёмыш", foreignParent);

  // Five rows, none reachable from a top-level category: orphan under a deleted parent, the x/y
  // cycle, the self-parented one, and adopted under tenant 2's category. Each is listed once at
  // level 0 with its own name as the path. All have sort 0, so name order decides: Latin X and Y,
  // then Приёмыш, Сам себе, Сирота. The foreign parent itself is absent.
  std::vector<Category> t = tree();
  ASSERT_EQ(t.size(), 5u);
  std::vector<int64_t> order;
  for (const Category& c : t) {
    order.push_back(c.ID);
    EXPECT_EQ(c.Level, 0) << c.Name;
    EXPECT_EQ(c.Path, c.Name);
  }
  // In the reading order: sort, then name.
  EXPECT_EQ(order, (std::vector<int64_t>{x, y, adopted, self, orphan}));
  // Listed at the top, the menu's delete moves its children to the top too.
  std::string page = editor_.get("/categories").body;
  // The orphan is rendered with parent 0, so the delete built from the menu posts parent 0 and
  // succeeds.
  EXPECT_TRUE(has(page, "data-name=\"Сирота\" data-parent=\"0\">")) << page;
  Reply del = save({{"id", std::to_string(orphan)}, {"name", "Сирота"}, {"parent_id", "0"}, {"delete", "1"}});
  EXPECT_EQ(del.status, 302) << del.body;

  // A tenant with no categories gets a successful empty list, not an error.
  auto empty = categories(srv_.db(), 3);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The deleted orphan no longer appears on the page.
  EXPECT_FALSE(has(seller_.get("/categories").body, "Сирота"));
  exec("DELETE FROM categories");
  EXPECT_TRUE(has(seller_.get("/categories").body, "Категорий пока нет."));
}

// Templates come from the nearest category on the climb whose own value is non-empty: the name
// template from the grandparent, the label template from the parent. Inherited attributes run from
// the farthest ancestor down, each ancestor's by sort, with deleted ones left out. From holds the
// ancestor's name and is empty for own attributes.
TEST_F(CategoriesTest, ACategoryInheritsTemplatesAndAttributesOfItsAncestors) {
  int64_t a = cat("Смартфоны", 0, 0, "{brand} {model}", "L-A");
  int64_t b = cat("Samsung", a, 0, "", "L-B");
  int64_t c = cat("Galaxy S", b);
  attr(a, "color", "Цвет A", 2);
  attr(a, "brand", "Бренд", 1);
  int64_t gone = attr(a, "old", "Старое", 0);
  exec("UPDATE category_attrs SET deleted = 1 WHERE id = ?", {gone});
  int64_t bColor = attr(b, "color", "Цвет B", 0);
  attr(b, "memory", "Память", 1);
  attr(c, "imei", "IMEI", 0);

  auto got = category(srv_.db(), c);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Path, "Смартфоны / Samsung / Galaxy S");
  EXPECT_EQ(got->NameTemplate, "{brand} {model}");  // the parent's is empty: the grandparent's
  EXPECT_EQ(got->LabelTemplate, "L-B");
  auto codes = [](const std::vector<Attr>& attrs) {
    std::vector<std::string> out;
    for (const Attr& a : attrs) out.push_back(a.Code + "@" + a.From);
    return out;
  };
  // Both colours reach c: a descendant does not merge same-code attributes from different
  // ancestors.
  EXPECT_EQ(codes(got->Inherited),
            (std::vector<std::string>{"brand@Смартфоны", "color@Смартфоны", "color@Samsung", "memory@Samsung"}));
  EXPECT_EQ(codes(got->OwnAttrs), (std::vector<std::string>{"imei@"}));
  // Inherited ones are not merged among themselves.
  EXPECT_EQ(codes(got->Attrs), (std::vector<std::string>{"brand@Смартфоны", "color@Смартфоны", "color@Samsung",
                                                        "memory@Samsung", "imei@"}));

  // On b itself, its own `color` hides a's inherited one in Attrs, so only brand is inherited.
  // Inherited rows come first, then own rows by sort.
  auto mid = category(srv_.db(), b);
  ASSERT_TRUE(mid);
  EXPECT_EQ(codes(mid->Attrs), (std::vector<std::string>{"brand@Смартфоны", "color@", "memory@"}));
  EXPECT_EQ(mid->NameTemplate, "{brand} {model}");

  // The card shows the hidden inherited attribute and the own one.
  Reply card = editor_.get("/categories/" + std::to_string(b));
  ASSERT_EQ(card.status, 200);
  EXPECT_TRUE(has(card.body, "<h1>Категория: Смартфоны / Samsung</h1>")) << card.body;
  EXPECT_TRUE(has(card.body, "<td>Цвет A</td>"));
  EXPECT_TRUE(has(card.body, "<a href=\"/categories/" + std::to_string(a) + "\">Смартфоны</a>"));
  EXPECT_TRUE(has(card.body, "name=\"attr_id\" value=\"" + std::to_string(bColor) + "\""));
  EXPECT_TRUE(has(card.body, "value=\"Цвет B\""));
  // The own template is edited; the inherited one is only a hint.
  EXPECT_TRUE(has(card.body, "name=\"name_template\" value=\"\" placeholder=\"{brand} {model}\""));
  // An own template is the input's value. An empty own template shows the inherited one only as a
  // placeholder.
  EXPECT_TRUE(has(card.body, "name=\"label_template\" value=\"L-B\""));

  // An unknown id gives an error result.
  EXPECT_FALSE(category(srv_.db(), 424242));
  // A deleted ancestor ends the climb: its name leaves the path and its template is no longer
  // inherited.
  exec("UPDATE categories SET deleted = 1 WHERE id = ?", {a});
  auto cut = category(srv_.db(), c);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Path, "Samsung / Galaxy S");
  EXPECT_EQ(cut->NameTemplate, "");
}

// Starting at y, the climb reaches x and then stops instead of looping back to y. x's label is
// still inherited, and the path holds each of the two names once.
TEST_F(CategoriesTest, AClimbThroughACycleStops) {
  int64_t x = cat("X", 0, 0, "", "X-label");
  int64_t y = cat("Y", x);
  exec("UPDATE categories SET parent_id = ? WHERE id = ?", {y, x});
  auto got = category(srv_.db(), y);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, "X / Y");
  EXPECT_EQ(got->LabelTemplate, "X-label");
}

// A category's parent list leaves out the category and its whole subtree, since either choice
// would make a cycle.
TEST_F(CategoriesTest, FormOffersEveryCategoryButItsOwnSubtree) {
  int64_t a = cat("A");
  int64_t b = cat("B", a);
  int64_t c = cat("C", b);
  int64_t d = cat("D");
  auto option = [](int64_t id) { return "<option value=\"" + std::to_string(id) + "\""; };

  // `?parent=` preselects that parent on a new category's form, and nothing is excluded because
  // the new category has no subtree yet.
  Reply fresh = editor_.get("/categories/new?parent=" + std::to_string(b));
  ASSERT_EQ(fresh.status, 200);
  EXPECT_TRUE(has(fresh.body, option(b) + " selected>")) << fresh.body;
  for (int64_t id : {a, c, d}) EXPECT_TRUE(has(fresh.body, option(id) + ">")) << id;
  EXPECT_FALSE(has(fresh.body, ">Удалить<"));
  // A new form offers three blank attribute rows, indexed 0 to 2 in `attr_required`.
  EXPECT_TRUE(has(fresh.body, "name=\"attr_required\" value=\"2\""));  // three blank rows
  EXPECT_FALSE(has(fresh.body, "name=\"attr_required\" value=\"3\""));

  Reply card = editor_.get("/categories/" + std::to_string(b));
  ASSERT_EQ(card.status, 200);
  EXPECT_TRUE(has(card.body, option(a) + " selected>"));
  EXPECT_TRUE(has(card.body, option(d) + ">"));
  EXPECT_FALSE(has(card.body, option(b)));
  EXPECT_FALSE(has(card.body, option(c)));
  EXPECT_TRUE(has(card.body, ">Удалить<"));

  int64_t foreign = cat("Чужая", 0, 0, "", "", 2);
  // A foreign tenant's id, an unknown id and a non-numeric id are all answered with the same 400
  // message.
  for (const std::string& id : {std::to_string(foreign), std::string("424242"), std::string("x")}) {
    Reply r = editor_.get("/categories/" + id);
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_TRUE(has(r.body, "категория не найдена")) << id;
  }
  EXPECT_EQ(seller_.get("/categories/new").status, 403);
  EXPECT_EQ(seller_.get("/categories/" + std::to_string(a)).status, 403);
}

// Every refused case must return 400 with its message and leave both tables byte-for-byte as they
// were.
TEST_F(CategoriesTest, RefusedSavesWriteNothing) {
  int64_t a = cat("A");
  int64_t b = cat("B", a);
  int64_t c = cat("C", b);
  int64_t gone = cat("Удалённая");
  exec("UPDATE categories SET deleted = 1 WHERE id = ?", {gone});
  int64_t foreign = cat("Чужая", 0, 0, "", "", 2);
  auto s = [](int64_t v) { return std::to_string(v); };

  struct Case {
    Fields fields;
    const char* message;
  };
  // The name is trimmed before the blank check. b and c are both refused as parents of a because
  // they lie in its subtree. Deleted, foreign and negative parents share one message, and so do
  // foreign, deleted and unknown ids, for delete requests too.
  const Case cases[] = {
      {{{"id", s(a)}, {"name", "   "}}, "у категории должно быть название"},
      {{{"id", s(a)}, {"name", "A"}, {"parent_id", s(a)}}, "категория не может быть вложена сама в себя"},
      {{{"id", s(a)}, {"name", "A"}, {"parent_id", s(c)}}, "нельзя вложить категорию в её же подкатегорию"},
      {{{"id", s(a)}, {"name", "A"}, {"parent_id", s(b)}}, "нельзя вложить категорию в её же подкатегорию"},
      {{{"id", "0"}, {"name", "N"}, {"parent_id", s(gone)}}, "родительская категория не найдена"},
      {{{"id", "0"}, {"name", "N"}, {"parent_id", s(foreign)}}, "родительская категория не найдена"},
      {{{"id", "0"}, {"name", "N"}, {"parent_id", "-3"}}, "родительская категория не найдена"},
      {{{"id", s(foreign)}, {"name", "Моя теперь"}}, "категория не найдена"},
      {{{"id", s(gone)}, {"name", "Воскресшая"}}, "категория не найдена"},
      {{{"id", "424242"}, {"name", "N"}}, "категория не найдена"},
      {{{"id", s(foreign)}, {"name", "x"}, {"delete", "1"}}, "категория не найдена"},
      {{{"id", s(b)},
        {"name", "B"},
        {"parent_id", s(a)},
        {"attr_id", "0"},
        {"attr_code", "ram"},
        {"attr_name", "Память"},
        {"attr_id", "0"},
        {"attr_code", " Condition "},
        {"attr_name", "Состояние"}},
       "«Состояние» — общее поле всех товаров, в характеристики его добавлять не нужно: в шаблонах "
       "пишите {condition}"},
  };
  // In the last case a valid `ram` row comes before the refused one, yet the snapshot check shows
  // it was not written either. The refused code is ` Condition `, trimmed and lowercased to
  // `condition`.
  const std::string before = snapshot();
  for (const Case& k : cases) {
    Reply r = save(k.fields);
    EXPECT_EQ(r.status, 400) << k.message;
    EXPECT_TRUE(has(r.body, k.message)) << k.message << "\n" << r.body;
    EXPECT_EQ(snapshot(), before) << k.message;
  }
  // A seller without the edit right gets 403, and nothing is written.
  EXPECT_EQ(seller_.post("/categories/save", {{"id", "0"}, {"name", "N"}}).status, 403);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(CategoriesTest, NewCategoryComesAfterItsSiblingsWithItsAttributes) {
  int64_t a = cat("A", 0, 7);
  // The name is trimmed, while templates are stored exactly as posted. The only existing row, the
  // parent a, has sort 7, and the new category gets 8.
  Reply r = save({{"id", "0"},
                  {"name", "  Новая  "},
                  {"parent_id", std::to_string(a)},
                  {"name_template", " {color} {f4} "},
                  {"label_template", ""},
                  // row 0
                  {"attr_id", "0"}, {"attr_code", " Color "}, {"attr_name", " Цвет "},
                  {"attr_kind", "list"}, {"attr_options", " чёрный|белый "},
                  // row 1: blank, ignored
                  {"attr_id", "0"}, {"attr_code", ""}, {"attr_name", ""}, {"attr_kind", "text"},
                  {"attr_options", ""},
                  // row 2
                  {"attr_id", "0"}, {"attr_code", "w"}, {"attr_name", "Вес"}, {"attr_kind", "weird"},
                  {"attr_options", ""},
                  // row 3: no code
                  {"attr_id", "0"}, {"attr_code", ""}, {"attr_name", "Комплект"},
                  {"attr_kind", "text"}, {"attr_options", ""},
                  {"attr_required", "0"}, {"attr_required", "3"}});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.location(), "/categories");
  // The new id is read as the highest id, since the reply only redirects.
  int64_t id = *srv_.db().scalar("SELECT max(id) FROM categories");
  EXPECT_EQ(column(id, "name"), "Новая");
  EXPECT_EQ(column(id, "name_template"), " {color} {f4} ");  // templates as posted
  EXPECT_EQ(column(id, "sort"), "8");
  EXPECT_EQ(column(id, "tenant_id"), "1");
  EXPECT_EQ(column(id, "parent_id"), std::to_string(a));

  // Codes and options are trimmed and codes lowercased. The unknown kind `weird` is stored as
  // `text`. The blank row 1 is skipped but keeps its index, so sorts are the form row indices 0, 2
  // and 3. Row 3, named but without a code, is stored as `f4`, the code the name template already
  // uses. `attr_required` lists row indices, so rows 0 and 3 are required and row 2 is not.
  auto rows = srv_.db().query(
      "SELECT code, name, kind, options, required, sort FROM category_attrs WHERE category_id = ? ORDER BY sort",
      {id});
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& row : *rows) {
    got.push_back(row.s(0) + "|" + row.s(1) + "|" + row.s(2) + "|" + row.s(3) + "|" + row.s(4) + "|" + row.s(5));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"color|Цвет|list|чёрный|белый|1|0", "w|Вес|text||0|2",
                                           "f4|Комплект|text||1|3"}));
}

TEST_F(CategoriesTest, EditingRewritesAndDeletesOnlyTheCategorysOwnAttributes) {
  int64_t a = cat("A");
  int64_t other = cat("Другая");
  int64_t keep = attr(a, "ram", "Память");
  int64_t drop = attr(a, "color", "Цвет");
  int64_t foreignAttr = attr(other, "size", "Размер");

  // Row 0 updates `keep` in place. Row 1 has a blank name, so `drop` is soft-deleted. Row 2 names
  // another category's attribute.
  Reply r = save({{"id", std::to_string(a)},
                  {"name", "A2"},
                  {"parent_id", "0"},
                  {"name_template", "{ram}"},
                  {"label_template", "x"},
                  {"attr_id", std::to_string(keep)}, {"attr_code", "ram"}, {"attr_name", "ОЗУ"},
                  {"attr_kind", "number"}, {"attr_options", ""},
                  {"attr_id", std::to_string(drop)}, {"attr_code", "color"}, {"attr_name", "  "},
                  {"attr_kind", "text"}, {"attr_options", ""},
                  {"attr_id", std::to_string(foreignAttr)}, {"attr_code", "hacked"}, {"attr_name", "Взлом"},
                  {"attr_kind", "text"}, {"attr_options", ""},
                  {"attr_required", "0"}});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(column(a, "name"), "A2");
  EXPECT_EQ(column(a, "label_template"), "x");
  // `required` is 1 because `attr_required` names row 0.
  EXPECT_EQ(column(keep, "name", "category_attrs"), "ОЗУ");
  EXPECT_EQ(column(keep, "kind", "category_attrs"), "number");
  EXPECT_EQ(column(keep, "required", "category_attrs"), "1");
  EXPECT_EQ(column(drop, "deleted", "category_attrs"), "1");
  // Soft deletion keeps the old name rather than writing the blank one.
  EXPECT_EQ(column(drop, "name", "category_attrs"), "Цвет");
  // The other category's attribute is neither changed nor copied: the total stays at 3, so no new
  // row was inserted for it.
  EXPECT_EQ(column(foreignAttr, "code", "category_attrs"), "size");
  EXPECT_EQ(column(foreignAttr, "deleted", "category_attrs"), "0");
  EXPECT_EQ(*srv_.db().scalar("SELECT count(*) FROM category_attrs"), 3);
}

// Deleting b soft-deletes it and moves its child c to b's own parent.
TEST_F(CategoriesTest, DeletingMovesTheChildrenOneLevelUp) {
  int64_t a = cat("A");
  int64_t b = cat("B", a);
  int64_t c = cat("C", b);
  int64_t bAttr = attr(b, "x", "X");
  goods(b, 1);

  // On delete the attribute rows are ignored, so the blank name does not soft-delete b's
  // attribute.
  Reply r = save({{"id", std::to_string(b)}, {"name", "B"}, {"parent_id", std::to_string(a)}, {"delete", "1"},
                  {"attr_id", std::to_string(bAttr)}, {"attr_code", "x"}, {"attr_name", ""}});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(column(b, "deleted"), "1");
  EXPECT_EQ(column(c, "parent_id"), std::to_string(a));
  EXPECT_EQ(column(bAttr, "deleted", "category_attrs"), "0");  // attributes untouched
  // Goods keep pointing at the deleted category.
  EXPECT_EQ(*srv_.db().scalar("SELECT count(*) FROM goods WHERE category_id = ?", {b}), 1);

  // c now sits directly under a, and the deleted b appears neither in the list nor as an openable
  // card.
  std::vector<Category> t = tree();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].ID, c);
  EXPECT_EQ(t[1].Path, "A / C");
  EXPECT_FALSE(has(seller_.get("/categories").body, ">B</a>"));
  EXPECT_EQ(editor_.get("/categories/" + std::to_string(b)).status, 400);
}

}  // namespace
