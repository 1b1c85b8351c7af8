// The schema of "point.db" and its upgrade steps. Every step checks first, so
// running it on every start is safe and an interrupted upgrade resumes.
#include <nlohmann/json.hpp>

#include <chrono>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/log.h"

namespace db {

namespace {

// The 21 tables of the first version, with the columns that carry no upgrade
// mark, and the barcode index.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS tenants (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS points (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  doc_prefix TEXT DEFAULT '',
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS roles (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  perms TEXT NOT NULL DEFAULT '',
  max_discount INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  point_id INTEGER,
  login TEXT NOT NULL UNIQUE,
  name TEXT DEFAULT '',
  pass_hash TEXT NOT NULL,
  role_id INTEGER NOT NULL,
  active INTEGER DEFAULT 1,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS sessions (
  token TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS categories (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  parent_id INTEGER DEFAULT 0,
  name TEXT NOT NULL,
  name_template TEXT DEFAULT '',
  label_template TEXT DEFAULT '',
  sort INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS category_attrs (
  id INTEGER PRIMARY KEY,
  category_id INTEGER NOT NULL,
  code TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'text',
  options TEXT DEFAULT '',
  required INTEGER DEFAULT 0,
  sort INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS units (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS warranties (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS markup_groups (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  pct INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS goods (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  tenant_id INTEGER NOT NULL,
  category_id INTEGER,
  condition TEXT DEFAULT 'used',
  name TEXT NOT NULL,
  label_text TEXT DEFAULT '',
  article TEXT DEFAULT '',
  barcode TEXT DEFAULT '',
  unit_id INTEGER,
  warranty_id INTEGER,
  price INTEGER DEFAULT 0,
  purchase INTEGER DEFAULT 0,
  qty INTEGER DEFAULT 0,
  min_stock INTEGER DEFAULT 0,
  comment TEXT DEFAULT '',
  attrs TEXT DEFAULT '{}',
  print_label INTEGER DEFAULT 1,
  deleted INTEGER DEFAULT 0,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS goods_barcode ON goods(barcode);
CREATE TABLE IF NOT EXISTS persons (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  tenant_id INTEGER NOT NULL,
  kind TEXT NOT NULL DEFAULT 'individual',
  ptype TEXT NOT NULL DEFAULT 'client',
  short_name TEXT NOT NULL,
  full_name TEXT DEFAULT '',
  phone TEXT DEFAULT '',
  email TEXT DEFAULT '',
  inn TEXT DEFAULT '',
  kpp TEXT DEFAULT '',
  ogrn TEXT DEFAULT '',
  legal_addr TEXT DEFAULT '',
  actual_addr TEXT DEFAULT '',
  boss_name TEXT DEFAULT '',
  boss_pos TEXT DEFAULT '',
  bank_name TEXT DEFAULT '',
  bik TEXT DEFAULT '',
  account TEXT DEFAULT '',
  corr TEXT DEFAULT '',
  passport_series TEXT DEFAULT '',
  passport_number TEXT DEFAULT '',
  passport_issued_by TEXT DEFAULT '',
  passport_issued_at TEXT DEFAULT '',
  passport_dept TEXT DEFAULT '',
  birth_date TEXT DEFAULT '',
  reg_address TEXT DEFAULT '',
  comment TEXT DEFAULT '',
  deleted INTEGER DEFAULT 0,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  person_id INTEGER,
  goods_id INTEGER,
  doc_id INTEGER,
  filename TEXT NOT NULL,
  mime TEXT DEFAULT '',
  size INTEGER DEFAULT 0,
  path TEXT NOT NULL,
  user_id INTEGER,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  tenant_id INTEGER NOT NULL,
  point_id INTEGER NOT NULL,
  dtype TEXT NOT NULL,
  number INTEGER NOT NULL,
  ddate TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'draft',
  person_id INTEGER,
  user_id INTEGER NOT NULL,
  deal_kind TEXT DEFAULT 'buyout',
  pledge_until TEXT DEFAULT '',
  pledge_sum INTEGER DEFAULT 0,
  sum INTEGER DEFAULT 0,
  sum_purchase INTEGER DEFAULT 0,
  settlement TEXT DEFAULT 'cash',
  comment TEXT DEFAULT '',
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  posted_at TEXT,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS document_lines (
  id INTEGER PRIMARY KEY,
  doc_id INTEGER NOT NULL,
  goods_id INTEGER NOT NULL,
  qty INTEGER NOT NULL,
  purchase INTEGER DEFAULT 0,
  retail INTEGER DEFAULT 0,
  lot_id INTEGER,
  sort INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS lots (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  goods_id INTEGER NOT NULL,
  doc_id INTEGER,
  qty INTEGER NOT NULL,
  qty_left INTEGER NOT NULL,
  purchase INTEGER DEFAULT 0,
  retail INTEGER DEFAULT 0,
  person_id INTEGER,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS payments (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  doc_id INTEGER,
  ptype TEXT NOT NULL,
  sum INTEGER NOT NULL,
  user_id INTEGER,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS shifts (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  tenant_id INTEGER NOT NULL,
  point_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  opened_at TEXT NOT NULL,
  closed_at TEXT,
  cash_start INTEGER DEFAULT 0,
  cash_end INTEGER DEFAULT 0,
  closed_by INTEGER,
  comment TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  table_name TEXT NOT NULL,
  row_uuid TEXT NOT NULL,
  op TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  synced_at TEXT
);
CREATE TABLE IF NOT EXISTS settings (
  tenant_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  value TEXT DEFAULT '',
  PRIMARY KEY (tenant_id, key)
);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER,
  user_id INTEGER,
  action TEXT NOT NULL,
  ref TEXT DEFAULT '',
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
)SQL";

struct Column {
  const char* table;
  const char* column;
  const char* decl;  // the type and default after the name
};

// Columns of upgrade steps 8, 9, 14: each added when missing, in this order.
const Column kPersonsStep8[] = {
    {"persons", "boss_face", "TEXT DEFAULT ''"},
    {"persons", "boss_basis", "TEXT DEFAULT ''"},
    {"persons", "okpo", "TEXT DEFAULT ''"},
};
const Column kDocumentsStep9[] = {
    {"documents", "base_doc_id", "INTEGER"},
    {"documents", "scope_cat", "INTEGER DEFAULT 0"},
    {"document_lines", "book_qty", "INTEGER"},
    {"documents", "fiscal", "TEXT DEFAULT ''"},
};
const Column kGoodsStep12[] = {
    {"goods", "kit", "TEXT DEFAULT ''"},
    {"goods", "kit_doc", "INTEGER DEFAULT 0"},
};
const Column kUsersStep14[] = {
    {"users", "lastname", "TEXT DEFAULT ''"},
    {"users", "firstname", "TEXT DEFAULT ''"},
    {"users", "patronymic", "TEXT DEFAULT ''"},
    {"users", "comment", "TEXT DEFAULT ''"},
    {"users", "phone", "TEXT DEFAULT ''"},
};

// The group tree's counts: live goods (deleted = 0) per tenant and category,
// kept by the goods triggers on every write, whoever writes (the pages, both
// imports, fixture SQL, another process). A goods row deleted by a REPLACE
// conflict would skip the delete trigger; goods rows are never replaced.
const char* const kCategoryCounts[] = {
    "CREATE TABLE category_counts (tenant_id INTEGER NOT NULL, category_id INTEGER NOT NULL, "
    "n INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (tenant_id, category_id)) WITHOUT ROWID",
    "CREATE TRIGGER category_counts_insert AFTER INSERT ON goods "
    "WHEN NEW.deleted = 0 AND NEW.category_id IS NOT NULL BEGIN "
    "INSERT INTO category_counts(tenant_id, category_id, n) VALUES (NEW.tenant_id, NEW.category_id, 1) "
    "ON CONFLICT (tenant_id, category_id) DO UPDATE SET n = n + 1; END",
    "CREATE TRIGGER category_counts_delete AFTER DELETE ON goods "
    "WHEN OLD.deleted = 0 AND OLD.category_id IS NOT NULL BEGIN "
    "UPDATE category_counts SET n = n - 1 WHERE tenant_id = OLD.tenant_id AND category_id = OLD.category_id; "
    "END",
    // Only a change of what is counted, or where, touches the counts.
    "CREATE TRIGGER category_counts_update AFTER UPDATE OF tenant_id, category_id, deleted ON goods "
    "WHEN OLD.tenant_id IS NOT NEW.tenant_id OR OLD.category_id IS NOT NEW.category_id "
    "OR (OLD.deleted = 0) IS NOT (NEW.deleted = 0) BEGIN "
    "UPDATE category_counts SET n = n - 1 WHERE OLD.deleted = 0 AND tenant_id = OLD.tenant_id "
    "AND category_id = OLD.category_id; "
    "INSERT INTO category_counts(tenant_id, category_id, n) SELECT NEW.tenant_id, NEW.category_id, 1 "
    "WHERE NEW.deleted = 0 AND NEW.category_id IS NOT NULL "
    "ON CONFLICT (tenant_id, category_id) DO UPDATE SET n = n + 1; END",
    "INSERT INTO category_counts(tenant_id, category_id, n) SELECT tenant_id, category_id, count(*) "
    "FROM goods WHERE deleted = 0 AND category_id IS NOT NULL GROUP BY tenant_id, category_id",
};

// The goods search's index (catalogue/search_index.h): the words of the
// names as the fuzzy score folds them, each with the number of goods
// holding it and a name no greater than any of theirs, and a full-text
// table of each goods item's words and pieces of its barcode and article.
// The search's functions and tokenizer ("fz") make them, so the triggers
// run wherever goods are written; a connection without them (a tool
// opening the file) drops the triggers rather than fail every goods write,
// and the program makes the index anew at its next start. The columns
// reach the tokenizer with their kind in front ("n" a name, "c" a code).
const char* const kSearchIndexParts =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('goods_words', 'goods_words_version', 'goods_fts', "
    "'goods_fts_data', 'goods_fts_idx', 'goods_fts_config', 'goods_terms_insert', 'goods_terms_delete', "
    "'goods_terms_update')";
const char* const kSearchIndexDrop[] = {
    "DROP TRIGGER IF EXISTS goods_terms_insert",
    "DROP TRIGGER IF EXISTS goods_terms_delete",
    "DROP TRIGGER IF EXISTS goods_terms_update",
    "DROP TABLE IF EXISTS goods_words",
    "DROP TABLE IF EXISTS goods_words_version",
};
#define ZZ_FTS_NEW "(NEW.id, 'n' || NEW.name, 'c' || NEW.barcode, 'c' || NEW.article)"
#define ZZ_FTS_OLD "('delete', OLD.id, 'n' || OLD.name, 'c' || OLD.barcode, 'c' || OLD.article)"
// The search keeps the words between searches while this stays: a name
// that brings a word, or goes below a word's bound, counts.
#define ZZ_WORDS_CHANGE(name)                                                                     \
  "UPDATE goods_words_version SET v = v + 1 WHERE EXISTS (SELECT 1 FROM json_each(fz_words(" name \
  ")) j LEFT JOIN goods_words w ON w.word = j.value WHERE w.word IS NULL OR w.low > " name "); "
const char* const kSearchIndex[] = {
    "CREATE TABLE goods_words (word TEXT PRIMARY KEY, n INTEGER NOT NULL, low NOT NULL) WITHOUT ROWID",
    "CREATE TABLE goods_words_version (id INTEGER NOT NULL, v INTEGER NOT NULL)",
    "CREATE VIRTUAL TABLE goods_fts USING fts5(name, barcode, article, content='', columnsize=0, "
    "detail=none, tokenize='fz')",
    "CREATE TRIGGER goods_terms_insert AFTER INSERT ON goods BEGIN " ZZ_WORDS_CHANGE("NEW.name")
    "INSERT INTO goods_words(word, n, low) SELECT value, 1, NEW.name FROM json_each(fz_words(NEW.name)) "
    "WHERE true ON CONFLICT (word) DO UPDATE SET n = n + 1, low = min(low, excluded.low); "
    "INSERT INTO goods_fts(rowid, name, barcode, article) VALUES " ZZ_FTS_NEW "; END",
    "CREATE TRIGGER goods_terms_delete AFTER DELETE ON goods BEGIN "
    "UPDATE goods_words SET n = n - 1 WHERE word IN (SELECT value FROM json_each(fz_words(OLD.name))); "
    "DELETE FROM goods_words WHERE n <= 0 AND word IN (SELECT value FROM json_each(fz_words(OLD.name))); "
    "INSERT INTO goods_fts(goods_fts, rowid, name, barcode, article) VALUES " ZZ_FTS_OLD "; END",
    // The new name's words are counted before the old name's are given
    // back, so a word of both never reaches 0 on the way, which would drop
    // its bound for the other goods holding it. A bound that is no longer
    // the least name stays a bound.
    "CREATE TRIGGER goods_terms_update AFTER UPDATE OF id, name, barcode, article ON goods "
    "WHEN OLD.id IS NOT NEW.id OR OLD.name IS NOT NEW.name OR OLD.barcode IS NOT NEW.barcode "
    "OR OLD.article IS NOT NEW.article BEGIN " ZZ_WORDS_CHANGE("NEW.name")
    "INSERT INTO goods_words(word, n, low) SELECT value, 1, NEW.name FROM json_each(fz_words(NEW.name)) "
    "WHERE OLD.name IS NOT NEW.name ON CONFLICT (word) DO UPDATE SET n = n + 1, low = min(low, excluded.low); "
    "UPDATE goods_words SET n = n - 1 WHERE OLD.name IS NOT NEW.name "
    "AND word IN (SELECT value FROM json_each(fz_words(OLD.name))); "
    "DELETE FROM goods_words WHERE OLD.name IS NOT NEW.name AND n <= 0 "
    "AND word IN (SELECT value FROM json_each(fz_words(OLD.name))); "
    "INSERT INTO goods_fts(goods_fts, rowid, name, barcode, article) VALUES " ZZ_FTS_OLD "; "
    "INSERT INTO goods_fts(rowid, name, barcode, article) VALUES " ZZ_FTS_NEW "; END",
    "INSERT INTO goods_words(word, n, low) SELECT j.value, count(*), min(g.name) "
    "FROM goods g, json_each(fz_words(g.name)) j GROUP BY j.value",
    "INSERT INTO goods_fts(rowid, name, barcode, article) "
    "SELECT id, 'n' || name, 'c' || barcode, 'c' || article FROM goods",
    "INSERT INTO goods_words_version(id, v) VALUES (random(), 0)",
    // One segment to read instead of the many the filling left.
    "INSERT INTO goods_fts(goods_fts) VALUES ('optimize')",
    // What the functions give may change with the Unicode tables they fold by.
    "INSERT OR REPLACE INTO settings(tenant_id, key, value) VALUES (0, 'search_index', fz_index_version())",
};
#undef ZZ_FTS_NEW
#undef ZZ_FTS_OLD
#undef ZZ_WORDS_CHANGE
// Figures kept like category_counts, by triggers of the table they are
// figures of, on every write whoever writes: each figure is what one row R
// adds, 0 unless the row counts for it (`counted`, which every figure's
// condition implies). A row deleted by a REPLACE conflict would skip the
// delete trigger; neither table's rows are ever replaced.
struct Figure {
  const char* column;
  const char* when;
  const char* value;
  bool sum;  // of amounts: may go past the int64 range
};
struct KeyColumn {
  const char* column;
  const char* decl;
  const char* value;  // of R
};
struct KeptFigures {
  const char* table;
  const char* of;  // the table whose rows they count
  std::span<const KeyColumn> key;
  const char* counted;
  std::span<const char* const> watched;  // R's columns a figure or the key reads
  std::span<const Figure> figures;
};

// The home page's and the stock page's goods figures per tenant and
// category: live goods, those of them in stock, and of those the goods that
// are no service with their quantity and their retail and purchase sums
// (price × quantity / 1000 per item). Goods without a category count under
// '', which names no category.
constexpr const char* kLive = "R.deleted = 0";
constexpr const char* kInStock = "R.deleted = 0 AND R.qty > 0";
constexpr const char* kStocked = "R.deleted = 0 AND R.qty > 0 AND coalesce(R.service, 0) = 0";
constexpr Figure kGoodsFigures[] = {
    {"live", kLive, "1", false},
    {"in_stock", kInStock, "1", false},
    {"items", kStocked, "1", false},
    {"qty", kStocked, "R.qty", true},
    {"retail", kStocked, "R.price * R.qty / 1000", true},
    {"purchase", kStocked, "R.purchase * R.qty / 1000", true},
};
constexpr const char* const kGoodsWatched[] = {"tenant_id", "category_id", "deleted", "qty",
                                               "price", "purchase", "service"};
constexpr KeyColumn kGoodsKey[] = {{"tenant_id", "INTEGER NOT NULL", "R.tenant_id"},
                                   {"category_id", "NOT NULL", "coalesce(R.category_id, '')"}};
constexpr KeptFigures kGoodsTotals = {"goods_totals", "goods", kGoodsKey, kLive, kGoodsWatched,
                                      kGoodsFigures};
constexpr const char* const kGoodsTotalsParts[] = {"goods_totals", "goods_totals_insert",
                                                   "goods_totals_delete", "goods_totals_update"};
// A sum past the int64 range (or of a real price) turns real and can no
// longer be taken back exactly. Its column has no type, so it stays real
// (an integer column would turn a real that looks whole back into a wrong
// integer): the readers then sum the goods, and a start makes the figures
// anew, exact again once such values are gone.
constexpr const char* kGoodsTotalsInexact =
    "SELECT count(*) FROM goods_totals WHERE typeof(qty) = 'real' OR typeof(retail) = 'real' "
    "OR typeof(purchase) = 'real'";

// The home page's clients and suppliers: live counterparties that are not
// the shop itself, per tenant.
constexpr const char* kPartner = "R.deleted = 0 AND R.ptype <> 'self'";
constexpr Figure kPersonFigures[] = {{"n", kPartner, "1", false}};
constexpr const char* const kPersonsWatched[] = {"tenant_id", "deleted", "ptype"};
constexpr KeyColumn kPersonsKey[] = {{"tenant_id", "INTEGER NOT NULL", "R.tenant_id"}};
constexpr KeptFigures kPersonCounts = {"person_counts", "persons", kPersonsKey, kPartner,
                                       kPersonsWatched, kPersonFigures};
constexpr const char* const kPersonCountsParts[] = {"person_counts", "person_counts_insert",
                                                    "person_counts_delete", "person_counts_update"};

// Each goods item's last posted receipt (a supply or a buy-in) and its last
// posted sale, by document date, kept on the goods row by the triggers of
// the documents and their lines, whoever writes: the report of goods
// without movement reads them, and the goods in stock in the order of
// their last receipt from an index, instead of the whole history. A
// document posted, or a line added to a posted one, only moves a date on;
// one that no longer counts as it did (cancelled, deleted, given another
// date or type, a line taken away or moved) has its goods' dates read
// again from their posted lines. NULL: no such document.
#define ZZ_RECEIPT "('supply', 'purchase')"
#define ZZ_MOVES "('supply', 'purchase', 'sale')"
// The dates of the goods `ids` (a list or a SELECT) read from their posted lines.
#define ZZ_MOVES_READ(ids)                                                                           \
  "UPDATE goods SET last_in = (SELECT max(d.ddate) FROM document_lines l JOIN documents d ON d.id = " \
  "l.doc_id WHERE l.goods_id = goods.id AND d.state = 'posted' AND d.dtype IN " ZZ_RECEIPT "), "      \
  "last_sale = (SELECT max(d.ddate) FROM document_lines l JOIN documents d ON d.id = l.doc_id "       \
  "WHERE l.goods_id = goods.id AND d.state = 'posted' AND d.dtype = 'sale') WHERE id IN (" ids "); "
// The goods `ids` moved by a posted document of `type` on `date`.
#define ZZ_MOVES_ON(date, type, ids)                                                                \
  "UPDATE goods SET last_in = " date " WHERE " type " IN " ZZ_RECEIPT " AND id IN (" ids ") "       \
  "AND (last_in IS NULL OR last_in < " date "); "                                                   \
  "UPDATE goods SET last_sale = " date " WHERE " type " = 'sale' AND id IN (" ids ") "              \
  "AND (last_sale IS NULL OR last_sale < " date "); "
#define ZZ_POSTED_DOC(id) \
  "EXISTS (SELECT 1 FROM documents WHERE id = " id " AND state = 'posted' AND dtype IN " ZZ_MOVES ")"
#define ZZ_DOC_CHANGED "(OLD.state IS NOT NEW.state OR OLD.ddate IS NOT NEW.ddate OR OLD.dtype IS NOT NEW.dtype)"
const char* const kGoodsMovesParts[] = {"goods_moves_posted", "goods_moves_unposted", "goods_moves_deleted",
                                        "goods_moves_line_added", "goods_moves_line_removed",
                                        "goods_moves_line_moved", "goods_stale", "goods_below_min"};
const char* const kGoodsMoves[] = {
    "CREATE TRIGGER goods_moves_posted AFTER UPDATE OF state, ddate, dtype ON documents "
    "WHEN NEW.state = 'posted' AND NEW.dtype IN " ZZ_MOVES " AND " ZZ_DOC_CHANGED " BEGIN "
    ZZ_MOVES_ON("NEW.ddate", "NEW.dtype", "SELECT goods_id FROM document_lines WHERE doc_id = NEW.id") "END",
    "CREATE TRIGGER goods_moves_unposted AFTER UPDATE OF state, ddate, dtype ON documents "
    "WHEN OLD.state = 'posted' AND OLD.dtype IN " ZZ_MOVES " AND " ZZ_DOC_CHANGED " BEGIN "
    ZZ_MOVES_READ("SELECT goods_id FROM document_lines WHERE doc_id = NEW.id") "END",
    "CREATE TRIGGER goods_moves_deleted AFTER DELETE ON documents "
    "WHEN OLD.state = 'posted' AND OLD.dtype IN " ZZ_MOVES " BEGIN "
    ZZ_MOVES_READ("SELECT goods_id FROM document_lines WHERE doc_id = OLD.id") "END",
    "CREATE TRIGGER goods_moves_line_added AFTER INSERT ON document_lines WHEN " ZZ_POSTED_DOC("NEW.doc_id")
    " BEGIN " ZZ_MOVES_ON("(SELECT ddate FROM documents WHERE id = NEW.doc_id)",
                          "(SELECT dtype FROM documents WHERE id = NEW.doc_id)", "NEW.goods_id") "END",
    "CREATE TRIGGER goods_moves_line_removed AFTER DELETE ON document_lines WHEN " ZZ_POSTED_DOC("OLD.doc_id")
    " BEGIN " ZZ_MOVES_READ("OLD.goods_id") "END",
    "CREATE TRIGGER goods_moves_line_moved AFTER UPDATE OF doc_id, goods_id ON document_lines "
    "WHEN OLD.doc_id IS NOT NEW.doc_id OR OLD.goods_id IS NOT NEW.goods_id BEGIN "
    ZZ_MOVES_READ("OLD.goods_id, NEW.goods_id") "END",
    // The goods in stock by the date they came in last (their own date when
    // no document brought them), as the report lists them.
    "CREATE INDEX goods_stale ON goods(tenant_id, coalesce(last_in, substr(created_at, 1, 10), '')) "
    "WHERE deleted = 0 AND qty > 0 AND coalesce(service, 0) = 0",
    // The goods at or below their minimum stock, few of any shop's. The
    // statement must say each condition as it stands here: the planner
    // takes the index only for conditions it finds in the statement (the
    // column first in a comparison of two).
    "CREATE INDEX goods_below_min ON goods(tenant_id, deleted) "
    "WHERE deleted = 0 AND min_stock > 0 AND min_stock >= coalesce(qty, 0)",
    "UPDATE goods SET last_in = NULL, last_sale = NULL WHERE last_in IS NOT NULL OR last_sale IS NOT NULL",
    // The whole history once, documents then their lines.
    "UPDATE goods SET last_in = m.last_in, last_sale = m.last_sale FROM (SELECT l.goods_id AS gid, "
    "max(CASE WHEN d.dtype IN " ZZ_RECEIPT " THEN d.ddate END) AS last_in, "
    "max(CASE WHEN d.dtype = 'sale' THEN d.ddate END) AS last_sale "
    "FROM documents d CROSS JOIN document_lines l ON l.doc_id = d.id "
    "WHERE d.state = 'posted' AND d.dtype IN " ZZ_MOVES " GROUP BY l.goods_id) m WHERE goods.id = m.gid",
};
#undef ZZ_RECEIPT
#undef ZZ_MOVES
#undef ZZ_MOVES_READ
#undef ZZ_MOVES_ON
#undef ZZ_POSTED_DOC
#undef ZZ_DOC_CHANGED

// `text` with R read as `row` (NEW, OLD or the table itself).
std::string ofRow(std::string_view text, std::string_view row) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "R.") == 0) {
      out += row;
      out += '.';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string figureOf(const Figure& f, std::string_view row) {
  return "CASE WHEN " + ofRow(f.when, row) + " THEN coalesce(" + ofRow(f.value, row) +
         ", 0) ELSE 0 END";
}

// The statements that make the kept table and its triggers, and fill it.
std::vector<std::string> keptSQL(const KeptFigures& k) {
  const std::string table = k.table, of = k.of;
  std::string columns, names, newValues, added, subtracted, sums;
  for (const Figure& f : k.figures) {
    const std::string c = f.column;
    const char* sep = names.empty() ? "" : ", ";
    columns += ", " + c + (f.sum ? " NOT NULL DEFAULT 0" : " INTEGER NOT NULL DEFAULT 0");
    names += ", " + c;
    newValues += ", " + figureOf(f, "NEW");
    added += sep + c + " = " + c + " + excluded." + c;
    subtracted += sep + c + " = " + c + " - " + figureOf(f, "OLD");
    // total(), which never fails, read back as an integer where it is one
    // (below 2^53, where a double is exact); a sum past that stays real, as
    // the triggers' additions turn real.
    const std::string total = "total(" + figureOf(f, of) + ")";
    sums += ", CASE WHEN abs(" + total + ") < 9007199254740992 AND " + total + " = CAST(" + total +
            " AS INTEGER) THEN CAST(" + total + " AS INTEGER) ELSE " + total + " END";
  }
  std::string key, keyColumns, keyOfNew, keyOfRows, keyMatch;
  for (const KeyColumn& c : k.key) {
    const char* sep = key.empty() ? "" : ", ";
    key += sep + std::string(c.column);
    keyColumns += std::string(c.column) + " " + c.decl + ", ";
    keyOfNew += sep + ofRow(c.value, "NEW");
    keyOfRows += sep + ofRow(c.value, of);
    keyMatch += std::string(keyMatch.empty() ? "" : " AND ") + c.column + " = " + ofRow(c.value, "OLD");
  }
  std::string watched, changed;
  for (const char* c : k.watched) {
    watched += std::string(watched.empty() ? "" : ", ") + c;
    changed += std::string(changed.empty() ? "" : " OR ") + "OLD." + c + " IS NOT NEW." + c;
  }
  const std::string counted = "(" + ofRow(k.counted, "NEW") + ")";
  const std::string wasCounted = "(" + ofRow(k.counted, "OLD") + ")";
  // The WHERE keeps the upsert's ON from reading as a join's.
  const std::string addNew = "INSERT INTO " + table + "(" + key + names + ") SELECT " + keyOfNew +
                             newValues + " WHERE " + counted + " ON CONFLICT (" + key +
                             ") DO UPDATE SET " + added + ";";
  const std::string takeOld = "UPDATE " + table + " SET " + subtracted + " WHERE " + wasCounted +
                              " AND " + keyMatch + ";";
  return {
      "CREATE TABLE " + table + " (" + keyColumns + columns.substr(2) + ", PRIMARY KEY (" + key +
          ")) WITHOUT ROWID",
      "CREATE TRIGGER " + table + "_insert AFTER INSERT ON " + of + " WHEN " + counted +
          " BEGIN " + addNew + " END",
      "CREATE TRIGGER " + table + "_delete AFTER DELETE ON " + of + " WHEN " + wasCounted +
          " BEGIN " + takeOld + " END",
      // Only a change of what is counted, or where, touches the figures.
      "CREATE TRIGGER " + table + "_update AFTER UPDATE OF " + watched + " ON " + of + " WHEN (" +
          wasCounted + " OR " + counted + ") AND (" + changed + ") BEGIN " + takeOld + " " +
          addNew + " END",
      "INSERT INTO " + table + "(" + key + names + ") SELECT " + keyOfRows + sums + " FROM " + of +
          " WHERE " + ofRow(k.counted, of) + " GROUP BY " + keyOfRows,
  };
}

// Rights granted once to the roles that hold the older right.
struct Grant {
  const char* right;
  const char* holders;
};
const Grant kPerms083[] = {
    {"pack", "writeoff"},          {"sample", "writeoff"},    {"edit_date", "cancel_posted"},
    {"others_docs", "users"},      {"pay_card", "sale"},      {"pay_transfer", "sale"},
    {"pay_credit", "sale"},        {"pay_debt", "sale"},      {"neg_discount", "settings"},
    {"show_deleted", "journal"},
};

// Exact membership in a comma-joined rights list.
constexpr const char* kHolds = "instr(',' || perms || ',', ',' || ? || ',') > 0";

// A kept table with its triggers, made anew and filled in one transaction
// when any of its parts (the table first) is missing, so they exist
// together or not at all, or when `stale` (a count) finds rows to mend.
Status remadeWhenIncomplete(DB& db, std::span<const char* const> parts,
                            const std::vector<std::string>& make, const char* stale) {
  const nlohmann::json names(std::vector<std::string>(parts.begin(), parts.end()));
  auto have = db.scalar(
      "SELECT count(*) FROM sqlite_master WHERE name IN (SELECT value FROM json_each(?))",
      {names.dump()});
  if (!have) return Error::internal(have.error());
  if (*have == static_cast<int64_t>(parts.size())) {
    auto mend = db.scalar(stale);
    if (!mend) return Error::internal(mend.error());
    if (*mend == 0) return {};
  }
  auto tx = db.begin();
  if (!tx) return Error::internal(tx.error());
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string drop = std::string(i == 0 ? "DROP TABLE IF EXISTS " : "DROP TRIGGER IF EXISTS ") + parts[i];
    if (auto r = tx->exec(drop); !r) return Error::internal(r.error());
  }
  for (const std::string& sql : make) {
    if (auto r = tx->exec(sql); !r) return Error::internal(r.error());
  }
  return tx->commit();
}

}  // namespace

Status DB::migrate() {
  // Adds a column unless present; true when it was added.
  auto addColumn = [this](const Column& c, bool* added) -> Status {
    if (added) *added = false;
    if (hasColumn(c.table, c.column)) return {};
    TRY(exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.decl));
    if (added) *added = true;
    return {};
  };
  auto addAll = [&](const auto& cols) -> Status {
    for (const Column& c : cols) {
      if (Status st = addColumn(c, nullptr); !st) return st;
    }
    return {};
  };
  // A one-time step: runs `step` when tenant 0 has no settings row `key`,
  // and writes that marker in the step's own transaction, so the marker
  // stands exactly when the step's writes do. A failure rolls both back and
  // ends the upgrade, as a failed schema statement does: the program does
  // not start on half-upgraded data, and the next start runs the step again.
  auto once = [this](const char* key, const auto& step) -> Status {
    auto done = TRY(scalar("SELECT count(*) FROM settings WHERE tenant_id = 0 AND key = ?", {key}));
    if (done > 0) return {};
    Status st = inTx(*this, [&](Tx& tx) -> Status {
      TRY(step(tx));
      TRY(tx.exec("INSERT OR REPLACE INTO settings(tenant_id, key, value) VALUES (0, ?, '1')", {key}));
      return {};
    });
    if (!st) return st.err().wrap(key);
    return {};
  };
  // Columns added together with the data they carry: both in one
  // transaction, so a failed data statement takes the columns back and the
  // next start, finding them missing, does the whole step again.
  auto addWithData = [this](std::initializer_list<Column> cols, const auto& data) -> Status {
    Status st = inTx(*this, [&](Tx& tx) -> Status {
      for (const Column& c : cols) {
        TRY(tx.exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.decl));
      }
      TRY(data(tx));
      return {};
    });
    if (!st) return st.err().wrap(std::string(cols.begin()->table) + "." + cols.begin()->column);
    return {};
  };

  // 1
  if (Status st = execScript(kSchema); !st) return st;
  // 2
  if (Status st = addColumn({"categories", "parent_id", "INTEGER DEFAULT 0"}, nullptr); !st)
    return st;
  // 3: the condition moves from an attribute to a column of its own.
  if (!hasColumn("goods", "condition")) {
    TRY(addWithData({{"goods", "condition", "TEXT DEFAULT 'used'"}}, [](Tx& tx) -> Status {
      // json_valid guards rows whose attrs are not JSON: without it one such
      // row would make the whole update fail.
      TRY(tx.exec(
          "UPDATE goods SET condition = 'new' WHERE json_valid(attrs) AND "
          "(json_extract(attrs, '$.condition') LIKE 'нов%' OR json_extract(attrs, '$.condition') = 'new')"));
      TRY(tx.exec("UPDATE category_attrs SET deleted = 1 WHERE code = 'condition'"));
      return {};
    }));
  }
  // 4: the shift's payments; whoever sells takes the cash too.
  if (!hasColumn("payments", "shift_id")) {
    TRY(addWithData({{"payments", "shift_id", "INTEGER"},
                     {"payments", "kind", "TEXT DEFAULT 'doc'"},
                     {"payments", "comment", "TEXT DEFAULT ''"}},
                    [](Tx& tx) -> Status {
                      TRY(tx.exec(std::string("UPDATE roles SET perms = perms || ',cash' WHERE ") + kHolds +
                                      " AND NOT " + kHolds,
                                  {"sale", "cash"}));
                      return {};
                    }));
  }
  // 5, 6, 7
  for (const Column& c : {Column{"goods", "service", "INTEGER DEFAULT 0"},
                          Column{"document_lines", "base_price", "INTEGER"},
                          Column{"goods", "markup_group_id", "INTEGER"}}) {
    if (Status st = addColumn(c, nullptr); !st) return st;
  }
  // 8, 9
  if (Status st = addAll(kPersonsStep8); !st) return st;
  if (Status st = addAll(kDocumentsStep9); !st) return st;
  // 10
  if (Status st = execScript(R"SQL(
CREATE TABLE IF NOT EXISTS inventory_unknown (
  id INTEGER PRIMARY KEY,
  doc_id INTEGER NOT NULL,
  code TEXT NOT NULL,
  qty INTEGER NOT NULL DEFAULT 1000,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS inventory_unknown_doc ON inventory_unknown(doc_id);
CREATE TABLE IF NOT EXISTS goods_barcodes (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  goods_id INTEGER NOT NULL,
  code TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS goods_barcodes_code ON goods_barcodes(tenant_id, code);
CREATE INDEX IF NOT EXISTS documents_base ON documents(base_doc_id);
CREATE INDEX IF NOT EXISTS payments_shift ON payments(shift_id);
)SQL");
      !st)
    return st;
  // 11: legacy documents get their legacy number.
  TRY(once("mig_klavor_numbers", [](Tx& tx) -> Status {
    TRY(tx.exec(
        "UPDATE documents SET number = CAST(substr(uuid, 10) AS INTEGER) "
        "WHERE uuid LIKE 'klavor-d-%'"));
    return {};
  }));
  // 12
  if (Status st = addAll(kGoodsStep12); !st) return st;
  // 13: rights that came with later versions.
  TRY(once("mig_perms_083", [](Tx& tx) -> Status {
    for (const Grant& g : kPerms083) {
      TRY(tx.exec(std::string("UPDATE roles SET perms = perms || ',' || ? WHERE ") + kHolds +
                      " AND NOT " + kHolds,
                  {g.right, g.holders, g.right}));
    }
    return {};
  }));
  // 14, 15
  if (Status st = addAll(kUsersStep14); !st) return st;
  if (Status st = addColumn({"roles", "private", "INTEGER DEFAULT 0"}, nullptr); !st) return st;
  // 16: the goods lists read in name order from an index that also holds
  // what their conditions test, so a search never sorts and rarely visits
  // the table; a category's goods are found from another (the tree's counts
  // are kept in category_counts since step 21).
  if (Status st = execScript(R"SQL(
CREATE INDEX IF NOT EXISTS goods_list ON goods(tenant_id, name, id, deleted, category_id, barcode, article);
CREATE INDEX IF NOT EXISTS goods_category ON goods(tenant_id, category_id, deleted);
)SQL");
      !st)
    return st;
  // 17: posting takes a goods item's lots oldest first, and posting and
  // cancelling read a document's lines and delete its payments; without
  // these each of them scans its whole table, so a posting would slow down
  // as the shop's history grows.
  if (Status st = execScript(R"SQL(
CREATE INDEX IF NOT EXISTS lots_goods ON lots(goods_id);
CREATE INDEX IF NOT EXISTS document_lines_doc ON document_lines(doc_id);
CREATE INDEX IF NOT EXISTS payments_doc ON payments(doc_id);
)SQL");
      !st)
    return st;
  // 18: a document's counterparty is loaded with its number of posted
  // documents, and every new document takes the shop's next number; both
  // scanned all documents, so postings of supplies slowed with the history.
  if (Status st = execScript(R"SQL(
CREATE INDEX IF NOT EXISTS documents_person ON documents(person_id, state, dtype);
CREATE INDEX IF NOT EXISTS documents_number ON documents(tenant_id, number);
)SQL");
      !st)
    return st;
  // 19: the reports read the posted documents of a period, and a goods
  // item's lines (its last receipt and sale, whether it has any history);
  // without these a report scans every document, or every line of the
  // shop's history once per goods item.
  if (Status st = execScript(R"SQL(
CREATE INDEX IF NOT EXISTS documents_period ON documents(tenant_id, state, ddate);
CREATE INDEX IF NOT EXISTS document_lines_goods ON document_lines(goods_id);
)SQL");
      !st)
    return st;
  // 20: a deleted draft frees its id for the next document; files once tied
  // to such a draft would show as the new document's own. Deleting a draft
  // now unties them; this unties those left by earlier versions, before any
  // new document can take the id. Read first, so a start with nothing to
  // untie writes nothing (a read-only or locked file still opens).
  {
    constexpr const char* kUntied =
        "attachments.doc_id IS NOT NULL AND "
        "NOT EXISTS (SELECT 1 FROM documents d WHERE d.id = attachments.doc_id)";
    if (TRY(scalar(std::string("SELECT count(*) FROM attachments WHERE ") + kUntied)) > 0) {
      auto r = exec(std::string("UPDATE attachments SET doc_id = NULL WHERE ") + kUntied);
      if (!r) logLine("база: файлы удалённых черновиков", r.error());
    }
  }
  // 21: the table and its triggers are made and filled in one transaction,
  // so they exist together or not at all; a part missing (an interrupted
  // copy, a rebuilt goods table, which drops its triggers) makes them anew.
  {
    auto parts = scalar(
        "SELECT count(*) FROM sqlite_master WHERE name IN ('category_counts', "
        "'category_counts_insert', 'category_counts_delete', 'category_counts_update')");
    if (!parts) return Error::internal(parts.error());
    if (*parts != 4) {
      auto tx = begin();
      if (!tx) return Error::internal(tx.error());
      for (const char* drop :
           {"DROP TABLE IF EXISTS category_counts", "DROP TRIGGER IF EXISTS category_counts_insert",
            "DROP TRIGGER IF EXISTS category_counts_delete",
            "DROP TRIGGER IF EXISTS category_counts_update"}) {
        if (auto r = tx->exec(drop); !r) return Error::internal(r.error());
      }
      for (const char* sql : kCategoryCounts) {
        if (auto r = tx->exec(sql); !r) return Error::internal(r.error());
      }
      if (Status st = tx->commit(); !st) return st;
    }
  }
  // 22: the sales report asks of each counterparty whether it has posted
  // documents of some types; with the type in the index (step 18 made it
  // without) that is one probe, not a walk through all its documents.
  // Read first, so a file already upgraded is never written.
  {
    auto columns = scalar("SELECT count(*) FROM pragma_index_info('documents_person')");
    if (!columns) return Error::internal(columns.error());
    if (*columns != 3) {
      if (Status st = execScript(R"SQL(
DROP INDEX IF EXISTS documents_person;
CREATE INDEX documents_person ON documents(person_id, state, dtype);
)SQL");
          !st)
        return st;
    }
  }
  // 23: the goods search's index, made and filled in one transaction; a
  // part missing or made by other Unicode tables makes it anew.
  {
    auto functions = scalar(
        "SELECT count(*) FROM pragma_function_list WHERE name IN ('fz_words', 'fz_index_version')");
    if (!functions) return Error::internal(functions.error());
    const bool able = *functions == 2;
    auto parts = scalar(kSearchIndexParts);
    if (!parts) return Error::internal(parts.error());
    bool current = false;
    if (able && *parts == 9) {
      current = TRY(scalar("SELECT (SELECT value FROM settings WHERE tenant_id = 0 AND key = 'search_index') "
                           "IS fz_index_version()")) == 1;
    }
    if (!current && (able || *parts > 0)) {
      const auto t0 = std::chrono::steady_clock::now();
      auto tx = begin();
      if (!tx) return Error::internal(tx.error());
      if (able) {
        TRY(rebuildSearchIndex(*tx));
      } else {
        for (const char* drop : kSearchIndexDrop) {
          if (auto r = tx->exec(drop); !r) return Error::internal(r.error());
        }
        // Without the tokenizer the full-text table cannot be opened to be
        // dropped; the next start with it drops it.
        (void)tx->exec("DROP TABLE IF EXISTS goods_fts");
      }
      if (Status st = tx->commit(); !st) return st;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      if (able && ms.count() >= 1000) logLine("база: указатель поиска товаров построен за", ms.count() / 1000, "с");
    }
  }
  // 24: the home page's and the stock page's goods figures, kept by the
  // goods triggers as the tree's counts are (step 21) and made anew the
  // same way, so neither page reads every goods row.
  if (Status st = remadeWhenIncomplete(*this, kGoodsTotalsParts, keptSQL(kGoodsTotals), kGoodsTotalsInexact);
      !st)
    return st;
  // 25: the home page's count of clients and suppliers, kept the same way:
  // a shop that buys from private persons has one for every buy-in.
  if (Status st = remadeWhenIncomplete(*this, kPersonCountsParts, keptSQL(kPersonCounts),
                                       "SELECT 0");
      !st)
    return st;
  // 26: each goods item's last receipt and sale, kept on its row by the
  // documents' triggers, with the goods in stock indexed by the first and
  // the goods below their minimum apart: the report of goods without
  // movement and the report of need read what they show, not the history
  // or every goods item. Columns, triggers and indexes are made and filled
  // in one transaction when any of them is missing.
  {
    const nlohmann::json names(std::vector<std::string>(std::begin(kGoodsMovesParts), std::end(kGoodsMovesParts)));
    const int64_t have = TRY(scalar("SELECT count(*) FROM sqlite_master WHERE name IN (SELECT value FROM json_each(?))",
                                    {names.dump()}));
    std::vector<std::string> missing;
    for (const char* c : {"last_in", "last_sale"}) {
      if (!hasColumn("goods", c)) missing.emplace_back(c);
    }
    if (have != static_cast<int64_t>(std::size(kGoodsMovesParts)) || !missing.empty()) {
      const auto t0 = std::chrono::steady_clock::now();
      Status st = inTx(*this, [&](Tx& tx) -> Status {
        for (const std::string& c : missing) TRY(tx.exec("ALTER TABLE goods ADD COLUMN " + c + " TEXT"));
        for (const char* part : kGoodsMovesParts) {
          const bool index = std::string_view(part) == "goods_stale" || std::string_view(part) == "goods_below_min";
          TRY(tx.exec(std::string(index ? "DROP INDEX IF EXISTS " : "DROP TRIGGER IF EXISTS ") + part));
        }
        for (const char* sql : kGoodsMoves) TRY(tx.exec(sql));
        return {};
      });
      if (!st) return st.err().wrap("goods.last_sale");
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      if (ms.count() >= 1000) logLine("база: последние приходы и продажи товаров собраны за", ms.count() / 1000, "с");
    }
  }
  return {};
}

Status dropSearchTriggers(Execer& tx) {
  for (const char* drop : kSearchIndexDrop) {
    if (std::string_view(drop).find("TRIGGER") == std::string_view::npos) continue;
    TRY(tx.exec(drop));
  }
  return {};
}

Status rebuildSearchIndex(Execer& tx) {
  for (const char* drop : kSearchIndexDrop) TRY(tx.exec(drop));
  TRY(tx.exec("DROP TABLE IF EXISTS goods_fts"));
  for (const char* sql : kSearchIndex) TRY(tx.exec(sql));
  return {};
}

}  // namespace db
