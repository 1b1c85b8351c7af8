// A fake АТОЛ fiscal driver for tests: the driver's JSON task protocol on
// 127.0.0.1 (port 0), scripted per task type, recording every request.
//
//   FakeKkt kkt;                                  // listening at once
//   kkt.on("sell", FakeKkt::error(231, "Смена превысила 24 часа"),
//                  FakeKkt::ready({{"fiscalReceiptNumber", 7}}));
//   … point the shop's "kkt_url" at kkt.url() and post a sale …
//   EXPECT_EQ(kkt.types(), (std::vector<std::string>{"sell", "closeShift", "openShift", "sell"}));
//   EXPECT_EQ(kkt.tasks()[0]["total"], 149.98);
//
// The protocol: POST /api/v2/requests with {"uuid", "request": [task]}
// answers 201 (or the script's HTTP error); GET /api/v2/requests/{uuid}
// answers {"results": [{"status", "errorCode", "errorDescription",
// "result"}]}, first "wait" for the script's pending polls, then the
// outcome. A type without a script is ready with an empty result; any
// other path answers 404 and is recorded as well, and so does a poll of a
// task the driver does not know.
//
// Beside the script the fake keeps the register's own shift, as a register
// does: a task is done when its outcome is decided (at once, or at the poll
// that first answers it, or when it is resolved or released), and only then
// does it print. The first paper opens a shift; a Z report ("closeShift")
// closes it and sums it; receipts, returns, deposits and withdrawals are
// counted by kind and amount. A shift past 24 hours (expireShift) refuses
// every paper with the driver's "24" error until a Z report closes it.
// A task scripted held() answers "wait" to every poll until release().
//
//   kkt.on("sell", FakeKkt::ready().held());      // paper out
//   … post, time out, repeat …
//   kkt.release();
//   EXPECT_EQ(kkt.zReports().back().sell, (FakeKkt::Tally{1, 20400}));
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_zz {

class FakeKkt {
 public:
  // How the driver answers one task.
  struct Script {
    enum class Outcome { Ready, Error, Canceled, NeverReady, HttpError };
    Outcome outcome = Outcome::Ready;
    nlohmann::json result = nlohmann::json::object();  // Ready: the task's result
    int errorCode = 0;                                  // Error, Canceled
    std::string errorDescription;
    int httpStatus = 500;  // HttpError: the POST's status and body
    std::string httpBody = "Internal Server Error";
    int pendingPolls = 0;  // polls answered "wait" before the outcome
    int junkPolls = 0;     // polls answered with junk first (not JSON, no results, 404)
    std::chrono::milliseconds delay{0};  // before every answer of this task
    bool capitalKeys = false;            // "Results", "Status", … in the poll answers
    int pollStatus = 200;                // the HTTP status of the JSON poll answers
    bool hold = false;                   // every poll answers "wait" until release()

    Script& pending(int polls) { pendingPolls = polls; return *this; }
    Script& junk(int polls) { junkPolls = polls; return *this; }
    Script& slow(std::chrono::milliseconds d) { delay = d; return *this; }
    Script& capitals() { capitalKeys = true; return *this; }
    Script& pollsAnswered(int status) { pollStatus = status; return *this; }
    Script& held() { hold = true; return *this; }
  };

  // The driver's words for a paper refused in a shift past 24 hours.
  static constexpr int kExpiredCode = 136;
  static constexpr const char* kExpiredText = "Смена превысила 24 часа";

  // Papers of one kind in a shift: how many, and their sum in kopecks.
  struct Tally {
    int count = 0;
    int64_t sum = 0;
    bool operator==(const Tally&) const = default;
  };
  // One shift of the register: open, or closed and summed by its Z report.
  struct RegisterShift {
    int number = 0;  // 1, 2, … in the order the register opened them
    bool open = true;
    Tally sell, sellReturn, cashIn, cashOut;
    // What the shift took in, less what it paid out (receipts and cash).
    int64_t net() const { return sell.sum - sellReturn.sum + cashIn.sum - cashOut.sum; }
    bool operator==(const RegisterShift&) const = default;
  };
  // One paper the register printed (a Z report among them).
  struct Paper {
    std::string type;
    int64_t sum = 0;  // kopecks: a receipt's "total", a cash task's "cashSum"; 0 for the rest
    int shift = 0;    // the number of the register's shift it is in
    std::string uuid;
  };

  // Ready with {"fiscalParams": params}.
  static Script ready(nlohmann::json fiscalParams = nlohmann::json::object());
  // Ready with the result object as given ({"deviceStatus": …}).
  static Script readyWith(nlohmann::json result);
  static Script error(int code, std::string description);
  static Script canceled(int code, std::string description);
  // Every poll answers "wait".
  static Script neverReady();
  // The POST itself fails with this status and body.
  static Script httpError(int status = 500, std::string body = "Internal Server Error");

  FakeKkt();
  ~FakeKkt();
  FakeKkt(const FakeKkt&) = delete;
  FakeKkt& operator=(const FakeKkt&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the value for the setting "kkt_url".
  std::string url() const;

  // The answers to the next tasks of a type, in order; the last one repeats.
  // Replaces what was scripted for the type before.
  void on(const std::string& type, std::vector<Script> scripts);
  template <class... More>
  void on(const std::string& type, Script first, More... more) {
    on(type, std::vector<Script>{std::move(first), std::move(more)...});
  }

  // One received request.
  struct Request {
    std::string method;  // "POST" or "GET"
    std::string path;
    nlohmann::json body;  // the POST body (null for polls and bodies that are not JSON)
    std::string type;     // the task's type (polls: the polled task's)
  };
  // Every request so far, in arrival order.
  std::vector<Request> requests() const;
  // The tasks posted so far (request[0] of each POST body), in order.
  std::vector<nlohmann::json> tasks() const;
  // Their types.
  std::vector<std::string> types() const;
  // The whole POST bodies ({"uuid", "request"}).
  std::vector<nlohmann::json> bodies() const;
  // How many polls arrived.
  int polls() const;
  // Forgets the recorded requests (scripts stay).
  void clearRecord();
  // The tasks of a type taken so far answer their next polls with `s`: the
  // driver got on with them after their first answers.
  void resolve(const std::string& type, Script s);
  // Forgets every task taken so far, as a driver started anew: their polls
  // answer 404.
  void forget();

  // Lets the held tasks go on: each is done as its script says.
  void release();
  // The register's open shift is past 24 hours.
  void expireShift();
  // Every paper printed so far, in order.
  std::vector<Paper> papers() const;
  // How many papers of a type were printed.
  int printed(const std::string& type) const;
  // Whether the task sent under `uuid` printed (the cashier reads the tape).
  bool printedUUID(const std::string& uuid) const;
  // The register's shifts so far, oldest first; the last may be open.
  std::vector<RegisterShift> shifts() const;
  // The Z reports printed: the shifts they closed, in order.
  std::vector<RegisterShift> zReports() const;

 private:
  struct Task {
    Script script;
    std::string type;
    int polls = 0;
    nlohmann::json body;  // the task as posted
    bool done = false;    // its outcome is decided (and printed, when ready)
  };
  // Does the task now when its outcome is decided: the register prints it,
  // or refuses it for its expired shift. Needs mu_.
  void advance(const std::string& uuid, Task& t, bool polled);
  void print(const std::string& uuid, Task& t);  // needs mu_
  void openNext();                                // needs mu_
  void handlePost(const httplib::Request& req, httplib::Response& res);
  void handleGet(const httplib::Request& req, httplib::Response& res);
  // Sleeps unless the fake is being stopped.
  void pause(std::chrono::milliseconds d);
  Script nextScript(const std::string& type);  // needs mu_

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;                    // wakes pause() on stop
  bool stopping_ = false;                             // guarded by mu_
  std::map<std::string, std::deque<Script>> scripts_;  // guarded by mu_
  std::map<std::string, Task> tasks_;                  // by uuid; guarded by mu_
  std::vector<Request> record_;                        // guarded by mu_
  std::vector<RegisterShift> shifts_;                  // guarded by mu_
  bool expired_ = false;                               // guarded by mu_
  std::vector<Paper> papers_;                          // guarded by mu_
};

}  // namespace testing_zz
