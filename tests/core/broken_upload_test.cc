// A broken multipart form on the pages that take uploads (attach, scan, the
// workbook import) gets the page's own error, and nothing is stored or
// scanned; every other route keeps the frame's plain 400, and a body cut
// short is still answered by no page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/socket.h"

namespace {

using namespace testing_zz;

struct ClosedReply {
  int status = -1;
  std::string head, body;
};

// One request on a connection of its own, written as given; the answer
// read until the server closes. With `cut` the client stops writing after
// the request and closes its side, as a browser that went away.
ClosedReply exchangeToClose(int port, const std::string& request, bool cut = false) {
  ClosedReply r;
  int fd = connectTo(port);
  if (fd < 0) return r;
  (void)!::write(fd, request.data(), request.size());
  if (cut) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[16384];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  r.status = std::stoi(got.substr(9, 3));
  r.head = got.substr(0, end);
  r.body = got.substr(end + 4);
  return r;
}

std::string headerOf(const ClosedReply& r, const std::string& name) {
  size_t at = r.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return r.head.substr(at, r.head.find("\r\n", at) - at);
}

class BrokenUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    Client c(srv_);
    c.signInAs(srv_.addUser("boss", "persons,passport_view,purchase,settings,goods_edit"));
    cookie_ = "Cookie: zazaviruvuz=" + c.cookie("zazaviruvuz") + "\r\n";
    person_ = srv_.exec(
        "INSERT INTO persons(uuid, tenant_id, short_name, full_name, phone) "
        "VALUES ('p-broken', 1, 'Иванов И. И.', 'Иванов Иван Иванович', '+7 912 345-67-89')");
    Reply made = c.get("/newdoc/purchase");
    std::string loc = made.location();
    ASSERT_EQ(loc.rfind("/docs/", 0), 0u) << loc;
    doc_ = std::stoll(loc.substr(6));
    srv_.exec("UPDATE documents SET person_id = ? WHERE id = ?", {person_, doc_});
    srv_.app().setSetting(1, "scanner_mode", "test");
  }

  // A multipart post of exactly these bytes, with a length that matches.
  std::string post(const std::string& path, const std::string& contentType, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ + "Content-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  int64_t stored() { return srv_.scalar("SELECT count(*) FROM attachments"); }

  TestServer srv_;
  std::string cookie_;
  int64_t person_ = 0, doc_ = 0;
};

