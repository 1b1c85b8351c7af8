#include "documents/lines.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "catalogue/goods.h"
#include "core/fill_format.h"
#include "core/log.h"
#include "core/money.h"
#include "core/settings.h"
#include "core/units.h"
#include "documents/posting.h"
#include "documents/receipt_match.h"

namespace {

// Texts shown to users.
constexpr const char* kNoDocument = "документ не найден";
constexpr const char* kOpLine = "строка";
constexpr const char* kOpSave = "документ";
constexpr const char* kDiscountRange =
    "Скидка — от 0 до 99 % (отрицательная — только с правом «Отрицательная скидка»)";
constexpr const char* kDiscountLimit = "Ваша роль даёт скидку не больше %d %";
constexpr const char* kMarkupRange = "Наценка — от 0 до 1000 %";
constexpr const char* kKitTooDeep = "комплект вложен в комплект слишком глубоко";
constexpr const char* kAboveBase =
    "Цена «%s» выше базовой %s ₽ — только с правом «Отрицательная скидка»";
constexpr const char* kAboveSale =
    "Цена возврата «%s» выше цены продажи %s ₽ — только с правом «Отрицательная скидка»";
constexpr const char* kOverSold = "Возврат «%s» больше проданного: вернуть можно не больше %s";

// Kits inside template kits nest only as deep as this (a loop in old data
// would otherwise never end).
constexpr int kMaxKitDepth = 8;

int64_t clamp64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Inside a write transaction: the document is there and still a draft. The
// transaction holds the write lock, so the answer stays true until commit.
Status requireDraft(db::Execer& tx, int64_t docID) {
  auto row = TRY(tx.queryRow("SELECT state FROM documents WHERE id = ?", {docID}));
  if (!row) return Error::notFound(kNoDocument);
  if (docStateOf(row->text(0)) != DocState::Draft) return Error::conflict(kNotDraft);
  return {};
}

}  // namespace

std::string linesPage(int64_t id) { return "/docs/" + std::to_string(id); }

Status editDraft(App& app, int64_t docID, const std::function<Status(db::Tx&)>& edit) {
  return db::inTx(app.db, [&](db::Tx& tx) -> Status {
    TRY(requireDraft(tx, docID));
    // A receipt out for the draft holds its lines, prices and payment.
    const ReceiptBound bound = TRY(ReceiptBound::before(tx, docID));
    TRY(edit(tx));
    TRY(recalc(tx, docID));
    return bound.after(tx);
  });
}

