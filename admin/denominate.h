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
#pragma once

#include "core/app.h"

// POST /settings/denominate: the divisor "n" and the word "confirm"; a
// redirect to the settings page with its message, or the error page.
void denominate(App& app, Req& req, Res& res);
