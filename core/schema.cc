// The schema of "point.db" and its upgrade steps. Every step checks first, so
// running it on every start is safe and an interrupted upgrade resumes.
#include "core/schema.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/log.h"
#include "core/result.h"
#include "core/session_token.h"
#include "core/upgrade.h"

namespace db {

namespace {

// The 21 tables of the first version, with the columns that carry no upgrade
// mark, and the barcode index.
constexpr const char* kSchema = R"SQL(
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
// Another table a figure reads (S, a row of it): a change of a watched
// column, or a row that comes or goes, marks inexact the figures of the
// keys whose rows R `rows` relates to S (rare writes: the table's stale
// check must find reals).
struct KeptSource {
  const char* table;
  std::span<const char* const> watched;
  const char* rows;
};
struct KeptFigures {
  const char* table;
  const char* of;  // the table whose rows they count
  std::span<const KeyColumn> key;
  const char* counted;
  std::span<const char* const> watched;  // R's columns a figure or the key reads
  std::span<const Figure> figures;
  std::span<const KeptSource> sources = {};
  // A row of another table the figures read beside R (a LEFT JOIN with R.
  // for R's columns), one at most per R.
  const char* join = nullptr;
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

// The list of shifts' and the home page's figures per shift, as totalsOf
// counts the shift's payments: deposits and withdrawals by their kind, the
// rest by their document's type and settlement (a sale's debt paid in cash
// is no sale), the cash by the payment's type. The opening cash is the
// shift's own and stays out. Each figure reads its payment's document, so
// a document's change of type or settlement, or one that comes or goes,
// once its payments stand (the legacy import's repair), leaves its shifts
// to be counted over their payments until the next start.
#define ZZ_PAY_KIND "coalesce(R.kind, 'doc')"
#define ZZ_PAY_DOC(column) "coalesce(D." column ", '')"
#define ZZ_NO_CASH_OP ZZ_PAY_KIND " NOT IN ('cash_in', 'cash_out')"
#define ZZ_SOLD ZZ_NO_CASH_OP " AND " ZZ_PAY_DOC("dtype") " = 'sale'"
constexpr Figure kShiftFigures[] = {
    {"sales", ZZ_SOLD " AND NOT (" ZZ_PAY_DOC("settlement") " = 'debt' AND coalesce(R.ptype, '') = 'in_cash')",
     "R.sum", true},
    {"sale_cash", ZZ_SOLD " AND " ZZ_PAY_DOC("settlement") " <> 'debt' AND coalesce(R.ptype, '') = 'in_cash'",
     "R.sum", true},
    {"sale_card", ZZ_SOLD " AND coalesce(R.ptype, '') = 'in_card'", "R.sum", true},
    {"purch_cash", ZZ_NO_CASH_OP " AND " ZZ_PAY_DOC("dtype") " IN ('purchase', 'supply')", "-R.sum", true},
    {"cash_in", ZZ_PAY_KIND " = 'cash_in'", "R.sum", true},
    {"cash_out", ZZ_PAY_KIND " = 'cash_out'", "-R.sum", true},
    {"cash", "coalesce(R.ptype, '') IN ('in_cash', 'out_cash')", "R.sum", true},
};
#undef ZZ_SOLD
#undef ZZ_NO_CASH_OP
#undef ZZ_PAY_DOC
#undef ZZ_PAY_KIND
constexpr const char* const kPaymentsWatched[] = {"shift_id", "doc_id", "kind", "ptype", "sum"};
constexpr const char* const kDocumentsWatched[] = {"id", "dtype", "settlement"};
constexpr KeptSource kShiftSources[] = {{"documents", kDocumentsWatched, "R.doc_id = S.id"}};
constexpr KeyColumn kShiftKey[] = {{"shift_id", "INTEGER NOT NULL", "R.shift_id"}};
constexpr KeptFigures kShiftTotals = {"shift_totals",   "payments",    kShiftKey,    "R.shift_id IS NOT NULL",
                                      kPaymentsWatched, kShiftFigures, kShiftSources,
                                      "LEFT JOIN documents D ON D.id = R.doc_id"};
constexpr const char* const kShiftTotalsParts[] = {
    "shift_totals",           "shift_totals_insert",           "shift_totals_delete",
    "shift_totals_update",    "shift_totals_documents_insert", "shift_totals_documents_delete",
    "shift_totals_documents_update"};
// The counterparties' search: the words of every counterparty's name (its
// short and full name as the list's search scores them, folded as the score
// folds them), and every word once with how many counterparties hold it, so
// that a search looks the words of what was typed up instead of scoring
// every name. Kept by the counterparties' triggers; made anew when a part is
// missing or the words were folded by other Unicode tables.
#define ZZ_PERSON_WORDS(row) \
  "json_each(fz_words(" row ".short_name || ' ' || coalesce(" row ".full_name, '')))"
#define ZZ_WORDS_IN(row) \
  "INSERT INTO person_words(word, person_id) SELECT value, " row ".id FROM " ZZ_PERSON_WORDS(row) "; " \
  "INSERT INTO person_vocabulary(word, n) SELECT value, 1 FROM " ZZ_PERSON_WORDS(row) \
  " WHERE 1 ON CONFLICT(word) DO UPDATE SET n = n + 1; "
#define ZZ_WORDS_OUT(row) \
  "DELETE FROM person_words WHERE person_id = " row ".id AND word IN (SELECT value FROM " \
  ZZ_PERSON_WORDS(row) "); UPDATE person_vocabulary SET n = n - 1 WHERE word IN (SELECT value FROM " \
  ZZ_PERSON_WORDS(row) "); "
const char* const kPersonWords[] = {
    "DROP TABLE IF EXISTS person_vocabulary",
    "CREATE TABLE person_words (word TEXT NOT NULL, person_id INTEGER NOT NULL, PRIMARY KEY (word, person_id)) "
    "WITHOUT ROWID",
    "CREATE TABLE person_vocabulary (word TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TRIGGER person_words_insert AFTER INSERT ON persons BEGIN " ZZ_WORDS_IN("NEW") "END",
    "CREATE TRIGGER person_words_delete AFTER DELETE ON persons BEGIN " ZZ_WORDS_OUT("OLD") "END",
    "CREATE TRIGGER person_words_update AFTER UPDATE OF id, short_name, full_name ON persons "
    "WHEN OLD.id IS NOT NEW.id OR OLD.short_name IS NOT NEW.short_name OR OLD.full_name IS NOT NEW.full_name "
    "BEGIN " ZZ_WORDS_OUT("OLD") ZZ_WORDS_IN("NEW") "END",
    "INSERT INTO person_words(word, person_id) SELECT w.value, p.id FROM persons p, " ZZ_PERSON_WORDS("p") " w",
    "INSERT INTO person_vocabulary(word, n) SELECT word, count(*) FROM person_words GROUP BY word",
    "INSERT OR REPLACE INTO settings(tenant_id, key, value) VALUES (0, 'person_index', fz_index_version())",
};
#undef ZZ_WORDS_OUT
#undef ZZ_WORDS_IN
#undef ZZ_PERSON_WORDS
constexpr const char* const kPersonWordsParts[] = {"person_words", "person_vocabulary", "person_words_insert",
                                                   "person_words_delete", "person_words_update"};
constexpr const char* kPersonWordsStale =
    "SELECT (SELECT value FROM settings WHERE tenant_id = 0 AND key = 'person_index') IS NOT fz_index_version()";

// A figure that is no integer (a sum past the int64 range, a stored amount
// that is no whole number) is counted over the payments by the pages.
constexpr const char* kShiftTotalsInexact =
    "SELECT count(*) FROM shift_totals WHERE typeof(sales) <> 'integer' OR typeof(sale_cash) <> 'integer' "
    "OR typeof(sale_card) <> 'integer' OR typeof(purch_cash) <> 'integer' OR typeof(cash_in) <> 'integer' "
    "OR typeof(cash_out) <> 'integer' OR typeof(cash) <> 'integer'";

// `text` with R (or another one-letter name) read as `row` (NEW, OLD or
// the table itself).
std::string ofRow(std::string_view text, std::string_view row, char name = 'R') {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool alone = i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_');
    if (alone && text[i] == name && i + 1 < text.size() && text[i + 1] == '.') {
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
  std::string columns, names, newValues, oldTaken, rowValues, added, subtracted, sums;
  for (const Figure& f : k.figures) {
    const std::string c = f.column;
    const char* sep = names.empty() ? "" : ", ";
    columns += ", " + c + (f.sum ? " NOT NULL DEFAULT 0" : " INTEGER NOT NULL DEFAULT 0");
    names += ", " + c;
    newValues += ", " + figureOf(f, "NEW");
    oldTaken += ", -(" + figureOf(f, "OLD") + ")";
    rowValues += ", " + figureOf(f, of);
    added += sep + c + " = " + c + " + excluded." + c;
    subtracted += sep + c + " = " + c + " - " + figureOf(f, "OLD");
    // total(), which never fails, read back as an integer where it is one
    // (below 2^53, where a double is exact); a sum past that stays real, as
    // the triggers' additions turn real.
    const std::string total = "total(" + figureOf(f, of) + ")";
    sums += ", CASE WHEN abs(" + total + ") < 9007199254740992 AND " + total + " = CAST(" + total +
            " AS INTEGER) THEN CAST(" + total + " AS INTEGER) ELSE " + total + " END";
  }
  std::string key, keyColumns, keyOfNew, keyOfOld, keyOfRows, keyMatch;
  for (const KeyColumn& c : k.key) {
    const char* sep = key.empty() ? "" : ", ";
    key += sep + std::string(c.column);
    keyColumns += std::string(c.column) + " " + c.decl + ", ";
    keyOfNew += sep + ofRow(c.value, "NEW");
    keyOfOld += sep + ofRow(c.value, "OLD");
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
  // The joined row of R, from the one row of "(SELECT 1)" in a trigger.
  auto joined = [&](std::string_view row) {
    if (!k.join) return std::string();
    return (row == of ? " " : " FROM (SELECT 1) ") + ofRow(k.join, row);
  };
  // The WHERE keeps the upsert's ON from reading as a join's.
  auto upsert = [&](const std::string& select) {
    return "INSERT INTO " + table + "(" + key + names + ") " + select + " ON CONFLICT (" + key + ") DO UPDATE SET " +
           added + ";";
  };
  const std::string addNew = upsert("SELECT " + keyOfNew + newValues + joined("NEW") + " WHERE " + counted);
  // With a joined row the old figures are taken back as the new are added.
  const std::string takeOld =
      k.join ? upsert("SELECT " + keyOfOld + oldTaken + joined("OLD") + " WHERE " + wasCounted)
             : "UPDATE " + table + " SET " + subtracted + " WHERE " + wasCounted + " AND " + keyMatch + ";";
  std::vector<std::string> sql = {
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
      "INSERT INTO " + table + "(" + key + names + ") SELECT " + keyOfRows + sums + " FROM " + of + joined(of) +
          " WHERE " + ofRow(k.counted, of) + " GROUP BY " + keyOfRows,
  };
  for (const KeptSource& src : k.sources) {
    // The figures of the keys whose rows relate to S (NEW or OLD) are marked
    // inexact (the first turned real, its value kept): the readers count
    // them over the rows, and the next start makes them anew (the kept
    // table's stale check finds them).
    auto related = [&](std::string_view row) { return ofRow(ofRow(src.rows, of), row, 'S'); };
    const std::string first = k.figures.front().column;
    auto mark = [&](const std::string& rows) {
      return "UPDATE " + table + " SET " + first + " = CAST(" + first + " AS REAL) WHERE (" + key + ") IN (SELECT " +
             keyOfRows + " FROM " + of + " WHERE " + rows + ");";
    };
    std::string srcWatched, srcChanged;
    for (const char* c : src.watched) {
      srcWatched += std::string(srcWatched.empty() ? "" : ", ") + c;
      srcChanged += std::string(srcChanged.empty() ? "" : " OR ") + "OLD." + c + " IS NOT NEW." + c;
    }
    const std::string prefix = "CREATE TRIGGER " + table + "_" + src.table;
    sql.push_back(prefix + "_insert AFTER INSERT ON " + src.table + " BEGIN " + mark(related("NEW")) + " END");
    sql.push_back(prefix + "_delete AFTER DELETE ON " + src.table + " BEGIN " + mark(related("OLD")) + " END");
    sql.push_back(prefix + "_update AFTER UPDATE OF " + srcWatched + " ON " + src.table + " WHEN " + srcChanged +
                  " BEGIN " + mark("(" + related("OLD") + " OR " + related("NEW") + ")") + " END");
  }
  return sql;
}

// The kept table's parts (the table first) are dropped and made anew in one
// transaction, so they exist together or not at all.
Status remadeWhenIncomplete(DB& db, const KeptTable& kept) {
  const nlohmann::json names(std::vector<std::string>(kept.parts.begin(), kept.parts.end()));
  auto have = db.scalar(
      "SELECT count(*) FROM sqlite_master WHERE name IN (SELECT value FROM json_each(?))",
      {names.dump()});
  if (!have) return Error::internal(have.error());
  if (*have == static_cast<int64_t>(kept.parts.size())) {
    if (!kept.stale) return {};
    auto mend = db.scalar(kept.stale);
    if (!mend) return Error::internal(mend.error());
    if (*mend == 0) return {};
  }
  auto tx = db.begin();
  if (!tx) return Error::internal(tx.error());
  for (size_t i = 0; i < kept.parts.size(); ++i) {
    const std::string drop =
        std::string(i == 0 ? "DROP TABLE IF EXISTS " : "DROP TRIGGER IF EXISTS ") + kept.parts[i];
    if (auto r = tx->exec(drop); !r) return Error::internal(r.error());
  }
  for (const std::string& sql : kept.make()) {
    if (auto r = tx->exec(sql); !r) return Error::internal(r.error());
  }
  return tx->commit();
}

// ---- what the steps use, in the order of the table below ----

constexpr Column kCategoriesParent[] = {{"categories", "parent_id", "INTEGER DEFAULT 0"}};

// The condition moves from an attribute to a column of its own.
constexpr Column kGoodsCondition[] = {{"goods", "condition", "TEXT DEFAULT 'used'"}};
Status conditionFromAttrs(Tx& tx) {
  // json_valid guards rows whose attrs are not JSON: without it one such
  // row would make the whole update fail.
  TRY(tx.exec(
      "UPDATE goods SET condition = 'new' WHERE json_valid(attrs) AND "
      "(json_extract(attrs, '$.condition') LIKE 'нов%' OR json_extract(attrs, '$.condition') = 'new')"));
  TRY(tx.exec("UPDATE category_attrs SET deleted = 1 WHERE code = 'condition'"));
  return {};
}

// The shift's payments; whoever sells takes the cash too.
constexpr Column kShiftPayments[] = {
    {"payments", "shift_id", "INTEGER"},
    {"payments", "kind", "TEXT DEFAULT 'doc'"},
    {"payments", "comment", "TEXT DEFAULT ''"},
};
constexpr Grant kCashWithSale[] = {{"cash", "sale"}};

constexpr Column kGoodsService[] = {{"goods", "service", "INTEGER DEFAULT 0"}};
constexpr Column kLinesBasePrice[] = {{"document_lines", "base_price", "INTEGER"}};
constexpr Column kGoodsMarkupGroup[] = {{"goods", "markup_group_id", "INTEGER"}};
constexpr Column kPersonsRequisites[] = {
    {"persons", "boss_face", "TEXT DEFAULT ''"},
    {"persons", "boss_basis", "TEXT DEFAULT ''"},
    {"persons", "okpo", "TEXT DEFAULT ''"},
};
constexpr Column kDocumentsBaseAndCount[] = {
    {"documents", "base_doc_id", "INTEGER"},
    {"documents", "scope_cat", "INTEGER DEFAULT 0"},
    {"document_lines", "book_qty", "INTEGER"},
    {"documents", "fiscal", "TEXT DEFAULT ''"},
};
constexpr const char* kInventoryAndBarcodes = R"SQL(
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
)SQL";

// Legacy documents get their legacy number.
Status klavorNumbers(Tx& tx) {
  TRY(tx.exec(
      "UPDATE documents SET number = CAST(substr(uuid, 10) AS INTEGER) "
      "WHERE uuid LIKE 'klavor-d-%'"));
  return {};
}

constexpr Column kGoodsKit[] = {
    {"goods", "kit", "TEXT DEFAULT ''"},
    {"goods", "kit_doc", "INTEGER DEFAULT 0"},
};

// Rights that came with later versions.
constexpr Grant kPerms083[] = {
    {"pack", "writeoff"},          {"sample", "writeoff"},    {"edit_date", "cancel_posted"},
    {"others_docs", "users"},      {"pay_card", "sale"},      {"pay_transfer", "sale"},
    {"pay_credit", "sale"},        {"pay_debt", "sale"},      {"neg_discount", "settings"},
    {"show_deleted", "journal"},
};

constexpr Column kUsersNames[] = {
    {"users", "lastname", "TEXT DEFAULT ''"},
    {"users", "firstname", "TEXT DEFAULT ''"},
    {"users", "patronymic", "TEXT DEFAULT ''"},
    {"users", "comment", "TEXT DEFAULT ''"},
    {"users", "phone", "TEXT DEFAULT ''"},
};
constexpr Column kRolesPrivate[] = {{"roles", "private", "INTEGER DEFAULT 0"}};

// The goods lists read in name order from an index that also holds what
// their conditions test, so a search never sorts and rarely visits the
// table; a category's goods are found from another (the tree's counts are
// kept in category_counts).
constexpr const char* kGoodsListIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS goods_list ON goods(tenant_id, name, id, deleted, category_id, barcode, article);
CREATE INDEX IF NOT EXISTS goods_category ON goods(tenant_id, category_id, deleted);
)SQL";

// Posting takes a goods item's lots oldest first, and posting and
// cancelling read a document's lines and delete its payments; without
// these each of them scans its whole table, so a posting would slow down
// as the shop's history grows.
constexpr const char* kPostingIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS lots_goods ON lots(goods_id);
CREATE INDEX IF NOT EXISTS document_lines_doc ON document_lines(doc_id);
CREATE INDEX IF NOT EXISTS payments_doc ON payments(doc_id);
)SQL";

// A document's counterparty is loaded with its number of posted documents,
// and every new document takes the shop's next number; both scanned all
// documents, so postings of supplies slowed with the history.
constexpr const char* kCounterpartyAndNumberIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS documents_person ON documents(person_id, state, dtype);
CREATE INDEX IF NOT EXISTS documents_number ON documents(tenant_id, number);
)SQL";

// The reports read the posted documents of a period, and a goods item's
// lines (its last receipt and sale, whether it has any history); without
// these a report scans every document, or every line of the shop's history
// once per goods item.
constexpr const char* kReportIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS documents_period ON documents(tenant_id, state, ddate);
CREATE INDEX IF NOT EXISTS document_lines_goods ON document_lines(goods_id);
)SQL";

