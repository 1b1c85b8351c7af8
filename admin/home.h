// The home page: the day's figures of the shop and the quick actions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/db.h"
#include "core/result.h"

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

// The shop's live goods and, of them, those with a positive quantity.
struct GoodsCount {
  int64_t Goods = 0;
  int64_t InStock = 0;
};
Result<GoodsCount> goodsCounts(db::Execer& ex, int64_t tenantID);

// The shop's live counterparties that are not the shop itself.
Result<int64_t> partnersCount(db::Execer& ex, int64_t tenantID);

// The documents posted on `day` (all types) and the sum of its sales.
struct PostedToday {
  int64_t Docs = 0;
  int64_t Sales = 0;
};
Result<PostedToday> postedOn(db::Execer& ex, int64_t tenantID, std::string_view day);

// GET / (exactly): open to every signed-in user.
void home(App& app, Req& req, Res& res);
