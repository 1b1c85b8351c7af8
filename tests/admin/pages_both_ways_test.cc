// Every page moved to typed records renders the bytes its JSON tree did:
// each fixture is rendered through the real frame both ways, the typed
// record with the frame beneath it and the JSON tree the handler used to
// build, for users whose rights and switches change the frame.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/home.h"
#include "catalogue/goods_list.h"
#include "documents/doc_page.h"
#include "documents/journal.h"
#include "core/tpl/record_json.h"
#include "core/tpl/template.h"
#include "core/units.h"
#include "harness/harness.h"

namespace {

using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

// The home page's data as its handler built it before the typed record.
json homeJson(const HomePage& p) {
  return {{"Title", kHomeTitle},     {"Goods", p.Goods},           {"InStock", p.InStock},
          {"DocsToday", p.DocsToday}, {"SalesToday", p.SalesToday}, {"Persons", p.Persons},
          {"Cash", p.Cash},           {"Today", p.Today}};
}

// The goods list's data as its handler built it: each row the goods item's
// JSON with its link.
json goodsJson(const GoodsPage& p, const std::string& msg) {
  json rows = json::array();
  for (const GoodsRow& r : p.List) {
    json row = *r.goods;
    row["Href"] = r.Href;
    rows.push_back(std::move(row));
  }
  return {{"Title", kGoodsTitle}, {"Tab", kGoodsTab},        {"List", std::move(rows)},
          {"Cats", p.Cats},       {"Q", p.Q},                {"Cat", p.Cat},
          {"Cond", p.Cond},       {"InStock", p.InStock},    {"Del", p.Del},
          {"Pick", p.Pick},       {"TreeBase", p.TreeBase},  {"TreeQ", p.TreeQ},
          {"Msg", msg},           {"Ret", p.Ret}};
}

json refsJson(const std::vector<SimpleRef>& refs) {
  json out = json::array();
  for (const SimpleRef& r : refs) out.push_back({{"ID", r.ID}, {"Name", r.Name}});
  return out;
}

json journalJson(const JournalPage& p) {
  return {{"Title", kJournalTitle},     {"Tab", kJournalTab},
          {"List", p.List},             {"Type", p.Type},
          {"From", p.From},             {"To", p.To},
          {"Settlement", p.Settlement}, {"Q", p.Q},
          {"UserID", p.UserID},         {"PersonID", p.PersonID},
          {"Users", refsJson(p.Users)}, {"SumAll", p.SumAll},
          {"SumPurch", p.SumPurch},     {"FType", p.FType},
          {"FVal", p.FVal},             {"Mine", p.Mine},
          {"Suppliers", refsJson(p.Suppliers)}, {"Buyers", refsJson(p.Buyers)}};
}

// The document page's data as its handler built it, for a user who sees
// purchase prices or not.
json docJson(const Doc& d, const DocPage& p, bool hasPassport, bool seesPurchase,
             const std::string& msg) {
  const bool retailPriced = d.Type == "sale" || d.Type == "return";
  json dj = d;
  dj["HasPassport"] = hasPassport;
  dj["ShownTotal"] = seesPurchase || !d.BuyIn() ? d.Total() : d.Sum;
  for (size_t i = 0; i < d.Lines.size(); ++i) {
    const DocLine& l = d.Lines[i];
    dj["Lines"][i]["LinePrice"] = d.LinePrice(l);
    dj["Lines"][i]["ShownSum"] = seesPurchase || retailPriced ? l.Sum : l.RetailSum();
  }
  json rows = json::array();
  for (const GoodsRow& r : p.Catalog) {
    json row = *r.goods;
    row["Href"] = r.Href;
    rows.push_back(std::move(row));
  }
  return {{"Title", docTitle(d)},      {"Tab", docTab(d)},       {"Wide", true},
          {"D", std::move(dj)},        {"Catalog", std::move(rows)}, {"Cats", p.Cats},
          {"Cat", p.Cat},              {"Q", p.Q},               {"Null", p.Null},
          {"TreeBase", p.TreeBase},    {"TreeQ", p.TreeQ},       {"ScanAsk", p.ScanAsk},
          {"ShiftWarn", p.ShiftWarn},  {"Markup", p.Markup},     {"Blanks", p.Blanks},
          {"DefBlank", p.DefBlank},    {"Msg", msg}};
}

// Goods with every optional part, with none, and with markup in the texts.
std::vector<Goods> someGoods() {
  std::vector<Goods> out(3);
  out[0] = {.ID = 17, .CategoryID = 2, .UUID = "u-17", .Name = "Чехол iPhone 12 чёрный",
            .LabelText = "акция", .Article = "ART-1", .Barcode = "4600000000017",
            .Category = "Чехлы", .Warranty = "14 дней", .Unit = "шт", .MarkupGroup = "Основная",
            .Condition = "used", .Price = 49900, .Purchase = 30000, .Qty = 2500, .MinStock = 1000,
            .Attrs = {{"color", "чёрный"}}, .PrintLabel = true, .Service = false, .Deleted = true};
  out[1] = {.ID = 18, .Name = "Услуга: наклейка стекла", .Condition = "new", .Price = 30000,
            .Service = true};
  out[2] = {.ID = 19, .Name = "<b>&\"'</b>", .Warranty = "' onmouseover='x", .Unit = "<i>"};
  return out;
}

std::vector<Category> someCats() {
  std::vector<Category> out(3);
  out[0] = {.ID = 1, .Name = "Аксессуары", .Path = "Аксессуары", .Count = 2, .Total = 5};
  out[1] = {.ID = 2, .ParentID = 1, .Name = "Чехлы", .Path = "Аксессуары / Чехлы", .Level = 1,
            .Count = 3, .Total = 3};
  out[2] = {.ID = 3, .Name = "<script>", .Path = "<script>"};
  return out;
}

// A posted sale, a draft buy-in from a private seller with a passport and
// scans, a supply without a counterparty, and an empty draft.
std::vector<Doc> someDocs() {
  std::vector<Doc> out(4);
  DocLine a{.ID = 1, .GoodsID = 17, .Qty = 2000, .Purchase = 30000, .Retail = 45000, .Base = 49900,
            .Name = "Чехол iPhone 12", .Barcode = "4600000000017", .Condition = "used",
            .Warranty = "14 дней", .Serial = "SN1", .Article = "ART-1", .Unit = "шт"};
  DocLine b{.ID = 2, .GoodsID = 18, .Qty = 1000, .Retail = 30000, .Base = 30000,
            .Name = "<b>наклейка</b>", .Condition = "new", .Unit = "шт"};
  out[0] = {.ID = 101, .PointID = 1, .PersonID = 7, .UserID = 1, .Number = 12, .Sum = 120000,
            .SumPurchase = 60000, .UUID = "d-101", .Type = "sale", .Date = "2024-03-05",
            .State = "posted", .Settlement = "card", .Comment = "до <пятницы>",
            .PersonName = "Иванов И.", .UserName = "Кассир", .Time = "12:30", .Lines = {a, b}};
  Person seller{.ID = 7, .Kind = "individual", .PType = "client", .ShortName = "Петров",
                .FullName = "Петров Пётр", .Phone = "+7 900 000-00-00", .PassSeries = "4500",
                .PassNumber = "123456"};
  out[1] = {.ID = 102, .PersonID = 7, .UserID = 1, .Number = 13, .Sum = 90000, .SumPurchase = 40000,
            .PledgeSum = 45000, .Type = "purchase", .Date = "2024-03-06", .State = "draft",
            .DealKind = "pledge", .PledgeUntil = "2024-04-06", .Settlement = "cash",
            .PersonName = "Петров", .Lines = {a}, .Person = seller,
            .Scans = {{.ID = 5, .DocID = 102, .Filename = "скан.jpg", .Size = 100},
                      {.ID = 6, .DocID = 0, .Filename = "<x>.pdf", .Size = 9}}};
  out[2] = {.ID = 103, .Number = 14, .Sum = 10000, .SumPurchase = 8000, .Type = "supply",
            .Date = "2024-03-07", .State = "canceled", .Lines = {b}};
  out[3] = {.ID = 104, .Number = 15, .Type = "writeoff", .Date = "2024-03-07", .State = "draft"};
  for (Doc& d : out)
    for (DocLine& l : d.Lines) l.Sum = d.LineSum(l);
  return out;
}

// A page of the frame alone: its title, message and the frame's own switches.
struct Message {
  std::string Message;
};
TPL_FIELDS(Message, Message)

struct Fixture {
  const char* name;
  std::function<void(App&, Req&, Res&)> typed;
  std::function<void(App&, Req&, Res&)> tree;
};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  const HomePage homes[] = {
      {},  // an empty shop: the first-start panel
      {.Goods = 1200, .InStock = 800, .DocsToday = 14, .SalesToday = 12345678, .Persons = 31,
       .Cash = -5050, .Today = "5 марта 2024"},
      {.Goods = 1, .Today = "<b>&\"'</b>"},
  };
  for (const HomePage& h : homes) {
    out.push_back({"home",
                   [h](App& app, Req& req, Res& res) {
                     app.render(res, req, "home.html", h, {.Title = kHomeTitle});
                   },
                   [h](App& app, Req& req, Res& res) { app.render(res, req, "home.html", homeJson(h)); }});
  }