// A deleted draft frees its id for the next document; files once tied to
// such a draft would show as the new document's own. Deleting a draft now
// unties them; this unties those left by earlier versions, before any new
// document can take the id. Read first, so a start with nothing to untie
// writes nothing (a read-only or locked file still opens).
Status untieDeletedDraftsFiles(DB& db) {
  constexpr const char* kUntied =
      "attachments.doc_id IS NOT NULL AND "
      "NOT EXISTS (SELECT 1 FROM documents d WHERE d.id = attachments.doc_id)";
  if (TRY(db.scalar(std::string("SELECT count(*) FROM attachments WHERE ") + kUntied)) > 0) {
    auto r = db.exec(std::string("UPDATE attachments SET doc_id = NULL WHERE ") + kUntied);
    if (!r) logLine("база: файлы удалённых черновиков", r.error());
  }
  return {};
}

// A part missing (an interrupted copy, a rebuilt goods table, which drops
// its triggers) makes the group tree's counts anew.
constexpr const char* const kCategoryCountsParts[] = {"category_counts", "category_counts_insert",
                                                      "category_counts_delete", "category_counts_update"};
std::vector<std::string> categoryCountsSQL() { return {std::begin(kCategoryCounts), std::end(kCategoryCounts)}; }

// The sales report asks of each counterparty whether it has posted
// documents of some types; with the type in the index (the index was once
// made without) that is one probe, not a walk through all its documents.
// Read first, so a file already upgraded is never written.
Status counterpartyIndexWithType(DB& db) {
  auto columns = db.scalar("SELECT count(*) FROM pragma_index_info('documents_person')");
  if (!columns) return Error::internal(columns.error());
  if (*columns == 3) return {};
  return db.execScript(R"SQL(
DROP INDEX IF EXISTS documents_person;
CREATE INDEX documents_person ON documents(person_id, state, dtype);
)SQL");
}

