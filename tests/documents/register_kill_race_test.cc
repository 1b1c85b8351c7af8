// Several tills sell, take cash in and out and cancel while the shift is
// closed again and again, and the real program is killed with SIGKILL at
// moments nobody chose; each till repeats what was not answered, as a
// cashier would. Every shift the books closed holds what the register's Z
// report for it counted.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "core/session_token.h"
#include "core/settings.h"
#include "harness/fake_kkt.h"
#include "harness/harness.h"
#include "harness/process.h"
#include "register_books.h"

namespace {

using namespace testing_zz;
using namespace std::chrono_literals;

constexpr int kTills = 4;
constexpr int kOpsPerTill = 20;  // sale, deposit, card sale, withdrawal, cancel of the sale, in turn
// The register's tasks the program sends in each round before it is killed.
constexpr int kTasksBeforeKill[] = {7, 13, 5, 19, 11};

const std::vector<std::string> kNoBrowser = {"PATH=/nonexistent", "DISPLAY=", "WAYLAND_DISPLAY="};
constexpr int64_t kPrice = 20400;

std::string tokenOf(int till) { return "till-" + std::to_string(till); }
constexpr const char* kCloserToken = "closer";

// The program on a data folder.
class KilledProgram {
 public:
  explicit KilledProgram(const std::string& dir)
      : port_(freePort()),
        child_(ZZ_BINARY, {"-nobrowser", "-data", dir, "-addr", "127.0.0.1:" + std::to_string(port_)},
               kNoBrowser) {}
  KilledProgram(const KilledProgram&) = delete;
  ~KilledProgram() {
    if (child_.running()) {
      child_.signal(SIGTERM);
      child_.wait(30s);
    }
  }
  // Its own sign-in page, not the one that answers while the database is
  // upgraded.
  bool started() {
    return waitUntil(
        [&] {
          auto r = client().Get("/login");
          return r && r->status == 200;
        },
        30s, 50ms);
  }
  std::optional<httplib::Response> post(const std::string& token, const std::string& path,
                                        const std::string& form = "") {
    auto r = client().Post(path, {{"Cookie", "zazaviruvuz=" + token}}, form, "application/x-www-form-urlencoded");
    if (!r) return std::nullopt;
    return *r;
  }
  std::optional<httplib::Response> get(const std::string& token, const std::string& path) {
    auto r = client().Get(path, {{"Cookie", "zazaviruvuz=" + token}});
    if (!r) return std::nullopt;
    return *r;
  }
  void kill() {
    child_.signal(SIGKILL);
    child_.wait(10s);
  }
  std::string stderrText() { return child_.stderrText(); }

 private:
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(scaled(2s));
    c.set_read_timeout(scaled(120s));
    return c;
  }
  int port_;
  Child child_;
};

// What one attempt at an operation came to.
enum class Came { Done, Again, Gone };

struct Till {
  int number = 0;
  std::vector<int64_t> drafts;  // its sales, one per sale it makes
  int done = 0;                 // operations finished
  size_t nextDraft = 0;
  std::vector<int64_t> posted;  // its cash sales posted and not cancelled
};

