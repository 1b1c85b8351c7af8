// The attachment store: files kept with a counterparty (and optionally tied
// to a document) under "<data>/attachments/<tenant>/<person>/", one row of
// `attachments` each, and the passport scan that produces such a file.
//
// Invariants:
//  (1) A stored file is created exclusively: a name already taken gets
//      "-2", "-3", … before its extension, so nothing stored is overwritten.
//  (2) A stored name is the time stamp, "-" and the upload's own name with
//      every folder part ("/" or "\") and control character removed, so it
//      never leaves the counterparty's folder.
//  (3) A file is sent only from inside the attachments folder, whatever the
//      row's path says.
//  (4) Rows and files are never changed or removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/http.h"
#include "core/result.h"

// The counterparty's folder, created (with its parents) when missing; a
// failure to create it shows in the write that follows.
std::string attachDir(App& app, int64_t tenantID, int64_t personID);

// One row of `attachments`; a document id of 0 or less is stored as NULL.
// A failed insert is logged and returned; the caller removes its file.
Status insertAttachment(App& app, int64_t tenantID, int64_t personID, int64_t docID, int64_t userID,
                        std::string_view filename, std::string_view mime, int64_t size,
                        std::string_view path);

struct UploadResult {
  int stored = 0;
  Status error;  // the first write that failed; what was stored before stays
};
// Stores the uploaded parts for the counterparty, tied to the document when
// docID is above 0.
UploadResult saveUploads(App& app, const std::vector<const Upload*>& files, int64_t tenantID,
                         int64_t personID, int64_t docID, int64_t userID);

// Scans one passport page for the counterparty, with the request's user;
// the error's text is meant for the user.
Status scanTo(App& app, Req& req, int64_t personID, int64_t docID);

// The scanner settings of a tenant, read at each scan.
struct ScanSettings {
  std::string mode;    // "test": the program draws a test picture; anything else SANE scans
  std::string dpi;     // resolution in dots per inch
  std::string color;   // "gray", "bw", anything else colour
  std::string device;  // SANE device name; empty: scanimage's default device
};
// The scanimage argument vector for one real scan into `out` (a JPEG file).
std::vector<std::string> scanArgs(const ScanSettings& s, const std::string& out);

// Closes the attachments folder to everybody but the program's own user,
// once: mode 0700, then the marker file ".protected". Failures are logged.
void protectDir(const std::string& folder);

// The content type of a stored file: by its extension, else by its first
// bytes.
std::string attachmentType(std::string_view name, std::string_view head);
// Whether a browser could run a file of this type as a page or a script.
bool activeType(std::string_view type);
// The Content-Disposition value for a file sent under this name.
std::string contentDisposition(std::string_view disposition, std::string_view filename);
// The name a stored file gets from an upload's name: folder parts and
// control characters removed, invalid UTF-8 replaced, length bounded.
std::string cleanFilename(std::string_view name);

// Pages.
void personAttach(App& app, Req& req, Res& res);   // POST /persons/{id}/attach
void personScan(App& app, Req& req, Res& res);     // POST /persons/{id}/scan
// Their gates before the body is read: the counterparty {id} must be one of
// the user's shop, else each answers as its handler does (the 400 page
// "контрагент не найден"; back to the card with "клиент не найден").
bool personAttachOpens(App& app, Req& req, Res& res);
bool personScanOpens(App& app, Req& req, Res& res);
void attachmentGet(App& app, Req& req, Res& res);  // GET /attachments/{id}
