#include "admin/shutdown.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kStopTitle = "Программа остановлена";
// The stop page must reach the browser before the process ends.
constexpr auto kStopDelay = 300ms;
// How long the stop waits for a running transaction before ending anyway.
constexpr auto kCloseWait = 5s;

std::mutex stopMu;
std::function<void()> stopAction;  // guarded by stopMu
std::atomic<bool> stopping{false};

// The stop page shows nothing but its fixed text.
struct ByePage {};
TPL_FIELDS(ByePage)

// Closes the database, waiting a bounded time for a running transaction, and
// ends the process.
void endProcess(App& app) {
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  std::thread([&app, closed] {
    app.db.close();
    closed->set_value();
  }).detach();
  if (done.wait_for(kCloseWait) != std::future_status::ready) {
    logLine("остановка: база занята, выход без закрытия");
  }
  logClose();
  std::_Exit(0);
}

}  // namespace

void setStopAction(std::function<void()> action) {
  std::lock_guard lock(stopMu);
  stopAction = std::move(action);
  stopping = false;
}

void shutdown(App& app, Req& req, Res& res) {
  app.render(res, req, "bye.html", ByePage{}, {.Title = kStopTitle});
  if (stopping.exchange(true)) return;
  std::string login = req.user()->Login;
  std::thread([&app, login] {
    std::this_thread::sleep_for(kStopDelay);
    logLine("остановлена пользователем", login);
    std::function<void()> end;
    {
      std::lock_guard lock(stopMu);
      end = stopAction;
    }
    if (end) {
      end();
    } else {
      endProcess(app);
    }
  }).detach();
}
