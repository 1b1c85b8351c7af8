// The import pages through the real server: the page in its modes, the file
// dialog call refused from another computer, both imports with their result
// pages, and the other pages answering while an import holds the writer.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "harness/harness.h"
#include "harness/text.h"
#include "import/pages.h"
#include "import/workbook.h"

namespace {

using namespace workbook_test;
using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::has;

// The file dialog of the desktop must never come up during the tests.
void noDesktop() {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
}

// A GET sent from 127.0.0.2, a loopback address that is not this program's
// own 127.0.0.1: the server sees a peer that is not "this computer".
Reply getFrom(const char* source, int port, const std::string& path, const std::string& cookie) {
  Reply r;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return r;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return r;
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nCookie: zazaviruvuz=" + cookie + "\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return r;
  }
  std::string answer;
  char buf[8192];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return r;
  r.status = std::atoi(answer.c_str() + 9);
  size_t end = answer.find("\r\n\r\n");
  if (end != std::string::npos) {
    r.body = answer.substr(end + 4);
    std::string head = answer.substr(0, end);
    size_t ct = head.find("Content-Type: ");
    if (ct != std::string::npos) {
      r.headers.emplace("Content-Type", head.substr(ct + 14, head.find("\r\n", ct) - ct - 14));
    }
  }
  return r;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

httplib::MultipartFormDataItems workbookForm(const std::string& bytes, bool stock,
                                             const std::string& filename = "товары.xlsx") {
  httplib::MultipartFormDataItems items = {
      {"file", bytes, filename,
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}};
  if (stock) items.push_back({"stock", "1", "", ""});
  return items;
}

const Rows kShopRows = {
    {"Наименование", "Штрихкод", "Категория", "Цена", "Количество"},
    {"Чехол силиконовый", "4601234567890", "Аксессуары", "350", "4"},
    {"Кабель USB-C", "", "Аксессуары", "250", "2"},
};

class ImportPages : public ::testing::Test {
 protected:
  ImportPages() { noDesktop(); }

  TestServer srv;
  int64_t admin = srv.addUser("boss", "settings", "pw");
  Client c = signedIn(admin);

  Client signedIn(int64_t user) {
    Client client(srv);
    client.signInAs(user);
    return client;
  }
  void addGoods(const std::string& name) {
    srv.exec("INSERT INTO goods(uuid, tenant_id, name, deleted) VALUES (?, 1, ?, 0)",
             {"u-" + name, name});
  }
};

TEST(ImportTook, IsWrittenWithUnitLetters) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {-3, "0ms"},        {0, "0ms"},           {850, "850ms"},         {999, "999ms"},
      {1000, "1s"},       {12500, "12.5s"},     {12345, "12.345s"},     {12050, "12.05s"},
      {59999, "59.999s"}, {65000, "1m5s"},      {65123, "1m5.123s"},    {65250, "1m5.25s"},
      {600000, "10m0s"},  {3600000, "1h0m0s"},  {3723004, "1h2m3.004s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tookText(std::chrono::milliseconds(c.ms)), c.text) << c.ms;
  }
}

TEST(ImportLocal, OnlyTheLoopbackPeerOfThisComputer) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},      {"::1", true},           {"::ffff:127.0.0.1", true},
      {"127.0.0.2", false},     {"127.0.0.10", false},   {"192.168.1.5", false},
      {"::ffff:10.0.0.7", false}, {"", false},            {"127.0.0.1:8787", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLocalAddress(c.address), c.local) << c.address;
}

TEST_F(ImportPages, EveryRouteNeedsTheSettingsRight) {
  Client clerk = signedIn(srv.addUser("clerk", "goods,journal,sale"));
  EXPECT_EQ(clerk.get("/import").status, 403);
  EXPECT_EQ(clerk.get("/import/pick").status, 403);
  EXPECT_EQ(clerk.post("/import/klavor", {{"host", "h:1"}, {"path", "/x.fdb"}}).status, 403);
  EXPECT_EQ(clerk.postMultipart("/import/excel", workbookForm(xlsxBytes({{"Товары", kShopRows}}), true))
                .status,
            403);
  // Refused before anything is kept or imported.
  EXPECT_EQ(srv.scalar("SELECT count(*) FROM settings WHERE key LIKE 'klavor%'"), 0);
  EXPECT_EQ(srv.scalar("SELECT count(*) FROM goods"), 0);
}

