// Units of the whole program and their texts: money and quantities
// (core/money.h), dates (core/dates.h), text (core/text.h), identifiers
// (core/uuid.h) and fixed lists (core/lists.h), included together since
// nearly every page needs them all.
//
//  Money     int64 kopecks (hundredths of the currency unit).
//  Quantity  int64 thousandths of a unit; 1000 is one piece.
//  Date      "YYYY-MM-DD"; a time stamp is "YYYY-MM-DD HH:MM:SS".
//
// The document vocabulary (types, states, settlements, payment types) is
// the documents' own: documents/vocabulary.h.
#pragma once

#include "core/dates.h"
#include "core/lists.h"
#include "core/money.h"
#include "core/text.h"
#include "core/uuid.h"

// Currencies of the amount in words; the per-user switch "currency" is an
// index below this.
inline constexpr int kCurrencyCount = 16;
