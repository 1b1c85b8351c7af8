#include "import/upsert.h"

#include <nlohmann/json.hpp>

#include <re2/re2.h>

#include <string>
#include <utility>

#include "catalogue/search.h"
#include "core/log.h"
#include "core/units.h"
#include "import/parse.h"

namespace {

constexpr const char* kNoCategory = "Без категории";
constexpr std::string_view kDefaultPrefix = "200";
constexpr std::string_view kLegacyGoods = "klavor-g-";

db::Arg idOrNull(int64_t id) { return id > 0 ? db::Arg(id) : db::Arg(nullptr); }

std::string attrsJSON(const std::map<std::string, std::string>& attrs) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : attrs) j[k] = v;
  // A cell of a broken workbook may hold bytes that are no UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status readNames(db::Execer& tx, ImportCache& cache) {
  cache.names.clear();
  TRY(tx.each("SELECT id, name FROM goods WHERE tenant_id = ? AND deleted = 0", {cache.tenantID},
              [&](const db::Row& r) {
                cache.names[asciiLower(r.text(1))].insert(r.i(0));
                return true;
              }));
  cache.namesRead = true;
  return {};
}

void forgetName(ImportCache& cache, std::string_view name, int64_t id) {
  if (!cache.namesRead) return;
  auto it = cache.names.find(asciiLower(name));
  if (it == cache.names.end()) return;
  it->second.erase(id);
  if (it->second.empty()) cache.names.erase(it);
}

void rememberName(ImportCache& cache, std::string_view name, int64_t id) {
  if (cache.namesRead) cache.names[asciiLower(name)].insert(id);
}

// The warranty's id, inserted when the run has not met the name yet; 0 when
// there is none or the insert failed.
int64_t warrantyOf(db::Execer& tx, ImportCache& cache, const std::string& name) {
  if (name.empty()) return 0;
  std::string key = lowerText(name);
  if (auto it = cache.warranties.find(key); it != cache.warranties.end()) return it->second;
  auto r = tx.exec("INSERT INTO warranties(tenant_id, name) VALUES (?, ?)", {cache.tenantID, name});
  if (!r) return 0;
  cache.warranties[key] = r->lastInsertId;
  return r->lastInsertId;
}

struct Found {
  int64_t id = 0;
  std::string name;
  bool deleted = false;
};

Result<std::optional<Found>> findRow(db::Execer& tx, std::string_view sql, db::Args args) {
  auto row = TRY(tx.queryRow(sql, std::move(args)));
  if (!row) return std::optional<Found>();
  return std::optional<Found>(Found{row->i(0), row->s(1), row->i(2) != 0});
}

Result<std::optional<Found>> findGoods(db::Execer& tx, ImportCache& cache, const ImportGoods& g) {
  if (!g.UUID.empty()) {
    auto f = TRY(findRow(tx,
                         "SELECT id, name, deleted FROM goods WHERE tenant_id = ? AND uuid = ? "
                         "ORDER BY id LIMIT 1",
                         {cache.tenantID, g.UUID}));
    if (f) return f;
  }
  if (!g.Barcode.empty()) {
    // Two legacy items may share a barcode: one that already carries another
    // legacy uuid is not taken over, or the two would merge and swap back
    // on every run.
    auto f = TRY(findRow(tx,
                         "SELECT id, name, deleted FROM goods WHERE tenant_id = ? AND barcode = ? "
                         "AND deleted = 0 AND NOT (? <> '' AND substr(uuid, 1, 9) = ? AND uuid <> ?) "
                         "ORDER BY id LIMIT 1",
                         {cache.tenantID, g.Barcode, g.UUID, kLegacyGoods, g.UUID}));
    if (f) return f;
  }
  if (!g.UUID.empty()) return std::optional<Found>();
  if (!cache.namesRead) TRY(readNames(tx, cache));
  auto it = cache.names.find(asciiLower(g.Name));
  if (it == cache.names.end()) return std::optional<Found>();
  return std::optional<Found>(Found{*it->second.begin(), g.Name, false});
}

}  // namespace

Result<ImportCache> importCache(db::Execer& tx, int64_t tenantID) {
  ImportCache cache;
  cache.tenantID = tenantID;
  TRY(tx.each("SELECT id, name FROM warranties WHERE tenant_id = ? ORDER BY id", {tenantID},
              [&](const db::Row& r) {
                cache.warranties.emplace(lowerText(r.text(1)), r.i(0));
                return true;
              }));
  return cache;
}

Result<int64_t> categoryByName(db::Execer& tx, int64_t tenantID, int64_t parentID,
                               std::string_view name) {
  static const RE2 space(R"(\s+)");
  std::string clean(name);
  RE2::GlobalReplace(&clean, space, " ");
  clean = std::string(trimSpace(clean));
  if (clean.empty()) clean = kNoCategory;
  auto row = TRY(tx.queryRow(
      "SELECT id FROM categories WHERE tenant_id = ? AND parent_id = ? AND lower(name) = lower(?) "
      "AND deleted = 0 ORDER BY id LIMIT 1",
      {tenantID, parentID, clean}));
  if (row) return row->i(0);
  auto r = TRY(tx.exec(
      "INSERT INTO categories(tenant_id, parent_id, name, name_template, label_template, sort) "
      "VALUES (?, ?, ?, '', '', (SELECT coalesce(max(sort), 0) + 1 FROM categories "
      "WHERE tenant_id = ?))",
      {tenantID, parentID, clean, tenantID}));
  return r.lastInsertId;
}

