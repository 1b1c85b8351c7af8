// Every report page renders from its typed record the bytes that the JSON
// tree its handler used to build gave: each fixture (no run, an empty
// period, one row, many rows with their totals, the purchase right on and
// off) is rendered through the real frame both ways, and sent as it
// renders, for users whose rights change the page.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/tpl/record_json.h"
#include "harness/harness.h"
#include "reports/cash_report.h"
#include "reports/minost.h"
#include "reports/movement.h"
#include "reports/period.h"
#include "reports/sales.h"
#include "reports/stock.h"

// The fixtures name only the fields they show.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

// ---- The JSON trees the handlers built ----------------------------------------

json periodPresets() {
  json out = json::array();
  for (const periodPreset& p : periodPresetList()) out.push_back(p);
  return out;
}

json presetsOf(const keyedPeriod& kp, bool sp, bool run, const std::string& kind) {
  return {{"P", kp.P}, {"Period", kp.Key}, {"Periods", periodPresets()},
          {"Kind", kind},  {"SP", sp},         {"Run", run}};
}

json salesJson(const salesPage& p) {
  json data = presetsOf({p.Period, p.P}, p.SP, p.Run, p.Kind);
  data["Title"] = kTitleSales;
  data["Section"] = "reports";
  data["Type"] = p.Type;
  data["UserF"] = p.UserF;
  data["SupF"] = p.SupF;
  data["BuyF"] = p.BuyF;
  if (p.Run) {
    if (p.UserName) data["UserName"] = *p.UserName;
    if (p.Type == "docs") {
      data["Docs"] = p.Docs;
      data["DTot"] = p.DTot.value_or(saleDoc{});
    } else {
      data["Lines"] = p.Lines;
      data["LTot"] = p.LTot.value_or(saleLine{});
    }
  }
  data["Users"] = p.Users;
  data["Suppliers"] = p.Suppliers;
  data["Buyers"] = p.Buyers;
  return data;
}

json ratingJson(const ratingPage& p) {
  json data = presetsOf({p.Period, p.P}, p.SP, p.Run, p.Kind);
  data["Title"] = kTitleRating;
  data["Section"] = "reports";
  data["Sort"] = p.Sort;
  data["UserF"] = p.UserF;
  if (p.Run && p.UserName) data["UserName"] = *p.UserName;
  data["Users"] = p.Users;
  data["List"] = p.List;
  return data;
}

json minostJson(const minostPage& p) {
  return {{"Title", kTitleMinost}, {"Section", "reports"}, {"P", p.P},       {"Period", p.Period},
          {"Periods", periodPresets()}, {"UsePer", p.UsePer}, {"Spr", p.Spr}, {"Resv", p.Resv},
          {"Min", p.Min},         {"SP", p.SP},             {"Run", p.Run},   {"List", p.List},
          {"Tot", p.Tot}};
}

json cashJson(const cashReportPage& p) {
  json types = json::array();
  for (const cashRepType& t : kCashReportTypes) types.push_back({{"Key", t.Key}, {"Name", t.Name}});
  return {{"Title", kTitleCashReport}, {"Section", "reports"}, {"P", p.P}, {"Period", p.Period},
          {"Periods", periodPresets()}, {"Type", p.Type}, {"TypeName", p.TypeName},
          {"Types", types}, {"Run", p.Run}, {"Desk", p.Desk}, {"List", p.List}, {"Tot", p.Tot}};
}

json movementJson(const movementPage& p) {
  return {{"Title", kTitleMovement}, {"Section", "reports"}, {"P", p.P},
          {"Q", p.Q},                {"GoodsID", p.GoodsID}, {"GoodsName", p.GoodsName},
          {"List", p.List},          {"Tot", p.Tot},         {"Lines", p.Lines}};
}

json needJson(const needPage& p) {
  return {{"Title", kTitleNeed}, {"Section", "reports"}, {"P", p.P}, {"Min", p.Min}, {"Need", p.Need}};
}

json staleJson(const stalePage& p) {
  return {{"Title", kTitleStale}, {"Section", "reports"}, {"Days", p.Days}, {"List", p.List},
          {"Tot", p.Tot}};
}

