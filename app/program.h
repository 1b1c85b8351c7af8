// The running program: data folder, log, database, templates, routes and the
// listening server. The executable and the tests build it the same way.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/app.h"
#include "core/db.h"
#include "core/http.h"
#include "core/scratch.h"
#include "core/loop.h"
#include "core/upgrade.h"

enum class Mode { Main, Admin };

// Sets the allocator as the program runs it; called once at start, before
// serving (the benchmarks that serve the program in-process call it too).
void keepRequestMemory();

class Program {
 public:
  // The start-up before listening: the data folder with "attachments" (its
  // files its user's alone), the log, the hold on the folder "tmp" (emptied
  // by the main program), the database opened, the templates. The error is
  // the log line to end with.
  static Result<std::unique_ptr<Program>> prepare(const std::string& dataDir, Mode mode);
  // Brings the database up to this version: its upgrades, first-start data
  // and the planner's statistics, one process at a time on one data folder.
  // Until it has succeeded, every request is answered by the page that says
  // so (upgradingPage). The error is the log line to end with.
  Status upgrade();
  // Whether upgrade() has succeeded, and whether it runs now.
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  bool upgrading() const { return started_.load(std::memory_order_acquire) && !ready(); }
  // prepare() and upgrade() at once, as the tests and benchmarks start.
  static Result<std::unique_ptr<Program>> open(const std::string& dataDir, Mode mode);
  ~Program();

  App& app() { return *app_; }
  db::DB& db() { return *db_; }
  Server& server() { return server_; }

  // Which Host names the listener answers: those its address calls for
  // (loopback names only on a loopback address), or, for tests on a
  // loopback port, those of a listener that serves the shop's network.
  enum class Hosts { ByAddress, Network };
  // Binds the address; the router is built once listening succeeded. The
  // address held, a new key for the hand-over to a second start is written
  // (focusKeyPath).
  Status listen(const std::string& addr, Hosts hosts = Hosts::ByAddress);
  // `extra` adds routes after the program's own (tests use it).
  void buildRoutes(const std::function<void(App&, Router&)>& extra = {});
  // Serves on the calling thread until stop().
  Status serve();
  void stop();

 private:
  Program() = default;
  // A Host this listener does not answer (DNS rebinding) is refused with
  // 403; false: answered.
  bool hostAllowed(Req& req, Res& res) const;
  // Whether an admitted request comes with a sign-in: a user's session, or
  // in the administration tool the tool's own.
  bool signedIn(const Req& req) const;
  // The answer while the database is upgraded: nothing reads it meanwhile.
  void answerUpgrading(Req& req, Res& res);
  Mode mode_ = Mode::Main;
  // Held for the life of the program (see core/scratch.h).
  ScratchClaim scratch_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<App> app_;
  Router router_;
  Server server_;
  // Whether the request's Host is one this listener answers.
  bool knownHost(std::string_view host) const;

  bool loopbackOnly_ = true;
  std::string machine_;  // the computer's own name, read when listening
  std::unique_ptr<BackgroundLoop> statistics_;  // the main program's, every few hours
  db::UpgradeProgress upgrade_;
  // Set once upgrade() has succeeded, before which no request reaches the
  // router.
  std::atomic<bool> ready_{false};
  std::atomic<bool> started_{false};
};

// The page every request gets while the database is upgraded: which step
// runs and how far it is; it asks again by itself (503, Retry-After).
void upgradingPage(App& app, const db::UpgradeView& view, Req& req, Res& res);
// How often that page asks again.
constexpr int kUpgradingRefreshSeconds = 2;

// The route table of the main program.
void mainRoutes(App& app, Router& r);
// The file in the data folder that holds the key a second start shows to
// the running program of that mode (core/focus.h); the main program and the
// administration tool share the folder and keep a key each.
std::string focusKeyPath(const std::string& dataDir, Mode mode);
// The base address of the pages for a listening address.
std::string baseAddress(const std::string& addr);
