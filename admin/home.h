// The home page: the day's figures of the shop and the quick actions.
#pragma once

#include <cstdint>
#include <string>

#include "core/app.h"

inline constexpr const char* kHomeTitle = "Selvant Магазин";

// What the home page shows; money in kopecks, goods counted live (not deleted).
struct HomePage {
  int64_t Goods = 0;
  int64_t InStock = 0;     // of them with a positive quantity
  int64_t DocsToday = 0;   // documents posted today
  int64_t SalesToday = 0;  // the sum of today's posted sales
  int64_t Persons = 0;     // clients and suppliers, not the shop itself
  int64_t Cash = 0;        // in the drawer by the books
  std::string Today;       // the date as the page writes it
};
TPL_FIELDS(HomePage, Goods, InStock, DocsToday, SalesToday, Persons, Cash, Today)

// GET / (exactly): open to every signed-in user.
void home(App& app, Req& req, Res& res);