json stockJson(const stockPage& p) {
  return {{"Title", kTitleStock}, {"List", p.Rows}, {"SumRetail", p.SumRetail},
          {"SumPurchase", p.SumPurchase}, {"Cats", p.Cats}};
}

json listJson(const goodsListPage& p, bool priceList) {
  json cats = json::array();
  for (const catChoice& c : p.Cats) cats.push_back({{"ID", c.ID}, {"Path", c.Path}, {"Name", "x"}});
  json data = {{"Cat", p.Cat}, {"Cats", cats}, {"Print", p.Print}, {"Shop", p.Shop}, {"Date", p.Date}};
  data["Title"] = priceList ? kTitlePriceList : kTitleInvList;
  data["Section"] = "reports";
  if (priceList) data["All"] = p.All;
  data["List"] = p.List;
  if (!priceList) data["SumQty"] = p.SumQty;
  return data;
}

// ---- Fixtures ---------------------------------------------------------------------

const period kMayRange{"2024-05-01", "2024-05-31"};

std::vector<saleOpt> someUsers() { return {{1, "admin"}, {2, "Иван <Пётр>"}, {7, "o'neil & co"}}; }

std::vector<saleLine> someLines() {
  return {
      {1, 11, 5, "9", "A-\"9\"", "2024-05-15", "Девятый <b>", "нал", 2000, 0, 5000, 0, 10000, 100, 10000},
      {2, 11, 6, "10", "", "2024-05-15", "Десятый", "нал", 1000, 6000, 12000, 2000, 10000, 66.67, 4000},
      {3, 12, 6, "10", "", "2024-05-16", "Десятый", "", -1000, 6000, 10000, 0, -10000, 66.67, -4000},
      {4, 13, 8, "8", "X", "2024-05-31", "Телефон & чехол", "длг", 1500, 6000, 10000, 0, 15000, 66.665,
       6000},
  };
}

std::vector<saleDoc> someDocs() {
  return {{1, 11, 101, "2024-05-15", "12:01:02", "Иванов \"Пётр\"", "Наличные", 6000, 20000, 20000, 0},
          {2, 12, 102, "2024-05-16", "", "", "", -6000, -10000, 0, -10000},
          {3, 13, 103, "2024-05-31", "23:59:59", "ООО <Ромашка>", "Долг", 9000, 15000, 0, 15000}};
}

Goods goodsOf(int64_t id, std::string name, std::string label, int64_t qty, int64_t price, bool service = false) {
  Goods g;
  g.ID = id;
  g.Name = std::move(name);
  g.LabelText = std::move(label);
  g.Category = id % 2 ? "Телефоны" : "";
  g.Warranty = id % 3 ? "1 год" : "";
  g.Condition = id % 2 ? "new" : "used";
  g.Barcode = "46" + std::to_string(1000 + id);
  g.Qty = qty;
  g.Price = price;
  g.Purchase = price / 2;
  g.Service = service;
  g.Attrs = {{"color", "red"}};
  return g;
}

struct Fixture {
  std::string name;
  std::string tpl;
  std::function<void(App&, Req&, Res&)> typed;
  std::function<void(App&, Req&, Res&)> streamed;  // the record sent as it renders
  json tree;
};

template <class Page>
Fixture fixture(std::string name, std::string tpl, Page page, Frame frame, json tree) {
  auto typed = [page, frame, tpl](App& app, Req& req, Res& res) { app.render(res, req, tpl, page, frame); };
  auto streamed = [page, frame, tpl](App& app, Req& req, Res& res) { app.stream(res, req, tpl, page, frame); };
  return {std::move(name), tpl, typed, streamed, std::move(tree)};
}

