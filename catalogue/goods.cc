#include "catalogue/goods.h"

#include <string>

using json = nlohmann::json;

const char* const kGoodsSelect =
    "SELECT g.id, g.uuid, g.category_id, g.name, g.label_text, g.article, g.barcode, "
    "g.unit_id, g.warranty_id, g.price, g.purchase, g.qty, g.min_stock, g.comment, g.attrs, "
    "g.print_label, c.name, w.name, u.name, g.condition, g.service, g.deleted, "
    "g.markup_group_id, m.name, g.kit, g.kit_doc "
    "FROM goods g "
    "LEFT JOIN categories c ON c.id = g.category_id "
    "LEFT JOIN warranties w ON w.id = g.warranty_id "
    "LEFT JOIN units u ON u.id = g.unit_id "
    "LEFT JOIN markup_groups m ON m.id = g.markup_group_id";

namespace {

constexpr size_t kGoodsColumns = 26;
constexpr int kListLimit = 500;

// Values are read in the document's order and the first value that is no
// text ends the reading, so a damaged column keeps what came before it.
void decodeAttrs(const std::string& text, std::map<std::string, std::string>& out) {
  if (text.empty()) return;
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

}  // namespace

void to_json(json& j, const Goods& g) {
  j = json{
      {"ID", g.ID},
      {"CategoryID", g.CategoryID},
      {"UnitID", g.UnitID},
      {"WarrantyID", g.WarrantyID},
      {"MarkupGroupID", g.MarkupGroupID},
      {"UUID", g.UUID},
      {"Name", g.Name},
      {"LabelText", g.LabelText},
      {"Article", g.Article},
      {"Barcode", g.Barcode},
      {"Comment", g.Comment},
      {"Category", g.Category},
      {"Warranty", g.Warranty},
      {"Unit", g.Unit},
      {"MarkupGroup", g.MarkupGroup},
      {"Condition", g.Condition},
      {"Price", g.Price},
      {"Purchase", g.Purchase},
      {"Qty", g.Qty},
      {"MinStock", g.MinStock},
      {"Attrs", g.Attrs},
      {"PrintLabel", g.PrintLabel},
      {"Kit", g.Kit},
      {"KitDoc", g.KitDoc},
      {"Service", g.Service},
      {"Deleted", g.Deleted},
  };
}

Result<Goods> scanGoods(const db::Row& r) {
  if (r.size() != kGoodsColumns) {
    return Error{"товар: ожидалось " + std::to_string(kGoodsColumns) + " столбцов, получено " +
                 std::to_string(r.size())};
  }
  Goods g;
  g.ID = r.i(0);
  g.UUID = r.s(1);
  g.CategoryID = r.i(2);
  g.Name = r.s(3);
  g.LabelText = r.s(4);
  g.Article = r.s(5);
  g.Barcode = r.s(6);
  g.UnitID = r.i(7);
  g.WarrantyID = r.i(8);
  g.Price = r.i(9);
  g.Purchase = r.i(10);
  g.Qty = r.i(11);
  g.MinStock = r.i(12);
  g.Comment = r.s(13);
  decodeAttrs(r.s(14), g.Attrs);
  g.PrintLabel = r.i(15) != 0;
  g.Category = r.s(16);
  g.Warranty = r.s(17);
  g.Unit = r.s(18);
  g.Condition = r.s(19);
  if (g.Condition.empty()) g.Condition = "used";
  g.Service = !r.null(20) && r.i(20) == 1;
  g.Deleted = !r.null(21) && r.i(21) == 1;
  g.MarkupGroupID = r.i(22);
  g.MarkupGroup = r.s(23);
  g.Kit = r.s(24);
  g.KitDoc = r.i(25);
  return g;
}

Result<std::vector<Goods>> goodsQueryOpt(db::Execer& ex, int64_t tenantID, GoodsDeleted deleted,
                                         std::string_view where, db::Args args) {
  std::string sql = std::string(kGoodsSelect) + " WHERE g.tenant_id = ?";
  if (deleted == GoodsDeleted::Hide) sql += " AND g.deleted = 0";
  if (!where.empty()) {
    sql += " AND (";
    sql += where;
    sql += ")";
  }
  sql += " ORDER BY g.name, g.id LIMIT " + std::to_string(kListLimit);

  std::vector<db::Arg> params;
  params.reserve(args.size() + 1);
  params.emplace_back(tenantID);
  for (const db::Arg& a : args) params.push_back(a);

  std::vector<Goods> out;
  std::string scanError;
  Status st = ex.each(sql, params, [&](const db::Row& row) {
    auto g = scanGoods(row);
    if (!g) {
      scanError = g.error();
      return false;
    }
    out.push_back(std::move(*g));
    return true;
  });
  if (!st) return Error{st.error()};
  if (!scanError.empty()) return Error{scanError};
  return out;
}

Result<Goods> goodsByID(db::Execer& ex, int64_t id) {
  auto row = ex.queryRow(std::string(kGoodsSelect) + " WHERE g.id = ?", {id});
  if (!row) return Error{row.error()};
  if (!*row) return Error{"товар не найден"};
  return scanGoods(**row);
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
  auto n = ex.scalar("SELECT count(*) FROM goods WHERE id = ? AND tenant_id = ?", {id, tenantID});
  if (!n) return Error{n.error()};
  return *n > 0;
}

Result<Goods> tenantGoods(db::Execer& ex, int64_t tenantID, int64_t id) {
  auto mine = goodsOfTenant(ex, tenantID, id);
  if (!mine) return Error{mine.error()};
  if (!*mine) return Error{"товар не найден"};
  return goodsByID(ex, id);
}
