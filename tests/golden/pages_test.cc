// Every page of a fixed shop, byte for byte as checked in under
// tests/golden/pages/: a change of a handler, a record, the template engine
// or a template that changes a page shows here as the first line that
// differs. The shop (shop.h) is built once through the program's routes with
// the clock stopped; the table below asks for each page as a user whose
// rights shape it. Every template of templates/ must be rendered as a page
// by some row, except the partials that only pages call.
//
// After a deliberate change of pages, rewrite the files and review them:
//   ZZ_UPDATE_GOLDEN=1 ctest --test-dir build -R Golden
//   git diff tests/golden/pages
//
// What would still differ between runs is masked, each by a named rule
// (volatileParts below): the data and home folders of this run, the
// program's version and how long the import took. Dates, times and UUIDs
// are not masked: the clock is stopped and the rows are written fixed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/admintool.h"
#include "admin/shutdown.h"
#include "app/program.h"
#include "core/dates.h"
#include "core/http.h"
#include "core/login.h"
#include "core/session_token.h"
#include "core/units.h"
#include "core/version.h"
#include "golden/shop.h"
#include "harness/golden.h"
#include "harness/harness.h"
#include "harness/wait.h"

namespace {

using golden::Shop;
using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::GoldenPages;
using testing_zz::MaskRule;
using testing_zz::RecordingTemplates;
using testing_zz::Reply;
using testing_zz::TempDir;
using testing_zz::TestServer;

// Templates only other templates call: the frame, the group tree, the
// report parts and the reader's client (in the frame of the seller, whose
// reader switch is on).
const std::set<std::string> kPartials = {"layout.html", "cattree.html", "srep_parts.html",
                                         "scanner_client.html"};

// The vendor's sign-in service: a code is "sent" to any phone.
class FakeVendor {
 public:
  FakeVendor() {
    srv_.Post(kOtpPath, [](const httplib::Request&, httplib::Response& s) {
      s.set_content(R"({"note":"Код отправлен в SMS на номер, указанный в карточке"})", "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    testing_zz::waitUntil([this] { return srv_.is_running(); }, std::chrono::seconds(15),
                          std::chrono::milliseconds(2));
  }
  ~FakeVendor() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

enum class Who { Admin, Seller, Guest, Tool, ToolGuest };

enum class Body { Form, Workbook };

// One golden page: its file name, who asks, and how.
struct Page {
  std::string name;
  Who who;
  std::string method;
  std::string target;
  int status = 200;
  Fields form = {};
  Body body = Body::Form;
};

// Set before any server starts: the clock's zone, the folder the import
// page searches, the reader's ports.
struct Environment {
  TempDir dir;
  Environment() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("HOME", (dir.path() + "/home").c_str(), 1);
    ::setenv("ZAZAVIRUVUZ_COM_DIR", (dir.path() + "/com").c_str(), 1);
    std::filesystem::create_directories(dir.path() + "/com");
    for (const char* port : {"COM1", "COM3", "COM12"}) std::ofstream(dir.path() + "/com/" + port);
    Shop::legacyFiles(dir.path() + "/home");
  }
};

std::string num(int64_t id) { return std::to_string(id); }
std::string esc(const std::string& path) { return queryEscape(path); }

// The table: every page, in the order asked. The pages that change the shop
// come last.
std::vector<Page> pages(const Shop& s) {
  auto doc = [&](const std::string& key) { return "/docs/" + num(s.id(key)); };
  auto goods = [&](const std::string& key) { return "/goods/" + num(s.id(key)); };
  auto person = [&](const std::string& key) { return "/persons/" + num(s.id(key)); };
  const std::string may = "period=range&from=2024-05-01&to=2024-05-31";
  std::vector<Page> out = {
      // Sign-in and the frame.
      {"login_phone", Who::Guest, "GET", "/login"},
      {"login_password", Who::Guest, "GET", "/login?pw=1&next=%2Fstock"},
      {"login_password_error", Who::Guest, "GET", "/login?e=1&next=%2Fjournal"},
      {"login_password_wait", Who::Guest, "GET", "/login?wait=12"},
      {"login_phone_incomplete", Who::Guest, "POST", "/login/phone", 200, {{"phone", "12-34"}, {"next", ""}}},
      {"login_code", Who::Guest, "POST", "/login/phone", 200, {{"phone", "8 900 123-45-67"}, {"next", "/cash"}}},
      {"home_admin", Who::Admin, "GET", "/"},
      {"home_seller", Who::Seller, "GET", "/"},

      // The catalogue.
      {"goods", Who::Admin, "GET", "/goods"},
      {"goods_seller", Who::Seller, "GET", "/goods"},
      {"goods_category", Who::Admin, "GET", "/goods?cat=" + num(s.id("cat_accessories"))},
      {"goods_search", Who::Admin, "GET", "/goods?q=%D1%87%D0%B5%D1%85%D0%BE%D0%BB"},
      {"goods_pick", Who::Admin, "GET", "/goods?pick=" + esc(doc("sale_draft")) + "&cond=new"},
      {"goods_in_stock_deleted", Who::Admin, "GET", "/goods?instock=1&del=1"},
      {"goods_card_iphone", Who::Admin, "GET", goods("iphone")},
      {"goods_card_iphone_seller", Who::Seller, "GET", goods("iphone")},
      {"goods_card_kit", Who::Admin, "GET", goods("kit")},
      {"goods_card_new", Who::Admin, "GET", "/goods/new?cat=" + num(s.id("cat_buttons"))},
      {"goods_card_service", Who::Admin, "GET", "/goods/new?service=1"},
      {"goods_card_copy", Who::Admin, "GET", "/goods/new?from=" + num(s.id("samsung"))},
      {"goods_history_case", Who::Admin, "GET", goods("case") + "/history"},
      {"categories", Who::Admin, "GET", "/categories"},
      {"category_form_buttons", Who::Admin, "GET", "/categories/" + num(s.id("cat_buttons"))},
      {"category_form_new", Who::Admin, "GET", "/categories/new?parent=" + num(s.id("cat_iphone"))},
      {"refs_units", Who::Admin, "GET", "/refs/units"},
      {"refs_warranties", Who::Admin, "GET", "/refs/warranties"},
      {"refs_markup_groups", Who::Admin, "GET", "/refs/markup_groups"},
      {"persons_individual", Who::Admin, "GET", "/persons?kind=individual"},
      {"persons_individual_seller", Who::Seller, "GET", "/persons?kind=individual"},
      {"persons_pick", Who::Admin, "GET", "/persons?kind=individual&pick=" + esc(doc("purchase_draft")) + "&q=912"},
      {"persons_org", Who::Admin, "GET", "/persons?kind=org&sel=" + num(s.id("romashka"))},
      {"persons_self", Who::Admin, "GET", "/persons?kind=self"},
      {"person_card_ivanov", Who::Admin, "GET", person("ivanov")},
      {"person_card_ivanov_seller", Who::Seller, "GET", person("ivanov")},
      {"person_card_romashka", Who::Admin, "GET", person("romashka")},
      {"person_card_new", Who::Admin, "GET", "/persons/new?kind=individual&phone=%2B79991234567&ret=%2Fdocs%2F1"},
      {"person_contract_ivanov", Who::Admin, "GET", person("ivanov") + "/contract"},
      {"person_contract_ivanov_seller", Who::Seller, "GET", person("ivanov") + "/contract?preview=0"},

      // Documents: every type in every state.
      {"doc_supply", Who::Admin, "GET", doc("supply")},
      {"doc_supply_canceled", Who::Admin, "GET", doc("supply_canceled")},
      {"doc_supply_draft", Who::Admin, "GET", doc("supply_draft")},
      {"doc_purchase", Who::Admin, "GET", doc("purchase")},
      {"doc_purchase_seller", Who::Seller, "GET", doc("purchase")},
      {"doc_purchase_canceled", Who::Admin, "GET", doc("purchase_canceled")},
      {"doc_purchase_draft", Who::Admin, "GET", doc("purchase_draft")},
      {"doc_sale", Who::Admin, "GET", doc("sale")},
      {"doc_sale_seller", Who::Seller, "GET", doc("sale")},
      {"doc_sale_card", Who::Admin, "GET", doc("sale_card")},
      {"doc_sale_canceled", Who::Admin, "GET", doc("sale_canceled")},
      {"doc_sale_draft", Who::Admin, "GET", doc("sale_draft")},
      {"doc_sale_draft_search", Who::Admin, "GET", doc("sale_draft") + "?q=%D1%87%D0%B5%D1%85%D0%BE%D0%BB&null=1"},
      {"doc_sale_draft_scan_ask", Who::Admin, "GET", doc("sale_draft") + "?q=4601234567893"},
      {"doc_sale_draft_seller", Who::Seller, "GET", doc("seller_draft") + "?msg=%D0%93%D0%BE%D1%82%D0%BE%D0%B2%D0%BE"},
      {"doc_return", Who::Admin, "GET", doc("return")},
      {"doc_return_canceled", Who::Admin, "GET", doc("return_canceled")},
      {"doc_return_draft", Who::Admin, "GET", doc("return_draft")},
      {"doc_writeoff", Who::Admin, "GET", doc("writeoff")},
      {"doc_writeoff_canceled", Who::Admin, "GET", doc("writeoff_canceled")},
      {"doc_writeoff_draft", Who::Admin, "GET", doc("writeoff_draft")},
      {"doc_revaluation", Who::Admin, "GET", doc("revaluation")},
      {"doc_revaluation_canceled", Who::Admin, "GET", doc("revaluation_canceled")},
      {"doc_revaluation_draft", Who::Admin, "GET", doc("revaluation_draft")},
      {"doc_pack", Who::Admin, "GET", doc("pack")},
      {"doc_pack_canceled", Who::Admin, "GET", doc("pack_canceled")},
      {"doc_pack_draft", Who::Admin, "GET", doc("pack_draft")},
      {"doc_sample", Who::Admin, "GET", doc("sample")},
      {"doc_sample_canceled", Who::Admin, "GET", doc("sample_canceled")},
      {"doc_sample_draft", Who::Admin, "GET", doc("sample_draft")},
      {"doc_inventory", Who::Admin, "GET", doc("inventory")},
      {"doc_inventory_canceled", Who::Admin, "GET", doc("inventory_canceled")},
      {"doc_inventory_draft", Who::Admin, "GET", doc("inventory_draft")},
      {"doc_inventory_writeoff", Who::Admin, "GET", doc("inventory_writeoff")},
      {"inv_state_draft.json", Who::Admin, "GET", doc("inventory_draft") + "/inv.json"},
      {"inv_sheet_draft", Who::Admin, "GET", doc("inventory_draft") + "/invsheet"},
      {"inv_sheet_posted", Who::Admin, "GET", doc("inventory") + "/invsheet?only=all&preview=1"},
      {"journal", Who::Admin, "GET", "/journal?from=2024-05-01&to=2024-05-31"},
      {"journal_sales_only", Who::Admin, "GET", "/journal?from=2024-05-01&to=2024-05-31&type=sale"},
      {"journal_filtered", Who::Admin, "GET",
       "/journal?from=2024-05-14&to=2024-05-20&settlement=card&mine=1&person=" + num(s.id("sidorova"))},
      {"journal_seller", Who::Seller, "GET", "/journal?from=2024-05-01&to=2024-05-31"},
      {"journal_print_sales", Who::Admin, "GET", "/journal?from=2024-05-01&to=2024-05-31&print=sales"},

      // Printed forms.
      {"print_sale_receipt", Who::Admin, "GET", doc("sale") + "/print"},
      {"print_sale_rash", Who::Admin, "GET", doc("sale") + "/print?form=rash&preview=1"},
      {"print_sale_rash2", Who::Admin, "GET", doc("sale") + "/print?form=rash2"},
      {"print_sale_rash_disc", Who::Admin, "GET", doc("sale") + "/print?form=rash_disc"},
      {"print_sale_naryad", Who::Admin, "GET", doc("sale") + "/print?form=naryad"},
      {"print_sale_act_full", Who::Admin, "GET", doc("sale") + "/print?form=act_full"},
      {"print_sale_receipt_ext", Who::Admin, "GET", doc("sale") + "/print?form=receipt_ext"},
      {"print_sale_tape58", Who::Admin, "GET", doc("sale") + "/print?form=tape58"},
      {"print_sale_warranty_sn", Who::Admin, "GET", doc("sale") + "/print?form=warranty_sn"},
      {"print_sale_contract_goods", Who::Admin, "GET", doc("sale") + "/print?form=contract_goods"},
      {"print_sale_schet", Who::Admin, "GET", doc("sale") + "/print?form=schet"},
      {"print_sale_sf", Who::Admin, "GET", doc("sale") + "/print?form=sf"},
      {"print_sale_torg12", Who::Admin, "GET", doc("sale") + "/print?form=torg12"},
      {"print_sale_card_receipt_disc", Who::Admin, "GET", doc("sale_card") + "/print?form=receipt_disc"},
      {"print_purchase_act", Who::Admin, "GET", doc("purchase") + "/print"},
      {"print_purchase_act_seller", Who::Seller, "GET", doc("purchase") + "/print"},
      {"print_supply_prih", Who::Admin, "GET", doc("supply") + "/print"},
      {"print_supply_prih2", Who::Admin, "GET", doc("supply") + "/print?form=prih2"},
      {"print_supply_prih_retail", Who::Admin, "GET", doc("supply") + "/print?form=prih_retail"},
      {"print_return_prih", Who::Admin, "GET", doc("return") + "/print"},
      {"print_writeoff_rash", Who::Admin, "GET", doc("writeoff") + "/print"},
      {"print_revaluation_reval", Who::Admin, "GET", doc("revaluation") + "/print"},
      {"print_pack_invoice", Who::Admin, "GET", doc("pack") + "/print"},

      // Price tags.
      {"labels", Who::Admin, "GET", "/labels"},
      {"labels_search", Who::Admin, "GET", "/labels?q=4601234567893"},
      {"labels_revaluation", Who::Admin, "GET", "/labels?doc=" + num(s.id("revaluation"))},
      {"labels_print_big", Who::Admin, "GET",
       "/labels/print?id=" + num(s.id("samsung")) + "&id=" + num(s.id("case")) + "&n_" + num(s.id("case")) + "=2"},
      {"labels_print_label_norm", Who::Admin, "GET",
       "/labels/print?size=label_norm&preview=1&id=" + num(s.id("iphone")) + "&id=" + num(s.id("cable"))},
      {"labels_print_label_mini", Who::Admin, "GET", "/labels/print?size=label_mini&id=" + num(s.id("cable"))},
      {"labels_print_stk30", Who::Admin, "GET", "/labels/print?size=stk30&id=" + num(s.id("case"))},
      {"labels_print_stk58", Who::Admin, "GET", "/labels/print?size=stk58&id=" + num(s.id("samsung"))},
      {"labels_print_supply_all", Who::Admin, "GET", "/labels/print?all=1&size=stk43&doc=" + num(s.id("supply"))},
      {"labels_print_revaluation", Who::Admin, "GET",
       "/labels/print?size=label_norm2&doc=" + num(s.id("revaluation"))},

      // The cash desk.
      {"cash", Who::Admin, "GET", "/cash"},
      {"cash_seller", Who::Seller, "GET", "/cash"},
      {"cash_closed_shift", Who::Admin, "GET", "/cash?shift=1"},
      {"shifts", Who::Admin, "GET", "/cash/shifts"},
      {"shift", Who::Admin, "GET", "/cash/shifts/2"},
      {"shift_print", Who::Admin, "GET", "/cash/shifts/1?print=1"},
      {"register_call", Who::Admin, "GET", "/cash/register/" + num(s.id("register_call"))},

      // Reports.
      {"stock", Who::Admin, "GET", "/stock"},
      {"stock_seller", Who::Seller, "GET", "/stock"},
      {"stock_print", Who::Admin, "GET", "/stock?print=1&cat=" + num(s.id("cat_accessories"))},
      {"reports_sales_setup", Who::Admin, "GET", "/reports"},
      {"reports_sales_docs", Who::Admin, "GET", "/reports?" + may + "&run=1&type=docs"},
      {"reports_sales_lines", Who::Admin, "GET", "/reports?" + may + "&run=1&type=lines"},
      {"reports_sales_services", Who::Admin, "GET", "/reports?" + may + "&run=1&kind=services"},
      {"reports_sales_lines_seller", Who::Seller, "GET", "/reports?" + may + "&run=1&type=lines"},
      {"reports_sales_buyer", Who::Admin, "GET",
       "/reports?" + may + "&run=1&type=docs&buyer=" + num(s.id("sidorova")) + "&user=1"},
      {"rating", Who::Admin, "GET", "/reports/rating?" + may + "&run=1"},
      {"rating_profit", Who::Admin, "GET", "/reports/rating?period=month&run=1&sort=profit"},
      {"cash_report_total", Who::Admin, "GET", "/reports/cash?" + may + "&run=1"},
      {"cash_report_io", Who::Admin, "GET", "/reports/cash?" + may + "&run=1&type=io"},
      {"cash_report_setup", Who::Admin, "GET", "/reports/cash?type=out"},
      {"minost", Who::Admin, "GET", "/reports/minost?" + may + "&run=1&spr=1"},
      {"minost_setup", Who::Admin, "GET", "/reports/minost"},
      {"need", Who::Admin, "GET", "/reports/need"},
      {"stale", Who::Admin, "GET", "/reports/stale?days=10"},
      {"movement_case", Who::Admin, "GET", "/reports/movement?goods=" + num(s.id("case"))},
      {"movement_search", Who::Admin, "GET", "/reports/movement?q=%D0%BA%D0%B0%D0%B1%D0%B5%D0%BB%D1%8C"},
      {"pricelist", Who::Admin, "GET", "/reports/pricelist"},
      {"pricelist_print", Who::Admin, "GET", "/reports/pricelist?print=1&all=1"},
      {"invlist", Who::Admin, "GET", "/reports/invlist"},
      {"invlist_print", Who::Admin, "GET", "/reports/invlist?print=1&cat=" + num(s.id("cat_accessories"))},

      // Administration.
      {"users", Who::Admin, "GET", "/users"},
      {"user_form_seller", Who::Admin, "GET", "/users/" + num(s.id("seller"))},
      {"user_form_new", Who::Admin, "GET", "/users/new"},
      {"role_form_seller", Who::Admin, "GET", "/roles/" + num(s.id("role_seller"))},
      {"role_form_new", Who::Admin, "GET", "/roles/new"},
      {"settings", Who::Admin, "GET", "/settings?msg=%D0%A1%D0%BE%D1%85%D1%80%D0%B0%D0%BD%D0%B5%D0%BD%D0%BE"},
      {"settings_dialog", Who::Admin, "GET", "/settings?dlg=1&page=2"},
      {"equipment", Who::Admin, "GET", "/equipment?ret=%2Fjournal"},
      {"import", Who::Admin, "GET", "/import"},

      // The error pages.
      {"error_403", Who::Seller, "GET", "/settings", 403},
      {"error_400_missing_doc", Who::Admin, "GET", "/docs/99999", 400},
      {"error_400_goods_save", Who::Admin, "POST", "/goods/save", 400,
       {{"id", "0"}, {"name", ""}, {"price", "много"}}},
      {"error_404", Who::Admin, "GET", "/nowhere", 404},
      {"error_500", Who::Admin, "GET", "/golden/throw", 500},
      {"upgrading", Who::Admin, "GET", "/golden/upgrading", 503},

      // The administration tool.
      {"tool_login", Who::ToolGuest, "GET", "/admintool/login"},
      {"tool_login_error", Who::ToolGuest, "GET", "/admintool/login?e=1"},
      {"tool_login_wait", Who::ToolGuest, "GET", "/admintool/login?wait=3"},
      {"tool_users", Who::Tool, "GET", "/admintool"},
      {"tool_user_new", Who::Tool, "GET", "/admintool?id=new"},
      {"tool_user_maria", Who::Tool, "GET", "/admintool/user/2"},
      {"tool_config", Who::Tool, "GET", "/admintool/config"},
      {"tool_config_general", Who::Tool, "GET", "/admintool/config?tab=general"},
      {"tool_config_desks", Who::Tool, "GET", "/admintool/config?tab=desks"},
      {"tool_config_conn", Who::Tool, "GET", "/admintool/config?tab=conn"},
      {"tool_config_sql", Who::Tool, "GET", "/admintool/config?tab=sql"},
      {"tool_config_password_saved", Who::Tool, "GET", "/admintool/config?tab=password&ok=1"},
      {"tool_config_password_error", Who::Tool, "GET", "/admintool/config?tab=password&e=1"},
      {"tool_config_write_failed", Who::Tool, "GET", "/admintool/config?tab=general&e=db"},
      {"tool_sql_select", Who::Tool, "POST", "/admintool/config/sql", 200,
       {{"sql", "SELECT id, login, name, active FROM users ORDER BY id"}}},

      // Pages that change the shop, last.
      {"import_result", Who::Admin, "POST", "/import/excel", 200, {}, Body::Workbook},
      {"bye", Who::Admin, "POST", "/shutdown"},
  };
  return out;
}

// The whole world of the pages, built once for the suite.
struct World {
  Environment env;
  FakeVendor vendor;
  RecordingTemplates* mainTemplates = nullptr;
  RecordingTemplates* toolTemplates = nullptr;
  TestServer main{Mode::Main, [this](App& app, Router& r) {
                    mainTemplates = &testing_zz::recordTemplates(app);
                    r.handle("GET /golden/throw", [](Req&, Res&) -> void {
                      throw std::runtime_error("a handler that fails");
                    });
                    // The page of a start that upgrades the database, as
                    // it stands in the middle of a long step.
                    r.handle("GET /golden/upgrading", [&app](Req& q, Res& s) {
                      upgradingPage(app,
                                    {.step = 23, .steps = 36, .name = "search_index", .seconds = 9, .rows = 412345},
                                    q, s);
                    });
                  }};
  TestServer tool{Mode::Admin, [this](App& app, Router&) { toolTemplates = &testing_zz::recordTemplates(app); }};
  Shop shop{main};
  Client seller{main};
  Client guest{main};
  Client toolUser{tool};
  Client toolGuest{tool};

  // Every row of the table with its answer, in the table's order.
  std::vector<std::pair<Page, Reply>> answers;
  // The log's lines of templates that failed: a page cut short by one would
  // otherwise be checked in as it was cut.
  std::vector<std::string> templateFailures;

  World() {
    fixClock(golden::at("2024-05-02 08:00"));
    shop.build();
    seller.signInAs(shop.id("seller"));
    main.app().setSetting(0, kOtpURLKey, vendor.base());
    buildTool();

    // The stop page's stop runs once the page has left.
    std::promise<void> stopped;
    setStopAction([&] { stopped.set_value(); });
    for (Page& p : pages(shop)) {
      Reply r = ask(p);
      answers.emplace_back(std::move(p), std::move(r));
    }
    EXPECT_EQ(stopped.get_future().wait_for(testing_zz::scaled(std::chrono::seconds(30))),
              std::future_status::ready);
    setStopAction(nullptr);
    // The log follows the program opened last; both folders may hold lines.
    for (const std::string& dir : {main.dataDir(), tool.dataDir()}) {
      std::ifstream log(dir + "/zazaviruvuz.log");
      for (std::string line; std::getline(log, line);) {
        if (line.find(" шаблон ") != std::string::npos) templateFailures.push_back(line);
      }
    }
  }
  ~World() { fixClock(0); }

  void buildTool() {
    tool.exec("INSERT INTO sessions(token, user_id) VALUES (?, 0)", {sessionDigest("golden-tool")});
    toolUser.setCookie(kAdminCookie, "golden-tool");
    Reply r = toolUser.post("/admintool/user/save", {{"id", ""},
                                                     {"lastname", "Кузнецова"},
                                                     {"firstname", "Мария"},
                                                     {"patronymic", "Олеговна"},
                                                     {"comment", "Старший кассир"},
                                                     {"phone", "+7 (901) 222-33-44"},
                                                     {"login", "maria"},
                                                     {"password", "m-2024-pass"},
                                                     {"password2", "m-2024-pass"},
                                                     {"p_journal", "1"},
                                                     {"p_sale", "1"},
                                                     {"p_cash", "1"},
                                                     {"p_reports", "1"},
                                                     {"max_discount", "15"},
                                                     {"desk", "Касса 1"},
                                                     {"active", "1"}});
    EXPECT_EQ(r.status, 302) << r.body.substr(0, 1500);
    tool.exec("UPDATE users SET created_at = '2024-05-02 08:00:00'");
    EXPECT_EQ(toolUser.post("/admintool/config/desks", {{"desks", "Касса 1\nКасса 2 (склад)"}}).status, 302);
    EXPECT_EQ(toolUser.post("/admintool/config/general", {{"opt_auto_reval", "1"}, {"sale_auto_print", "1"}})
                  .status,
              302);
  }

  Client& client(Who who) {
    switch (who) {
      case Who::Admin: return shop.admin();
      case Who::Seller: return seller;
      case Who::Guest: return guest;
      case Who::Tool: return toolUser;
      case Who::ToolGuest: return toolGuest;
    }
    return guest;
  }

  Reply ask(const Page& p) {
    Client& c = client(p.who);
    if (p.method == "GET") return c.get(p.target);
    if (p.body == Body::Workbook) {
      return c.postMultipart(p.target, {{"file", testing_zz::sourceFile("tests/fixtures/goods.xlsx"), "товары.xlsx",
                                         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}});
    }
    return c.post(p.target, p.form);
  }

  // Parts that still differ from run to run, and why each may.
  std::vector<MaskRule> volatileParts() const {
    return {
        // Temporary folders of this run (settings, import and tool pages).
        testing_zz::maskText("data folder", main.dataDir(), "@DATA@"),
        testing_zz::maskText("tool data folder", tool.dataDir(), "@DATA@"),
        testing_zz::maskText("home folder", env.dir.path() + "/home", "@HOME@"),
        // Every page names the program's version (style sheet links, logo).
        testing_zz::maskText("version", kAppVersion, "@VERSION@"),
        // The import's own running time.
        {"import time", R"(<p id="impTook">Заняло [0-9hms.]+\.</p>)", R"(<p id="impTook">Заняло @TOOK@.</p>)"},
    };
  }
};

class GoldenPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world = new World; }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  static World* world;
};
World* GoldenPagesTest::world = nullptr;

TEST_F(GoldenPagesTest, EveryPageIsAsCheckedIn) {
  GoldenPages golden("tests/golden/pages", world->volatileParts());
  std::set<std::string> names;
  for (const auto& [p, r] : world->answers) {
    SCOPED_TRACE(p.name + ": " + p.method + " " + p.target);
    EXPECT_TRUE(names.insert(p.name).second) << "two rows name " << p.name;
    EXPECT_EQ(r.status, p.status) << r.body.substr(0, 2000);
    EXPECT_TRUE(golden.matches(p.name, r.body));
  }
  EXPECT_EQ(golden.unasked(), std::vector<std::string>{}) << "golden files of no page";
  EXPECT_EQ(world->templateFailures, std::vector<std::string>{});
}

// A template without a golden page fails here: each one must be rendered as
// a page by some row of the table, and the partials must still exist.
TEST_F(GoldenPagesTest, EveryTemplateHasAPage) {
  const std::set<std::string> files = testing_zz::templateFiles();
  ASSERT_FALSE(files.empty());
  for (const std::string& p : kPartials) EXPECT_TRUE(files.count(p)) << "no partial " << p;
  std::set<std::string> rendered = world->mainTemplates->rendered();
  rendered.merge(world->toolTemplates->rendered());
  std::vector<std::string> missing, strange;
  for (const std::string& f : files) {
    if (!kPartials.count(f) && !rendered.count(f)) missing.push_back(f);
  }
  for (const std::string& r : rendered) {
    if (!files.count(r) || kPartials.count(r)) strange.push_back(r);
  }
  EXPECT_EQ(missing, std::vector<std::string>{}) << "templates without a golden page";
  EXPECT_EQ(strange, std::vector<std::string>{}) << "rendered as pages, but no page template";
}

}  // namespace
