#include "reports/sales.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>

#include "core/log.h"
#include "core/units.h"
#include "documents/cash.h"
#include "documents/doc.h"
#include "reports/columns.h"
#include "reports/period.h"


namespace {

constexpr const char* kOpSales = "отчёт продаж";
constexpr const char* kOpRating = "рейтинг продаж";

// The report's own short and long names of the settlement kinds.
struct SettleNames {
  SettlementKind kind;
  const char* shortName;
  const char* longName;
};
constexpr SettleNames kSettle[] = {
    {SettlementKind::Cash, "нал", "Наличные"},   {SettlementKind::Card, "крт", "Карта"},
    {SettlementKind::Transfer, "б/н", "Б/Н"},    {SettlementKind::Credit, "кре", "Кредит"},
    {SettlementKind::Debt, "длг", "Долг"},
};

std::string settleShort(std::string_view s) {
  const SettlementKind kind = settlementOf(s);
  for (const auto& e : kSettle) {
    if (kind == e.kind) return e.shortName;
  }
  return "";
}
std::string settleLong(std::string_view s) {
  const SettlementKind kind = settlementOf(s);
  for (const auto& e : kSettle) {
    if (kind == e.kind) return e.longName;
  }
  return "";
}

int64_t idField(const Req& req, std::string_view name) {
  return std::max<int64_t>(0, atoi64(req.query(name)));
}

// The part both reports' pages share.
template <class Page>
void fillShared(Page& page, const KeyedPeriod& kp, const Req& req, const User& u) {
  page.P = kp.P;
  page.Period = kp.Key;
  page.Kind = req.query("kind") == "services" ? "services" : "goods";
  page.SP = u.Can("see_purchase");
  page.Run = !req.query("run").empty();
}

// The text of the chosen entry; nothing when none matches.
const saleOpt* chosen(const std::vector<saleOpt>& opts, int64_t id) {
  for (const saleOpt& o : opts) {
    if (o.ID == id) return &o;
  }
  return nullptr;
}


}  // namespace

double markupPct(int64_t retail, int64_t purchase) {
  if (purchase == 0) return 100;
  __int128 n = (static_cast<__int128>(retail) - purchase) * 10000;
  __int128 d = purchase;
  const bool neg = (n < 0) != (d < 0);
  if (n < 0) n = -n;
  if (d < 0) d = -d;
  __int128 q = (2 * n + d) / (2 * d);
  return static_cast<double>(neg ? -q : q) / 100.0;
}

namespace {

// The statements below are planned without the planner's statistics as
// with them: a "+" before a column keeps an index of that column from
// leading. The period's documents come from documents_period (tenant,
// state, date), a bound whatever the buyer (one who buys everything, such
// as the default counterparty, would make documents_person read all his
// history), and the lines of those documents by document, never from a
// goods item's whole history.
//
// The statement of the period's lines, in the order document id, line
// sort, line id, with its arguments.
struct LineQuery {
  std::string sql;
  std::vector<db::Arg> args;
};
LineQuery linesOf(int64_t tenantID, std::string_view from, std::string_view to, bool services,
                  int64_t user, int64_t supplier, int64_t buyer) {
  std::string sql =
      "SELECT d.id, g.id, g.uuid, coalesce(g.article, ''), d.ddate, g.name, "
      "coalesce(d.settlement, ''), d.dtype, l.qty, coalesce(l.purchase, 0), "
      "coalesce(l.retail, 0), l.base_price "
      "FROM documents d JOIN document_lines l ON l.doc_id = d.id "
      "JOIN goods g ON g.id = l.goods_id "
      "WHERE d.tenant_id = ? AND d.state = 'posted' AND d.dtype IN ('sale', 'return') "
      "AND d.ddate >= ? AND d.ddate <= ? AND coalesce(g.service, 0) = ?";
  std::vector<db::Arg> args{tenantID, from, to, services ? 1 : 0};
  if (user > 0) {
    sql += " AND d.user_id = ?";
    args.emplace_back(user);
  }
  if (buyer > 0) {
    sql += " AND +d.person_id = ?";
    args.emplace_back(buyer);
  }
  if (supplier > 0) {
    // The supplier's receipts come from documents_person, read once.
    sql +=
        " AND +l.goods_id IN (SELECT sl.goods_id FROM documents sd "
        "JOIN document_lines sl ON sl.doc_id = sd.id WHERE +sd.tenant_id = ? "
        "AND sd.state = 'posted' AND sd.dtype IN ('supply', 'purchase') AND sd.person_id = ?)";
    args.emplace_back(tenantID);
    args.emplace_back(supplier);
  }
  sql += " ORDER BY d.id, l.sort, l.id";
  return {std::move(sql), std::move(args)};
}

// The figures of one line as the report shows them.
struct LineFigures {
  int64_t qty, purchase, price, retail;
};
LineFigures figuresOf(const db::Row& r) {
  const bool ret = docTypeOf(r.text(7)) == DocType::Return;
  const int64_t retail = r.i(10);
  // A stored 0 is a base price (a gift); only a line without one shows its retail price.
  return {ret ? saturatedInt64(-static_cast<__int128>(r.i(8))) : r.i(8), r.i(9),
          r.null(11) ? retail : r.i(11), retail};
}
int64_t profitOf(const LineFigures& f) {
  return lineAmount(saturatedInt64(static_cast<__int128>(f.retail) - f.purchase), f.qty);
}

}  // namespace

