#include "admin/denominate.h"


#include <ctime>
#include <filesystem>

#include "admin/backup.h"
#include "core/db.h"
#include "core/units.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kWord = "ДЕНОМИНАЦИЯ";
constexpr const char* kRefused = "Деноминация не выполнена: нужен делитель от 2 и слово ДЕНОМИНАЦИЯ";
constexpr const char* kDenominated = "Цены по всей базе поделены на %n. Копия до деноминации: %f";
constexpr const char* kAuditRef = "1/%n, копия %f";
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

// The column divided by ?2, rounded to the nearest whole number with halves
// away from zero, in integer arithmetic throughout (a real division would
// lose kopecks on large amounts): the truncated quotient, plus one step away
// from zero when the remainder is at least half the divisor. The remainder
// is compared as |r| >= n - |r|, which cannot overflow. NULL stays NULL.
std::string divided(const char* c) {
  std::string col(c);
  return col + " = CASE WHEN " + col + " IS NULL THEN NULL ELSE " + col + " / ?2 + CASE WHEN abs(" +
         col + " % ?2) >= ?2 - abs(" + col + " % ?2) THEN (CASE WHEN " + col +
         " < 0 THEN -1 ELSE 1 END) ELSE 0 END END";
}

// Built from the fixed table only.
std::string updateOf(const MoneyTable& t) {
  std::string sql = std::string("UPDATE ") + t.table + " SET ";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += divided(t.columns[i]);
  }
  return sql + " WHERE " + t.scope;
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
    name = freeCopyName(dir);
    op = kCopyOp;
    // A copy that failed leaves nothing under its name.
    TRY(backupHeld(app, tx, dir + "/" + name));
    for (const MoneyTable& t : kMoneyColumns) {
      op = std::string(kOp) + " " + t.table;
      TRY(tx.exec(updateOf(t), {u.TenantID, n}));
    }
    op = kOp;
    db::audit(tx, u.TenantID, u.ID, kAction, filled(kAuditRef, n, name));
    return {};
  });
  if (!st) return app.fail(res, req, op, st.err());
  // A bulk write, as an import is: the statistics are looked at again.
  db::keepStatistics(app.db);
  redirect(res, std::string("/settings?msg=") + queryEscape(filled(kDenominated, n, name)));
}
