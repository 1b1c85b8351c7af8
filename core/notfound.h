// The plain-text 404 answer, the same for every page that finds nothing.
#pragma once

#include "core/http.h"

// "404 page not found" as plain text, never sniffed into anything else.
void notFound(Res& res);
