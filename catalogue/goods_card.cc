#include "catalogue/goods_card.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/categories.h"
#include "catalogue/goods.h"
#include "catalogue/refs.h"
#include "core/db.h"
#include "core/units.h"
#include "core/utf8.h"

using json = nlohmann::json;

namespace {

// Texts shown to users.
constexpr const char* kTitleNew = "Создать новую позицию";
constexpr const char* kTitleEdit = "Редактировать текущую позицию";
constexpr const char* kTitleService = "Создать новую услугу";
constexpr const char* kNotFound = kGoodsNotFound;
constexpr const char* kNoName = "у товара должно быть название";
constexpr const char* kDuplicate = "товар с таким штрихкодом уже есть";
constexpr const char* kOpDB = "база";
constexpr const char* kOpSave = "сохранение";
constexpr const char* kOpCategories = "категории";
constexpr const char* kFillAttrStart = "заполните характеристику «";
constexpr const char* kFillAttrEnd = "»";
// Causes of a refused save whose input the card itself never sends.
constexpr const char* kNoCategory = "категория не найдена";
constexpr const char* kBadPrice = "цена — не число";
constexpr const char* kBadPurchase = "закупочная цена — не число";
constexpr const char* kBadMinStock = "минимальный остаток — не число";
constexpr const char* kNotUTF8 = "текст не в кодировке UTF-8";

constexpr const char* kDefaultPrefix = "200";
// How far past the new id a generated barcode may move when the codes of
// the numbers before it are taken by other goods.
constexpr int kBarcodeTries = 1000;

// The reference tables a goods item points to, with the cause of a refusal
// when the posted id names no entry of the shop. Table names are constants.
struct RefField {
  const char* field;
  const char* table;
  const char* missing;
};
constexpr RefField kRefFields[] = {
    {"unit_id", "units", "единица измерения не найдена"},
    {"warranty_id", "warranties", "гарантия не найдена"},
    {"markup_group_id", "markup_groups", "группа наценки не найдена"},
};

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// An empty field means 0; anything else must be a number, so that a typo
// is refused instead of being stored as 0.
bool moneyText(std::string_view text) { return trimSpace(text).empty() || tryParseMoney(text); }
bool qtyText(std::string_view text) { return trimSpace(text).empty() || tryParseQty(text); }

db::Arg idOrNull(int64_t id) { return id == 0 ? db::Arg(nullptr) : db::Arg(id); }

// A browser sends the card as UTF-8. Other bytes are refused rather than
// stored: the attributes are kept as JSON, which holds UTF-8 only.
bool formIsUTF8(const Req& req) {
  for (const auto* fields : {&req.postForm(), &req.queryAll()}) {
    for (const auto& [name, value] : *fields)
      if (!isValidUTF8(name) || !isValidUTF8(value)) return false;
  }
  return true;
}

Goods blankGoods(App& app, const User& u) {
  Goods g;
  g.UnitID = atoi64(app.setting(u.TenantID, "default_units"));
  g.WarrantyID = atoi64(app.setting(u.TenantID, "default_warranties"));
  g.PrintLabel = true;
  g.Condition = "used";
  return g;
}

// A barcode another live goods item of the shop already carries. Additional
// barcodes and deleted goods do not count.
Result<bool> barcodeTaken(db::Execer& ex, int64_t tenantID, const std::string& code,
                          int64_t exceptID) {
  int64_t n = TRY(ex.scalar(
      "SELECT count(*) FROM goods WHERE tenant_id = ? AND barcode = ? AND deleted = 0 AND id <> ?",
      {tenantID, code, exceptID}));
  return n > 0;
}

// The in-store code of a new item: ean13 of its id, or of the next number
// whose code no other live item carries, so that a generated code never
// duplicates a typed or imported one.
Result<std::string> freeBarcode(db::Execer& ex, int64_t tenantID, const std::string& prefix,
                                int64_t id) {
  for (int k = 0; k < kBarcodeTries; ++k) {
    std::string code = ean13(prefix, id + k);
    if (!TRY(barcodeTaken(ex, tenantID, code, id))) return code;
  }
  return Error{kDuplicate};
}

}  // namespace

