/*
 * Tests the equipment page, which covers the barcode scanner and the cash register. The GET route
 * builds the COM port list from a shared temporary folder and fills the register fields with their
 * defaults. The POST route stores the scanner switches per user and the register settings for the
 * whole shop, trimmed, and then redirects to a safe return address. A third route sends a task to
 * a fake register driver using the saved settings. Each test signs in a user with the settings
 * right, and then reads the stored values straight from the settings table of tenant 1.
 */
#include "admin/equipment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/fake_kkt.h"
#include "harness/harness.h"
#include "harness/text.h"
#include "harness/process.h"

namespace {

namespace fs = std::filesystem;
using testing_zz::Client;
using testing_zz::FakeKkt;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

using testing_zz::has;

// The program reads the folder of its test COM ports once, so every test of
// this program shares one; each test empties it first.
const std::string& comDir() {
  // The lambda runs only on the first call. mkdtemp fills in the XXXXXX part of the buffer in
  // place, which is why it gets the writable path.data(). setenv then publishes the folder to the
  // program and overwrites any earlier value.
  static const std::string dir = [] {
    std::string path = fs::temp_directory_path().string() + "/zz-com-XXXXXX";
    if (!::mkdtemp(path.data())) throw std::runtime_error("mkdtemp failed");
    ::setenv("ZAZAVIRUVUZ_COM_DIR", path.c_str(), 1);
    return path;
  }();
  return dir;
}

class EquipmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the files left by earlier tests, because they would otherwise show up as found ports.
    for (const auto& e : fs::directory_iterator(comDir())) fs::remove(e.path());
    // The settings right is the one both equipment routes require; see
    // BothRoutesNeedTheSettingsRight.
    bossID_ = srv_.addUser("boss", "settings");
    boss_.signInAs(bossID_);
  }
  static void TearDownTestSuite() {
    // The error_code overload reports a failed removal instead of throwing from teardown.
    std::error_code ec;
    fs::remove_all(comDir(), ec);
  }

  std::string stored(const std::string& key) {
    auto r = srv_.db().queryRow("SELECT value FROM settings WHERE tenant_id = 1 AND key = ?", {key});
    // Gives "<missing>" when either level of the query result is empty, so a test can tell an
    // absent key from a stored empty string.
    return r && *r ? (*r)->s(0) : "<missing>";
  }
  // Per-user values are stored under "u<id>.<name>". For example, boss id 1 with "scanner_port"
  // reads key "u1.scanner_port".
  std::string pref(const std::string& name) { return stored("u" + std::to_string(bossID_) + "." + name); }
  // The options of the port list, in order.
  static std::vector<std::string> ports(const std::string& body) {
    std::vector<std::string> out;
    // Scans only the scanner_port select, from its opening tag up to its closing tag.
    size_t from = body.find("name=\"scanner_port\">");
    size_t end = body.find("</select>", from);
    // When no further option exists, find returns npos, which is larger than end, so the loop
    // stops.
    for (size_t at = body.find("<option value=\"", from); at < end; at = body.find("<option value=\"", at + 1)) {
      // 15 is the length of the prefix <option value=" so start points at the first character of
      // the value.
      size_t start = at + 15;
      out.push_back(body.substr(start, body.find('"', start) - start));
    }
    return out;
  }
  Fields form(const std::string& port) {
    // The values are padded with blanks so the save test can check that each one is trimmed.
    // scanner_com "1" ticks the scanner box.
    return {{"scanner_com", "1"},          {"scanner_port", port},      {"scanner_qty", "1"},
            {"kkt_mode", " atol "},        {"kkt_url", " http://kkt.local:16732/ "},
            {"kkt_cashier", " Иванова А. "}, {"kkt_cashier_inn", " 500100732259 "},
            {"kkt_taxation", " osn "},     {"kkt_vat", " vat20 "},
            {"scanner_device", " test "},  {"ret", "/settings"}};
  }

  TestServer srv_;
  // boss_ is built from srv_, which works only because srv_ is declared first.
  Client boss_{srv_};
  int64_t bossID_ = 0;
};

TEST_F(EquipmentTest, PortListHoldsTheFoundPortsAndTheUsersOwnFirst) {
  struct Case {
    std::vector<std::string> files;  // in the test COM folder
    std::string userPort;            // empty: the default
    std::vector<std::string> want;
  };
  // The found names are ordered by number, so COM10 comes after COM3. Names that are not COM<n>,
  // such as ttyS0 and COMX, are dropped. COM1 is listed when no port is saved. A saved port that
  // was not found leads the list, and a found one keeps its sorted place.
  const std::vector<Case> cases = {
      {{}, "", {"COM1"}},
      {{"COM3", "COM10", "COM2", "ttyS0", "COMX"}, "", {"COM1", "COM2", "COM3", "COM10"}},
      {{"COM3", "COM10", "COM2"}, "COM3", {"COM2", "COM3", "COM10"}},
      {{"COM3"}, "COM7", {"COM7", "COM3"}},
  };
  for (const Case& c : cases) {
    for (const auto& e : fs::directory_iterator(comDir())) fs::remove(e.path());
    for (const std::string& f : c.files) std::ofstream(comDir() + "/" + f) << "";
    // Only sets the preference when the case has one. A value set by an earlier case stays until a
    // later case replaces it.
    if (!c.userPort.empty()) srv_.app().setSetting(1, "u" + std::to_string(bossID_) + ".scanner_port", c.userPort);
    Reply r = boss_.get("/equipment");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ports(r.body), c.want) << c.userPort;
    // The selected option is the user's own port, or COM1 by default.
    const std::string own = c.userPort.empty() ? "COM1" : c.userPort;
    EXPECT_TRUE(has(r.body, "<option value=\"" + own + "\" selected>" + own + "</option>"));
  }
}