TEST_F(ImportPages, ThePageShowsTheFirstRunWhileTheShopHasNoGoods) {
  struct Case {
    const char* name;
    bool goods;
    const char* query;
    bool first;
    bool historyTicked;
  } cases[] = {
      {"empty shop", false, "", true, true},
      {"empty shop asked", false, "?first=1", true, true},
      {"shop with goods", true, "", false, false},
      {"shop with goods asked", true, "?first=1", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    srv.exec("DELETE FROM goods");
    if (k.goods) addGoods("Чехол");
    Reply r = c.get(std::string("/import") + k.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(has(r.body, "<h1>Загрузить базу КЛАВОР</h1>"), k.first);
    EXPECT_EQ(has(r.body, "<h1>Импорт данных</h1>"), !k.first);
    EXPECT_EQ(has(r.body, "База пока пустая"), k.first);
    EXPECT_EQ(has(r.body, ">Загрузить базу КЛАВОР</button>"), k.first);
    EXPECT_EQ(has(r.body, ">Импортировать из КЛАВОР</button>"), !k.first);
    EXPECT_EQ(has(r.body, R"(name="history" value="1" checked>)"), k.historyTicked);
    // The other parts are always ticked; cash and fix are never offered.
    EXPECT_TRUE(has(r.body, R"(name="goods" value="1" checked>)"));
    EXPECT_TRUE(has(r.body, R"(name="stock" value="1" checked>)"));
    EXPECT_FALSE(has(r.body, R"(name="cash")"));
    EXPECT_FALSE(has(r.body, R"(name="fix")"));
  }
}

TEST_F(ImportPages, ThePageShowsTheSavedConnectionOrItsDefaults) {
  Reply r = c.get("/import");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, R"(name="host" value="127.0.0.1:3050")"));
  EXPECT_TRUE(has(r.body, R"(name="path" value="")"));
  EXPECT_TRUE(has(r.body, R"(name="user" value="SYSDBA")"));
  EXPECT_TRUE(has(r.body, "value=\"" + firebirdDefaultPassword() + "\""));
  EXPECT_TRUE(has(r.body, R"(id="excel")"));
  EXPECT_TRUE(has(r.body, "/static/import.js"));
  // The example path is one of this system.
  EXPECT_TRUE(has(r.body, R"(placeholder="/home/user/KLAVOR/Data/KLAVOR.FDB")"));
  EXPECT_FALSE(has(r.body, "D:\\"));

  // A closed port: no server answers there.
  srv.exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, 'klavor_host', '127.0.0.1:1'), "
           "(1, 'klavor_path', 'D:/Base/<shop>.fdb'), (1, 'klavor_user', 'ivan')");
  r = c.get("/import");
  EXPECT_TRUE(has(r.body, R"(name="host" value="127.0.0.1:1")"));
  EXPECT_TRUE(has(r.body, R"(name="path" value="D:/Base/&lt;shop&gt;.fdb")"));
  EXPECT_TRUE(has(r.body, R"(name="user" value="ivan")"));
  EXPECT_TRUE(has(r.body, "Сервер КЛАВОР не запущен — файл .FDB с этого компьютера откроет встроенный Firebird."));
  EXPECT_FALSE(has(r.body, "✔ Сервер Firebird"));
}

