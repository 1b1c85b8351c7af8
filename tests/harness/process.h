// Child processes for tests that run the real executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "harness/wait.h"

namespace testing_zz {

class Child {
 public:
  // Starts the program with the arguments; `env` entries "NAME=value" are
  // added to (or replace) the test's own environment.
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or nullopt when it did not end within the (scaled)
  // limit.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  bool running();
  // Standard error so far.
  std::string stderrText();

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string err_;
  std::optional<int> status_;
};

// A port free to listen on, kept from other test processes and from
// outgoing connections for as long as this process runs.
int freePort();
// Polls until the file contains the text; false when the (scaled) limit
// passes first.
bool waitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15));
std::string readFile(const std::string& path);
// Runs the statements on a database file beside the program that has it
// open; false when one fails.
bool execOn(const std::string& dbPath, const std::vector<std::string>& statements);

}  // namespace testing_zz