class KillRaceShop {
 public:
  KillRaceShop(const FakeKkt& fake) {
    const int64_t role = exec(
        "INSERT INTO roles(tenant_id, name, perms) VALUES (1, 'r', 'sale,return,cancel_posted,cash,pay_card')");
    auto user = [&](const std::string& login, const std::string& token) {
      const int64_t id = exec(
          "INSERT INTO users(tenant_id, point_id, login, name, pass_hash, role_id) VALUES (1, 1, ?, ?, '', ?)",
          {login, login, role});
      exec("INSERT INTO sessions(token, user_id) VALUES (?, ?)", {sessionDigest(token), id});
      return id;
    };
    const int64_t phone =
        exec("INSERT INTO goods(uuid, tenant_id, name, qty, price) VALUES ('g', 1, 'Чехол', 1000000, ?)", {kPrice});
    user("closer", kCloserToken);
    int64_t number = 0;
    for (int t = 0; t < kTills; ++t) {
      Till till;
      till.number = t;
      const int64_t author = user("till" + std::to_string(t), tokenOf(t));
      for (int i = 0; i < kOpsPerTill; i += 5) {
        for (const char* settlement : {"cash", "card"}) {
          const int64_t doc = exec(
              "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, user_id, sum, settlement) "
              "VALUES (lower(hex(randomblob(16))), 1, 1, 'sale', ?, '2024-05-01', ?, ?, ?)",
              {++number, author, kPrice, settlement});
          exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
               "VALUES (?, ?, 1000, 0, ?, ?, 1)",
               {doc, phone, kPrice, kPrice});
          till.drafts.push_back(doc);
        }
      }
      tills.push_back(std::move(till));
    }
    for (auto [key, value] : {std::pair<std::string, std::string>{"kkt_mode", "atol"},
                              {"kkt_url", fake.url()},
                              {"kkt_test_poll_ms", "5"}}) {
      EXPECT_TRUE(setSetting(db(), 1, key, value));
    }
    close();
  }

  const std::string& dir() const { return dir_.path(); }
  db::DB& db() {
    if (!db_) {
      auto opened = db::DB::open(dir_.path() + "/point.db");
      if (!opened) throw std::runtime_error(opened.error());
      db_ = std::move(*opened);
      if (Status st = db_->migrate(); !st) throw std::runtime_error(st.error());
      if (Status st = db_->seed(); !st) throw std::runtime_error(st.error());
    }
    return *db_;
  }
  int64_t exec(const std::string& sql, db::Args args = {}) {
    auto r = db().exec(sql, std::move(args));
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? r->lastInsertId : 0;
  }
  void close() {
    db_.reset();
    books_.reset();
  }
  // A handle that only reads, beside the running program.
  db::DB& books() {
    if (!books_) {
      auto opened = db::DB::open(dir_.path() + "/point.db");
      if (!opened) throw std::runtime_error(opened.error());
      books_ = std::move(*opened);
    }
    return *books_;
  }

  std::vector<Till> tills;

 private:
  TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<db::DB> books_;
};

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The desk of one run: the program, the register's tape and the books.
struct Desk {
  KilledProgram& program;
  const FakeKkt& fake;
  db::DB& books;  // read beside the running program
};

// A call's page, looked at; where it asks the cashier, the cashier answers
// from the register's tape. False when the program is gone.
bool lookedAt(Desk& d, const std::string& token, const std::string& page) {
  auto shown = d.program.get(token, page);
  if (!shown) return false;
  if (shown->body.find("name=\"said\"") == std::string::npos) return true;
  auto uuids = d.books.queryRow("SELECT uuids FROM register_calls WHERE id = ?",
                                {atoll(page.substr(page.rfind('/') + 1).c_str())});
  EXPECT_TRUE(uuids && *uuids);
  bool printed = false;
  if (uuids && *uuids) {
    std::string all = (**uuids).s(0);
    for (size_t from = 0; from <= all.size();) {
      size_t comma = all.find(',', from);
      if (comma == std::string::npos) comma = all.size();
      printed = printed || d.fake.printedUUID(all.substr(from, comma - from));
      from = comma + 1;
    }
  }
  return d.program.post(token, page, printed ? "said=printed" : "said=none").has_value();
}

// The cashier's way with an answer: a call's page is looked at (the
// program asks the driver there), anything but the operation's own landing
// is tried again.
Came judged(Desk& d, const std::string& token, const std::optional<httplib::Response>& r,
            const std::string& landing, const char* doneToo = nullptr) {
  if (!r) return Came::Gone;
  const std::string to = r->get_header_value("Location");
  if (r->status == 302 && to == landing) return Came::Done;
  if (doneToo && (r->body.find(doneToo) != std::string::npos || to.find(doneToo) != std::string::npos)) {
    return Came::Done;
  }
  if (startsWith(to, "/cash/register/") && !lookedAt(d, token, to)) return Came::Gone;
  return Came::Again;
}

// One operation of a till: its `done`-th.
Came attempt(Desk& d, Till& t) {
  KilledProgram& p = d.program;
  const std::string token = tokenOf(t.number);
  const std::string sum = std::to_string(100 + t.number);
  switch (t.done % 5) {
    case 0:
    case 2: {
      const int64_t doc = t.drafts[t.nextDraft];
      const std::string page = "/docs/" + std::to_string(doc);
      // Posted before the kill took the answer: the repeat is told so.
      Came c = judged(d, token, p.post(token, page + "/post"), page, "документ уже проведён");
      if (c == Came::Done) {
        ++t.nextDraft;
        if (t.done % 5 == 0) t.posted.push_back(doc);
      }
      return c;
    }
    case 1:
      // Booked meanwhile by another operation: the repeat is told so.
      return judged(d, token, p.post(token, "/cash/op", "kind=in&sum=" + sum), "/cash", "уже+принято");
    case 3:
      return judged(d, token, p.post(token, "/cash/op", "kind=out&sum=" + sum), "/cash", "уже+принято");
    default: {
      const std::string page = "/docs/" + std::to_string(t.posted.back());
      Came c = judged(d, token, p.post(token, page + "/cancel"), page);
      if (c == Came::Done) t.posted.pop_back();
      return c;
    }
  }
}