  // The goods list: every kind of row, no rows, a picker, a search.
  struct GoodsCase {
    std::vector<Goods> goods;
    GoodsPage page;
    std::string msg;
  };
  auto goodsCase = [&out](const char* name, std::vector<Goods> goods, GoodsPage page, std::string msg) {
    auto c = std::make_shared<GoodsCase>(GoodsCase{std::move(goods), std::move(page), std::move(msg)});
    for (const Goods& g : c->goods)
      c->page.List.push_back({&g, c->page.Pick.empty() ? "/goods/" + std::to_string(g.ID)
                                                       : c->page.Pick + "?add=" + std::to_string(g.ID)});
    out.push_back({name,
                   [c](App& app, Req& req, Res& res) {
                     app.render(res, req, "goods.html", c->page,
                                {.Title = kGoodsTitle, .Tab = kGoodsTab, .Msg = c->msg});
                   },
                   [c](App& app, Req& req, Res& res) {
                     app.render(res, req, "goods.html", goodsJson(c->page, c->msg));
                   }});
  };
  goodsCase("goods", someGoods(), {.Cats = someCats(), .TreeBase = "/goods", .Ret = "/goods"}, "");
  goodsCase("goods, none found", {},
            {.Q = "нет такого", .Cat = 2, .Cond = "used", .InStock = "1", .Del = true,
             .TreeBase = "/goods?q=%D0%BD", .TreeQ = "q=%D0%BD", .Ret = "/goods?cat=2"},
            "Позиция \"<x>\" восстановлена");
  goodsCase("goods picked for a document", someGoods(),
            {.Cats = someCats(), .Cat = 3, .Pick = "/docs/5", .TreeBase = "/goods?pick=%2Fdocs%2F5",
             .TreeQ = "pick=%2Fdocs%2F5", .Ret = "/docs/5"},
            "");

