// The yardstick of bench/http.sh: a bare cpp-httplib server over SQLite,
// written as anyone would write these two pages by hand. It runs the
// program's statements for them (the session's user, the user's switches,
// the category tree and the first 500 goods in the list's own SELECT, or
// the home page's figures) and writes the same HTML around the same rows
// with plain string appends, so both pages come out at about the program's
// size. A static file is answered from memory; every worker thread keeps its
// own read-only connection and prepared statements; connections are kept
// alive.
//
//   bare_http_server <point.db> <port> <static file>
//
//   GET /goods   the goods list          GET /home   the home page
//   GET /static  the static file
#include <httplib.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/db.h"

namespace {

std::string dbPath;

void escape(std::string& out, const unsigned char* s) {
  for (; s && *s; ++s) {
    switch (*s) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += static_cast<char>(*s);
    }
  }
}

// Kopecks as "16 851,00".
void money(std::string& out, long long k) {
  if (k < 0) out += '-', k = -k;
  std::string whole = std::to_string(k / 100);
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out += ' ';
    out += whole[i];
  }
  char frac[8];
  std::snprintf(frac, sizeof frac, ",%02lld", k % 100);
  out += frac;
}

// Thousandths as "3" or "1,5".
void qty(std::string& out, long long q) {
  out += std::to_string(q / 1000);
  if (long long f = (q < 0 ? -q : q) % 1000) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ",%03lld", f);
    std::string t = buf;
    while (t.back() == '0') t.pop_back();
    out += t;
  }
}

const char* const kUser =
    "SELECT u.id, u.tenant_id, u.point_id, u.role_id, u.login, u.name, r.name, r.perms, "
    "r.max_discount, COALESCE((SELECT p.short_name FROM persons p WHERE p.tenant_id = u.tenant_id "
    "AND p.ptype = 'self' AND p.deleted = 0 ORDER BY p.id LIMIT 1), '') "
    "FROM sessions s JOIN users u ON u.id = s.user_id AND u.uuid = s.user_uuid AND u.active = 1 "
    "JOIN roles r ON r.id = u.role_id WHERE s.token = ? AND s.user_id > 0";
const char* const kPrefs = "SELECT key, value FROM settings WHERE tenant_id = ? AND key >= ? AND key < ?";
const char* const kCats =
    "SELECT id, parent_id, name FROM categories WHERE tenant_id = ? AND deleted = 0 ORDER BY sort, name";
// The goods list's own SELECT.
const char* const kGoods =
    "SELECT g.id, g.uuid, g.category_id, g.name, g.label_text, g.article, g.barcode, "
    "g.unit_id, g.warranty_id, g.price, g.purchase, g.qty, g.min_stock, g.comment, g.attrs, "
    "g.print_label, c.name, w.name, u.name, g.condition, g.service, g.deleted, "
    "g.markup_group_id, m.name, g.kit, g.kit_doc "
    "FROM goods g LEFT JOIN categories c ON c.id = g.category_id "
    "LEFT JOIN warranties w ON w.id = g.warranty_id LEFT JOIN units u ON u.id = g.unit_id "
    "LEFT JOIN markup_groups m ON m.id = g.markup_group_id "
    "WHERE g.tenant_id = ? AND g.deleted = 0 ORDER BY g.name, g.id LIMIT 500";
const char* const kHomeGoods =
    "SELECT count(*), COALESCE(SUM(qty > 0), 0) FROM goods WHERE tenant_id = ? AND deleted = 0";
const char* const kHomeDocs =
    "SELECT count(*), COALESCE(SUM(CASE WHEN dtype = 'sale' THEN sum END), 0) FROM documents "
    "WHERE tenant_id = ? AND state = 'posted' AND ddate = ?";
const char* const kHomePersons =
    "SELECT count(*) FROM persons WHERE tenant_id = ? AND deleted = 0 AND ptype <> 'self'";
const char* const kHomeCash =
    "SELECT COALESCE(cash_end, 0) FROM shifts WHERE tenant_id = ? AND point_id = ? "
    "AND closed_at IS NOT NULL ORDER BY id DESC LIMIT 1";

