#include "app/program.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "admin/admintool.h"
#include "admin/backup.h"
#include "catalogue/attachments.h"
#include "catalogue/search.h"
#include "core/embedded.h"
#include "core/focus.h"
#include "core/funcs.h"
#include "core/log.h"
#include "core/middleware.h"
#include "core/scratch.h"
#include "core/static_files.h"
#include "documents/barcode.h"
#include "documents/inventory.h"
#include "documents/vocabulary.h"
#include "documents/words.h"
#include "platform/files.h"
#include "reports/columns.h"

void keepRequestMemory() {
  // A page's answer and its rows (half a megabyte for a list of 500 goods)
  // are freed when the request ends. With glibc's starting thresholds the
  // arena goes back to the system after every request and the next one
  // faults it in again page by page, which cost more than rendering the
  // page; with the ceilings they climb to, every arena kept up to 64 MB
  // free and 64 arenas kept 2 GB after a burst of report pages. So each
  // arena keeps 4 MB free at its top (a list page many times over), blocks
  // of 1 MB and more are mapped apart and go back when freed, and threads
  // share at most 8 arenas. The server gives back what lies free inside
  // the heaps after large exchanges (malloc_trim).
  mallopt(M_ARENA_MAX, 8);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

namespace {

Status mkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::internal("mkdir " + path + ": " + ec.message());
  return {};
}

// What a killed run left (copies on their way to a download, private copies
// of legacy databases, part files of stored copies) is removed by the main
// program at start, and only while no other process holds the data folder's
// "tmp": the administration tool or another copy of the program on the same
// folder keeps its files. Without the folder, downloads and imports fail on
// their own and the rest runs.
ScratchClaim claimScratch(const std::string& dataDir, Mode mode) {
  std::function<void()> clear;
  if (mode == Mode::Main) clear = [&dataDir] { removeCopyLeftovers(dataDir); };
  auto claim = ScratchClaim::take(dataDir, clear);
  if (!claim) {
    logLine("временная папка:", claim.error());
    return {};
  }
  if (mode == Mode::Main && !claim->cleared())
    logLine("временная папка: занята другим процессом на этой папке данных, не очищаю");
  return std::move(*claim);
}

// What the program writes in the data folder: the database and its journals,
// the log, the keys of the hand-over, and the folders of attachments, copies,
// temporary files, updates, the legacy engine's locks and the window's
// profile. Whatever else a user keeps beside them is left as it is.
constexpr const char* kOwnEntries[] = {
    "point.db", "point.db-wal", "point.db-shm", "point.db-journal", "zazaviruvuz.log", "focus.key",
    "admintool-focus.key", "attachments", "backups", "tmp", "updates", "fbtmp", "webview2",
};

// The shop's data is its user's alone: a folder an earlier version left open
// to other users of the computer (0755, files 0644) is closed once, and the
// log says so that once.
void closeDataFolder(const std::string& dataDir) {
  platform::Closed all = platform::closeToOthers(dataDir, platform::Reach::Itself);
  for (const char* name : kOwnEntries) {
    platform::Closed one = platform::closeToOthers(dataDir + "/" + name);
    all.changed += one.changed;
    if (one.failed > 0 && all.failed == 0) all.failure = one.failure;
    all.failed += one.failed;
  }
  if (all.changed > 0)
    logLine("папка данных закрыта для других пользователей:", dataDir, "(исправлены права", all.changed,
            "файлов и папок)");
  if (all.failed > 0) logLine("папка данных: не удалось закрыть", all.failed, "файлов и папок:", all.failure);
}

}  // namespace

Result<std::unique_ptr<Program>> Program::prepare(const std::string& dataDir, Mode mode) {
  std::unique_ptr<Program> p(new Program);
  p->mode_ = mode;
  platform::ownerOnlyFiles();
  TRY(mkdirAll(dataDir + "/attachments"));
  logOpen(dataDir + "/zazaviruvuz.log");
  closeDataFolder(dataDir);
  // The attachments folder belongs to the program's own user.
  protectDir(dataDir + "/attachments");
  p->scratch_ = claimScratch(dataDir, mode);

  registerSearch();
  auto db = db::DB::open(dataDir + "/point.db");
  if (!db) return db.err().wrap("база");
  p->db_ = std::move(*db);

  p->app_ = std::make_unique<App>(*p->db_, dataDir);
  for (const SettlementRow& s : kSettlements) p->app_->settlementKinds.emplace_back(s.code);
  tpl::FuncMap funcs = funcMap();
  vocabularyFuncs(funcs);
  documentFuncs(funcs);
  reportFuncs(funcs);
  inventoryFuncs(funcs);
  barcodeFuncs(funcs);
  p->app_->tpl = TRY(tpl::Set::parse(embedded::templates(), std::move(funcs)));
  return p;
}

