// The application context shared by every request.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/http.h"
#include "core/tpl/template.h"
#include "core/user.h"

using json = nlohmann::json;

class App {
 public:
  using FocusFn = std::function<void(const std::string& page)>;

  App(db::DB& database, std::string dataDir) : db(database), data(std::move(dataDir)) {}

  db::DB& db;
  std::unique_ptr<tpl::Set> tpl;
  std::string data;
  int64_t point = 1;

  // Brings the window to the front and opens a page; empty without a window.
  // Written once by the main thread, read by request threads.
  void setFocus(FocusFn f) { focus_.store(std::make_shared<FocusFn>(std::move(f))); }
  std::shared_ptr<FocusFn> focus() const { return focus_.load(); }

  // The rights gate: false (with the 403 page written) when the user lacks the right.
  bool need(Res& res, Req& req, std::string_view key);
  // Renders a page template with the frame data added.
  void render(Res& res, Req& req, std::string_view name, json data = json::object());
  // The one way an error reaches a page: answers a failed operation by its
  // error's kind. Forbidden gives the 403 page; NotFound, Invalid and
  // Conflict the 400 page "Ошибка" with the error's own text; Internal the
  // 400 page with "op: cause", the cause logged.
  void fail(Res& res, Req& req, std::string_view op, const Error& e);
  // The 403 page "Нет прав".
  void forbidden(Res& res, Req& req);

  // Settings: an empty or missing value gives the default.
  std::string setting(int64_t tenantID, std::string_view key, std::string_view def = {});
  void setSetting(int64_t tenantID, std::string_view key, std::string_view value);
  // Per-user switches.
  std::string pref(const User* u, std::string_view name);
  void setPref(const User& u, std::string_view name, std::string_view value);
  json prefs(const User* u);

 private:
  // The 400 page "Ошибка" with its message.
  void failPage(Res& res, Req& req, std::string_view message);

  std::atomic<std::shared_ptr<FocusFn>> focus_;
};

// A page handler as the router takes it: `r.handle("GET /goods", page(app, goodsList))`.
using PageFn = void (*)(App&, Req&, Res&);
inline Handler page(App& app, PageFn fn) {
  return [&app, fn](Req& req, Res& res) { fn(app, req, res); };
}

// For a page that says "op: cause" whatever the cause's kind (the user's own
// mistakes included): fail() shows NotFound, Invalid and Conflict by their
// own text, so the operation goes into it; Internal gets it from fail().
//   app.fail(res, req, kOpLine, inOp(kOpLine, qty.err()));
Error inOp(std::string_view op, const Error& e);

// One row of a route table: the pattern, the handler and the facts the router
// enforces before the handler runs. `right` is {} for any signed-in user; a
// handler whose right depends on what it is asked (a document's type, one
// action of several) checks that right itself.
struct PageRoute {
  const char* pattern;
  PageFn handler;
  Section section;
  const char* right;
  Router::Kind kind;
  Router::Access access = Router::Access::SignedIn;
  Router::BodyErrors body = Router::BodyErrors::Frame;
};
void addPages(App& app, Router& r, std::initializer_list<PageRoute> rows);
