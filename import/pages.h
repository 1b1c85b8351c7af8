// The import page, its file dialog call, the two import posts and their
// common result page. Every route needs the right "settings".
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/result.h"
#include "import/firebird.h"
#include "import/log.h"

// GET /import: both import forms with the saved connection, the files found,
// whether a server answers and when the last import ran.
void importForm(App& app, Req& req, Res& res);
// GET /import/pick: the desktop's open-file dialog, only for a request from
// this computer; JSON {"path": …}.
void importPick(App& app, Req& req, Res& res);
// POST /import/klavor: the legacy import, its connection settings kept first.
void importKlavorPost(App& app, Req& req, Res& res);
// POST /import/excel (multipart): the workbook import.
void importExcelPost(App& app, Req& req, Res& res);

// Whether a peer address (as the server reports it, without the port) is
// this computer.
bool isLocalAddress(std::string_view remoteAddress);
bool isLocal(const Req& req);

// What the import page shows, gathered by its handler.
struct ImportPageFacts {
  std::string host, path, user;  // the saved settings, empty when unset
  std::string last;              // the newest import of the audit, or empty
  int64_t goods = 0;             // live goods of the shop
  std::vector<FdbFile> found;    // newest first
  bool fbUp = false;
  bool firstAsked = false;       // the query field "first" is set
  bool native = false;           // own window, or a request from this computer
};
// The page's data: Vals (defaults filled in), Last, Goods, Found, FbUp,
// First, History, Native and the page's fixed fields.
nlohmann::json importPageData(const ImportPageFacts& facts);

// A run's duration as the result page writes it: "850ms", "12.5s", "1m5.25s".
std::string tookText(std::chrono::milliseconds took);

// The result page of either import: the log with a stop line when the run
// failed, the counters and the time since `start`.
void importResult(App& app, Req& req, Res& res, std::string_view source, const Status& outcome,
                  ImportLog& log, std::chrono::steady_clock::time_point start);
