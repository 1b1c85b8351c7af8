#include "catalogue/scanner.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace {

using namespace std::chrono_literals;
using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TempDir;
using testing_zz::TestServer;

// Port names of this test program lead into a folder of its own, where the
// tests put pseudo-terminals. The program reads the variable once, so every
// test that reaches a port calls this first.
const std::string& comDir() {
  static TempDir dir;
  static const bool set = ::setenv("ZAZAVIRUVUZ_COM_DIR", dir.path().c_str(), 1) == 0;
  EXPECT_TRUE(set);
  return dir.path();
}

int64_t seqOf(const std::string& body) {
  size_t at = body.rfind("\"seq\":");
  return at == std::string::npos ? -1 : std::stoll(body.substr(at + 6));
}

std::string codeJSON(int64_t seq, const std::string& code, const std::string& port) {
  return "{\"seq\":" + std::to_string(seq) + ",\"code\":\"" + code + "\",\"port\":\"" + port + "\"}";
}

// A signed-in user whose reader switch is on for the port.
class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& dir = comDir();
    ASSERT_EQ(comTestDir(), dir);
    scanHub().setPollLimit(1500ms);
  }
  void TearDown() override { scanHub().setPollLimit(25s); }

  int64_t readerUser(const std::string& login, const std::string& port,
                     const std::string& perms = "") {
    int64_t id = srv_.addUser(login, perms);
    srv_.app().setSetting(1, "u" + std::to_string(id) + ".scanner_com", "1");
    srv_.app().setSetting(1, "u" + std::to_string(id) + ".scanner_port", port);
    return id;
  }

  // The hub's current sequence number, as a fresh page learns it.
  int64_t current(Client& c) {
    Reply r = c.get("/scanner/next?after=-1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind("{\"codes\":null,\"seq\":", 0), 0u) << r.body;
    return seqOf(r.body);
  }

  TestServer srv_;
};

TEST_F(ScannerTest, SwitchedOffAnswersOffAtOnce) {
  Client c(srv_);
  c.signInAs(srv_.addUser("plain", ""));
  Reply r = c.get("/scanner/next?after=3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"off\":true}");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST_F(ScannerTest, FrameCarriesThePageClientOnlyWithTheSwitchOn) {
  Client on(srv_), off(srv_);
  on.signInAs(readerUser("on", "COM9", "persons"));
  off.signInAs(srv_.addUser("off", "persons"));
  Reply withClient = on.get("/persons");
  EXPECT_EQ(withClient.status, 200);
  EXPECT_NE(withClient.body.find("fetch(\"/scanner/next?after=\" + seq"), std::string::npos);
  EXPECT_NE(withClient.body.find("</html>"), std::string::npos);
  EXPECT_EQ(off.get("/persons").body.find("/scanner/next"), std::string::npos);
}

TEST_F(ScannerTest, PushWakesPollsOfItsPortOnly) {
  Client admin(srv_), com3(srv_), com4(srv_);
  admin.signInAs(readerUser("pusher", "COM3", "settings"));
  com3.signInAs(readerUser("three", "COM3"));
  com4.signInAs(readerUser("four", "COM4"));
  int64_t n = current(com3);

  Reply got3, got4;
  std::chrono::steady_clock::duration waited4{};
  std::thread t3([&] { got3 = com3.get("/scanner/next?after=" + std::to_string(n)); });
  std::thread t4([&] {
    auto start = std::chrono::steady_clock::now();
    got4 = com4.get("/scanner/next?after=" + std::to_string(n));
    waited4 = std::chrono::steady_clock::now() - start;
  });
  // Time for both polls to be waiting; one that comes late still finds the
  // code, so only what is exercised shrinks on a slow machine.
  std::this_thread::sleep_for(testing_zz::scaled(300ms));
  Reply pushed = admin.post("/scanner/push", {{"code", "  4601234567890 "}});
  EXPECT_EQ(pushed.status, 204);
  EXPECT_TRUE(pushed.body.empty());
  t3.join();
  t4.join();

  EXPECT_EQ(got3.body, "{\"codes\":[" + codeJSON(n + 1, "4601234567890", "COM3") + "],\"seq\":" +
                           std::to_string(n + 1) + "}\n");
  EXPECT_EQ(got3.header("Content-Type"), "application/json");
  // Woken by another port's code, the COM4 poll went back to waiting and
  // ran out its time.
  EXPECT_EQ(got4.body, "{\"codes\":[],\"seq\":" + std::to_string(n + 1) + "}\n");
  EXPECT_GE(waited4, 1400ms);

  // A page that has seen nothing yet (after missing) gets what is buffered.
  Reply all = com3.get("/scanner/next");
  EXPECT_NE(all.body.find(codeJSON(n + 1, "4601234567890", "COM3")), std::string::npos);
}

TEST_F(ScannerTest, PollWithNothingNewAnswersAnEmptyListAfterItsTime) {
  Client c(srv_);
  c.signInAs(readerUser("idle", "COM5"));
  int64_t n = current(c);
  auto start = std::chrono::steady_clock::now();
  Reply r = c.get("/scanner/next?after=" + std::to_string(n));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"codes\":[],\"seq\":" + std::to_string(n) + "}\n");
}