Result<SaleLinesResult> saleLines(db::Execer& ex, int64_t tenantID, std::string_view from,
                                  std::string_view to, bool services, int64_t user,
                                  int64_t supplier, int64_t buyer) {
  auto [sql, args] = linesOf(tenantID, from, to, services, user, supplier, buyer);

  SaleLinesResult out;
  saleLine& tot = out.Tot;
  double pctSum = 0;
  WideSum qty, purchase, sum, profit;
  TRY(ex.each(sql, args, [&](const db::Row& r) {
    saleLine s;
    s.DocID = r.i(0);
    s.GoodsID = r.i(1);
    s.Code = goodsCode(s.GoodsID, r.text(2));
    s.Article = r.s(3);
    s.Date = r.s(4);
    s.Name = r.s(5);
    s.Pay = settleShort(r.text(6));
    const LineFigures f = figuresOf(r);
    s.Qty = f.qty;
    s.Purchase = f.purchase;
    s.Price = f.price;
    s.Disc = saturatedInt64(static_cast<__int128>(s.Price) - f.retail);
    s.Sum = lineAmount(f.retail, s.Qty);
    s.Pct = markupPct(f.retail, s.Purchase);
    s.Profit = profitOf(f);
    qty += s.Qty;
    purchase += lineAmount(s.Purchase, s.Qty);
    sum += s.Sum;
    profit += s.Profit;
    pctSum += s.Pct;
    out.Lines.push_back(std::move(s));
    return true;
  }));
  tot.Qty = qty.value();
  tot.Purchase = purchase.value();
  tot.Sum = sum.value();
  tot.Profit = profit.value();
  // The plain average of the lines' percents, not a ratio of the totals.
  if (!out.Lines.empty()) tot.Pct = pctSum / static_cast<double>(out.Lines.size());
  // By date, then by the code as a number, lines alike in both in the
  // statement's order. The sort compares numbers only: each code is read
  // once, and each date stands for its rank among the period's few hundred
  // dates. The lines are moved once, into their order.
  const size_t count = out.Lines.size();
  struct Key {
    uint32_t date;
    uint32_t at;
    int64_t code;
  };
  std::vector<Key> keys(count);
  {
    // Dates numbered as they first occur (the lines come mostly in date
    // order: most lines repeat the last date), then renumbered in date order.
    std::unordered_map<std::string_view, uint32_t> seenAt;
    std::vector<std::string_view> seen;
    std::string_view last;
    uint32_t lastID = 0;
    for (size_t i = 0; i < count; ++i) {
      const std::string_view d = out.Lines[i].Date;
      if (seen.empty() || d != last) {
        auto [it, fresh] = seenAt.try_emplace(d, static_cast<uint32_t>(seen.size()));
        if (fresh) seen.push_back(d);
        last = d;
        lastID = it->second;
      }
      keys[i] = {lastID, static_cast<uint32_t>(i), codeNumber(out.Lines[i].Code)};
    }
    std::vector<uint32_t> byDate(seen.size());
    std::iota(byDate.begin(), byDate.end(), 0u);
    std::sort(byDate.begin(), byDate.end(), [&](uint32_t a, uint32_t b) { return seen[a] < seen[b]; });
    std::vector<uint32_t> rank(seen.size());
    for (uint32_t r = 0; r < byDate.size(); ++r) rank[byDate[r]] = r;
    for (Key& k : keys) k.date = rank[k.date];
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.date != b.date) return a.date < b.date;
    if (a.code != b.code) return a.code < b.code;
    return a.at < b.at;
  });
  std::vector<saleLine> sorted;
  sorted.reserve(count);
  for (const Key& k : keys) sorted.push_back(std::move(out.Lines[k.at]));
  out.Lines = std::move(sorted);
  int64_t n = 0;
  for (saleLine& s : out.Lines) s.N = ++n;
  return out;
}

