// What a receipt that went out to the register binds of its document.
//
//  (1) While a draft's receipt is out or printed (its call 'out' or
//      'printed', documents/register_calls.h), the draft keeps what the
//      receipt holds: its lines, their quantities and prices, and the way it
//      is paid. An edit that changes any of them is refused, saying what it
//      would change; one that brings the draft back to the receipt passes.
//  (2) Only what the document makes of a receipt counts: the register's own
//      settings (taxation, VAT) and the operator may differ between tries.
//  (3) A sale whose cancel is out (its reverse receipt may be printed, the
//      cancel not written) is no base for a return until the cancel is
//      finished: its money may already have gone back.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/result.h"

// The unfinished call of a document's posting or cancel ("post", "cancel"):
// its task as written down and whether the register is known to have
// printed it.
struct ReceiptOut {
  int64_t CallID = 0;
  bool Printed = false;
  nlohmann::json Task;
  std::string Answer;
};
Result<std::optional<ReceiptOut>> receiptOut(db::Execer& ex, int64_t tenantID, std::string_view what,
                                             int64_t docID);

// The settlement a receipt task was paid by: "cash", "card", or "" for a
// task that names neither.
std::string settlementOfReceipt(const nlohmann::json& task);

// What differs between the receipt printed and the one printed now, in the
// cashier's words: the way of paying, lines added, missing or changed in
// quantity or price. "" when they match (2).
std::string receiptDifference(const nlohmann::json& printed, const nlohmann::json& now);
// The same against the draft `docID` as stored, whatever it prints (a
// settlement that prints no receipt is a way of paying that differs).
Result<std::string> draftDifference(db::Execer& ex, const nlohmann::json& printed, int64_t docID);

// Inside a draft's edit: what the draft's receipt out binds, read before the
// edit, and checked against the draft after it (1). Nothing is read for a
// draft with no receipt out.
class ReceiptBound {
 public:
  static Result<ReceiptBound> before(db::Execer& ex, int64_t docID);
  // Invalid: the edit changes what the receipt holds; the message says what.
  Status after(db::Execer& ex) const;

 private:
  int64_t docID_ = 0;
  std::optional<ReceiptOut> out_;
  std::string was_;  // the draft's receipt content before the edit
};

// Invalid while the draft's receipt is out, before a line of `name` is
// added by steps of their own (a kit unpacked into its parts).
Status refuseAddingWhileOut(db::Execer& ex, int64_t docID, std::string_view name);

// Invalid, naming the sale, while the cancel of the sale `saleID` is out (3).
Status refuseWhileCancelOut(db::Execer& ex, int64_t tenantID, int64_t saleID);
