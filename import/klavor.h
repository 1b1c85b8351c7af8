// The move from the legacy shop program: groups, counterparties, goods,
// opening stock, document history, users and cash shifts, read from its
// database and written in one transaction.
#pragma once

#include <cstdint>
#include <string>

#include "core/app.h"
#include "core/result.h"
#include "import/log.h"

// The parts of the run the import form asks for.
struct KlavorSwitches {
  bool goods = false;
  bool persons = false;
  bool stock = false;
  bool history = false;
  bool cash = false;
  bool fix = false;
};

// Opens the legacy database, runs the parts the switches ask for inside one
// transaction committed at the very end, and closes everything again. The
// first error is the result; nothing is written then.
Status importKlavor(App& app, int64_t tenantID, int64_t userID, ImportLog& log,
                    const std::string& host, const std::string& path, const std::string& user,
                    const std::string& password, const KlavorSwitches& sw);
