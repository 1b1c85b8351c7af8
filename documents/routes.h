// The routes of documents, stock, cash desk and fiscal register.
#pragma once

#include "core/app.h"

void documentsRoutes(App& app, Router& r);
