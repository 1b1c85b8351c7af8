// The goods record and the one way every part of the program reads goods.
//
// Money is in kopecks, quantities in thousandths (core/units.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/db.h"
#include "core/result.h"
#include "core/tpl/value.h"

struct Goods {
  int64_t ID = 0;             // also the goods code shown as "Код"
  int64_t CategoryID = 0;     // 0 when NULL
  int64_t UnitID = 0;         // 0 when NULL
  int64_t WarrantyID = 0;     // 0 when NULL
  int64_t MarkupGroupID = 0;  // 0 when NULL
  std::string UUID;
  std::string Name;
  std::string LabelText;  // the price-tag line
  std::string Article;
  std::string Barcode;  // the main one; more live in goods_barcodes
  std::string Comment;
  std::string Category;     // names of the referred entries, "" when none
  std::string Warranty;
  std::string Unit;
  std::string MarkupGroup;
  std::string Condition;  // "new" or "used"; an empty or NULL column reads "used"
  int64_t Price = 0;      // retail
  int64_t Purchase = 0;
  int64_t Qty = 0;
  int64_t MinStock = 0;
  std::map<std::string, std::string> Attrs;  // attribute values by code
  bool PrintLabel = false;
  std::string Kit;  // "pack" or "sample" for an assembled kit, else ""
  int64_t KitDoc = 0;
  bool Service = false;  // no stock
  bool Deleted = false;
};

// Pages read the fields by these names: {{.Name}}, {{.Price | money}}, …
TPL_FIELDS(Goods, ID, CategoryID, UnitID, WarrantyID, MarkupGroupID, UUID, Name, LabelText, Article,
           Barcode, Comment, Category, Warranty, Unit, MarkupGroup, Condition, Price, Purchase, Qty,
           MinStock, Attrs, PrintLabel, Kit, KitDoc, Service, Deleted)

// A row of a goods list: the item and where the row leads (the goods card,
// or the add link of the document that picks goods).
struct GoodsRow {
  const Goods* goods = nullptr;
  std::string Href;
};
inline const tpl::Fields& tplFields(const GoodsRow*) {
  static const tpl::Fields f{tpl::field<&GoodsRow::Href>("Href"), tpl::embed<&GoodsRow::goods>()};
  return f;
}

// The error of a goods item that is not there (or not the user's shop's).
inline constexpr const char* kGoodsNotFound = "товар не найден";

// "SELECT <the 26 columns scanGoods reads> FROM goods g LEFT JOIN …" with
// the aliases g (goods), c (categories), w (warranties), u (units) and
// m (markup_groups); add " WHERE …" and bind your own parameters.
extern const char* const kGoodsSelect;

// One row of kGoodsSelect. Attrs that do not decode leave the map as far as
// it was filled; that is not an error. Fails only on a row of another shape.
Result<Goods> scanGoods(const db::Row& row);

enum class GoodsDeleted { Hide, Include };

// The most goods a list shows.
inline constexpr int kGoodsListLimit = 500;

// The goods of a tenant ordered by name, at most 500. `where` holds further
// conditions on g (already joined with AND, "?" placeholders), `args` their
// parameters; the tenant is bound before them.
//   goodsQueryOpt(app.db, u.TenantID, GoodsDeleted::Hide, "g.qty > ?", {0});
Result<std::vector<Goods>> goodsQueryOpt(db::Execer& ex, int64_t tenantID, GoodsDeleted deleted,
                                         std::string_view where = {}, db::Args args = {});
// The same read from the index of the goods by name (goods_list), in its
// order, whatever the planner's statistics say: for conditions that no
// other index serves better (the list and the stock page without a search
// or a group).
Result<std::vector<Goods>> goodsByName(db::Execer& ex, int64_t tenantID, GoodsDeleted deleted,
                                       std::string_view where = {}, db::Args args = {});

// One goods item by id alone, any tenant, deleted or not. No row is a
// NotFound error (kGoodsNotFound).
Result<Goods> goodsByID(db::Execer& ex, int64_t id);
// Whether the goods item exists and belongs to the tenant (deleted or not);
// pages that change or show an item by an id from the request ask this first.
Result<bool> goodsOfTenant(db::Execer& ex, int64_t tenantID, int64_t id);
// The goods item of an id from the request, only when it belongs to the
// tenant (deleted or not); otherwise a NotFound error (kGoodsNotFound).
Result<Goods> tenantGoods(db::Execer& ex, int64_t tenantID, int64_t id);

// The one rule of deleting a goods item, on every page that deletes one (the
// list's toggle, the bulk delete, the card): a live item with stock is not
// deleted. Ask it on the transaction that deletes: Invalid with the message
// naming the item when refused; an item deleted already, or none of the
// tenant, is nothing to refuse.
Status mayDelete(db::Execer& ex, int64_t tenantID, int64_t goodsID);

// An in-store EAN-13: the prefix (its digits; the setting "barcode_prefix",
// default "200") and n ≥ 0 padded with zeros to 12 digits, cut to 12 when
// longer, then the check digit. ean13("200", 17) == "2000000000176".
std::string ean13(std::string_view prefix, int64_t n);

