/*
 * Tests platform::serialDevices against a fake sysfs tree of device folders, and
 * platform::readSerial against a pseudo-terminal. The test writes into the master end while a
 * thread reads the slave device. The reader thread hands codes to Codes under its mutex, and the
 * test waits on the condition variable: first for the port to open, then for each count of codes.
 */
#include "platform/serial.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace {

using namespace std::chrono_literals;

TEST(SerialDevices, ListsPortsWithSomethingBehindThem) {
  testing_zz::TempDir sys;
  struct Entry {
    const char* name;
    const char* type;  // the UART type file; null: none
  };
  // The expectation keeps ttyS1, whose UART type is 4, and the USB and ACM ports, which have no
  // type file. It leaves out ttyS0 with type 0, ttyS2 without a type file, tty1 and console.
  const Entry entries[] = {{"ttyS0", "0"}, {"ttyS1", "4"}, {"ttyS2", nullptr}, {"ttyUSB0", nullptr},
                           {"ttyACM3", nullptr}, {"tty1", nullptr}, {"console", nullptr}};
  for (const Entry& e : entries) {
    std::filesystem::create_directories(sys.path() + "/" + e.name);
    if (e.type) std::ofstream(sys.path() + "/" + e.name + "/type") << e.type << "\n";
  }
  std::vector<std::string> got = platform::serialDevices(sys.path());
  // Sorted, so the comparison does not depend on the listing's order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"ttyACM3", "ttyS1", "ttyUSB0"}));
  EXPECT_TRUE(platform::serialDevices(sys.path() + "/missing").empty());
}

// The codes a reader thread hands over, for the test to wait on.
struct Codes {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> got;  // guarded by mu
  bool opened = false;           // guarded by mu

  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, testing_zz::scaled(10s), [&] { return got.size() >= n; });
  }
};

TEST(ReadSerial, CodesEndAtLineBreaksAndPausesAndTheRunEndsWithThePort) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // readSerial opens the slave by its device name, as it would a real port, while the test writes
  // into the master.
  std::string device = ::ttyname(slave);
  Codes codes;
  Status ended;
  std::thread reader([&] {
    ended = platform::readSerial(
        device,
        [&](const std::string& code) {
          std::lock_guard lock(codes.mu);
          codes.got.push_back(code);
          codes.changed.notify_all();
        },
        [&] {
          std::lock_guard lock(codes.mu);
          codes.opened = true;
          codes.changed.notify_all();
        });
  });
  {
    std::unique_lock lock(codes.mu);
    // Waiting for the open callback first means the second reader meets a port that is already
    // held.
    ASSERT_TRUE(codes.changed.wait_for(lock, testing_zz::scaled(10s), [&] { return codes.opened; }));
  }
  // A second reader of the same port is refused while the first holds it.
  Status second = platform::readSerial(device, [](const std::string&) {});
  EXPECT_FALSE(second.ok());

  // Spaces inside a code are kept, and both "\r\n" and "\n" end a code with no empty code between
  // them.
  const std::string sent = "4601234567890\r\n 12 \n";
  ASSERT_EQ(::write(master, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ASSERT_TRUE(codes.waitFor(2));
  // A reader that sends no terminator is served by the pause.
  ASSERT_EQ(::write(master, "ABC", 3), 3);
  ASSERT_TRUE(codes.waitFor(3));
  {
    std::lock_guard lock(codes.mu);
    EXPECT_EQ(codes.got, (std::vector<std::string>{"4601234567890", " 12 ", "ABC"}));
  }

  // The other end going away ends the run with an error.
  ::close(slave);
  ::close(master);
  // Joined before ended is checked, because the thread writes it.
  reader.join();
  EXPECT_FALSE(ended.ok());
}

TEST(ReadSerial, APathThatIsNoTerminalIsRefused) {
  testing_zz::TempDir dir;
  std::string file = dir.path() + "/COM1";
  std::ofstream(file) << "x";
  // The callback must never run for a regular file.
  Status st = platform::readSerial(file, [](const std::string&) { ADD_FAILURE() << "read a file"; });
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(platform::readSerial(dir.path() + "/missing", [](const std::string&) {}).ok());
}

}  // namespace
