// Opening documents and the document page: a new draft of a type (or the
// user's empty one again), the page that is at once the document and, while
// it is a draft, the catalogue to fill it from, and the passport scans and
// files a document's counterparty gets from it.
#pragma once

#include "core/app.h"

void docNew(App& app, Req& req, Res& res);     // GET /newdoc/{type}
void docForm(App& app, Req& req, Res& res);    // GET /docs/{id}
void docScan(App& app, Req& req, Res& res);    // POST /docs/{id}/scan
void docAttach(App& app, Req& req, Res& res);  // POST /docs/{id}/attach
