// The running program: data folder, log, database, templates, routes and the
// listening server. The executable and the tests build it the same way.
#pragma once

#include <memory>
#include <string>

#include "core/app.h"
#include "core/db.h"
#include "core/http.h"
#include "core/loop.h"

enum class Mode { Main, Admin };

// Sets the allocator as the program runs it; called once at start, before
// serving (the benchmarks that serve the program in-process call it too).
void keepRequestMemory();

class Program {
 public:
  // The start-up before listening: the data folder with "attachments", the
  // log, the database with its upgrades, first-start data and the planner's
  // statistics, the templates. The error is the log line to end with.
  static Result<std::unique_ptr<Program>> open(const std::string& dataDir, Mode mode);
  ~Program();

  App& app() { return *app_; }
  db::DB& db() { return *db_; }
  Server& server() { return server_; }

  // Binds the address; the router is built once listening succeeded.
  Status listen(const std::string& addr);
  // `extra` adds routes after the program's own (tests use it).
  void buildRoutes(const std::function<void(App&, Router&)>& extra = {});
  // Serves on the calling thread until stop().
  Status serve();
  void stop();

 private:
  Program() = default;
  Mode mode_ = Mode::Main;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<App> app_;
  Router router_;
  Server server_;
  bool loopbackOnly_ = true;
  std::unique_ptr<BackgroundLoop> statistics_;  // the main program's, every few hours
};

// The route table of the main program.
void mainRoutes(App& app, Router& r);
// The base address of the pages for a listening address.
std::string baseAddress(const std::string& addr);