// Whether the handle's connections have the search's functions, which the
// triggers of the search indexes call.
Result<bool> searchFunctions(DB& db) {
  auto n = db.scalar("SELECT count(*) FROM pragma_function_list WHERE name IN ('fz_words', 'fz_index_version')");
  if (!n) return Error::internal(n.error());
  return *n == 2;
}

// The goods search's index, made and filled in one transaction; a part
// missing or made by other Unicode tables makes it anew.
Status searchIndex(DB& db) {
  const bool able = TRY(searchFunctions(db));
  auto parts = db.scalar(kSearchIndexParts);
  if (!parts) return Error::internal(parts.error());
  bool current = false;
  if (able && *parts == 9) {
    current = TRY(db.scalar("SELECT (SELECT value FROM settings WHERE tenant_id = 0 AND key = 'search_index') "
                            "IS fz_index_version()")) == 1;
  }
  if (current || !(able || *parts > 0)) return {};
  const auto t0 = std::chrono::steady_clock::now();
  auto tx = db.begin();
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
  return {};
}

// The home page's and the stock page's goods figures, kept by the goods
// triggers as the tree's counts are and made anew the same way, so neither
// page reads every goods row.
std::vector<std::string> goodsTotalsSQL() { return keptSQL(kGoodsTotals); }

