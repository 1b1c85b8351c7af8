// The fixed shop of the golden pages: built through the program's own routes
// (settings, reference tables, categories, counterparties, goods, documents
// of every type in every state, cash shifts, an inventory), with the clock
// stopped at fixed moments, so that every page of it comes out the same on
// every run. What the routes cannot fix (the database's own time stamps, the
// random UUIDs) is written fixed at the end by SQL.
#pragma once

#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/dates.h"
#include "core/db.h"
#include "core/money.h"
#include "harness/harness.h"

// The document specs name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace golden {

using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

// A moment of the shop's calendar, in UTC (the test runs with TZ=UTC).
inline std::time_t at(const char* stamp) {
  // Zeroing the struct leaves the fields strptime does not fill (seconds, the DST flag) at zero.
  // timegm then reads the fields as UTC whatever the process zone is. The stamp must be in
  // year-month-day hour:minute form; strptime's result is not checked.
  std::tm tm{};
  strptime(stamp, "%Y-%m-%d %H:%M", &tm);
  return timegm(&tm);
}

// The moment every page is rendered at.
inline constexpr const char* kPagesMoment = "2024-05-20 12:00";

// The rights of the seller: sales, returns and buy-ins (also of other
// users), the cash desk, the catalogue and the reports, but neither
// purchase prices nor passports.
inline constexpr const char* kSellerRights =
    "journal,sale,return,purchase,persons,labels,reports,cash,others_docs,pay_card,pay_debt";

// One line of a document: goods, quantity (text as typed), purchase and
// retail prices (text; empty leaves the catalogue's).
struct Line {
  // The key of a goods row, taken from Shop::ids, e.g. id("case"). It is sent as goods_id to the
  // document's line route.
  int64_t goods;
  std::string qty;
  // Sent as the line's purchase field. The sales, returns and most other documents below leave it
  // empty.
  std::string purchase;
  std::string retail;
};

// Describes one document for draft/posted. It is filled positionally in the order type, date,
// lines, person, settlement, comment, so {"writeoff", date, lines} keeps person 0, settlement
// "cash" and an empty comment. The type names both the /newdoc route and the document kind, the
// date goes into the head form as typed, and person 0 sends no person_id at all.
struct DocSpec {
  std::string type;
  std::string date;
  std::vector<Line> lines;
  int64_t person = 0;
  std::string settlement = "cash";
  std::string comment;
};

// Builds the shop by calling the app's own routes as a signed-in client and checking each reply,
// then writes fixed values by SQL. Some names are only looked up, never created here: units,
// warranties and categories such as the parent of the new category. They must therefore exist in
// the server's data before build runs. Each builder stores the keys it makes in ids, and later
// steps read them back, so build's order of steps is binding.
class Shop {
 public:
  // Every route below goes through this client, signed in as user 1, except the seller's own draft
  // in drafts().
  explicit Shop(TestServer& srv) : srv_(srv), admin_(srv) { admin_.signInAs(1); }

  Client& admin() { return admin_; }
  TestServer& server() { return srv_; }

  // Ids the golden table names pages by.
  std::map<std::string, int64_t> ids;
  // A key that was never stored fails the test with the key in the message and returns 0, so build
  // goes on and the failure shows up where the key was first missed.
  int64_t id(const std::string& key) const {
    auto it = ids.find(key);
    EXPECT_NE(it, ids.end()) << key;
    return it == ids.end() ? 0 : it->second;
  }

