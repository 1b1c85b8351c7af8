// Price tags and stickers: the picker of goods, tag counts and layouts, and
// the print page that lays the tags out for the browser's print dialog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/goods.h"
#include "core/app.h"
#include "core/tpl/value.h"
#include "documents/blanks.h"

// One tag to print; three tags of one goods item are three equal items.
struct LabelItem {
  const Goods* G = nullptr;  // every goods field, read by pages directly ({{.Name}})
  int64_t Price2 = 0;        // kopecks: the price to print
  int64_t Old = 0;           // the former price, shown by the two-price tags
};
inline const tpl::Fields& tplFields(const LabelItem*) {
  static const tpl::Fields f{tpl::field<&LabelItem::Price2>("Price2"), tpl::field<&LabelItem::Old>("Old"),
                             tpl::embed<&LabelItem::G>()};
  return f;
}

// A huge count would make a page no printer or browser gets through.
inline constexpr int64_t kMaxTagsPerItem = 1000;
inline constexpr int64_t kMaxTagsPerPage = 10000;

// How many tags of one item: with "all" and a quantity above `wholeFrom`
// thousandths, the quantity rounded up to whole pieces; otherwise the
// number asked. At least 1, at most kMaxTagsPerItem.
int64_t tagCount(std::string_view asked, bool all, int64_t qty, int64_t wholeFrom);

// The layouts the picker offers: the seven price tags and the three
// stickers, preceded by the three two-price tags for a revaluation.
std::vector<Blank> labelBlanks(bool revaluation);
// "Ценники: " and the layout's name, or the key itself for no layout.
std::string labelTitle(std::string_view size);

// Pages: "GET /labels" and "GET /labels/print"; right "labels".
void labelsPick(App& app, Req& req, Res& res);
void labelsPrint(App& app, Req& req, Res& res);
