// The real executable on a data folder, answering on a port of its own, for
// tests that kill it and start it again on the same folder.
#pragma once

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "harness/process.h"
#include "harness/wait.h"

namespace testing_zz {

class ProgramOnFolder {
 public:
  // `token` is the session the plain post and get send.
  explicit ProgramOnFolder(const std::string& dir, std::string token = {})
      : token_(std::move(token)),
        port_(freePort()),
        child_(ZZ_BINARY, {"-nobrowser", "-data", dir, "-addr", "127.0.0.1:" + std::to_string(port_)},
               {"PATH=/nonexistent", "DISPLAY=", "WAYLAND_DISPLAY="}) {}  // no browser may open here
  ProgramOnFolder(const ProgramOnFolder&) = delete;
  ~ProgramOnFolder() {
    if (child_.running()) {
      child_.signal(SIGTERM);
      child_.wait(std::chrono::seconds(30));
    }
  }

  // Its own sign-in page, not the one that answers while the database is
  // upgraded.
  bool started() {
    return waitUntil(
        [&] {
          auto r = client().Get("/login");
          return r && r->status == 200;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
  }
  // The answer to a form; nullopt when the program gave none.
  std::optional<httplib::Response> post(const std::string& path, const std::string& form = "") {
    return postAs(token_, path, form);
  }
  std::optional<httplib::Response> postAs(const std::string& token, const std::string& path,
                                          const std::string& form = "") {
    auto r = client().Post(path, {{"Cookie", "zazaviruvuz=" + token}}, form, "application/x-www-form-urlencoded");
    if (!r) return std::nullopt;
    return *r;
  }
  std::optional<httplib::Response> getAs(const std::string& token, const std::string& path) {
    auto r = client().Get(path, {{"Cookie", "zazaviruvuz=" + token}});
    if (!r) return std::nullopt;
    return *r;
  }
  void kill() {
    child_.signal(SIGKILL);
    child_.wait(std::chrono::seconds(10));
  }
  std::string stderrText() { return child_.stderrText(); }

 private:
  // A posting may wait on the register for its whole exchange.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(scaled(std::chrono::seconds(2)));
    c.set_read_timeout(scaled(std::chrono::seconds(120)));
    return c;
  }

  std::string token_;
  int port_;
  Child child_;
};

}  // namespace testing_zz