namespace {

// A plain goods item onto the document: merged into its line, or a new line
// after the others.
Status addPlain(App& app, const Doc& d, const Goods& g, int64_t qty, int64_t purchase,
                int64_t retail, const User* seller, std::string* kept) {
  const bool typedRetail = retail >= 0;
  if (purchase < 0) purchase = g.Purchase;
  if (retail < 0) retail = g.Price;
  std::optional<std::string> overLimit;
  if (seller && d.type() == DocType::Sale) {
    overLimit = linePriceRefusal(g.Price, retail, seller->MaxDiscount);
  }
  if (qty < 0 || qty > kMaxLineQty) return Error::invalid(kNumberOutOfRange);
  if (purchase > kMaxLinePrice || retail > kMaxLinePrice) return Error::invalid(kNumberOutOfRange);
  return editDraft(app, d.ID, [&](db::Tx& tx) -> Status {
    const LineLimits limits = TRY(lineLimits(tx, d.ID, d.type(), seller));
    std::optional<db::Row> line;
    if (d.type() != DocType::Inventory) {  // an inventory counts each scan on a line of its own
      line = TRY(tx.queryRow(
          "SELECT id, qty, coalesce(retail, 0), base_price FROM document_lines "
          "WHERE doc_id = ? AND goods_id = ? ORDER BY sort, id LIMIT 1",
          {d.ID, g.ID}));
    }
    if (line) {
      if (line->i(1) <= kMaxLineQty - qty) {
        if (auto why = limits.quantityRefusal(g.ID, g.Name, line->i(1) + qty)) {
          return Error::forbidden(*why);
        }
      }
      auto r = TRY(tx.exec("UPDATE document_lines SET qty = qty + ? WHERE id = ? AND qty <= ?",
                           {qty, line->i(0), kMaxLineQty - qty}));
      if (r.changes != 1) return Error::invalid(kNumberOutOfRange);
      // The line keeps its price; one typed above the seller's ceiling is
      // said, as a new line's would be refused.
      if (kept && typedRetail && retail != line->i(2)) {
        const int64_t base = line->null(3) ? retail : line->i(3);
        if (auto why = limits.priceRefusal(g.ID, g.Name, base, retail)) *kept = std::move(*why);
      }
      return {};
    }
    // A merged line keeps its price; only a new line takes the typed one.
    if (overLimit) return Error::forbidden(*overLimit);
    if (auto why = limits.quantityRefusal(g.ID, g.Name, qty)) return Error::forbidden(*why);
    if (auto why = limits.priceRefusal(g.ID, g.Name, g.Price, retail)) return Error::forbidden(*why);
    TRY(tx.exec(
        "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
        "VALUES (?, ?, ?, ?, ?, ?, "
        "(SELECT coalesce(max(sort), 0) + 1 FROM document_lines WHERE doc_id = ?))",
        {d.ID, g.ID, qty, purchase, retail, g.Price, d.ID}));
    return {};
  });
}

Status addAt(App& app, const Doc& d, int64_t goodsID, int64_t qty, int64_t purchase,
             int64_t retail, const User* seller, std::string* kept, int depth) {
  Goods g = TRY(goodsByID(app.db, goodsID));
  // A kit's kind is the type of the document that assembled it.
  const DocType kind = docTypeOf(g.Kit);
  const DocType type = d.type();
  const bool packed = kind == DocType::Pack &&
                      (type == DocType::Sale || type == DocType::Writeoff || type == DocType::Pack);
  if (kind != DocType::Sample && !packed) return addPlain(app, d, g, qty, purchase, retail, seller, kept);

  if (depth >= kMaxKitDepth) return Error::invalid(kKitTooDeep);
  auto kit = docOfKit(app, g);
  if (!kit) return kit.err().wrap("комплект " + g.Name);
  if (packed) {
    // Parts freed for a document posted meanwhile would be lost to it.
    auto draft = TRY(app.db.scalar("SELECT count(*) FROM documents WHERE id = ? AND state = 'draft'",
                                   {d.ID}));
    if (draft == 0) return Error::conflict(kNotDraft);
    // The kit would be unpacked for a line its draft's receipt refuses.
    TRY(refuseAddingWhileOut(app.db, d.ID, g.Name));
    TRY(unpackKit(app, g));
  }
  for (const DocLine& part : kit->Lines) {
    // One packed kit is one set of parts at the kit's prices; a template
    // scales its parts by the quantity asked for, at catalogue prices.
    const int64_t partQty =
        packed ? part.Qty : clamp64(static_cast<__int128>(qty) * part.Qty / 1000);
    TRY(addAt(app, d, part.GoodsID, partQty, -1, packed ? part.Retail : -1, nullptr, nullptr, depth + 1));
  }
  return {};
}

// The refusal of a discount above the role's limit.
std::string limitText(int64_t maxDiscount) {
  return fillFormat(kDiscountLimit, {std::to_string(maxDiscount)});
}

}  // namespace

// ---- pricing ----

int64_t discountedPrice(int64_t base, int64_t pct) {
  if (pct == 0) return base;
  __int128 v = static_cast<__int128>(base) * (static_cast<__int128>(10000) - pct) / 10000;
  return clamp64(v / 100 * 100);
}

int64_t markedUpPrice(int64_t purchase, int64_t pct) {
  __int128 v = static_cast<__int128>(purchase) * (static_cast<__int128>(10000) + pct) / 10000;
  return clamp64((v + 99) / 100 * 100);
}

