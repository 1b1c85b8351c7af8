// The page frame around every page, the sign-in page's escaping and the
// built-in static files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app.h"
#include "harness/harness.h"
#include "harness/text.h"

namespace {

using namespace testing_zz;

// A page rendered through the frame: the error page with the frame keys
// taken from the query.
void framedPage(App& app, Router& r) {
  r.handle("GET /test/framed", [&app](Req& q, Res& s) {
    Frame frame{.Title = q.query("title")};
    if (q.hasQuery("tab")) frame.Tab = q.query("tab");
    if (q.hasQuery("section")) frame.Section = q.query("section");
    if (q.hasQuery("wide")) frame.Wide = true;
    app.render(s, q, "error.html", ErrorPage{"текст страницы"}, std::move(frame));
  });
}

std::string between(const std::string& s, const std::string& from, const std::string& to) {
  size_t a = s.find(from);
  if (a == std::string::npos) return "";
  size_t b = s.find(to, a + from.size());
  return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

using testing_zz::has;

class FrameTest : public ::testing::Test {
 protected:
  TestServer server{Mode::Main, framedPage};

  Reply page(const std::string& perms, const std::string& query) {
    Client c(server);
    c.signInAs(server.addUser("u" + std::to_string(++users_), perms));
    return c.get("/test/framed?" + query);
  }

 private:
  int users_ = 0;
};

TEST_F(FrameTest, SidePanelShowsEntriesByRight) {
  struct Case {
    const char* perms;
    const char* section;
    std::vector<const char*> shown;
    std::vector<const char*> hidden;
  };
  const Case cases[] = {
      {"journal", "docs", {"Журнал документов"}, {"Касса", "История смен", "Продажа", "Инвентаризация"}},
      {"cash", "docs", {"Журнал документов", "Касса", "История смен"}, {"Продажа"}},
      {"sale,return,supply,purchase,revaluation,writeoff,pack,sample,inventory",
       "docs",
       {"Продажа", "Возврат от покупателя", "Поступление от поставщика", "Скупка у физлица", "Переоценка",
        "Списание", "Комплектация", "Шаблон", "Инвентаризация"},
       {"Касса", "История смен"}},
      {"journal", "refs", {"Товары", "Единицы измерения", "Гарантии", "Группы %", "Группы товаров и характеристики"},
       {"Моя организация", "Поставщики", "Покупатели и клиенты", "Ценники"}},
      {"persons,labels", "refs", {"Поставщики", "Покупатели и клиенты", "Ценники"}, {"Моя организация"}},
      {"settings", "refs", {"Моя организация"}, {"Поставщики"}},
      {"journal", "reports",
       {"Прайс-лист", "Остатки", "Список для инвентаризации", "Продажи и прибыль", "Отчёт по кассе",
        "Минимальные остатки", "Потребность в товаре", "Товар без движения", "Рейтинг продаж", "Движение товара"},
       {}},
      {"users", "settings", {"Пользователи и права"}, {"Настройки", "Оборудование"}},
      {"settings", "settings", {"Настройки", "Оборудование"}, {"Пользователи и права"}},
      {"", "settings", {}, {"Настройки", "Оборудование", "Пользователи и права"}},
  };
  for (const Case& cs : cases) {
    Reply r = page(cs.perms, std::string("title=T&section=") + cs.section);
    ASSERT_EQ(r.status, 200) << cs.perms;
    std::string side = between(r.body, "<nav class=\"side\">", "</nav>");
    ASSERT_FALSE(side.empty()) << r.body;
    for (const char* t : cs.shown)
      EXPECT_TRUE(has(side, std::string("title=\"") + t + "\"")) << cs.perms << " / " << cs.section << ": " << t;
    for (const char* t : cs.hidden)
      EXPECT_FALSE(has(side, std::string("title=\"") + t + "\"")) << cs.perms << " / " << cs.section << ": " << t;
  }
}

TEST_F(FrameTest, SeparatorsStandWhateverTheRights) {
  for (const char* perms : {"journal", "sale,inventory", "sale,return,supply,purchase,pack,sample,inventory,cash"}) {
    std::string side = between(page(perms, "title=T&section=docs").body, "<nav class=\"side\">", "</nav>");
    size_t seps = 0;
    for (size_t at = side.find("class=\"sep\""); at != std::string::npos; at = side.find("class=\"sep\"", at + 1))
      ++seps;
    EXPECT_EQ(seps, 4u) << perms << ": " << side;
  }
}

TEST_F(FrameTest, MenuBarMarksTheSection) {
  struct Case {
    const char* section;
    const char* link;
  };
  const Case cases[] = {{"docs", "/journal"}, {"refs", "/goods"}, {"reports", "/reports"}, {"settings", "/settings"}};
  for (const Case& cs : cases) {
    std::string menu = between(page("", std::string("title=T&section=") + cs.section).body,
                               "<nav class=\"sections\">", "</nav>");
    EXPECT_TRUE(has(menu, std::string("<a href=\"") + cs.link + "\" class=\"on\">")) << cs.section << menu;
    size_t ons = 0;
    for (size_t at = menu.find("class=\"on\""); at != std::string::npos; at = menu.find("class=\"on\"", at + 1)) ++ons;
    EXPECT_EQ(ons, 1u) << menu;
  }
  // Without a section of its own, the page gets the section of its path.
  std::string menu = between(page("", "title=T").body, "<nav class=\"sections\">", "</nav>");
  EXPECT_TRUE(has(menu, "<a href=\"/goods\" class=\"on\">")) << menu;
}

TEST_F(FrameTest, TabShowsTabWhileTheWindowKeepsTitle) {
  Reply r = page("", "title=Журнал&tab=Вкладка");
  EXPECT_TRUE(has(r.body, "<title>Журнал — Selvantteam Магазин</title>")) << r.body;
  EXPECT_TRUE(has(r.body, "<span class=\"tab on\">Вкладка<a class=\"x\" href=\"/journal\" title=\"Закрыть\">×</a>"))
      << r.body;

  r = page("", "title=Журнал");
  EXPECT_TRUE(has(r.body, "<span class=\"tab on\">Журнал<a class=\"x\"")) << r.body;
  EXPECT_TRUE(has(r.body, "<div class=\"page\">")) << r.body;
  EXPECT_TRUE(has(page("", "title=T&wide=1").body, "<div class=\"page wide\">"));
}

TEST_F(FrameTest, MenuBarShowsTheLoginAndTheOwnOrganisation) {
  Client c(server);
  c.signInAs(server.addUser("kassir", "journal"));
  std::string who = between(c.get("/test/framed?title=T").body, "<div class=\"who\">", "</div>");
  EXPECT_EQ(who, "<div class=\"who\"><span class=\"login\">kassir</span> <span class=\"org\">[Мой магазин]</span>");

  // A shop without a live own organisation shows the login alone.
  ASSERT_TRUE(server.db().exec("UPDATE persons SET deleted = 1 WHERE ptype = 'self'"));
  who = between(c.get("/test/framed?title=T").body, "<div class=\"who\">", "</div>");
  EXPECT_EQ(who, "<div class=\"who\"><span class=\"login\">kassir</span>");
}

TEST_F(FrameTest, UserTextInTheFrameIsEscaped) {
  Client c(server);
  c.signInAs(server.addUser("<script>alert(\"x\")</script>'", "journal"));
  ASSERT_TRUE(server.db().exec("UPDATE persons SET short_name = ? WHERE ptype = 'self'",
                               {"\"><img src=x onerror=alert(1)>"}));
  Reply r = c.get("/test/framed?title=" + queryEscape("</title><script>t()</script>") +
                  "&tab=" + queryEscape("<b onclick=\"x\">"));
  EXPECT_FALSE(has(r.body, "<script>alert")) << r.body;
  EXPECT_FALSE(has(r.body, "<img src=x")) << r.body;
  EXPECT_FALSE(has(r.body, "<script>t()")) << r.body;
  EXPECT_FALSE(has(r.body, "<b onclick")) << r.body;
  EXPECT_TRUE(has(r.body, "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;&#39;")) << r.body;
  EXPECT_TRUE(has(r.body, "[&#34;&gt;&lt;img src=x onerror=alert(1)&gt;]")) << r.body;
}

TEST_F(FrameTest, ScannerClientOnlyWithTheSwitch) {
  Client c(server);
  int64_t id = server.addUser("reader", "journal");
  c.signInAs(id);
  EXPECT_FALSE(has(c.get("/test/framed?title=T").body, "/scanner/next"));
  server.app().setSetting(1, "u" + std::to_string(id) + ".scanner_com", "1");
  Reply r = c.get("/test/framed?title=T");
  size_t client = r.body.find("/scanner/next");
  ASSERT_NE(client, std::string::npos);
  // Inside the document, after the page.
  EXPECT_GT(client, r.body.find("текст страницы"));
  EXPECT_LT(client, r.body.find("</body>\n</html>"));
}

TEST_F(FrameTest, SignInPageEscapesNext) {
  Client c(server);
  std::string next = "/goods\"><script>x()</script>'";
  Reply r = c.get("/login?e=1&next=" + queryEscape(next));
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(has(r.body, "<script>x()")) << r.body;
  EXPECT_TRUE(has(r.body, "name=\"next\" value=\"/goods&#34;&gt;&lt;script&gt;x()&lt;/script&gt;&#39;\"")) << r.body;
  // In the link to the phone sign-in "next" is a query value.
  EXPECT_TRUE(has(r.body, "href=\"/login?next=%2fgoods%22%3e%3cscript%3ex%28%29%3c%2fscript%3e%27\"")) << r.body;
}

// The icons the frame and the pages name, with their sizes.
TEST_F(FrameTest, StaticFilesNeedNoSignIn) {
  Client c(server);
  for (const char* file : {"/static/app.css", "/static/print.css", "/static/app.js"}) {
    Reply r = c.get(file);
    EXPECT_EQ(r.status, 200) << file;
    EXPECT_EQ(r.header("Cache-Control"), "no-cache") << file;
  }
  struct Icon {
    const char* name;
    unsigned w, h;
  };
  std::vector<Icon> icons;
  for (const char* n : {"journal", "cash", "sale", "return", "supply", "buyers", "reval", "writeoff", "kit", "template",
                        "inventory", "shifts", "goods", "units", "warranty", "markup", "groups", "suppliers", "myorg",
                        "labels", "pricelist", "stock", "invlist", "sales", "cashrep", "minstock", "need", "stale",
                        "rating", "movement", "settings", "equipment"})
    icons.push_back({n, 44, 44});
  icons.push_back({"magnifier", 35, 40});
  icons.push_back({"printer", 45, 45});
  icons.push_back({"cash-switch", 70, 70});
  for (const Icon& icon : icons) {
    Reply r = c.get(std::string("/static/icons/") + icon.name + ".png");
    ASSERT_EQ(r.status, 200) << icon.name;
    EXPECT_EQ(r.header("Content-Type"), "image/png") << icon.name;
    EXPECT_EQ(r.header("Cache-Control"), "no-cache") << icon.name;
    ASSERT_GE(r.body.size(), 24u) << icon.name;
    ASSERT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << icon.name;
    auto be32 = [&](size_t at) {
      const auto* p = reinterpret_cast<const unsigned char*>(r.body.data() + at);
      return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | unsigned(p[3]);
    };
    EXPECT_EQ(be32(16), icon.w) << icon.name;
    EXPECT_EQ(be32(20), icon.h) << icon.name;
  }
}

// Every icon the frame links to exists.
TEST_F(FrameTest, FrameLinksOnlyExistingIcons) {
  std::string layout = sourceFile("templates/layout.html");
  Client c(server);
  size_t count = 0;
  for (size_t at = layout.find("/static/icons/"); at != std::string::npos;
       at = layout.find("/static/icons/", at + 1)) {
    std::string path = layout.substr(at, layout.find('"', at) - at);
    EXPECT_EQ(c.get(path).status, 200) << path;
    ++count;
  }
  EXPECT_GT(count, 30u);
}

}  // namespace