// The home page's count of clients and suppliers, kept the same way: a shop
// that buys from private persons has one for every buy-in.
std::vector<std::string> personCountsSQL() { return keptSQL(kPersonCounts); }

// An inventory line keeps the booked quantity of the moment it was counted,
// so what is sold or supplied before the posting is not undone by it. Lines
// counted before stay empty and take the booked quantity of the posting, as
// they did.
constexpr Column kLinesBookAtCount[] = {{"document_lines", "book_at_count", "INTEGER"}};

// The fiscal register is called at most once per operation: each call is
// written down before it goes out and finished with its operation
// (documents/register_calls.h).
constexpr const char* kRegisterCalls = R"SQL(
CREATE TABLE IF NOT EXISTS register_calls (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  what TEXT NOT NULL,
  ref INTEGER NOT NULL DEFAULT 0,
  request TEXT NOT NULL,
  uuids TEXT NOT NULL,
  sum INTEGER NOT NULL DEFAULT 0,
  comment TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'out',
  answer TEXT NOT NULL DEFAULT '',
  user_id INTEGER NOT NULL DEFAULT 0,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS register_calls_open ON register_calls(tenant_id, what, ref)
  WHERE state IN ('out', 'printed');
)SQL";
// A deposit or withdrawal booked by another operation is found by its own
// repeat (documents/register_calls.h).
constexpr const char* kRegisterCallsBooked = R"SQL(
CREATE INDEX IF NOT EXISTS register_calls_booked ON register_calls(tenant_id, what, ref, sum)
  WHERE state = 'booked';
)SQL";
// A posting keeps on each line what it moved, which its cancel gives back
// (NULL on lines posted before).
constexpr Column kLinesMoved[] = {{"document_lines", "moved", "INTEGER"}};