TEST_F(ScannerTest, PushNeedsTheSettingsRightAndIgnoresEmptyCodes) {
  Client admin(srv_), user(srv_);
  admin.signInAs(readerUser("pusher", "COM6", "settings"));
  user.signInAs(readerUser("user", "COM6"));
  int64_t n = current(user);
  EXPECT_EQ(user.post("/scanner/push", {{"code", "123"}}).status, 403);
  EXPECT_EQ(admin.post("/scanner/push", {{"code", "   "}}).status, 204);
  EXPECT_EQ(current(user), n);
}

TEST_F(ScannerTest, CodesFromAPseudoTerminalReachTheLongPoll) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  std::string link = comDir() + "/COM7";
  ASSERT_EQ(::symlink(::ttyname(slave), link.c_str()), 0);

  Client c(srv_);
  c.signInAs(readerUser("pty", "COM7"));
  int64_t n = current(c);  // starts the port's reader

  Reply got;
  std::thread poll([&] { got = c.get("/scanner/next?after=" + std::to_string(n)); });
  std::this_thread::sleep_for(testing_zz::scaled(300ms));  // the poll waiting, as above
  const std::string sent = "4601234567890\r\n";
  ASSERT_EQ(::write(master, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  poll.join();
  // CR and LF end one code; the empty code between them is dropped.
  EXPECT_EQ(got.body, "{\"codes\":[" + codeJSON(n + 1, "4601234567890", "COM7") + "],\"seq\":" +
                          std::to_string(n + 1) + "}\n");

  // A reader that sends no terminator is served by the pause.
  ASSERT_EQ(::write(master, "ABC", 3), 3);
  Reply next = c.get("/scanner/next?after=" + std::to_string(n + 1));
  EXPECT_EQ(next.body, "{\"codes\":[" + codeJSON(n + 2, "ABC", "COM7") + "],\"seq\":" +
                           std::to_string(n + 2) + "}\n");

  ::unlink(link.c_str());
  ::close(slave);
  ::close(master);
}

TEST(ScanHubBuffer, KeepsTheLast50CodesOfAllPorts) {
  ScanHub hub;
  for (int i = 1; i <= 60; ++i) hub.push(i % 2 ? "COM3" : "COM4", "code" + std::to_string(i));
  ScanHub::View com3 = hub.since("COM3", 5);
  EXPECT_EQ(com3.seq, 60);
  ASSERT_EQ(com3.codes.size(), 25u);
  EXPECT_EQ(com3.codes.front().Seq, 11);
  EXPECT_EQ(com3.codes.back().Seq, 59);
  for (const ScanCode& c : com3.codes) EXPECT_EQ(c.Port, "COM3");
  EXPECT_EQ(hub.since("COM4", 5).codes.size(), 25u);
  EXPECT_TRUE(hub.since("COM4", 60).codes.empty());

  // A negative "after" answers at once, whatever the deadline.
  auto start = std::chrono::steady_clock::now();
  ScanHub::View now = hub.wait("COM3", -1, start + testing_zz::scaled(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_zz::scaled(1s));
  EXPECT_EQ(now.seq, 60);
}

TEST(ScanHubBuffer, OnePushWakesEveryWaiter) {
  ScanHub hub;
  std::vector<std::thread> waiters;
  std::vector<ScanHub::View> seen(3);
  auto deadline = std::chrono::steady_clock::now() + testing_zz::scaled(10s);
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] { seen[i] = hub.wait("COM1", 0, deadline); });
  }
  std::this_thread::sleep_for(testing_zz::scaled(200ms));  // the waiters waiting, as above
  hub.push("COM1", "X");
  for (auto& t : waiters) t.join();
  EXPECT_LT(std::chrono::steady_clock::now(), deadline - testing_zz::scaled(5s));
  for (const auto& v : seen) {
    ASSERT_EQ(v.codes.size(), 1u);
    EXPECT_EQ(v.codes[0].Code, "X");
  }
}

