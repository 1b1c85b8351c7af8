// The counterparty pages: the list with its search, the card, saving,
// deleting and the default counterparty of a kind.
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/person_search.h"
#include "catalogue/search_index.h"
#include "catalogue/persons.h"
#include "core/db.h"
#include "core/fill_format.h"
#include "core/settings.h"
#include "core/units.h"

namespace {

// Texts shown to users.
constexpr const char* kTitleOrg = "Поставщики";
constexpr const char* kTitleIndividual = "Покупатели";
constexpr const char* kTitleSelf = "Моя организация";
constexpr const char* kTitleAny = "Контрагенты";
constexpr const char* kTitleCard = "Карточка";
constexpr const char* kOpList = "контрагенты";
constexpr const char* kOpNoCard = "карточка не найдена";
constexpr const char* kOpNoName = "укажите имя или название";
constexpr const char* kOpSavePerson = "сохранение";
constexpr const char* kOpDelete = "удаление";
constexpr const char* kOpDefault = "контрагент по умолчанию";
constexpr const char* kPageNoPerson = "контрагент не найден";
constexpr const char* kInUse = "Контрагент участвует в документах (%d). Удаление запрещено!";

// The 28 data columns of the card, in the order they are saved. Each is
// also the name of its form field.
constexpr const char* kDataColumns[28] = {
    "kind",           "ptype",           "short_name",         "full_name",
    "phone",          "email",           "inn",                "kpp",
    "ogrn",           "legal_addr",      "actual_addr",        "boss_name",
    "boss_pos",       "bank_name",       "bik",                "account",
    "corr",           "passport_series", "passport_number",    "passport_issued_by",
    "passport_issued_at", "passport_dept", "birth_date",       "reg_address",
    "comment",        "boss_face",       "boss_basis",         "okpo",
};

// The columns only a holder of "passport_view" may read or write.
bool passportColumn(std::string_view c) {
  return c.starts_with("passport_") || c == "birth_date" || c == "reg_address";
}

// Any letter in the Unicode sense, Latin or Cyrillic alike.
bool hasLetter(std::string_view s) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c >= 0 && u_isalpha(c)) return true;
  }
  return false;
}

std::string trimmedField(std::string_view s) { return std::string(trimSpace(s)); }

// What the page script's phone mask makes of digits typed into the search
// field: "+7 (", then digits, blanks, parentheses and dashes only.
bool maskedPhone(std::string_view q) {
  if (!q.starts_with("+7 (")) return false;
  return q.find_first_not_of("0123456789 ()-", 4) == std::string_view::npos;
}

std::string listTitle(std::string_view kind) {
  if (kind == "org") return kTitleOrg;
  if (kind == "individual") return kTitleIndividual;
  if (kind == "self") return kTitleSelf;
  return kTitleAny;
}

Person blankCard(std::string kind, std::string ptype) {
  Person p;
  p.Kind = std::move(kind);
  p.PType = std::move(ptype);
  return p;
}

// A page's view of a counterparty: what its user may see.
void shownTo(const User& u, Person& p) {
  if (!u.Can("passport_view")) hidePassport(p);
}

// ---- the steps of the list page ----

// The list's statement, with its values.
struct ListQuery {
  std::string sql;
  std::vector<db::Arg> args;
};

const std::string kListName = "short_name || ' ' || coalesce(full_name,'')";
// The most counterparties the list shows.
constexpr size_t kListRows = 500;

// The digits of a search that holds no letter, as its phone and passport
// alternatives compare them: all of them, and those after a "+" or the
// first 7 or 8 of eleven; none unless the rest has three.
struct SearchDigits {
  std::string all, rest;
};
std::optional<SearchDigits> searchDigits(const std::string& q) {
  SearchDigits d;
  for (char c : q) {
    if (c >= '0' && c <= '9') d.all += c;
  }
  d.rest = d.all;
  if (d.all.size() > 1 && q[0] == '+') {
    d.rest = d.all.substr(1);
  } else if (d.all.size() == 11 && (d.all[0] == '7' || d.all[0] == '8')) {
    d.rest = d.all.substr(1);
  }
  if (d.rest.size() < 3 || hasLetter(q)) return std::nullopt;
  return d;
}