  // Each step is preceded by moveClock so that whatever the app stamps from its clock lands on a
  // fixed moment. The order follows dependencies: refs creates the unit and markup groups that
  // goods needs, categories creates the category the button phone is saved into, and persons and
  // goods come before any document names them.
  void build() {
    moveClock("2024-05-02 09:00");
    settings();
    refs();
    categories();
    persons();
    goods();
    seller();

    // The first shift: opened with a float before the first supply, the
    // buy-ins paid from it.
    moveClock("2024-05-02 09:30");
    // The float is typed with a space as thousands separator, as a user would type it. The route
    // must redirect without a message.
    expectRedirect(admin_.post("/cash/open", {{"cash_start", "5 000"}}), "/cash/open");
    moveClock("2024-05-02 10:00");
    // Four lines with purchase and retail prices, paid by transfer. They stock the goods that the
    // later sales, return, write-off, pack and inventory draw from.
    ids["supply"] = posted({"supply", "2024-05-02",
                            {{id("samsung"), "3", "27 000", "32 990"},
                             {id("case"), "10", "300", "990"},
                             {id("cable"), "2", "120", "350"},
                             {id("book"), "3", "500", "1 290"}},
                            id("romashka"), "transfer", "Поставка по счёту № 17 <от 30.04>"});
    // Posted and then canceled at once, so the journal holds a canceled supply.
    ids["supply_canceled"] = posted({"supply", "2024-05-04", {{id("cable"), "1", "110", "350"}},
                                     id("romashka"), "transfer"});
    cancel(id("supply_canceled"));

    moveClock("2024-05-03 09:05");
    // A cash-in before the buy-in. The float of 5 000 plus this 40 000 gives 45 000, the sum of
    // the buy-in's two purchase lines (30 000 + 15 000).
    cashOp("in", "40 000", "Из сейфа");
    moveClock("2024-05-03 11:00");
    // A purchase; head() adds deal_kind "buyout" for this type only.
    ids["purchase"] = posted({"purchase", "2024-05-03",
                              {{id("iphone"), "1", "30 000", "45 000"}, {id("laptop"), "1", "15 000", "38 500"}},
                              id("ivanov"), "cash", "Скупка: паспорт проверен"});
    moveClock("2024-05-03 12:00");
    // No settlement is given, so DocSpec's default "cash" is sent, with an empty comment.
    ids["purchase_canceled"] = posted({"purchase", "2024-05-03", {{id("watch"), "1", "8 000", "12 000"}},
                                       id("ivanov")});
    cancel(id("purchase_canceled"));
    moveClock("2024-05-03 18:00");
    // The first shift closes with a counted sum of 2 000 and a comment.
    expectRedirect(admin_.post("/cash/close", {{"cash_fact", "2 000"}, {"comment", "Сдано в сейф"}}),
                   "/cash/close");

    // The second shift: sales, a return, a withdrawal; closed without a count.
    moveClock("2024-05-14 10:00");
    // The purchase fields are empty, so the catalogue's purchase price stands. The sticker was
    // saved with service=1 and carries no category.
    ids["sale"] = posted({"sale", "2024-05-14",
                          {{id("iphone"), "1", "", "45 000"},
                           {id("case"), "1", "", "990"},
                           {id("sticker"), "1", "", "500"}},
                          id("sidorova"), "cash", "Гарантия 3 месяца"});
    moveClock("2024-05-14 11:00");
    ids["sale_card"] = posted({"sale", "2024-05-14", {{id("samsung"), "1", "", "31 990"}},
                               id("sidorova"), "card"});
    moveClock("2024-05-14 12:00");
    // Person 0 makes head() omit person_id, so this sale has no buyer.
    ids["sale_canceled"] = posted({"sale", "2024-05-14", {{id("case"), "2", "", "990"}}, 0, "cash"});
    cancel(id("sale_canceled"));
    moveClock("2024-05-14 13:00");
    // The return is created from the cash sale, and only the line of "case" is kept.
    ids["return"] = returnOf("sale", {id("case")});
    // returnOf leaves a draft, so the return is posted here as a separate step.
    post(id("return"));
    moveClock("2024-05-14 14:00");
    // An empty keep list keeps every line of the card sale.
    ids["return_canceled"] = returnOf("sale_card", {});
    post(id("return_canceled"));
    cancel(id("return_canceled"));
    moveClock("2024-05-14 18:30");
    cashOp("out", "5 000", "Инкассация");
    moveClock("2024-05-14 19:00");
    // Only a comment is sent, with no cash_fact field, unlike the close below, which sends
    // cash_fact empty.
    expectRedirect(admin_.post("/cash/close", {{"comment", ""}}), "/cash/close");

    moveClock("2024-05-15 10:00");
    // Write-offs take no prices; the empty fields leave the catalogue's.
    ids["writeoff"] = posted({"writeoff", "2024-05-15", {{id("case"), "1", "", ""}}, 0, "cash", "Брак"});
    ids["writeoff_canceled"] = posted({"writeoff", "2024-05-15", {{id("book"), "1", "", ""}}});
    cancel(id("writeoff_canceled"));
    // This raises the case's retail price to 1 190, the price the debt sale below uses.
    ids["revaluation"] = posted({"revaluation", "2024-05-15", {{id("case"), "1", "", "1 190"}}, 0,
                                 "cash", "Новые цены поставщика"});
    ids["revaluation_canceled"] = posted({"revaluation", "2024-05-15", {{id("cable"), "1", "", "400"}}});
    cancel(id("revaluation_canceled"));
    // Posting a pack of two goods makes a new goods row for the kit.
    ids["pack"] = posted({"pack", "2024-05-15", {{id("samsung"), "1", "", ""}, {id("case"), "1", "", ""}},
                          0, "cash", "Телефон с чехлом"});
    // This takes the newest goods row with kit = 'pack'. It must run before the next pack is
    // posted, or it would pick up that pack's row instead.
    ids["kit"] = srv_.scalar("SELECT id FROM goods WHERE kit = 'pack' ORDER BY id DESC LIMIT 1");
    ids["pack_canceled"] = posted({"pack", "2024-05-15", {{id("cable"), "1", "", ""}}});
    cancel(id("pack_canceled"));
    ids["sample"] = posted({"sample", "2024-05-15", {{id("cable"), "1", "", ""}, {id("sticker"), "1", "", ""}},
                            0, "cash", "Кабель и наклейка"});
    ids["sample_canceled"] = posted({"sample", "2024-05-15", {{id("case"), "1", "", ""}}});
    cancel(id("sample_canceled"));

    moveClock("2024-05-18 10:00");
    // All three inventories are made at this one moment.
    inventories();
    moveClock("2024-05-18 19:00");
    // Here cash_fact is sent empty, where the earlier close omitted it.
    expectRedirect(admin_.post("/cash/close", {{"cash_fact", ""}, {"comment", ""}}), "/cash/close");

    // The third shift stays open: a sale on credit of the day.
    moveClock("2024-05-20 09:00");
    // The third shift opens with an empty float and is never closed.
    expectRedirect(admin_.post("/cash/open", {{"cash_start", ""}}), "/cash/open");
    moveClock("2024-05-20 09:30");
    // On credit (settlement "debt") at the revalued price of 1 190 per case.
    ids["sale_debt"] = posted({"sale", "2024-05-20", {{id("case"), "2", "", "1 190"}}, id("sidorova"), "debt"});
    moveClock("2024-05-20 10:00");
    // A cash-in with an empty comment.
    cashOp("in", "500", "");

    moveClock("2024-05-20 11:00");
    // These drafts are made at 11:00, before the register row's fixed stamp of 11:05.
    drafts();

    // Set before the fixes so that anything stamped from here on also lands on the page moment.
    moveClock(kPagesMoment);
    // Must come after every row is inserted, since it rewrites stamps and UUIDs of all rows
    // present.
    fixRows();
    backups();
  }

