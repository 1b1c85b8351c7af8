#include "documents/labels.h"

#include <algorithm>
#include <map>
#include <set>

#include "catalogue/search.h"
#include "core/units.h"
#include "documents/doc.h"

namespace {

// Texts of this file shown to users.
constexpr const char* kTitlePick = "Печать ценников";
constexpr const char* kTitlePrefix = "Ценники: ";
constexpr const char* kLabelShop = "Мой магазин";

constexpr const char* kPickPath = "/labels";
constexpr const char* kDefaultSize = "big";

std::vector<Blank> onlyLabels(std::vector<Blank> blanks) {
  std::erase_if(blanks, [](const Blank& b) { return !b.Label; });
  return blanks;
}

// The thirteen layouts the print page accepts, two-price tags first.
const std::vector<Blank>& printLayouts() {
  static const std::vector<Blank> all = onlyLabels(blanksFor("revaluation"));
  return all;
}

// The own organisation's short name, else the shop name as stored.
std::string orgName(App& app, int64_t tenantID) {
  auto row = app.db.queryRow(
      "SELECT short_name FROM persons WHERE tenant_id = ? AND ptype = 'self' AND deleted = 0 "
      "ORDER BY id LIMIT 1",
      {tenantID});
  if (row && *row && !(*row)->s(0).empty()) return (*row)->s(0);
  return app.setting(tenantID, "shop_name");
}

// The picker: the goods offered, the search as typed, the document whose
// goods they are (0 for none) and the layouts.
struct LabelsPage {
  std::vector<Goods> List;
  std::string Q;
  int64_t Doc = 0;
  std::vector<Blank> Blanks;
};
TPL_FIELDS(LabelsPage, List, Q, Doc, Blanks)

// The print page; its tags point at the goods items the request loaded.
struct LabelsPrintPage {
  std::vector<LabelItem> List;
  int64_t Count = 0;
  std::string Size, Shop, Org, Date;
  bool Preview = false;
};
TPL_FIELDS(LabelsPrintPage, List, Count, Size, Shop, Org, Date, Preview)

// A goods item to print, its prices and how many tags.
struct Pick {
  Goods goods;
  int64_t price = 0, old = 0, count = 0;
};

// The tags of the picks in order, short of the page's cap.
std::vector<LabelItem> tagList(const std::vector<Pick>& picks) {
  std::vector<LabelItem> tags;
  for (const Pick& p : picks) {
    const int64_t room = kMaxTagsPerPage - static_cast<int64_t>(tags.size());
    tags.insert(tags.end(), static_cast<size_t>(std::min(p.count, room)), LabelItem{&p.goods, p.price, p.old});
  }
  return tags;
}

}  // namespace

int64_t tagCount(std::string_view asked, bool all, int64_t qty, int64_t wholeFrom) {
  int64_t n;
  if (all && qty > wholeFrom) {
    n = qty / 1000 + (qty % 1000 != 0 ? 1 : 0);
  } else {
    n = atoi64(asked);
  }
  return std::clamp<int64_t>(n, 1, kMaxTagsPerItem);
}

std::vector<Blank> labelBlanks(bool revaluation) {
  return onlyLabels(blanksFor(revaluation ? "revaluation" : "supply"));
}

std::string labelTitle(std::string_view size) {
  for (const Blank& b : printLayouts()) {
    if (b.Key == size) return kTitlePrefix + b.Name;
  }
  return kTitlePrefix + std::string(size);
}

void labelsPick(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const std::string q(trimSpace(req.query("q")));
  const int64_t docID = atoi64(req.query("doc"));

  bool revaluation = false;
  Result<std::vector<Goods>> list = std::vector<Goods>();
  if (docID > 0) {
    // The goods of a document are shown only to who may open the document,
    // and only of the user's own shop.
    auto d = doc(app, u.TenantID, docID);
    if (!d || missingRight(&u, *d)) return redirect(res, kPickPath);
    revaluation = d->type() == DocType::Revaluation;
    list = goodsQueryOpt(app.db, u.TenantID, GoodsDeleted::Hide,
                         "g.id IN (SELECT goods_id FROM document_lines WHERE doc_id = ?)", {docID});
  } else if (!q.empty()) {
    list = goodsQueryOpt(app.db, u.TenantID, GoodsDeleted::Hide,
                         "fz(g.name, ?) > 0 OR instr(coalesce(g.barcode, ''), ?) > 0", {q, q});
  } else {
    list = goodsQueryOpt(app.db, u.TenantID, GoodsDeleted::Hide, "g.qty > 0");
  }
  if (!list) return app.fail(res, req, kTitlePick, list.err());
  fzSortGoods(*list, q);

  LabelsPage page{.List = std::move(*list),
                  .Q = q,
                  .Doc = docID > 0 ? docID : 0,
                  .Blanks = labelBlanks(revaluation)};
  app.render(res, req, "labels.html", page, {.Title = kTitlePick});
}

void labelsPrint(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const bool all = req.query("all") == "1";
  const bool preview = req.query("preview") == "1";
  const int64_t docID = atoi64(req.query("doc"));
  const std::vector<std::string> ids = [&] {
    std::vector<std::string> out;
    auto range = req.queryAll().equal_range("id");
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
  }();
  auto asked = [&](int64_t goodsID) { return req.query("n_" + std::to_string(goodsID)); };

  std::vector<Pick> picks;
  if (docID > 0) {
    auto d = doc(app, u.TenantID, docID);
    // The document's own rights: its type, and another author's document
    // only with "others_docs".
    if (!d || missingRight(&u, *d)) return redirect(res, kPickPath);
    const std::set<std::string, std::less<>> picked(ids.begin(), ids.end());
    for (const DocLine& l : d->Lines) {
      if (!picked.empty() && !picked.count(std::to_string(l.GoodsID))) continue;
      auto g = goodsByID(app.db, l.GoodsID);
      if (!g) continue;
      picks.push_back({std::move(*g), l.Retail, l.Base, tagCount(asked(l.GoodsID), all, l.Qty, 1000)});
    }
  } else {
    if (ids.empty()) return redirect(res, kPickPath);
    for (const std::string& id : ids) {
      auto g = tenantGoods(app.db, u.TenantID, atoi64(id));
      if (!g) continue;
      int64_t count = tagCount(asked(g->ID), all, g->Qty, 0);
      int64_t price = g->Price;
      picks.push_back({std::move(*g), price, price, count});
    }
  }

  LabelsPrintPage page{.List = tagList(picks),
                       .Size = req.query("size"),
                       .Shop = app.setting(u.TenantID, "shop_name", kLabelShop),
                       .Org = orgName(app, u.TenantID),
                       .Date = today(),
                       .Preview = preview};
  if (page.Size.empty()) page.Size = kDefaultSize;
  page.Count = static_cast<int64_t>(page.List.size());
  app.render(res, req, "labels_print.html", page, {.Title = labelTitle(page.Size)});
}
