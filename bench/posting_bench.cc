// Posting and cancelling 5-line sales and 5-line supplies through the real
// server, against the same statements run as raw SQL (one prepared
// statement each, one transaction per document) on a connection of this
// process to the same file, so the program's overhead shows as a ratio:
// the program's time over the raw time, document by document, the two taken
// in turns.
// The shop has 100k goods and a history of supplies and sales that left
// the chosen number of lots, most of them used up. The file is timed as the
// program leaves it: no statistics are gathered.
//
//   posting_bench                  10k, 100k and 1M lots
//   posting_bench 1m               chosen sizes (also plain numbers)
//   posting_bench --docs 100 …     documents of each kind per run (default 200)
//   posting_bench --drop-indexes … without the indexes posting relies on,
//                                  to show what they buy
//   posting_bench --keep DIR …     keep the data folders in DIR
//   posting_bench --no-reader-map … the program's readers read the file as
//                                  the writer does instead of mapping it,
//                                  to show what the mapping costs a posting
#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/program.h"
#include "bench/bench_util.h"
#include "core/db.h"
#include "core/session_token.h"
#include "core/units.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

// Goods ids run from 1 to this count; the `qty` vector in `generate` is indexed by goods id, so it
// holds one slot more than this.
constexpr int64_t kGoods = 100000;
// `drafts` needs at least this many goods in stock before it makes any document; with fewer it
// returns an empty list.
constexpr int kLinesPerDoc = 5;

// The indexes the posting path relies on (added by the schema's upgrades).
const char* const kIndexes[] = {"lots_goods", "document_lines_doc", "payments_doc"};

// The lookups of posting and cancelling whose plans the run prints: each
// must search by an index or key, never scan a table that grows with the
// history (shifts are read newest first and stop at the open one).
const std::pair<const char*, const char*> kLookups[] = {
    {"document", "SELECT dtype, user_id FROM documents WHERE id = ? AND tenant_id = ?"},
    {"lines",
     "SELECT l.id, l.base_price, g.name FROM document_lines l JOIN goods g ON g.id = l.goods_id "
     "WHERE l.doc_id = ? ORDER BY l.sort, l.id"},
    {"lots of a goods item", "SELECT id, qty_left FROM lots WHERE goods_id = ? AND qty_left > 0 ORDER BY id"},
    {"lots of a document", "UPDATE lots SET qty_left = 0 WHERE doc_id = ? AND goods_id = ?"},
    {"open shift",
     "SELECT id FROM shifts WHERE tenant_id = ? AND point_id = ? AND closed_at IS NULL ORDER BY id DESC LIMIT 1"},
    {"setting", "SELECT value FROM settings WHERE tenant_id = ? AND key = ?"},
    {"payments", "DELETE FROM payments WHERE doc_id = ?"},
    {"documents made from it",
     "SELECT dtype, number FROM documents WHERE base_doc_id = ? AND +tenant_id = ? AND +state = 'posted' "
     "ORDER BY number, id"},
    {"payments of closed shifts",
     "SELECT p.ptype, p.sum FROM payments p CROSS JOIN shifts s ON s.id = p.shift_id "
     "WHERE p.doc_id = ? AND s.closed_at IS NOT NULL ORDER BY p.id"},
    {"returns of a sale",
     "SELECT l.goods_id, sum(l.qty) FROM documents r JOIN document_lines l ON l.doc_id = r.id "
     "WHERE r.base_doc_id = ? AND r.dtype = 'return' AND r.state = 'posted' AND r.id <> ? GROUP BY l.goods_id"},
};

