#include "catalogue/goods.h"

#include <optional>
#include <string>

#include "core/fill_format.h"

using json = nlohmann::json;

#define ZZ_GOODS_COLUMNS                                                                   \
  "SELECT g.id, g.uuid, g.category_id, g.name, g.label_text, g.article, g.barcode, "      \
  "g.unit_id, g.warranty_id, g.price, g.purchase, g.qty, g.min_stock, g.comment, g.attrs, " \
  "g.print_label, c.name, w.name, u.name, g.condition, g.service, g.deleted, "             \
  "g.markup_group_id, m.name, g.kit, g.kit_doc "
#define ZZ_GOODS_JOINS                                   \
  " LEFT JOIN categories c ON c.id = g.category_id "    \
  "LEFT JOIN warranties w ON w.id = g.warranty_id "     \
  "LEFT JOIN units u ON u.id = g.unit_id "              \
  "LEFT JOIN markup_groups m ON m.id = g.markup_group_id"
const char* const kGoodsSelect = ZZ_GOODS_COLUMNS "FROM goods g" ZZ_GOODS_JOINS;
// The same, read by name from goods_list whatever the planner's statistics
// hold: an index made later, not yet measured beside the measured ones,
// would otherwise win and have every goods item of the shop sorted.
const char* const kGoodsByName = ZZ_GOODS_COLUMNS "FROM goods g INDEXED BY goods_list" ZZ_GOODS_JOINS;
#undef ZZ_GOODS_COLUMNS
#undef ZZ_GOODS_JOINS

namespace {

// The refusal of deleting an item with stock.
constexpr const char* kInStock = "Позиция \"%s\" есть на остатках. Удаление запрещено!";

// The columns of kGoodsSelect, in its order.
enum GoodsColumn : size_t {
  kID, kUUID, kCategoryID, kName, kLabelText, kArticle, kBarcode, kUnitID, kWarrantyID,
  kPrice, kPurchase, kQty, kMinStock, kComment, kAttrs, kPrintLabel, kCategory, kWarranty,
  kUnit, kCondition, kService, kDeleted, kMarkupGroupID, kMarkupGroup, kKit, kKitDoc,
  kGoodsColumns
};

// Values are read in the document's order and the first value that is no
// text ends the reading, so a damaged column keeps what came before it.
void decodeAttrs(std::string_view text, std::map<std::string, std::string>& out) {
  // Most goods have no attributes: the column's default needs no parser.
  if (text.empty() || text == "{}") return;
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = "";
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      return;
    }
  }
}

// One row of kGoodsSelect, its shape checked, into a fresh record.
void readGoods(const db::Row& r, Goods& g) {
  g.ID = r.i(kID);
  g.UUID = r.s(kUUID);
  g.CategoryID = r.i(kCategoryID);
  g.Name = r.s(kName);
  g.LabelText = r.s(kLabelText);
  g.Article = r.s(kArticle);
  g.Barcode = r.s(kBarcode);
  g.UnitID = r.i(kUnitID);
  g.WarrantyID = r.i(kWarrantyID);
  g.Price = r.i(kPrice);
  g.Purchase = r.i(kPurchase);
  g.Qty = r.i(kQty);
  g.MinStock = r.i(kMinStock);
  g.Comment = r.s(kComment);
  decodeAttrs(r.text(kAttrs), g.Attrs);
  g.PrintLabel = r.i(kPrintLabel) != 0;
  g.Category = r.s(kCategory);
  g.Warranty = r.s(kWarranty);
  g.Unit = r.s(kUnit);
  g.Condition = r.s(kCondition);
  if (g.Condition.empty()) g.Condition = "used";
  g.Service = !r.null(kService) && r.i(kService) == 1;
  g.Deleted = !r.null(kDeleted) && r.i(kDeleted) == 1;
  g.MarkupGroupID = r.i(kMarkupGroupID);
  g.MarkupGroup = r.s(kMarkupGroup);
  g.Kit = r.s(kKit);
  g.KitDoc = r.i(kKitDoc);
}

