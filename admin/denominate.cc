#include "admin/denominate.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "admin/backup.h"
#include "core/db.h"
#include "core/money.h"
#include "core/text.h"
#include "core/units.h"
#include "documents/cash.h"
#include "documents/lines.h"
#include "documents/register_calls.h"
#include "documents/vocabulary.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kWord = "ДЕНОМИНАЦИЯ";
constexpr const char* kRefused = "Деноминация не выполнена: нужен делитель от 2 и слово ДЕНОМИНАЦИЯ";
constexpr const char* kDenominated = "Цены по всей базе поделены на %n. Копия до деноминации: %f";
constexpr const char* kAuditRef = "1/%n, копия %f";
constexpr const char* kCallsOpen =
    "Деноминация не выполнена: касса не завершила операции, начатые в прежних деньгах, — %s. "
    "Завершите их (повторите операцию или ответьте на странице вызова кассы) и повторите деноминацию";
// One unfinished call of the register as the refusal names it, by what it is for.
struct CallText {
  std::string_view what;
  const char* text;  // %n the call, %d the document, %s the sum, %h the shift
};
constexpr CallText kCallTexts[] = {
    {"post", "вызов кассы №%n: чек по документу «%d» на %s ₽"},
    {"cancel", "вызов кассы №%n: обратный чек по документу «%d» на %s ₽"},
    {"cash_in", "вызов кассы №%n: внесение %s ₽"},
    {"cash_out", "вызов кассы №%n: изъятие %s ₽"},
    {"close", "вызов кассы №%n: Z-отчёт смены №%h"},
};
constexpr const char* kCopyOp = "копия перед деноминацией";
constexpr const char* kOp = "деноминация";
constexpr const char* kAction = "denominate";

// The money columns (kopecks) of each table, and how its rows are the
// shop's: document lines belong to their document's shop.
struct MoneyTable {
  const char* table;
  std::vector<const char*> columns;
  const char* scope;
};
const MoneyTable kMoneyColumns[] = {
    {"goods", {"price", "purchase"}, "tenant_id = ?1"},
    {"documents", {"pledge_sum", "sum", "sum_purchase"}, "tenant_id = ?1"},
    {"document_lines",
     {"purchase", "retail", "base_price"},
     "doc_id IN (SELECT id FROM documents WHERE tenant_id = ?1)"},
    {"lots", {"purchase", "retail"}, "tenant_id = ?1"},
    {"payments", {"sum"}, "tenant_id = ?1"},
    {"shifts", {"cash_start", "cash_end"}, "tenant_id = ?1"},
};

// The value `v` (a column, or a parameter) divided by ?2, rounded to the
// nearest whole number with halves away from zero, in integer arithmetic
// throughout (a real division would lose kopecks on large amounts): the
// truncated quotient, plus one step away from zero when the remainder is at
// least half the divisor. The remainder is compared as |r| >= n - |r|, which
// cannot overflow. NULL stays NULL.
std::string quotient(const std::string& v) {
  return "CASE WHEN " + v + " IS NULL THEN NULL ELSE " + v + " / ?2 + CASE WHEN abs(" + v +
         " % ?2) >= ?2 - abs(" + v + " % ?2) THEN (CASE WHEN " + v +
         " < 0 THEN -1 ELSE 1 END) ELSE 0 END END";
}

// Built from the fixed table only.
std::string updateOf(const MoneyTable& t) {
  std::string sql = std::string("UPDATE ") + t.table + " SET ";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += std::string(t.columns[i]) + " = " + quotient(t.columns[i]);
  }
  return sql + " WHERE " + t.scope;
}

// Dividing each column on its own breaks the books by kopecks: a sale of
// lines of 1 234,00, 1 234,00 and 1 227,00 (3 695,00) divided by 1000 has
// lines of 1,23 each (3,69) but a sum and a payment of 3,70. So what
// balanced before the division is made to balance after it, from the
// rounded lines up:
//  (1) a document whose sums were its lines' has the sums of its rounded
//      lines (lineTotals, line by line as everywhere);
//  (2) a payment that was its document's amount, or that amount negated (a
//      return, a buy-in), is the document's new amount with the same sign;
//  (3) a shift that opened with the cash its predecessor at the point
//      closed with opens with that shift's new closing cash;
//  (4) a closed shift's counted cash stands where it stood against its books
//      (opening cash plus cash payments): on them when it balanced, else off
//      by its difference divided.
// Whatever did not balance before (an imported document, say) is divided as
// it stands.

// The amount a document's payment is made of: a buy-in pays its purchase
// total, any other document its retail total (Doc::Total).
constexpr const char* kDocAmount =
    "CASE WHEN d.dtype IN ('supply', 'purchase') THEN d.sum_purchase ELSE d.sum END";