namespace {

// Holds the data folder while its database is upgraded: a copy started
// beside one that upgrades (the administration tool, another address) waits
// for it, rather than meeting its long transaction on the file's lock and
// failing half-way. Released when it goes.
class UpgradeTurn {
 public:
  UpgradeTurn(const std::string& dataDir, db::UpgradeProgress& progress)
      : fd_(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // A folder that cannot be locked (some network file systems) is
    // upgraded as before, guarded by the database's own lock alone.
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    progress.setWaiting(true);
    logLine("база: её обновляет другая копия программы на этой папке данных, жду");
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    progress.setWaiting(false);
  }
  ~UpgradeTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  UpgradeTurn(const UpgradeTurn&) = delete;
  UpgradeTurn& operator=(const UpgradeTurn&) = delete;

 private:
  int fd_;
};

}  // namespace

Status Program::upgrade() {
  started_.store(true, std::memory_order_release);
  {
    UpgradeTurn turn(app_->data, upgrade_);
    if (Status st = db_->migrate(upgrade_); !st) return st.err().wrap("миграция");
    if (Status st = db_->seed(); !st) return st.err().wrap("начальные данные");
  }
  // The planner's statistics before the pages read; a failure only costs
  // plans, so it is logged and the start goes on.
  db::keepStatistics(*db_);
  if (mode_ == Mode::Main) {
    db::DB* handle = db_.get();
    statistics_ = std::make_unique<BackgroundLoop>(
        [handle](const BackgroundLoop&) { db::keepStatistics(*handle); }, db::DB::kStatisticsPeriod,
        db::DB::kStatisticsPeriod, BackgroundLoop::Pace::AfterPass);
  }
  ready_.store(true, std::memory_order_release);
  return {};
}

Result<std::unique_ptr<Program>> Program::open(const std::string& dataDir, Mode mode) {
  std::unique_ptr<Program> p = TRY(prepare(dataDir, mode));
  TRY(p->upgrade());
  return p;
}

Program::~Program() {
  statistics_.reset();
  server_.stop();
  if (db_) db_->close();
}

Status Program::listen(const std::string& addr, Hosts hosts) {
  loopbackOnly_ = hosts == Hosts::ByAddress && isLoopbackListen(addr);
  machine_ = machineName();
  TRY(server_.bind(addr));
  // Only once the address is ours: a start that finds it taken reads the
  // running program's key and must not replace it.
  if (auto key = writeFocusKey(focusKeyPath(app_->data, mode_))) {
    app_->focusKey = std::move(*key);
  } else {
    logLine("ключ окна:", key.error());
  }
  return {};
}

std::string focusKeyPath(const std::string& dataDir, Mode mode) {
  return dataDir + (mode == Mode::Admin ? "/admintool-focus.key" : "/focus.key");
}

bool Program::knownHost(std::string_view host) const {
  if (loopbackOnly_) return loopbackHost(host);
  if (lanHost(host, machine_)) return true;
  // Read only for the rare other names, so a name added to the setting
  // takes effect without a restart.
  return listedHost(host, app_->setting(0, kAllowedHostsKey));
}

