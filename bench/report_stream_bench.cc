// The streamed reports on the grown shop (bench/grown_shop.h) at 10k, 100k
// and 1M goods: this build's program against a program built before this
// change (--before EXECUTABLE), each a child process serving a copy of the
// same shop, asked for the same page in turns. For every page: its bytes,
// whether it ended whole (its last bytes "</html>", no "отчёт прерван"),
// whether both programs sent the same bytes (a hash of each), the time of
// each with the ratio run by run and its spread. Or (--memory) the
// programs' resident memory, read from /proc, before, at the peak of and
// after a page alone and bursts of it at once (the price list unless
// --page names another).
//
//   report_stream_bench --before OLD                    10k, 100k and 1M goods
//   report_stream_bench 1m                              this build alone: its pages, times and spread
//   report_stream_bench --before OLD --runs 9 100k      requests per page and side (default 7; 1M a third)
//   report_stream_bench --only stale,need 1m            pages whose name holds a text
//   report_stream_bench --memory --before OLD 100k      64 concurrent price lists, twice
//   report_stream_bench --memory --page '/reports/rating?run=1' --clients 8 1m
//                                                      another page, 8 at once
//   report_stream_bench --shops DIR …                   where the grown shops are kept (/tmp/grown-shops)
//   report_stream_bench --dump DIR 100k                 every page of both programs to files
//
// This build's upgrade (it keeps each goods item's last receipt and sale)
// runs on its copy before the program starts; its time is shown.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "app/program.h"
#include "bench/grown_shop.h"
#include "core/db.h"
#include "core/session_token.h"

extern char** environ;

using namespace bench;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A port nobody listens on now.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// The program on a data folder of its own, started by its argument vector
// and stopped with the object.
class Child {
 public:
  Child(const std::string& exe, const fs::path& data, const std::string& token) : token_(token) {
    port_ = freePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {exe, "-nobrowser", "-data", data.string(), "-addr", addr};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its log goes to its data folder; what it says on the terminal (the
    // update check it cannot reach) would cut the tables.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    const int spawned = posix_spawn(&pid_, exe.c_str(), &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      std::fprintf(stderr, "cannot start %s\n", exe.c_str());
      std::exit(1);
    }
    // Its start runs the upgrade steps on the copy: at 1M goods a while.
    httplib::Client c("127.0.0.1", port_);
    for (;;) {
      if (auto r = c.Get("/login")) break;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        std::fprintf(stderr, "%s ended at its start\n", exe.c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    startSeconds = secondsSince(t0);
  }
  ~Child() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  httplib::Headers cookie() const { return {{"Cookie", "zazaviruvuz=" + token_}}; }
  double startSeconds = 0;

 private:
  std::string token_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// A page as it arrived: counted and hashed as it came, never kept whole.
struct Got {
  int status = -1;
  size_t bytes = 0;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  std::string tail;                          // its last bytes
  bool cut = false;                          // it said "отчёт прерван"
  bool whole() const {
    const size_t end = tail.rfind("</html>");
    return status == 200 && !cut && end != std::string::npos &&
           tail.find_first_not_of(" \n", end + 7) == std::string::npos;
  }
};

Got fetch(httplib::Client& cli, const Child& c, const std::string& path, std::string* keep = nullptr) {
  Got g;
  std::string window;  // spans the joins of the parts, for the words
  auto r = cli.Get(path, c.cookie(), [&](const char* p, size_t n) {
    g.bytes += n;
    for (size_t i = 0; i < n; ++i) {
      g.hash ^= static_cast<unsigned char>(p[i]);
      g.hash *= 1099511628211ull;
    }
    window.append(p, n);
    if (window.find("отчёт прерван") != std::string::npos) g.cut = true;
    if (window.size() > 64) window.erase(0, window.size() - 64);
    if (keep) keep->append(p, n);
    return true;
  });
  if (r) g.status = r->status;
  g.tail = window;
  return g;
}

struct Page {
  const char* name;
  const char* path;
};
const Page kPages[] = {
    {"price list", "/reports/pricelist"},
    {"price list, print", "/reports/pricelist?print=1"},
    {"inventory list", "/reports/invlist"},
    {"min stock", "/reports/minost?run=1"},
    {"rating, half year", "/reports/rating?run=1"},
    {"stale", "/reports/stale"},
    {"need, month", "/reports/need"},
    {"sales lines, month", "/reports?run=1"},
    {"sales docs, month", "/reports?run=1&type=docs"},
};

// A copy of the grown shop with a session of its administrator; with
// `upgrade`, opened once by this build's program first, which runs its
// upgrade steps and takes its statistics (the seconds it took are given).
// Then what the upgrade wrote goes from the log into the file, as it would
// with the shop's next writes: a page read from a log of hundreds of MB is
// read page by page instead of from the mapped file.
fs::path shopCopy(const fs::path& shop, const fs::path& to, const std::string& token, double* upgrade = nullptr) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  auto copied = copyShop(shop, to);
  if (!copied) std::exit(1);
  if (upgrade) {
    const auto t0 = Clock::now();
    auto program = Program::open(to.string(), Mode::Main);
    if (!program) {
      std::fprintf(stderr, "upgrade of %s: %s\n", to.c_str(), program.error().c_str());
      std::exit(1);
    }
    *upgrade = secondsSince(t0);
  }
  auto db = db::DB::open((to / "point.db").string());
  if (!db || !(*db)->exec("INSERT INTO sessions(token, user_id) SELECT ?, id FROM users WHERE login = 'admin'",
                          {sessionDigest(token)})) {
    std::fprintf(stderr, "no session in %s\n", to.c_str());
    std::exit(1);
  }
  (void)(*db)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return to;
}

// The resident memory of a process in MB: all of it, its own (anonymous),
// the files it maps (the database, once per reader: a page read by 64
// readers counts 64 times) and its proportional share (each page it holds
// counted once, a page the system shares with others in part), which is
// what the process costs the machine.
struct Resident {
  double total = 0, anon = 0, file = 0, pss = 0;
};
void readKB(const std::string& path, std::initializer_list<std::pair<const char*, double*>> keys) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    for (const auto& [key, into] : keys) {
      if (line.rfind(key, 0) == 0) *into = std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024;
    }
  }
}
Resident residentOf(pid_t pid, bool withShare = true) {
  Resident r;
  const std::string proc = "/proc/" + std::to_string(pid);
  readKB(proc + "/status", {{"VmRSS:", &r.total}, {"RssAnon:", &r.anon}, {"RssFile:", &r.file}});
  // Walks every mapping: too slow to read at every sample.
  if (withShare) readKB(proc + "/smaps_rollup", {{"Pss:", &r.pss}});
  return r;
}

