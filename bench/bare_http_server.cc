// The yardstick of bench/http.sh: a bare cpp-httplib server over SQLite,
// written as anyone would write one. A page is one SELECT of goods rendered
// into about 10 KB of HTML; a static file is answered from memory; every
// worker thread keeps its own read-only connection and prepared statement;
// connections are kept alive.
//
//   bare_http_server <point.db> <port> <static file>
#include <httplib.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string dbPath;

std::string htmlEscape(const unsigned char* s) {
  std::string out;
  for (; s && *s; ++s) {
    switch (*s) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      default: out += static_cast<char>(*s);
    }
  }
  return out;
}

// One connection and one statement per worker thread.
struct Reader {
  sqlite3* db = nullptr;
  sqlite3_stmt* list = nullptr;
  Reader() {
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      return;
    sqlite3_prepare_v2(db,
                       "SELECT id, name, barcode, price, qty, article, purchase FROM goods WHERE tenant_id = 1 AND deleted = 0 "
                       "ORDER BY name LIMIT 60",
                       -1, &list, nullptr);
  }
  ~Reader() {
    sqlite3_finalize(list);
    sqlite3_close(db);
  }
};

std::string page() {
  thread_local Reader r;
  std::string html;
  html.reserve(16384);
  html +=
      "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Товары</title>"
      "<link rel=\"stylesheet\" href=\"/static/app.css\"></head><body>\n<h1>Товары</h1>\n"
      "<table class=\"list\">\n<tr><th>Код</th><th>Наименование</th><th>Штрихкод</th><th>Цена</th>"
      "<th>Остаток</th><th>Артикул</th><th>Закупка</th></tr>\n";
  if (!r.list) return html + "</table></body></html>\n";
  sqlite3_reset(r.list);
  while (sqlite3_step(r.list) == SQLITE_ROW) {
    char money[64], purchase[64];
    long long price = sqlite3_column_int64(r.list, 3);
    long long cost = sqlite3_column_int64(r.list, 6);
    std::snprintf(money, sizeof money, "%lld,%02lld", price / 100, price % 100);
    std::snprintf(purchase, sizeof purchase, "%lld,%02lld", cost / 100, cost % 100);
    html += "<tr data-id=\"" + std::to_string(sqlite3_column_int64(r.list, 0)) + "\"><td>" +
            std::to_string(sqlite3_column_int64(r.list, 0)) + "</td><td>" +
            htmlEscape(sqlite3_column_text(r.list, 1)) + "</td><td>" + htmlEscape(sqlite3_column_text(r.list, 2)) +
            "</td><td class=\"num\">" + money + "</td><td class=\"num\">" +
            std::to_string(sqlite3_column_int64(r.list, 4) / 1000) + "</td><td>" +
            htmlEscape(sqlite3_column_text(r.list, 5)) + "</td><td class=\"num\">" + purchase + "</td></tr>\n";
  }
  html += "</table>\n</body></html>\n";
  return html;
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
  srv.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page(), "text/html; charset=utf-8");
  });
  srv.Get("/static", [&css](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_content(css, "text/css; charset=utf-8");
  });
  if (!srv.listen("127.0.0.1", std::atoi(argv[2]))) {
    std::fprintf(stderr, "cannot listen on %s\n", argv[2]);
    return 1;
  }
}