// The search's alternatives: the name by the fuzzy score, the phone, and
// for a user with the right the passport number; digits also match the
// phone and the passport number without their blanks and marks.
// The name's score is the column "score".
std::string searchGroup(const std::string& q, bool passports, std::vector<db::Arg>& args) {
  std::string group = " WHERE (score > 0 OR phone LIKE ?";
  args.push_back("%" + q + "%");
  if (passports) {
    group += " OR passport_number LIKE ?";
    args.push_back("%" + q + "%");
  }
  if (auto d = searchDigits(q)) {
    group +=
        " OR REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(phone,' ',''),'(',''),')',''),'-',''),'+','') "
        "LIKE ?";
    args.push_back("%" + d->rest + "%");
    if (passports) {
      group += " OR REPLACE(passport_number,' ','') LIKE ?";
      args.push_back("%" + d->all + "%");
      // A passport number typed into the search field comes back in the
      // phone mask's form: its digits are the ones after the "+7" (the
      // mask also drops a first 7 or 8 typed, and a number holding the
      // digits behind a 7 or an 8 holds them all the same).
      if (maskedPhone(q)) {
        group += " OR REPLACE(passport_number,' ','') LIKE ?";
        args.push_back("%" + d->rest + "%");
      }
    }
  }
  return group + ")";
}

// The counterparties the search can find, when fewer than the shop's: those
// whose name's words match (catalogue/person_search.h) and those whose phone
// or passport number holds more than plain numbers do. None when the search
// holds digits to compare, or a part plain numbers may hold.
Result<std::optional<std::vector<int64_t>>> searchBound(db::Execer& ex, const std::string& q, bool passports,
                                                        int64_t tenantID) {
  using Bound = std::optional<std::vector<int64_t>>;
  if (searchDigits(q) || partOfPlainPhone(q) || (passports && partOfPlainPassport(q))) return Bound();
  Bound names = TRY(personNameCandidates(ex, q));
  if (!names) return Bound();
  const std::vector<int64_t> odd = TRY(personsWithOddNumbers(ex, tenantID, passports));
  std::vector<int64_t> all;
  std::set_union(names->begin(), names->end(), odd.begin(), odd.end(), std::back_inserter(all));
  return Bound(std::move(all));
}

// Searching by passport number would tell a user without the right
// (`passports`) whose passport a number is; such a user searches names and
// phones only. "self" lists the shop's own organisation, whatever the search.
// `among`, when known, holds every counterparty the search can find.
ListQuery listQuery(const std::string& q, const std::string& kind, bool showDeleted, bool passports,
                    int64_t tenantID, const std::optional<std::vector<int64_t>>& among) {
  ListQuery l;
  const std::string select = std::string("SELECT ") + kPersonColumns;
  if (kind == "self") {
    l.sql = select + " FROM persons WHERE tenant_id = ? AND deleted = 0 AND ptype = 'self' ORDER BY short_name "
                     "LIMIT 500";
    l.args = {tenantID};
    return l;
  }
  const bool bounded = among && !q.empty();
  // A bounded search reads its few rows by id, never the shop's in name order.
  std::string where = bounded ? " WHERE id IN (SELECT value FROM json_each(?)) AND +tenant_id = ?"
                              : " WHERE tenant_id = ?";
  where += showDeleted ? " AND ptype <> 'self'" : " AND deleted = 0 AND ptype <> 'self'";
  std::vector<db::Arg> args;
  if (bounded) args.emplace_back(nlohmann::json(*among).dump());
  args.emplace_back(tenantID);
  if (!kind.empty()) {
    where += " AND kind = ?";
    args.push_back(kind);
  }
  if (q.empty()) {
    l.sql = select + " FROM persons" + where + " ORDER BY short_name LIMIT 500";
    l.args = std::move(args);
    return l;
  }
  // Each name scored once: the scored rows come from a subquery that is
  // never merged into the list's statement (both have a LIMIT), so neither
  // the condition nor the order scores it again.
  l.args.push_back(q);
  l.args.insert(l.args.end(), args.begin(), args.end());
  l.sql = "SELECT * FROM (" + select + ", fz(" + kListName + ", ?) AS score FROM persons" + where + " LIMIT -1)" +
          searchGroup(q, passports, l.args) + " ORDER BY score DESC, short_name, id LIMIT 500";
  return l;
}