// The peak of a process's resident memory while it runs, read every 10 ms.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { loop(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  Resident peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  void loop() {
    for (int n = 0; !stop_; ++n) {
      const Resident r = residentOf(pid_, n % 10 == 0);
      {
        std::lock_guard lock(mu_);
        peak_.total = std::max(peak_.total, r.total);
        peak_.anon = std::max(peak_.anon, r.anon);
        peak_.file = std::max(peak_.file, r.file);
        peak_.pss = std::max(peak_.pss, r.pss);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid_;
  std::mutex mu_;
  Resident peak_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string mb(const Resident& r) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%5.0f / %5.0f / %4.0f / %4.0f", r.total, r.anon, r.file, r.pss);
  return buf;
}

// `clients` pages at once, each on a connection of its own; false when one
// of them did not end whole.
bool burst(const Child& c, const std::string& path, int clients) {
  std::atomic<int> whole{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      httplib::Client cli("127.0.0.1", c.port());
      cli.set_read_timeout(600);
      if (fetch(cli, c, path).whole()) ++whole;
    });
  }
  for (std::thread& t : threads) t.join();
  return whole == clients;
}

// Before, at the peak of and after a page alone and two bursts, for each
// program; idle `idle` seconds after each.
void memory(const std::vector<std::pair<std::string, Child*>>& programs, const std::string& path, int clients,
            int idle) {
  std::printf("%-7s %-15s %29s %29s %29s  %s\n", "program", "step", "before", "peak", "after",
              "MB: all / own / files / share");
  for (const auto& [name, child] : programs) {
    auto step = [&, &name = name, child = child](const char* what, int n) {
      const Resident before = residentOf(child->pid());
      bool ok;
      Resident peak;
      {
        Sampler s(child->pid());
        ok = burst(*child, path, n);
        peak = s.peak();
      }
      std::this_thread::sleep_for(std::chrono::seconds(idle));
      const Resident after = residentOf(child->pid());
      std::printf("%-7s %-15s %29s %29s %29s%s  own per page %.1f MB\n", name.c_str(), what, mb(before).c_str(),
                  mb(peak).c_str(), mb(after).c_str(), ok ? "" : "  (a list did not end whole)",
                  (peak.anon - before.anon) / n);
      std::fflush(stdout);
    };
    step("one alone", 1);
    const std::string many = std::to_string(clients) + " at once";
    step(many.c_str(), clients);
    step(many.c_str(), clients);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  int runs = 7, clients = 64, idle = 10;
  bool mem = false;
  std::string before, only, dump, list = "/reports/pricelist";
  fs::path shops = "/tmp/grown-shops";
  fs::path program = fs::path(argv[0]).parent_path().parent_path() / "zazaviruvuz";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--before" && i + 1 < argc) before = argv[++i];
    else if (a == "--program" && i + 1 < argc) program = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--clients" && i + 1 < argc) clients = std::max(1, std::atoi(argv[++i]));
    else if (a == "--idle" && i + 1 < argc) idle = std::max(0, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--page" && i + 1 < argc) list = argv[++i];
    else if (a == "--shops" && i + 1 < argc) shops = argv[++i];
    else if (a == "--dump" && i + 1 < argc) dump = argv[++i];
    else if (a == "--memory") mem = true;
    else if (int64_t n = parseSize(a); n > 0) sizes.push_back(n);
    else {
      std::fprintf(stderr,
                   "usage: %s [--before EXE] [--program EXE] [--runs N] [--only TEXT] [--memory] [--page PATH] "
                   "[--clients N] [--idle S] [--shops DIR] [--dump DIR] [GOODS…]   (GOODS: 10k, 100k, 1m)\n",
                   argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = mem ? std::vector<int64_t>{100000} : std::vector<int64_t>{10000, 100000, 1000000};
  const fs::path work = fs::temp_directory_path() / ("report-stream-bench-" + std::to_string(::getpid()));
  std::printf("the grown shop; now = %s%s; %d requests per page and side (a third at 1M), in turns\n",
              program.c_str(), before.empty() ? "" : ("; before = " + before).c_str(), runs);
  for (int64_t n : sizes) {
    GrownShop spec;
    spec.goods = n;
    auto shop = grownShopFolder(spec, shops);
    if (!shop) return 1;
    const std::string token = "stream-bench";
    // Both programs share a processor, and the client takes another: on
    // this shared machine one processor can run at half another's speed.
    const std::vector<int> cpus = allowedProcessors();
    if (cpus.size() >= 2) pinTo(cpus[1]);
    double upgrade = 0;
    const fs::path nowShop = shopCopy(*shop, work / "now", token, &upgrade);
    std::optional<Child> now, old;
    now.emplace(program.string(), nowShop, token);
    if (!before.empty()) old.emplace(before, shopCopy(*shop, work / "before", token), token);
    if (cpus.size() >= 2) pinTo(cpus[0]);
    std::printf("\n%s goods: the upgrade of this build took %.1f s; started in %.1f s%s\n", label(n).c_str(), upgrade,
                now->startSeconds,
                old ? (", before: " + std::to_string(old->startSeconds).substr(0, 4) + " s").c_str() : "");
    if (mem) {
      std::vector<std::pair<std::string, Child*>> programs = {{"now", &*now}};
      if (old) programs.push_back({"before", &*old});
      memory(programs, list, clients, idle);
      continue;
    }
    httplib::Client a("127.0.0.1", now->port()), b("127.0.0.1", old ? old->port() : now->port());
    for (httplib::Client* c : {&a, &b}) {
      c->set_keep_alive(true);
      c->set_read_timeout(600);
    }
    if (!dump.empty()) {
      const fs::path out = fs::path(dump) / label(n);
      fs::create_directories(out);
      int k = 0;
      for (const Page& pg : kPages) {
        for (auto [side, cli, child] : {std::tuple{"now", &a, &*now}, std::tuple{"before", &b, old ? &*old : &*now}}) {
          std::string body;
          fetch(*cli, *child, pg.path, &body);
          std::ofstream(out / (std::to_string(k) + "-" + side + ".html"), std::ios::binary) << body;
        }
        ++k;
      }
      continue;
    }
    const int r = n >= 1000000 ? std::max(1, runs / 3) : runs;
    std::printf("%-20s %10s %10s %6s %5s %10s %10s %10s %10s %18s\n", "page", "bytes", "before", "whole", "same",
                "now p50", "p25-p75", "before p50", "p25-p75", "now/before");
    for (const Page& pg : kPages) {
      if (!chosenPage(pg.name, only)) continue;
      Got gotNow, gotOld;
      // Without a program from before, this build is timed alone.
      Alternated t = alternate(
          r, [&] { gotNow = fetch(a, *now, pg.path); },
          [&] {
            if (old) gotOld = fetch(b, *old, pg.path);
            else gotOld = gotNow;
          });
      char spreadA[32], spreadB[32];
      std::snprintf(spreadA, sizeof spreadA, "%.0f-%.0f", percentile(t.a, 0.25), percentile(t.a, 0.75));
      std::snprintf(spreadB, sizeof spreadB, "%.0f-%.0f", percentile(t.b, 0.25), percentile(t.b, 0.75));
      if (!old) {
        std::printf("%-20s %10zu %10s %3s/%-2s %5s %10.1f %10s %10s %10s %18s\n", pg.name, gotNow.bytes, "-",
                    gotNow.whole() ? "yes" : "NO", "-", "-", percentile(t.a, 0.5), spreadA, "-", "-", "-");
        std::fflush(stdout);
        continue;
      }
      std::printf("%-20s %10zu %10zu %3s/%-2s %5s %10.1f %10s %10.1f %10s %18s\n", pg.name, gotNow.bytes,
                  gotOld.bytes, gotNow.whole() ? "yes" : "NO", gotOld.whole() ? "y" : "n",
                  gotNow.hash == gotOld.hash ? "yes" : "no", percentile(t.a, 0.5), spreadA, percentile(t.b, 0.5),
                  spreadB, ratioText(ratioOf(t.a, t.b)).c_str());
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
