#include "documents/journal.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/person_choice.h"
#include "catalogue/person_search.h"
#include "catalogue/refs.h"
#include "core/log.h"
#include "core/units.h"
#include "documents/doc.h"

namespace {

// Texts of this file shown to users.
constexpr const char* kOpJournal = "журнал";
constexpr const char* kTitleSales = "Список продаж";

// The list is capped in the query itself; totals and the sales list cover
// only the rows shown.
constexpr int kMaxRows = 500;
// Up to so many counterparties a search text can find, their documents are
// fetched by id and sorted; more, and the period is read in order, each
// document tested for them before it is scored, until the page is full.
constexpr size_t kJournalFoundDirect = 1000;

const char* const kRowSelect =
    "SELECT d.id, d.dtype, d.number, d.ddate, d.state, coalesce(d.sum, 0), "
    "coalesce(d.sum_purchase, 0), coalesce(p.short_name, ''), coalesce(u.name, ''), "
    "coalesce(d.comment, ''), coalesce(d.settlement, ''), "
    "coalesce(strftime('%H:%M', coalesce(d.posted_at, d.created_at), 'localtime'), ''), "
    "coalesce(d.person_id, 0), d.user_id "
    "FROM documents d "
    "LEFT JOIN persons p ON p.id = d.person_id "
    "LEFT JOIN users u ON u.id = d.user_id";

// Which index leads, planned alike with the planner's statistics or
// without: a number's documents_number (tenant, number); a counterparty's
// documents_person, the tenant's indexes kept out by the "+".
const char* const kTenantByNumber = " WHERE d.tenant_id = ?";
const char* const kTenantByPerson = " WHERE +d.tenant_id = ?";
const char* const kBase =
    " AND (d.state <> 'draft' OR EXISTS (SELECT 1 FROM document_lines l WHERE l.doc_id = d.id))";

// Without a number or a counterparty the list is read in its own order, a
// part per state, each from documents_period (tenant, state, date: its
// entries end with the id) newest first and stopped at the page's rows:
// the drafts, listed whatever their date; the posted; the cancelled when
// shown; and the documents of any other state the shop's documents have
// (a walk from state to state, a seek each; an imported shop's), few. The
// dates bound each seek.
const char* const kDrafts =
    " WHERE d.tenant_id = ? AND d.state = 'draft' AND EXISTS (SELECT 1 FROM document_lines l "
    "WHERE l.doc_id = d.id)";
const char* const kOfState = " WHERE d.tenant_id = ? AND d.state = ?";
const char* const kOtherStates =
    " WHERE d.tenant_id = ? AND d.state IN (WITH RECURSIVE s(v) AS ("
    "SELECT (SELECT min(state) FROM documents WHERE tenant_id = ?) UNION ALL "
    "SELECT (SELECT min(state) FROM documents WHERE tenant_id = ? AND state > s.v) FROM s "
    "WHERE s.v IS NOT NULL) SELECT v FROM s WHERE v IS NOT NULL AND v NOT IN ('draft', 'posted', 'canceled'))";
const char* const kNewestFirst = " ORDER BY d.ddate DESC, d.id DESC LIMIT ";

const char* const kOrder = " ORDER BY d.state = 'draft' DESC, d.ddate DESC, d.id DESC LIMIT ";
// The same order over the parts, by the row's columns.
const char* const kPartsOrder = " ORDER BY state = 'draft' DESC, ddate DESC, id DESC LIMIT ";

// The search text's condition: a fuzzy match over the counterparty's names
// and the comment, a part of the counterparty's phone, or the number.
const char* const kSearched =
    " AND (fz(coalesce(p.short_name,'') || ' ' || coalesce(p.full_name,'') || ' ' || "
    "coalesce(d.comment,''), ?) > 0 OR coalesce(p.phone,'') LIKE ? OR "
    "cast(d.number AS TEXT) = ?)";

// The documents the search text can find when the counterparties it can
// find are known (their search words): theirs, those with a comment
// (whose words the text may match too, documents_commented), and those of
// that number. A document of any other has neither words nor a phone the
// text is in.
const char* const kFoundAmong =
    "SELECT id FROM documents WHERE person_id IN (SELECT value FROM json_each(?)) "
    "UNION ALL SELECT id FROM documents INDEXED BY documents_commented WHERE tenant_id = ? AND comment <> '' "
    "UNION ALL SELECT id FROM documents WHERE tenant_id = ? AND number = ?";
// The same as a test of each document read in order, before the score.
const char* const kFoundByTest =
    " AND (+d.person_id IN (SELECT value FROM json_each(?)) OR d.comment <> '' OR d.number = ?)";

// Counterparties offered by the supplier and buyer filters: those of the
// role, and any that stands on a document of the given types, probed in
// documents_person (the "+" keeps documents_number, led by the tenant, out).
const char* const kPartners =
    "p.deleted = 0 AND (p.ptype = ? OR EXISTS (SELECT 1 FROM documents d WHERE +d.tenant_id = p.tenant_id AND "
    "d.person_id = p.id AND d.dtype IN (?, ?)))";

// The filters' roles, by the value of "role" of their suggestions.
struct PartnerRole {
  const char* key;
  const char* ptype;
  const char* type1;
  const char* type2;
};
constexpr PartnerRole kRoles[] = {{"supplier", "supplier", "supply", "purchase"},
                                  {"buyer", "client", "sale", "return"}};

JournalFilter readFilter(const Req& req) {
  JournalFilter f;
  f.Type = req.query("type");
  f.From = std::string(trimSpace(req.query("from")));
  f.To = std::string(trimSpace(req.query("to")));
  f.Settlement = req.query("settlement");
  f.Q = std::string(trimSpace(req.query("q")));
  f.UserID = atoi64(req.query("user"));
  f.PersonID = atoi64(req.query("person"));
  f.FType = req.query("ftype");
  f.FVal = std::string(trimSpace(req.query("fval")));
  f.FText = std::string(trimSpace(req.query("ftext")));
  f.Mine = req.query("mine") == "1";
  if (!f.FVal.empty()) {
    if (f.FType == "number") {
      f.Number = atoi64(f.FVal);
    } else if (f.FType == "supplier" || f.FType == "buyer") {
      f.PersonID = atoi64(f.FVal);
    } else if (f.FType == "dtype") {
      f.Type = f.FVal;
    } else if (f.FType == "settlement") {
      f.Settlement = f.FVal;
    } else if (f.FType == "user") {
      f.UserID = atoi64(f.FVal);
    }
  }
  // Opened without any field: today's documents (and the open drafts).
  if (req.queryAll().empty()) f.From = f.To = today();
  return f;
}

// The conditions after the tenant's and the period's, and their arguments,
// built from fixed fragments only.
// `found`, when known: the counterparties the search text can find (a JSON
// list), tested before the score.
std::string filters(const User& u, const JournalFilter& f, bool showDeleted, std::vector<db::Arg>& args,
                    const std::optional<std::string>& found = std::nullopt) {
  std::string sql;
  if (!showDeleted) sql += " AND d.state <> 'canceled'";
  if (!f.Type.empty()) {
    sql += " AND d.dtype = ?";
    args.emplace_back(f.Type);
  }
  if (f.Number > 0) {
    sql += " AND d.number = ?";
    args.emplace_back(f.Number);
  }
  if (f.Mine) {
    sql += " AND d.user_id = ?";
    args.emplace_back(u.ID);
  }
  if (!f.Settlement.empty()) {
    sql += " AND d.settlement = ?";
    args.emplace_back(f.Settlement);
  }
  if (f.PersonID > 0) {
    sql += " AND d.person_id = ?";
    args.emplace_back(f.PersonID);
  }
  if (!f.Q.empty()) {
    if (found) {
      sql += kFoundByTest;
      args.emplace_back(*found);
      args.emplace_back(f.Q);
    }
    sql += kSearched;
    args.emplace_back(f.Q);
    args.emplace_back("%" + f.Q + "%");
    args.emplace_back(f.Q);
  }
  if (!u.Can("others_docs")) {
    sql += " AND d.user_id = ?";
    args.emplace_back(u.ID);
  } else if (f.UserID > 0) {
    sql += " AND d.user_id = ?";
    args.emplace_back(f.UserID);
  }
  return sql;
}

// The dates as conditions of documents that are no drafts.
std::string dated(const JournalFilter& f, std::vector<db::Arg>& args) {
  std::string sql;
  if (!f.From.empty()) {
    sql += " AND d.ddate >= ?";
    args.emplace_back(f.From);
  }
  if (!f.To.empty()) {
    sql += " AND d.ddate <= ?";
    args.emplace_back(f.To);
  }
  return sql;
}

// The period's bounds where drafts are listed whatever their date.
std::string datedOrDraft(const JournalFilter& f, std::vector<db::Arg>& args) {
  std::string sql;
  if (!f.From.empty()) {
    sql += " AND (d.state = 'draft' OR d.ddate >= ?)";
    args.emplace_back(f.From);
  }
  if (!f.To.empty()) {
    sql += " AND (d.state = 'draft' OR d.ddate <= ?)";
    args.emplace_back(f.To);
  }
  return sql;
}

// What the search text can find, when a bound is known: the counterparties
// (as a JSON list) whose names its words match or whose phone may hold it
// although it is no part of a plain number.
struct Found {
  std::string persons;
  size_t n = 0;
};

Result<std::optional<Found>> searchBound(db::Execer& ex, const User& u, const std::string& q) {
  if (q.empty() || partOfPlainPhone(q)) return std::optional<Found>();
  auto names = TRY(personNameCandidates(ex, q));
  if (!names) return std::optional<Found>();
  const std::vector<int64_t> odd = TRY(personsWithOddNumbers(ex, u.TenantID, false));
  std::vector<int64_t> all;
  std::set_union(names->begin(), names->end(), odd.begin(), odd.end(), std::back_inserter(all));
  return std::optional<Found>(Found{nlohmann::json(all).dump(), all.size()});
}

// The statement of the list and its arguments.
std::string statement(const User& u, const JournalFilter& f, bool showDeleted, const std::optional<Found>& found,
                      std::vector<db::Arg>& args) {
  const std::string limit = std::to_string(kMaxRows);
  if (f.Number <= 0 && f.PersonID <= 0 && found && found->n <= kJournalFoundDirect) {
    // The few documents the text can find, by id, sorted.
    std::string sql = std::string(kRowSelect) + " WHERE d.id IN (" + kFoundAmong + ") AND +d.tenant_id = ?" + kBase;
    args.insert(args.end(), {found->persons, u.TenantID, u.TenantID, f.Q, u.TenantID});
    sql += datedOrDraft(f, args);
    sql += filters(u, f, showDeleted, args);
    return sql + kOrder + limit;
  }
  if (f.Number <= 0 && f.PersonID <= 0) {
    const std::optional<std::string> test = found ? std::optional<std::string>(found->persons) : std::nullopt;
    std::string sql = "SELECT * FROM (" + std::string(kRowSelect) + kDrafts;
    args.emplace_back(u.TenantID);
    sql += filters(u, f, showDeleted, args, test);
    auto ofState = [&](const char* state) {
      sql += " UNION ALL SELECT * FROM (" + std::string(kRowSelect) + kOfState;
      args.insert(args.end(), {u.TenantID, state});
      sql += dated(f, args);
      sql += filters(u, f, showDeleted, args, test);
      sql += kNewestFirst + limit + ")";
    };
    ofState("posted");
    if (showDeleted) ofState("canceled");
    sql += " UNION ALL " + std::string(kRowSelect) + kOtherStates;
    args.insert(args.end(), {u.TenantID, u.TenantID, u.TenantID});
    sql += dated(f, args);
    sql += filters(u, f, showDeleted, args, test);
    return sql + ")" + kPartsOrder + limit;
  }
  std::string sql = std::string(kRowSelect) + (f.Number > 0 ? kTenantByNumber : kTenantByPerson);
  sql += kBase;
  args.emplace_back(u.TenantID);
  sql += datedOrDraft(f, args);
  sql += filters(u, f, showDeleted, args);
  return sql + kOrder + limit;
}

}  // namespace

