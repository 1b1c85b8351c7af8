// Saving a draft's head form: its date, counterparty, settlement, deal and
// pledge, comment, and the quantities and prices of its lines.
#pragma once

#include "core/app.h"

// Answered with a redirect to the document page; with then=post it posts
// the document instead.
void docHead(App& app, Req& req, Res& res);  // POST /docs/{id}/head
