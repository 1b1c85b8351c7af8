// The routes of the stock page and the reports.
#pragma once

#include "core/app.h"

void reportsRoutes(App& app, Router& r);
