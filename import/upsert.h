// How imports bring goods into the catalogue: categories found or made by
// name, the parser's attributes added to a category, one goods item
// inserted or updated, and in-store barcodes for items that have none.
//
// Every function runs inside the import's one open transaction and takes it
// as `tx`; none commits or rolls back.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/db.h"
#include "core/result.h"

// The goods record an import hands to upsertGoods. Money in kopecks.
struct ImportGoods {
  std::string UUID;  // "klavor-g-…" for legacy goods, empty for workbook rows
  std::string Name;
  std::string Barcode;
  std::string Article;
  std::string Comment;
  std::string Condition;  // "new", "used" or empty (stored as "new")
  std::string Warranty;   // the warranty's name; empty for none
  int64_t CategoryID = 0;
  int64_t Price = 0;  // 0: none given, the stored price stays
  int64_t Purchase = 0;
  std::map<std::string, std::string> Attrs;
  bool Deleted = false;
  bool Service = false;
};

// What one import run remembers between its goods rows.
//
// The names are the tenant's live goods by their ASCII-folded name (as the
// database's lower() folds), read on first use and kept in step by
// upsertGoods; a run that changes goods names or deletes goods otherwise in
// the same transaction must not use it afterwards.
struct ImportCache {
  int64_t tenantID = 0;
  std::map<std::string, int64_t> warranties;  // Unicode lower case name → id
  bool namesRead = false;
  std::unordered_map<std::string, std::set<int64_t>> names;
};

// The cache of a run, with the tenant's warranties read.
Result<ImportCache> importCache(db::Execer& tx, int64_t tenantID);

// The live category `name` (white space runs made one blank, trimmed; empty
// is "Без категории") under `parentID` (0: the top), made when missing.
Result<int64_t> categoryByName(db::Execer& tx, int64_t tenantID, int64_t parentID,
                               std::string_view name);

// Adds to the category the attributes among kImportAttrCodes in `codes`
// that it has no live row for. Errors are ignored: the goods are in already
// and the attributes only help the card show them.
void ensureAttrs(db::Execer& tx, int64_t categoryID, const std::set<std::string>& codes);

struct Upserted {
  int64_t id = 0;
  bool inserted = false;
};

// Finds the goods item of the record (by uuid, deleted included; else by
// barcode among live goods, never taking over an item that carries another
// legacy uuid; else, for a record without uuid, by name among live goods)
// and updates it, or inserts a new one.
Result<Upserted> upsertGoods(db::Execer& tx, ImportCache& cache, const ImportGoods& g);

// The next free in-store EAN-13 of the tenant's prefix.
std::string nextBarcodeTx(db::Execer& tx, int64_t tenantID);

// The EAN check digit of `digits` as one character: ean13Check("200000000001") == "5".
std::string ean13Check(std::string_view digits);
