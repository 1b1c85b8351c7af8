// The application context shared by every request.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/http.h"
#include "core/tpl/template.h"
#include "core/user.h"

using json = nlohmann::json;

// The user's display switches by name ("col_print": true, …).
using Switches = tpl::FlatMap<bool>;

// The frame around every page (layout.html). A handler sets what its page
// shows of it; render fills the rest. The page's own record is looked up
// first, so a page field of the same name (Title, Section, Pref) wins; a page
// never declares User or Path, which are the frame's.
struct Frame {
  std::optional<std::string> Title = {};
  std::optional<std::string> Tab = {};      // the tab's caption; the title when not set
  std::optional<bool> Wide = {};
  std::optional<std::string> Msg = {};
  std::optional<std::string> Section = {};  // the menu section; from the path when not set
  // Filled by render.
  const ::User* User = nullptr;
  std::string_view Path = {};
  std::optional<Switches> Pref = {};  // the user's switches (App::switches), with a user
};
TPL_FIELDS(Frame, Title, Tab, Wide, Msg, Section, User, Path, Pref)

// The error page's text (error.html); its title is the frame's.
struct ErrorPage {
  std::string_view Message;
};
TPL_FIELDS(ErrorPage, Message)

class App {
 public:
  using FocusFn = std::function<void(const std::string& page)>;

  App(db::DB& database, std::string dataDir) : db(database), data(std::move(dataDir)) {}

  db::DB& db;
  std::unique_ptr<tpl::Set> tpl;
  std::string data;
  int64_t point = 1;
  // The settlement kinds a document may carry, as stored. The documents own
  // the vocabulary and fill this at start-up, before any request.
  std::vector<std::string> settlementKinds;

  // Brings the window to the front and opens a page; empty without a window.
  // Written once by the main thread, read by request threads.
  void setFocus(FocusFn f) { focus_.store(std::make_shared<FocusFn>(std::move(f))); }
  std::shared_ptr<FocusFn> focus() const { return focus_.load(); }
  // The key a request must show to drive the window (core/focus.h); empty:
  // none is taken. Set by the start-up once it holds its address, before
  // serving.
  std::string focusKey;

  // The rights gate: false (with the 403 page written) when the user lacks the right.
  bool need(Res& res, Req& req, std::string_view key);
  // Renders a page template over the page's typed record, the frame's data
  // falling through beneath it; nothing is copied.
  //   app.render(res, req, "home.html", page, {.Title = "…"});
  template <tpl::Record Page>
  void render(Res& res, Req& req, std::string_view name, const Page& page, Frame frame = {}) {
    fillFrame(req, frame, tpl::fieldsOf<Page>());
    tpl::Layers<Page, Frame> data(page, frame);
    write(res, name, data.val());
  }
  // Renders like the typed render above, but sends the page as it renders
  // (a chunked answer, in parts of `streamPart`): for pages of many rows,
  // which then never stand whole in memory. The rendering runs after the
  // handler has returned, so the page and the frame move into the answer
  // and the frame's user and path are copied; whatever the page borrows
  // must outlive the request (static tables, its own members). Its rows
  // are best a list read as it renders (RowSource, core/row_source.h). A
  // page that stops after its answer has begun ends where its last row
  // began, with the words "streamCut" of layout.html and the cause, which
  // the log names too.
  //   app.stream(res, req, "pricelist.html", std::move(page), {.Title = "…"});
  template <tpl::Record Page>
  void stream(Res& res, Req& req, std::string_view name, Page page, Frame frame = {}) {
    fillFrame(req, frame, tpl::fieldsOf<Page>());
    auto held = std::make_shared<Streamed<Page>>(std::move(page), std::move(frame));
    held->own(req);
    send(res, name, std::move(held));
  }
  // The bytes a streamed page sends at a time (tests make it small).
  size_t streamPart = 64u << 10;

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
  Switches switches(const User* u);

 private:
  // The 400 page "Ошибка" with its message.
  void failPage(Res& res, Req& req, std::string_view message);
  // The frame's part that render fills, where the page's record leaves it.
  void fillFrame(const Req& req, Frame& frame, const tpl::Fields& page);
  // Renders the template over the data straight into the answer's body.
  void write(Res& res, std::string_view name, const tpl::Val& data);

  // A streamed page's data, held by the answer until it is sent.
  struct StreamedData {
    virtual ~StreamedData() = default;
    virtual tpl::Val val() const = 0;
    // Points the frame at copies of the request's user and path.
    void own(const Req& req);

    Frame frame;
    std::optional<::User> user;
    std::string path;
  };
  template <tpl::Record Page>
  struct Streamed final : StreamedData {
    Streamed(Page p, Frame f) : page(std::move(p)) { frame = std::move(f); }
    tpl::Val val() const override { return layers.val(); }

    Page page;
    tpl::Layers<Page, Frame> layers{page, frame};
  };
  // Answers with the rendering of the held data, sent in parts as it goes.
  void send(Res& res, std::string_view name, std::shared_ptr<const StreamedData> data);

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

// A gate of a page's own, run before the request's body is read: false when
// it answered the request (as the page's handler answers the same refusal).
using PageGate = bool (*)(App&, Req&, Res&);

// One row of a route table: the pattern, the handler and the facts the router
// enforces before the handler runs. `right` is {} for any signed-in user; a
// handler whose right depends on what it is asked (a document's type, one
// action of several) checks that right itself, and a route that takes files
// gives that check as its `admit` too, so a refused upload is never read.
struct PageRoute {
  const char* pattern;
  PageFn handler;
  Section section;
  const char* right;
  Router::Kind kind;
  Router::Access access = Router::Access::SignedIn;
  Router::BodyErrors body = Router::BodyErrors::Frame;
  PageGate admit = nullptr;
};
void addPages(App& app, Router& r, std::initializer_list<PageRoute> rows);