// What balanced before the division.
struct Books {
  struct Document {
    int64_t id;
    bool sum, purchase;  // which of the sums were the lines'
  };
  struct Payment {
    int64_t id, docID, sign;  // +1: the document's amount; -1: negated
  };
  struct Shift {
    int64_t id = 0;
    bool closed = false;
    bool chained = false;  // opened with the cash its predecessor closed with
    bool counted = false;  // closed, its counted cash `difference` off its books
    int64_t difference = 0;
  };
  std::vector<Document> documents;
  std::vector<Payment> payments;
  std::vector<std::vector<Shift>> points;  // each point's shifts in the order written
};

// A shift's books: the opening cash plus its cash payments.
Result<int64_t> booksOf(db::Execer& tx, int64_t shiftID, int64_t cashStart) {
  return totalsOf(cashStart, TRY(shiftOpsOn(tx, shiftID))).Cash;
}

Result<Books> booksBefore(db::Tx& tx, int64_t tenantID) {
  Books b;
  struct Sums {
    int64_t id, sum, purchase;
    bool hasSum, hasPurchase;
  };
  std::vector<Sums> docs;
  TRY(tx.each("SELECT id, sum, sum_purchase FROM documents WHERE tenant_id = ? ORDER BY id",
              {tenantID}, [&](const db::Row& r) {
                docs.push_back({r.i(0), r.i(1), r.i(2), !r.null(1), !r.null(2)});
                return true;
              }));
  for (const Sums& d : docs) {
    const LineTotals lines = TRY(lineTotals(tx, d.id));
    const bool sum = d.hasSum && d.sum == lines.Sum;
    const bool purchase = d.hasPurchase && d.purchase == lines.Purchase;
    if (sum || purchase) b.documents.push_back({d.id, sum, purchase});
  }

  TRY(tx.each(std::string("SELECT p.id, p.doc_id, p.sum, ") + kDocAmount +
                  " FROM payments p JOIN documents d ON d.id = p.doc_id WHERE p.tenant_id = ? "
                  "ORDER BY p.id",
              {tenantID}, [&](const db::Row& r) {
                if (r.null(3)) return true;
                const __int128 paid = r.i(2), amount = r.i(3);
                if (paid == amount) b.payments.push_back({r.i(0), r.i(1), 1});
                else if (paid == -amount) b.payments.push_back({r.i(0), r.i(1), -1});
                return true;
              }));

  struct Stored {
    int64_t id, point, start, end;
    bool closed, hasStart, hasEnd;
  };
  std::vector<Stored> shifts;
  TRY(tx.each("SELECT id, point_id, cash_start, cash_end, closed_at IS NOT NULL FROM shifts "
              "WHERE tenant_id = ? ORDER BY point_id, id",
              {tenantID}, [&](const db::Row& r) {
                shifts.push_back({r.i(0), r.i(1), r.i(2), r.i(3), r.i(4) != 0, !r.null(2), !r.null(3)});
                return true;
              }));
  int64_t point = 0;
  bool hasClose = false;  // the point's last closed shift so far, with its counted cash
  int64_t lastClose = 0;
  for (const Stored& s : shifts) {
    if (b.points.empty() || s.point != point) {
      point = s.point;
      hasClose = false;
      b.points.emplace_back();
    }
    Books::Shift sb{.id = s.id, .closed = s.closed};
    sb.chained = s.hasStart && hasClose && s.start == lastClose;
    if (s.closed && s.hasStart && s.hasEnd) {
      const int64_t books = TRY(booksOf(tx, s.id, s.start));
      sb.counted = true;
      sb.difference = saturatedInt64(static_cast<__int128>(s.end) - books);
    }
    if (s.closed) {
      hasClose = s.hasEnd;
      lastClose = s.end;
    }
    b.points.back().push_back(sb);
  }
  return b;
}