Status checkShape(const db::Row& r) {
  if (r.size() == kGoodsColumns) return {};
  return Error::internal("товар: ожидалось " + std::to_string(kGoodsColumns) + " столбцов, получено " +
                         std::to_string(r.size()));
}

}  // namespace

Result<Goods> scanGoods(const db::Row& r) {
  TRY(checkShape(r));
  Goods g;
  readGoods(r, g);
  return g;
}

namespace {

Result<std::vector<Goods>> goodsOrdered(db::Execer& ex, const char* select, int64_t tenantID, GoodsDeleted deleted,
                                        std::string_view where, db::Args args) {
  std::string sql = std::string(select) + " WHERE g.tenant_id = ?";
  if (deleted == GoodsDeleted::Hide) sql += " AND g.deleted = 0";
  if (!where.empty()) {
    sql += " AND (";
    sql += where;
    sql += ")";
  }
  sql += " ORDER BY g.name, g.id LIMIT " + std::to_string(kGoodsListLimit);

  std::vector<db::Arg> params;
  params.reserve(args.size() + 1);
  params.emplace_back(tenantID);
  for (const db::Arg& a : args) params.push_back(a);

  // The rows are read in place: a list is at most kGoodsListLimit records.
  std::vector<Goods> out;
  out.reserve(kGoodsListLimit);
  std::optional<Error> scanError;
  TRY(ex.each(sql, params, [&](const db::Row& row) {
    if (Status st = checkShape(row); !st) {
      scanError = std::move(st).takeError();
      return false;
    }
    readGoods(row, out.emplace_back());
    return true;
  }));
  if (scanError) return *scanError;
  return out;
}

}  // namespace

Result<std::vector<Goods>> goodsQueryOpt(db::Execer& ex, int64_t tenantID, GoodsDeleted deleted,
                                         std::string_view where, db::Args args) {
  return goodsOrdered(ex, kGoodsSelect, tenantID, deleted, where, args);
}

Result<std::vector<Goods>> goodsByName(db::Execer& ex, int64_t tenantID, GoodsDeleted deleted,
                                       std::string_view where, db::Args args) {
  return goodsOrdered(ex, kGoodsByName, tenantID, deleted, where, args);
}

Result<Goods> goodsByID(db::Execer& ex, int64_t id) {
  auto row = TRY(ex.queryRow(std::string(kGoodsSelect) + " WHERE g.id = ?", {id}));
  if (!row) return Error::notFound(kGoodsNotFound);
  return scanGoods(*row);
}

std::string ean13(std::string_view prefix, int64_t n) {
  std::string code;
  for (char c : prefix) {
    if (c >= '0' && c <= '9') code += c;
  }
  std::string number = std::to_string(n < 0 ? 0 : n);
  if (code.size() + number.size() < 12) code.append(12 - code.size() - number.size(), '0');
  code += number;
  code.resize(12);
  int sum = 0;
  for (size_t i = 0; i < 12; ++i) sum += (code[i] - '0') * (i % 2 == 0 ? 1 : 3);
  code += static_cast<char>('0' + (10 - sum % 10) % 10);
  return code;
}

Result<bool> goodsOfTenant(db::Execer& ex, int64_t tenantID, int64_t id) {
  int64_t n = TRY(ex.scalar("SELECT count(*) FROM goods WHERE id = ? AND tenant_id = ?", {id, tenantID}));
  return n > 0;
}

Result<Goods> tenantGoods(db::Execer& ex, int64_t tenantID, int64_t id) {
  if (!TRY(goodsOfTenant(ex, tenantID, id))) return Error::notFound(kGoodsNotFound);
  return goodsByID(ex, id);
}

Status mayDelete(db::Execer& ex, int64_t tenantID, int64_t goodsID) {
  auto row = TRY(ex.queryRow(
      "SELECT name, coalesce(qty, 0), coalesce(deleted, 0) FROM goods WHERE id = ? AND tenant_id = ?",
      {goodsID, tenantID}));
  if (!row || row->i(2) != 0 || row->i(1) <= 0) return {};
  return Error::invalid(fillFormat(kInStock, {row->text(0)}));
}