TEST_F(BrokenUpload, EachUploadPageAnswersABrokenFormItsOwnWay) {
  const std::string typed = "multipart/form-data; boundary=XyZ";
  const std::string part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n\xFF\xD8\xFF\xE0 jpeg\r\n";
  struct Body {
    const char* what;
    std::string contentType, bytes;
  };
  const Body bodies[] = {
      {"no boundary in the type", "multipart/form-data", part + "--XyZ--\r\n"},
      {"no closing boundary", typed, part},
      {"another boundary than declared", typed,
       "--Other\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\n\r\nx\r\n--Other--\r\n"},
      {"a part whose headers never end", typed,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\nContent-Type: image/jpeg"},
  };
  const std::string person = "/persons/" + std::to_string(person_);
  const std::string doc = "/docs/" + std::to_string(doc_);
  struct Route {
    std::string path;
    int status;
    std::string answer;  // in the page (400) or the redirect's address (302)
  };
  const Route routes[] = {
      {person + "/attach", 400, "<p class=\"err big\">файл: форма не разобрана: испорченный multipart/form-data</p>"},
      {person + "/scan", 302, person + "?msg=" + queryEscape("форма не разобрана: испорченный multipart/form-data")},
      {doc + "/attach", 302, doc + "?msg=" + queryEscape("файл не прочитан")},
      {doc + "/scan", 302, doc + "?msg=" + queryEscape("файл не прочитан")},
      {"/import/excel", 400, "<p class=\"err big\">файл: форма не разобрана: испорченный multipart/form-data</p>"},
  };
  for (const Body& b : bodies) {
    for (const Route& route : routes) {
      ClosedReply r = exchangeToClose(srv_.port(), post(route.path, b.contentType, b.bytes));
      const std::string where = std::string(b.what) + " on " + route.path;
      EXPECT_EQ(r.status, route.status) << where << "\n" << r.head;
      if (route.status == 302) {
        EXPECT_EQ(headerOf(r, "Location"), route.answer) << where;
      } else {
        EXPECT_EQ(headerOf(r, "Content-Type"), "text/html; charset=utf-8") << where;
        EXPECT_NE(r.body.find(route.answer), std::string::npos) << where << "\n" << r.body;
        EXPECT_NE(r.body.find("<h1>Ошибка</h1>"), std::string::npos) << where;
      }
    }
    // The frame's rule stands for every other route.
    ClosedReply other = exchangeToClose(srv_.port(), post("/goods/save", b.contentType, b.bytes));
    EXPECT_EQ(other.status, 400) << b.what;
    EXPECT_EQ(other.body, "400 Bad Request: incomplete body\n") << b.what;
  }
  EXPECT_EQ(stored(), 0) << "no file stored, no scan made";
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM audit WHERE action IN ('passport_scan', 'import_excel')"), 0);
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM goods WHERE name = 'p.jpg'"), 0);
}

// A body that stops before its length is never acted on, on the upload
// pages too: the client is gone, so no page is owed.
TEST_F(BrokenUpload, ABodyCutShortIsStillNoUpload) {
  const std::string start =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\n\r\n\xFF\xD8 jpeg";
  for (const std::string& path : {"/persons/" + std::to_string(person_) + "/attach",
                                 "/docs/" + std::to_string(doc_) + "/attach",
                                 "/persons/" + std::to_string(person_) + "/scan", std::string("/import/excel")}) {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ +
                          "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 5000\r\n\r\n" + start;
    ClosedReply r = exchangeToClose(srv_.port(), request, true);
    EXPECT_TRUE(r.status == 400 || r.status == -1) << path << "\n" << r.head;
    if (r.status == 400) {
      EXPECT_EQ(r.body, "400 Bad Request: incomplete body\n") << path;
    }
  }
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM audit WHERE action = 'passport_scan'"), 0);
}

// One request holds at most a hundred files: more are refused whole, in
// the page's own words, before any is stored (twenty thousand one-byte
// files once made as many stored files and rows).
TEST_F(BrokenUpload, ARequestOfTooManyFilesStoresNone) {
  auto files = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i) {
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f" + std::to_string(i) +
              ".txt\"\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    }
    return body + "--XyZ--\r\n";
  };
  const std::string typed = "multipart/form-data; boundary=XyZ";
  const std::string person = "/persons/" + std::to_string(person_);
  const std::string doc = "/docs/" + std::to_string(doc_);
  struct Route {
    std::string path;
    int status;
    std::string answer;  // in the page (400) or the redirect's address (302)
  };
  const Route routes[] = {
      {person + "/attach", 400, "<p class=\"err big\">файл: слишком много файлов</p>"},
      {doc + "/attach", 302, doc + "?msg=" + queryEscape("файл не прочитан")},
      {"/import/excel", 400, "<p class=\"err big\">файл: слишком много файлов</p>"},
  };
  for (int n : {101, 20000}) {
    for (const Route& route : routes) {
      ClosedReply r = exchangeToClose(srv_.port(), post(route.path, typed, files(n)));
      const std::string where = std::to_string(n) + " files on " + route.path;
      EXPECT_EQ(r.status, route.status) << where << "\n" << r.head;
      if (route.status == 302) {
        EXPECT_EQ(headerOf(r, "Location"), route.answer) << where;
      } else {
        EXPECT_NE(r.body.find(route.answer), std::string::npos) << where << "\n" << r.body;
      }
    }
  }
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM goods WHERE name LIKE 'f%.txt'"), 0);
  // A hundred are one request's worth.
  std::string hundred = post(person + "/attach", typed, files(100));
  hundred.insert(hundred.find("\r\n") + 2, "Connection: close\r\n");
  ClosedReply r = exchangeToClose(srv_.port(), hundred);
  EXPECT_EQ(r.status, 302) << r.head;
  EXPECT_EQ(stored(), 100);
}

}  // namespace
