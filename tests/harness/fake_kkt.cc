/*
 * An in-process HTTP server on loopback that imitates a fiscal register's request API for tests: a
 * POST stores a task under its uuid, and GETs poll that task's status. Each task's answer comes
 * from a per-type queue of Scripts set with on(). When a task finishes as ready, print() records a
 * paper and updates simulated register shifts with counts and kopeck sums. One mutex guards the
 * scripts, tasks, record, shifts and papers; handlers read state under it, then sleep outside it.
 * Tests inspect what was sent and printed, or drive held tasks with resolve() and release().
 */
#include "harness/fake_kkt.h"

#include <cmath>
#include <stdexcept>

#include "harness/wait.h"

namespace testing_zz {

using json = nlohmann::json;

FakeKkt::Script FakeKkt::ready(json fiscalParams) {
  return readyWith({{"fiscalParams", std::move(fiscalParams)}});
}

FakeKkt::Script FakeKkt::readyWith(json result) {
  Script s;
  s.outcome = Script::Outcome::Ready;
  s.result = std::move(result);
  return s;
}

FakeKkt::Script FakeKkt::error(int code, std::string description) {
  Script s;
  s.outcome = Script::Outcome::Error;
  s.errorCode = code;
  s.errorDescription = std::move(description);
  return s;
}

FakeKkt::Script FakeKkt::canceled(int code, std::string description) {
  // Keeps the code and description that error() sets and only changes the outcome.
  Script s = error(code, std::move(description));
  s.outcome = Script::Outcome::Canceled;
  return s;
}

FakeKkt::Script FakeKkt::neverReady() {
  Script s;
  s.outcome = Script::Outcome::NeverReady;
  return s;
}

FakeKkt::Script FakeKkt::httpError(int status, std::string body) {
  Script s;
  s.outcome = Script::Outcome::HttpError;
  s.httpStatus = status;
  s.httpBody = std::move(body);
  return s;
}

FakeKkt::FakeKkt() {
  server_.set_tcp_nodelay(true);
  server_.Post("/api/v2/requests",
               [this](const httplib::Request& req, httplib::Response& res) { handlePost(req, res); });
  // The capture group puts the task uuid in matches[1] for handleGet.
  server_.Get(R"(/api/v2/requests/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res) { handleGet(req, res); });
  // Anything else is recorded too, so a wrong path shows in the test.
  auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      record_.push_back({req.method, req.path, nullptr, ""});
    }
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
  };
  // Registered after the specific routes so that those are tried first.
  server_.Post(".*", unknown);
  server_.Get(".*", unknown);
  // A failed bind gives a non-positive port, which the next line turns into an exception.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake kkt: bind failed");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Polls every millisecond for up to 15 seconds; on timeout the thread is stopped and joined
  // before throwing, so no thread is left running.
  if (!waitUntil([this] { return server_.is_running(); }, std::chrono::seconds(15),
                 std::chrono::milliseconds(1))) {
    server_.stop();
    thread_.join();
    throw std::runtime_error("fake kkt: not listening");
  }
}

FakeKkt::~FakeKkt() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // Wakes any handler sleeping in pause(), so stop() and the join need not wait out a scripted
  // delay.
  stopCv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeKkt::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeKkt::on(const std::string& type, std::vector<Script> scripts) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[type] = std::deque<Script>(scripts.begin(), scripts.end());
}

// Called with mu_ held. The last script of a queue is never popped, so it repeats: on("sell", {A,
// B}) answers A, B, B, B and so on. An unknown type or an empty queue gives ready with an empty
// object.
FakeKkt::Script FakeKkt::nextScript(const std::string& type) {
  auto it = scripts_.find(type);
  if (it == scripts_.end() || it->second.empty()) return readyWith(json::object());
  Script s = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  return s;
}

