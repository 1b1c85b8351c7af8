// Counterparties: buyers, suppliers, private sellers and the shop's own
// organisation, one `persons` row each.
//
// What other folders may call: the records `Person` and `Attachment`, the
// row reader `scanPerson` over `kPersonColumns`, the loader `person`, the
// card's history `personHistory`, and the phone helpers `phoneDigits` and
// `findByPhone`. The pages themselves are declared at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/db.h"
#include "core/result.h"
#include "core/tpl/value.h"

// The message of a lookup by id alone that found no live row (its kind is
// NotFound).
inline constexpr const char* kNoRows = "sql: no rows in result set";

// One stored file as listed with a counterparty.
struct Attachment {
  int64_t ID = 0;
  int64_t DocID = 0;  // the document the file came with; 0 when none
  std::string Filename;
  int64_t Size = 0;
  std::string CreatedAt;  // as stored: the database's UTC time
};
TPL_FIELDS(Attachment, ID, DocID, Filename, Size, CreatedAt)

// A counterparty. Every text is plain text and never NULL once read.
struct Person {
  int64_t ID = 0;  // 0 for a card not saved yet
  std::string UUID;
  std::string Kind;   // "individual" or "org"
  std::string PType;  // "client", "supplier", "both" or "self"
  std::string ShortName;
  std::string FullName;
  std::string Phone;  // as typed; compare through phoneDigits
  std::string Email;
  std::string INN;
  std::string KPP;
  std::string OGRN;
  std::string LegalAddr;
  std::string ActualAddr;
  std::string BossName;
  std::string BossPos;
  std::string BankName;
  std::string BIK;
  std::string Account;
  std::string Corr;
  std::string PassSeries;
  std::string PassNumber;
  std::string PassIssuedBy;
  std::string PassIssuedAt;
  std::string PassDept;
  std::string Birth;
  std::string RegAddr;
  std::string Comment;
  std::string BossFace;
  std::string BossBasis;
  std::string OKPO;
  std::vector<Attachment> Attachments;  // filled by person() only
  int64_t Deals = 0;                    // posted documents; filled by person() only
  bool Deleted = false;
};
TPL_FIELDS(Person, ID, UUID, Kind, PType, ShortName, FullName, Phone, Email, INN, KPP, OGRN, LegalAddr,
           ActualAddr, BossName, BossPos, BankName, BIK, Account, Corr, PassSeries, PassNumber,
           PassIssuedBy, PassIssuedAt, PassDept, Birth, RegAddr, Comment, BossFace, BossBasis, OKPO,
           Attachments, Deals, Deleted)

// The 31 columns every reader of a whole counterparty selects, in the order
// scanPerson reads them: "SELECT " + kPersonColumns + " FROM persons …".
extern const char* const kPersonColumns;

// Reads one row of the kPersonColumns select. Fails when a text column that
// the select does not coalesce is NULL. Attachments and Deals stay empty.
Result<Person> scanPerson(const db::Row& row);

// The live (not deleted) counterparty with this id, looked up by id alone,
// with its attachments in id order and its number of posted documents.
// A missing or deleted row gives a NotFound error (kNoRows).
Result<Person> person(App& app, int64_t id);
// The same without the number of posted documents, which a document does
// not show and which grows with the counterparty's history.
Result<Person> personOfDocument(App& app, int64_t id);
// The same for an id taken from a request: only a counterparty of the
// user's shop; any other gives the NotFound error "контрагент не найден".
Result<Person> tenantPerson(App& app, int64_t tenantID, int64_t id);
// Whether the counterparty belongs to the shop, deleted or not; a save or
// an upload by an id from the request asks this first.
Result<bool> personOfTenant(db::Execer& ex, int64_t tenantID, int64_t id);

// A document of a counterparty as its card lists it.
struct DealRow {
  int64_t ID = 0;
  std::string Type;
  int64_t Number = 0;
  std::string Date;
  std::string State;
  std::string Settlement;
  int64_t Sum = 0;
  int64_t SumPurchase = 0;
  std::string UserName;
  std::string Comment;
};
TPL_FIELDS(DealRow, ID, Type, Number, Date, State, Settlement, Sum, SumPurchase, UserName, Comment)

struct PersonHistory {
  std::vector<DealRow> Docs;  // newest first, at most 200
  int64_t Returns = 0;        // posted returns among Docs
};
// The documents of every type and state naming the counterparty; empty for
// a card not saved yet or when the query fails.
PersonHistory personHistory(App& app, const Person& p);

// The ASCII digits of the text in order, only the last ten when there are
// more: "+7 (912) 345-67-89" and "8 912 345 67 89" both give "9123456789".
std::string phoneDigits(std::string_view text);

// The live counterparties of the tenant (own organisation excluded) whose
// stored phone has the same phoneDigits as the text. Nothing for a text of
// fewer than 6 digits, and nothing when the query fails.
std::vector<Person> findByPhone(App& app, int64_t tenantID, std::string_view text);

// Clears what a user without the right "passport_view" must not see.
void hidePassport(Person& p);

// Pages.
void personsList(App& app, Req& req, Res& res);    // GET /persons
void personForm(App& app, Req& req, Res& res);     // GET /persons/new, GET /persons/{id}
void personSave(App& app, Req& req, Res& res);     // POST /persons/save
void personDelete(App& app, Req& req, Res& res);   // POST /persons/{id}/delete
void personDefault(App& app, Req& req, Res& res);  // POST /persons/{id}/default