  // The legacy files the import page finds, in a folder named like the
  // legacy program's under `home`.
  static void legacyFiles(const std::string& home) {
    // The folder chain is created in one call; existing folders are no error.
    std::filesystem::create_directories(home + "/klavor/base");
    const std::string file = home + "/klavor/base/SHOP.FDB";
    // 4096 zero bytes, written in binary mode. The temporary stream closes the file before stamp()
    // touches it.
    std::ofstream(file, std::ios::binary) << std::string(4096, '\0');
    // A fixed modification time, so the page's date for the file does not follow the run.
    stamp(file, at("2024-04-30 21:15"));
  }

 private:
  // Both the name and the stamp go through at(), so every clock move is read as UTC.
  void moveClock(const char* moment) { fixClock(at(moment)); }

  // Sets the access and modification times to the same moment and reports a failed call together
  // with the path.
  static void stamp(const std::string& path, std::time_t t) {
    utimbuf times{t, t};
    EXPECT_EQ(::utime(path.c_str(), &times), 0) << path;
  }

  // A redirect without a message (`said`: with this one).
  void expectRedirect(const Reply& r, const std::string& what, const std::string& said = "") {
    // Only the first 1500 characters of the body go into the failure message.
    EXPECT_EQ(r.status, 302) << what << "\n" << r.body.substr(0, 1500);
    // A location with no "msg=" means the route redirected without a message. With `said`, only
    // the presence of that substring is checked, in URL form, e.g. "расхождений+нет" with + for
    // spaces.
    const size_t msg = r.location().find("msg=");
    if (said.empty()) {
      EXPECT_EQ(msg, std::string::npos) << what << ": " << r.location();
    } else {
      EXPECT_NE(r.location().find(said), std::string::npos) << what << ": " << r.location();
    }
  }

  // Takes the highest id in the table as the row just inserted. Only literal table names are
  // passed in.
  int64_t lastID(const char* table) { return srv_.scalar(std::string("SELECT max(id) FROM ") + table); }

  // Returns the id of the category with exactly this name; the name is bound as a parameter.
  int64_t category(const std::string& name) {
    return srv_.scalar("SELECT id FROM categories WHERE name = ?", {name});
  }
  // Looks a reference row up by exact name in the given table, such as units or warranties.
  int64_t ref(const char* table, const std::string& name) {
    return srv_.scalar(std::string("SELECT id FROM ") + table + " WHERE name = ?", {name});
  }

  // Posts the settings form and then the equipment form, each of which must redirect without a
  // message. It finishes by writing the import host directly as a setting of tenant 1.
  void settings() {
    expectRedirect(admin_.post("/settings",
                               {{"shop_name", "Техно-Маркет"},
                                {"barcode_prefix", "200"},
                                {"label_footer", "ул. Ленина, 1 · +7 (900) 000-00-00"},
                                {"scanner_mode", "test"},
                                {"scanner_dpi", ""},
                                {"scanner_color", ""},
                                {"default_settlement", "cash"},
                                {"blank_sale", ""},
                                {"blank_return", ""},
                                {"blank_supply", ""},
                                {"blank_purchase", ""},
                                {"blank_revaluation", "reval"},
                                {"blank_writeoff", ""},
                                {"cloud_url", ""},
                                {"cloud_key", ""},
                                {"self_short", "ИП Петров П. П."},
                                {"self_full", "Индивидуальный предприниматель Петров Пётр Петрович"},
                                {"self_inn", "770123456789"},
                                {"self_ogrn", "304770000000123"},
                                {"self_addr", "г. Москва, ул. Ленина, д. 1"},
                                {"self_phone", "+7 (900) 000-00-00"},
                                {"self_boss", "Петров П. П."}}),
                   "/settings");
    // The register stays off: postings print no receipt.
    expectRedirect(admin_.post("/equipment", {{"scanner_com", "0"},
                                              {"scanner_port", "COM3"},
                                              {"scanner_qty", "1"},
                                              {"kkt_mode", ""},
                                              {"kkt_url", ""},
                                              {"kkt_cashier", "Петров П. П."},
                                              {"kkt_cashier_inn", "770123456789"},
                                              {"kkt_taxation", "usnIncome"},
                                              {"kkt_vat", "none"},
                                              {"scanner_device", "test"}}),
                   "/equipment");
    // The import page probes a port where nothing listens.
    srv_.app().setSetting(1, "klavor_host", "127.0.0.1:1");
  }