std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  const Frame reports{.Title = kTitleSales, .Section = "reports"};

  // The sales report: the dialog alone, both types run empty and full.
  std::vector<salesPage> sales;
  sales.push_back({.P = kMayRange, .Period = "month", .Kind = "goods", .Type = "profit", .SP = true,
                   .Users = someUsers(), .Suppliers = {{3, "ООО"}}, .Buyers = {}});
  for (bool sp : {true, false}) {
    sales.push_back({.P = kMayRange, .Period = "range", .Kind = "services", .Type = "profit", .SP = sp,
                     .Run = true, .LTot = saleLine{}});
    saleLine tot;
    tot.Qty = 3500;
    tot.Purchase = 9000;
    tot.Sum = 25000;
    tot.Pct = 75.00125;
    tot.Profit = 16000;
    sales.push_back({.P = kMayRange, .Period = "range", .Kind = "goods", .Type = "profit", .SP = sp,
                     .Run = true, .UserF = 2, .SupF = 3, .BuyF = 9, .UserName = "Иван <Пётр>",
                     .Users = someUsers(), .Suppliers = {{3, "ООО"}}, .Buyers = {{9, "Б"}},
                     .Lines = someLines(), .LTot = tot});
    sales.push_back({.P = kMayRange, .Period = "week", .Kind = "goods", .Type = "docs", .SP = sp, .Run = true,
                     .DTot = saleDoc{}});
    sales.push_back({.P = kMayRange, .Period = "today", .Kind = "goods", .Type = "docs", .SP = sp, .Run = true,
                     .UserF = 7, .UserName = "", .Users = someUsers(), .Docs = someDocs(),
                     .DTot = saleDoc{3, 0, 0, "", "", "", "", 9000, 25000, 20000, 5000}});
  }
  for (const salesPage& p : sales) out.push_back(fixture("sales", "reports.html", p, reports, salesJson(p)));

  std::vector<ratingPage> ratings;
  ratings.push_back({.P = kMayRange, .Period = "half", .Kind = "goods", .Sort = "qty", .Users = someUsers()});
  ratings.push_back({.P = kMayRange, .Period = "range", .Kind = "services", .Sort = "sum", .Run = true});
  ratings.push_back({.P = kMayRange, .Period = "year", .Kind = "goods", .Sort = "profit", .SP = true, .Run = true,
                     .UserF = 2, .UserName = "IVAN", .Users = someUsers(),
                     .List = {{1, 6, "10", "Десятый <i>", 3000, 30000, -1200}, {2, 5, "9", "Девятый", 1, 1, 0}}});
  for (const ratingPage& p : ratings) {
    out.push_back(fixture("rating", "rating.html", p, {.Title = kTitleRating, .Section = "reports"},
                          ratingJson(p)));
  }

  std::vector<minostPage> minost;
  minost.push_back({.P = kMayRange, .Period = "month", .Min = "0"});
  minost.push_back({.P = kMayRange, .Period = "range", .UsePer = true, .Min = "2,5", .SP = true, .Run = true});
  for (bool sp : {true, false}) {
    minost.push_back({.P = kMayRange, .Period = "quarter", .UsePer = true, .Spr = true, .Resv = true,
                      .Min = "<3>", .SP = sp, .Run = true,
                      .List = {{1, 5, "9", "A\"1", "Девятый", 2000, 1000, -500, 5000, 10000, -2, -5},
                               {2, 7, "7", "", "Седьмой", 0, 0, 0, 0, 0, 0, 0}},
                      .Tot = minRow{.PurchSum = -2, .RetSum = -5}});
  }
  for (const minostPage& p : minost) {
    out.push_back(fixture("minost", "minost.html", p, {.Title = kTitleMinost, .Section = "reports"},
                          minostJson(p)));
  }

  std::vector<cashReportPage> cash;
  cash.push_back({.P = kMayRange, .Period = "month", .Type = "total", .TypeName = "Итоговые суммы по кассе",
                  .Desk = "Основная касса"});
  cash.push_back({.P = kMayRange, .Period = "month", .Type = "total", .TypeName = "Итоговые суммы по кассе",
                  .Run = true, .Desk = "Касса <2>",
                  .List = {{0, 12, "15.05.2024 09:00", "15.05.2024 21:00", "смена & \"итог\"", "", 1050000, 0, 0},
                           {0, 3, "", "", "", "", 0, 0, 0}}});
  const cashRepRow in{1, 0, "", "", "внесение", "2024-05-15", 500000, 500000, 0};
  const cashRepRow outRow{2, 0, "", "", "", "2024-05-16", -200000, 0, -200000};
  cash.push_back({.P = kMayRange, .Period = "range", .Type = "io", .TypeName = "Внесение/изъятие денег",
                  .Run = true, .Desk = "К", .List = {in, outRow},
                  .Tot = cashRepRow{.Sum = 300000, .In = 500000, .Out = -200000}});
  cash.push_back({.P = kMayRange, .Period = "range", .Type = "io", .TypeName = "Внесение/изъятие денег",
                  .Run = true, .Desk = "К"});
  cash.push_back({.P = kMayRange, .Period = "week", .Type = "in", .TypeName = "Внесение денег", .Run = true,
                  .Desk = "К", .List = {in}, .Tot = cashRepRow{.Sum = 500000, .In = 500000}});
  cash.push_back({.P = kMayRange, .Period = "week", .Type = "out", .TypeName = "Изъятие денег", .Run = true,
                  .Desk = "К", .List = {outRow}, .Tot = cashRepRow{.Sum = -200000, .Out = -200000}});
  for (const cashReportPage& p : cash) {
    out.push_back(fixture("cash", "cash_report.html", p, {.Title = kTitleCashReport, .Section = "reports"},
                          cashJson(p)));
  }

  const Frame moveFrame{.Title = kTitleMovement, .Section = "reports"};
  std::vector<movementPage> moves;
  moves.push_back({.P = kMayRange, .Q = "<нет> & \"такого\""});
  moves.push_back({.P = kMayRange,
                   .List = {{5, "Девятый", "", "Телефоны", 1000, 3000, 1000, 3000, 15000, 9000},
                            {6, "Десятый <b>", "метка & \"x\"", "", -1000, 0, 0, -1000, 0, 0}},
                   .Tot = moveRow{.Start = 0, .In = 3000, .Out = 1000, .End = 2000, .InSum = 15000, .OutSum = 9000}});
  moves.push_back({.P = kMayRange, .GoodsID = 5, .GoodsName = "Девятый <b>",
                   .List = {{5, "Девятый <b>", "", "Телефоны", 1000, 3000, 1000, 3000, 15000, 9000}},
                   .Tot = moveRow{.Start = 1000, .In = 3000, .Out = 1000, .End = 3000, .InSum = 15000, .OutSum = 9000},
                   .Lines = {{11, 101, "supply", "2024-05-02", "ООО <П>", 3000, 5000, 9000, true},
                             {12, 102, "sale", "2024-05-15", "", 1000, 5000, 9000, false},
                             {13, 103, "return", "2024-05-16", "", 500, 0, 0, true}}});
  for (const movementPage& p : moves) out.push_back(fixture("movement", "movement.html", p, moveFrame, movementJson(p)));

  std::vector<needPage> needs;
  needs.push_back({.P = kMayRange});
  needs.push_back({.P = kMayRange,
                   .Min = {{5, "Девятый", "метка", "Телефоны", 2000, 2000, 0, 0, 10000}},
                   .Need = {{6, "Десятый <b>", "", "", 1000, 3000, 5000, 4000, 0},
                            {7, "Седьмой", "", "Б", 0, 0, 1, 1, 1}}});
  for (const needPage& p : needs) {
    out.push_back(fixture("need", "need.html", p, {.Title = kTitleNeed, .Section = "reports"}, needJson(p)));
  }

  std::vector<stalePage> stale;
  stale.push_back({.Days = 30});
  stale.push_back({.Days = 400,
                   .List = {{5, "Девятый", "м", "Телефоны", 3000, 10000, 6000, "2023-01-05", "", 710},
                            {6, "Десятый <b>", "", "", 1500, 333, 111, "2023-02-01", "2023-03-01", 683}},
                   .Tot = staleRow{.Qty = 4500, .Price = 30499, .Purchase = 18166}});
  for (const stalePage& p : stale) {
    out.push_back(fixture("stale", "stale.html", p, {.Title = kTitleStale, .Section = "reports"}, staleJson(p)));
  }

  const std::vector<Goods> goods = {goodsOf(5, "Девятый", "", 3000, 10000),
                                    goodsOf(6, "Десятый <b>", "метка & \"x\"", -1000, 333),
                                    goodsOf(7, "Настройка", "", 0, 150000, true)};
  std::vector<stockPage> stocks;
  stocks.push_back({});
  stocks.push_back({.Rows = goods, .SumRetail = 30333, .SumPurchase = 15166,
                    .Cats = {{"Телефоны", 2, 3000, 30000, 15000}, {"Без категории <", 1, 1, 1, 0}}});
  for (const stockPage& p : stocks) out.push_back(fixture("stock", "stock.html", p, {.Title = kTitleStock}, stockJson(p)));

  std::vector<listedGoods> listed;
  for (const Goods& g : goods) {
    listed.push_back({g.ID, g.Name, g.LabelText, g.Category, g.Condition, g.Warranty, g.Barcode, g.Qty,
                      g.Price, g.Service});
  }
  std::vector<goodsListPage> lists;
  for (bool print : {false, true}) {
    lists.push_back({.Cat = 0, .Print = print, .Shop = "Мой магазин", .Date = "31.05.2024"});
    lists.push_back({.Cat = 3, .Cats = {{2, "Телефоны"}, {3, "Телефоны / <Samsung>"}}, .Print = print,
                     .Shop = "Лавка \"У дома\"", .Date = "31.05.2024", .All = true, .SumQty = 2000, .List = listed});
  }
  for (const goodsListPage& p : lists) {
    out.push_back(fixture("price list", "pricelist.html", p, {.Title = kTitlePriceList, .Section = "reports"},
                          listJson(p, true)));
    out.push_back(fixture("inventory list", "invlist.html", p, {.Title = kTitleInvList, .Section = "reports"},
                          listJson(p, false)));
  }
  return out;
}