void goodsForm(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const std::string id = req.param("id");
  Goods g = blankGoods(app, u);
  std::string title;
  if (id.empty() || id == "new") {
    if (int64_t from = atoi64(req.query("from")); from > 0) {
      auto src = tenantGoods(app.db, u.TenantID, from);
      if (!src) return app.fail(res, req, kNotFound, src.err());
      g = std::move(*src);
      g.ID = 0;
      g.UUID.clear();
      g.Barcode.clear();
      g.Qty = 0;
    }
    title = kTitleNew;
  } else {
    auto found = tenantGoods(app.db, u.TenantID, atoi64(id));
    if (!found) return app.fail(res, req, kNotFound, found.err());
    g = std::move(*found);
    title = kTitleEdit;
  }
  if (req.query("service") == "1") {
    g.Service = true;
    title = kTitleService;
  }
  if (std::string cat = req.query("cat"); !cat.empty()) g.CategoryID = atoi64(cat);
  if (std::string code = trimmed(req.query("barcode")); !code.empty() && g.ID == 0) {
    g.Barcode = code;
  }

  auto cats = categories(app.db, u.TenantID);
  if (!cats) return app.fail(res, req, kOpCategories, cats.err());
  // Only a category the choice offers shows its attributes, so the card
  // never asks for fields the save would refuse.
  json cur = nullptr;
  bool offered = std::any_of(cats->begin(), cats->end(),
                             [&](const Category& c) { return c.ID == g.CategoryID; });
  if (g.CategoryID > 0 && offered) {
    if (auto c = category(app.db, g.CategoryID)) cur = *c;
  }

  json shown = g;
  if (!u.Can("see_purchase")) shown["Purchase"] = 0;
  app.render(res, req, "goods_form.html",
             {{"Title", title},
              {"G", std::move(shown)},
              {"Cats", *cats},
              {"Cur", std::move(cur)},
              {"Units", refList(app.db, "units", u.TenantID)},
              {"Warranties", refList(app.db, "warranties", u.TenantID)},
              {"MarkupGroups", refList(app.db, "markup_groups", u.TenantID)},
              {"Ret", req.query("ret")}});
}

