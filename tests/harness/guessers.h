// Strangers guessing a password from many addresses at once: one thread per
// source address 127.0.0.2, 127.0.0.3, …, each sending its sign-in form
// again as soon as it is answered, until stopped.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace testing_zz {

class Guessers {
 public:
  // `form(address, n)` is the n-th guess of the address's thread.
  Guessers(TestServer& server, int addresses, std::string path, std::function<Fields(int, int)> form)
      : path_(std::move(path)), form_(std::move(form)) {
    for (int i = 0; i < addresses; ++i) {
      threads_.emplace_back([this, &server, i] {
        Client c(server, "127.0.0." + std::to_string(2 + i));
        for (int n = 0; !stop_; ++n) {
          Reply r = c.post(path_, form_(i, n));
          ++(r.location().find("wait=") != std::string::npos ? waited_ : checked_);
        }
      });
    }
  }
  ~Guessers() { stop(); }
  Guessers(const Guessers&) = delete;
  Guessers& operator=(const Guessers&) = delete;

  void stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Guesses answered "wait", and the others (checked, or refused otherwise).
  int waited() const { return waited_; }
  int checked() const { return checked_; }

 private:
  std::string path_;
  std::function<Fields(int, int)> form_;
  std::atomic<bool> stop_{false};
  std::atomic<int> waited_{0}, checked_{0};
  std::vector<std::thread> threads_;
};

}  // namespace testing_zz