Result<std::vector<RatedGoods>> ratingRows(db::Execer& ex, int64_t tenantID, std::string_view from,
                                           std::string_view to, bool services, int64_t user,
                                           std::string_view sort) {
  auto [sql, args] = linesOf(tenantID, from, to, services, user, 0, 0);
  // Each goods item once, with where its first line stands among the lines
  // sorted as the sales report sorts them (date, code, statement order);
  // its code is the same on every line. Only figures are kept: a rating of
  // half a year at a large shop has hundreds of thousands of goods.
  struct Folded {
    RatedGoods row;
    int64_t code = 0;
    size_t firstSeq = 0;
    uint32_t firstDate = 0;  // the date's place among the dates seen, ranked below
    int64_t key = 0;
  };
  std::vector<Folded> rows;
  std::unordered_map<int64_t, uint32_t> at;
  std::vector<std::string> dates;  // as first seen; the period's few hundred
  std::unordered_map<std::string, uint32_t> dateAt;
  uint32_t dateID = 0;  // the last line's date: most lines repeat it
  size_t seq = 0;
  TRY(ex.each(sql, args, [&](const db::Row& r) {
    const int64_t goodsID = r.i(1);
    const std::string_view date = r.text(4);
    if (dates.empty() || date != dates[dateID]) {
      auto [d, freshDate] = dateAt.try_emplace(std::string(date), static_cast<uint32_t>(dates.size()));
      if (freshDate) dates.emplace_back(date);
      dateID = d->second;
    }
    auto [it, fresh] = at.try_emplace(goodsID, static_cast<uint32_t>(rows.size()));
    if (fresh) {
      Folded f;
      f.row.GoodsID = goodsID;
      f.code = codeNumber(goodsCode(goodsID, r.text(2)));
      f.firstDate = dateID;
      f.firstSeq = seq;
      rows.push_back(f);
    } else if (date < dates[rows[it->second].firstDate]) {
      rows[it->second].firstDate = dateID;
      rows[it->second].firstSeq = seq;
    }
    const LineFigures fig = figuresOf(r);
    RatedGoods& row = rows[it->second].row;
    row.Qty += fig.qty;
    row.Sum += lineAmount(fig.retail, fig.qty);
    row.Profit += profitOf(fig);
    ++seq;
    return true;
  }));
  at = {};
  std::vector<uint32_t> byDate(dates.size());
  std::iota(byDate.begin(), byDate.end(), 0u);
  std::sort(byDate.begin(), byDate.end(), [&](uint32_t a, uint32_t b) { return dates[a] < dates[b]; });
  std::vector<uint32_t> rank(dates.size());
  for (uint32_t i = 0; i < byDate.size(); ++i) rank[byDate[i]] = i;
  for (Folded& f : rows) {
    f.firstDate = rank[f.firstDate];
    f.key = sort == "sum" ? f.row.Sum : sort == "profit" ? f.row.Profit : f.row.Qty;
  }
  // Highest key first, equal keys by code, then as their goods first
  // occur among the sorted lines.
  std::sort(rows.begin(), rows.end(), [](const Folded& a, const Folded& b) {
    if (a.key != b.key) return a.key > b.key;
    if (a.code != b.code) return a.code < b.code;
    if (a.firstDate != b.firstDate) return a.firstDate < b.firstDate;
    return a.firstSeq < b.firstSeq;
  });
  std::vector<RatedGoods> out;
  out.reserve(rows.size());
  for (const Folded& f : rows) out.push_back(f.row);
  return out;
}