// The list of a search whose candidates may fill it, read in name order
// up to `last` (none: to the end): the counterparties with the best score
// (the whole query in the name), by name. When they fill the list they are
// the list, since none scores higher.
ListQuery walkQuery(const std::string& q, const std::string& kind, bool showDeleted, int64_t tenantID,
                    const std::optional<std::string>& last) {
  ListQuery l;
  l.sql = std::string("SELECT ") + kPersonColumns + " FROM persons WHERE tenant_id = ?";
  l.args = {tenantID};
  if (last) {
    l.sql += " AND short_name <= ?";
    l.args.emplace_back(*last);
  }
  l.sql += showDeleted ? " AND ptype <> 'self'" : " AND deleted = 0 AND ptype <> 'self'";
  if (!kind.empty()) {
    l.sql += " AND kind = ?";
    l.args.push_back(kind);
  }
  l.sql += " AND fz(" + kListName + ", ?) = 4 ORDER BY short_name, id LIMIT " + std::to_string(kListRows);
  l.args.push_back(q);
  return l;
}

Result<std::vector<Person>> listedPersons(db::Execer& ex, const ListQuery& l) {
  std::vector<Person> list;
  TRY(ex.each(l.sql, db::Args(l.args), [&](const db::Row& r) {
    if (auto p = scanPerson(r)) list.push_back(std::move(*p));
    return true;
  }));
  return list;
}

// The card beside the list: the one asked for, else the list's first, else
// a blank card of the listed kind.
Person cardShown(App& app, int64_t tenantID, int64_t sel, const std::vector<Person>& list,
                 const std::string& kind) {
  Result<Person> card = Error::notFound(kNoRows);
  if (sel > 0) {
    card = tenantPerson(app, tenantID, sel);
  } else if (!list.empty()) {
    card = tenantPerson(app, tenantID, list.front().ID);
  }
  if (card) return std::move(*card);
  if (kind == "self") return blankCard("org", "self");
  std::string k = kind.empty() ? "individual" : kind;
  return blankCard(k, k == "org" ? "supplier" : "client");
}

// A row of the list: the counterparty and where the row leads.
struct PersonRow {
  const Person* person = nullptr;
  std::string Href;
};
inline const tpl::Fields& tplFields(const PersonRow*) {
  static const tpl::Fields f{tpl::field<&PersonRow::Href>("Href"), tpl::embed<&PersonRow::person>()};
  return f;
}

// The list's rows, each with its link: back into the picker that opened
// the list, or to the same list with the row's card. The rows borrow the
// list.
std::vector<PersonRow> listRows(const std::vector<Person>& list, const std::string& pick,
                                const std::string& back, const std::string& q) {
  std::vector<PersonRow> rows;
  rows.reserve(list.size());
  for (const Person& item : list) {
    std::string href;
    if (!pick.empty()) {
      href = withField(pick, "person", std::to_string(item.ID));
    } else {
      href = back;
      if (!q.empty()) href = withField(href, "q", q);
      href = withField(href, "sel", std::to_string(item.ID));
    }
    rows.push_back({&item, std::move(href)});
  }
  return rows;
}

// The list of a kind with the card of one of them beside it.
struct PersonsPage {
  std::vector<PersonRow> List;
  std::string Q;
  std::string Kind;
  std::string Pick;
  Person P;
  std::string Back;
  std::vector<DealRow> Docs;
  int64_t Returns = 0;
  int64_t DefaultID = 0;
};
TPL_FIELDS(PersonsPage, List, Q, Kind, Pick, P, Back, Docs, Returns, DefaultID)