  // The unit "м" and both markup groups made here are looked up by name in goods(). The default
  // warranty is picked by a name this method does not create.
  void refs() {
    expectRedirect(admin_.post("/refs/units/save", {{"name", "м"}}), "unit");
    expectRedirect(admin_.post("/refs/markup_groups/save", {{"name", "Аксессуары"}, {"pct", "50"}}), "markup");
    expectRedirect(admin_.post("/refs/markup_groups/save", {{"name", "Телефоны"}, {"pct", "20"}}), "markup");
    expectRedirect(admin_.post("/refs/warranties/default",
                               {{"id", std::to_string(ref("warranties", "3 мес."))}}),
                   "default warranty");
  }

  // Adds a subcategory with one required-free list attribute coded "body" with three options. The
  // button phone later fills attr_body with one of them.
  void categories() {
    expectRedirect(admin_.post("/categories/save",
                               {{"id", "0"},
                                {"parent_id", std::to_string(category("Смартфоны"))},
                                {"name", "Кнопочные телефоны"},
                                {"name_template", "{brand} {model} ({body})"},
                                {"label_template", "{condition}, {body}"},
                                {"attr_id", ""},
                                {"attr_code", "body"},
                                {"attr_name", "Корпус"},
                                {"attr_kind", "list"},
                                {"attr_options", "моноблок|раскладушка|слайдер"},
                                {"attr_required", "0"}}),
                   "category");
    // The three category ids are kept under keys for the golden table; the inventory scope uses
    // cat_accessories.
    ids["cat_buttons"] = category("Кнопочные телефоны");
    ids["cat_iphone"] = category("iPhone");
    ids["cat_accessories"] = category("Аксессуары");
  }

  // Puts id 0 first to ask for a new card, checks the redirect, and takes the newest persons row
  // as its id.
  int64_t person(Fields f) {
    f.insert(f.begin(), {"id", "0"});
    Reply r = admin_.post("/persons/save", f);
    expectRedirect(r, "person");
    return lastID("persons");
  }

  void persons() {
    ids["ivanov"] = person({{"kind", "individual"},
                            {"ptype", "client"},
                            {"short_name", "Иванов И. И."},
                            {"full_name", "Иванов Иван Иванович"},
                            {"phone", "+7 (912) 345-67-89"},
                            {"email", "ivanov@example.ru"},
                            {"passport_series", "4510"},
                            {"passport_number", "123456"},
                            {"passport_issued_by", "ОВД «Тверской» г. Москвы"},
                            {"passport_issued_at", "2015-04-12"},
                            {"passport_dept", "770-001"},
                            {"birth_date", "1985-09-30"},
                            {"reg_address", "г. Москва, ул. Тверская, д. 7, кв. 12"},
                            {"comment", "Постоянный клиент <VIP> & друг"}});
    // A card with only the basic fields, used as the buyer of the sales and of the debt.
    ids["sidorova"] = person({{"kind", "individual"},
                              {"ptype", "client"},
                              {"short_name", "Сидорова А. П."},
                              {"full_name", "Сидорова Анна Петровна"},
                              {"phone", "+7 (903) 111-22-33"}});
    ids["romashka"] = person({{"kind", "org"},
                              {"ptype", "supplier"},
                              {"short_name", "ООО «Ромашка»"},
                              {"full_name", "Общество с ограниченной ответственностью «Ромашка»"},
                              {"phone", "+7 (495) 123-45-67"},
                              {"email", "opt@romashka.ru"},
                              {"inn", "7701234567"},
                              {"kpp", "770101001"},
                              {"ogrn", "1027700000001"},
                              {"legal_addr", "г. Москва, ул. Садовая, д. 5"},
                              {"actual_addr", "г. Москва, ул. Садовая, д. 5, офис 12"},
                              {"boss_name", "Смирнов С. С."},
                              {"boss_pos", "Генеральный директор"},
                              {"bank_name", "ПАО Сбербанк"},
                              {"bik", "044525225"},
                              {"account", "40702810000000000001"},
                              {"corr", "30101810400000000225"}});
    // Created and then deleted, so a deleted counterparty exists. Its id stays stored for the
    // golden table.
    ids["gone"] = person({{"kind", "individual"}, {"ptype", "client"}, {"short_name", "Удалённый К. К."}});
    expectRedirect(admin_.post("/persons/" + std::to_string(id("gone")) + "/delete"), "person delete");
    // Marks the supplier card as the default supplier.
    expectRedirect(admin_.post("/persons/" + std::to_string(id("romashka")) + "/default"), "default supplier");

    // The seller's passport: a small picture uploaded to the card.
    static constexpr char kJpeg[] = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9";
    const std::string jpeg(kJpeg, sizeof kJpeg - 1);
    // A multipart upload with a file name and type, attached to the first client's card.
    Reply r = admin_.postMultipart("/persons/" + std::to_string(id("ivanov")) + "/attach",
                                   {{"file", jpeg, "паспорт стр. 2-3.jpg", "image/jpeg"}});
    expectRedirect(r, "attachment");
    ids["passport_scan"] = lastID("attachments");
  }

  // Like person(): id 0 first, a redirect expected, and the newest goods row taken as the new
  // item.
  int64_t goodsItem(Fields f) {
    f.insert(f.begin(), {"id", "0"});
    expectRedirect(admin_.post("/goods/save", f), "goods");
    return lastID("goods");
  }