TEST(PortNames, OnlyComAndUpToThreeDigitsReachADevice) {
  struct Case {
    std::string name;
    std::string device;  // empty: refused
  };
  const Case cases[] = {
      {"COM1", "/dev/ttyS0"},       {"COM99", "/dev/ttyS98"},     {"COM100", "/dev/ttyUSB0"},
      {"COM499", "/dev/ttyUSB399"}, {"COM500", "/dev/ttyACM0"},   {"COM999", "/dev/ttyACM499"},
      {"COM0", ""},                 {"COM1000", ""},              {"COM", ""},
      {"com1", ""},                 {"COM1 ", ""},                {"COM-1", ""},
      {"COM1/../../etc/passwd", ""}, {"../../dev/sda", ""},       {"/dev/ttyS0", ""},
      {"\\\\.\\COM1", ""},
  };
  for (const Case& c : cases) {
    auto d = portDevice(c.name, "");
    if (c.device.empty()) {
      EXPECT_FALSE(d) << c.name << " → " << (d ? *d : "");
    } else {
      ASSERT_TRUE(d) << c.name << ": " << d.error();
      EXPECT_EQ(*d, c.device);
      EXPECT_EQ(portNameOf(c.device.substr(5)), c.name);
    }
  }
  EXPECT_EQ(*portDevice("COM7", "/tmp/ports"), "/tmp/ports/COM7");
  EXPECT_FALSE(portDevice("COM7/x", "/tmp/ports"));
  EXPECT_EQ(portNameOf("ttyS99"), "");
  EXPECT_EQ(portNameOf("tty1"), "");
  EXPECT_EQ(portNameOf("ttyUSBx"), "");
}

TEST(PortNames, AReaderOfABadNameNeverOpensAPath) {
  std::string dir = comDir();
  ScanHub hub;
  Status st = hub.readOnce("../../" + dir);
  EXPECT_FALSE(st);
  EXPECT_NE(st.error().find("недопустимое имя порта"), std::string::npos);
}

TEST(PortNames, SortedByTheirNumber) {
  std::vector<std::string> names = {"COM10", "COM2", "COM1", "CO", "COMx", "COM3"};
  sortPorts(names);
  EXPECT_EQ(names, (std::vector<std::string>{"CO", "COMx", "COM1", "COM2", "COM3", "COM10"}));

  ASSERT_EQ(comTestDir(), comDir());
  for (const char* f : {"COM12", "COM4", "COM30", "notaport", "COM1234"}) {
    std::ofstream(comDir() + "/" + f) << "";
  }
  std::vector<std::string> listed = comPorts();
  std::vector<std::string> ours;
  for (const std::string& n : listed) {
    if (n == "COM4" || n == "COM12" || n == "COM30") ours.push_back(n);
    EXPECT_NE(n, "notaport");
    EXPECT_NE(n, "COM1234");
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"COM4", "COM12", "COM30"}));
}

}  // namespace