// A session belongs to the user row it was made for. SQLite gives a new row
// the id of the highest one deleted, so a user made after another was
// deleted (in the console, by the legacy import's users) would take over
// the sessions left under that id. Every user row gets a random identity
// and a session records the one of its user; the sessions left by deleted
// users, or made before their user's row, belong to no one.
constexpr Column kSessionOwners[] = {{"sessions", "user_uuid", "TEXT"}, {"users", "uuid", "TEXT DEFAULT ''"}};
Status sessionOwners(Tx& tx) {
  TRY(tx.exec("UPDATE users SET uuid = lower(hex(randomblob(16)))"));
  TRY(tx.exec(
      "DELETE FROM sessions WHERE user_id > 0 AND NOT EXISTS (SELECT 1 FROM users u "
      "WHERE u.id = sessions.user_id AND u.created_at <= sessions.created_at)"));
  TRY(tx.exec("UPDATE sessions SET user_uuid = (SELECT uuid FROM users WHERE id = user_id) WHERE user_id > 0"));
  return {};
}
// Whoever writes the rows (the pages, the import, the tool's console,
// another process): a new user gets its identity, a new session its
// user's, and a deleted user's sessions go with it.
constexpr const char* kSessionOwnerTriggers = R"SQL(
CREATE TRIGGER IF NOT EXISTS users_uuid AFTER INSERT ON users WHEN COALESCE(NEW.uuid, '') = '' BEGIN
  UPDATE users SET uuid = lower(hex(randomblob(16))) WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS users_sessions AFTER DELETE ON users WHEN OLD.id > 0 BEGIN
  DELETE FROM sessions WHERE user_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS sessions_user AFTER INSERT ON sessions