  // Each reference is looked up by name once and reused as form text by every item below.
  void goods() {
    const std::string pcs = std::to_string(ref("units", "шт."));
    const std::string metre = std::to_string(ref("units", "м"));
    const std::string months3 = std::to_string(ref("warranties", "3 мес."));
    const std::string year = std::to_string(ref("warranties", "12 мес."));
    const std::string phones = std::to_string(ref("markup_groups", "Телефоны"));
    const std::string extras = std::to_string(ref("markup_groups", "Аксессуары"));
    ids["iphone"] = goodsItem({{"category_id", std::to_string(category("iPhone"))},
                               {"condition", "used"},
                               {"auto_name", "1"},
                               {"auto_label", "1"},
                               {"attr_model", "13"},
                               {"attr_storage", "128 ГБ"},
                               {"attr_color", "Синий"},
                               {"attr_battery", "87"},
                               {"attr_imei", "356789012345678"},
                               {"attr_kit", "коробка, кабель"},
                               {"unit_id", pcs},
                               {"warranty_id", months3},
                               {"markup_group_id", phones},
                               {"price", "45 000"},
                               {"purchase", "0"},
                               {"min_stock", "0"},
                               {"print_label", "1"},
                               {"comment", "Царапина на корпусе"}});
    ids["samsung"] = goodsItem({{"category_id", std::to_string(category("Android-смартфоны"))},
                                {"condition", "new"},
                                {"auto_name", "1"},
                                {"auto_label", "1"},
                                {"attr_brand", "Samsung"},
                                {"attr_model", "Galaxy A54"},
                                {"attr_ram", "8 ГБ"},
                                {"attr_storage", "256 ГБ"},
                                {"attr_color", "Чёрный"},
                                {"attr_kit", "полный"},
                                {"barcode", "8806094938470"},
                                {"article", "SM-A546E"},
                                {"unit_id", pcs},
                                {"warranty_id", year},
                                {"markup_group_id", phones},
                                {"price", "32 990"},
                                {"purchase", "27 000"},
                                {"min_stock", "1"},
                                {"print_label", "1"}});
    ids["case"] = goodsItem({{"category_id", std::to_string(category("Аксессуары"))},
                             {"condition", "new"},
                             {"auto_name", "1"},
                             {"auto_label", "1"},
                             {"attr_kind", "Чехол"},
                             {"attr_brand", "Apple"},
                             {"attr_model", "iPhone 13"},
                             {"attr_color", "Синий"},
                             {"attr_note", "силикон"},
                             {"barcode", "4601234567893"},
                             {"unit_id", pcs},
                             {"markup_group_id", extras},
                             {"price", "990"},
                             {"purchase", "300"},
                             {"min_stock", "5"},
                             {"print_label", "1"}});
    // Named by hand with a label text instead of auto_name, and sold by the metre unit made in
    // refs().
    ids["cable"] = goodsItem({{"category_id", std::to_string(category("Аксессуары"))},
                              {"condition", "new"},
                              {"name", "Кабель USB-C — USB-C, 1 м"},
                              {"label_text", "Быстрая зарядка 60 Вт"},
                              {"attr_kind", "Кабель"},
                              {"attr_model", "USB-C"},
                              {"article", "CAB-C1"},
                              {"unit_id", metre},
                              {"markup_group_id", extras},
                              {"price", "350"},
                              {"purchase", "120"},
                              {"min_stock", "3"},
                              {"print_label", "1"}});
    ids["book"] = goodsItem({{"category_id", std::to_string(category("Аксессуары"))},
                             {"condition", "new"},
                             {"name", "Чехол-книжка Samsung A54"},
                             {"attr_kind", "Чехол"},
                             {"attr_model", "Galaxy A54"},
                             {"barcode", "4607000000113"},
                             {"unit_id", pcs},
                             {"price", "1 290"},
                             {"purchase", "500"},
                             {"min_stock", "0"},
                             {"print_label", "1"}});
    ids["laptop"] = goodsItem({{"category_id", std::to_string(category("Ноутбуки"))},
                               {"condition", "used"},
                               {"auto_name", "1"},
                               {"auto_label", "1"},
                               {"attr_brand", "Lenovo"},
                               {"attr_model", "IdeaPad 3"},
                               {"attr_cpu", "i5-1135G7"},
                               {"attr_ram", "8 ГБ"},
                               {"attr_storage", "SSD 512 ГБ"},
                               {"attr_screen", "15,6\""},
                               {"attr_os", "Windows 11"},
                               {"unit_id", pcs},
                               {"warranty_id", months3},
                               {"price", "38 500"},
                               {"purchase", "0"},
                               {"min_stock", "0"},
                               {"print_label", "1"}});
    ids["watch"] = goodsItem({{"category_id", std::to_string(category("Apple Watch"))},
                              {"condition", "used"},
                              {"auto_name", "1"},
                              {"auto_label", "1"},
                              {"attr_model", "SE"},
                              {"attr_size", "40 мм"},
                              {"attr_color", "Серебристый"},
                              {"unit_id", pcs},
                              {"price", "12 000"},
                              {"purchase", "0"},
                              {"min_stock", "0"},
                              {"print_label", "1"}});
    // A service item with no category, condition or label printing.
    ids["sticker"] = goodsItem({{"name", "Наклейка защитного стекла"},
                                {"service", "1"},
                                {"unit_id", pcs},
                                {"price", "500"},
                                {"purchase", "0"},
                                {"min_stock", "0"},
                                {"print_label", "0"}});
    ids["button"] = goodsItem({{"category_id", std::to_string(category("Кнопочные телефоны"))},
                               {"condition", "new"},
                               {"auto_name", "1"},
                               {"auto_label", "1"},
                               {"attr_brand", "Nokia"},
                               {"attr_model", "105"},
                               {"attr_body", "моноблок"},
                               {"unit_id", pcs},
                               {"price", "1 990"},
                               {"purchase", "1 200"},
                               {"min_stock", "2"},
                               {"print_label", "1"}});
    // Saved with no category or unit, then switched with the toggle route right after.
    ids["headset"] = goodsItem({{"name", "Гарнитура проводная (снята с продажи)"},
                                {"condition", "used"},
                                {"price", "300"},
                                {"purchase", "100"},
                                {"min_stock", "0"}});
    expectRedirect(admin_.post("/goods/" + std::to_string(id("headset")) + "/toggle"), "goods toggle");
  }

