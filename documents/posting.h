// Posting and cancelling documents, and kits: the one path by which stock,
// lots and payments move.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/goods.h"
#include "core/app.h"
#include "core/db.h"
#include "core/result.h"

// The assembled kit made by the document `docID` (goods with kit_doc = docID);
// NotFound when there is none.
Result<Goods> kitOf(db::Execer& ex, int64_t docID);

// The posted documents of the tenant made from the document `docID` (a
// return from a sale), as "<type> №<number>" by number: a cancel waits for
// theirs.
Result<std::vector<std::string>> postedMadeFrom(db::Execer& ex, int64_t docID, int64_t tenantID);

// Unpacks an assembled kit: cancels the pack or sample document that made it.
Status unpackKit(App& app, const Goods& kit);

// POST /docs/{id}/post (also called by the head form's then=post).
void docPost(App& app, Req& req, Res& res);
// POST /docs/{id}/cancel
void docCancel(App& app, Req& req, Res& res);
// POST /goods/{id}/unpack
void goodsUnpack(App& app, Req& req, Res& res);