void Program::buildRoutes(const std::function<void(App&, Router&)>& extra) {
  App& app = *app_;
  if (mode_ == Mode::Main) {
    useMainGates(app, router_);
    mainRoutes(app, router_);
  } else {
    router_.setGuard(sameSite);
    adminToolRoutes(app, router_);
  }
  if (extra) extra(app, router_);
  server_.setUploadMemory([](const std::string& path) {
    return path == "/import/excel" ? size_t{64} << 20 : size_t{32} << 20;
  });
  server_.setAdmission([this](Req& req, Res& res) {
    if (!hostAllowed(req, res)) return BodyUse::Refused;
    if (!ready()) {
      answerUpgrading(req, res);
      return BodyUse::Refused;
    }
    BodyUse use = mode_ == Mode::Admin ? adminAdmit(*app_, router_, req, res) : admitPage(*app_, router_, req, res);
    // A stranger's body (the sign-in forms) is small, whatever the route.
    return use == BodyUse::Refused || signedIn(req) ? use : BodyUse::Public;
  });
  server_.setEntry([this](Req& req, Res& res) {
    if (!hostAllowed(req, res)) return;
    if (!ready()) return answerUpgrading(req, res);
    if (mode_ == Mode::Admin) {
      adminAuth(*app_, router_, req, res);
    } else {
      servePage(*app_, router_, req, res);
    }
  });
}

bool Program::hostAllowed(Req& req, Res& res) const {
  // Two Hosts that differ name no one server.
  std::optional<std::string> host = soleHeader(req, "Host");
  if (host && knownHost(*host)) return true;
  res.status = 403;
  res.set_content("Неверный адрес сервера\n", "text/plain; charset=utf-8");
  return false;
}

namespace {

// What the page shows of the upgrade.
struct UpgradingPage {
  bool Waiting = false;
  int64_t Step = 0;
  int64_t Steps = 0;
  std::string Name;
  int64_t Seconds = 0;
  int64_t Rows = 0;
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t Refresh = kUpgradingRefreshSeconds;
};
TPL_FIELDS(UpgradingPage, Waiting, Step, Steps, Name, Seconds, Rows, Done, Total, Refresh)

}  // namespace

void upgradingPage(App& app, const db::UpgradeView& v, Req& req, Res& res) {
  UpgradingPage page{.Waiting = v.waiting,
                     .Step = static_cast<int64_t>(v.step),
                     .Steps = static_cast<int64_t>(v.steps),
                     .Name = v.name,
                     .Seconds = v.seconds,
                     .Rows = v.rows,
                     .Done = v.done,
                     .Total = v.total};
  app.render(res, req, "upgrading.html", page);
  res.status = 503;
  res.set_header("Retry-After", std::to_string(kUpgradingRefreshSeconds));
  res.set_header("Cache-Control", "no-store");
}

void Program::answerUpgrading(Req& req, Res& res) {
  const bool get = req.method() == "GET" || req.method() == "HEAD";
  // The page's style needs no database.
  if (get && req.path().starts_with("/static/")) return staticFiles(*app_, req, res);
  if (get && req.path() == "/focus") {
    // A second start brings the window to the front as always. A copy
    // without a window says it is busy, so that the second start leaves it
    // to its upgrade instead of ending it to take the port.
    if (auto focus = app_->focus(); focus && *focus) return focusWindow(*app_, router_, req, res);
    res.status = 503;
    res.set_header("Retry-After", std::to_string(kUpgradingRefreshSeconds));
    res.set_content("база обновляется\n", "text/plain; charset=utf-8");
    return;
  }
  upgradingPage(*app_, upgrade_.view(), req, res);
}

bool Program::signedIn(const Req& req) const {
  return mode_ == Mode::Admin ? adminValid(*app_, req.cookie(kAdminCookie)) : req.user() != nullptr;
}

Status Program::serve() { return server_.serve(); }

void Program::stop() {
  server_.stop();
  // The tool's sessions end with it. One that never served (a second start
  // that handed over, or ended while it upgraded) has made none: the
  // sessions are the running tool's, and an upgrade holds the database.
  if (mode_ == Mode::Admin && app_ && ready()) endToolSessions(*app_);
}

std::string baseAddress(const std::string& addr) {
  std::string a = addr;
  if (size_t pos = a.find("0.0.0.0"); pos != std::string::npos) a.replace(pos, 7, "127.0.0.1");
  // An empty or unspecified host still reaches this machine on loopback.
  size_t colon = a.rfind(':');
  if (colon != std::string::npos) {
    std::string host = a.substr(0, colon);
    if (host.empty() || host == "[::]" || host == "::") a = "127.0.0.1" + a.substr(colon);
  }
  return "http://" + a;
}
