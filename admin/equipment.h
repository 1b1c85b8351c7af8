// The equipment page: the barcode reader of the user's own workplace (the
// per-user switches scanner_com, scanner_port and scanner_qty), the shop's
// passport scanner device and the fiscal register's settings. The
// register's buttons post to "/equipment/kkt" (documents/fiscal.h).
#pragma once

#include "core/app.h"

void equipmentForm(App& app, Req& req, Res& res);  // GET /equipment
void equipmentSave(App& app, Req& req, Res& res);  // POST /equipment
