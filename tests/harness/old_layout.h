// A shop's database as the first version of the program left it: no
// upgrade columns, no later tables, and a few rows the upgrade steps
// change (roles, goods with attributes, legacy document numbers).
#pragma once

namespace testing_zz {

inline constexpr const char* kOldSchema = R"SQL(
CREATE TABLE tenants (id INTEGER PRIMARY KEY, name TEXT NOT NULL, created_at TEXT DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE points (id INTEGER PRIMARY KEY, tenant_id INTEGER NOT NULL, name TEXT NOT NULL,
  doc_prefix TEXT DEFAULT '', created_at TEXT DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE roles (id INTEGER PRIMARY KEY, tenant_id INTEGER NOT NULL, name TEXT NOT NULL,
  perms TEXT NOT NULL DEFAULT '', max_discount INTEGER DEFAULT 0);
CREATE TABLE users (id INTEGER PRIMARY KEY, tenant_id INTEGER NOT NULL, point_id INTEGER, login TEXT NOT NULL UNIQUE,
  name TEXT DEFAULT '', pass_hash TEXT NOT NULL, role_id INTEGER NOT NULL, active INTEGER DEFAULT 1,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE sessions (token TEXT PRIMARY KEY, user_id INTEGER NOT NULL, created_at TEXT DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE categories (id INTEGER PRIMARY KEY, tenant_id INTEGER NOT NULL, name TEXT NOT NULL,
  name_template TEXT DEFAULT '', label_template TEXT DEFAULT '', sort INTEGER DEFAULT 0, deleted INTEGER DEFAULT 0);
CREATE TABLE category_attrs (id INTEGER PRIMARY KEY, category_id INTEGER NOT NULL, code TEXT NOT NULL,
  name TEXT NOT NULL, kind TEXT NOT NULL DEFAULT 'text', options TEXT DEFAULT '', required INTEGER DEFAULT 0,
  sort INTEGER DEFAULT 0, deleted INTEGER DEFAULT 0);
CREATE TABLE goods (id INTEGER PRIMARY KEY, uuid TEXT NOT NULL UNIQUE, tenant_id INTEGER NOT NULL, category_id INTEGER,
  name TEXT NOT NULL, label_text TEXT DEFAULT '', article TEXT DEFAULT '', barcode TEXT DEFAULT '', unit_id INTEGER,
  warranty_id INTEGER, price INTEGER DEFAULT 0, purchase INTEGER DEFAULT 0, qty INTEGER DEFAULT 0,
  min_stock INTEGER DEFAULT 0, comment TEXT DEFAULT '', attrs TEXT DEFAULT '{}', print_label INTEGER DEFAULT 1,
  deleted INTEGER DEFAULT 0, created_at TEXT DEFAULT CURRENT_TIMESTAMP, updated_at TEXT DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE persons (id INTEGER PRIMARY KEY, uuid TEXT NOT NULL UNIQUE, tenant_id INTEGER NOT NULL,
  kind TEXT NOT NULL DEFAULT 'individual', ptype TEXT NOT NULL DEFAULT 'client', short_name TEXT NOT NULL,
  full_name TEXT DEFAULT '', phone TEXT DEFAULT '', passport_number TEXT DEFAULT '', deleted INTEGER DEFAULT 0);
CREATE TABLE documents (id INTEGER PRIMARY KEY, uuid TEXT NOT NULL UNIQUE, tenant_id INTEGER NOT NULL,
  point_id INTEGER NOT NULL, dtype TEXT NOT NULL, number INTEGER NOT NULL, ddate TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'draft', person_id INTEGER, user_id INTEGER NOT NULL, settlement TEXT DEFAULT 'cash');
CREATE TABLE document_lines (id INTEGER PRIMARY KEY, doc_id INTEGER NOT NULL, goods_id INTEGER NOT NULL,
  qty INTEGER NOT NULL, purchase INTEGER DEFAULT 0, retail INTEGER DEFAULT 0, lot_id INTEGER, sort INTEGER DEFAULT 0);
CREATE TABLE payments (id INTEGER PRIMARY KEY, tenant_id INTEGER NOT NULL, doc_id INTEGER, ptype TEXT NOT NULL,
  sum INTEGER NOT NULL, user_id INTEGER, created_at TEXT DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE settings (tenant_id INTEGER NOT NULL, key TEXT NOT NULL, value TEXT DEFAULT '', PRIMARY KEY (tenant_id,
  key));

INSERT INTO tenants(id, name) VALUES (1, 'Магазин');
INSERT INTO roles(id, tenant_id, name, perms) VALUES
  (1, 1, 'seller', 'sale'),
  (2, 1, 'cashier', 'sale,cash'),
  (3, 1, 'pre', 'presale'),
  (4, 1, 'store', 'journal,writeoff'),
  (5, 1, 'boss', 'settings,users,cancel_posted,pack'),
  (6, 1, 'empty', '');
INSERT INTO goods(id, uuid, tenant_id, name, attrs) VALUES
  (1, 'g1', 1, 'a', '{"condition":"новый"}'),
  (2, 'g2', 1, 'b', '{"condition":"Новый"}'),
  (3, 'g3', 1, 'c', '{"condition":"new"}'),
  (4, 'g4', 1, 'd', 'not json'),
  (5, 'g5', 1, 'e', '{}');
INSERT INTO users(id, tenant_id, login, pass_hash, role_id, created_at) VALUES
  (1, 1, 'kept', '', 1, '2024-01-01 10:00:00'),
  (2, 1, 'later', '', 1, '2024-03-01 10:00:00');
INSERT INTO sessions(token, user_id, created_at) VALUES
  ('kept', 1, '2024-02-01 10:00:00'),
  ('deleted-user', 3, '2024-02-01 10:00:00'),
  ('before-its-user', 2, '2024-02-01 10:00:00'),
  ('tool', 0, '2024-02-01 10:00:00');
INSERT INTO categories(id, tenant_id, name) VALUES (1, 1, 'Телефоны');
INSERT INTO category_attrs(id, category_id, code, name) VALUES (1, 1, 'condition', 'Состояние'), (2, 1, 'color',
  'Цвет');
INSERT INTO documents(id, uuid, tenant_id, point_id, dtype, number, ddate, user_id) VALUES
  (1, 'klavor-d-00123', 1, 1, 'sale', 5, '2024-01-01', 1),
  (2, 'klavor-d-abc', 1, 1, 'sale', 6, '2024-01-01', 1),
  (3, 'plain-uuid', 1, 1, 'sale', 7, '2024-01-01', 1);
INSERT INTO documents(id, uuid, tenant_id, point_id, dtype, number, ddate, state, user_id) VALUES
  (4, 'posted-supply', 1, 1, 'supply', 8, '2024-02-03', 'posted', 1);
INSERT INTO document_lines(id, doc_id, goods_id, qty) VALUES (1, 1, 1, 1000), (2, 4, 1, 1000);
)SQL";

}  // namespace testing_zz