// 100k goods; supplies of 10 lines, one lot per line, until `lots` lots
// exist, and sales of 5 lines that used up about seven lots in ten, oldest
// first; a payment per document. The goods quantity is what the lots hold.
bool generate(db::DB& db, int64_t lots, std::mt19937& rng) {
  // All the history goes into one transaction; every failed insert returns false before the
  // commit.
  auto tx = db.begin();
  if (!tx) return false;
  int64_t user = 0, supplier = 0;
  // The admin user is the author of every generated document and payment.
  auto admin = tx->scalar("SELECT id FROM users WHERE login = 'admin'");
  if (!admin) return false;
  user = *admin;
  // The new person's id lands in `supplier`, which later becomes the person of every supply and
  // lot.
  if (!must(*tx, "INSERT INTO persons(uuid, tenant_id, kind, short_name) VALUES ('bench-sup', 1, 'org', 'ООО')",
            {}, &supplier))
    return false;
  // Prices follow from the id. For g = 1234: price = 10000 + 334·100 = 43400 and purchase = 6000 +
  // 234·100 = 29400.
  for (int64_t g = 1; g <= kGoods; ++g) {
    if (!must(*tx,
              "INSERT INTO goods(id, uuid, tenant_id, name, price, purchase) VALUES (?, ?, 1, ?, ?, ?)",
              {g, "bench-g-" + std::to_string(g), "Товар " + std::to_string(g), 10000 + g % 900 * 100,
               6000 + g % 500 * 100}))
      return false;
  }
  // The stock each goods item keeps from its lots that are not used up; this later becomes
  // `goods.qty`.
  std::vector<int64_t> qty(kGoods + 1, 0);
  int64_t number = 0, made = 0;
  std::uniform_int_distribution<int64_t> goods(1, kGoods);
  // Each pass writes one supply of up to ten lots and sometimes a sale, until `made` reaches
  // `lots`.
  while (made < lots) {
    int64_t doc = 0;
    if (!must(*tx,
              "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
              "user_id, settlement, posted_at) VALUES (?, 1, 1, 'supply', ?, '2024-01-01', 'posted', ?, ?, "
              "'cash', '2024-01-01 10:00:00')",
              {"bench-d-" + std::to_string(number + 1), number + 1, supplier, user}, &doc))
      return false;
    // The number is shared by supplies and sales, so it stays unique across both kinds.
    ++number;
    int64_t sum = 0;
    // The count is checked inside the loop, so the last supply may be short. With lots = 25 the
    // supplies have 10, 10 and 5 lines.
    for (int i = 0; i < 10 && made < lots; ++i, ++made) {
      // q is 1000, 2000, …, 5000, picked at random for a random goods item; the same item may get
      // several lots.
      int64_t g = goods(rng), q = 1000 * (1 + static_cast<int64_t>(rng() % 5));
      // Seven lots in ten were sold out by the history's sales.
      int64_t left = rng() % 10 < 7 ? 0 : q;
      // Only a lot left whole adds to the item's stock; a used-up lot keeps qty_left 0.
      qty[g] += left;
      // The supply's payment is the purchase price 5000 per 1000 of quantity. A 3000 line adds
      // 15000.
      sum += 5000 * q / 1000;
      if (!must(*tx,
                "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, sort) VALUES (?, ?, ?, 5000, "
                "9000, ?)",
                {doc, g, q, i + 1}) ||
          !must(*tx,
                "INSERT INTO lots(tenant_id, goods_id, doc_id, qty, qty_left, purchase, retail, person_id) "
                "VALUES (1, ?, ?, ?, ?, 5000, 9000, ?)",
                {g, doc, q, left, supplier}))
        return false;
    }
    // A supply pays out, so its cash payment carries the negative sum.
    if (!must(
            *tx,
            "INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, kind) VALUES (1, ?, 'out_cash', ?, ?, 'doc')",
            {doc, -sum, user}))
      return false;
    // A sale of five lines for every two supplies.
    if (number % 2 == 0) {
      // The history's sales only write lines and a payment. Lots and goods quantities already show
      // what those sales used up.
      int64_t sale = 0;
      if (!must(*tx,
                "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, "
                "settlement, posted_at) VALUES (?, 1, 1, 'sale', ?, '2024-01-01', 'posted', ?, 'cash', "
                "'2024-01-01 11:00:00')",
                {"bench-d-" + std::to_string(number + 1), number + 1, user}, &sale))
        return false;
      // The sale's number is counted too, so the next supply continues after it.
      ++number;
      // Goods for a sale's lines are picked at random with no stock check, since these lines move
      // nothing.
      for (int i = 0; i < 5; ++i) {
        if (!must(*tx,
                  "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, sort) VALUES (?, ?, 1000, 5000, "
                  "9000, ?)",
                  {sale, goods(rng), i + 1}))
          return false;
      }
      // 45000 is five lines of quantity 1000 at retail 9000 each.
      if (!must(*tx,
                "INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, kind) VALUES (1, ?, 'in_cash', 45000, ?, "
                "'doc')",
                {sale, user}))
        return false;
    }
  }
  // Only goods with stock left are updated; the rest keep whatever qty the insert gave them.
  for (int64_t g = 1; g <= kGoods; ++g) {
    if (qty[g] && !must(*tx, "UPDATE goods SET qty = ? WHERE id = ?", {qty[g], g})) return false;
  }
  // Generation succeeds only if the commit does.
  return tx->commit().ok();
}