std::optional<std::string> discountRefusal(int64_t pct, bool negativeAllowed, int64_t maxDiscount) {
  if ((pct < 0 && !negativeAllowed) || pct < -9999 || pct > 9999) return std::string(kDiscountRange);
  if (pct > static_cast<__int128>(maxDiscount) * 100) return limitText(maxDiscount);
  return std::nullopt;
}

std::optional<std::string> linePriceRefusal(int64_t base, int64_t retail, int64_t maxDiscount) {
  if (base <= 0 || retail >= base || maxDiscount >= 100) return std::nullopt;
  const __int128 lowest = static_cast<__int128>(base) * (100 - std::max<int64_t>(maxDiscount, 0)) / 100;
  if (retail >= lowest) return std::nullopt;
  return limitText(maxDiscount);
}

std::optional<std::string> LineLimits::quantityRefusal(int64_t goodsID, std::string_view name,
                                                       int64_t totalQty) const {
  if (type != DocType::Return || saleID <= 0) return std::nullopt;
  auto it = sold.find(goodsID);
  const int64_t left = it == sold.end() ? 0 : std::max<int64_t>(it->second.left, 0);
  if (totalQty <= left) return std::nullopt;
  return fillFormat(kOverSold, {name, qtyStr(left)});
}

std::optional<std::string> LineLimits::priceRefusal(int64_t goodsID, std::string_view name,
                                                    int64_t base, int64_t retail) const {
  if (aboveAllowed || (type != DocType::Sale && type != DocType::Return)) return std::nullopt;
  if (type == DocType::Return && saleID > 0) {
    // What the buyer paid, not today's catalogue price.
    auto it = sold.find(goodsID);
    if (it != sold.end()) {
      if (retail <= it->second.price) return std::nullopt;
      return fillFormat(kAboveSale, {name, money(it->second.price)});
    }
  }
  if (retail <= base) return std::nullopt;
  return fillFormat(kAboveBase, {name, money(base)});
}

Result<LineLimits> lineLimits(db::Execer& ex, int64_t docID, DocType type, const User* user) {
  LineLimits limits;
  limits.type = type;
  if (type != DocType::Sale && type != DocType::Return) return limits;
  limits.aboveAllowed = !user || user->Can("neg_discount");
  if (type != DocType::Return) return limits;
  limits.saleID = TRY(ex.scalar("SELECT coalesce(base_doc_id, 0) FROM documents WHERE id = ?", {docID}));
  if (limits.saleID <= 0) {
    limits.saleID = 0;
    return limits;
  }
  // A sale cancelled since sold nothing to take back.
  TRY(ex.each(
      "SELECT l.goods_id, sum(l.qty), max(coalesce(l.retail, 0)) FROM documents s "
      "JOIN document_lines l ON l.doc_id = s.id "
      "WHERE s.id = ? AND s.dtype = 'sale' AND s.state = 'posted' GROUP BY l.goods_id",
      {limits.saleID}, [&](const db::Row& r) {
        limits.sold[r.i(0)] = {r.i(1), r.i(2)};
        return true;
      }));
  TRY(ex.each(
      "SELECT l.goods_id, sum(l.qty) FROM documents r JOIN document_lines l ON l.doc_id = r.id "
      "WHERE r.base_doc_id = ? AND r.dtype = 'return' AND r.state = 'posted' AND r.id <> ? "
      "GROUP BY l.goods_id",
      {limits.saleID, docID}, [&](const db::Row& r) {
        if (auto it = limits.sold.find(r.i(0)); it != limits.sold.end()) it->second.left -= r.i(1);
        return true;
      }));
  return limits;
}

Result<std::optional<std::string>> saleSettlement(db::Execer& ex, int64_t returnID) {
  auto row = TRY(ex.queryRow(
      "SELECT coalesce(s.settlement, '') FROM documents r JOIN documents s ON s.id = r.base_doc_id "
      "WHERE r.id = ? AND r.dtype = 'return' AND s.dtype = 'sale'",
      {returnID}));
  if (!row || settlementOf(row->text(0)) == SettlementKind::Unknown) return std::optional<std::string>();
  return std::optional<std::string>(row->s(0));
}

