// The schema of "point.db" and its upgrade steps. Every step checks first, so
// running it on every start is safe and an interrupted upgrade resumes.
#include <string>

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
  auto marker = [this](const char* key) -> Result<bool> {
    return TRY(scalar("SELECT count(*) FROM settings WHERE tenant_id = 0 AND key = ?", {key})) > 0;
  };
  auto setMarker = [this](const char* key) {
    (void)exec("INSERT OR REPLACE INTO settings(tenant_id, key, value) VALUES (0, ?, '1')", {key});
  };

  // 1
  if (Status st = execScript(kSchema); !st) return st;
  // 2
  if (Status st = addColumn({"categories", "parent_id", "INTEGER DEFAULT 0"}, nullptr); !st)
    return st;
  // 3: the condition moves from an attribute to a column of its own.
  bool added = false;
  if (Status st = addColumn({"goods", "condition", "TEXT DEFAULT 'used'"}, &added); !st) return st;
  if (added) {
    // json_valid guards rows whose attrs are not JSON: without it one such
    // row would make the whole update fail.
    (void)exec(
        "UPDATE goods SET condition = 'new' WHERE json_valid(attrs) AND "
        "(json_extract(attrs, '$.condition') LIKE 'нов%' OR json_extract(attrs, '$.condition') = 'new')");
    (void)exec("UPDATE category_attrs SET deleted = 1 WHERE code = 'condition'");
  }
  // 4
  if (!hasColumn("payments", "shift_id")) {
    for (const Column& c : {Column{"payments", "shift_id", "INTEGER"},
                            Column{"payments", "kind", "TEXT DEFAULT 'doc'"},
                            Column{"payments", "comment", "TEXT DEFAULT ''"}}) {
      TRY(exec(std::string("ALTER TABLE payments ADD COLUMN ") + c.column + " " + c.decl));
    }
    (void)exec(std::string("UPDATE roles SET perms = perms || ',cash' WHERE ") + kHolds +
                   " AND NOT " + kHolds,
               {"sale", "cash"});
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
  {
    if (!TRY(marker("mig_klavor_numbers"))) {
      TRY(exec(
          "UPDATE documents SET number = CAST(substr(uuid, 10) AS INTEGER) "
          "WHERE uuid LIKE 'klavor-d-%'"));
      setMarker("mig_klavor_numbers");
    }
  }
  // 12
  if (Status st = addAll(kGoodsStep12); !st) return st;
  // 13: rights that came with later versions.
  {
    if (!TRY(marker("mig_perms_083"))) {
      for (const Grant& g : kPerms083) {
        (void)exec(std::string("UPDATE roles SET perms = perms || ',' || ? WHERE ") + kHolds +
                       " AND NOT " + kHolds,
                   {g.right, g.holders, g.right});
      }
      setMarker("mig_perms_083");
    }
  }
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
  return {};
}

}  // namespace db
