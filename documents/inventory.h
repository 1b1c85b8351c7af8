// The inventory count: the page that counts stock by scanner, its posting
// into linked write-off and supply documents, and its cancelling.
//
// The document page and the post and cancel routes hand inventories here.
#pragma once

#include "core/app.h"
#include "core/db.h"
#include "documents/doc.h"

// The inventory page in place of the ordinary document page.
void invForm(App& app, Req& req, Res& res, Doc& d);
// Posts a draft inventory: the write-off of shortages and the supply of
// surpluses, linked to it, in one transaction; answers the request itself.
void invPost(App& app, Req& req, Res& res, const Doc& d);
// Inside the cancel transaction of a posted inventory: reverses the
// documents its posting made.
Status invCancelLinked(db::Tx& tx, int64_t tenantID, int64_t inventoryID);