TEST_F(ImportPages, TheLastImportIsTheShopsNewestImportRow) {
  EXPECT_FALSE(has(c.get("/import").body, "Последний импорт"));
  srv.exec("INSERT INTO audit(tenant_id, user_id, action, ref, created_at) VALUES "
           "(1, 1, 'import_excel', 'Лист1', '2024-03-01 10:00:00'), "
           "(1, 1, 'import_klavor', 'C:/Users/User/Downloads/base.fdb', '2024-03-01 18:22:10'), "
           "(1, 1, 'goods_save', 'later, but no import', '2024-03-02 09:00:00'), "
           "(1, 1, 'importer', 'no underscore', '2024-03-03 09:00:00'), "
           "(2, 1, 'import_excel', 'another shop', '2024-03-04 09:00:00')");
  std::string when = srv.text("SELECT datetime('2024-03-01 18:22:10', 'localtime')");
  EXPECT_TRUE(has(c.get("/import").body,
                  "Последний импорт: " + when + " import_klavor C:/Users/User/Downloads/base.fdb"));
}

TEST_F(ImportPages, AFirstSignInOfTheAdministratorLandsOnAWorkingImportPage) {
  Client fresh(srv);
  Reply r = fresh.post("/login", {{"login", "boss"}, {"password", "pw"}});
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/import?first=1");
  r = fresh.follow(r);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "База пока пустая"));
}

// The page data for what the handler found on the computer and on the
// network, rendered by the real template.
TEST_F(ImportPages, FoundFilesAndAnAnsweringServerAreShown) {
  FdbFile newer{"/srv/klavor/Data/KLAVOR.FDB", "KLAVOR.FDB", 5'767'168, 1'709'317'330};
  FdbFile older{"/home/shop/Загрузки/base.fdb", "base.fdb", 52'428'800, 1'600'000'000};
  struct Case {
    const char* name;
    std::string savedPath;
    std::string shownPath;
  } cases[] = {
      {"no saved path: the newest file", "", newer.Path},
      {"a saved path stays", "/mnt/other.fdb", "/mnt/other.fdb"},
  };
  User u;
  u.ID = admin;
  u.TenantID = 1;
  u.Perms = {"settings"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ImportPageFacts f;
    f.host = "10.0.0.5:3050";
    f.path = k.savedPath;
    f.goods = 3;
    f.found = {newer, older};
    f.fbUp = true;
    ImportPage page = importPageData(f);
    EXPECT_EQ(page.Vals.Path, k.shownPath);
    EXPECT_EQ(page.First, false);
    EXPECT_EQ(page.Native, false);

    httplib::Request raw;
    raw.path = "/import";
    Req req(raw, Body{});
    req.setUser(u);
    Res res;
    srv.app().render(res, req, "import.html", page, {.Title = kImportTitle, .Section = "settings"});
    const std::string& body = res.body;
    EXPECT_TRUE(has(body, "name=\"path\" value=\"" + k.shownPath + "\""));
    EXPECT_TRUE(has(body, "✔ Сервер Firebird на 10.0.0.5:3050 отвечает."));
    EXPECT_TRUE(has(body, "Найдены базы на этом компьютере (нажмите, чтобы подставить):"));
    size_t first = body.find("data-fdb=\"" + newer.Path + "\"");
    size_t second = body.find("data-fdb=\"" + older.Path + "\"");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    std::tm tm{};
    std::time_t mod = newer.Mod;
    localtime_r(&mod, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%d.%m.%Y %H:%M", &tm);
    EXPECT_TRUE(has(body, newer.Path + " — " + newer.SizeMB() + ", " + when + "</a>"));
    EXPECT_FALSE(has(body, "id=\"impPick\""));
  }
}

// The legacy files of this computer and a server answering, as the page
// finds them itself.
TEST(ImportPageFinds, TheNewestLegacyFileAndAnAnsweringServer) {
  noDesktop();
  testing_zz::TempDir home;
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  struct Restore {
    std::string home;
    ~Restore() { setenv("HOME", home.c_str(), 1); }
  } restore{oldHome};
  namespace fs = std::filesystem;
  auto file = [&](const std::string& rel, size_t size, int ageHours) {
    fs::path p = fs::path(home.path()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(ageHours));
    return p.string();
  };
  const std::string older = file("klavor/Archive/base.gdb", 2048, 48);
  const std::string newer = file("klavor/Data/KLAVOR.FDB", 4096, 1);
  const std::string empty = file("klavor/Data/EMPTY.FDB", 0, 0);

  TestServer srv;
  Client c(srv);
  c.signInAs(srv.addUser("boss", "settings"));
  Reply r = c.get("/import");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "name=\"path\" value=\"" + newer + "\""));
  size_t first = r.body.find("data-fdb=\"" + newer + "\"");
  size_t second = r.body.find("data-fdb=\"" + older + "\"");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_FALSE(has(r.body, empty));
  EXPECT_FALSE(has(r.body, "✔ Сервер Firebird"));

  // Anything listening counts as a server: the program's own port does.
  const std::string host = "127.0.0.1:" + std::to_string(srv.port());
  srv.exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, 'klavor_host', ?), "
           "(1, 'klavor_path', '/mnt/shop/base.fdb')",
           {host});
  r = c.get("/import");
  EXPECT_TRUE(has(r.body, "✔ Сервер Firebird на " + host + " отвечает."));
  EXPECT_TRUE(has(r.body, R"(name="path" value="/mnt/shop/base.fdb")"));
  EXPECT_TRUE(has(r.body, "data-fdb=\"" + newer + "\""));
}

