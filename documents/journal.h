// The journal: every document of the shop, newest first, with its filters,
// the totals of the posted documents listed, and the printed list of sales.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/refs.h"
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
  std::vector<SimpleRef> Suppliers, Buyers;
};
TPL_FIELDS(JournalPage, List, Type, From, To, Settlement, Q, UserID, PersonID, Users, SumAll, SumPurch,
           FType, FVal, Mine, Suppliers, Buyers)

// What the request asks for, after the filter row has been applied.
struct JournalFilter {
  std::string Type, From, To, Settlement, Q, FType, FVal;
  int64_t UserID = 0, PersonID = 0, Number = 0;
  bool Mine = false;
};

// The rows the filter lists (at most 500, drafts first, then newest first),
// for the user's rights; cancelled documents only with `showDeleted`.
Result<std::vector<Doc>> journalRows(db::Execer& ex, const User& u, const JournalFilter& f,
                                     bool showDeleted);
// The supplier's or buyer's filter choices: the tenant's live counterparties
// of `role`, and any that stands on a document of type `type1` or `type2`.
std::vector<SimpleRef> journalPartners(db::Execer& ex, int64_t tenantID, const char* role,
                                       const char* type1, const char* type2);

// GET /journal: the list page, or the printable list of sales ("print=sales").
void journal(App& app, Req& req, Res& res);
