/*
 * Tests the update feature: version comparison, manifest parsing and request addresses, the check
 * and the offer it keeps, the status and apply handlers, the bounded hashed download, and a real
 * program applying an update and restarting. Peer serves the manifest and the installer from an
 * HTTP server on a loopback port. It records each manifest request and can hold installer
 * downloads so an apply stays busy. ManifestAddress points the check at that server through an
 * environment variable while it lives. The UpdateTest fixture signs in a user with the update
 * right, replaces the update end action with one that only records it ran, and clears the offer
 * before each test.
 */
#include "admin/update.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/session_token.h"
#include "core/units.h"
#include "core/version.h"
#include "harness/harness.h"
#include "harness/text.h"
#include "harness/process.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TempDir;
using testing_zz::TestServer;

using testing_zz::readFile;

using testing_zz::count;

// Returns the SHA-256 of data as lowercase hex, high nibble first, so a byte 0xAB gives "ab".
// Callers upper-case it where the code under test must accept either case.
std::string sha256Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

std::string upper(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values,
  // which would be undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The vendor's side: the manifest and the installer on a loopback port.
class Peer {
 public:
  // One manifest request as received. The tests read the time parameter from query and the
  // front-end tag from userAgent.
  struct Seen {
    std::string path;
    std::string query;
    std::string userAgent;
  };

  Peer() {
    // Each request is recorded under mu_ before the answer, so seen() on the test thread can read
    // what this server thread writes.
    srv_.Get("/latest.json", [this](const httplib::Request& q, httplib::Response& s) {
      std::lock_guard lock(mu_);
      seen_.push_back({q.path, rawQuery(q.target), q.get_header_value("User-Agent")});
      s.status = manifestStatus_;
      s.set_content(manifest_, "application/json");
    });
    // The download is counted and waitDownloads is woken before the handler blocks on hold_. A
    // held download therefore keeps an apply in progress where the test can observe it. Status and
    // body are read after the wait, so settings made before release take effect.
    srv_.Get("/setup.exe", [this](const httplib::Request&, httplib::Response& s) {
      std::unique_lock lock(mu_);
      ++downloads_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_; });
      s.status = installerStatus_;
      if (chunked_) {
        // The body is copied because the provider runs after the handler returns and mu_ is
        // released.
        std::string body = installer_;
        s.set_chunked_content_provider("application/octet-stream",
                                       [body](size_t offset, httplib::DataSink& sink) {
                                         // Sends at most 64 KiB per call from offset, so a 3 MiB
                                         // body takes 48 calls and the last one calls done(). This
                                         // sends the body without a length known in advance.
                                         size_t n = std::min<size_t>(64 << 10, body.size() - offset);
                                         sink.write(body.data() + offset, n);
                                         if (offset + n == body.size()) sink.done();
                                         return true;
                                       });
      } else {
        s.set_content(installer_, "application/octet-stream");
      }
    });
    // Binding before the listen thread starts makes port_ valid once the constructor returns, so
    // url() works at once.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Peer() {
    // Releasing first lets a handler blocked in a held download return, so stopping the server
    // does not wait on it.
    release();
    srv_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void setManifest(int status, std::string body) {
    std::lock_guard lock(mu_);
    manifestStatus_ = status;
    manifest_ = std::move(body);
  }
  // By default the whole body is sent with status 200 and a known length.
  void setInstaller(std::string body, int status = 200, bool chunked = false) {
    std::lock_guard lock(mu_);
    installer_ = std::move(body);
    installerStatus_ = status;
    chunked_ = chunked;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Downloads wait until released.
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Returns false if fewer than n downloads have started within a scaled 30 seconds. downloads_ is
  // never reset, so n counts over the Peer's whole life.
  bool waitDownloads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing_zz::scaled(30s), [&] { return downloads_ >= n; });
  }

 private:
  // Returns the text after the first '?', or empty if there is none: "/latest.json?ch=beta&t=5"
  // gives "ch=beta&t=5". The raw text keeps parameter order for the tests to compare.
  static std::string rawQuery(const std::string& target) {
    size_t q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int manifestStatus_ = 200;   // guarded by mu_
  std::string manifest_;       // guarded by mu_
  int installerStatus_ = 200;  // guarded by mu_
  std::string installer_;      // guarded by mu_
  bool chunked_ = false;       // guarded by mu_
  bool hold_ = false;          // guarded by mu_
  int downloads_ = 0;          // guarded by mu_
  std::vector<Seen> seen_;     // guarded by mu_
};

// All four fields are written as strings, so an empty sha256 or empty notes is still present as
// "".
std::string manifest(const std::string& version, const std::string& url,
                     const std::string& sha256 = "", const std::string& notes = "") {
  return json{{"version", version}, {"url", url}, {"sha256", sha256}, {"notes", notes}}.dump();
}

