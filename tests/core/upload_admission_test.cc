// An upload whose refusal depends on the record its path names (another
// user's draft, a document type the user may not open, another shop's
// document or counterparty) is refused from the request's head: no
// "100 Continue", nothing of the body read, no file stored. The uploads the
// user may make are still invited and stored.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/middleware.h"
#include "harness/harness.h"
#include "harness/socket.h"
#include "harness/text.h"
#include "harness/wait.h"

namespace {

using namespace testing_zz;
using namespace std::chrono_literals;

const std::string kUploadBody =
    "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\nabc\r\n--XyZ--\r\n";

std::string uploadHead(const std::string& path, const std::string& session, uint64_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(kSessionCookie) + "=" +
         session + "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nExpect: 100-continue\r\n"
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

class UploadAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    server.app().setSetting(1, "scanner_mode", "test");
    owner_ = server.addUser("owner", "purchase,persons");
    person_ = person(1);
    draft_ = server.exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, user_id, "
        "settlement) VALUES ('d-owner', 1, 1, 'purchase', 900, '2024-05-01', 'draft', ?, ?, 'cash')",
        {person_, owner_});
    server.exec("INSERT INTO tenants(id, name) VALUES (2, 'Второй магазин')");
    server.exec("INSERT INTO points(id, tenant_id, name) VALUES (2, 2, 'Вторая точка')");
    otherPerson_ = person(2);
    otherDoc_ = server.exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, user_id, "
        "settlement) VALUES ('d-other', 2, 2, 'purchase', 1, '2024-05-01', 'draft', ?, ?, 'cash')",
        {otherPerson_, owner_});
  }

  int64_t person(int64_t tenant) {
    return server.exec(
        "INSERT INTO persons(uuid, tenant_id, kind, short_name, full_name, phone) "
        "VALUES (lower(hex(randomblob(16))), ?, 'individual', 'Иванов И. И.', 'Иванов Иван', '89001234567')",
        {tenant});
  }
  std::string sessionOf(int64_t user) {
    Client c(server);
    c.signInAs(user);
    return c.cookie(kSessionCookie);
  }
  int64_t stored() { return server.scalar("SELECT count(*) FROM attachments"); }

  TestServer server;
  int64_t owner_ = 0, person_ = 0, draft_ = 0, otherPerson_ = 0, otherDoc_ = 0;
};

// What came back to a request sent as `sent`, the client then writing
// nothing more: all of it, until the server closed.
std::string answerTo(int port, const std::string& sent) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  receiveTimeout(fd, scaled(30s));
  ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

TEST_F(UploadAdmission, AnUploadTheRecordRefusesIsAnsweredFromItsHead) {
  const std::string owner = sessionOf(owner_);
  const std::string clerk = sessionOf(server.addUser("clerk", "purchase,persons"));
  const std::string seller = sessionOf(server.addUser("seller", "sale,persons"));
  const std::string doc = "/docs/" + std::to_string(draft_), other = "/docs/" + std::to_string(otherDoc_);
  const std::string otherPerson = "/persons/" + std::to_string(otherPerson_);
  struct Case {
    const char* name;
    std::string path, session;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"another user's draft", doc + "/attach", clerk, 403, "Нет прав"},
      {"a scan into another user's draft", doc + "/scan", clerk, 403, "Нет прав"},
      {"a type the user may not open", doc + "/attach", seller, 403, "Нет прав"},
      {"another shop's document", other + "/attach", owner, 400, "документ не найден"},
      {"a scan into another shop's document", other + "/scan", owner, 400, "документ не найден"},
      {"no such document", "/docs/999999/attach", owner, 400, "документ не найден"},
      {"another shop's counterparty", otherPerson + "/attach", owner, 400, "контрагент не найден"},
      {"a scan of another shop's counterparty", otherPerson + "/scan", owner, 302,
       "\r\nLocation: " + otherPerson + "?msg=" + queryEscape("клиент не найден") + "\r\n"},
  };
  for (const Case& c : cases) {
    // 500 MB declared, none sent: a server that read the body would find it
    // cut short.
    std::string got = answerTo(server.port(), uploadHead(c.path, c.session, 500u << 20));
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << "\n" << got;
    EXPECT_FALSE(has(got, "100 Continue")) << c.name;
    EXPECT_TRUE(has(got, "\r\nConnection: close")) << c.name;
    EXPECT_TRUE(has(got, c.says)) << c.name << "\n" << got;
  }
  EXPECT_EQ(stored(), 0);
}

