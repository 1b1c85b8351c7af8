#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/log.h"
#include "core/password.h"
#include "core/session_token.h"
#include "harness/wait.h"

namespace testing_zz {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zz-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// Seeding hashes a password with bcrypt; do it once per test program and
// copy the seeded database into every new data folder.
std::string seededDatabase() {
  static std::once_flag once;
  static std::string path;
  static TempDir* dir = nullptr;
  std::call_once(once, [] {
    dir = new TempDir;  // lives for the whole test program
    auto db = db::DB::open(dir->path() + "/point.db");
    if (!db) throw std::runtime_error(db.error());
    if (Status st = (*db)->migrate(); !st) throw std::runtime_error(st.error());
    if (Status st = (*db)->seed(); !st) throw std::runtime_error(st.error());
    // The statistics the start would take, once, rather than in every test.
    if (auto r = (*db)->optimize(); !r) throw std::runtime_error(r.error());
    (void)(*db)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    (*db)->close();
    path = dir->path() + "/point.db";
  });
  return path;
}

}  // namespace

TestServer::TestServer(Mode mode, const std::function<void(App&, Router&)>& extraRoutes) {
  fs::copy_file(seededDatabase(), dir_.path() + "/point.db");
  auto p = Program::open(dir_.path(), mode);
  if (!p) throw std::runtime_error(p.error());
  program_ = std::move(*p);
  if (Status st = program_->listen("127.0.0.1:0"); !st) throw std::runtime_error(st.error());
  port_ = program_->server().port();
  program_->buildRoutes(extraRoutes);
  thread_ = std::thread([this] { (void)program_->serve(); });
  // Wait until the server answers.
  bool answers = waitUntil(
      [this] {
        httplib::Client c("127.0.0.1", port_);
        return static_cast<bool>(c.Get("/focus"));
      },
      std::chrono::seconds(15), std::chrono::milliseconds(5));
  if (!answers) throw std::runtime_error("the test server does not answer");
}

TestServer::~TestServer() {
  program_->stop();
  if (thread_.joinable()) thread_.join();
  program_.reset();
  logClose();
}

int64_t TestServer::exec(const std::string& sql, db::Args args) {
  auto r = db().exec(sql, std::move(args));
  EXPECT_TRUE(r) << sql << ": " << r.error();
  return r ? r->lastInsertId : 0;
}

int64_t TestServer::scalar(const std::string& sql, db::Args args) {
  auto r = db().scalar(sql, std::move(args));
  EXPECT_TRUE(r) << sql << ": " << r.error();
  return r ? *r : -1;
}

std::string TestServer::text(const std::string& sql, db::Args args) {
  auto r = db().queryRow(sql, std::move(args));
  EXPECT_TRUE(r && *r) << sql;
  return r && *r ? (*r)->s(0) : std::string();
}

int64_t TestServer::addUser(const std::string& login, const std::string& perms,
                            const std::string& password) {
  auto role = db().exec("INSERT INTO roles(tenant_id, name, perms, max_discount) VALUES (1, ?, ?, 0)",
                        {"role " + login, perms});
  if (!role) throw std::runtime_error(role.error());
  std::string hash;
  if (!password.empty()) {
    auto h = hashPassword(password);
    if (!h) throw std::runtime_error(h.error());
    hash = *h;
  }
  auto user = db().exec(
      "INSERT INTO users(tenant_id, point_id, login, name, pass_hash, role_id) VALUES (1, 1, ?, ?, ?, ?)",
      {login, login, hash, role->lastInsertId});
  if (!user) throw std::runtime_error(user.error());
  return user->lastInsertId;
}

std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Client::Client(TestServer& server) : server_(server), cli_("127.0.0.1", server.port()) {
  cli_.set_tcp_nodelay(true);
  // Large uploads meet a slow (sanitized, loaded) server: neither way may
  // give up at the library's five seconds.
  cli_.set_read_timeout(scaled(std::chrono::seconds(120)));
  cli_.set_write_timeout(scaled(std::chrono::seconds(120)));
  cli_.set_keep_alive(false);
}

Client::Client(TestServer& server, const std::string& from) : Client(server) { cli_.set_interface(from); }

httplib::Headers Client::withCookies(const httplib::Headers& headers) const {
  httplib::Headers h = headers;
  if (!cookies_.empty()) {
    std::string c;
    for (const auto& [k, v] : cookies_) {
      if (!c.empty()) c += "; ";
      c += k + "=" + v;
    }
    h.emplace("Cookie", c);
  }
  return h;
}

Reply Client::take(const httplib::Result& res) {
  Reply r;
  if (!res) {
    r.status = -1;
    return r;
  }
  r.status = res->status;
  r.body = res->body;
  r.headers = res->headers;
  auto [b, e] = res->headers.equal_range("Set-Cookie");
  for (auto it = b; it != e; ++it) {
    std::string sc = it->second;
    std::string pair = sc.substr(0, sc.find(';'));
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
    bool expire = value.empty() || sc.find("Max-Age=0") != std::string::npos;
    std::erase_if(cookies_, [&](const auto& kv) { return kv.first == name; });
    if (!expire) cookies_.emplace_back(name, value);
  }
  return r;
}

Reply Client::get(const std::string& path, const httplib::Headers& headers) {
  return take(cli_.Get(path, withCookies(headers)));
}

Reply Client::post(const std::string& path, const Fields& fields, const httplib::Headers& headers) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += queryEscape(k) + "=" + queryEscape(v);
  }
  return take(cli_.Post(path, withCookies(headers), body, "application/x-www-form-urlencoded"));
}

Reply Client::postMultipart(const std::string& path, const httplib::MultipartFormDataItems& items,
                            const httplib::Headers& headers) {
  return take(cli_.Post(path, withCookies(headers), items));
}

Reply Client::follow(Reply r) {
  for (int i = 0; i < 10 && (r.status == 301 || r.status == 302 || r.status == 303); ++i) {
    std::string loc = r.location();
    if (loc.rfind("http://", 0) == 0) loc = loc.substr(loc.find('/', 7));
    r = get(loc);
  }
  return r;
}

void Client::signInAs(int64_t userID) {
  std::string token = "t" + std::to_string(userID) + "x" + std::to_string(std::rand());
  auto r = server_.db().exec("INSERT INTO sessions(token, user_id) VALUES (?, ?)", {sessionDigest(token), userID});
  if (!r) throw std::runtime_error(r.error());
  setCookie("zazaviruvuz", token);
}

std::string Client::cookie(const std::string& name) const {
  for (const auto& [k, v] : cookies_) {
    if (k == name) return v;
  }
  return "";
}

void Client::setCookie(const std::string& name, const std::string& value) {
  std::erase_if(cookies_, [&](const auto& kv) { return kv.first == name; });
  cookies_.emplace_back(name, value);
}

std::string sourceFile(const std::string& rel) {
  std::ifstream in(std::string(ZZ_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_zz
