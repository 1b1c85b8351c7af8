#include "catalogue/persons.h"

#include <optional>

#include "core/log.h"

using nlohmann::json;

const char* const kPersonColumns =
    "id, uuid, kind, ptype, short_name, full_name, phone, email, inn, kpp, ogrn, legal_addr, "
    "actual_addr, boss_name, boss_pos, bank_name, bik, account, corr, passport_series, "
    "passport_number, passport_issued_by, passport_issued_at, passport_dept, birth_date, "
    "reg_address, comment, coalesce(boss_face, ''), coalesce(boss_basis, ''), coalesce(okpo, ''), "
    "coalesce(deleted, 0) <> 0";

Result<Person> scanPerson(const db::Row& row) {
  if (row.size() < 31) return Error::internal("контрагент: в строке " + std::to_string(row.size()) + " столбцов");
  // Columns 1 to 26 are plain text columns; a NULL there is a damaged row.
  for (size_t c = 1; c <= 26; ++c) {
    if (row.null(c))
      return Error::internal("контрагент " + std::to_string(row.i(0)) + ": пустое значение в столбце " +
                             std::to_string(c + 1));
  }
  Person p;
  p.ID = row.i(0);
  std::string* texts[] = {&p.UUID,       &p.Kind,         &p.PType,        &p.ShortName, &p.FullName,
                          &p.Phone,      &p.Email,        &p.INN,          &p.KPP,       &p.OGRN,
                          &p.LegalAddr,  &p.ActualAddr,   &p.BossName,     &p.BossPos,   &p.BankName,
                          &p.BIK,        &p.Account,      &p.Corr,         &p.PassSeries, &p.PassNumber,
                          &p.PassIssuedBy, &p.PassIssuedAt, &p.PassDept,   &p.Birth,     &p.RegAddr,
                          &p.Comment,    &p.BossFace,     &p.BossBasis,    &p.OKPO};
  for (size_t i = 0; i < std::size(texts); ++i) *texts[i] = row.s(i + 1);
  p.Deleted = row.i(30) != 0;
  return p;
}

namespace {

constexpr const char* kNoPerson = "контрагент не найден";

// The live counterparty of the id, within the shop when one is given.
Result<Person> loadPerson(App& app, int64_t id, std::optional<int64_t> tenantID, bool deals = true) {
  std::string sql = std::string("SELECT ") + kPersonColumns +
                    " FROM persons WHERE id = ? AND coalesce(deleted, 0) = 0";
  std::vector<db::Arg> args{id};
  if (tenantID) {
    sql += " AND tenant_id = ?";
    args.push_back(*tenantID);
  }
  auto row = TRY(app.db.queryRow(sql, db::Args(args)));
  if (!row) return Error::notFound(tenantID ? kNoPerson : kNoRows);
  Person p = TRY(scanPerson(*row));
  // The two lists are extras of the card: their failure leaves them empty.
  Status files = app.db.each(
      "SELECT id, coalesce(doc_id, 0), filename, size, created_at FROM attachments "
      "WHERE person_id = ? ORDER BY id",
      {id}, [&](const db::Row& r) {
        p.Attachments.push_back({r.i(0), r.i(1), r.s(2), r.i(3), r.s(4)});
        return true;
      });
  if (!files) logLine("контрагент", id, "файлы:", files.error());
  if (!deals) return p;
  if (auto n = app.db.scalar(
          "SELECT count(*) FROM documents WHERE person_id = ? AND state = 'posted'", {id})) {
    p.Deals = *n;
  }
  return p;
}

}  // namespace

Result<Person> person(App& app, int64_t id) { return loadPerson(app, id, std::nullopt); }

Result<Person> personOfDocument(App& app, int64_t id) {
  return loadPerson(app, id, std::nullopt, false);
}

Result<Person> tenantPerson(App& app, int64_t tenantID, int64_t id) {
  return loadPerson(app, id, tenantID);
}

Result<bool> personOfTenant(db::Execer& ex, int64_t tenantID, int64_t id) {
  const int64_t n =
      TRY(ex.scalar("SELECT count(*) FROM persons WHERE id = ? AND tenant_id = ?", {id, tenantID}));
  return n > 0;
}

PersonHistory personHistory(App& app, const Person& p) {
  PersonHistory h;
  if (p.ID == 0) return h;
  Status st = app.db.each(
      "SELECT d.id, d.dtype, d.number, d.ddate, d.state, coalesce(d.settlement, ''), "
      "coalesce(d.sum, 0), coalesce(d.sum_purchase, 0), coalesce(u.name, ''), "
      "coalesce(d.comment, '') "
      "FROM documents d LEFT JOIN users u ON u.id = d.user_id "
      "WHERE d.person_id = ? ORDER BY d.ddate DESC, d.id DESC LIMIT 200",
      {p.ID}, [&](const db::Row& r) {
        DealRow d{r.i(0), r.s(1), r.i(2), r.s(3), r.s(4), r.s(5), r.i(6), r.i(7), r.s(8), r.s(9)};
        if (d.Type == "return" && d.State == "posted") ++h.Returns;
        h.Docs.push_back(std::move(d));
        return true;
      });
  if (!st) {
    logLine("история контрагента", p.ID, st.error());
    return {};
  }
  return h;
}

std::string phoneDigits(std::string_view text) {
  std::string d;
  for (char c : text) {
    if (c >= '0' && c <= '9') d += c;
  }
  if (d.size() > 10) d.erase(0, d.size() - 10);
  return d;
}

std::vector<Person> findByPhone(App& app, int64_t tenantID, std::string_view text) {
  std::vector<Person> out;
  std::string want = phoneDigits(text);
  if (want.size() < 6) return out;
  // Phones are stored as typed, so the digits are compared here, not in SQL.
  Status st = app.db.each(std::string("SELECT ") + kPersonColumns +
                              " FROM persons WHERE tenant_id = ? AND coalesce(deleted, 0) = 0 "
                              "AND ptype <> 'self' AND coalesce(phone, '') <> ''",
                          {tenantID}, [&](const db::Row& r) {
                            auto p = scanPerson(r);
                            if (p && phoneDigits(p->Phone) == want) out.push_back(std::move(*p));
                            return true;
                          });
  if (!st) {
    logLine("поиск по телефону", st.error());
    return {};
  }
  return out;
}

void hidePassport(Person& p) {
  for (std::string* f : {&p.PassSeries, &p.PassNumber, &p.PassIssuedBy, &p.PassIssuedAt,
                         &p.PassDept, &p.Birth, &p.RegAddr}) {
    f->clear();
  }
  // A file name can say whose passport it is; only the count stays.
  for (Attachment& a : p.Attachments) a.Filename.clear();
}