  void seller() {
    // The perm field repeats once per right. The check below expects the stored list to equal
    // kSellerRights, which holds the same rights in the same order.
    expectRedirect(admin_.post("/roles/save", {{"id", "0"},
                                               {"name", "Кассир"},
                                               {"max_discount", "10"},
                                               {"perm", "journal"},
                                               {"perm", "sale"},
                                               {"perm", "return"},
                                               {"perm", "purchase"},
                                               {"perm", "persons"},
                                               {"perm", "labels"},
                                               {"perm", "reports"},
                                               {"perm", "cash"},
                                               {"perm", "others_docs"},
                                               {"perm", "pay_card"},
                                               {"perm", "pay_debt"}}),
                   "role");
    const int64_t role = lastID("roles");
    EXPECT_EQ(srv_.text("SELECT perms FROM roles WHERE id = ?", {role}), kSellerRights);
    ids["role_seller"] = role;
    // An active user with the new role; its id becomes ids["seller"] for the seller's own draft.
    expectRedirect(admin_.post("/users/save", {{"id", "0"},
                                               {"login", "anna"},
                                               {"name", "Анна Кассир"},
                                               {"password", "kassa-2024"},
                                               {"role_id", std::to_string(role)},
                                               {"active", "1"}}),
                   "user");
    ids["seller"] = lastID("users");
    // A second user of the same role, saved with active 0.
    expectRedirect(admin_.post("/users/save", {{"id", "0"},
                                               {"login", "oleg"},
                                               {"name", "Олег (уволен)"},
                                               {"password", "old-pass-1"},
                                               {"role_id", std::to_string(role)},
                                               {"active", "0"}}),
                   "user");
    ids["inactive"] = lastID("users");
    // The seller's reader switch puts the reader's client into the frame;
    // the phone opens the code sign-in.
    srv_.app().setSetting(1, "u" + std::to_string(id("seller")) + ".scanner_com", "1");
    // Written by SQL, with the id bound as a parameter.
    srv_.exec("UPDATE users SET phone = '79001234567' WHERE id = ?", {id("seller")});
  }

  // A draft of the described document, made through the document page and
  // its head form.
  int64_t draft(const DocSpec& d) {
    // The route answers with a redirect to the new document. Its id is the last path segment of
    // the location, e.g. "/docs/57" gives 57.
    Reply r = admin_.get("/newdoc/" + d.type);
    EXPECT_EQ(r.status, 302) << d.type << "\n" << r.body.substr(0, 1500);
    const std::string loc = r.location();
    const int64_t doc = atoi64(loc.substr(loc.rfind('/') + 1));
    EXPECT_GT(doc, 0) << loc;
    // Lines are added before the head, each by its own post, and each must redirect without a
    // message.
    for (const Line& l : d.lines) {
      expectRedirect(admin_.post("/docs/" + std::to_string(doc) + "/line",
                                 {{"goods_id", std::to_string(l.goods)},
                                  {"qty", l.qty},
                                  {"purchase", l.purchase},
                                  {"retail", l.retail}}),
                     d.type + " line");
    }
    head(doc, d);
    return doc;
  }

  void head(int64_t doc, const DocSpec& d) {
    // pledge_sum is always sent as 0; deal_kind is "buyout" only for purchases and empty
    // otherwise.
    Fields f = {{"ddate", d.date},
                {"settlement", d.settlement},
                {"comment", d.comment},
                {"deal_kind", d.type == "purchase" ? "buyout" : ""},
                {"pledge_sum", "0"}};
    if (d.person > 0) f.push_back({"person_id", std::to_string(d.person)});
    expectRedirect(admin_.post("/docs/" + std::to_string(doc) + "/head", f), d.type + " head");
  }