Result<std::vector<Doc>> journalRows(db::Execer& ex, const User& u, const JournalFilter& f,
                                     bool showDeleted) {
  std::vector<db::Arg> args;
  std::optional<Found> found;
  if (f.Number <= 0 && f.PersonID <= 0) found = TRY(searchBound(ex, u, f.Q));
  const std::string sql = statement(u, f, showDeleted, found, args);
  std::vector<Doc> rows;
  rows.reserve(64);
  TRY(ex.each(sql, db::Args(std::move(args)), [&](const db::Row& r) {
    Doc d;
    d.ID = r.i(0);
    d.Type = r.s(1);
    d.Number = r.i(2);
    d.Date = r.s(3);
    d.State = r.s(4);
    d.Sum = r.i(5);
    d.SumPurchase = r.i(6);
    d.PersonName = r.s(7);
    d.UserName = r.s(8);
    d.Comment = r.s(9);
    d.Settlement = r.s(10);
    d.Time = r.s(11);
    d.PersonID = r.i(12);
    d.UserID = r.i(13);
    rows.push_back(std::move(d));
    return static_cast<int>(rows.size()) < kMaxRows;
  }));
  return rows;
}

Result<std::vector<PersonChoice>> journalPartners(db::Execer& ex, int64_t tenantID, std::string_view role,
                                                  std::string_view q) {
  for (const PartnerRole& r : kRoles) {
    if (role == r.key) return personSuggestions(ex, tenantID, q, kPartners, {r.ptype, r.type1, r.type2});
  }
  return std::vector<PersonChoice>{};
}