WHEN NEW.user_id > 0 AND NEW.user_uuid IS NULL BEGIN
  UPDATE sessions SET user_uuid = (SELECT uuid FROM users WHERE id = NEW.user_id) WHERE token = NEW.token;
END;
)SQL";

// When a session of the administration tool was last used; it ends after a
// while without use (admin/admintool.h).
constexpr Column kSessionsSeenAt[] = {{"sessions", "seen_at", "TEXT"}};

// The figures of each shift, kept by the payments' and the documents'
// triggers, so the list of shifts and the home page read a row per shift
// instead of every payment of it.
std::vector<std::string> shiftTotalsSQL() { return keptSQL(kShiftTotals); }

// The counterparties' search words; a handle without the search's
// functions, which the triggers call, drops them.
std::vector<std::string> personWordsSQL() { return {std::begin(kPersonWords), std::end(kPersonWords)}; }
constexpr KeptTable kPersonWordsTable = {kPersonWordsParts, personWordsSQL, kPersonWordsStale};
Status personWords(DB& db) {
  if (TRY(searchFunctions(db))) return remadeWhenIncomplete(db, kPersonWordsTable);
  // Read first, so that such a handle writes nothing once they are gone.
  const nlohmann::json names(std::vector<std::string>(std::begin(kPersonWordsParts), std::end(kPersonWordsParts)));
  if (TRY(db.scalar("SELECT count(*) FROM sqlite_master WHERE name IN (SELECT value FROM json_each(?))",
                    {names.dump()})) == 0)
    return {};
  return db.execScript(R"SQL(
DROP TRIGGER IF EXISTS person_words_insert;
DROP TRIGGER IF EXISTS person_words_delete;
DROP TRIGGER IF EXISTS person_words_update;
DROP TABLE IF EXISTS person_words;
DROP TABLE IF EXISTS person_vocabulary;
)SQL");
}

// The lists of counterparties by name and of a goods group's goods by name,
// so that a list reads the rows it shows, not every row of the shop. The
// shop's own organisation, which every signed-in request reads, gets an
// index of its own: with the list's, the planner would read every
// counterparty for it.
constexpr const char* kListIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS persons_list ON persons(tenant_id, short_name, deleted, ptype, kind);
CREATE INDEX IF NOT EXISTS persons_self ON persons(tenant_id, id) WHERE ptype = 'self' AND deleted = 0;
CREATE INDEX IF NOT EXISTS persons_odd_phone ON persons(tenant_id) WHERE phone GLOB '*[^0-9 ()+-]*';
CREATE INDEX IF NOT EXISTS persons_odd_passport ON persons(tenant_id) WHERE passport_number GLOB '*[^0-9 ]*';
CREATE INDEX IF NOT EXISTS goods_category_list ON goods(tenant_id, category_id, name, id, deleted);
)SQL";

// The documents with a comment, whose words the journal's search text may
// match: with the counterparties' search words they bound what it reads.
Status commentedDocuments(DB& db) {
  if (!db.hasColumn("documents", "comment")) return {};  // a file of no release: nothing to search
  return db.execScript("CREATE INDEX IF NOT EXISTS documents_commented ON documents(tenant_id) WHERE comment <> ''");
}

// The goods' last receipt and sale (kGoodsMoves): columns, triggers and
// indexes made and filled in one transaction when any of them is missing.
Status goodsMoves(DB& db) {
  const nlohmann::json names(std::vector<std::string>(std::begin(kGoodsMovesParts), std::end(kGoodsMovesParts)));
  const int64_t have = TRY(
      db.scalar("SELECT count(*) FROM sqlite_master WHERE name IN (SELECT value FROM json_each(?))", {names.dump()}));
  std::vector<std::string> missing;
  for (const char* c : {"last_in", "last_sale"}) {
    if (!db.hasColumn("goods", c)) missing.emplace_back(c);
  }
  if (have == static_cast<int64_t>(std::size(kGoodsMovesParts)) && missing.empty()) return {};
  const auto t0 = std::chrono::steady_clock::now();
  TRY(inTx(db, [&](Tx& tx) -> Status {
    for (const std::string& c : missing) TRY(tx.exec("ALTER TABLE goods ADD COLUMN " + c + " TEXT"));
    for (const char* part : kGoodsMovesParts) {
      const bool index = std::string_view(part) == "goods_stale" || std::string_view(part) == "goods_below_min";
      TRY(tx.exec(std::string(index ? "DROP INDEX IF EXISTS " : "DROP TRIGGER IF EXISTS ") + part));
    }
    for (const char* sql : kGoodsMoves) TRY(tx.exec(sql));
    return {};
  }));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  if (ms.count() >= 1000) logLine("база: последние приходы и продажи товаров собраны за", ms.count() / 1000, "с");
  return {};
}