// Points the check at an address for the life of the object.
class ManifestAddress {
 public:
  explicit ManifestAddress(const std::string& url) {
    // The previous value is saved so the destructor can restore it. Nested objects therefore undo
    // each other in reverse order, as the unreachable-manifest test does inside the fixture's own.
    if (const char* was = std::getenv("ZAZAVIRUVUZ_UPDATE_URL")) old_ = was;
    ::setenv("ZAZAVIRUVUZ_UPDATE_URL", url.c_str(), 1);
  }
  ~ManifestAddress() {
    if (old_) {
      ::setenv("ZAZAVIRUVUZ_UPDATE_URL", old_->c_str(), 1);
    } else {
      ::unsetenv("ZAZAVIRUVUZ_UPDATE_URL");
    }
  }

 private:
  // Empty when the variable was unset before, so the destructor removes it rather than setting it
  // to "".
  std::optional<std::string> old_;
};

// ---- versions and addresses ----

TEST(UpdateVersions, NewerIsDecidedPartByPartAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"0.8.23", "0.8.22", true},   {"0.9", "0.8.22", true},     {"1.0", "0.8.22", true},
      {"0.8.22.1", "0.8.22", true}, {"0.8.22.0", "0.8.22", false}, {"0.8.22", "0.8.22", false},
      {"0.8.21", "0.8.22", false},  {"0.8.22", "0.8.22.1", false}, {"0.10", "0.9", true},
      {"0.08.30", "0.8.22", true},  {"0.8.x", "0.8.0", false},   {"0.8.1", "0.8.x", true},
      {"", "0", false},             {"1", "", true},             {"0.8.22-beta", "0.8.22", false},
      {"0.8.+23", "0.8.22", true},  {"0.8.-1", "0.8.0", false},
      // A part too large for a number counts as 0, never as a huge version.
      {"0.8.99999999999999999999999", "0.8.22", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

TEST(UpdateVersions, TheTimeJoinsTheQueryTheAddressAlreadyHas) {
  struct Case {
    const char* url;
    const char* expected;
  };
  // The cases require t=<seconds> to be appended with no doubled separator after a bare '?' or a
  // trailing '&'. An existing query gets '&', and a fragment is dropped.
  const Case cases[] = {
      {"https://h/zazaviruvuz/latest.json", "https://h/zazaviruvuz/latest.json?t=1700000000"},
      {"http://h/latest.json?ch=beta", "http://h/latest.json?ch=beta&t=1700000000"},
      {"http://h/latest.json?", "http://h/latest.json?t=1700000000"},
      {"http://h/latest.json?a=1&", "http://h/latest.json?a=1&t=1700000000"},
      {"http://h/latest.json#top", "http://h/latest.json?t=1700000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(manifestRequestURL(c.url, 1700000000), c.expected) << c.url;
}

TEST(UpdateVersions, TheManifestIsTextFieldsWithAFileNameSafeVersion) {
  struct Case {
    const char* body;
    bool read;
  };
  // Extra fields, missing fields, a null version and "_" or "-" in the version are accepted. A
  // version with '/', '\', "..", a space or a non-ASCII letter is refused. So is any non-string
  // field, a non-object top level, truncated JSON or an empty body.
  const Case cases[] = {
      {R"({"version":"0.9.0","url":"http://h/s","sha256":"ab","notes":"n","extra":[1]})", true},
      {R"({"version":"0.9.0_rc-1","url":"http://h/s"})", true},
      {R"({"version":null,"url":"http://h/s"})", true},
      {R"({"version":"1./../../x","url":"http://h/s"})", false},
      {R"({"version":"0..9","url":"http://h/s"})", false},
      {R"({"version":"0.9/../x","url":"http://h/s"})", false},
      {R"({"version":"0.9\\x","url":"http://h/s"})", false},
      {R"({"version":"0.9 x","url":"http://h/s"})", false},
      {R"({"version":"0.9.Ё","url":"http://h/s"})", false},
      {R"({"version":0.9,"url":"http://h/s"})", false},
      {R"({"version":"0.9","url":7})", false},
      {R"({"version":"0.9","notes":["a"]})", false},
      {R"(["0.9"])", false},
      {R"("0.9")", false},
      {R"({"version":"0.9")", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parseManifest(c.body).ok(), c.read) << c.body;
  // Fields come back exactly as sent: the digest keeps its case and the notes are not escaped.
  auto m = parseManifest(R"({"version":"0.9.0","url":"http://h/s","sha256":"AB","notes":"<b>"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "0.9.0");
  EXPECT_EQ(m->URL, "http://h/s");
  EXPECT_EQ(m->SHA256, "AB");
  EXPECT_EQ(m->Notes, "<b>");
}

// The script gives the arguments back through the shell's eval: whatever
// they hold, the program restarts with exactly the same ones.
TEST(UpdateVersions, ArgumentsComeBackFromTheShellUnchanged) {
  // Each argument becomes a space plus a double-quoted string, so "set --" plus the text rebuilds
  // the list. An empty list gives empty text.
  EXPECT_EQ(updateArgText({}), "");
  EXPECT_EQ(updateArgText({"-data", "folder"}), " \"-data\" \"folder\"");
  const std::vector<std::vector<std::string>> cases = {
      {"-data", "/tmp/a b"},
      {"$(touch /tmp/zz-update-owned)", "`id`", "$HOME", "${PATH}"},
      {"a\"b", "back\\slash", "end\\", "it's", "semi;colon && true |"},
      {"multi\nline", "", "*", "~"},
  };
  for (const auto& args : cases) {
    // The text travels through the environment into a real shell, which evals it into "$@".
    // Printing each argument in brackets makes empty arguments and boundaries visible.
    platform::ChildRun r = platform::runChild(
        {"env", "UPD_ARGS=" + updateArgText(args), "/bin/sh", "-c",
         "eval \"set --$UPD_ARGS\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done"},
        testing_zz::scaled(10s));
    ASSERT_TRUE(r.error) << r.error.error();
    std::string expected;
    for (const std::string& a : args) expected += "[" + a + "]";
    EXPECT_EQ(r.out, expected);
  }
  // This file would exist only if the command substitution in the second case had run during eval.
  EXPECT_FALSE(fs::exists("/tmp/zz-update-owned"));
}

// ---- the check ----

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replaced end action only sets ended_, so an apply that reaches its end never ends the
    // test process. TearDown removes it.
    user_.signInAs(srv_.addUser("owner", kUpdateRight));
    setUpdateEndAction([this] {
      std::lock_guard lock(mu_);
      ended_ = true;
    });
    // Each test starts without an offer.
    clearOffer();
  }
  void TearDown() override { setUpdateEndAction(nullptr); }

  // A manifest with the running version clears the offer, as the "same" row of EachCheckOutcome
  // shows. An ASSERT in a helper only returns from the helper, so the caller goes on after a
  // failure here.
  void clearOffer() {
    peer_.setManifest(200, manifest(kAppVersion, peer_.url("/setup.exe")));
    checkUpdate(srv_.app());
    ASSERT_FALSE(updateOffer());
  }
  void offer(const std::string& version, const std::string& sha256, const std::string& notes = "") {
    peer_.setManifest(200, manifest(version, peer_.url("/setup.exe"), sha256, notes));
    checkUpdate(srv_.app());
    ASSERT_TRUE(updateOffer());
  }
  // The log lines checked below are in the program's language and are matched exactly.
  std::string log() { return readFile(srv_.dataDir() + "/zazaviruvuz.log"); }
  std::string updates() { return srv_.dataDir() + "/updates"; }

  // Declaration order matters: peer_ is built before address_, which reads its port. Destruction
  // runs in reverse, so the environment variable is restored before the server stops.
  TestServer srv_;
  Client user_{srv_};
  Peer peer_;
  ManifestAddress address_{peer_.url("/latest.json")};
  std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
};

TEST_F(UpdateTest, EachCheckOutcomeSetsKeepsOrClearsTheOffer) {
  const std::string setup = peer_.url("/setup.exe");
  struct Case {
    const char* what;
    int status;
    std::string body;
    const char* offered;  // the version offered after the check, "" for none
    const char* logged;   // a line this check adds to the log
  };
  // The rows run in order on one shared offer, so each expected offer depends on the rows before
  // it. Any failure keeps 0.9.0: a bad status, an empty url, non-JSON, a numeric or unsafe
  // version, or 2 MiB of leading spaces past the size cap. A newer version replaces the offer, and
  // the same or an older version clears it.
  const Case cases[] = {
      {"newer", 200, manifest("0.9.0", setup), "0.9.0", "обновление: доступна версия 0.9.0"},
      {"not found", 404, "{}", "0.9.0", "обновление: манифест не прочитан, код 404"},
      {"server error", 500, manifest("1.0", setup), "0.9.0",
       "обновление: манифест не прочитан, код 500"},
      {"empty url", 200, manifest("1.0", ""), "0.9.0", "обновление: манифест не прочитан, код 200"},
      {"not JSON", 200, "<html>", "0.9.0", "обновление: манифест не прочитан, код 200"},
      {"number as version", 200, R"({"version":1.5,"url":"http://h/s"})", "0.9.0",
       "обновление: манифест не прочитан, код 200"},
      {"version leaving the folder", 200, manifest("1./../../x", setup), "0.9.0",
       "обновление: манифест не прочитан, код 200"},
      {"body past the cap", 200, std::string(2 << 20, ' ') + manifest("1.0", setup), "0.9.0",
       "обновление: манифест не прочитан, код 200"},
      {"another newer", 200, manifest("0.9.1", setup), "0.9.1", "обновление: доступна версия 0.9.1"},
      {"same", 200, manifest(kAppVersion, setup), "", nullptr},
      {"newer again", 200, manifest("0.9.1", setup), "0.9.1", "обновление: доступна версия 0.9.1"},
      {"older", 200, manifest("0.8.1", setup), "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counting before and after shows each check adds exactly one such line, even when the same
    // line was logged by an earlier row.
    size_t before = c.logged ? count(log(), c.logged) : 0;
    peer_.setManifest(c.status, c.body);
    checkUpdate(srv_.app());
    std::optional<updateInfo> now = updateOffer();
    EXPECT_EQ(now ? now->Version : "", c.offered);
    if (c.logged) {
      EXPECT_EQ(count(log(), c.logged), before + 1) << log();
    }
  }
}

// While the offer stays at 0.9.0, repeated checks log the announcement once. EachCheckOutcome
// shows it is logged again after a same-version check cleared the offer.
TEST_F(UpdateTest, TheSameNewerVersionIsAnnouncedOnce) {
  offer("0.9.0", "");
  offer("0.9.0", "");
  offer("0.9.0", "");
  EXPECT_EQ(count(log(), "обновление: доступна версия 0.9.0"), 1u);
}

TEST_F(UpdateTest, AnUnreachableManifestIsLoggedAndKeepsTheOffer) {
  offer("0.9.0", "");
  // Nothing listens on this port, so the connection is expected to fail.
  int closed = testing_zz::freePort();
  // A refused connection and two non-HTTP schemes each add exactly one prefixed line and leave the
  // earlier offer untouched.
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(closed) + "/latest.json", std::string("ftp://h/m.json"),
        std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(url);
    ManifestAddress elsewhere(url);
    size_t before = count(log(), "обновление: ");
    checkUpdate(srv_.app());
    EXPECT_EQ(count(log(), "обновление: "), before + 1);
    ASSERT_TRUE(updateOffer());
    EXPECT_EQ(updateOffer()->Version, "0.9.0");
  }
  EXPECT_NE(log().find("обновление: адрес должен начинаться с http:// или https://"),
            std::string::npos);
  // The cause in words with the address, not the client's "Connection".
  EXPECT_NE(log().find("обновление: нет соединения с http://127.0.0.1:" + std::to_string(closed) + "\n"),
            std::string::npos)
      << log();
}

TEST_F(UpdateTest, TheRequestCarriesTheTimeAndTheFrontEnd) {
  auto before = std::time(nullptr);
  checkUpdate(srv_.app());
  // Checks before setFocus are tagged browser and checks after it are tagged window.
  srv_.app().setFocus([](const std::string&) {});
  {
    ManifestAddress withQuery(peer_.url("/latest.json?ch=beta"));
    checkUpdate(srv_.app());
  }
  auto after = std::time(nullptr);
  std::vector<Peer::Seen> seen = peer_.seen();
  // SetUp's clearOffer made a request too, so this test's two requests are the last two.
  ASSERT_GE(seen.size(), 3u);
  const Peer::Seen& plainAsk = seen[seen.size() - 2];
  const Peer::Seen& windowAsk = seen.back();
  EXPECT_EQ(plainAsk.path, "/latest.json");
  ASSERT_TRUE(plainAsk.query.starts_with("t=")) << plainAsk.query;
  // The time parameter must lie between the clock readings taken around the checks.
  int64_t t = std::stoll(plainAsk.query.substr(2));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(plainAsk.userAgent, "ZazavirUvuz/0.8.22 (browser)");
  EXPECT_TRUE(windowAsk.query.starts_with("ch=beta&t=")) << windowAsk.query;
  EXPECT_EQ(windowAsk.userAgent, "ZazavirUvuz/0.8.22 (window)");
}

TEST_F(UpdateTest, TheLoopChecksAfterItsFirstDelayAndStops) {
  size_t before = peer_.seen().size();
  offer("0.9.0", "");
  {
    // A 10 ms first delay and an hour between passes: one pass adds one request on top of offer's
    // own, hence before + 2. Leaving the scope must stop the loop without waiting out the hour.
    UpdateLoop loop(srv_.app(), 10ms, 1h);
    ASSERT_TRUE(loop.waitPasses(1, testing_zz::scaled(30s)));
    EXPECT_EQ(peer_.seen().size(), before + 2);
  }  // stopping does not wait for the hour
  // The loop saw the same 0.9.0 manifest, so the offer is unchanged.
  EXPECT_EQ(updateOffer()->Version, "0.9.0");
}

// ---- status and apply ----

TEST_F(UpdateTest, StatusIsExactJSONWithTheOfferOnlyWhileThereIsOne) {
  Reply none = user_.get("/update/status");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.header("Content-Type"), "application/json");
  // With no offer, only busy and current appear, keys in sorted order, followed by a newline.
  EXPECT_EQ(none.body, "{\"busy\":false,\"current\":\"0.8.22\"}\n");

  offer("0.9.0", "", "Чеки \"быстрее\"\n<b>& ещё</b>");
  Reply offered = user_.get("/update/status");
  // Only the quotes and the newline are escaped. '<', '&' and Cyrillic letters come back as sent.
  EXPECT_EQ(offered.body,
            "{\"busy\":false,\"current\":\"0.8.22\",\"notes\":\"Чеки \\\"быстрее\\\"\\n<b>& "
            "ещё</b>\",\"version\":\"0.9.0\"}\n");

  // Signed-in users only.
  Client anonymous(srv_);
  // Requests without a session are redirected rather than served.
  EXPECT_EQ(anonymous.get("/update/status").status, 302);
  EXPECT_EQ(anonymous.post("/update/apply").status, 302);
}

TEST_F(UpdateTest, WithoutAnOfferApplyAnswers409) {
  Reply r = user_.post("/update/apply");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "обновления нет или оно уже идёт");
  // Without an offer, no update script is written.
  EXPECT_FALSE(fs::exists(updates() + "/update.cmd"));
}

TEST_F(UpdateTest, AWrongDigestDeletesTheInstallerAndKeepsTheOffer) {
  const std::string installer = "#!/bin/sh\nexit 0\n";
  // The expected digest is upper-case hex of other data. The answer shows the actual digest in
  // lowercase and the expected one exactly as offered.
  const std::string wrong = upper(sha256Hex("something else"));
  peer_.setInstaller(installer);
  offer("0.9.0", wrong);
  Reply r = user_.post("/update/apply");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Обновление не удалось: файл повреждён (sha256 " + sha256Hex(installer) +
                        ", ждали " + wrong + ")");
  // The installer, the script and a backups folder are all absent, so a digest mismatch stops the
  // apply before any database copy is made.
  EXPECT_FALSE(fs::exists(updates() + "/Selvant-Vuvired-Setup-0.9.0.exe"));
  EXPECT_FALSE(fs::exists(updates() + "/update.cmd"));
  EXPECT_FALSE(fs::exists(srv_.dataDir() + "/backups"));
  EXPECT_NE(log().find("обновление не удалось: файл повреждён"), std::string::npos);
  // Nothing is held: the offer stays and another try runs.
  EXPECT_FALSE(updateBusy());
  ASSERT_TRUE(updateOffer());
  // A second apply fails the same way, which shows the first left nothing busy.
  EXPECT_EQ(user_.post("/update/apply").status, 500);
  std::lock_guard lock(mu_);
  EXPECT_FALSE(ended_);
}

TEST_F(UpdateTest, AFailedDownloadAnswers500WithItsCode) {
  peer_.setInstaller("gone", 404);
  offer("0.9.0", sha256Hex("gone"));
  Reply r = user_.post("/update/apply");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Обновление не удалось: скачивание: код 404");
  EXPECT_FALSE(updateBusy());
}

TEST_F(UpdateTest, AnUnreachableInstallerIsNamedInTheAnswer) {
  const std::string gone = "http://127.0.0.1:" + std::to_string(testing_zz::freePort());
  peer_.setManifest(200, manifest("0.9.0", gone + "/setup.exe", sha256Hex("x")));
  checkUpdate(srv_.app());
  ASSERT_TRUE(updateOffer());
  Reply r = user_.post("/update/apply");
  EXPECT_EQ(r.status, 500);
  // The answer names the unreachable address without the installer's path.
  EXPECT_EQ(r.body, "Обновление не удалось: нет соединения с " + gone);
  EXPECT_FALSE(updateBusy());
}

TEST_F(UpdateTest, AnOfferWithoutADigestIsShownButNeverApplied) {
  peer_.setInstaller("#!/bin/sh\n");
  offer("0.9.0", "");
  EXPECT_NE(user_.get("/update/status").body.find("\"version\":\"0.9.0\""), std::string::npos);
  Reply r = user_.post("/update/apply");
  EXPECT_EQ(r.status, 500);
  // An empty digest never matches the downloaded file, so the apply fails as damaged while status
  // still shows the version.
  EXPECT_NE(r.body.find("файл повреждён"), std::string::npos);
}

TEST_F(UpdateTest, ASecondApplyWhileOneRunsAnswers409) {
  peer_.setInstaller("installer");
  offer("0.9.0", sha256Hex("not the installer"));
  // The held download keeps the first apply busy. Its digest cannot match, so after release it
  // ends in 500 and no end action runs.
  peer_.hold();
  Reply first;
  std::thread applying([&] {
    Client other(srv_);
    other.signInAs(srv_.addUser("boss", "settings"));
    first = other.post("/update/apply");
  });
  ASSERT_TRUE(peer_.waitDownloads(1));
  EXPECT_TRUE(updateBusy());
  // Position 1 means busy is the first key, right after the opening brace.
  EXPECT_EQ(user_.get("/update/status").body.find("\"busy\":true"), 1u);
  Reply second = user_.post("/update/apply");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "обновления нет или оно уже идёт");
  peer_.release();
  applying.join();
  EXPECT_EQ(first.status, 500);
  EXPECT_FALSE(updateBusy());
}

// Installing restarts the program for everyone: a user without the right
// is neither offered the update nor let to apply it.
TEST_F(UpdateTest, OnlyAUserWithTheRightIsOfferedTheUpdateAndAppliesIt) {
  peer_.setInstaller("installer");
  offer("0.9.0", sha256Hex("installer"), "заметки");
  Client clerk(srv_);
  clerk.signInAs(srv_.addUser("clerk", "sale,cash,journal"));
  // A user without the right sees status with no offer in it.
  EXPECT_EQ(clerk.get("/update/status").body, "{\"busy\":false,\"current\":\"0.8.22\"}\n");
  Reply r = clerk.post("/update/apply");
  EXPECT_EQ(r.status, 403);
  // A refused apply creates no updates folder.
  EXPECT_FALSE(fs::exists(updates()));
  EXPECT_FALSE(updateBusy());
  EXPECT_TRUE(updateOffer());
  EXPECT_NE(user_.get("/update/status").body.find("\"version\":\"0.9.0\""), std::string::npos);
  std::lock_guard lock(mu_);
  EXPECT_FALSE(ended_);
}

TEST_F(UpdateTest, TheApplyIsRefusedFromAnotherSite) {
  offer("0.9.0", "");
  // An Origin header from another site is refused before any work starts.
  EXPECT_EQ(user_.post("/update/apply", {}, {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_FALSE(updateBusy());
}

// ---- the download ----

TEST_F(UpdateTest, TheDownloadIsHashedAsItIsWrittenAndBounded) {
  const std::string path = srv_.dataDir() + "/setup.bin";
  // 3 MiB of 'x' with one byte changed every 4097 positions, so the hash depends on the whole
  // content. The index cast to char keeps only its low byte.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4097) big[i] = static_cast<char>(i);
  struct Case {
    const char* what;
    bool chunked;
    int64_t maxBytes;
    bool ok;
  };
  // The 3 MiB body must pass under a 4 MiB cap and fail under a 1 MiB cap, both with and without a
  // known length. A failure must name the cap in MB and remove the partial file.
  const Case cases[] = {
      {"whole, announced", false, int64_t{4} << 20, true},
      {"whole, chunked", true, int64_t{4} << 20, true},
      {"too large, announced", false, int64_t{1} << 20, false},
      {"too large, chunked", true, int64_t{1} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path);
    peer_.setInstaller(big, 200, c.chunked);
    // The expected digest is upper-case, so the comparison must ignore case.
    Status st = download(peer_.url("/setup.exe"), path, upper(sha256Hex(big)),
                         {c.maxBytes, testing_zz::scaled(std::chrono::minutes(1))});
    EXPECT_EQ(st.ok(), c.ok) << st.error();
    if (c.ok) {
      EXPECT_EQ(readFile(path), big);
    } else {
      EXPECT_EQ(st.error(), "скачивание: файл больше 1 МБ");
      EXPECT_FALSE(fs::exists(path));
    }
  }
  // Non-HTTP schemes and an address without a host fail without the limits argument.
  for (const char* url : {"ftp://127.0.0.1/setup.exe", "file:///etc/passwd", "http://"}) {
    Status st = download(url, path, "");
    EXPECT_FALSE(st) << url;
  }
  EXPECT_EQ(download("file:///etc/passwd", path, "").error(),
            "адрес должен начинаться с http:// или https://");
}

// ---- the real program applying an update ----

// A listening socket held by the test.
class Listener {
 public:
  // Binds a loopback TCP socket with SO_REUSEADDR and listens on it. ok() reports whether both
  // steps succeeded. While the Listener lives, a program started on that port finds it taken.
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Processes whose command line names the folder.
std::vector<int> processesNaming(const std::string& folder) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    // Only entries with an all-digit name under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path().string() + "/stat");
    // The state letter follows ") " after the command name. The last ')' is used because the name
    // may itself contain one. Zombies ('Z') are skipped because they have ended but are still
    // listed.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    if (readFile(e.path().string() + "/cmdline").find(folder) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

// Parses key=value lines. Every "arg" line is appended to args in order, other keys keep their
// first value, and lines without '=' are skipped. A value keeps any later '=' characters.
std::map<std::string, std::string> recordOf(const std::string& text,
                                            std::vector<std::string>& args) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    if (key == "arg") {
      args.push_back(line.substr(eq + 1));
    } else if (!out.count(key)) {
      out[key] = line.substr(eq + 1);
    }
  }
  return out;
}

TEST(UpdateProgram, AppliedUpdateRunsTheInstallerDetachedAndRestartsTheProgram) {
  TempDir base;
  // Quotes and shell characters in the folder must survive the restart.
  const std::string dir = base.path() + "/shop \"$HOME\" `x` it's";
  const std::string record = base.path() + "/installer.txt";
  fs::create_directories(dir);
  const std::string token = "update-test-session";
  {
    // Seeds the data folder's database with a role holding the update right, a user in that role,
    // and a session stored by the digest of token. It also adds one goods row that the backup is
    // later checked for. The database is closed before the program opens it.
    auto opened = db::DB::open(dir + "/point.db");
    ASSERT_TRUE(opened) << opened.error();
    db::DB& db = **opened;
    ASSERT_TRUE(db.migrate());
    ASSERT_TRUE(db.seed());
    auto role = db.exec("INSERT INTO roles(tenant_id, name, perms) VALUES (1, 'r', ?)", {kUpdateRight});
    ASSERT_TRUE(role);
    auto user = db.exec(
        "INSERT INTO users(tenant_id, point_id, login, name, pass_hash, role_id) "
        "VALUES (1, 1, 'u', 'u', '', ?)",
        {role->lastInsertId});
    ASSERT_TRUE(user);
    ASSERT_TRUE(db.exec("INSERT INTO sessions(token, user_id) VALUES (?, ?)",
                        {sessionDigest(token), user->lastInsertId}));
    ASSERT_TRUE(db.exec("INSERT INTO goods(uuid, tenant_id, name) VALUES ('g-1', 1, 'Телефон')"));
    db.close();
  }

  // The installer records how it was started.
  const std::string installer =
      "#!/bin/sh\n"
      "{\n"
      "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
      "  printf 'UPD_SETUP=%s\\nUPD_DIR=%s\\nUPD_LOG=%s\\nUPD_EXE=%s\\nUPD_ARGS=%s\\n' "
      "\"$UPD_SETUP\" \"$UPD_DIR\" \"$UPD_LOG\" \"$UPD_EXE\" \"$UPD_ARGS\"\n"
      "  printf 'self=%s\\n' \"$0\"\n"
      "  printf 'sid=%s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\"\n"
      "  printf 'ppid=%s\\n' \"$PPID\"\n"
      "  for f in /proc/$PPID/fd/*; do printf 'fd=%s %s\\n' \"${f##*/}\" \"$(readlink \"$f\")\"; "
      "done\n"
      "} > '" + record + ".part'\n"
      "mv '" + record + ".part' '" + record + "'\n";
  // The script writes its record to a .part file and renames it at the end. A wait for "fd=",
  // which comes last, therefore sees the whole record or nothing.
  Peer peer;
  peer.setInstaller(installer);
  peer.setManifest(200, manifest("0.9.0", peer.url("/setup.exe"), sha256Hex(installer),
                                 "Новое"));

  const int port = testing_zz::freePort();
  const std::vector<std::string> args = {"-nobrowser", "-data", dir, "-addr",
                                         "127.0.0.1:" + std::to_string(port)};
  testing_zz::Child program(ZZ_BINARY, args,
                            {"ZAZAVIRUVUZ_UPDATE_URL=" + peer.url("/latest.json"), "DISPLAY=",
                             "WAYLAND_DISPLAY="});
  const std::string logPath = dir + "/zazaviruvuz.log";
  // Waits for the startup log line that names the data folder before sending any request.
  ASSERT_TRUE(testing_zz::waitForText(logPath, "(данные: ")) << program.stderrText();

  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(testing_zz::scaled(60s));
  const httplib::Headers cookie = {{"Cookie", "zazaviruvuz=" + token}};
  // The program's first check comes a few seconds after its start.
  std::string status;
  // Polls status every 100 ms, for up to 60 seconds, until it carries a version.
  testing_zz::waitUntil(
      [&] {
        auto r = cli.Get("/update/status", cookie);
        if (!r || r->body.find("\"version\"") == std::string::npos) return false;
        status = r->body;
        return true;
      },
      60s, 100ms);
  EXPECT_EQ(status, "{\"busy\":false,\"current\":\"0.8.22\",\"notes\":\"Новое\",\"version\":\"0.9.0\"}\n");
  ASSERT_FALSE(peer.seen().empty());
  // The first manifest request was made before any window took focus, so it carries the browser
  // tag.
  EXPECT_EQ(peer.seen().front().userAgent, "ZazavirUvuz/0.8.22 (browser)");

  auto applied = cli.Post("/update/apply", cookie, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status, 200);
  EXPECT_EQ(applied->body, "ok");
  // The apply answers first; the program must then end with code 0 within 30 seconds.
  std::optional<int> code = program.wait(30s);
  ASSERT_TRUE(code) << "the program did not end";
  EXPECT_EQ(*code, 0);
  // The restarted program finds its port taken and ends by itself.
  Listener taken(port);
  // The port is bound only after the program ended, so the program started again by the script
  // finds it taken.
  ASSERT_TRUE(taken.ok());

  const std::string updates = dir + "/updates";
  const std::string exe = fs::canonical(ZZ_BINARY).string();
  // The fd lines are written last, so their presence means the record is complete.
  ASSERT_TRUE(testing_zz::waitForText(record, "fd=", 60s));
  std::vector<std::string> installerArgs;
  std::map<std::string, std::string> seen = recordOf(readFile(record), installerArgs);
  // The installer is started silently into the executable's folder, with its log in the updates
  // folder.
  EXPECT_EQ(installerArgs,
            (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                      "/DIR=" + fs::path(exe).parent_path().string(),
                                      "/LOG=" + updates + "/setup.log"}));
  EXPECT_EQ(seen["UPD_SETUP"], updates + "/Selvant-Vuvired-Setup-0.9.0.exe");
  EXPECT_EQ(seen["self"], updates + "/Selvant-Vuvired-Setup-0.9.0.exe");
  EXPECT_EQ(seen["UPD_DIR"], fs::path(exe).parent_path().string());
  EXPECT_EQ(seen["UPD_LOG"], updates + "/setup.log");
  EXPECT_EQ(seen["UPD_EXE"], exe);
  EXPECT_EQ(seen["UPD_ARGS"], updateArgText(args));
  // The script leads a session of its own and holds none of the program's
  // descriptors: no socket, no database.
  EXPECT_EQ(seen["sid"], seen["ppid"]);
  EXPECT_NE(seen["sid"], std::to_string(::getsid(0)));
  std::string fds = readFile(record);
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("point.db"), std::string::npos) << fds;
  for (const char* standard : {"fd=0 /dev/null", "fd=1 /dev/null", "fd=2 /dev/null"})
    EXPECT_NE(fds.find(standard), std::string::npos) << fds;

  struct stat st {};
  // Files in the data folder are the program's user's alone.
  ASSERT_EQ(::stat((updates + "/update.cmd").c_str(), &st), 0);
  // Owner read and write only for the script.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(readFile(updates + "/update.cmd").starts_with("#!/bin/sh\n"));
  ASSERT_EQ(::stat(seen["UPD_SETUP"].c_str(), &st), 0);
  // Owner read, write and execute only for the installer, whose content must match the served
  // bytes.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readFile(seen["UPD_SETUP"]), installer);

  // The copy made before: named after the version, a whole database.
  std::string copy;
  for (const auto& e : fs::directory_iterator(dir + "/backups")) {
    std::string name = e.path().filename().string();
    if (name.starts_with("point-pre-0.9.0-")) copy = name;
  }
  ASSERT_FALSE(copy.empty());
  // Only the length is compared: the name must be point-pre-<version>- followed by a date-time
  // suffix of the sample's shape.
  EXPECT_EQ(copy.size(), std::string("point-pre-0.9.0-2025-03-14-0930.db").size()) << copy;
  {
    auto opened = db::DB::open(dir + "/backups/" + copy);
    ASSERT_TRUE(opened) << opened.error();
    // The copy must be a whole database that still holds the seeded goods row.
    auto name = (*opened)->queryRow("SELECT name FROM goods WHERE uuid = 'g-1'");
    ASSERT_TRUE(name && *name);
    EXPECT_EQ((**name).s(0), "Телефон");
    (*opened)->close();
  }

  std::string log = readFile(logPath);
  EXPECT_NE(log.find("обновление: доступна версия 0.9.0"), std::string::npos);
  // The log names both versions and the copy.
  EXPECT_NE(log.find("обновление 0.8.22 → 0.9.0, копия базы " + copy), std::string::npos) << log;

  // The script started the program again with the same arguments: it opened
  // the same folder's log and found the port taken.
  EXPECT_TRUE(testing_zz::waitForText(logPath, "порт занят, открываю уже запущенную программу", 60s))
      << log;
  // Every live process naming the folder must end, including the restarted program.
  EXPECT_TRUE(testing_zz::waitUntil([&] { return processesNaming(dir).empty(); }, 30s, 50ms));
}

}  // namespace