void goodsSave(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const bool seePurchase = u.Can("see_purchase");
  if (!formIsUTF8(req)) return app.fail(res, req, kOpSave, Error::invalid(kNotUTF8).wrap(kOpSave));

  const int64_t id = atoi64(req.form("id"));
  const int64_t categoryID = atoi64(req.form("category_id"));
  std::string name = trimmed(req.form("name"));
  std::string label = trimmed(req.form("label_text"));
  const std::string condition = req.form("condition") == "new" ? "new" : "used";

  // The card offers only the shop's live categories; anything else would
  // file the item under a group no list shows.
  std::optional<Category> cat;
  if (categoryID != 0) {
    auto live = app.db.scalar(
        "SELECT count(*) FROM categories WHERE id = ? AND tenant_id = ? AND deleted = 0",
        {categoryID, u.TenantID});
    if (!live) return app.fail(res, req, kOpDB, live.err());
    if (*live == 0) return app.fail(res, req, kOpSave, Error::notFound(kNoCategory).wrap(kOpSave));
    auto c = category(app.db, categoryID);
    if (!c) return app.fail(res, req, kOpSave, inOp(kOpSave, c.err()));
    cat = std::move(*c);
  }

  std::map<std::string, std::string> attrs;
  if (cat) {
    for (const Attr& a : cat->Attrs) {
      // The first field of the name: two attributes sharing a code share it.
      std::string v = trimmed(req.form("attr_" + a.Code));
      if (!v.empty()) {
        attrs[a.Code] = std::move(v);
      } else if (a.Required) {
        return app.fail(res, req, kOpSave, Error::invalid(kFillAttrStart + a.Name + kFillAttrEnd));
      }
    }
    std::map<std::string, std::string> values = attrs;
    values["condition"] = db::condName(condition);
    if ((req.form("auto_name") == "1" || name.empty()) && !cat->NameTemplate.empty()) {
      name = fillTemplate(cat->NameTemplate, values);
    }
    if (req.form("auto_label") == "1" || label.empty()) {
      label = fillTemplate(cat->LabelTemplate, values);
    }
  }
  if (name.empty()) return app.fail(res, req, kOpSave, Error::invalid(kNoName));

  const std::string price = req.form("price");
  const std::string purchase = req.form("purchase");
  const std::string minStock = req.form("min_stock");
  auto bad = [](const char* why) { return Error::invalid(why).wrap(kOpSave); };
  if (!moneyText(price)) return app.fail(res, req, kOpSave, bad(kBadPrice));
  // Without the right the purchase field is ignored, whatever it holds.
  if (seePurchase && !moneyText(purchase)) return app.fail(res, req, kOpSave, bad(kBadPurchase));
  if (!qtyText(minStock)) return app.fail(res, req, kOpSave, bad(kBadMinStock));
  auto priceValue = parseMoneyChecked(price);
  auto purchaseValue = seePurchase ? parseMoneyChecked(purchase) : Result<int64_t>(int64_t{0});
  auto minStockValue = parseQty0Checked(minStock);
  for (const Result<int64_t>* v : {&priceValue, &purchaseValue, &minStockValue}) {
    if (!*v) return app.fail(res, req, kOpSave, inOp(kOpSave, v->err()));
  }

  const std::string attrsJSON = json(attrs).dump();
  std::string barcode = trimmed(req.form("barcode"));
  const bool printLabel = req.form("print_label") == "1";
  const bool service = req.form("service") == "1";
  const bool deleted = req.form("delete") == "1";
  const std::string prefix = app.setting(u.TenantID, "barcode_prefix", kDefaultPrefix);

  // The step that failed names the error page: reading what the card
  // refers to, or writing.
  const char* op = kOpDB;
  int64_t savedID = id;
  Status saved = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    std::map<std::string, int64_t> refs;
    for (const RefField& f : kRefFields) {
      int64_t ref = atoi64(req.form(f.field));
      refs[f.field] = ref;
      if (ref == 0) continue;
      const int64_t n = TRY(tx.scalar(std::string("SELECT count(*) FROM ") + f.table +
                                          " WHERE id = ? AND tenant_id = ?",
                                      {ref, u.TenantID}));
      if (n == 0) return Error::notFound(f.missing).wrap(kOpSave);
    }

    if (!barcode.empty()) {
      if (TRY(barcodeTaken(tx, u.TenantID, barcode, id))) return Error::conflict(kDuplicate);
    }

    op = kOpSave;
    if (id != 0) {
      std::vector<db::Arg> args{idOrNull(categoryID), condition, name, label, req.form("article"),
                                barcode, idOrNull(refs["unit_id"]), idOrNull(refs["warranty_id"]),
                                *priceValue};
      std::string sql =
          "UPDATE goods SET category_id = ?, condition = ?, name = ?, label_text = ?, article = ?, "
          "barcode = ?, unit_id = ?, warranty_id = ?, price = ?, ";
      // The stored purchase price stays as it was for a user who cannot see it.
      if (seePurchase) {
        sql += "purchase = ?, ";
        args.emplace_back(*purchaseValue);
      }
      sql +=
          "min_stock = ?, comment = ?, attrs = ?, print_label = ?, service = ?, deleted = ?, "
          "markup_group_id = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND tenant_id = ?";
      for (db::Arg a : {db::Arg(*minStockValue), db::Arg(req.form("comment")), db::Arg(attrsJSON),
                        db::Arg(printLabel), db::Arg(service), db::Arg(deleted),
                        idOrNull(refs["markup_group_id"]), db::Arg(id), db::Arg(u.TenantID)}) {
        args.push_back(std::move(a));
      }
      auto r = TRY(tx.exec(sql, db::Args(std::move(args))));
      // An id of no item of this shop would otherwise be answered as saved.
      if (r.changes == 0) return Error::notFound(kNotFound);
    } else {
      const std::string uuid = newUUID();
      auto r = TRY(tx.exec(
          "INSERT INTO goods(uuid, tenant_id, category_id, condition, name, label_text, article, "
          "barcode, unit_id, warranty_id, price, purchase, min_stock, comment, attrs, print_label, "
          "service, markup_group_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {uuid, u.TenantID, idOrNull(categoryID), condition, name, label, req.form("article"),
           barcode, idOrNull(refs["unit_id"]), idOrNull(refs["warranty_id"]), *priceValue,
           *purchaseValue, *minStockValue, req.form("comment"),
           attrsJSON, printLabel, service, idOrNull(refs["markup_group_id"])}));
      savedID = r.lastInsertId;
      if (barcode.empty()) {
        barcode = TRY(freeBarcode(tx, u.TenantID, prefix, savedID));
        TRY(tx.exec("UPDATE goods SET barcode = ? WHERE id = ?", {barcode, savedID}));
      }
      db::logChange(tx, u.TenantID, "goods", uuid, "insert", {{"id", savedID}, {"name", name}});
    }

    db::audit(tx, u.TenantID, u.ID, "goods_save", std::to_string(savedID));
    return {};
  });
  if (!saved) return app.fail(res, req, op, saved.err());

  const std::string ret = req.form("ret");
  if (safeTarget(ret)) return redirect(res, withField(ret, "add", std::to_string(savedID)));
  redirect(res, withField("/goods", "q", barcode));
}
