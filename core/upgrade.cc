#include "core/upgrade.h"

#include <unistd.h>

#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/log.h"

namespace db {

namespace {

// How often a held step looks whether it may go on.
constexpr auto kHoldPoll = std::chrono::milliseconds(20);

thread_local UpgradeRun* running = nullptr;

using Clock = std::chrono::steady_clock;

// "14,2" seconds since `from`.
std::string secondsSince(Clock::time_point from) {
  const int64_t tenths = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count() / 100;
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

void holdWhileAsked() {
  const char* hold = std::getenv(kUpgradeHoldEnv);
  if (!hold || !*hold) return;
  while (::access(hold, F_OK) == 0) std::this_thread::sleep_for(kHoldPoll);
}

// The objects a script makes, as "type name" (sqlite_master's words), when
// every statement of it is a "CREATE … IF NOT EXISTS name"; nothing when one
// is anything else (which then has to run to know).
std::optional<std::vector<std::string>> madeObjects(std::string_view sql) {
  std::vector<std::string> names;
  auto upper = [](std::string_view w) {
    std::string u(w);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  };
  size_t from = 0;
  while (from < sql.size()) {
    // The statement ends at the first ";" that completes it (a trigger's
    // body holds several).
    size_t end = from;
    std::string stmt;
    do {
      end = sql.find(';', end);
      end = end == std::string_view::npos ? sql.size() : end + 1;
      stmt = std::string(sql.substr(from, end - from));
    } while (end < sql.size() && !sqlite3_complete(stmt.c_str()));
    from = end;
    std::vector<std::string> words;
    for (size_t i = 0; i < stmt.size() && words.size() < 8;) {
      while (i < stmt.size() && !(std::isalnum(static_cast<unsigned char>(stmt[i])) || stmt[i] == '_')) {
        if (stmt.compare(i, 2, "--") == 0) {
          i = stmt.find('\n', i);
          if (i == std::string::npos) i = stmt.size();
          continue;
        }
        if (!std::isspace(static_cast<unsigned char>(stmt[i])) && stmt[i] != ';') return std::nullopt;
        ++i;
      }
      size_t j = i;
      while (j < stmt.size() && (std::isalnum(static_cast<unsigned char>(stmt[j])) || stmt[j] == '_')) ++j;
      if (j > i) words.push_back(stmt.substr(i, j - i));
      i = j;
      // Past the name the words are the statement's own.
      if (words.size() >= 2 && upper(words.back()) == "EXISTS") {
        while (i < stmt.size() && std::isspace(static_cast<unsigned char>(stmt[i]))) ++i;
        j = i;
        while (j < stmt.size() && (std::isalnum(static_cast<unsigned char>(stmt[j])) || stmt[j] == '_')) ++j;
        if (j == i) return std::nullopt;
        words.push_back(stmt.substr(i, j - i));
        break;
      }
    }
    if (words.empty()) continue;  // blanks and comments after the last
    size_t w = 0;
    if (upper(words[w++]) != "CREATE" || w >= words.size()) return std::nullopt;
    if (upper(words[w]) == "UNIQUE" || upper(words[w]) == "VIRTUAL") ++w;
    if (w >= words.size()) return std::nullopt;
    const std::string kind = upper(words[w++]);
    if (kind != "TABLE" && kind != "INDEX" && kind != "TRIGGER" && kind != "VIEW") return std::nullopt;
    if (words.size() != w + 4 || upper(words[w]) != "IF" || upper(words[w + 1]) != "NOT" ||
        upper(words[w + 2]) != "EXISTS")
      return std::nullopt;
    std::string type = kind;
    for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.push_back(type + " " + words[w + 3]);
  }
  return names;
}

}  // namespace

Result<bool> scriptMadeAlready(DB& db, std::string_view sql) {
  std::optional<std::vector<std::string>> names = madeObjects(sql);
  if (!names || names->empty()) return false;
  const std::set<std::string> distinct(names->begin(), names->end());
  const nlohmann::json list(distinct);
  const int64_t have = TRY(db.scalar(
      "SELECT count(*) FROM sqlite_master WHERE type || ' ' || name IN (SELECT value FROM json_each(?))",
      {list.dump()}));
  return have == static_cast<int64_t>(distinct.size());
}

UpgradeView UpgradeProgress::view() const {
  std::lock_guard lock(mu_);
  UpgradeView v = v_;
  if (v.step > 0) v.seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stepStart_).count();
  v.rows = rows_.load(std::memory_order_relaxed);
  return v;
}

void UpgradeProgress::setWaiting(bool waiting) {
  std::lock_guard lock(mu_);
  v_.waiting = waiting;
}

UpgradeRun::UpgradeRun(UpgradeProgress& progress, size_t steps) : progress_(progress), steps_(steps) {
  running = this;
  runStart_ = Clock::now();
}

UpgradeRun::~UpgradeRun() {
  running = nullptr;
  if (any_) logLine(stopped_ ? "обновление базы: остановлено через" : "обновление базы: закончено за",
                    secondsSince(runStart_), "с");
}

UpgradeRun* UpgradeRun::current() { return running; }

void UpgradeRun::enter(size_t step, const char* name) {
  step_ = step;
  name_ = name;
  started_ = false;
  stepStart_ = Clock::now();
  std::lock_guard lock(progress_.mu_);
  progress_.v_.step = step;
  progress_.v_.steps = steps_;
  progress_.v_.name = name;
  progress_.v_.done = 0;
  progress_.v_.total = 0;
  progress_.stepStart_ = stepStart_;
  progress_.rows_.store(0, std::memory_order_relaxed);
}

void UpgradeRun::leave(bool ok) {
  stopped_ = stopped_ || !ok;
  if (!started_) return;
  const int64_t rows = progress_.rows_.load(std::memory_order_relaxed);
  logLine("обновление базы: шаг", step_, name_, ok ? "готов за" : "прерван через", secondsSince(stepStart_),
          "с, записано строк:", rows);
}

void UpgradeRun::noteWrite() {
  if (started_) return;
  started_ = true;
  if (!any_) logLine("обновление базы: начато, шагов", steps_);
  any_ = true;
  logLine("обновление базы: шаг", step_, "из", steps_, name_, "начат");
  holdWhileAsked();
}

void UpgradeRun::progress(int64_t done, int64_t total) {
  std::lock_guard lock(progress_.mu_);
  progress_.v_.done = done;
  progress_.v_.total = total;
}

void noteUpgradeWrite() {
  if (running) running->noteWrite();
}

void stepProgress(int64_t done, int64_t total) {
  if (running) running->progress(done, total);
}

}  // namespace db