void ensureAttrs(db::Execer& tx, int64_t categoryID, const std::set<std::string>& codes) {
  for (const char* code : kImportAttrCodes) {
    if (!codes.count(code)) continue;
    auto have = tx.scalar(
        "SELECT count(*) FROM category_attrs WHERE category_id = ? AND code = ? AND deleted = 0",
        {categoryID, code});
    if (!have || *have > 0) continue;
    // An attribute missing from the category only hides its values on the
    // card: the import goes on.
    auto added = tx.exec(
        "INSERT INTO category_attrs(category_id, code, name, kind, options, required, sort) "
        "VALUES (?, ?, ?, 'text', '', 0, (SELECT coalesce(max(sort), 0) + 1 FROM category_attrs "
        "WHERE category_id = ?))",
        {categoryID, code, importAttrName(code), categoryID});
    if (!added) logLine("импорт: признак", code, "категории", categoryID, "не добавлен:", added.error());
  }
}

Result<Upserted> upsertGoods(db::Execer& tx, ImportCache& cache, const ImportGoods& g) {
  std::string attrs = attrsJSON(g.Attrs);
  std::string label = labelFromAttrs(g.Attrs);
  std::string condition = g.Condition.empty() ? "new" : g.Condition;
  int64_t warranty = warrantyOf(tx, cache, g.Warranty);

  auto found = TRY(findGoods(tx, cache, g));
  if (found) {
    TRY(tx.exec(
        "UPDATE goods SET name = ?, label_text = ?, article = ?, comment = ?, condition = ?, "
        "attrs = ?, category_id = ?, "
        "price = CASE WHEN ? > 0 THEN ? ELSE price END, "
        "purchase = CASE WHEN ? > 0 THEN ? ELSE purchase END, "
        "deleted = ?, updated_at = CURRENT_TIMESTAMP, "
        "service = CASE WHEN ? THEN 1 ELSE service END, "
        "barcode = CASE WHEN ? <> '' THEN ? ELSE barcode END, "
        "warranty_id = coalesce(?, warranty_id), "
        "uuid = CASE WHEN ? <> '' THEN ? ELSE uuid END "
        "WHERE id = ?",
        {g.Name, label, g.Article, g.Comment, condition, attrs, idOrNull(g.CategoryID), g.Price,
         g.Price, g.Purchase, g.Purchase, g.Deleted, g.Service, g.Barcode, g.Barcode,
         idOrNull(warranty), g.UUID, g.UUID, found->id}));
    if (!found->deleted) forgetName(cache, found->name, found->id);
    if (!g.Deleted) rememberName(cache, g.Name, found->id);
    return Upserted{found->id, false};
  }

  std::string uuid = g.UUID.empty() ? TRY(newUUID()) : g.UUID;
  std::string barcode = g.Barcode.empty() ? nextBarcodeTx(tx, cache.tenantID) : g.Barcode;
  auto r = TRY(tx.exec(
      "INSERT INTO goods(uuid, tenant_id, category_id, condition, name, label_text, article, "
      "barcode, unit_id, warranty_id, price, purchase, qty, comment, attrs, print_label, deleted, "
      "service) VALUES (?, ?, ?, ?, ?, ?, ?, ?, (SELECT min(id) FROM units WHERE tenant_id = ?), "
      "?, ?, ?, 0, ?, ?, 1, ?, ?)",
      {uuid, cache.tenantID, idOrNull(g.CategoryID), condition, g.Name, label, g.Article, barcode,
       cache.tenantID, idOrNull(warranty), g.Price, g.Purchase, g.Comment, attrs, g.Deleted,
       g.Service}));
  if (!g.Deleted) rememberName(cache, g.Name, r.lastInsertId);
  return Upserted{r.lastInsertId, true};
}

std::string ean13Check(std::string_view digits) {
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    int d = digits[i] >= '0' && digits[i] <= '9' ? digits[i] - '0' : 0;
    sum += i % 2 == 0 ? d : 3 * d;
  }
  return std::string(1, static_cast<char>('0' + (10 - sum % 10) % 10));
}

std::string nextBarcodeTx(db::Execer& tx, int64_t tenantID) {
  std::string prefix(kDefaultPrefix);
  auto row = tx.queryRow("SELECT coalesce(value, '') FROM settings WHERE tenant_id = ? AND "
                         "key = 'barcode_prefix'",
                         {tenantID});
  if (row && *row) {
    // A prefix that is no run of fewer than 12 digits would make codes that
    // are no EAN-13 at all.
    std::string p = (*row)->s(0);
    bool digits = p.size() < 12 && p.find_first_not_of("0123456789") == std::string::npos;
    if (digits) prefix = p;
  }
  auto maxID = tx.scalar("SELECT coalesce(max(id), 0) FROM goods");
  int64_t n = (maxID ? *maxID : 0) + 1;
  auto make = [&](int64_t k) {
    std::string number = std::to_string(k);
    std::string code = prefix;
    if (code.size() + number.size() < 12) code.append(12 - code.size() - number.size(), '0');
    code += number;
    code.resize(12);
    return code + ean13Check(code);
  };
  std::string code = make(n);
  for (;;) {
    auto taken = tx.scalar("SELECT count(*) FROM goods WHERE barcode = ?", {code});
    if (!taken || *taken == 0) break;
    code = make(++n);
  }
  return code;
}
