// The routes of the catalogue: goods, categories, reference tables,
// counterparties, attachments and the barcode reader.
#pragma once

#include "core/app.h"

void catalogueRoutes(App& app, Router& r);
