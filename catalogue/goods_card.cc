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
  return Error::internal(kDuplicate);
}

// ---- the steps of a save ----

// The card as posted, checked step by step before anything is written.
struct PostedGoods {
  int64_t id = 0;  // 0 for a new item; the new item's id once inserted
  int64_t categoryID = 0;
  std::string name, label, condition, article, comment, barcode;
  bool seePurchase = false, printLabel = false, service = false, deleted = false;
  std::map<std::string, std::string> attrs;
  int64_t price = 0, purchase = 0, minStock = 0;
  std::map<std::string, int64_t> refs;  // by form field; 0 for none
};

PostedGoods postedGoods(Req& req, const User& u) {
  PostedGoods g;
  g.id = atoi64(req.form("id"));
  g.categoryID = atoi64(req.form("category_id"));
  g.name = trimmed(req.form("name"));
  g.label = trimmed(req.form("label_text"));
  g.condition = req.form("condition") == "new" ? "new" : "used";
  g.article = req.form("article");
  g.comment = req.form("comment");
  g.barcode = trimmed(req.form("barcode"));
  g.seePurchase = u.Can("see_purchase");
  g.printLabel = req.form("print_label") == "1";
  g.service = req.form("service") == "1";
  g.deleted = req.form("delete") == "1";
  return g;
}

// The category's attributes, and the name and label made from its
// templates when the card asks for them or leaves them empty. `op` names
// the step that failed: the database while it reads whether the category
// is live, the save from there on (as the caller starts it).
Status readCategory(db::Execer& ex, const User& u, Req& req, PostedGoods& g, const char*& op) {
  // The card offers only the shop's live categories; anything else would
  // file the item under a group no list shows.
  std::optional<Category> cat;
  if (g.categoryID != 0) {
    op = kOpDB;
    const int64_t live = TRY(ex.scalar(
        "SELECT count(*) FROM categories WHERE id = ? AND tenant_id = ? AND deleted = 0",
        {g.categoryID, u.TenantID}));
    op = kOpSave;
    if (live == 0) return Error::notFound(kNoCategory).wrap(kOpSave);
    auto c = category(ex, g.categoryID);
    if (!c) return inOp(kOpSave, c.err());
    cat = std::move(*c);
  }

  if (cat) {
    for (const Attr& a : cat->Attrs) {
      // The first field of the name: two attributes sharing a code share it.
      std::string v = trimmed(req.form("attr_" + a.Code));
      if (!v.empty()) {
        g.attrs[a.Code] = std::move(v);
      } else if (a.Required) {
        return Error::invalid(kFillAttrStart + a.Name + kFillAttrEnd);
      }
    }
    std::map<std::string, std::string> values = g.attrs;
    values["condition"] = db::condName(g.condition);
    if ((req.form("auto_name") == "1" || g.name.empty()) && !cat->NameTemplate.empty()) {
      g.name = fillTemplate(cat->NameTemplate, values);
    }
    if (req.form("auto_label") == "1" || g.label.empty()) {
      g.label = fillTemplate(cat->LabelTemplate, values);
    }
  }
  if (g.name.empty()) return Error::invalid(kNoName);
  return {};
}

// The price, purchase price and minimum stock.
Status readAmounts(Req& req, PostedGoods& g) {
  const std::string price = req.form("price");
  const std::string purchase = req.form("purchase");
  const std::string minStock = req.form("min_stock");
  auto bad = [](const char* why) { return Error::invalid(why).wrap(kOpSave); };
  if (!moneyText(price)) return bad(kBadPrice);
  // Without the right the purchase field is ignored, whatever it holds.
  if (g.seePurchase && !moneyText(purchase)) return bad(kBadPurchase);
  if (!qtyText(minStock)) return bad(kBadMinStock);
  auto priceValue = parseMoneyChecked(price);
  auto purchaseValue = g.seePurchase ? parseMoneyChecked(purchase) : Result<int64_t>(int64_t{0});
  auto minStockValue = parseQty0Checked(minStock);
  for (const Result<int64_t>* v : {&priceValue, &purchaseValue, &minStockValue}) {
    if (!*v) return inOp(kOpSave, v->err());
  }
  g.price = *priceValue;
  g.purchase = *purchaseValue;
  g.minStock = *minStockValue;
  return {};
}

// The unit, warranty and markup group: entries of the shop, or none.
Status readRefs(db::Execer& ex, const User& u, Req& req, PostedGoods& g) {
  for (const RefField& f : kRefFields) {
    int64_t ref = atoi64(req.form(f.field));
    g.refs[f.field] = ref;
    if (ref == 0) continue;
    const int64_t n = TRY(ex.scalar(std::string("SELECT count(*) FROM ") + f.table +
                                        " WHERE id = ? AND tenant_id = ?",
                                    {ref, u.TenantID}));
    if (n == 0) return Error::notFound(f.missing).wrap(kOpSave);
  }
  return {};
}

Status checkBarcode(db::Execer& ex, const User& u, const PostedGoods& g) {
  if (g.barcode.empty()) return {};
  if (TRY(barcodeTaken(ex, u.TenantID, g.barcode, g.id))) return Error::conflict(kDuplicate);
  return {};
}