void journalPartnersFind(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  writeSuggestions(res, kOpJournal,
                   journalPartners(app.db, u.TenantID, req.query("role"), trimSpace(req.query("q"))));
}

namespace {

std::vector<SimpleRef> users(App& app, const User& u) {
  std::vector<SimpleRef> out;
  if (!u.Can("users")) return out;
  Status st = app.db.each(
      "SELECT id, CASE WHEN coalesce(name, '') = '' THEN login ELSE name END FROM users "
      "WHERE tenant_id = ? ORDER BY name, login",
      {u.TenantID}, [&](const db::Row& r) {
        out.push_back({r.i(0), r.s(1)});
        return true;
      });
  if (!st) {
    logLine(kOpJournal, "пользователи", st.error());
    out.clear();
  }
  return out;
}

// The printed list of sales: the posted sales among the rows, each loaded
// whole (one load per sale), in list order, and their total; From and To as
// the request sent them.
struct JournalSalesPage {
  std::vector<Doc> Docs;
  int64_t Total = 0;
  std::string From, To;
};
TPL_FIELDS(JournalSalesPage, Docs, Total, From, To)

void journalSales(App& app, Req& req, Res& res, const std::vector<Doc>& rows) {
  const User& u = *req.user();
  JournalSalesPage page{.From = req.query("from"), .To = req.query("to")};
  WideSum total;
  for (const Doc& row : rows) {
    if (row.type() != DocType::Sale || row.state() != DocState::Posted) continue;
    auto d = doc(app, u.TenantID, row.ID);
    if (!d) {
      logLine(kOpJournal, "продажа", row.ID, d.error());
      continue;
    }
    d->PersonName = row.PersonName;
    d->UserName = row.UserName;
    d->Time = row.Time;
    total += d->Sum;
    page.Docs.push_back(std::move(*d));
  }
  page.Total = total.value();
  app.render(res, req, "journal_sales.html", page, {.Title = kTitleSales});
}

// The supplier or buyer the filter's text names when it was sent without a
// pick; none when a pick was sent, or nothing was typed.
Result<std::optional<TypedPerson>> typedPartner(App& app, const User& u, const JournalFilter& f) {
  if ((f.FType != "supplier" && f.FType != "buyer") || !f.FVal.empty() || f.FText.empty()) {
    return std::optional<TypedPerson>();
  }
  const auto offered = TRY(journalPartners(app.db, u.TenantID, f.FType, f.FText));
  return std::optional<TypedPerson>(TRY(typedPerson(app.db, f.FText, offered)));
}

}  // namespace