void FakeKkt::pause(std::chrono::milliseconds d) {
  // A zero or negative delay returns without taking the lock.
  if (d.count() <= 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  // Returns early if the destructor sets stopping_.
  stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeKkt::handlePost(const httplib::Request& req, httplib::Response& res) {
  // Parsing with exceptions off yields a discarded value on bad JSON; it is recorded as null.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) body = nullptr;
  std::string type, uuid;
  json task;
  if (body.is_object()) {
    uuid = body.value("uuid", "");
    // Only the first element of the request array supplies the task and its type.
    if (auto r = body.find("request"); r != body.end() && r->is_array() && !r->empty() &&
                                       (*r)[0].is_object()) {
      task = (*r)[0];
      type = task.value("type", "");
    }
  }
  Script script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before any rejection, so 400 and scripted HTTP errors still appear in requests().
    record_.push_back({"POST", req.path, body, type});
    script = nextScript(type);
  }
  pause(script.delay);
  // Checked before the uuid, so a scripted HTTP error is returned even without a uuid, and no task
  // is stored.
  if (script.outcome == Script::Outcome::HttpError) {
    res.status = script.httpStatus;
    res.set_content(script.httpBody, "text/plain; charset=utf-8");
    return;
  }
  if (uuid.empty()) {
    res.status = 400;
    res.set_content("no uuid", "text/plain");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A repeated uuid replaces the earlier task and resets its poll count.
    Task& t = tasks_[uuid] = Task{script, type, 0, task, false};
    // With no pending polls the task completes, and may print, before the first GET.
    advance(uuid, t, script.pendingPolls == 0);
  }
  res.status = 201;
  res.set_content(json{{"uuid", uuid}}.dump(), "application/json");
}

void FakeKkt::handleGet(const httplib::Request& req, httplib::Response& res) {
  std::string uuid = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
  Script script;
  int poll = 0;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tasks_.find(uuid);
    record_.push_back({"GET", req.path, nullptr, it == tasks_.end() ? "" : it->second.type});
    if (it != tasks_.end()) {
      known = true;
      Task& t = it->second;
      // poll is this GET's zero-based index.
      poll = t.polls++;
      // With junkPolls 2 and pendingPolls 1, GETs 0 and 1 get junk, GET 2 gets wait, and GET 3
      // completes the task.
      if (poll >= t.script.junkPolls && poll - t.script.junkPolls >= t.script.pendingPolls) {
        advance(uuid, t, true);
      }
      // Copied after advance because print() may rewrite the outcome to the expired-shift error.
      script = t.script;
    }
  }
  if (!known) {
    res.status = 404;
    res.set_content("unknown task", "text/plain");
    return;
  }
  pause(script.delay);

  if (poll < script.junkPolls) {
    // Junk answers rotate through HTML, an empty results array and a 404.
    switch (poll % 3) {
      case 0: res.set_content("<html>busy</html>", "text/html"); return;
      case 1: res.set_content(R"({"results": []})", "application/json"); return;
      default: res.status = 404; res.set_content("not yet", "text/plain"); return;
    }
  }
  poll -= script.junkPolls;

  auto key = [&](const char* lower, const char* capital) { return script.capitalKeys ? capital : lower; };
  json one = json::object();
  std::string status;
  // A held task reports wait even after its pending polls have passed.
  if (script.outcome == Script::Outcome::NeverReady || poll < script.pendingPolls || script.hold) {
    status = "wait";
  } else if (script.outcome == Script::Outcome::Ready) {
    status = "ready";
    one[key("result", "Result")] = script.result;
  } else {
    status = script.outcome == Script::Outcome::Canceled ? "canceled" : "error";
  }
  one[key("status", "Status")] = status;
  one[key("errorCode", "ErrorCode")] = status == "ready" || status == "wait" ? 0 : script.errorCode;
  one[key("errorDescription", "ErrorDescription")] =
      status == "ready" || status == "wait" ? "" : script.errorDescription;
  // pollStatus applies only to non-junk answers.
  res.status = script.pollStatus;
  res.set_content(json{{key("results", "Results"), json::array({one})}}.dump(), "application/json");
}

std::vector<FakeKkt::Request> FakeKkt::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return record_;
}

std::vector<json> FakeKkt::tasks() const {
  std::vector<json> out;
  for (const json& b : bodies()) {
    auto r = b.find("request");
    // bodies() turns non-object bodies into empty objects, so those POSTs yield null here.
    out.push_back(r != b.end() && r->is_array() && !r->empty() ? (*r)[0] : json(nullptr));
  }
  return out;
}

std::vector<std::string> FakeKkt::types() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const Request& r : record_) {
    if (r.method == "POST") out.push_back(r.type);
  }
  return out;
}

std::vector<json> FakeKkt::bodies() const {
  std::vector<json> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const Request& r : record_) {
    if (r.method == "POST") out.push_back(r.body.is_object() ? r.body : json::object());
  }
  return out;
}

int FakeKkt::polls() const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  // Counts every recorded GET, including those to unknown paths or unknown tasks.
  for (const Request& r : record_) n += r.method == "GET";
  return n;
}

void FakeKkt::clearRecord() {
  std::lock_guard<std::mutex> lock(mu_);
  record_.clear();
}