TEST_F(ImportPages, TheFileButtonAndTheDialogOnlyForThisComputer) {
  std::atomic<int> focused{0};
  std::string focusedOn = "unset";
  const std::string token = c.cookie("zazaviruvuz");

  // From this computer: the button, and the dialog call answers its path
  // (nothing chosen here, no desktop).
  EXPECT_TRUE(has(c.get("/import").body, R"(id="impPick")"));
  Reply local = c.get("/import/pick");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(local.body, R"({"path":""})");

  // From another computer without the program's window: no button, and the
  // fixed refusal.
  Reply page = getFrom("127.0.0.2", srv.port(), "/import", token);
  ASSERT_EQ(page.status, 200) << "no second loopback address to send from";
  EXPECT_FALSE(has(page.body, R"(id="impPick")"));

  srv.app().setFocus([&](const std::string& p) {
    focusedOn = p;
    ++focused;
  });
  Reply remote = getFrom("127.0.0.2", srv.port(), "/import/pick", token);
  EXPECT_EQ(remote.status, 200);
  EXPECT_EQ(remote.headers.find("Content-Type")->second, "application/json; charset=utf-8");
  EXPECT_EQ(remote.body,
            R"({"path":"","error":"выбор файла доступен только на компьютере, где установлена программа"})");
  EXPECT_EQ(focused.load(), 0) << "the window came forward for another computer";

  // With the program's own window the button shows everywhere; the dialog
  // still comes up only here, with the window brought forward.
  EXPECT_TRUE(has(getFrom("127.0.0.2", srv.port(), "/import", token).body, R"(id="impPick")"));
  EXPECT_EQ(c.get("/import/pick").body, R"({"path":""})");
  EXPECT_EQ(focused.load(), 1);
  EXPECT_EQ(focusedOn, "");
  srv.app().setFocus(nullptr);

  // Another site cannot make the dialog come up.
  EXPECT_NE(c.get("/import/pick", {{"Origin", "http://evil.example"}}).status, 200);
}

