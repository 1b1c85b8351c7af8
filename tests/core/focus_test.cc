// "GET /focus" drives the program's window, which opens the page it is sent
// to with its own session and no Origin or Referer: only a second start on
// this computer, showing the key from the data folder, may send it, and only
// to a page that changes nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/focus.h"
#include "harness/harness.h"
#include "harness/process.h"
#include "harness/socket.h"

namespace {

using namespace testing_zz;
using namespace std::chrono_literals;

class Focus : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = readFocusKey(focusKeyPath(server.dataDir(), Mode::Main));
    server.app().setFocus([this](const std::string& page) {
      std::lock_guard lock(mu_);
      opened_.push_back(page);
    });
  }
  void TearDown() override { server.app().setFocus(nullptr); }

  // The pages the window was sent to since the last call.
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return std::exchange(opened_, {});
  }

  TestServer server;
  std::string key_;
  std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
};

// An IPv4 address of this machine on a network, not loopback; empty when
// it has none.
std::string networkAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return "";
  std::string found;
  for (ifaddrs* i = all; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text))
      found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// The status of "GET /focus?go=…" sent from `source` with these headers.
int focusFrom(const std::string& source, int port, const std::string& go, const std::string& headers) {
  int fd = connectFrom(source.c_str(), port);
  if (fd < 0) return -1;
  receiveTimeout(fd, scaled(10s));
  std::string req = "GET /focus?go=" + queryEscape(go) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                    "Connection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got = receiveUntil(fd, "\r\n\r\n");
  ::close(fd);
  return got.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(got.substr(9, 3)) : -1;
}

TEST_F(Focus, OnlyTheSecondStartOnThisComputerDrivesTheWindowToAPageThatChangesNothing) {
  ASSERT_EQ(key_.size(), 64u) << "the key is written when the program holds its address";
  std::string wrong = key_;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const std::string keyed = std::string(kFocusKeyHeader) + ": " + key_ + "\r\n";
  const std::string lan = networkAddress();
  struct Case {
    const char* name;
    std::string source;
    std::string headers;
    std::string go;
    std::optional<std::string> opened;  // none: the window is left alone
  };
  const Case cases[] = {
      {"to the front only", "127.0.0.1", keyed, "", ""},
      {"a list with its query", "127.0.0.1", keyed, "/goods?q=a#top", "/goods?q=a#top"},
      {"a public page", "127.0.0.1", keyed, "/login", "/login"},
      {"without the key", "127.0.0.1", "", "/goods", std::nullopt},
      {"with an empty key", "127.0.0.1", std::string(kFocusKeyHeader) + ": \r\n", "", std::nullopt},
      {"with a wrong key", "127.0.0.1", std::string(kFocusKeyHeader) + ": " + wrong + "\r\n", "", std::nullopt},
      {"from another loopback address", "127.0.0.2", keyed, "", std::nullopt},
      // A machine without a network sends this one from 127.0.0.2 again.
      {"from this machine's network address", lan.empty() ? "127.0.0.2" : lan, keyed, "", std::nullopt},
      {"from another site", "127.0.0.1", keyed + "Sec-Fetch-Site: cross-site\r\n", "", std::nullopt},
      {"a page that makes a draft", "127.0.0.1", keyed, "/newdoc/sale", std::nullopt},
      {"a draft's page, which adds lines", "127.0.0.1", keyed, "/docs/5?add=7&qty=50", std::nullopt},
      {"a path with no GET route", "127.0.0.1", keyed, "/logout", std::nullopt},
      {"no such page", "127.0.0.1", keyed, "/nope", std::nullopt},
      {"the hand-over itself", "127.0.0.1", keyed, "/focus?go=/newdoc/sale", std::nullopt},
      {"dot segments", "127.0.0.1", keyed, "/static/../newdoc/sale", std::nullopt},
      {"encoded dot segments", "127.0.0.1", keyed, "/static/%2e%2E/newdoc/sale", std::nullopt},
      {"backslashes", "127.0.0.1", keyed, "/static\\..\\newdoc/sale", std::nullopt},
      {"another host", "127.0.0.1", keyed, "//evil.example/", std::nullopt},
      {"another site's address", "127.0.0.1", keyed, "http://evil.example/", std::nullopt},
      {"a control character", "127.0.0.1", keyed, "/goods\t", std::nullopt},
  };
  for (const Case& c : cases) {
    int status = focusFrom(c.source, server.port(), c.go, c.headers);
    EXPECT_EQ(status, c.opened ? 200 : 403) << c.name;
    std::vector<std::string> pages = opened();
    if (c.opened) {
      EXPECT_EQ(pages, std::vector<std::string>{*c.opened}) << c.name;
    } else {
      EXPECT_TRUE(pages.empty()) << c.name << ": " << (pages.empty() ? "" : pages[0]);
    }
  }
  // Without a window there is nothing to drive: the second start takes over.
  server.app().setFocus(nullptr);
  EXPECT_EQ(focusFrom("127.0.0.1", server.port(), "", keyed), 204);
}

// The key file is the program's own user's alone, and a link left at its
// name is replaced, never written through nor read.
TEST(FocusKey, IsWrittenAsAFileOfItsOwnReadableByTheOwnerOnly) {
  TempDir dir;
  const std::string path = dir.path() + "/focus.key";
  const std::string elsewhere = dir.path() + "/elsewhere";
  std::ofstream(elsewhere) << "kept";
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  EXPECT_EQ(readFocusKey(path), "");

  auto first = writeFocusKey(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(readFile(elsewhere), "kept");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(readFocusKey(path), *first);

  // A new start replaces it; nothing else is left in the folder.
  auto second = writeFocusKey(path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(readFocusKey(path), *second);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);
}

}  // namespace