  // The journal: rows of every state, no rows, the filters' choices.
  for (int variant = 0; variant < 3; ++variant) {
    JournalPage j;
    if (variant < 2) {
      j.List = someDocs();
      for (Doc& d : j.List) d.Lines.clear();  // the journal reads headers only
      j.SumAll = 120000;
      j.SumPurch = 60000;
    }
    if (variant == 1) {
      j.Users = {{.ID = 1, .Name = "Администратор"}, {.ID = 2, .Name = "<Кассир>"}};
      j.Suppliers = {{.ID = 7, .Name = "ООО \"Поставка\""}};
      j.Buyers = {{.ID = 8, .Name = "Иванов"}, {.ID = 9, .Name = "Петров"}};
      j.FType = "buyer";
      j.FVal = "9";
      j.Mine = true;
      j.Q = "<q>";
      j.From = "2024-03-01";
      j.To = "2024-03-31";
    }
    if (variant == 2) {
      j.FType = "user";
      j.FVal = "2";
      j.Users = {{.ID = 2, .Name = "Кассир"}};
      j.PersonID = 8;
      j.Type = "sale";
    }
    out.push_back({"journal",
                   [j](App& app, Req& req, Res& res) {
                     app.render(res, req, "journal.html", j, {.Title = kJournalTitle, .Tab = kJournalTab});
                   },
                   [j](App& app, Req& req, Res& res) { app.render(res, req, "journal.html", journalJson(j)); }});
  }

  // The document page: each document for a user who sees purchase prices
  // and for one who does not, a draft with its catalogue.
  struct DocCase {
    Doc doc;
    std::vector<Goods> goods;
    DocPage page;
    bool hasPassport = false;
    bool seesPurchase = false;
    std::string msg;
  };
  for (const Doc& d : someDocs()) {
    for (bool seesPurchase : {true, false}) {
      auto c = std::make_shared<DocCase>();
      c->doc = d;
      c->hasPassport = d.Person && !d.Person->PassNumber.empty();
      c->seesPurchase = seesPurchase;
      c->page.Blanks = blanksFor(d.Type);
      c->page.Markup = "30";
      c->page.DefBlank = seesPurchase ? "receipt" : "";
      if (d.Editable() && d.Lines.size() > 0) {
        c->goods = someGoods();
        c->page.Cats = someCats();
        c->page.Q = seesPurchase ? "" : "чехол";
        c->page.Null = !seesPurchase;
        c->page.ScanAsk = seesPurchase ? 17 : 0;
        c->page.ShiftWarn = !seesPurchase;
        c->msg = "Превышена скидка <10%>";
      }
      const std::string page = "/docs/" + std::to_string(d.ID);
      for (const Goods& g : c->goods) c->page.Catalog.push_back({&g, page + "?add=" + std::to_string(g.ID)});
      c->page.TreeBase = page;
      c->page.D = docView(c->doc, c->hasPassport, seesPurchase);
      out.push_back({"document",
                     [c](App& app, Req& req, Res& res) {
                       app.render(res, req, "doc_form.html", c->page,
                                  {.Title = docTitle(c->doc), .Tab = docTab(c->doc), .Wide = true,
                                   .Msg = c->msg});
                     },
                     [c](App& app, Req& req, Res& res) {
                       app.render(res, req, "doc_form.html",
                                  docJson(c->doc, c->page, c->hasPassport, c->seesPurchase, c->msg));
                     }});
    }
  }

