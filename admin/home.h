// The home page: the day's figures of the shop and the quick actions.
#pragma once

#include "core/app.h"

// GET / (exactly): open to every signed-in user.
void home(App& app, Req& req, Res& res);