TEST_F(UploadAdmission, AllowedUploadsAreInvitedAndStored) {
  const std::string owner = sessionOf(owner_);
  const std::string chief = sessionOf(server.addUser("chief", "purchase,others_docs"));
  const std::string doc = "/docs/" + std::to_string(draft_), person = "/persons/" + std::to_string(person_);
  struct Case {
    const char* name;
    std::string path, session, location;
  };
  const Case cases[] = {
      {"the user's own draft", doc + "/attach", owner, doc},
      {"another user's draft, with the right to it", doc + "/attach", chief, doc},
      {"a scan into the user's own draft", doc + "/scan", owner, doc},
      {"the shop's counterparty", person + "/attach", owner, person},
      {"a scan of the shop's counterparty", person + "/scan", owner, person},
  };
  int64_t before = stored();
  for (const Case& c : cases) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    receiveTimeout(fd, scaled(30s));
    const std::string head = uploadHead(c.path, c.session, kUploadBody.size());
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    EXPECT_EQ(receiveUntil(fd, "\r\n\r\n").rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << c.name;
    ::send(fd, kUploadBody.data(), kUploadBody.size(), MSG_NOSIGNAL);
    std::string got = receiveUntil(fd, "\r\n\r\n");
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 302 ", 0), 0u) << c.name << "\n" << got;
    EXPECT_TRUE(has(got, "\r\nLocation: " + c.location + "\r\n")) << c.name << "\n" << got;
    EXPECT_EQ(stored(), ++before) << c.name;
  }
}

// A form to a route that changes a document is decided from the document
// the same way, before its body: another user's draft takes none of the
// server's memory, whatever it declares.
TEST_F(UploadAdmission, AFormTheDocumentRefusesIsAnsweredFromItsHead) {
  const std::string clerk = sessionOf(server.addUser("clerk", "purchase,persons,inventory"));
  const std::string doc = "/docs/" + std::to_string(draft_);
  const int64_t inventory = server.exec(
      "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id) "
      "VALUES ('d-inv', 1, 1, 'inventory', 901, '2024-05-01', 'draft', ?)",
      {owner_});
  const std::string inv = "/docs/" + std::to_string(inventory);
  struct Case {
    std::string path;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {doc + "/head", 403, "Нет прав"},
      {doc + "/line", 403, "Нет прав"},
      {doc + "/line/1/delete", 403, "Нет прав"},
      {doc + "/discount", 403, "Нет прав"},
      {doc + "/rate", 403, "Нет прав"},
      {doc + "/post", 403, "Нет прав"},
      {doc + "/cancel", 403, "Нет прав"},
      {inv + "/invscope", 403, "Нет прав"},
      {inv + "/invscan", 200, "\"error\""},
      {inv + "/invset", 200, "\"error\""},
      {inv + "/invunknown", 200, "\"error\""},
      {"/cash/register/999999", 400, "Ошибка"},
  };
  for (const Case& c : cases) {
    // 9.9 MB declared, none sent: a server that read the body would find
    // it cut short.
    const std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                             std::string(kSessionCookie) + "=" + clerk +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
                             "Content-Length: 10380902\r\n\r\n";
    std::string got = answerTo(server.port(), head);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.path << "\n" << got;
    EXPECT_FALSE(has(got, "100 Continue")) << c.path;
    EXPECT_TRUE(has(got, "\r\nConnection: close")) << c.path;
    EXPECT_TRUE(has(got, c.says)) << c.path << "\n" << got;
  }
  // The owner's own form is invited and saved.
  Client mine(server);
  mine.setCookie(kSessionCookie, sessionOf(owner_));
  Reply saved = mine.post(doc + "/head", {{"comment", "принято"}, {"person_id", std::to_string(person_)},
                                          {"settlement", "cash"}});
  EXPECT_EQ(saved.status, 302) << saved.body;
  EXPECT_EQ(server.text("SELECT comment FROM documents WHERE id = ?", {draft_}), "принято");
}