  out.push_back({"frame with its switches",
                 [](App& app, Req& req, Res& res) {
                   app.render(res, req, "error.html", Message{"текст <страницы>"},
                              {.Title = "Заголовок", .Tab = "Вкладка", .Wide = true, .Msg = "сделано",
                               .Section = "reports"});
                 },
                 [](App& app, Req& req, Res& res) {
                   app.render(res, req, "error.html",
                              {{"Title", "Заголовок"}, {"Tab", "Вкладка"}, {"Wide", true},
                               {"Msg", "сделано"}, {"Section", "reports"},
                               {"Message", "текст <страницы>"}});
                 }});
  out.push_back({"frame by the path",
                 [](App& app, Req& req, Res& res) {
                   app.render(res, req, "error.html", Message{""}, {.Title = ""});
                 },
                 [](App& app, Req& req, Res& res) {
                   app.render(res, req, "error.html", {{"Title", ""}, {"Message", ""}});
                 }});
  return out;
}

TEST(PagesBothWays, EveryFixtureRendersTheSameBytesFromRecordsAsFromJSON) {
  const std::vector<Fixture> all = fixtures();
  TestServer srv(Mode::Main, [&all](App& app, Router& r) {
    for (const char* path : {"GET /journal/both-ways", "GET /goods/both-ways"}) {
      r.handle(path, [&all, &app](Req& req, Res& res) {
        const Fixture& f = all.at(std::stoul(req.query("i")));
        (req.query("model") == "typed" ? f.typed : f.tree)(app, req, res);
      });
    }
  });

  struct Who {
    const char* login;
    const char* perms;
    bool scanner;  // the COM-port reader switch puts its script into the frame
  };
  const Who users[] = {
      {"nobody", "", false},
      {"seller", "sale,cash,journal", true},
      {"manager",
       "journal,sale,return,supply,purchase,revaluation,writeoff,inventory,goods_edit,see_purchase,"
       "persons,labels,reports,cash,settings,users,pack,sample,show_deleted",
       false},
  };
  for (const Who& w : users) {
    const int64_t id = srv.addUser(w.login, w.perms);
    if (w.scanner) {
      srv.exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, ?, '1')",
               {"u" + std::to_string(id) + ".scanner_com"});
    }
    Client c(srv);
    c.signInAs(id);
    for (size_t i = 0; i < all.size(); ++i) {
      for (const char* path : {"/journal/both-ways", "/goods/both-ways"}) {
        SCOPED_TRACE(std::string(all[i].name) + " #" + std::to_string(i) + " as " + w.login + " at " + path);
        const std::string query = std::string(path) + "?i=" + std::to_string(i) + "&model=";
        Reply typed = c.get(query + "typed");
        Reply tree = c.get(query + "json");
        ASSERT_EQ(typed.status, 200);
        ASSERT_EQ(tree.status, 200);
        EXPECT_GT(typed.body.size(), 1000u);
        EXPECT_EQ(typed.body, tree.body);
      }
    }
  }
}

// The home page itself, as the program serves it, matches its JSON tree.
TEST(PagesBothWays, HomePageAnswersAsItsJSONTree) {
  TestServer srv(Mode::Main, [](App& app, Router& r) {
    r.handle("GET /journal/home-as-json", [&app](Req& req, Res& res) {
      HomePage h;
      h.Goods = app.db.scalar("SELECT count(*) FROM goods WHERE tenant_id = 1 AND deleted = 0").value();
      h.Persons = app.db.scalar("SELECT count(*) FROM persons WHERE tenant_id = 1 AND deleted = 0 "
                                "AND ptype <> 'self'").value();
      h.Today = ruDate(today());
      app.render(res, req, "home.html", homeJson(h));
    }, {Section::Docs});
  });
  srv.exec("INSERT INTO goods(uuid, tenant_id, name, qty) VALUES ('g1', 1, 'g', 0)");
  Client c(srv);
  c.signInAs(srv.addUser("u", "settings,sale"));
  Reply page = c.get("/");
  Reply tree = c.get("/journal/home-as-json");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("(из 1)"), std::string::npos) << page.body;
  EXPECT_EQ(page.body, tree.body);
}

}  // namespace
