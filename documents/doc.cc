#include "documents/doc.h"

#include <limits>

#include "core/log.h"

const std::map<std::string, std::string, std::less<>> docTypePerm = [] {
  std::map<std::string, std::string, std::less<>> m;
  for (const DocTypeRow& t : kDocTypes) m.emplace(t.code, t.code);
  return m;
}();

namespace {

// Texts of this file shown to users.
constexpr const char* kNotFound = "документ не найден";
constexpr const char* kNoRight = "нет прав на документ";
constexpr const char* kDefaultUnit = "шт";

int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

template <class F>
int64_t sumLines(const std::vector<DocLine>& lines, F amount) {
  __int128 total = 0;
  for (const DocLine& l : lines) total += amount(l);
  return saturate(total);
}

const char* const kHeaderSelect =
    "SELECT d.id, d.point_id, coalesce(d.person_id, 0), d.user_id, d.number, coalesce(d.sum, 0), "
    "coalesce(d.sum_purchase, 0), coalesce(d.pledge_sum, 0), d.uuid, d.dtype, d.ddate, d.state, "
    "coalesce(d.deal_kind, ''), coalesce(d.pledge_until, ''), coalesce(d.settlement, ''), "
    "coalesce(d.comment, ''), coalesce(p.short_name, ''), coalesce(u.name, ''), "
    "coalesce(strftime('%H:%M', coalesce(d.posted_at, d.created_at), 'localtime'), ''), "
    "coalesce(d.fiscal, '') "
    "FROM documents d "
    "LEFT JOIN persons p ON p.id = d.person_id "
    "LEFT JOIN users u ON u.id = d.user_id "
    "WHERE d.id = ? AND d.tenant_id = ?";

// Lines whose goods row is gone drop out through the inner join.
const char* const kLinesSelect =
    "SELECT l.id, l.goods_id, l.qty, coalesce(l.purchase, 0), coalesce(l.retail, 0), "
    "l.base_price, coalesce(g.name, ''), coalesce(g.barcode, ''), coalesce(g.label_text, ''), "
    "coalesce(g.condition, ''), coalesce(w.name, ''), coalesce(g.attrs, ''), "
    "coalesce(g.article, ''), coalesce(un.name, ''), coalesce(g.comment, '') "
    "FROM document_lines l "
    "JOIN goods g ON g.id = l.goods_id "
    "LEFT JOIN warranties w ON w.id = g.warranty_id "
    "LEFT JOIN units un ON un.id = g.unit_id "
    "WHERE l.doc_id = ? ORDER BY l.sort, l.id";

}  // namespace

bool isDealKind(std::string_view kind) {
  if (kind.empty()) return true;
  for (const KeyName& k : kDealKinds) {
    if (kind == k.key) return true;
  }
  return false;
}

int64_t lineAmount(int64_t price, int64_t qty) {
  return saturate(static_cast<__int128>(price) * qty / 1000);
}

// ---- DocLine ----

int64_t DocLine::Diff() const { return Retail < Base ? saturate(static_cast<__int128>(Base) - Retail) : 0; }

int64_t DocLine::Discount() const {
  if (Retail >= Base) return 0;
  return saturate((static_cast<__int128>(Base) - Retail) * Qty / 1000);
}

// ---- Doc ----

bool Doc::IsIn() const {
  const DocType t = type();
  return t == DocType::Supply || t == DocType::Purchase || t == DocType::Return;
}

bool Doc::BuyIn() const {
  const DocType t = type();
  return t == DocType::Supply || t == DocType::Purchase;
}

std::string Doc::PostLabel() const { return postLabel(type()); }

int64_t Doc::LinePrice(const DocLine& l) const {
  const DocType t = type();
  return t == DocType::Sale || t == DocType::Return ? l.Retail : l.Purchase;
}

int64_t Doc::Total() const { return BuyIn() ? SumPurchase : Sum; }

int64_t Doc::ScansOfDoc() const {
  int64_t n = 0;
  for (const Attachment& a : Scans) {
    if (a.DocID == ID) ++n;
  }
  return n;
}

int64_t Doc::SumRetail() const {
  return sumLines(Lines, [](const DocLine& l) { return l.RetailSum(); });
}
int64_t Doc::SumPurch() const {
  return sumLines(Lines, [](const DocLine& l) { return l.PurchSum(); });
}
int64_t Doc::SumBase() const {
  return sumLines(Lines, [](const DocLine& l) { return l.BaseSum(); });
}
int64_t Doc::SumQty() const {
  return sumLines(Lines, [](const DocLine& l) { return l.Qty; });
}