struct PersonPage {
  Person P;
  std::string Ret;
  std::vector<DealRow> Docs;
  int64_t Returns = 0;
};
TPL_FIELDS(PersonPage, P, Ret, Docs, Returns)

}  // namespace

void personsList(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  std::string q = trimmedField(req.query("q"));
  std::string kind = req.query("kind");
  std::string pick = req.query("pick");
  if (!safeTarget(pick)) pick.clear();

  const bool showDeleted = app.pref(&u, "show_del_persons") == "1";
  const bool passports = u.Can("passport_view");
  // The bound and the list in one snapshot: the counterparties bounded are
  // the ones then listed.
  Result<std::vector<Person>> list = std::vector<Person>();
  Status read = inOneSnapshot(app.db, [&]() -> Status {
    std::optional<std::vector<int64_t>> among;
    if (!q.empty() && kind != "self") among = TRY(searchBound(app.db, q, passports, u.TenantID));
    if (among) {
      const PersonWalk walk = TRY(personWalk(app.db, u.TenantID, among->size(), kListRows));
      if (walk.possible) {
        list = listedPersons(app.db, walkQuery(q, kind, showDeleted, u.TenantID, walk.last));
        if (!list) return list.err();
        if (list->size() == kListRows) return Status{};
      }
    }
    list = listedPersons(app.db, listQuery(q, kind, showDeleted, passports, u.TenantID, among));
    return list ? Status{} : Status(list.err());
  });
  if (!read) return app.fail(res, req, kOpList, read.err());
  PersonsPage page;
  page.P = cardShown(app, u.TenantID, atoi64(req.query("sel")), *list, kind);
  PersonHistory h = personHistory(app, page.P);
  shownTo(u, page.P);
  for (Person& item : *list) shownTo(u, item);

  page.Back = "/persons?kind=" + queryEscape(kind);
  page.List = listRows(*list, pick, page.Back, q);
  page.DefaultID = atoi64(app.setting(u.TenantID, "default_person_" + kind));
  page.Q = std::move(q);
  page.Kind = std::move(kind);
  page.Pick = std::move(pick);
  page.Docs = std::move(h.Docs);
  page.Returns = h.Returns;
  app.render(res, req, "persons.html", page, {.Title = listTitle(page.Kind), .Msg = req.query("msg")});
}

void personForm(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  std::string id = req.param("id");
  Person p;
  if (id.empty() || id == "new") {
    std::string kind = req.query("kind");
    p = blankCard(kind.empty() ? "individual" : kind, "client");
  } else {
    auto found = tenantPerson(app, u.TenantID, atoi64(id));
    if (!found) return app.fail(res, req, kOpNoCard, inOp(kOpNoCard, found.err()));
    p = std::move(*found);
  }
  // The document page opens a new card prefilled with the phone it searched.
  if (req.hasQuery("phone") && p.Phone.empty()) p.Phone = req.query("phone");
  PersonHistory h = personHistory(app, p);
  shownTo(u, p);
  PersonPage page{std::move(p), req.query("ret"), std::move(h.Docs), h.Returns};
  app.render(res, req, "person_form.html", page, {.Title = kTitleCard, .Msg = req.query("msg")});
}