// A session keeps only the SHA-256 of its token, so a token read from the
// file or a copy of it signs no one in, and how long it lasts (0: until
// unused for a while). The tokens stored as they were sent become their
// digests, which the browsers' cookies still match; a session of the main
// program made before has no lifetime written down, and gets the longest
// any cookie was given, from its sign-in.
constexpr Column kSessionsLifetime[] = {{"sessions", "lifetime", "INTEGER NOT NULL DEFAULT 0"}};
Status sessionDigests(Tx& tx) {
  const Rows rows = TRY(tx.query("SELECT rowid, token FROM sessions"));
  for (const Row& r : rows) {
    const std::string digest = sessionDigest(r.s(1));
    if (digest.empty()) return Error::internal("нет SHA-256");
    TRY(tx.exec("UPDATE sessions SET token = ? WHERE rowid = ?", {digest, r.i(0)}));
  }
  TRY(tx.exec("UPDATE sessions SET lifetime = ? WHERE user_id > 0",
              {static_cast<int64_t>(kPhoneSessionLifetime.count())}));
  return {};
}

// The upgrade steps, in the order every start runs them. A new step is a row
// appended at the end. A step that has shipped is never edited, its lists
// of columns and rights included: a database that ran it never runs it
// again (its marker stands, its first column is there), so a row added to
// it would reach new databases only. What a shipped step did is changed by
// a new step after it. The names are in the error that stops a start, and
// a `once` step's name is its marker in the files already upgraded: both
// stay as they are.
constexpr UpgradeStep kSteps[] = {
    {.name = "schema", .sql = kSchema},
    {.name = "categories.parent_id", .columns = kCategoriesParent},
    {.name = "goods.condition", .columns = kGoodsCondition, .data = conditionFromAttrs},
    {.name = "payments.shift_id", .columns = kShiftPayments, .grants = kCashWithSale},
    {.name = "goods.service", .columns = kGoodsService},
    {.name = "document_lines.base_price", .columns = kLinesBasePrice},
    {.name = "goods.markup_group_id", .columns = kGoodsMarkupGroup},
    {.name = "persons.boss_face", .columns = kPersonsRequisites},
    {.name = "documents.base_doc_id", .columns = kDocumentsBaseAndCount},
    {.name = "inventory_unknown", .sql = kInventoryAndBarcodes},
    {.name = "mig_klavor_numbers", .once = true, .data = klavorNumbers},
    {.name = "goods.kit", .columns = kGoodsKit},
    {.name = "mig_perms_083", .once = true, .grants = kPerms083},
    {.name = "users.lastname", .columns = kUsersNames},
    {.name = "roles.private", .columns = kRolesPrivate},
    {.name = "goods_list", .sql = kGoodsListIndexes},
    {.name = "lots_goods", .sql = kPostingIndexes},
    {.name = "documents_number", .sql = kCounterpartyAndNumberIndexes},
    {.name = "documents_period", .sql = kReportIndexes},
    {.name = "attachments.doc_id", .run = untieDeletedDraftsFiles},
    {.name = "category_counts", .kept = {kCategoryCountsParts, categoryCountsSQL}},
    {.name = "documents_person", .run = counterpartyIndexWithType},
    {.name = "search_index", .run = searchIndex},
    {.name = "goods_totals", .kept = {kGoodsTotalsParts, goodsTotalsSQL, kGoodsTotalsInexact}},
    {.name = "person_counts", .kept = {kPersonCountsParts, personCountsSQL}},
    {.name = "document_lines.book_at_count", .columns = kLinesBookAtCount},
    {.name = "register_calls", .sql = kRegisterCalls},
    {.name = "document_lines.moved", .columns = kLinesMoved},
    {.name = "sessions.user_uuid", .columns = kSessionOwners, .data = sessionOwners},
    {.name = "users_uuid", .sql = kSessionOwnerTriggers},
    {.name = "sessions.seen_at", .columns = kSessionsSeenAt},
    {.name = "shift_totals", .kept = {kShiftTotalsParts, shiftTotalsSQL, kShiftTotalsInexact}},
    {.name = "person_words", .run = personWords},
    {.name = "persons_list", .sql = kListIndexes},
    {.name = "goods.last_sale", .run = goodsMoves},
    {.name = "documents_commented", .run = commentedDocuments},
    {.name = "register_calls_booked", .sql = kRegisterCallsBooked},
    {.name = "sessions.lifetime", .columns = kSessionsLifetime, .data = sessionDigests},
};

// Each step knows in one way whether it has run, and writes only when it
// has a transaction to write in.
constexpr bool oneWayEach(std::span<const UpgradeStep> steps) {
  for (const UpgradeStep& s : steps) {
    const int ways = int{s.once} + int{!s.columns.empty()} + int{s.sql != nullptr} + int{!s.kept.parts.empty()} +
                     int{s.run != nullptr};
    const bool writes = s.data != nullptr || !s.grants.empty();
    if (ways != 1 || (s.once && !writes) || (writes && !s.once && s.columns.empty())) return false;
    if (!s.kept.parts.empty() && !s.kept.make) return false;
  }
  return true;
}
static_assert(oneWayEach(kSteps), "an upgrade step needs exactly one way to know it has run");