Status balanceAfter(db::Tx& tx, int64_t n, const Books& b) {
  for (const Books::Document& d : b.documents) {
    const LineTotals lines = TRY(lineTotals(tx, d.id));
    TRY(tx.exec("UPDATE documents SET sum = iif(?2, ?3, sum), "
                "sum_purchase = iif(?4, ?5, sum_purchase) WHERE id = ?1",
                {d.id, d.sum, lines.Sum, d.purchase, lines.Purchase}));
  }
  for (const Books::Payment& p : b.payments) {
    TRY(tx.exec(std::string("UPDATE payments SET sum = ?2 * (SELECT ") + kDocAmount +
                    " FROM documents d WHERE d.id = ?3) WHERE id = ?1",
                {p.id, p.sign, p.docID}));
  }
  for (const std::vector<Books::Shift>& shifts : b.points) {
    int64_t lastClose = 0;  // the last closed shift's counted cash, as balanced here
    for (const Books::Shift& s : shifts) {
      auto row = TRY(tx.queryRow("SELECT cash_start, cash_end FROM shifts WHERE id = ?", {s.id}));
      if (!row) continue;
      int64_t start = row->i(0), end = row->i(1);
      if (s.chained) {
        start = lastClose;
        TRY(tx.exec("UPDATE shifts SET cash_start = ? WHERE id = ?", {start, s.id}));
      }
      if (s.counted) {
        const int64_t off =
            s.difference == 0 ? 0 : TRY(tx.scalar("SELECT " + quotient("?1"), {s.difference, n}));
        end = saturatedInt64(static_cast<__int128>(TRY(booksOf(tx, s.id, start))) + off);
        TRY(tx.exec("UPDATE shifts SET cash_end = ? WHERE id = ?", {end, s.id}));
      }
      if (s.closed) lastClose = end;
    }
  }
  return {};
}

// A register call begun before the division and finished after it would be
// booked in the old money (a deposit of 777 as 777,00 instead of 0,78), and
// a printed receipt would no longer match its draft: none may be open.
Status refuseWhileCallsOpen(db::Execer& tx, int64_t tenantID) {
  const std::vector<OpenCall> open = TRY(unfinishedCalls(tx, tenantID));
  if (open.empty()) return {};
  std::vector<std::string> named;
  for (const OpenCall& c : open) {
    std::string text = "вызов кассы №%n";
    for (const CallText& t : kCallTexts) {
      if (t.what == c.What) text = t.text;
    }
    text = replaceAll(std::move(text), "%n", std::to_string(c.ID));
    text = replaceAll(std::move(text), "%d", docTypeName(c.DocType) + " №" + std::to_string(c.DocNumber));
    text = replaceAll(std::move(text), "%s", money(c.Sum));
    named.push_back(replaceAll(std::move(text), "%h", std::to_string(c.ShiftID)));
  }
  std::string list;
  for (const std::string& one : named) list += (list.empty() ? "" : "; ") + one;
  return Error::invalid(replaceAll(kCallsOpen, "%s", list));
}

std::string filled(std::string text, int64_t n, const std::string& file) {
  text = replaceAll(std::move(text), "%n", std::to_string(n));
  return replaceAll(std::move(text), "%f", file);
}

// "point-pre-denom-2025-03-14-093005.db"; a second run within the same
// second gets "-2", "-3", … so it never replaces the copy of the first.
std::string freeCopyName(const std::string& dir) {
  const std::string base = "point-pre-denom-" + localTime("%Y-%m-%d-%H%M%S");
  std::string name = base + ".db";
  std::error_code ec;
  for (int k = 2; fs::exists(dir + "/" + name, ec); ++k) name = base + "-" + std::to_string(k) + ".db";
  return name;
}

}  // namespace

void denominate(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const int64_t n = atoi64(req.form("n"));
  const std::string typed = req.form("confirm");
  if (n < 2 || upperCased(trimSpace(typed)) != kWord) {
    return redirect(res, std::string("/settings?msg=") + queryEscape(kRefused));
  }

  const std::string dir = backupDir(app);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return app.fail(res, req, kCopyOp, Error::internal(ec.message()));

  // The writer is taken before the copy and kept until the commit, so no
  // write of another request or process falls between them.
  std::string op = kOp;
  std::string name;
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    TRY(refuseWhileCallsOpen(tx, u.TenantID));
    name = freeCopyName(dir);
    op = kCopyOp;
    // A copy that failed leaves nothing under its name.
    TRY(backupHeld(app, tx, dir + "/" + name));
    op = kOp;
    const Books books = TRY(booksBefore(tx, u.TenantID));
    for (const MoneyTable& t : kMoneyColumns) {
      op = std::string(kOp) + " " + t.table;
      TRY(tx.exec(updateOf(t), {u.TenantID, n}));
    }
    op = kOp;
    TRY(balanceAfter(tx, n, books));
    db::audit(tx, u.TenantID, u.ID, kAction, filled(kAuditRef, n, name));
    return {};
  });
  if (st.is(ErrorKind::Invalid)) return redirect(res, std::string("/settings?msg=") + queryEscape(st.error()));
  if (!st) return app.fail(res, req, op, st.err());
  // A bulk write, as an import is: the statistics are looked at again.
  db::keepStatistics(app.db);
  redirect(res, std::string("/settings?msg=") + queryEscape(filled(kDenominated, n, name)));
}