TEST_F(EquipmentTest, PageShowsTheRegisterSettingsWithTheirDefaults) {
  Reply r = boss_.get("/equipment?ret=/settings&msg=нет связи <с> драйвером");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "<title>Оборудование — "));
  EXPECT_TRUE(has(r.body, "<a href=\"/settings\" class=\"on\">Настройки</a>"));  // the settings section
  EXPECT_TRUE(has(r.body, "<a class=\"x\" href=\"/settings\" title=\"Закрыть\">"));
  EXPECT_TRUE(has(r.body, "<input type=\"hidden\" name=\"ret\" value=\"/settings\">"));
  // The msg text is HTML-escaped: < and > come back as &lt; and &gt;.
  EXPECT_TRUE(has(r.body, "<p class=\"err\">нет связи &lt;с&gt; драйвером</p>"));
  EXPECT_TRUE(has(r.body, "<option value=\"\" selected>не подключена</option>"));
  EXPECT_TRUE(has(r.body, "name=\"kkt_url\" value=\"http://127.0.0.1:16732\""));
  EXPECT_TRUE(has(r.body, "<option value=\"usnIncome\" selected>УСН доходы</option>"));
  EXPECT_TRUE(has(r.body, "<option value=\"none\" selected>без НДС</option>"));
  EXPECT_TRUE(has(r.body, "placeholder=\"по умолчанию — имя пользователя\""));
  // Each register button posts the same form to /equipment/kkt through formaction, and tells the
  // action apart by its do value.
  for (const char* button : {"name=\"do\" value=\"status\">Проверить связь", "name=\"do\" value=\"open\">Открыть смену",
                             "name=\"do\" value=\"x\">X-отчёт", "name=\"do\" value=\"close\">Закрыть смену (Z)"}) {
    EXPECT_TRUE(has(r.body, std::string("formaction=\"/equipment/kkt\" ") + button)) << button;
  }
  EXPECT_TRUE(has(r.body, "name=\"stay\" value=\"1\">Сохранить</button>"));
  EXPECT_TRUE(has(r.body, "name=\"scanner_qty\" value=\"0\" checked> Автоматически (по одному)"));
  // The scanner box starts unticked.
  EXPECT_FALSE(has(r.body, "id=\"scannerCom\" checked"));

  // Without a return address, or with one that leads away, the cross goes to the journal.
  for (const std::string& path : {std::string("/equipment"), std::string("/equipment?ret=//evil.example/x"),
                                  std::string("/equipment?ret=javascript:alert(1)")}) {
    r = boss_.get(path);
    EXPECT_TRUE(has(r.body, "<a class=\"x\" href=\"/journal\" title=\"Закрыть\">")) << path;
    EXPECT_TRUE(has(r.body, "<input type=\"hidden\" name=\"ret\" value=\"\">")) << path;
  }
}