  // After the redirect check the row's state must read "posted". A `said` message is expected when
  // the route reports one, as the inventories do.
  void post(int64_t doc, const std::string& said = "") {
    Reply r = admin_.post("/docs/" + std::to_string(doc) + "/post");
    expectRedirect(r, "post " + std::to_string(doc), said);
    EXPECT_EQ(srv_.text("SELECT state FROM documents WHERE id = ?", {doc}), "posted") << doc;
  }
  // Mirrors post(): a redirect with no message, then the state must read "canceled".
  void cancel(int64_t doc) {
    Reply r = admin_.post("/docs/" + std::to_string(doc) + "/cancel");
    expectRedirect(r, "cancel " + std::to_string(doc));
    EXPECT_EQ(srv_.text("SELECT state FROM documents WHERE id = ?", {doc}), "canceled") << doc;
  }
  // draft() and then post(), returning the document's id.
  int64_t posted(const DocSpec& d) {
    int64_t doc = draft(d);
    post(doc);
    return doc;
  }

  // A return made from a posted sale, keeping only the lines of `keep`
  // (all of them when empty).
  int64_t returnOf(const std::string& sale, const std::vector<int64_t>& keep) {
    // The new return is asked for by the sale's document number, not its id, so the number is read
    // first.
    const int64_t number = srv_.scalar("SELECT number FROM documents WHERE id = ?", {id(sale)});
    Reply r = admin_.get("/newdoc/return?sale=" + std::to_string(number));
    EXPECT_EQ(r.status, 302) << r.body.substr(0, 1500);
    const std::string loc = r.location();
    const int64_t doc = atoi64(loc.substr(loc.rfind('/') + 1));
    if (!keep.empty()) {
      // The copied lines are read in display order. Every line whose goods id is not in keep is
      // deleted by its own route.
      auto rows = srv_.db().query("SELECT id, goods_id FROM document_lines WHERE doc_id = ? ORDER BY sort, id",
                                  {doc});
      EXPECT_TRUE(rows) << rows.error();
      for (const db::Row& row : *rows) {
        if (std::find(keep.begin(), keep.end(), row.i(1)) != keep.end()) continue;
        expectRedirect(admin_.post("/docs/" + std::to_string(doc) + "/line/" + std::to_string(row.i(0)) +
                                   "/delete"),
                       "return line delete");
      }
    }
    return doc;
  }

  // kind is "in" or "out" as used here. The sum is text as typed, and an empty comment is allowed.
  void cashOp(const std::string& kind, const std::string& sum, const std::string& comment) {
    expectRedirect(admin_.post("/cash/op", {{"kind", kind}, {"sum", sum}, {"comment", comment}}), "cash op");
  }

  // Counts through the page's calls; each answers JSON.
  void invCall(int64_t doc, const std::string& call, const Fields& f) {
    // These routes answer 200 with JSON, so a failure is found by an "error" key anywhere in the
    // body, not by the status.
    Reply r = admin_.post("/docs/" + std::to_string(doc) + "/" + call, f);
    EXPECT_EQ(r.status, 200) << call;
    EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << call << ": " << r.body;
  }

  // fresh=1 is sent each time, and the new document's id is read from the redirect as in draft().
  int64_t inventory() {
    Reply r = admin_.get("/newdoc/inventory?fresh=1");
    EXPECT_EQ(r.status, 302) << r.body.substr(0, 1500);
    const std::string loc = r.location();
    return atoi64(loc.substr(loc.rfind('/') + 1));
  }

  void inventories() {
    // Posted: one item short, one over; the rest left as it was.
    const int64_t posted = inventory();
    // Scans the book's barcode with count 1; the cable's count is then set to 3 by goods id.
    invCall(posted, "invscan", {{"code", "4607000000113"}, {"qty", "1"}});
    invCall(posted, "invset", {{"goods_id", std::to_string(id("cable")) }, {"qty", "3"}});
    // Limits the count to the accessories category before posting. Posting must redirect with a
    // message naming the write-off it made.
    expectRedirect(admin_.post("/docs/" + std::to_string(posted) + "/invscope",
                               {{"cat", std::to_string(id("cat_accessories"))}, {"comment", "Аксессуары"}}),
                   "inventory scope");
    post(posted, "Инвентаризация+проведена:+списание");
    ids["inventory"] = posted;
    // The write-off created by the posting is found through its base_doc_id.
    ids["inventory_writeoff"] = srv_.scalar(
        "SELECT id FROM documents WHERE base_doc_id = ? AND dtype = 'writeoff'", {posted});

    const int64_t canceled = inventory();
    // An empty qty on a scan. Posting reports that there is no discrepancy, and the document is
    // then canceled.
    invCall(canceled, "invscan", {{"code", "8806094938470"}, {"qty", ""}});
    post(canceled, "расхождений+нет");
    cancel(canceled);
    ids["inventory_canceled"] = canceled;

    // The draft: counted goods, an unknown code bound to no goods, and one
    // typed as quantity times code.
    const int64_t draft = inventory();
    // The same barcode, once plain and once typed as 3*code.
    invCall(draft, "invscan", {{"code", "4601234567893"}, {"qty", ""}});
    invCall(draft, "invscan", {{"code", "3*4601234567893"}, {"qty", ""}});
    // A code that matches no goods, scanned with count 2.
    invCall(draft, "invscan", {{"code", "2000000999999"}, {"qty", "2"}});
    // An unknown code that holds angle brackets.
    invCall(draft, "invscan", {{"code", "ABC-<123>"}, {"qty", ""}});
    // The used phone is set to count 0 by goods id instead of by scan.
    invCall(draft, "invset", {{"goods_id", std::to_string(id("iphone"))}, {"qty", "0"}});
    ids["inventory_draft"] = draft;
  }

