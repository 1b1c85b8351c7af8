// The goods card: creating, copying, editing, deleting and restoring one
// goods item or service.
//
// One save is one transaction: the barcode check, the row, its generated
// barcode, the change-log row of an insertion and the audit row commit
// together or not at all. Nothing is written before the input is checked.
#pragma once

#include "core/app.h"
#include "core/http.h"

// "GET /goods/new", "GET /goods/{id}": the card; query fields "from" (copy of
// an item), "service", "cat", "barcode" and "ret".
void goodsForm(App& app, Req& req, Res& res);

// "POST /goods/save": inserts ("id" 0) or updates, deletes with "delete" = "1"
// and restores otherwise; then back to "ret" with "add" = the item's id, or to
// the goods list searched by the saved barcode.
void goodsSave(App& app, Req& req, Res& res);