Result<size_t> RatingList::fill(std::vector<ratingRow>& rows) {
  const size_t n = std::min(rows.size(), ranked_.size() - next_);
  if (n == 0) return size_t{0};
  json ids = json::array();
  for (size_t i = 0; i < n; ++i) ids.push_back(ranked_[next_ + i].GoodsID);
  std::unordered_map<int64_t, size_t> placed;
  for (size_t i = 0; i < n; ++i) {
    const RatedGoods& g = ranked_[next_ + i];
    placed.emplace(g.GoodsID, i);
    rows[i] = {static_cast<int64_t>(next_ + i) + 1, g.GoodsID, goodsCode(g.GoodsID, ""), "", g.Qty, g.Sum,
               g.Profit};
  }
  TRY(db_->each("SELECT id, uuid, name FROM goods WHERE id IN (SELECT value FROM json_each(?))",
                {ids.dump()}, [&](const db::Row& r) {
                  auto at = placed.find(r.i(0));
                  if (at == placed.end()) return true;
                  ratingRow& row = rows[at->second];
                  row.Code = goodsCode(row.GoodsID, r.text(1));
                  row.Name = r.s(2);
                  return true;
                }));
  next_ += n;
  return n;
}

Result<SaleDocsResult> saleDocs(db::Execer& ex, int64_t tenantID, std::string_view from,
                                std::string_view to, int64_t user, int64_t buyer) {
  std::string sql =
      "SELECT d.id, d.number, d.ddate, "
      "coalesce(time(coalesce(nullif(d.posted_at, ''), nullif(d.created_at, '')), 'localtime'), "
      "'') AS t, coalesce(nullif(p.full_name, ''), nullif(p.short_name, ''), ''), "
      "coalesce(d.settlement, ''), d.dtype, coalesce(d.sum_purchase, 0), coalesce(d.sum, 0) "
      "FROM documents d LEFT JOIN persons p ON p.id = d.person_id "
      "WHERE d.tenant_id = ? AND d.state = 'posted' AND d.dtype IN ('sale', 'return') "
      "AND d.ddate >= ? AND d.ddate <= ?";
  std::vector<db::Arg> args{tenantID, from, to};
  if (user > 0) {
    sql += " AND d.user_id = ?";
    args.emplace_back(user);
  }
  if (buyer > 0) {
    sql += " AND +d.person_id = ?";
    args.emplace_back(buyer);
  }
  sql += " ORDER BY d.ddate, t, d.id";
  SaleDocsResult out;
  WideSum purchase, sum, recv, debt;
  TRY(ex.each(sql, args, [&](const db::Row& r) {
    saleDoc s;
    s.ID = r.i(0);
    s.Number = r.i(1);
    s.Date = r.s(2);
    s.Time = r.s(3);
    s.Buyer = r.s(4);
    const std::string settlement = r.s(5);
    s.Pay = settleLong(settlement);
    const bool ret = docTypeOf(r.text(6)) == DocType::Return;
    s.Purchase = ret ? saturatedInt64(-static_cast<__int128>(r.i(7))) : r.i(7);
    s.Sum = ret ? saturatedInt64(-static_cast<__int128>(r.i(8))) : r.i(8);
    const SettlementKind kind = settlementOf(settlement);
    s.Recv = kind == SettlementKind::Cash || kind == SettlementKind::Card ? s.Sum : 0;
    s.Debt = saturatedInt64(static_cast<__int128>(s.Sum) - s.Recv);
    s.N = static_cast<int64_t>(out.Docs.size()) + 1;
    purchase += s.Purchase;
    sum += s.Sum;
    recv += s.Recv;
    debt += s.Debt;
    out.Docs.push_back(std::move(s));
    return true;
  }));
  out.Tot.Purchase = purchase.value();
  out.Tot.Sum = sum.value();
  out.Tot.Recv = recv.value();
  out.Tot.Debt = debt.value();
  out.Tot.N = static_cast<int64_t>(out.Docs.size());
  return out;
}

std::vector<saleOpt> saleOpts(db::Execer& ex, std::string_view sql, db::Args args) {
  std::vector<saleOpt> out;
  Status st = ex.each(sql, std::move(args), [&](const db::Row& r) {
    out.push_back({r.i(0), r.s(1)});
    return true;
  });
  if (!st) {
    logLine("отчёты: список выбора:", st.error());
    return {};
  }
  return out;
}

namespace {

// A probe per counterparty into documents_person (person, state, type): the
// shop's counterparties are far fewer than its documents. Without the "+"
// the tenant's equality would make documents_period (tenant, state) look
// as good to a planner without statistics, and it would read every posted
// document of the shop for each counterparty.
constexpr const char* kPartnersWith =
    "EXISTS (SELECT 1 FROM documents d WHERE d.person_id = p.id AND d.state = 'posted' AND d.dtype IN (?, ?) "
    "AND +d.tenant_id = ?)";

}  // namespace