Status updateGoods(db::Execer& ex, const User& u, const PostedGoods& g) {
  const std::string attrsJSON = json(g.attrs).dump();
  std::vector<db::Arg> args{idOrNull(g.categoryID), g.condition, g.name, g.label, g.article,
                            g.barcode, idOrNull(g.refs.at("unit_id")),
                            idOrNull(g.refs.at("warranty_id")), g.price};
  std::string sql =
      "UPDATE goods SET category_id = ?, condition = ?, name = ?, label_text = ?, article = ?, "
      "barcode = ?, unit_id = ?, warranty_id = ?, price = ?, ";
  // The stored purchase price stays as it was for a user who cannot see it.
  if (g.seePurchase) {
    sql += "purchase = ?, ";
    args.emplace_back(g.purchase);
  }
  sql +=
      "min_stock = ?, comment = ?, attrs = ?, print_label = ?, service = ?, deleted = ?, "
      "markup_group_id = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND tenant_id = ?";
  for (db::Arg a : {db::Arg(g.minStock), db::Arg(g.comment), db::Arg(attrsJSON),
                    db::Arg(g.printLabel), db::Arg(g.service), db::Arg(g.deleted),
                    idOrNull(g.refs.at("markup_group_id")), db::Arg(g.id), db::Arg(u.TenantID)}) {
    args.push_back(std::move(a));
  }
  auto r = TRY(ex.exec(sql, db::Args(std::move(args))));
  // An id of no item of this shop would otherwise be answered as saved.
  if (r.changes == 0) return Error::notFound(kNotFound);
  return {};
}

// A new item, with an in-store barcode when the card gave none; `g.id` and
// `g.barcode` take the stored values.
Status insertGoods(db::Execer& ex, const User& u, const std::string& prefix, PostedGoods& g) {
  const std::string uuid = TRY(newUUID());
  auto r = TRY(ex.exec(
      "INSERT INTO goods(uuid, tenant_id, category_id, condition, name, label_text, article, "
      "barcode, unit_id, warranty_id, price, purchase, min_stock, comment, attrs, print_label, "
      "service, markup_group_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {uuid, u.TenantID, idOrNull(g.categoryID), g.condition, g.name, g.label, g.article,
       g.barcode, idOrNull(g.refs.at("unit_id")), idOrNull(g.refs.at("warranty_id")), g.price,
       g.purchase, g.minStock, g.comment, json(g.attrs).dump(), g.printLabel, g.service,
       idOrNull(g.refs.at("markup_group_id"))}));
  g.id = r.lastInsertId;
  if (g.barcode.empty()) {
    g.barcode = TRY(freeBarcode(ex, u.TenantID, prefix, g.id));
    TRY(ex.exec("UPDATE goods SET barcode = ? WHERE id = ?", {g.barcode, g.id}));
  }
  db::logChange(ex, u.TenantID, "goods", uuid, "insert", {{"id", g.id}, {"name", g.name}});
  return {};
}

// The goods card: the item (a copy to start a new one from, or a blank
// one) with the choices of its fields.
struct GoodsFormPage {
  Goods G;
  std::vector<Category> Cats;
  std::optional<Category> Cur;  // the item's category with its attributes, when offered
  std::vector<SimpleRef> Units;
  std::vector<SimpleRef> Warranties;
  std::vector<SimpleRef> MarkupGroups;
  std::string Ret;
};
TPL_FIELDS(GoodsFormPage, G, Cats, Cur, Units, Warranties, MarkupGroups, Ret)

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
  GoodsFormPage page;
  // Only a category the choice offers shows its attributes, so the card
  // never asks for fields the save would refuse.
  bool offered = std::any_of(cats->begin(), cats->end(),
                             [&](const Category& c) { return c.ID == g.CategoryID; });
  if (g.CategoryID > 0 && offered) {
    if (auto c = category(app.db, g.CategoryID)) page.Cur = std::move(*c);
  }

  if (!u.Can("see_purchase")) g.Purchase = 0;
  page.G = std::move(g);
  page.Cats = std::move(*cats);
  page.Units = refList(app.db, "units", u.TenantID);
  page.Warranties = refList(app.db, "warranties", u.TenantID);
  page.MarkupGroups = refList(app.db, "markup_groups", u.TenantID);
  page.Ret = req.query("ret");
  app.render(res, req, "goods_form.html", page, {.Title = std::move(title)});
}

void goodsSave(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  if (!formIsUTF8(req)) return app.fail(res, req, kOpSave, Error::invalid(kNotUTF8).wrap(kOpSave));

  // The step that failed names the error page: reading what the card
  // refers to, or checking and writing it.
  const char* op = kOpSave;
  PostedGoods g = postedGoods(req, u);
  if (Status st = readCategory(app.db, u, req, g, op); !st) return app.fail(res, req, op, st.err());
  if (Status st = readAmounts(req, g); !st) return app.fail(res, req, kOpSave, st.err());
  const std::string prefix = app.setting(u.TenantID, "barcode_prefix", kDefaultPrefix);

  op = kOpDB;
  Status saved = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    TRY(readRefs(tx, u, req, g));
    TRY(checkBarcode(tx, u, g));
    op = kOpSave;
    if (g.deleted && g.id != 0) TRY(mayDelete(tx, u.TenantID, g.id));
    TRY(g.id != 0 ? updateGoods(tx, u, g) : insertGoods(tx, u, prefix, g));
    db::audit(tx, u.TenantID, u.ID, "goods_save", std::to_string(g.id));
    return {};
  });
  if (!saved) return app.fail(res, req, op, saved.err());

  const std::string ret = req.form("ret");
  if (safeTarget(ret)) return redirect(res, withField(ret, "add", std::to_string(g.id)));
  redirect(res, withField("/goods", "q", g.barcode));
}