TEST_F(ImportPages, TheLegacyFormKeepsItsConnectionButNeverThePassword) {
  const std::string password = "Пароль-4711-xyz";
  struct Case {
    const char* user;
    const char* stored;
  } cases[] = {{"", "SYSDBA"}, {"ivan", "ivan"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user);
    // Nothing answers on port 1 and the file is not there: the run fails.
    Reply r = c.post("/import/klavor", {{"host", "127.0.0.1:1"},
                                        {"path", "/nowhere/Data/base.fdb"},
                                        {"user", k.user},
                                        {"pass", password},
                                        {"goods", "1"},
                                        {"history", "1"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "<title>Импорт из КЛАВОР"));
    EXPECT_TRUE(has(r.body, "Импорт из КЛАВОР: <span class=\"err\">ошибка</span>"));
    EXPECT_TRUE(has(r.body, "<li>Импорт остановлен, ничего не записано: "));
    EXPECT_TRUE(has(r.body, "id=\"impErr\""));
    EXPECT_TRUE(has(r.body, "Заняло "));
    EXPECT_TRUE(has(r.body, R"(href="/import">← Импорт</a>)"));
    EXPECT_FALSE(has(r.body, password));

    EXPECT_EQ(srv.text("SELECT value FROM settings WHERE tenant_id = 1 AND key = 'klavor_host'"),
              "127.0.0.1:1");
    EXPECT_EQ(srv.text("SELECT value FROM settings WHERE tenant_id = 1 AND key = 'klavor_path'"),
              "/nowhere/Data/base.fdb");
    EXPECT_EQ(srv.text("SELECT value FROM settings WHERE tenant_id = 1 AND key = 'klavor_user'"),
              k.stored);
  }
  EXPECT_EQ(srv.scalar("SELECT count(*) FROM settings WHERE instr(value, ?) > 0", {password}), 0);
  EXPECT_EQ(srv.scalar("SELECT count(*) FROM audit WHERE instr(ref, ?) > 0 OR instr(action, ?) > 0",
                       {password, password}),
            0);
  EXPECT_FALSE(has(readText(srv.dataDir() + "/zazaviruvuz.log"), password));
  // The next visit shows what was typed.
  Reply page = c.get("/import");
  EXPECT_TRUE(has(page.body, R"(name="path" value="/nowhere/Data/base.fdb")"));
  EXPECT_TRUE(has(page.body, R"(name="user" value="ivan")"));
}

TEST_F(ImportPages, AWorkbookImportShowsItsCountersAndLog) {
  struct Case {
    bool stock;
    int64_t supplies;
  } cases[] = {{false, 0}, {true, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stock);
    srv.exec("DELETE FROM goods");
    Reply r = c.postMultipart("/import/excel", workbookForm(xlsxBytes({{"Товары", kShopRows}}), k.stock));
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "Импорт из Excel: <span class=\"ok\">готово</span>"));
    EXPECT_FALSE(has(r.body, "id=\"impErr\""));
    EXPECT_TRUE(has(r.body, "<tr><td>товары</td><td class=\"num\"><b>2</b></td></tr>"));
    EXPECT_TRUE(has(r.body, "<li>Лист «Товары», заголовки в строке 1, узнаны колонки: barcode, "
                            "category, name, price, qty.</li>"));
    EXPECT_TRUE(has(r.body, "<li>Товары из Excel: новых 2, обновлено 0, пустых строк 0.</li>"));
    EXPECT_TRUE(has(r.body, "Заняло "));
    EXPECT_EQ(srv.scalar("SELECT count(*) FROM goods WHERE deleted = 0"), 2);
    EXPECT_EQ(srv.scalar("SELECT count(*) FROM documents WHERE dtype = 'supply' AND state = 'posted'"),
              k.supplies);
  }
  std::string last = c.get("/import").body;
  EXPECT_TRUE(has(last, "Последний импорт: "));
  EXPECT_TRUE(has(last, " import_excel Товары</p>"));
}

TEST_F(ImportPages, AFailedWorkbookImportShowsTheStopAndWritesNothing) {
  Reply r = c.postMultipart("/import/excel",
                            workbookForm(xlsxBytes({{"Пустой", {}}, {"Товары", kShopRows}}), true));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "Импорт из Excel: <span class=\"err\">ошибка</span>"));
  EXPECT_TRUE(has(r.body, "<p class=\"err big\" id=\"impErr\">в листе «Пустой» нет строк с товарами"));
  EXPECT_TRUE(has(r.body, "<li>Импорт остановлен, ничего не записано: в листе «Пустой» нет строк"));
  EXPECT_FALSE(has(r.body, "id=\"impCount\""));
  EXPECT_EQ(srv.scalar("SELECT count(*) FROM goods"), 0);
  EXPECT_EQ(srv.scalar("SELECT count(*) FROM audit WHERE action = 'import_excel'"), 0);
}

