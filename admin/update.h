// The program updating itself from its vendor: an hourly look at the update
// manifest, the offer every page asks for, and applying it (the installer
// downloaded and verified, the database copied, a shell script started
// detached that runs the installer once the program has ended and starts the
// program again).
//
// The update state is process-wide, behind one lock that is never held
// during network or disk work:
//   (1) the offer is set and cleared only by a successful manifest read;
//   (2) busy is true from the start of an apply until it fails, so only one
//       apply runs at a time; a successful apply ends the process with busy
//       still set.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/loop.h"

// The right that installing an update needs: it replaces and restarts the
// program for everyone, like the other program-wide actions.
inline constexpr const char* kUpdateRight = "settings";

// The manifest; every field text, other keys ignored.
struct updateInfo {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::string Notes;
};

// The manifest's JSON. Fails when it is no object, a field is not text, or
// the version is not a plain file-name part (letters, digits, ".", "_", "-",
// never ".."): the version names files on disk.
Result<updateInfo> parseManifest(std::string_view body);

// Whether version text `a` is newer than `b`: compared part by part at ".",
// each part a whole number (not a number: 0, missing: 0).
bool newerVersion(std::string_view a, std::string_view b);

// The address of the manifest with "t=<seconds>" joined to its query.
std::string manifestRequestURL(std::string_view url, int64_t seconds);

// One look at the manifest ("ZAZAVIRUVUZ_UPDATE_URL" when set, else the
// vendor's); updates the offer, logs what it found.
void checkUpdate(App& app);

// The current offer, if any, and whether an update is being applied.
std::optional<updateInfo> updateOffer();
bool updateBusy();

// Limits of one installer download.
struct DownloadLimits {
  int64_t maxBytes = int64_t{2} << 30;
  std::chrono::milliseconds within = std::chrono::minutes(10);
};
// Fetches the installer to `path`, hashing it on the way, and checks the
// digest against `sha256` (hexadecimal, either case). A wrong digest or an
// oversized body leaves no file.
Status download(const std::string& url, const std::string& path, const std::string& sha256,
                const DownloadLimits& limits = {});

// The arguments as the update script hands them back to the program: each
// one in double quotes behind a blank, with the characters that the shell
// would expand inside double quotes escaped.
std::string updateArgText(const std::vector<std::string>& args);

// How the process ends after a successful apply. The start-up gives the
// program's own end; without one the database is closed and the process
// ends with status 0. Tests put their own action here.
void setUpdateEndAction(std::function<void()> action);

// The background check of the main program: the first after `firstDelay`,
// then one every `period`. Destroying the loop stops it.
class UpdateLoop : public BackgroundLoop {
 public:
  explicit UpdateLoop(App& app, std::chrono::milliseconds firstDelay = std::chrono::seconds(5),
                      std::chrono::milliseconds period = std::chrono::hours(1));
};

// Starts the loop with the program's own end for a successful apply; the
// start-up keeps it for the life of the process.
std::unique_ptr<UpdateLoop> updateLoop(App& app, std::function<void()> endProcess);

// GET /update/status: the state as JSON; the offer only to a user holding
// kUpdateRight.
void updateStatus(App& app, Req& req, Res& res);
// POST /update/apply (kUpdateRight): applies the offer.
void updateApply(App& app, Req& req, Res& res);