void FakeKkt::resolve(const std::string& type, Script s) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [uuid, task] : tasks_) {
    if (task.type != type) continue;
    // A task done already stays as it was printed; only its answer changes.
    task = Task{s, type, 0, task.body, task.done};
    advance(uuid, task, s.pendingPolls == 0);
  }
}

void FakeKkt::release() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [uuid, task] : tasks_) {
    if (!task.script.hold) continue;
    task.script.hold = false;
    // Completes at once only if enough polls have already passed; otherwise a later GET reaching
    // the threshold completes it.
    advance(uuid, task, task.polls >= task.script.junkPolls + task.script.pendingPolls);
  }
}

void FakeKkt::expireShift() {
  std::lock_guard<std::mutex> lock(mu_);
  // Has an effect only while the current shift is open; the next shift paper then fails.
  if (!shifts_.empty() && shifts_.back().open) expired_ = true;
}

namespace {

bool isPaperOfShift(const std::string& type) {
  return type == "sell" || type == "sellReturn" || type == "cashIn" || type == "cashOut";
}

int64_t kopecksOf(const json& task, const char* key) {
  auto it = task.is_object() ? task.find(key) : task.end();
  if (!task.is_object() || it == task.end() || !it->is_number()) return 0;
  // Missing or non-numeric amounts count as 0; 10.5 becomes 1050 kopecks.
  return std::llround(it->get<double>() * 100);
}

}  // namespace

void FakeKkt::advance(const std::string& uuid, Task& t, bool due) {
  // Needs mu_ held. A task completes at most once because done stays true afterwards.
  if (t.done || t.script.hold || !due) return;
  if (t.script.outcome == Script::Outcome::NeverReady || t.script.outcome == Script::Outcome::HttpError) return;
  t.done = true;
  // Error and canceled outcomes are marked done without a paper.
  if (t.script.outcome == Script::Outcome::Ready) print(uuid, t);
}

void FakeKkt::openNext() {
  RegisterShift s;
  // Shifts are numbered from 1 in the order they open.
  s.number = static_cast<int>(shifts_.size()) + 1;
  shifts_.push_back(s);
}

void FakeKkt::print(const std::string& uuid, Task& t) {
  const bool open = !shifts_.empty() && shifts_.back().open;
  Paper paper{t.type, 0, 0, uuid};
  if (isPaperOfShift(t.type)) {
    // The task ends as an error with no paper and no tally, and the next GET reports it.
    if (expired_ && open) {
      t.script.outcome = Script::Outcome::Error;
      t.script.errorCode = kExpiredCode;
      t.script.errorDescription = kExpiredText;
      return;
    }
    // A shift paper with no open shift opens a new one.
    if (!open) openNext();
    RegisterShift& s = shifts_.back();
    const bool cash = t.type == "cashIn" || t.type == "cashOut";
    paper.sum = kopecksOf(t.body, cash ? "cashSum" : "total");
    Tally& tally = t.type == "sell" ? s.sell : t.type == "sellReturn" ? s.sellReturn
                 : t.type == "cashIn" ? s.cashIn : s.cashOut;
    ++tally.count;
    tally.sum += paper.sum;
  } else if (t.type == "closeShift") {
    // A Z report with no shift open sums an empty one.
    if (!open) openNext();
    // Closing a shift also clears the expired flag, so the next shift paper opens a fresh shift.
    shifts_.back().open = false;
    expired_ = false;
  } else if (t.type == "openShift") {
    // With a shift already open, the paper is printed but no new shift opens.
    if (!open) openNext();
  } else if (t.type != "reportX") {
    return;  // no paper
  }
  // Shift 0 appears only when no shift has ever existed, for example an X report printed first.
  paper.shift = shifts_.empty() ? 0 : shifts_.back().number;
  papers_.push_back(std::move(paper));
}

std::vector<FakeKkt::Paper> FakeKkt::papers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return papers_;
}

int FakeKkt::printed(const std::string& type) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const Paper& p : papers_) n += p.type == type;
  return n;
}

bool FakeKkt::printedUUID(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Paper& p : papers_) {
    if (p.uuid == uuid) return true;
  }
  return false;
}

std::vector<FakeKkt::RegisterShift> FakeKkt::shifts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shifts_;
}

std::vector<FakeKkt::RegisterShift> FakeKkt::zReports() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RegisterShift> out;
  for (const RegisterShift& s : shifts_) {
    // Closed shifts, in the order they were opened.
    if (!s.open) out.push_back(s);
  }
  return out;
}

void FakeKkt::forget() {
  std::lock_guard<std::mutex> lock(mu_);
  // Later polls for these uuids get 404; papers and shifts are kept.
  tasks_.clear();
}

}  // namespace testing_zz
