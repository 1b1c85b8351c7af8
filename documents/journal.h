// The journal: every document of the shop, newest first, with its filters,
// the totals of the posted documents listed, and the printed list of sales.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/person_choice.h"
#include "catalogue/refs.h"
#include "catalogue/typed_person.h"
#include "core/app.h"
#include "core/db.h"
#include "core/result.h"
#include "core/user.h"
#include "documents/doc.h"

inline constexpr const char* kJournalTitle = "Журнал документов";
inline constexpr const char* kJournalTab = "Журнал";

// The list page beside the frame: the rows (headers only, no lines), the
// filter as applied, the totals of the posted rows and the filters' choices.
struct JournalPage {
  std::vector<Doc> List;
  std::string Type, From, To, Settlement, Q;
  int64_t UserID = 0, PersonID = 0;
  std::vector<SimpleRef> Users;  // empty without the right "users"
  int64_t SumAll = 0, SumPurch = 0;
  std::string FType, FVal;
  bool Mine = false;
  std::optional<std::string> PartnerName = {};  // the chosen supplier's or buyer's
  // A supplier's or buyer's name typed but naming no one counterparty: the
  // text stays in its field, and nothing is listed.
  std::optional<TypedPerson> Unchosen = {};
};
TPL_FIELDS(JournalPage, List, Type, From, To, Settlement, Q, UserID, PersonID, Users, SumAll, SumPurch,
           FType, FVal, Mine, PartnerName, Unchosen)

// What the request asks for, after the filter row has been applied.
struct JournalFilter {
  std::string Type, From, To, Settlement, Q, FType, FVal;
  std::string FText;  // the supplier's or buyer's field as typed
  int64_t UserID = 0, PersonID = 0, Number = 0;
  bool Mine = false;
};

// The rows the filter lists (at most 500, drafts first, then newest first),
// for the user's rights; cancelled documents only with `showDeleted`.
Result<std::vector<Doc>> journalRows(db::Execer& ex, const User& u, const JournalFilter& f,
                                     bool showDeleted);
// What the supplier's or the buyer's filter (`role` "supplier" or "buyer")
// suggests for `q`: the tenant's live counterparties of the role (client for
// a buyer), and any that stands on a document of the role's types (supplies
// and buy-ins, sales and returns), matching `q`.
Result<std::vector<PersonChoice>> journalPartners(db::Execer& ex, int64_t tenantID, std::string_view role,
                                                  std::string_view q);

// GET /journal: the list page, or the printable list of sales ("print=sales").
// A supplier or buyer typed into the filter ("ftext") without a pick counts
// as chosen when the text names one counterparty of the filter's role.
void journal(App& app, Req& req, Res& res);
// GET /journal/partners: the filter field's suggestions ("role", "q").
void journalPartnersFind(App& app, Req& req, Res& res);
