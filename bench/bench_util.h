// Pieces every benchmark program shares: sizes from the command line, their
// labels, percentiles, runs of the program alternated with its baseline,
// checked statements, the program served on a thread and pages asked of it.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <httplib.h>

#include <memory>
#include <optional>

#include "app/program.h"
#include "core/db.h"
#include "core/session_token.h"

namespace bench {

// "10k", "1m", "5000" → the number; 0 when it is none.
inline int64_t parseSize(std::string s) {
  int64_t mult = 1;
  if (!s.empty() && (s.back() == 'k' || s.back() == 'K')) mult = 1000, s.pop_back();
  else if (!s.empty() && (s.back() == 'm' || s.back() == 'M')) mult = 1000000, s.pop_back();
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end || v <= 0) return 0;
  return v * mult;
}

// 10000 → "10k", 1000000 → "1M".
inline std::string label(int64_t n) {
  if (n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
  if (n % 1000 == 0) return std::to_string(n / 1000) + "k";
  return std::to_string(n);
}

// The value below which the share `p` of the samples lie.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Milliseconds of runs of the program (a) and of its baseline (b), run by
// run: a, b, then b, a, and so on, after one untimed run of each, so a
// change of the machine's load falls on both sides alike.
struct Alternated {
  std::vector<double> a, b;
};
// A side that returns a double has timed itself (work handed to another
// thread): its milliseconds are taken as they are.
template <class A, class B>
Alternated alternate(int runs, A&& a, B&& b) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](auto&& f) -> double {
    if constexpr (std::is_same_v<decltype(f()), double>) {
      return f();
    } else {
      auto t0 = Clock::now();
      f();
      return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
  };
  a();
  b();
  Alternated out;
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) {
      out.a.push_back(ms(a));
      out.b.push_back(ms(b));
    } else {
      out.b.push_back(ms(b));
      out.a.push_back(ms(a));
    }
  }
  return out;
}

// The ratios a/b of the runs taken in pairs, with their median and spread.
struct Ratio {
  double p50 = 0, p25 = 0, p75 = 0, min = 0, max = 0;
};
inline Ratio ratioOf(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) r.push_back(a[i] / std::max(b[i], 1e-6));
  if (r.empty()) return {};
  std::sort(r.begin(), r.end());
  return {percentile(r, 0.5), percentile(r, 0.25), percentile(r, 0.75), r.front(), r.back()};
}
// "1.23 (1.10-1.40)": the median and p25-p75.
inline std::string ratioText(const Ratio& r) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f)", r.p50, r.p25, r.p75);
  return buf;
}

// Whether the page's name holds one of the comma-separated texts (all
// pages when there are none).
inline bool chosenPage(std::string_view name, std::string_view texts) {
  if (texts.empty()) return true;
  while (true) {
    const size_t comma = texts.find(',');
    if (name.find(texts.substr(0, comma)) != std::string_view::npos) return true;
    if (comma == std::string_view::npos) return false;
    texts.remove_prefix(comma + 1);
  }
}

// Runs a statement of the data generation; false (with the cause printed)
// when it fails.
inline bool must(db::Execer& ex, const std::string& sql, db::Args args = {}, int64_t* id = nullptr) {
  auto r = ex.exec(sql, std::move(args));
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().c_str());
    return false;
  }
  if (id) *id = r->lastInsertId;
  return true;
}

// The processors this process may run on.
inline std::vector<int> allowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Keeps the calling thread, and the threads and child processes it starts
// from now on, on one processor.
inline void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The program serving on a thread of its own for the life of the object.
class Served {
 public:
  explicit Served(Program& p) : program_(p) {
    keepRequestMemory();  // as the program's main sets it
    thread_ = std::thread([this] { (void)program_.serve(); });
  }
  ~Served() {
    program_.stop();
    thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

 private:
  Program& program_;
  std::thread thread_;
};

// A data folder's program served on a loopback port, with a client signed
// in as "admin".
struct ServedShop {
  std::unique_ptr<Program> program;
  std::unique_ptr<Served> served;
  std::unique_ptr<httplib::Client> client;
  httplib::Headers cookie;

  // Milliseconds of one GET, the body counted as it arrives (its bytes in
  // `bytes`); −1 on failure.
  double timed(const std::string& path, size_t* bytes) {
    size_t got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client->Get(path, cookie, [&](const char*, size_t n) {
      got += n;
      return true;
    });
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!r || r->status != 200) return -1;
    *bytes = got;
    return ms;
  }
};

// Opens the folder as the program starts (its upgrade steps run), serves it
// and signs the client in; the cause on stderr when any of it fails.
inline std::optional<ServedShop> serveShop(const std::string& dir, const std::string& token) {
  auto opened = Program::open(dir, Mode::Main);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return std::nullopt;
  }
  ServedShop s;
  s.program = std::move(*opened);
  db::DB& db = s.program->db();
  if (Status st = s.program->listen("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().c_str());
    return std::nullopt;
  }
  s.program->buildRoutes();
  auto admin = db.scalar("SELECT id FROM users WHERE login = 'admin'");
  if (!admin || !db.exec("INSERT INTO sessions(token, user_id) VALUES (?, ?)", {sessionDigest(token), *admin})) {
    std::fprintf(stderr, "no session\n");
    return std::nullopt;
  }
  s.served = std::make_unique<Served>(*s.program);
  s.client = std::make_unique<httplib::Client>("127.0.0.1", s.program->server().port());
  s.client->set_tcp_nodelay(true);
  s.client->set_keep_alive(true);
  s.client->set_read_timeout(120);
  s.cookie = {{"Cookie", "zazaviruvuz=" + token}};
  for (int i = 0; i < 200 && !s.client->Get("/focus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return s;
}

}  // namespace bench
