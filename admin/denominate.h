// Dividing every amount of a shop by one number when the currency is
// redenominated.
//
// Invariants:
//  (1) The copy is made first, while the writer is already held, so it is
//      exactly the data the division starts from.
//  (2) Every money column of the shop is divided in one transaction: either
//      all of them are, or none.
//  (3) Nothing but money changes: percentages, quantities, fiscal receipt
//      texts, change-log payloads and settings keep their values.
//  (4) What balanced before balances after: a document's sums stay its
//      lines' (each line rounded, then price × quantity / 1000), a payment
//      stays its document's amount, a shift opens with what the one before
//      it closed with, and a closed shift's count stands to its books (the
//      opening cash plus its cash payments) as it stood.
//  (5) Nothing is divided while a call of the register is unfinished
//      (documents/register_calls.h): what it took in the old money is
//      booked first. The refusal names every such call.
#pragma once

#include "core/app.h"

// POST /settings/denominate: the divisor "n" and the word "confirm"; a
// redirect to the settings page with its message, or the error page.
void denominate(App& app, Req& req, Res& res);