bool markupAllowed(int64_t pct) { return pct >= 0 && pct <= 100000; }

bool isDocDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto number = [&](size_t from, size_t len) {
    int n = 0;
    for (size_t i = from; i < from + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      n = n * 10 + (s[i] - '0');
    }
    return n;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// ---- lines ----

Status addLine(App& app, const Doc& d, int64_t goodsID, int64_t qty, int64_t purchase,
               int64_t retail, const User* seller, std::string* kept) {
  return addAt(app, d, goodsID, qty, purchase, retail, seller, kept, 0);
}

Result<LineTotals> lineTotals(db::Execer& ex, int64_t docID) {
  __int128 sum = 0, purchase = 0;
  TRY(ex.each("SELECT qty, coalesce(purchase, 0), coalesce(retail, 0) FROM document_lines "
              "WHERE doc_id = ?",
              {docID}, [&](const db::Row& r) {
                sum += lineAmount(r.i(2), r.i(0));
                purchase += lineAmount(r.i(1), r.i(0));
                return true;
              }));
  return LineTotals{clamp64(sum), clamp64(purchase)};
}

Status recalc(db::Execer& ex, int64_t docID) {
  const LineTotals t = TRY(lineTotals(ex, docID));
  TRY(ex.exec("UPDATE documents SET sum = ?, sum_purchase = ?, updated_at = CURRENT_TIMESTAMP "
              "WHERE id = ?",
              {t.Sum, t.Purchase, docID}));
  return {};
}

std::string markupPct(App& app, int64_t tenantID) {
  return app.setting(tenantID, "markup_pct", "30");
}

// ---- pages ----

void docAddLine(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) return app.fail(res, req, kOpDocument, d.err());
  if (!d->Editable()) return app.fail(res, req, kOpLine, Error::conflict(kNotDraft));
  const User& u = *req.user();
  const int64_t goodsID = atoi64(req.form("goods_id"));
  if (goodsID > 0) {
    auto mine = goodsOfTenant(app.db, u.TenantID, goodsID);
    if (!mine) return app.fail(res, req, kOpLine, mine.err());
    if (!*mine) return app.fail(res, req, kOpLine, Error::notFound(kGoodsNotFound).wrap(kOpLine));
    auto priceOf = [&](std::string_view field) -> Result<int64_t> {
      const std::string text = req.form(field);
      return text.empty() ? Result<int64_t>(int64_t{-1}) : parseMoneyChecked(text);
    };
    // A user without "see_purchase" gets the goods item's own purchase price.
    auto purchase = u.Can("see_purchase") ? priceOf("purchase") : Result<int64_t>(int64_t{-1});
    auto retail = priceOf("retail");
    auto qty = parseQtyChecked(req.form("qty"));
    for (const Result<int64_t>* v : {&purchase, &retail, &qty}) {
      if (!*v) return app.fail(res, req, kOpLine, inOp(kOpLine, v->err()));
    }
    std::string kept;
    Status st = addLine(app, *d, goodsID, *qty, *purchase, *retail, &u, &kept);
    if (st.is(ErrorKind::Forbidden)) return redirect(res, withField(linesPage(d->ID), "msg", st.error()));
    if (!st) return app.fail(res, req, kOpLine, inOp(kOpLine, st.err()));
    if (!kept.empty()) return redirect(res, withField(linesPage(d->ID), "msg", kept));
  }
  redirect(res, linesPage(d->ID));
}

void docDelLine(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) return app.fail(res, req, kOpDocument, d.err());
  if (d->Editable()) {
    const int64_t line = atoi64(req.param("line"));
    Status st = editDraft(app, d->ID, [&](db::Tx& tx) -> Status {
      TRY(tx.exec("DELETE FROM document_lines WHERE id = ? AND doc_id = ?", {line, d->ID}));
      return {};
    });
    if (!st && !st.is(ErrorKind::Conflict)) return app.fail(res, req, kOpLine, st.err());
  }
  redirect(res, linesPage(d->ID));
}