// One connection and its prepared statements per worker thread.
struct Reader {
  sqlite3* db = nullptr;
  std::map<const char*, sqlite3_stmt*> cache;
  Reader() {
    sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, db::DB::kReaderMap, nullptr, nullptr, nullptr);  // as the program's readers
  }
  ~Reader() {
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    sqlite3_close(db);
  }
  sqlite3_stmt* stmt(const char* sql) {
    sqlite3_stmt*& st = cache[sql];
    if (!st) sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (st) sqlite3_reset(st);
    return st;
  }
};
Reader& reader() {
  thread_local Reader r;
  return r;
}

const unsigned char* text(sqlite3_stmt* st, int c) { return sqlite3_column_text(st, c); }
std::string str(sqlite3_stmt* st, int c) {
  const unsigned char* t = text(st, c);
  return t ? reinterpret_cast<const char*>(t) : "";
}

struct Who {
  long long tenant = 0, point = 0, id = 0;
  std::string login, org;
  bool ok = false;
};

Who user(const httplib::Request& req) {
  Who w;
  std::string cookie = req.get_header_value("Cookie");
  const std::string key = "zazaviruvuz=";
  size_t at = cookie.find(key);
  if (at == std::string::npos) return w;
  std::string token = cookie.substr(at + key.size(), cookie.find(';', at) - at - key.size());
  sqlite3_stmt* st = reader().stmt(kUser);
  if (!st) return w;
  sqlite3_bind_text(st, 1, token.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW) {
    w.id = sqlite3_column_int64(st, 0);
    w.tenant = sqlite3_column_int64(st, 1);
    w.point = sqlite3_column_int64(st, 2);
    w.login = str(st, 4);
    w.org = str(st, 9);
    w.ok = true;
  }
  sqlite3_reset(st);
  // The user's switches, read as the frame reads them.
  if (sqlite3_stmt* p = reader().stmt(kPrefs)) {
    std::string from = "u" + std::to_string(w.id) + ".", to = from;
    to.back() = '.' + 1;
    sqlite3_bind_int64(p, 1, w.tenant);
    sqlite3_bind_text(p, 2, from.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(p, 3, to.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(p) == SQLITE_ROW) {
    }
    sqlite3_reset(p);
  }
  return w;
}

// The frame around a page: head, menu bar, the section's side bar, the tab.
enum class Section { Documents, Goods };

void side(std::string& h, const char* const (*items)[3], size_t n) {
  h += "<nav class=\"side\">\n";
  for (size_t i = 0; i < n; ++i) {
    if (!items[i][0]) {
      h += "<span class=\"sep\"></span>\n";
      continue;
    }
    h += "<a href=\"";
    h += items[i][0];
    h += "\" title=\"";
    h += items[i][1];
    h += "\"><img src=\"/static/icons/";
    h += items[i][2];
    h += ".png\" alt=\"\" width=\"44\" height=\"44\"></a>\n";
  }
  h += "\n</nav>\n";
}

const char* const kGoodsSide[][3] = {{"/goods", "Товары", "goods"},
                                     {"/refs/units", "Единицы измерения", "units"},
                                     {"/refs/warranties", "Гарантии", "warranty"},
                                     {"/refs/markup_groups", "Группы %", "markup"},
                                     {"/categories", "Группы товаров и характеристики", "groups"},
                                     {"/persons?kind=org", "Поставщики", "suppliers"},
                                     {"/persons?kind=individual", "Покупатели и клиенты", "buyers"},
                                     {"/persons?kind=self", "Моя организация", "myorg"},
                                     {"/labels", "Ценники", "labels"}};
const char* const kDocsSide[][3] = {{"/journal", "Журнал документов", "journal"},
                                    {"/cash", "Касса", "cash"},
                                    {nullptr, nullptr, nullptr},
                                    {"/newdoc/sale", "Продажа", "sale"},
                                    {"/newdoc/return", "Возврат от покупателя", "return"},
                                    {nullptr, nullptr, nullptr},
                                    {"/newdoc/supply", "Поступление от поставщика", "supply"},
                                    {"/newdoc/purchase", "Скупка у физлица", "buyers"},
                                    {"/newdoc/revaluation", "Переоценка", "reval"},
                                    {"/newdoc/writeoff", "Списание", "writeoff"},
                                    {nullptr, nullptr, nullptr},
                                    {"/newdoc/pack", "Комплектация", "kit"},
                                    {"/newdoc/sample", "Шаблон", "template"},
                                    {nullptr, nullptr, nullptr},
                                    {"/newdoc/inventory", "Инвентаризация", "inventory"},
                                    {"/cash/shifts", "История смен", "shifts"}};

void head(std::string& h, const Who& w, const char* title, const char* tab, Section section) {
  const bool goods = section == Section::Goods;
  h += "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  h += title;
  h += " — Selvantteam Магазин</title>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<link rel=\"icon\" type=\"image/png\" href=\"/static/icons/cash.png\">\n"
       "<link rel=\"stylesheet\" href=\"/static/app.css?v=0.8.22\">\n"
       "<script src=\"/static/app.js?v=0.8.22\" defer></script>\n</head>\n<body class=\"app\">\n"
       "<div class=\"menubar\">\n<nav class=\"sections\">\n<a href=\"/journal\" class=\"";
  h += goods ? "" : "on";
  h += "\">Документы</a>\n<a href=\"/goods\" class=\"";
  h += goods ? "on" : "";
  h += "\">Справочники</a>\n<a href=\"/reports\" class=\"\">Отчёты</a>\n"
       "<a href=\"/settings\" class=\"\">Настройки</a>\n</nav>\n<div class=\"who\"><span class=\"login\">";
  escape(h, reinterpret_cast<const unsigned char*>(w.login.c_str()));
  h += "</span> <span class=\"org\">[";
  escape(h, reinterpret_cast<const unsigned char*>(w.org.c_str()));
  h += "]</span></div>\n<div class=\"winbtns\">\n<a href=\"/settings\" title=\"Справка\">?</a>\n"
       "<form method=\"post\" action=\"/logout\"><button class=\"link\" type=\"submit\" title=\"Выйти из "
       "программы\">выйти</button></form>\n</div>\n</div>\n<div class=\"frame\">\n";
  if (goods) side(h, kGoodsSide, std::size(kGoodsSide));
  else side(h, kDocsSide, std::size(kDocsSide));
  h += "<div class=\"main\">\n<div class=\"tabs\">\n<span class=\"tab on\">";
  h += tab;
  h += "<a class=\"x\" href=\"/journal\" title=\"Закрыть\">×</a></span>\n"
       "<span class=\"logo\">Selvantteam Магазин <small>0.8.22</small></span>\n</div>\n<div class=\"page\">\n\n";
}

void foot(std::string& h) { h += "\n</div>\n</div>\n</div>\n</body>\n</html>\n\n"; }

std::string goodsPage(const Who& w) {
  std::string h;
  h.reserve(1 << 18);
  head(h, w, "Товары", "Справочник товаров", Section::Goods);
  h += "<h1>СПРАВОЧНИК: товары</h1>\n<form method=\"get\" action=\"/goods\" class=\"toolbar noprint\">\n"
       "<input type=\"text\" name=\"q\" value=\"\" placeholder=\"Поиск...\" autocomplete=\"off\">\n"
       "<button class=\"btn\" type=\"submit\">Найти</button>\n</form>\n"
       "<form method=\"get\" action=\"/goods\" class=\"toolbar noprint\">\n<input type=\"hidden\" name=\"f\" "
       "value=\"1\">\n<select name=\"cond\">\n<option value=\"\">новые и б/у</option>\n"
       "<option value=\"new\">новый</option>\n<option value=\"used\">б/у</option>\n</select>\n"
       "<label><input type=\"checkbox\" name=\"instock\" value=\"1\"> в наличии</label>\n"
       "<label><input type=\"checkbox\" name=\"del\" value=\"1\"> удалённые</label>\n"
       "<button class=\"btn\" type=\"submit\">Показать</button>\n<a class=\"btn\" href=\"/goods/new\">Новый "
       "товар</a>\n<button type=\"button\" class=\"btn bulkdel\" hidden>Удалить выбранные: <b>0</b></button>\n"
       "</form>\n<div class=\"withtree\">\n\n<div class=\"tree noprint\">\n<div class=\"ttools\"><a href=\"#\" "
       "data-tree=\"collapse\" title=\"Свернуть\">⇤</a> <a href=\"/import#excel\">Импорт из Excel</a></div>\n"
       "<a href=\"/goods\" class=\"root on\">Группы товаров</a>\n";

  // The tree: children under their parents, depth first.
  struct Cat {
    long long id, parent;
    std::string name;
  };
  std::vector<Cat> cats;
  if (sqlite3_stmt* st = reader().stmt(kCats)) {
    sqlite3_bind_int64(st, 1, w.tenant);
    while (sqlite3_step(st) == SQLITE_ROW)
      cats.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), str(st, 2)});
    sqlite3_reset(st);
  }
  std::multimap<long long, const Cat*> kids;
  for (const Cat& c : cats) kids.emplace(c.parent, &c);
  std::vector<std::pair<const Cat*, int>> stack;
  auto push = [&](long long parent, int level) {
    auto [b, e] = kids.equal_range(parent);
    std::vector<const Cat*> v;
    for (auto it = b; it != e; ++it) v.push_back(it->second);
    for (auto it = v.rbegin(); it != v.rend(); ++it) stack.emplace_back(*it, level);
  };
  push(0, 0);
  while (!stack.empty()) {
    auto [c, level] = stack.back();
    stack.pop_back();
    h += "<a href=\"/goods?cat=" + std::to_string(c->id) + "\" class=\"child\" data-l=\"" + std::to_string(level) +
         "\" style=\"--level: " + std::to_string(level + 1) + "\">";
    escape(h, reinterpret_cast<const unsigned char*>(c->name.c_str()));
    h += "</a>\n";
    push(c->id, level + 1);
  }
  h += "</div>\n\n<div class=\"goodsgrid\">\n<table class=\"grid\" data-menu=\"goods\" data-ret=\"/goods\">\n"
       "<thead><tr><th class=\"sort\"><input type=\"checkbox\" class=\"gall\" title=\"Выбрать все\"></th>\n"
       "<th>Код</th><th>Наименование</th><th>Ед.</th><th>Остаток</th><th>Цена</th><th>Закуп</th>"
       "<th>Гарантия</th><th class=\"sort\">Печ.</th><th>Группа %</th>\n</tr></thead>\n<tbody>\n";

  sqlite3_stmt* st = reader().stmt(kGoods);
  if (st) {
    sqlite3_bind_int64(st, 1, w.tenant);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string id = std::to_string(sqlite3_column_int64(st, 0));
      const long long q = sqlite3_column_int64(st, 11);
      const bool service = sqlite3_column_int64(st, 20) != 0;
      h += "<tr data-id=\"" + id + "\" data-href=\"/goods/" + id + "\" data-name=\"";
      escape(h, text(st, 3));
      h += "\" data-qty=\"";
      qty(h, q);
      h += "\" data-price=\"";
      money(h, sqlite3_column_int64(st, 9));
      h += "\"";
      if (service) h += " data-service=\"1\"";
      h += "><td class=\"star\"><input type=\"checkbox\" class=\"gsel\"></td>\n<td>" + id + "</td>\n<td>";
      escape(h, text(st, 3));
      if (str(st, 19) != "new") h += " <span class=\"cond-used\">б/у</span>";
      if (const unsigned char* label = text(st, 4); label && *label) {
        h += " <span class=\"muted\">";
        escape(h, label);
        h += "</span>";
      }
      h += "</td>\n<td>";
      escape(h, text(st, 18));
      h += "</td>\n<td class=\"num\">";
      if (service) h += "—";
      else qty(h, q);
      h += "</td>\n<td class=\"num\">";
      money(h, sqlite3_column_int64(st, 9));
      h += "</td><td class=\"num\">";
      money(h, sqlite3_column_int64(st, 10));
      h += "</td><td>";
      escape(h, text(st, 17));
      h += "</td><td class=\"star\"><input type=\"checkbox\" disabled";
      if (sqlite3_column_int64(st, 15)) h += " checked";
      h += "></td><td>";
      escape(h, text(st, 23));
      h += "</td>\n</tr>\n";
    }
    sqlite3_reset(st);
  }
  h += "</tbody>\n</table>\n</div>\n</div>\n";
  foot(h);
  return h;
}

