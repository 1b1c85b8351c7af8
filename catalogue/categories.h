// The goods category tree and the attributes a category hands down.
//
// Categories nest to any depth under parent 0. A subcategory inherits the
// attributes of all its ancestors and adds its own; an own attribute with
// the same code hides an inherited one. Categories and attributes are
// deleted softly and never shown again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/db.h"
#include "core/result.h"
#include "core/tpl/value.h"

struct Attr {
  int64_t ID = 0;
  int64_t CategoryID = 0;  // the category that defines it
  std::string Code;        // key in a goods item's Attrs, "{code}" in templates
  std::string Name;
  std::string Kind;     // "text", "list" or "number"
  std::string Options;  // a list's choices separated by "|"
  bool Required = false;
  std::string From;  // inherited: the defining ancestor's name
};

struct Category {
  int64_t ID = 0;
  int64_t ParentID = 0;  // 0 at the top level
  std::string Name;
  // In category(): the own template, or the nearest ancestor's non-empty one.
  std::string NameTemplate;
  std::string LabelTemplate;
  std::string Path;  // "Смартфоны / Samsung / Galaxy S"
  int Level = 0;     // depth, 0 at the top (set by categories)
  std::vector<Attr> Attrs;      // inherited not overridden, then own (category)
  std::vector<Attr> OwnAttrs;   // (category)
  std::vector<Attr> Inherited;  // top ancestor first (category)
  int64_t Count = 0;            // live goods of this category (categories)
  int64_t Total = 0;            // Count of the whole subtree (categories)
};

TPL_FIELDS(Attr, ID, CategoryID, Code, Name, Kind, Options, Required, From)
TPL_FIELDS(Category, ID, ParentID, Name, NameTemplate, LabelTemplate, Path, Level, Attrs, OwnAttrs,
           Inherited, Count, Total)

// The tenant's live categories in tree order, each listed exactly once.
// Those the walk from the top cannot reach (parent missing, deleted, of
// another tenant, or a cycle) follow at level 0.
Result<std::vector<Category>> categories(db::Execer& ex, int64_t tenantID);

// The id and every live category below it, in tree order, `id` first.
Result<std::vector<int64_t>> subtree(db::Execer& ex, int64_t tenantID, int64_t id);

// A category's own live attributes by sort, then id; empty on failure.
std::vector<Attr> categoryAttrs(db::Execer& ex, int64_t categoryID);

// One live category by id alone, with everything it inherits.
Result<Category> category(db::Execer& ex, int64_t id);

// Pages: "GET /categories", "GET /categories/{id}", "POST /categories/save".
void categoriesList(App& app, Req& req, Res& res);
void categoryForm(App& app, Req& req, Res& res);
void categorySave(App& app, Req& req, Res& res);