TEST(ReportPagesBothWays, EveryFixtureRendersTheSameBytesFromRecordsAsFromJSON) {
  const std::vector<Fixture> all = fixtures();
  TestServer srv(Mode::Main, [&all](App& app, Router& r) {
    app.streamPart = 100;  // many parts a page, cut inside its rows
    for (const char* path : {"GET /reports/both-ways", "GET /stock/both-ways"}) {
      r.handle(path, [&all, &app](Req& req, Res& res) {
        const Fixture& f = all.at(std::stoul(req.query("i")));
        const std::string model = req.query("model");
        if (model == "typed") f.typed(app, req, res);
        else if (model == "streamed") f.streamed(app, req, res);
        else app.render(res, req, f.tpl, f.tree);
      });
    }
  });

  struct Who {
    const char* login;
    const char* perms;
  };
  const Who users[] = {
      {"viewer", "reports"},
      {"manager", "reports,see_purchase,goods_edit,inventory,journal,sale,cash,settings"},
  };
  for (const Who& w : users) {
    Client c(srv);
    c.signInAs(srv.addUser(w.login, w.perms));
    for (size_t i = 0; i < all.size(); ++i) {
      for (const char* path : {"/reports/both-ways", "/stock/both-ways"}) {
        SCOPED_TRACE(all[i].name + " #" + std::to_string(i) + " as " + w.login + " at " + path);
        const std::string query = std::string(path) + "?i=" + std::to_string(i) + "&model=";
        Reply typed = c.get(query + "typed");
        Reply streamed = c.get(query + "streamed");
        Reply tree = c.get(query + "json");
        ASSERT_EQ(typed.status, 200);
        ASSERT_EQ(streamed.status, 200);
        ASSERT_EQ(tree.status, 200);
        EXPECT_GT(typed.body.size(), 500u);  // the bare print pages are the smallest
        EXPECT_EQ(typed.body, tree.body);
        EXPECT_EQ(streamed.body, tree.body);
        EXPECT_EQ(streamed.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(streamed.header("Content-Type"), typed.header("Content-Type"));
      }
    }
  }
}

}  // namespace