void docDiscount(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) return app.fail(res, req, kOpDocument, d.err());
  const std::string page = linesPage(d->ID);
  if (!d->Editable() || d->type() != DocType::Sale) return redirect(res, page);
  const User& u = *req.user();
  auto typed = parseMoneyChecked(req.form("pct"));
  if (!typed) return redirect(res, withField(page, "msg", typed.error()));
  const int64_t pct = *typed;
  if (auto why = discountRefusal(pct, u.Can("neg_discount"), u.MaxDiscount)) {
    return redirect(res, withField(page, "msg", *why));
  }
  Status st = editDraft(app, d->ID, [&](db::Tx& tx) -> Status {
    struct Price {
      int64_t line, retail;
    };
    std::vector<Price> prices;
    TRY(tx.each("SELECT id, coalesce(base_price, retail, 0) FROM document_lines WHERE doc_id = ?",
                {d->ID}, [&](const db::Row& r) {
                  prices.push_back({r.i(0), discountedPrice(r.i(1), pct)});
                  return true;
                }));
    for (const Price& p : prices) {
      TRY(tx.exec("UPDATE document_lines SET retail = ? WHERE id = ?", {p.retail, p.line}));
    }
    return {};
  });
  if (!st && !st.is(ErrorKind::Conflict)) return app.fail(res, req, kOpSave, st.err());
  redirect(res, page);
}

void docRate(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) return app.fail(res, req, kOpDocument, d.err());
  const std::string page = linesPage(d->ID);
  if (!d->Editable() || !d->IsIn()) return redirect(res, page);
  const User& u = *req.user();
  const std::string typed = req.form("pct");
  auto checked = parseMoneyChecked(typed);
  if (!checked) return redirect(res, withField(page, "msg", checked.error()));
  const int64_t pct = *checked;
  if (!markupAllowed(pct)) return redirect(res, withField(page, "msg", kMarkupRange));
  Status st = editDraft(app, d->ID, [&](db::Tx& tx) -> Status {
    const LineLimits limits = TRY(lineLimits(tx, d->ID, d->type(), &u));
    struct Price {
      int64_t line, retail;
    };
    std::vector<Price> prices;
    std::optional<std::string> refused;
    // A goods item's markup group, when it has a markup, wins over the typed one.
    TRY(tx.each("SELECT l.id, coalesce(l.purchase, 0), coalesce(m.pct, 0), l.goods_id, "
                "coalesce(g.name, ''), l.base_price FROM document_lines l "
                "LEFT JOIN goods g ON g.id = l.goods_id "
                "LEFT JOIN markup_groups m ON m.id = g.markup_group_id "
                "WHERE l.doc_id = ? AND coalesce(l.purchase, 0) > 0",
                {d->ID}, [&](const db::Row& r) {
                  const int64_t group = r.i(2);
                  const int64_t retail = markedUpPrice(r.i(1), group > 0 ? group : pct);
                  // A line without a base price has no ceiling of its own.
                  refused = limits.priceRefusal(r.i(3), r.text(4), r.null(5) ? retail : r.i(5), retail);
                  prices.push_back({r.i(0), retail});
                  return !refused;
                }));
    if (refused) return Error::forbidden(*refused);
    for (const Price& p : prices) {
      TRY(tx.exec("UPDATE document_lines SET retail = ? WHERE id = ?", {p.retail, p.line}));
    }
    TRY(setSetting(tx, u.TenantID, "markup_pct", typed));
    return {};
  });
  if (st.is(ErrorKind::Forbidden)) return redirect(res, withField(page, "msg", st.error()));
  if (!st && !st.is(ErrorKind::Conflict)) return app.fail(res, req, kOpSave, st.err());
  redirect(res, page);
}
