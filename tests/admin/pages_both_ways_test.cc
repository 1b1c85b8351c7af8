// Every page moved to typed records renders the bytes its JSON tree did:
// each fixture is rendered through the real frame both ways, the typed
// record with the frame beneath it and the JSON tree the handler used to
// build, for users whose rights and switches change the frame.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "admin/home.h"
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
    });
  });
  srv.exec("INSERT INTO goods(uuid, tenant_id, name, qty) VALUES ('g1', 1, 'g', 0)");
  Client c(srv);
  c.signInAs(srv.addUser("u", "settings,sale"));
  Reply page = c.get("/");
  Reply tree = c.get("/journal/home-as-json");  // the same menu section as "/"
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("(из 1)"), std::string::npos) << page.body;
  EXPECT_EQ(page.body, tree.body);
}

}  // namespace
