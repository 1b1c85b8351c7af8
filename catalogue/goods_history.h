// One goods item's price history, sales or reserve (goods_history.html).
#pragma once

#include "core/app.h"

// "GET /goods/{id}/history".
void goodsHistory(App& app, Req& req, Res& res);