// The first row's first column (and its second): a figure of the home page.
long long one(const char* sql, long long tenant, const char* text = nullptr, long long* second = nullptr) {
  sqlite3_stmt* st = reader().stmt(sql);
  if (!st) return 0;
  sqlite3_bind_int64(st, 1, tenant);
  if (text) sqlite3_bind_text(st, 2, text, -1, SQLITE_TRANSIENT);
  long long v = 0;
  if (sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int64(st, 0);
    if (second) *second = sqlite3_column_int64(st, 1);
  }
  sqlite3_reset(st);
  return v;
}

std::string homePage(const Who& w) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char iso[16], ru[16];
  std::strftime(iso, sizeof iso, "%Y-%m-%d", &tm);
  std::strftime(ru, sizeof ru, "%d.%m.%Y", &tm);
  long long inStock = 0, sales = 0;
  const long long goods = one(kHomeGoods, w.tenant, nullptr, &inStock);
  const long long docs = one(kHomeDocs, w.tenant, iso, &sales);
  const long long persons = one(kHomePersons, w.tenant);
  const std::string point = std::to_string(w.point);
  const long long cash = one(kHomeCash, w.tenant, point.c_str());

  std::string h;
  h.reserve(8192);
  head(h, w, "Selvant Магазин", "Selvant Магазин", Section::Documents);
  h += "<h1>Сегодня, ";
  h += ru;
  h += "</h1>\n<div class=\"home-cards\">\n<a class=\"home-card\" href=\"/journal?type=sale\"><b>";
  money(h, sales);
  h += " ₽</b><span>продажи за день</span></a>\n<a class=\"home-card\" href=\"/journal\"><b>" +
       std::to_string(docs) + "</b><span>документов проведено</span></a>\n<a class=\"home-card\" "
       "href=\"/stock\"><b>" + std::to_string(inStock) + "</b><span>товаров в наличии (из " +
       std::to_string(goods) + ")</span></a>\n<a class=\"home-card\" href=\"/persons\"><b>" +
       std::to_string(persons) + "</b><span>клиентов и поставщиков</span></a>\n"
       "<a class=\"home-card\" href=\"/cash\"><b>";
  money(h, cash);
  h += " ₽</b><span>наличных в кассе (текущая смена)</span></a>\n</div>\n<h2>Быстрые действия</h2>\n"
       "<p class=\"toolbar\">\n<a class=\"btn\" href=\"/newdoc/sale\">Продажа</a>\n"
       "<a class=\"btn\" href=\"/newdoc/purchase\">Скупка у физлица</a>\n"
       "<a class=\"btn\" href=\"/newdoc/supply\">Поступление</a>\n<a class=\"btn\" href=\"/goods/new\">Новый "
       "товар</a>\n<a class=\"btn\" href=\"/labels\">Ценники</a>\n</p>\n";
  foot(h);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <point.db> <port> <static file>\n", argv[0]);
    return 2;
  }
  dbPath = argv[1];
  std::ifstream in(argv[3], std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  const std::string css = file.str();

  httplib::Server srv;
  // Enough workers for every kept-alive connection of the run.
  srv.new_task_queue = [] { return new httplib::ThreadPool(128); };
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_max_count(1000000);
  auto page = [](std::string (*render)(const Who&)) {
    return [render](const httplib::Request& req, httplib::Response& res) {
      Who w = user(req);
      if (!w.ok) {
        res.status = 403;
        return;
      }
      res.set_content(render(w), "text/html; charset=utf-8");
    };
  };
  srv.Get("/goods", page(goodsPage));
  srv.Get("/home", page(homePage));
  srv.Get("/static", [&css](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_content(css, "text/css; charset=utf-8");
  });
  if (!srv.listen("127.0.0.1", std::atoi(argv[2]))) {
    std::fprintf(stderr, "cannot listen on %s\n", argv[2]);
    return 1;
  }
}