// The tills and the closer until the program is gone or every operation is
// done; true when everything was done.
bool runTills(Desk& d, std::vector<Till>& tills, std::atomic<bool>& finished) {
  KilledProgram& p = d.program;
  std::atomic<int> busy{kTills};
  std::atomic<bool> gone{false};
  std::atomic<int> done{0};
  std::atomic<int> again{0};   // answers that were not the operation's own
  std::atomic<int> closes{0};  // attempts of the closer
  std::vector<std::thread> threads;
  for (Till& t : tills) {
    threads.emplace_back([&] {
      for (int tries = 0; t.done < kOpsPerTill && !gone && tries < 500; ++tries) {
        Came c = attempt(d, t);
        if (c == Came::Gone) gone = true;
        if (c == Came::Done) {
          ++t.done;
          ++done;
        }
        if (c == Came::Again) {
          // Refused while a close is unfinished, or an earlier call is:
          // tried again once the closer has been at it.
          ++again;
          const int seen = closes;
          waitUntil([&] { return closes > seen || gone; }, 10s, 2ms);
        }
      }
      --busy;
    });
  }
  threads.emplace_back([&] {
    while (busy > 0 && !gone) {
      // A close after every few operations of the tills, or at once when
      // they are refused.
      const int seen = done;
      const int refused = again;
      waitUntil([&] { return done >= seen + 3 || again > refused || busy == 0 || gone; }, 20s, 2ms);
      auto r = p.post(kCloserToken, "/cash/close", "cash_fact=");
      if (!r) {
        gone = true;
        break;
      }
      const std::string to = r->get_header_value("Location");
      if (startsWith(to, "/cash/register/") && !lookedAt(d, kCloserToken, to)) gone = true;
      ++closes;
    }
    ++closes;
  });
  for (auto& th : threads) th.join();
  finished = true;
  for (const Till& t : tills) {
    if (t.done < kOpsPerTill) return false;
  }
  return true;
}

TEST(RegisterKillRace, EveryClosedShiftHoldsWhatItsZReportCounted) {
  FakeKkt fake;
  // A little time in each task widens the moments a kill may come at.
  fake.on("closeShift", FakeKkt::ready().slow(15ms));
  fake.on("sell", FakeKkt::ready().slow(5ms));
  fake.on("sellReturn", FakeKkt::ready().slow(5ms));
  KillRaceShop shop(fake);

  for (int tasks : kTasksBeforeKill) {
    SCOPED_TRACE("killed after " + std::to_string(tasks) + " tasks");
    KilledProgram program(shop.dir());
    ASSERT_TRUE(program.started()) << program.stderrText();
    const size_t before = fake.types().size();
    std::atomic<bool> finished{false};
    std::thread killer([&] {
      waitUntil([&] { return finished || fake.types().size() >= before + tasks; }, 60s, 2ms);
      program.kill();
    });
    Desk desk{program, fake, shop.books()};
    runTills(desk, shop.tills, finished);
    finished = true;
    killer.join();
  }

  {
    KilledProgram last(shop.dir());
    ASSERT_TRUE(last.started()) << last.stderrText();
    std::atomic<bool> finished{false};
    Desk desk{last, fake, shop.books()};
    ASSERT_TRUE(runTills(desk, shop.tills, finished)) << "the tills did not get through";
    // The last shift closes once every call is finished.
    bool closed = false;
    for (int tries = 0; tries < 200 && !closed; ++tries) {
      auto r = last.post(kCloserToken, "/cash/close", "cash_fact=");
      ASSERT_TRUE(r);
      const std::string to = r->get_header_value("Location");
      if (startsWith(to, "/cash/register/")) {
        ASSERT_TRUE(lookedAt(desk, kCloserToken, to));
      }
      closed = startsWith(to, "/cash/shifts/") || to.find("Открытой+смены+нет") != std::string::npos;
    }
    ASSERT_TRUE(closed);
  }

  shop.close();
  db::DB& db = shop.db();
  auto count = [&](const char* sql) {
    auto n = db.scalar(sql);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  };
  EXPECT_EQ(count("SELECT count(*) FROM shifts WHERE closed_at IS NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM register_calls WHERE state IN ('out', 'printed')"), 0);
  ASSERT_FALSE(fake.shifts().empty());
  EXPECT_FALSE(fake.shifts().back().open) << "papers no shift of the books holds";
  const std::vector<register_books::Summed> books = register_books::closedShifts(db);
  EXPECT_GE(books.size(), 3u);
  EXPECT_EQ(books, register_books::zReports(fake));
}

}  // namespace
