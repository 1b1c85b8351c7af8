// The goods list of a shop's spreadsheet brought into the catalogue: the
// first sheet of an .xlsx, its header row recognised by the names of its
// columns, every data row a goods item found again by barcode or name, and
// on request the quantities as the opening stock.
#pragma once

#include <cstdint>

#include "core/app.h"
#include "core/result.h"
#include "import/log.h"
#include "import/xlsx/xlsx.h"

enum class ExcelStock { Skip, Load };

// One transaction, committed at the very end; any error rolls everything
// back and is the result, with the log as far as it got.
Status importExcel(App& app, int64_t tenantID, int64_t userID, const xlsx::Workbook& workbook,
                   ExcelStock stock, ImportLog& log);