// Stock not yet promised to a draft, by goods id.
using Unpromised = std::map<int64_t, int64_t>;

// Only goods holding at least one whole 1000 can be sold. A failed query yields an empty map,
// which makes every later `drafts` call return nothing.
Unpromised stockOf(db::DB& db) {
  Unpromised out;
  // Sorted by id, so the map's key order and the later random picks come out the same for a given
  // seed.
  auto rows = db.query("SELECT id, qty FROM goods WHERE qty >= 1000 ORDER BY id");
  if (rows) {
    for (const db::Row& r : *rows) out[r.i(0)] = r.i(1);
  }
  return out;
}

// Drafts of 5 lines of one unit each; a sale's lines take goods whose
// stock is not promised to an earlier sale.
std::vector<int64_t> drafts(db::DB& db, const std::string& type, int count, std::mt19937& rng,
                            Unpromised& stock) {
  // The candidate ids are fixed when the call starts. Supplies may use any of them; sales must
  // also find unpromised stock.
  std::vector<int64_t> stocked;
  for (const auto& [id, q] : stock) stocked.push_back(id);
  std::vector<int64_t> out;
  auto tx = db.begin();
  // Too few stocked goods, or no transaction: the empty result makes `main` stop with "no drafts".
  if (!tx || stocked.size() < kLinesPerDoc) return out;
  auto admin = tx->scalar("SELECT id FROM users WHERE login = 'admin'");
  auto supplier = tx->scalar("SELECT id FROM persons WHERE uuid = 'bench-sup'");
  // Draft numbers continue after the highest existing number. Each call commits before returning,
  // so successive calls do not collide.
  auto number = tx->scalar("SELECT coalesce(max(number), 0) FROM documents");
  if (!admin || !supplier || !number) return out;
  for (int i = 0; i < count; ++i) {
    int64_t doc = 0;
    // A supply names the bench supplier as its person; a sale has no person.
    const bool supply = type == "supply";
    // The head's sums match its lines: five lines at purchase 5000 give 25000, and five at retail
    // 9000 give 45000.
    if (!must(*tx,
              "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, person_id, user_id, "
              "sum, sum_purchase, settlement) VALUES (lower(hex(randomblob(16))), 1, 1, ?, ?, "
              "'2024-06-01', ?, ?, 45000, 25000, 'cash')",
              {type, *number + i + 1, supply ? db::Arg(*supplier) : db::Arg(nullptr), *admin}, &doc))
      return {};
    // Each line is one unit (quantity 1000) of a goods item chosen below.
    for (int k = 0; k < kLinesPerDoc; ++k) {
      int64_t g = 0;
      // Up to 1000 random picks look for an item with 1000 still unpromised; a supply takes the
      // first pick. An item with 2000 or more may appear twice in one sale.
      for (int tries = 0; tries < 1000 && !g; ++tries) {
        int64_t pick = stocked[rng() % stocked.size()];
        if (supply || stock[pick] >= 1000) g = pick;
      }
      // If no stock is found after 1000 tries, the whole call returns empty. The transaction is
      // not committed, so none of its drafts are kept.
      if (!g) {
        std::fprintf(stderr, "not enough stock for %d sales\n", count);
        return {};
      }
      // The unit is promised at once, so later sale drafts, including the raw ones made from the
      // same map, cannot sell it again.
      if (!supply) stock[g] -= 1000;
      if (!must(*tx,
                "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
                "VALUES (?, ?, 1000, 5000, 9000, 9000, ?)",
                {doc, g, k + 1}))
        return {};
    }
    // The caller gets document ids in creation order; `timedInTurns` pairs them by position.
    out.push_back(doc);
  }
  // A failed commit throws away every id, even though the drafts were built.
  if (!tx->commit()) return {};
  return out;
}