// Two steps of one name would share a marker: the second would never run on
// a file that ran the first.
constexpr bool namesDiffer(std::span<const UpgradeStep> steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (std::string_view(steps[i].name) == steps[j].name) return false;
    }
  }
  return true;
}
static_assert(namesDiffer(kSteps), "two upgrade steps have one name");

std::string addColumnSQL(const Column& c) {
  return std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.decl;
}

// A right appended to the roles that hold the older one and lack it, by
// exact membership in the comma-joined list.
constexpr const char* kGrant =
    "UPDATE roles SET perms = perms || ',' || ? WHERE instr(',' || perms || ',', ',' || ? || ',') > 0 "
    "AND NOT instr(',' || perms || ',', ',' || ? || ',') > 0";

// What a step writes inside its transaction: its data, then its grants.
Status stepWrites(Tx& tx, const UpgradeStep& s) {
  if (s.data) TRY(s.data(tx));
  for (const Grant& g : s.grants) {
    TRY(tx.exec(kGrant, {g.right, g.holders, g.right}));
  }
  return {};
}

Status runStepOnly(DB& db, const UpgradeStep& s) {
  if (s.once) {
    // A failure rolls the writes and the marker back together: the program
    // does not start on half-upgraded data, and the next start runs the
    // step again.
    auto done = TRY(db.scalar("SELECT count(*) FROM settings WHERE tenant_id = 0 AND key = ?", {s.name}));
    if (done > 0) return {};
    return inTx(db, [&](Tx& tx) -> Status {
      TRY(stepWrites(tx, s));
      TRY(tx.exec("INSERT OR REPLACE INTO settings(tenant_id, key, value) VALUES (0, ?, '1')", {s.name}));
      return {};
    });
  }
  if (!s.columns.empty() && !s.data && s.grants.empty()) {
    for (const Column& c : s.columns) {
      if (!db.hasColumn(c.table, c.column)) TRY(db.exec(addColumnSQL(c)));
    }
    return {};
  }
  if (!s.columns.empty()) {
    // Columns with the data they carry: a failed data statement takes the
    // columns back, and the next start, finding them missing, does the
    // whole step again.
    if (db.hasColumn(s.columns.front().table, s.columns.front().column)) return {};
    return inTx(db, [&](Tx& tx) -> Status {
      for (const Column& c : s.columns) TRY(tx.exec(addColumnSQL(c)));
      return stepWrites(tx, s);
    });
  }
  if (s.sql) return db.execScript(s.sql);
  if (!s.kept.parts.empty()) return remadeWhenIncomplete(db, s.kept);
  return s.run(db);
}

// Each index of the schema as "name:rootpage": an index made again under
// its old name is another.
Result<std::string> indexesNow(DB& db) {
  std::vector<std::string> names;
  TRY(db.each("SELECT name || ':' || rootpage FROM sqlite_master WHERE type = 'index'", {},
              [&](const Row& r) {
                names.push_back(r.s(0));
                return true;
              }));
  return nlohmann::json(names).dump();
}

// A step that made an index on a table the planner has statistics of
// analyses that table: else the new index, unmeasured beside measured
// ones, looks to the planner like a few rows a key and wins plans it
// should lose, until the table's size changes tenfold.
Status runStep(DB& db, const UpgradeStep& s) {
  const std::string before = TRY(indexesNow(db));
  TRY(runStepOnly(db, s));
  if (TRY(db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'")) == 0) return {};
  std::vector<std::string> tables;
  TRY(db.each("SELECT DISTINCT tbl_name FROM sqlite_master WHERE type = 'index' "
              "AND name || ':' || rootpage NOT IN (SELECT value FROM json_each(?)) "
              "AND tbl_name IN (SELECT tbl FROM sqlite_stat1) ORDER BY tbl_name",
              {before}, [&](const Row& r) {
                tables.push_back(r.s(0));
                return true;
              }));
  for (const std::string& t : tables) TRY(db.analyze(t));
  return {};
}

}  // namespace

std::span<const UpgradeStep> upgradeSteps() { return kSteps; }

Status DB::migrate() {
  UpgradeProgress progress;
  return migrate(progress);
}

Status DB::migrate(UpgradeProgress& progress) {
  UpgradeRun run(progress, std::size(kSteps));
  countWrittenRows(&run.rows());
  Status result;
  size_t step = 0;
  for (const UpgradeStep& s : kSteps) {
    run.enter(++step, s.name);
    Status st = runStep(*this, s);
    run.leave(st.ok());
    if (!st) {
      result = st.err().wrap(s.name);
      break;
    }
  }
  countWrittenRows(nullptr);
  return result;
}

Status dropSearchTriggers(Execer& tx) {
  for (const char* drop : kSearchIndexDrop) {
    if (std::string_view(drop).find("TRIGGER") == std::string_view::npos) continue;
    TRY(tx.exec(drop));
  }
  return {};
}

Status restoreSearchTriggers(Execer& tx) {
  for (const char* sql : kSearchIndex) {
    if (std::string_view(sql).starts_with("CREATE TRIGGER")) TRY(tx.exec(sql));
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