void journal(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  JournalFilter f = readFilter(req);
  auto typed = typedPartner(app, u, f);
  if (!typed) return app.fail(res, req, kOpJournal, typed.err());
  std::optional<TypedPerson> unchosen;
  if (*typed && (*typed)->ID > 0) {
    f.PersonID = (*typed)->ID;
    f.FVal = std::to_string(f.PersonID);
  } else if (*typed) {
    unchosen = std::move(**typed);
  }
  // A filter the user believes set but that chose nobody lists nothing.
  auto rows = unchosen ? Result<std::vector<Doc>>(std::vector<Doc>{})
                       : journalRows(app.db, u, f, app.pref(&u, "show_del_docs") == "1");
  if (!rows) return app.fail(res, req, kOpJournal, rows.err());

  if (req.query("print") == "sales") return journalSales(app, req, res, *rows);

  WideSum sumAll, sumPurch;
  for (const Doc& d : *rows) {
    if (d.state() != DocState::Posted) continue;
    sumAll += d.Sum;
    sumPurch += d.SumPurchase;
  }
  JournalPage page{.List = std::move(*rows),
                   .Type = std::move(f.Type),
                   .From = std::move(f.From),
                   .To = std::move(f.To),
                   .Settlement = std::move(f.Settlement),
                   .Q = std::move(f.Q),
                   .UserID = f.UserID,
                   .PersonID = f.PersonID,
                   .Users = users(app, u),
                   .SumAll = sumAll.value(),
                   .SumPurch = sumPurch.value(),
                   .FType = std::move(f.FType),
                   .FVal = std::move(f.FVal),
                   .Mine = f.Mine,
                   .Unchosen = std::move(unchosen)};
  // The chosen supplier or buyer, shown by name in its field.
  if (page.FType == "supplier" || page.FType == "buyer") {
    page.PartnerName = personName(app.db, u.TenantID, atoi64(page.FVal));
  }
  // A new return that could not be opened comes back here to say why.
  app.render(res, req, "journal.html", page,
             {.Title = kJournalTitle, .Tab = kJournalTab, .Msg = req.query("msg")});
}