  void drafts() {
    // One draft of each type, each left unposted with its own lines and head.
    ids["supply_draft"] = draft({"supply", "2024-05-20", {{id("case"), "5", "310", "1 190"}}, id("romashka"),
                                 "transfer", "Ждём счёт"});
    ids["purchase_draft"] = draft({"purchase", "2024-05-20", {{id("watch"), "1", "7 500", "11 000"}},
                                   id("ivanov")});
    ids["sale_draft"] = draft({"sale", "2024-05-20",
                               {{id("samsung"), "1", "", "30 990"}, {id("cable"), "2", "", ""}},
                               id("sidorova"), "card", "Отложено до вечера"});
    // Its receipt went out to the register from a program killed before the
    // driver answered; the driver cannot tell (the register is off now).
    ids["register_call"] = srv_.exec(
        "INSERT INTO register_calls(tenant_id, what, ref, request, uuids, user_id, created_at) "
        "VALUES (1, 'post', ?, '{\"type\": \"sell\", \"total\": 31690.0}', "
        "'00000000-0000-4000-8000-000000000001', 1, '2024-05-20 11:05:00')",
        {id("sale_draft")});
    ids["return_draft"] = draft({"return", "2024-05-20", {{id("button"), "1", "", "1 990"}}, id("sidorova")});
    ids["writeoff_draft"] = draft({"writeoff", "2024-05-20", {{id("book"), "1", "", ""}}});
    ids["revaluation_draft"] = draft({"revaluation", "2024-05-20", {{id("laptop"), "1", "", "36 000"}}});
    ids["pack_draft"] = draft({"pack", "2024-05-20", {{id("laptop"), "1", "", ""}}});
    ids["sample_draft"] = draft({"sample", "2024-05-20", {{id("case"), "1", "", ""}}});

    // A draft of the seller's own, made on the seller's own page.
    Client seller(srv_);
    seller.signInAs(id("seller"));
    Reply r = seller.get("/newdoc/sale");
    EXPECT_EQ(r.status, 302) << r.body.substr(0, 1500);
    const std::string loc = r.location();
    const int64_t doc = atoi64(loc.substr(loc.rfind('/') + 1));
    // The line is added by a GET with add and qty in the query, the page's own way of adding a
    // scanned item.
    expectRedirect(seller.get("/docs/" + std::to_string(doc) + "?add=" + std::to_string(id("case")) + "&qty=1"),
                   "seller line");
    ids["seller_draft"] = doc;
  }

  // What the database stamps by itself, and the random UUIDs, fixed.
  void fixRows() {
    // Each row's UUID is rebuilt from its id, e.g. id 42 gives
    // 00000000-0000-4000-8000-000000000042. Rows whose uuid starts with "klavor-" keep theirs.
    for (const char* table : {"goods", "persons", "documents", "shifts"}) {
      srv_.exec(std::string("UPDATE ") + table +
                " SET uuid = printf('00000000-0000-4000-8000-%012d', id) WHERE uuid NOT LIKE 'klavor-%'");
    }
    // A document's stamps are its own date plus its id in minutes, e.g. id 7 gives 08:07:00 and,
    // if posted, 09:07:00. Ids past 59 roll into later hours. Drafts keep a NULL posted_at.
    srv_.exec(
        "UPDATE documents SET created_at = datetime(ddate || ' 08:00:00', '+' || id || ' minutes'), "
        "updated_at = datetime(ddate || ' 08:00:00', '+' || id || ' minutes'), "
        "posted_at = CASE WHEN posted_at IS NULL THEN NULL "
        "ELSE datetime(ddate || ' 09:00:00', '+' || id || ' minutes') END");
    // Goods and persons get their stamps from one fixed start plus id minutes, so the order of the
    // rows survives.
    for (const char* table : {"goods", "persons"}) {
      srv_.exec(std::string("UPDATE ") + table +
                " SET created_at = datetime('2024-05-02 08:00:00', '+' || id || ' minutes'), "
                "updated_at = datetime('2024-05-02 08:00:00', '+' || id || ' minutes')");
    }
    // These tables only have created_at rewritten, by the same rule as the loop above.
    for (const char* table : {"attachments", "audit", "outbox", "lots", "inventory_unknown", "users",
                              "tenants", "points"}) {
      srv_.exec(std::string("UPDATE ") + table +
                " SET created_at = datetime('2024-05-02 08:00:00', '+' || id || ' minutes')");
    }
  }

  // Two copies in the backups folder, with fixed times.
  void backups() {
    // The folder is created under the server's data directory if missing.
    const std::string folder = srv_.dataDir() + "/backups";
    std::filesystem::create_directories(folder);
    const std::pair<const char*, const char*> copies[] = {{"point-2024-05-19.db", "2024-05-19 23:00"},
                                                           {"point-2024-05-20.db", "2024-05-20 08:00"}};
    for (const auto& [name, when] : copies) {
      const std::string file = folder + "/" + name;
      // 300 KiB of filler, so each copy has a fixed size, with a fixed modification time set right
      // after.
      std::ofstream(file, std::ios::binary) << std::string(300 * 1024, 'x');
      stamp(file, at(when));
    }
  }

  TestServer& srv_;
  Client admin_;
};

}  // namespace golden