// ---- the same statements as raw SQL ----

class Raw {
 public:
  // The file must already exist, because the flags include no create. WAL matches the server's
  // writer, and the busy timeout lets this connection wait up to 5 s for the server's lock.
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    run("PRAGMA journal_mode=WAL");
    run("PRAGMA foreign_keys=ON");
    run("PRAGMA busy_timeout=5000");
  }
  // Cached statements are finalized before the connection closes, as SQLite requires.
  ~Raw() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  void run(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  // Binds, steps through every row (handing each to `row`), resets.
  bool q(const char* sql, std::initializer_list<db::Arg> args,
         const std::function<void(sqlite3_stmt*)>& row = {}) {
    // The reference points into the cache, so a statement prepared on first use stays there for
    // every later call with the same SQL text. A failed prepare leaves it null, and the next call
    // tries again.
    sqlite3_stmt*& st = cache_[sql];
    if (!st && sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "raw: %s: %s\n", sql, sqlite3_errmsg(db_));
      return false;
    }
    // Parameters bind from 1 in order. An int64 binds as an integer, a string as copied text, and
    // anything else as NULL.
    int i = 0;
    for (const db::Arg& a : args) {
      ++i;
      if (auto* n = std::get_if<int64_t>(&a.v)) sqlite3_bind_int64(st, i, *n);
      else if (auto* s = std::get_if<std::string>(&a.v)) sqlite3_bind_text(st, i, s->c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, i);
    }
    int rc;
    // Every row is stepped even when the callback ignores it, so the full cost of the read is
    // paid.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (row) row(st);
    }
    // Reset and cleared, the cached statement is ready for the next call with fresh bindings.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // An UPDATE or DELETE that matches no row still ends in DONE and counts as success; only an
    // SQLite error returns false.
    return rc == SQLITE_DONE;
  }

  // Fields are filled from columns 1–4 of `linesOf`: goods id, quantity, purchase and retail.
  struct Line {
    int64_t goods, qty, purchase, retail;
  };

  // One posting of a sale or supply, statement by statement as the program
  // runs it, without the program around it.
  bool post(int64_t doc, bool supply, int64_t user, int64_t point) {
    // IMMEDIATE takes the write lock at the start, as a posting writer must.
    run("BEGIN IMMEDIATE");
    std::string uuid;
    int64_t sum = 0, sumPurchase = 0, person = 0;
    // Reads head columns 2, 5, 6 and 7: uuid, person, sum and purchase sum. If the document is
    // missing, they keep their initial values.
    bool ok = head(doc, [&](sqlite3_stmt* st) {
      uuid = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      person = sqlite3_column_int64(st, 5);
      sum = sqlite3_column_int64(st, 6);
      sumPurchase = sqlite3_column_int64(st, 7);
    });
    // Each step ANDs its result into `ok`. Later steps still run after a failure, and the final
    // ROLLBACK undoes them.
    std::vector<Line> lines = linesOf(doc, ok);
    ok &= q("UPDATE documents SET state = 'posted' WHERE id = ? AND state = 'draft'", {doc});
    // Each line's service flag is read before any stock moves; the value itself is not used.
    for (const Line& l : lines) services(l, ok);
    for (const Line& l : lines) {
      if (supply) {
        // A supply adds a whole lot and raises goods stock. It overwrites the purchase price, and
        // the retail price only when the line's retail is positive.
        ok &= q("INSERT INTO lots(tenant_id, goods_id, doc_id, qty, qty_left, purchase, retail, person_id) "
                "VALUES (1, ?, ?, ?, ?, ?, ?, ?)",
                {l.goods, doc, l.qty, l.qty, l.purchase, l.retail, person});
        ok &= q("UPDATE goods SET qty = qty + ?, purchase = ?, price = CASE WHEN ? > 0 THEN ? ELSE price END, "
                "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                {l.qty, l.purchase, l.retail, l.retail, l.goods});
      } else {
        // The current stock is read and discarded, so this step costs the same time without
        // affecting the result.
        ok &= q("SELECT coalesce(qty, 0) FROM goods WHERE id = ?", {l.goods});
        std::vector<std::pair<int64_t, int64_t>> taken;
        int64_t remaining = l.qty;
        // Lots are used oldest first. For quantity 1000 and lots left at 400 and 2000, it takes
        // 400 then 600, and skips any later rows once nothing remains.
        ok &= q("SELECT id, qty_left FROM lots WHERE goods_id = ? AND qty_left > 0 ORDER BY id", {l.goods},
                [&](sqlite3_stmt* st) {
                  if (remaining <= 0) return;
                  int64_t take = std::min<int64_t>(remaining, sqlite3_column_int64(st, 1));
                  taken.emplace_back(sqlite3_column_int64(st, 0), take);
                  remaining -= take;
                });
        // Each lot decrement is guarded by qty_left >= amount. If a lot has changed meanwhile, the
        // update matches nothing but still counts as success.
        for (auto [lot, amount] : taken) {
          ok &= q("UPDATE lots SET qty_left = qty_left - ? WHERE id = ? AND qty_left >= ?", {amount, lot, amount});
        }
        // Goods stock drops by the whole line quantity, whatever the lots covered.
        ok &= q("UPDATE goods SET qty = qty - ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {l.qty, l.goods});
      }
    }
    // A sale asks whether the register is on; every posting finds the open shift.
    if (!supply) ok &= q("SELECT value FROM settings WHERE tenant_id = ? AND key = ?", {1, "kkt_mode"});
    int64_t shift = 0;
    // The newest open shift at this point. With no open shift, `shift` stays 0 and the payment
    // records 0.
    ok &= q("SELECT id FROM shifts WHERE tenant_id = ? AND point_id = ? AND closed_at IS NULL "
            "ORDER BY id DESC LIMIT 1",
            {1, point}, [&](sqlite3_stmt* st) { shift = sqlite3_column_int64(st, 0); });
    // A sale takes in the head's sum; a supply pays out the negative purchase sum. The creation
    // time is fixed.
    ok &= q("INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, created_at, shift_id, kind) "
            "VALUES (1, ?, ?, ?, ?, ?, ?, 'doc')",
            {doc, supply ? "out_cash" : "in_cash", supply ? -sumPurchase : sum, user, "2024-06-01 12:00:00", shift});
    // The state guard means posted_at is stamped only when the switch from draft succeeded.
    ok &= q("UPDATE documents SET posted_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
            "WHERE id = ? AND state = 'posted'",
            {doc});
    // The audit ref is the document id as text; the outbox payload is JSON such as {"id":42}.
    ok &= q("INSERT INTO audit(tenant_id, user_id, action, ref) VALUES (1, ?, 'doc_post', ?)",
            {user, std::to_string(doc)});
    ok &= q("INSERT INTO outbox(tenant_id, table_name, row_uuid, op, payload) VALUES (1, 'documents', ?, 'post', ?)",
            {uuid, "{\"id\":" + std::to_string(doc) + "}"});
    // Committed only if every step succeeded; otherwise all its writes roll back.
    run(ok ? "COMMIT" : "ROLLBACK");
    return ok;
  }

  // A cancel reads the head only for its cost; nothing from it is used.
  bool cancel(int64_t doc, bool supply, int64_t user) {
    run("BEGIN IMMEDIATE");
    bool ok = head(doc, {});
    std::vector<Line> lines = linesOf(doc, ok);
    // Only a posted document changes state. Cancelling a draft matches no row but does not fail.
    ok &= q("UPDATE documents SET state = 'canceled', updated_at = CURRENT_TIMESTAMP "
            "WHERE id = ? AND state = 'posted'",
            {doc});
    // No posted document may have been made from it.
    ok &= q("SELECT dtype, number FROM documents WHERE base_doc_id = ? AND +tenant_id = ? "
            "AND +state = 'posted' ORDER BY number, id",
            {doc, 1});
    // The same service lookup as in posting, one per line.
    for (const Line& l : lines) services(l, ok);
    for (const Line& l : lines) {
      // Cancelling a supply removes its quantity and empties its own lots for that item.
      // Cancelling a sale restores stock as a fresh lot with person 0 at the line's prices.
      if (supply) {
        ok &= q("UPDATE goods SET qty = qty - ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {l.qty, l.goods});
        ok &= q("UPDATE lots SET qty_left = 0 WHERE doc_id = ? AND goods_id = ?", {doc, l.goods});
      } else {
        ok &= q("UPDATE goods SET qty = qty + ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {l.qty, l.goods});
        ok &= q("INSERT INTO lots(tenant_id, goods_id, doc_id, qty, qty_left, purchase, retail, person_id) "
                "VALUES (1, ?, ?, ?, ?, ?, ?, 0)",
                {l.goods, doc, l.qty, l.qty, l.purchase, l.retail});
      }
    }
    // The payments of closed shifts are reversed, the others deleted.
    ok &= q("SELECT p.ptype, p.sum FROM payments p CROSS JOIN shifts s ON s.id = p.shift_id "
            "WHERE p.doc_id = ? AND s.closed_at IS NOT NULL ORDER BY p.id",
            {doc});
    // Deletes this document's payments unless they belong to a closed shift. A payment whose
    // shift_id matches no shift, such as 0, is deleted.
    ok &= q("DELETE FROM payments WHERE doc_id = ? AND NOT EXISTS (SELECT 1 FROM shifts s "
            "WHERE s.id = payments.shift_id AND s.closed_at IS NOT NULL)",
            {doc});
    ok &= q("INSERT INTO audit(tenant_id, user_id, action, ref) VALUES (1, ?, 'doc_cancel', ?)",
            {user, std::to_string(doc)});
    run(ok ? "COMMIT" : "ROLLBACK");
    return ok;
  }

  // Shows the plan SQLite chooses for a query. Parameters 1 and 2 are bound to 1, and later ones
  // stay NULL. The detail column of each plan row is joined with "; ", and a failed prepare gives
  // "?".
  std::string plan(const char* sql) {
    std::string out;
    sqlite3_stmt* st = nullptr;
    std::string explain = std::string("EXPLAIN QUERY PLAN ") + sql;
    if (sqlite3_prepare_v2(db_, explain.c_str(), -1, &st, nullptr) != SQLITE_OK) return "?";
    sqlite3_bind_int64(st, 1, 1);
    sqlite3_bind_int64(st, 2, 1);
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += "; ";
      out += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  // The head is always looked up for tenant 1.
  bool head(int64_t doc, const std::function<void(sqlite3_stmt*)>& row) {
    return q("SELECT dtype, state, uuid, number, coalesce(settlement, ''), coalesce(person_id, 0), "
             "coalesce(sum, 0), coalesce(sum_purchase, 0), coalesce(fiscal, ''), user_id "
             "FROM documents WHERE id = ? AND tenant_id = ?",
             {doc, 1}, row);
  }
  void services(const Line& l, bool& ok) {
    ok &= q("SELECT coalesce(service, 0) FROM goods WHERE id = ?", {l.goods});
  }
  // The lines come in the order the program shows them. The line id, goods name and base price are
  // read for their cost but are not kept in `Line`.
  std::vector<Line> linesOf(int64_t doc, bool& ok) {
    std::vector<Line> lines;
    ok &= q("SELECT l.id, l.goods_id, l.qty, coalesce(l.purchase, 0), coalesce(l.retail, 0), coalesce(g.name, ''), "
            "l.base_price FROM document_lines l JOIN goods g ON g.id = l.goods_id WHERE l.doc_id = ? "
            "ORDER BY l.sort, l.id",
            {doc}, [&](sqlite3_stmt* st) {
              lines.push_back({sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3),
                               sqlite3_column_int64(st, 4)});
            });
    return lines;
  }

  // Null until the open succeeds. The cache owns every prepared statement until the destructor
  // finalizes it.
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// Milliseconds of each call, the program's document and the raw one in
// turns (program first, then raw first, and so on), so the machine's load
// falls on both alike.
Alternated timedInTurns(const std::vector<int64_t>& program, const std::vector<int64_t>& raw,
                        const std::function<bool(int64_t)>& viaProgram, const std::function<bool(int64_t)>& viaRaw) {
  // `a` collects the program's times and `b` the raw ones, index by index.
  Alternated out;
  // A single failed document ends the whole process, so no partial table is printed.
  auto one = [](const std::function<bool(int64_t)>& f, int64_t d, std::vector<double>& into) {
    auto t0 = Clock::now();
    if (!f(d)) {
      std::fprintf(stderr, "document %lld failed\n", static_cast<long long>(d));
      std::exit(1);
    }
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  // Only as many pairs as the shorter list holds are timed.
  for (size_t i = 0; i < std::min(program.size(), raw.size()); ++i) {
    if (i % 2 == 0) {
      one(viaProgram, program[i], out.a);
      one(viaRaw, raw[i], out.b);
    } else {
      one(viaRaw, raw[i], out.b);
      one(viaProgram, program[i], out.a);
    }
  }
  return out;
}

// Documents per second from the summed milliseconds: 200 documents in 500 ms give 400/s. An empty
// list gives 0.
double perSecond(const std::vector<double>& ms) {
  double total = 0;
  for (double m : ms) total += m;
  return total > 0 ? 1000.0 * static_cast<double>(ms.size()) / total : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  int docs = 200;
  bool dropIndexes = false, noReaderMap = false;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--docs" && i + 1 < argc) {
      // A count that is not a number parses to 0 and is raised to 1.
      docs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (a == "--drop-indexes") {
      dropIndexes = true;
    } else if (a == "--no-reader-map") {
      noReaderMap = true;
    } else if (int64_t n = parseSize(a); n > 0) {
      sizes.push_back(n);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--docs N] [--drop-indexes] [--no-reader-map] [--keep DIR] [LOTS…]   (LOTS: 10k, "
                   "100k, 1m)\n",
                   argv[0]);
      return 2;
    }
  }
  // The process-wide ceiling of mapped reads, set before any connection
  // opens: no connection's own setting may pass it.
  if (noReaderMap && sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, sqlite3_int64{0}, sqlite3_int64{0}) != SQLITE_OK) {
    // The flag was asked for but could not take effect, so the run stops rather than time the
    // wrong setup.
    std::fprintf(stderr, "sqlite3_config: mapped reads could not be switched off\n");
    return 1;
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};

  namespace fs = std::filesystem;
  // Without --keep, the folders go under a temporary directory named with the process id, so
  // concurrent runs do not share it.
  fs::path root = keep.empty() ? fs::temp_directory_path() / ("posting-bench-" + std::to_string(::getpid()))
                               : fs::path(keep);
  std::printf("%lld goods; %d documents of 5 lines per kind and size; program = POST through the server, "
              "raw = the same statements in one transaction on a connection of this process%s\n",
              static_cast<long long>(kGoods), docs, dropIndexes ? "; indexes dropped" : "");
  if (noReaderMap) std::printf("readers do not map the file\n");
  std::printf("%-6s %-15s %11s %9s %18s %10s %10s %10s\n", "lots", "operation", "program/s", "raw/s",
              "ratio (p25-p75)", "prog p50", "prog p99", "raw p50");
  // The plans are gathered per size and printed after the whole table, keeping the table rows
  // together.
  std::vector<std::string> plans;
  for (int64_t n : sizes) {
    const fs::path dir = root / ("lots-" + label(n));
    // Each size starts from an empty folder, so Program::open builds a fresh shop there.
    fs::remove_all(dir);
    auto opened = Program::open(dir.string(), Mode::Main);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    Program& program = **opened;
    db::DB& db = program.db();
    // A fixed seed makes the history and drafts of each size the same from run to run.
    std::mt19937 rng(42);
    auto t0 = Clock::now();
    if (!generate(db, n, rng)) return 1;
    // Indexes are dropped after generation, so the history is still written with them. The drop
    // time is counted in genSec.
    if (dropIndexes) {
      for (const char* ix : kIndexes) (void)db.exec(std::string("DROP INDEX IF EXISTS ") + ix);
    }
    const double genSec = std::chrono::duration<double>(Clock::now() - t0).count();

    // One map is shared by all four `drafts` calls, so the program's sales and the raw sales never
    // promise the same unit.
    Unpromised stock = stockOf(db);
    auto sales = drafts(db, "sale", docs, rng, stock), supplies = drafts(db, "supply", docs, rng, stock);
    auto rawSales = drafts(db, "sale", docs, rng, stock), rawSupplies = drafts(db, "supply", docs, rng, stock);
    if (sales.empty() || supplies.empty() || rawSales.empty() || rawSupplies.empty()) {
      std::fprintf(stderr, "no drafts\n");
      return 1;
    }

    // Port 0 lets the system pick a free port, which the client reads back from server().port().
    if (Status st = program.listen("127.0.0.1:0"); !st) {
      std::fprintf(stderr, "listen: %s\n", st.error().c_str());
      return 1;
    }
    program.buildRoutes();
    auto admin = db.scalar("SELECT id FROM users WHERE login = 'admin'");
    const std::string token = "bench-" + std::to_string(n);
    // The session table stores the token's digest while the cookie carries the token itself.
    if (!admin || !db.exec("INSERT INTO sessions(token, user_id) VALUES (?, ?)", {sessionDigest(token), *admin})) {
      std::fprintf(stderr, "no session\n");
      return 1;
    }
    Served served(program);
    httplib::Client cli("127.0.0.1", program.server().port());
    cli.set_tcp_nodelay(true);
    cli.set_keep_alive(true);
    const httplib::Headers cookie = {{"Cookie", "zazaviruvuz=" + token}};
    // Waits up to 200 × 10 ms for the server to answer; the run goes on even if it never does.
    for (int i = 0; i < 200 && !cli.Get("/focus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Each call makes a poster for one action, which counts as success only on a 302 redirect back
    // to the document's own page.
    auto viaServer = [&](const char* action) {
      return [&, action](int64_t d) {
        const std::string page = "/docs/" + std::to_string(d);
        auto r = cli.Post(page + "/" + action, cookie, "", "application/x-www-form-urlencoded");
        if (!r || r->status != 302 || r->get_header_value("Location") != page) {
          std::fprintf(stderr, "%s %s: %d %s\n", action, page.c_str(), r ? r->status : -1,
                       r ? r->get_header_value("Location").c_str() : "");
          return false;
        }
        return true;
      };
    };
    // The raw connection opens the shop's point.db, next to the program's own connections.
    Raw raw((dir / "point.db").string());
    // The admin's point; a missing or non-positive one falls back to point 1 below.
    auto point = db.scalar("SELECT point_id FROM users WHERE id = ?", {*admin});

    struct Op {
      const char* name;
      std::vector<int64_t>* program;
      std::vector<int64_t>* raw;
      const char* action;
      bool supply;
    };
    // The order matters: each cancel acts on the documents the row above has just posted.
    const Op ops[] = {
        {"post sale", &sales, &rawSales, "post", false},
        {"cancel sale", &sales, &rawSales, "cancel", false},
        {"post supply", &supplies, &rawSupplies, "post", true},
        {"cancel supply", &supplies, &rawSupplies, "cancel", true},
    };
    bool first = true;
    for (const Op& op : ops) {
      const int64_t user = *admin, pt = point && *point > 0 ? *point : 1;
      // The raw side chooses post or cancel from the same action text the server gets.
      Alternated t = timedInTurns(*op.program, *op.raw, viaServer(op.action), [&](int64_t d) {
        return std::string(op.action) == "post" ? raw.post(d, op.supply, user, pt) : raw.cancel(d, op.supply, user);
      });
      // The lot count is printed only on a size's first row.
      std::printf("%-6s %-15s %11.0f %9.0f %18s %10.2f %10.2f %10.2f\n", first ? label(n).c_str() : "", op.name,
                  perSecond(t.a), perSecond(t.b), ratioText(ratioOf(t.a, t.b)).c_str(), percentile(t.a, 0.5),
                  percentile(t.a, 0.99), percentile(t.b, 0.5));
      first = false;
    }
    // The file has no statistics (the program never gathers them), so
    // these are the plans the program runs with.
    std::string line = label(n) + " (generated in " + std::to_string(static_cast<int>(genSec)) + " s):";
    // Plans are taken after all postings and cancels, on the file as they left it.
    for (const auto& [what, sql] : kLookups) line += std::string("\n    ") + what + ": " + raw.plan(sql);
    plans.push_back(line);
  }
  std::printf("\nplans:\n");
  for (const std::string& p : plans) std::printf("  %s\n", p.c_str());
  // Without --keep the whole temporary root goes, every size's folder with it.
  if (keep.empty()) fs::remove_all(root);
  return 0;
}