// The user's mistake, answered as theirs: nothing in the log.
TEST_F(ImportPages, AnUploadThatIsNoWorkbookGetsTheErrorPage) {
  const std::string noFile = "выберите файл .xlsx";
  const std::string notXlsx =
      "не удалось прочитать Excel-файл (нужен .xlsx; старый .xls пересохраните в Excel как .xlsx)";
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
    std::string message;
  } cases[] = {
      {"no file part", {{"stock", "1", "", ""}}, noFile},
      {"no file chosen", {{"file", "", "", "application/octet-stream"}}, noFile},
      {"an old .xls", {{"file", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "old", "old.xls",
                        "application/vnd.ms-excel"}}, notXlsx},
      {"a text file", {{"file", "Наименование;Цена\n", "goods.csv", "text/csv"}}, notXlsx},
  };
  const std::string logPath = srv.dataDir() + "/zazaviruvuz.log";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string logBefore = readText(logPath);
    Reply r = c.postMultipart("/import/excel", k.items);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(has(r.body, "<p class=\"err big\">" + k.message + "</p>")) << r.body;
    EXPECT_EQ(readText(logPath), logBefore);
  }
  // A form that is no upload at all.
  Reply plain = c.post("/import/excel", {{"stock", "1"}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_TRUE(has(plain.body, noFile));
  EXPECT_EQ(srv.scalar("SELECT count(*) FROM goods"), 0);
}

// Stops the import inside its transaction, at its first goods insert, until
// the test lets it go on.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  bool released = false;

  static Hold& the() {
    static Hold h;
    return h;
  }
  static void fn(sqlite3_context* ctx, int, sqlite3_value**) {
    Hold& h = the();
    std::unique_lock lock(h.mu);
    h.reached = true;
    h.cv.notify_all();
    h.cv.wait(lock, [&] { return h.released; });
    sqlite3_result_null(ctx);
  }
  bool waitReached() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testing_zz::scaled(std::chrono::seconds(60)), [&] { return reached; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(ImportBesideReaders, OtherPagesAnswerWhileAnImportHoldsTheWriter) {
  noDesktop();
  db::DB::addConnectionHook([](sqlite3* conn) {
    sqlite3_create_function(conn, "zz_hold", 0, SQLITE_UTF8, nullptr, &Hold::fn, nullptr, nullptr);
  });
  TestServer srv;
  int64_t admin = srv.addUser("boss", "settings,goods,journal", "pw");
  srv.exec("CREATE TRIGGER zz_hold_goods AFTER INSERT ON goods BEGIN SELECT zz_hold(); END");
  Client importer(srv);
  importer.signInAs(admin);
  Client reader(srv);
  reader.signInAs(admin);

  Reply result;
  std::thread run([&] {
    result = importer.postMultipart("/import/excel", workbookForm(xlsxBytes({{"Товары", kShopRows}}), true));
  });
  struct Join {
    std::thread& t;
    ~Join() {
      Hold::the().release();
      if (t.joinable()) t.join();
    }
  } join{run};

  ASSERT_TRUE(Hold::the().waitReached()) << "the import never reached its first goods";
  // The import holds the write transaction now; the readers see the last
  // commit and answer at once.
  httplib::Client cli("127.0.0.1", srv.port());
  cli.set_read_timeout(testing_zz::scaled(std::chrono::seconds(20)));
  httplib::Headers cookie = {{"Cookie", "zazaviruvuz=" + reader.cookie("zazaviruvuz")}};
  for (const char* path : {"/goods", "/import", "/journal"}) {
    auto res = cli.Get(path, cookie);
    ASSERT_TRUE(res) << path << " did not answer while the import ran";
    EXPECT_EQ(res->status, 200) << path;
    if (std::string(path) == "/goods") {
      EXPECT_FALSE(has(res->body, "Чехол силиконовый"));
    }
  }

  Hold::the().release();
  run.join();
  EXPECT_EQ(result.status, 200);
  EXPECT_TRUE(has(result.body, "готово"));
  EXPECT_EQ(srv.scalar("SELECT count(*) FROM goods"), 2);
}

}  // namespace
