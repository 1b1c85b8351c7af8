// The routes of the import pages.
#pragma once

#include "core/app.h"

void importRoutes(App& app, Router& r);