// ---- Loading ----

Result<Doc> doc(App& app, int64_t tenantID, int64_t id) {
  auto row = app.db.queryRow(kHeaderSelect, {id, tenantID});
  if (!row) return row.err().wrap("документ " + std::to_string(id));
  if (!*row) return Error::notFound(kNoRows);
  const db::Row& r = **row;
  Doc d;
  d.ID = r.i(0);
  d.PointID = r.i(1);
  d.PersonID = r.i(2);
  d.UserID = r.i(3);
  d.Number = r.i(4);
  d.Sum = r.i(5);
  d.SumPurchase = r.i(6);
  d.PledgeSum = r.i(7);
  d.UUID = r.s(8);
  d.Type = r.s(9);
  d.Date = r.s(10);
  d.State = r.s(11);
  d.DealKind = r.s(12);
  d.PledgeUntil = r.s(13);
  d.Settlement = r.s(14);
  d.Comment = r.s(15);
  d.PersonName = r.s(16);
  d.UserName = r.s(17);
  d.Time = r.s(18);
  d.Fiscal = r.s(19);

  Status st = app.db.each(kLinesSelect, {id}, [&](const db::Row& lr) {
    DocLine l;
    l.ID = lr.i(0);
    l.GoodsID = lr.i(1);
    l.Qty = lr.i(2);
    l.Purchase = lr.i(3);
    l.Retail = lr.i(4);
    l.Base = lr.null(5) ? l.Retail : lr.i(5);
    l.Name = lr.s(6);
    l.Barcode = lr.s(7);
    l.LabelText = lr.s(8);
    l.Condition = lr.s(9).empty() ? "used" : lr.s(9);
    l.Warranty = lr.s(10);
    std::string attrs = lr.s(11);
    l.Serial = serialOf(attrs.empty() ? "{}" : attrs);
    l.Article = lr.s(12);
    l.Unit = lr.s(13).empty() ? kDefaultUnit : lr.s(13);
    l.GoodsComment = lr.s(14);
    l.Sum = d.LineSum(l);
    d.Lines.push_back(std::move(l));
    return true;
  });
  if (!st) return st.err().wrap("строки документа " + std::to_string(id));

  if (d.PersonID > 0) {
    // A deleted or missing counterparty leaves the document loadable.
    auto p = personOfDocument(app, d.PersonID);
    if (p) {
      d.Scans = p->Attachments;
      d.Person = std::move(*p);
    } else if (!p.is(ErrorKind::NotFound)) {
      logLine("документ", id, "контрагент", d.PersonID, p.error());
    }
  }
  return d;
}

Result<Doc> docOfKit(App& app, const Goods& kit) {
  auto tenant = app.db.queryRow("SELECT tenant_id FROM goods WHERE id = ?", {kit.ID});
  if (!tenant) return tenant.err().wrap("комплект " + std::to_string(kit.ID));
  if (!*tenant) return Error::notFound(kNoRows);
  return doc(app, (*tenant)->i(0), kit.KitDoc);
}

std::optional<std::string> missingRight(const User* u, const Doc& d) {
  auto it = docTypePerm.find(d.Type);
  std::string right = it == docTypePerm.end() ? std::string() : it->second;
  if (!u || right.empty() || !u->Can(right)) return right;
  if (d.UserID != u->ID && !u->Can("others_docs")) return std::string("others_docs");
  return std::nullopt;
}

Result<Doc> loadDoc(App& app, Req& req) {
  const User* u = req.user();
  if (!u) return Error::forbidden(kNoRight);
  return openedBy(u, doc(app, u->TenantID, atoi64(req.param("id"))));
}

Result<Doc> openedBy(const User* u, Result<Doc> d) {
  if (!u) return Error::forbidden(kNoRight);
  if (!d) {
    // Missing or unreadable, the page says the same; a failed read is logged.
    if (d.is(ErrorKind::Internal)) logLine(kNotFound, d.error());
    return Error::notFound(std::string(kNotFound) + ": " + d.error());
  }
  if (missingRight(u, *d)) return Error::forbidden(kNoRight);
  return std::move(*d);
}

Result<int64_t> nextDocNumber(db::Execer& ex, int64_t tenantID) {
  auto n = ex.scalar("SELECT coalesce(max(number), 0) + 1 FROM documents WHERE tenant_id = ?",
                     {tenantID});
  if (!n) return n.err().wrap("номер документа");
  if (*n <= 0) return Error::internal("номер документа: нет ответа базы");
  return *n;
}