// Slowloris clients from four addresses (127.0.0.2 to 127.0.0.5): each
// sends a byte of an endless head every tenth of a second and comes back as
// soon as it is closed, until the object goes.
class Dribblers {
 public:
  Dribblers(int port, size_t clients) : port_(port), fds_(clients, -1), sent_(clients, 0) {
    thread_ = std::thread([this] { run(); });
  }
  ~Dribblers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  void run() {
    const std::string head = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(60000, 'a');
    while (!stop_) {
      const auto next = std::chrono::steady_clock::now() + 100ms;
      for (size_t i = 0; i < fds_.size(); ++i) {
        int& fd = fds_[i];
        char b;
        if (fd >= 0 && ::recv(fd, &b, 1, MSG_DONTWAIT) == 0) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) {
          const std::string source = "127.0.0." + std::to_string(2 + i % 4);
          fd = connectFrom(source.c_str(), port_);
          sent_[i] = 0;
          continue;
        }
        if (::send(fd, head.data() + sent_[i] % head.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          ::close(fd);
          fd = -1;
          continue;
        }
        ++sent_[i];
      }
      std::this_thread::sleep_until(next);  // the clients' own pace
    }
  }

  int port_;
  std::vector<int> fds_;  // touched by the thread alone until it ends
  std::vector<size_t> sent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The owner's scan of 40 MB to his own draft, sent at 2 MB/s while a
// stranger's 60 slowloris connections from four addresses hold the whole
// cap and come back as soon as they are closed: making room never cuts a
// body that keeps its pace, and the file is saved whole.
TEST_F(UploadAdmission, AnUploadThatKeepsItsPaceIsNeverClosedToMakeRoom) {
  constexpr size_t kCap = 52;
  server.httpServer().setMaxConnections(kCap);
  const std::string owner = sessionOf(owner_);
  Dribblers stranger(server.port(), 60);
  ASSERT_TRUE(waitUntil([&] { return server.httpServer().openConnections() == kCap; }, 30s))
      << server.httpServer().openConnections() << " open";

  constexpr size_t kFile = 40u << 20;
  constexpr size_t kPace = 2u << 20;  // bytes a second
  const std::string partHead =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"scan.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n";
  const std::string partEnd = "\r\n--XyZ--\r\n";
  const std::string head = "POST /docs/" + std::to_string(draft_) + "/attach HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Cookie: " + std::string(kSessionCookie) + "=" + owner +
                           "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                           std::to_string(partHead.size() + kFile + partEnd.size()) + "\r\n\r\n";
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  receiveTimeout(fd, scaled(60s));
  std::string first = head + partHead;
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  const std::string piece(64 << 10, 'p');
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  while (sent < kFile) {
    const size_t n = std::min(piece.size(), kFile - sent);
    ssize_t put = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
    ASSERT_GT(put, 0) << "cut after " << sent / (1 << 20) << " MB";
    sent += static_cast<size_t>(put);
    // The owner's link: no faster than kPace.
    std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / kPace));
  }
  ASSERT_EQ(::send(fd, partEnd.data(), partEnd.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partEnd.size()));
  std::string got = receiveUntil(fd, "\r\n\r\n");
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 302 ", 0), 0u) << got;
  EXPECT_TRUE(has(got, "\r\nLocation: /docs/" + std::to_string(draft_) + "\r\n")) << got;
  EXPECT_EQ(server.scalar("SELECT size FROM attachments WHERE doc_id = ?", {draft_}), static_cast<int64_t>(kFile));
}

}  // namespace
