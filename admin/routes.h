// The routes of administration pages and services.
#pragma once

#include "core/app.h"

void adminRoutes(App& app, Router& r);
