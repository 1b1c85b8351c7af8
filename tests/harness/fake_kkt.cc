#include "harness/fake_kkt.h"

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
  server_.Post(".*", unknown);
  server_.Get(".*", unknown);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake kkt: bind failed");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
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
  stopCv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeKkt::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeKkt::on(const std::string& type, std::vector<Script> scripts) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[type] = std::deque<Script>(scripts.begin(), scripts.end());
}

FakeKkt::Script FakeKkt::nextScript(const std::string& type) {
  auto it = scripts_.find(type);
  if (it == scripts_.end() || it->second.empty()) return readyWith(json::object());
  Script s = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  return s;
}

void FakeKkt::pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeKkt::handlePost(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) body = nullptr;
  std::string type, uuid;
  if (body.is_object()) {
    uuid = body.value("uuid", "");
    if (auto r = body.find("request"); r != body.end() && r->is_array() && !r->empty() &&
                                       (*r)[0].is_object()) {
      type = (*r)[0].value("type", "");
    }
  }
  Script script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    record_.push_back({"POST", req.path, body, type});
    script = nextScript(type);
  }
  pause(script.delay);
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
    tasks_[uuid] = Task{script, type, 0};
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
      script = it->second.script;
      poll = it->second.polls++;
    }
  }
  if (!known) {
    res.status = 404;
    res.set_content("unknown task", "text/plain");
    return;
  }
  pause(script.delay);

  if (poll < script.junkPolls) {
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
  if (script.outcome == Script::Outcome::NeverReady || poll < script.pendingPolls) {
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
    if (task.type == type) task = Task{s, type, 0};
  }
}

void FakeKkt::forget() {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.clear();
}

}  // namespace testing_zz