TEST_F(EquipmentTest, SaveStoresTheSwitchesAndTheRegisterSettingsTrimmed) {
  // " com7 " is trimmed and upper-cased, so the stored port is COM7.
  Reply r = boss_.post("/equipment", form(" com7 "));
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.location(), "/settings");
  EXPECT_EQ(pref("scanner_com"), "1");
  EXPECT_EQ(pref("scanner_port"), "COM7");
  EXPECT_EQ(pref("scanner_qty"), "1");
  EXPECT_EQ(stored("kkt_mode"), "atol");
  EXPECT_EQ(stored("kkt_url"), "http://kkt.local:16732/");
  EXPECT_EQ(stored("kkt_cashier"), "Иванова А.");
  EXPECT_EQ(stored("kkt_cashier_inn"), "500100732259");
  EXPECT_EQ(stored("kkt_taxation"), "osn");
  EXPECT_EQ(stored("kkt_vat"), "vat20");
  EXPECT_EQ(stored("scanner_device"), "test");

  r = boss_.get("/equipment");
  EXPECT_TRUE(has(r.body, "id=\"scannerCom\" checked"));
  EXPECT_TRUE(has(r.body, "name=\"scanner_qty\" value=\"1\" checked>"));
  EXPECT_TRUE(has(r.body, "<option value=\"atol\" selected>АТОЛ (драйвер 10, веб-сервер)</option>"));
  EXPECT_TRUE(has(r.body, "<option value=\"osn\" selected>ОСН</option>"));
  EXPECT_TRUE(has(r.body, "name=\"scanner_device\" value=\"test\""));

  // A value that is no COM port keeps the port; empty register fields read as
  // their defaults again; the unticked box turns the reader's long poll off.
  Fields next = {{"scanner_port", "usb1"}, {"kkt_url", "  "}, {"stay", "1"}, {"ret", "/settings"}};
  r = boss_.post("/equipment", next);
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.location(), "/equipment?msg=Сохранено");
  EXPECT_EQ(pref("scanner_port"), "COM7");
  EXPECT_EQ(pref("scanner_com"), "0");
  EXPECT_EQ(pref("scanner_qty"), "0");
  EXPECT_EQ(stored("kkt_mode"), "");
  r = boss_.follow(r);
  EXPECT_TRUE(has(r.body, "<p class=\"err\">Сохранено</p>"));
  EXPECT_TRUE(has(r.body, "name=\"kkt_url\" value=\"http://127.0.0.1:16732\""));
  // With scanner_com off, the scanner's next-code route answers off at once.
  EXPECT_EQ(boss_.get("/scanner/next").body, "{\"off\":true}");

  struct Case {
    std::string ret;
    std::string want;
  };
  // Only local paths are kept, query included. An empty, protocol-relative or absolute address
  // falls back to /journal.
  for (const Case& c : std::vector<Case>{{"/settings", "/settings"},
                                         {"", "/journal"},
                                         {"//evil.example", "/journal"},
                                         {"https://evil.example/", "/journal"},
                                         {"/goods?x=1", "/goods?x=1"}}) {
    r = boss_.post("/equipment", {{"scanner_port", "COM2"}, {"ret", c.ret}});
    EXPECT_EQ(r.location(), c.want) << c.ret;
  }
}

TEST_F(EquipmentTest, RegisterButtonsWorkWithTheSavedSettings) {
  FakeKkt kkt;
  // The fake driver answers a status request with an opened shift and paper present.
  kkt.on("getDeviceStatus",
         FakeKkt::readyWith({{"deviceStatus", {{"shift", "opened"}, {"paperPresent", true}}}}));
  // kkt_test_poll_ms is set to 5 ms to keep the wait for the fake driver's answer short.
  srv_.app().setSetting(1, "kkt_test_poll_ms", "5");
  Fields f = form("COM1");
  for (auto& [k, v] : f) {
    // Points the register at the fake driver, so the saved settings decide where the task goes.
    if (k == "kkt_url") v = kkt.url();
  }
  ASSERT_EQ(boss_.post("/equipment", f).status, 302);
  Reply r = boss_.post("/equipment/kkt", {{"do", "status"}});
  ASSERT_EQ(r.status, 302) << r.body;
  // rfind with position 0 checks only the prefix. The message text itself depends on the driver's
  // answer.
  EXPECT_EQ(r.location().rfind("/equipment?msg=", 0), 0u) << r.location();
  // Exactly one task reaches the driver, and it is the status request.
  ASSERT_EQ(kkt.types(), std::vector<std::string>{"getDeviceStatus"});
  // The operator is taken from the saved cashier fields, already trimmed.
  EXPECT_EQ(kkt.tasks()[0]["operator"]["name"], "Иванова А.");
  EXPECT_EQ(kkt.tasks()[0]["operator"]["vatin"], "500100732259");
  r = boss_.follow(r);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "<p class=\"err\">")) << r.body;
}

// The driver not running is the everyday failure: the page says so in words.
TEST_F(EquipmentTest, AnUnreachableDriverIsToldInWordsOnThePage) {
  // A port from freePort, used as a driver address that the test expects to refuse the connection.
  const std::string gone = "http://127.0.0.1:" + std::to_string(testing_zz::freePort());
  Fields f = form("COM1");
  for (auto& [k, v] : f) {
    if (k == "kkt_url") v = gone;
  }
  ASSERT_EQ(boss_.post("/equipment", f).status, 302);
  std::string back = boss_.post("/equipment/kkt", {{"do", "status"}}).location();
  // The test client would send the query's "+" on as a plus; a browser reads a blank.
  for (size_t at = back.find('+'); at != std::string::npos; at = back.find('+', at)) {
    back.replace(at, 1, "%20");
  }
  Reply r = boss_.get(back);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "<p class=\"err\">нет связи с драйвером АТОЛ (" + gone +
                              "): нет соединения</p>"))
      << r.body;
}

TEST_F(EquipmentTest, BothRoutesNeedTheSettingsRight) {
  Client clerk(srv_);
  // The clerk has rights, but not the settings right.
  const int64_t clerkID = srv_.addUser("clerk", "users,sale");
  clerk.signInAs(clerkID);
  EXPECT_EQ(clerk.get("/equipment").status, 403);
  EXPECT_EQ(clerk.post("/equipment", form("COM5")).status, 403);
  // The refused POST stores neither the shop-wide register setting nor the clerk's own port.
  EXPECT_EQ(stored("kkt_mode"), "<missing>");
  EXPECT_EQ(stored("u" + std::to_string(clerkID) + ".scanner_port"), "<missing>");
}

}  // namespace
