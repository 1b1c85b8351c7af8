// The test harness: the real program in-process on a loopback port with a
// fresh data folder, and a client that keeps cookies.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/program.h"
#include "harness/wait.h"

namespace testing_zz {

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class TestServer {
 public:
  explicit TestServer(Mode mode = Mode::Main,
                      const std::function<void(App&, Router&)>& extraRoutes = {});
  ~TestServer();

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  App& app() { return program_->app(); }
  db::DB& db() { return program_->db(); }
  const std::string& dataDir() const { return dir_.path(); }
  Server& httpServer() { return program_->server(); }

  // A fixture's statements on the program's database; each expects to
  // succeed and fails the test otherwise.
  int64_t exec(const std::string& sql, db::Args args = {});     // the last insert id
  int64_t scalar(const std::string& sql, db::Args args = {});   // -1 when it fails
  std::string text(const std::string& sql, db::Args args = {});  // "" without a row

  // A user of tenant 1 with a role holding exactly these rights
  // (comma-joined); returns the user id.
  int64_t addUser(const std::string& login, const std::string& perms,
                  const std::string& password = "");

 private:
  TempDir dir_;
  std::unique_ptr<Program> program_;
  std::thread thread_;
  int port_ = 0;
};

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const;
  // As the client library hands it over: percent-decoded.
  std::string location() const { return header("Location"); }
  // The message of a redirect to `page` ("/cash?msg=…"), its "+" read as
  // spaces; a redirect elsewhere fails the test.
  std::string message(const std::string& page) const;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  explicit Client(TestServer& server);
  // The same from another loopback address ("127.0.0.2"): the server sees
  // it as the peer's address.
  Client(TestServer& server, const std::string& from);

  Reply get(const std::string& path, const httplib::Headers& headers = {});
  Reply post(const std::string& path, const Fields& fields = {},
             const httplib::Headers& headers = {});
  Reply postMultipart(const std::string& path, const httplib::MultipartFormDataItems& items,
                      const httplib::Headers& headers = {});
  // Follows redirects (GET) from a reply, at most ten.
  Reply follow(Reply r);

  // Signs in by a session row made directly in the database.
  void signInAs(int64_t userID);
  std::string cookie(const std::string& name) const;
  void setCookie(const std::string& name, const std::string& value);
  void clearCookies() { cookies_.clear(); }

 private:
  Reply take(const httplib::Result& res);
  httplib::Headers withCookies(const httplib::Headers& headers) const;

  TestServer& server_;
  httplib::Client cli_;
  std::vector<std::pair<std::string, std::string>> cookies_;
};

// The text of a file in the source tree.
std::string sourceFile(const std::string& rel);

}  // namespace testing_zz