void personSave(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  int64_t id = atoi64(req.form("id"));
  std::string shortName = trimmedField(req.form("short_name"));
  if (shortName.empty()) shortName = trimmedField(req.form("full_name"));
  if (shortName.empty()) return app.fail(res, req, kOpSavePerson, Error::invalid(kOpNoName));

  // The server decides from the user's rights, never from which fields the
  // form happens to carry.
  bool passports = u.Can("passport_view");
  auto value = [&](std::string_view column) -> std::string {
    if (column == "kind") {
      std::string k = trimmedField(req.form("kind"));
      return k.empty() ? "individual" : k;
    }
    if (column == "ptype") {
      std::string t = trimmedField(req.form("ptype"));
      return t.empty() ? "client" : t;
    }
    if (column == "short_name") return shortName;
    return trimmedField(req.form(column));
  };

  if (id != 0) {
    auto mine = personOfTenant(app.db, u.TenantID, id);
    if (!mine) return app.fail(res, req, kOpSavePerson, mine.err());
    if (!*mine) return app.fail(res, req, kOpSavePerson, Error::notFound(kPageNoPerson));
  }

  if (id == 0) {
    std::string sql = "INSERT INTO persons(uuid, tenant_id";
    std::string marks = ") VALUES (?, ?";
    auto uuid = newUUID();
    if (!uuid) return app.fail(res, req, kOpSavePerson, uuid.err());
    std::vector<db::Arg> args{*uuid, u.TenantID};
    for (const char* c : kDataColumns) {
      sql += std::string(", ") + c;
      marks += ", ?";
      args.push_back(passportColumn(c) && !passports ? std::string() : value(c));
    }
    auto r = app.db.exec(sql + marks + ")", db::Args(args));
    if (!r) return app.fail(res, req, kOpSavePerson, r.err());
    id = r->lastInsertId;
  } else {
    std::string sql = "UPDATE persons SET ";
    std::vector<db::Arg> args;
    bool first = true;
    for (const char* c : kDataColumns) {
      std::string_view col = c;
      bool always = col == "kind" || col == "ptype" || col == "short_name";
      // A field the form does not carry leaves its column as it is.
      if (!always && (!req.hasForm(col) || (passportColumn(col) && !passports))) continue;
      sql += std::string(first ? "" : ", ") + c + " = ?";
      first = false;
      args.push_back(value(col));
    }
    sql += ", deleted = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND tenant_id = ?";
    args.push_back(req.form("delete") == "1" ? 1 : 0);
    args.push_back(id);
    args.push_back(u.TenantID);
    auto r = app.db.exec(sql, db::Args(args));
    if (!r) return app.fail(res, req, kOpSavePerson, r.err());
  }
  db::audit(app.db, u.TenantID, u.ID, "person_save", std::to_string(id));

  std::string ret = req.form("ret");
  std::string back = req.form("back");
  if (safeTarget(ret)) return redirect(res, withField(ret, "person", std::to_string(id)));
  if (back.starts_with("/persons") && safeTarget(back)) {
    if (req.form("delete") == "1") return redirect(res, back);
    return redirect(res, withField(back, "sel", std::to_string(id)));
  }
  redirect(res, "/persons/" + std::to_string(id));
}

void personDelete(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  int64_t id = atoi64(req.param("id"));
  std::string kind = req.form("kind");
  std::string list = "/persons?kind=" + queryEscape(kind);
  // Posted documents of any tenant keep a counterparty alive.
  auto posted = app.db.scalar(
      "SELECT count(*) FROM documents WHERE person_id = ? AND state = 'posted'", {id});
  if (!posted) return app.fail(res, req, kOpDelete, posted.err());
  if (*posted > 0)
    return redirect(res, withField(list, "msg", fillFormat(kInUse, {std::to_string(*posted)})));
  // The mark and the default it ends go together.
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    TRY(tx.exec("UPDATE persons SET deleted = 1 WHERE id = ? AND tenant_id = ?", {id, u.TenantID}));
    std::string key = "default_person_" + kind;
    if (setting(tx, u.TenantID, key) == std::to_string(id)) TRY(setSetting(tx, u.TenantID, key, ""));
    return {};
  });
  if (!st) return app.fail(res, req, kOpDelete, st.err());
  redirect(res, list);
}

void personDefault(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  int64_t id = atoi64(req.param("id"));
  std::string kind = req.form("kind");
  Status st = setSetting(app.db, u.TenantID, "default_person_" + kind,
                         req.form("off") == "1" ? std::string() : std::to_string(id));
  if (!st) return app.fail(res, req, kOpDefault, st.err());
  redirect(res, withField("/persons?kind=" + queryEscape(kind), "sel", std::to_string(id)));
}