Result<std::vector<PersonChoice>> salePartners(db::Execer& ex, int64_t tenantID, std::string_view role,
                                               std::string_view q) {
  if (role == "supplier") return personSuggestions(ex, tenantID, q, kPartnersWith, {"supply", "purchase", tenantID});
  if (role == "buyer") return personSuggestions(ex, tenantID, q, kPartnersWith, {"sale", "return", tenantID});
  return std::vector<PersonChoice>{};
}

void salePartnersFind(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  writeSuggestions(res, kOpSales, salePartners(app.db, u.TenantID, req.query("role"), trimSpace(req.query("q"))));
}

namespace {

// The supplier or buyer (`role`) of the dialog: the id picked, else the one
// its typed text names; a text that names nobody comes back as unchosen.
Status partnerField(App& app, const Req& req, std::string_view role, int64_t& id,
                    std::optional<TypedPerson>& unchosen) {
  id = idField(req, role);
  const std::string text(trimSpace(req.query(std::string(role) + "_name")));
  if (id > 0 || text.empty()) return {};
  const auto offered = TRY(salePartners(app.db, req.user()->TenantID, role, text));
  TypedPerson typed = TRY(typedPerson(app.db, text, offered));
  if (typed.ID > 0) {
    id = typed.ID;
  } else {
    unchosen = std::move(typed);
  }
  return {};
}

}  // namespace

void salesReport(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const KeyedPeriod kp = opPeriod(req, "month");
  const bool services = req.query("kind") == "services";
  const bool docs = req.query("type") == "docs";
  SalesPage page;
  fillShared(page, kp, req, u);
  page.Type = docs ? "docs" : "profit";
  page.UserF = idField(req, "user");
  if (Status st = partnerField(app, req, "supplier", page.SupF, page.SupUnchosen); !st) {
    return app.fail(res, req, kOpSales, st.err());
  }
  if (Status st = partnerField(app, req, "buyer", page.BuyF, page.BuyUnchosen); !st) {
    return app.fail(res, req, kOpSales, st.err());
  }
  // A filter typed but not chosen would report everything: the dialog asks
  // again instead (the document list has no supplier filter).
  if (page.BuyUnchosen || (page.SupUnchosen && !docs)) page.Run = false;

  page.Users = saleOpts(
      app.db,
      "SELECT id, coalesce(nullif(name, ''), login, '') AS t FROM users WHERE tenant_id = ? "
      "ORDER BY t, id",
      {u.TenantID});
  page.SupName = personName(app.db, u.TenantID, page.SupF);
  page.BuyName = personName(app.db, u.TenantID, page.BuyF);

  if (page.Run) {
    if (const saleOpt* o = chosen(page.Users, page.UserF)) page.UserName = o->Name;
    if (docs) {
      auto r = saleDocs(app.db, u.TenantID, kp.P.From, kp.P.To, page.UserF, page.BuyF);
      if (!r) return app.fail(res, req, kOpSales, r.err());
      page.Docs = std::move(r->Docs);
      page.DTot = r->Tot;
    } else {
      auto r = saleLines(app.db, u.TenantID, kp.P.From, kp.P.To, services, page.UserF, page.SupF,
                         page.BuyF);
      if (!r) return app.fail(res, req, kOpSales, r.err());
      page.Lines = std::move(r->Lines);
      page.LTot = std::move(r->Tot);
    }
  }
  app.stream(res, req, "reports.html", std::move(page),
             {.Title = kTitleSales, .Section = "reports"});
}

void ratingReport(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const KeyedPeriod kp = opPeriod(req, "half");
  const bool services = req.query("kind") == "services";
  RatingPage page;
  fillShared(page, kp, req, u);
  page.Sort = req.query("sort");
  if (page.Sort != "sum" && page.Sort != "profit") page.Sort = "qty";
  page.UserF = idField(req, "user");

  page.Users =
      saleOpts(app.db, "SELECT id, login FROM users WHERE tenant_id = ? ORDER BY id", {u.TenantID});
  for (saleOpt& o : page.Users) o.Name = shownLogin(o.Name);

  if (page.Run) {
    if (const saleOpt* o = chosen(page.Users, page.UserF)) page.UserName = o->Name;
    auto r = ratingRows(app.db, u.TenantID, kp.P.From, kp.P.To, services, page.UserF, page.Sort);
    if (!r) return app.fail(res, req, kOpRating, r.err());
    page.List = RatingList(app.db, std::move(*r));
  }
  app.stream(res, req, "rating.html", std::move(page),
             {.Title = kTitleRating, .Section = "reports"});
}
