// The import page, its file dialog call, the two import posts and their
// common result page. Every route needs the right "settings".
#pragma once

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

inline constexpr const char* kImportTitle = "Импорт";

// The import page (import.html), under the title kImportTitle in the
// section "settings".
struct ImportPage {
  // The connection with its defaults filled in, by the settings' names.
  struct Connection {
    std::string Host;
    std::string Path;  // the saved one, else the newest file found
    std::string User;
  };
  // A legacy file found on this computer.
  struct FoundFile {
    std::string Path;
    std::string Name;
    std::string SizeMB;
    std::string Mod;  // "DD.MM.YYYY HH:MM" local time
  };
  Connection Vals;
  std::string Last;
  int64_t Goods = 0;
  std::vector<FoundFile> Found;
  bool FbUp = false;
  bool First = false;    // the first-run panel
  bool History = false;  // the history switch starts on
  bool Native = false;
  std::string Pass;      // the Firebird administrator's default password
};
inline const tpl::Fields& tplFields(const ImportPage::Connection*) {
  static const tpl::Fields f{tpl::field<&ImportPage::Connection::Host>("klavor_host"),
                             tpl::field<&ImportPage::Connection::Path>("klavor_path"),
                             tpl::field<&ImportPage::Connection::User>("klavor_user")};
  return f;
}
TPL_FIELDS(ImportPage::FoundFile, Path, Name, SizeMB, Mod)
TPL_FIELDS(ImportPage, Vals, Last, Goods, Found, FbUp, First, History, Native, Pass)

// The page for what its handler found.
ImportPage importPageData(const ImportPageFacts& facts);

// A run's duration as the result page writes it: "850ms", "12.5s", "1m5.25s".
std::string tookText(std::chrono::milliseconds took);

// The result page of either import: the log with a stop line when the run
// failed, the counters and the time since `start`.
void importResult(App& app, Req& req, Res& res, std::string_view source, const Status& outcome,
                  ImportLog& log, std::chrono::steady_clock::time_point start);
