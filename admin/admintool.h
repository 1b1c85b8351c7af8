// The administration tool: the same executable started with "-admin", its
// own port, its own password and its own few pages under "/admintool", on
// the same "point.db" as a running main program.
//
// Invariants:
//  (1) A session of the tool is a `sessions` row with user_id 0, a value no
//      user has: the main program's sign-in joins sessions to users and so
//      never accepts one, and the tool accepts no other row. The row keeps
//      the SHA-256 of the cookie's token (core/session_token.h), and
//      kAdminIdle is written there beside the main program's lifetimes.
//  (2) The tool's password lives only as a bcrypt hash in the program-wide
//      setting kAdminPassKey; while that is empty, the installation's
//      initial password opens the tool once and is stored hashed.
//  (3) Every write of the tool is its own BEGIN IMMEDIATE transaction, so a
//      main program writing the same file at the same moment makes it wait
//      (busy time-out), never fail half-way; a user and its private role
//      are written in one transaction.
//  (4) The SQL console is raw SQL on purpose: it is reached only through
//      the session check and the cross-site guard, and its output reaches
//      the page as data the template engine escapes.
//  (5) A session of the tool ends after kAdminIdle without a request, when
//      the process that made it exits, and when the password changes (all
//      but the one that changed it): who once got in keeps nothing.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/login.h"

// The tool's session cookie.
inline constexpr const char* kAdminCookie = "ridirarudara";
// The program-wide setting holding the tool's password hash.
inline constexpr const char* kAdminPassKey = "admin_pass_hash";
// An installation sets its own initial password of the tool here before the
// first start; without it the built-in one applies.
inline constexpr const char* kAdminToolPasswordEnv = "ZAZAVIRUVUZ_ADMINTOOL_PASSWORD";
// The tool's device cookie (core/device_token.h), sent only to its sign-in.
inline constexpr const char* kAdminDeviceCookie = "ridirarudara_device";
inline constexpr const char* kAdminDeviceCookiePath = "/admintool/login";
// Seconds that shorten kAdminIdle, for tests that cannot wait half an hour;
// unset, empty or not a number from 1 to kAdminIdle: kAdminIdle.
inline constexpr const char* kAdminIdleEnv = "ZAZAVIRUVUZ_ADMINTOOL_IDLE";
// The address the tool started from the settings page listens on, when set
// (else its default port).
inline constexpr const char* kAdminToolAddrEnv = "ZAZAVIRUVUZ_ADMINTOOL_ADDR";

// ---- password and sessions ----

// The password accepted while none is stored.
std::string initialAdminPassword();
// Whether the password opens the tool; the first success with the initial
// password stores its hash.
bool adminCheck(App& app, std::string_view password);
// Stores the hash of the password (bcrypt, cost 10) and ends every session
// of the tool but the one of keepToken; refuses one bcrypt cannot hash.
Status adminSetPass(App& app, std::string_view password, std::string_view keepToken);
// Saves the fields "host" and "port" as the program-wide listening address,
// each only when given.
Status adminSaveListen(App& app, Req& req);
// Whether the token names a session of the tool that is not idle past
// kAdminIdle; notes its use.
bool adminValid(App& app, std::string_view token);
// Ends the sessions this process made: the tool is leaving.
void endToolSessions(App& app);
// Slows down guessing of the tool's password as the main sign-in slows a
// login's (per address, under one login: the tool has one password).
LoginThrottle& adminThrottle();

// The middleware of the tool: the static files, the sign-in page and
// "/focus" pass; anything else needs a session of the tool.
void adminAuth(App& app, const Router& router, Req& req, Res& res);
// The same decided from a request's headers before its body is read:
// Refused answers it (the sign-in redirect, the router's 404/405).
BodyUse adminAdmit(App& app, const Router& router, Req& req, Res& res);
// The routes of the tool (the only ones it serves).
void adminToolRoutes(App& app, Router& r);

// ---- users ----

// The role a user edited in the tool gets: its own private role, made or
// reused and renamed "— "+login. Runs inside the caller's transaction.
Result<int64_t> ensurePrivateRole(db::Execer& ex, int64_t userID, std::string_view login,
                                  std::string_view perms, int64_t maxDiscount);

// ---- configuration ----

// The shop's cash desk names (tenant 1).
std::vector<std::string> deskNames(db::Execer& ex);
// Whether the console runs the statement as a query.
bool isSelect(std::string_view sql);
// The rows of a prepared statement as the console shows them, stepping it
// from its first row; `lastStep` gets the last step's result code.
std::string scanToText(sqlite3_stmt* st, int* lastStep = nullptr);

// ---- handlers ----

void adminLoginForm(App& app, Req& req, Res& res);       // GET /admintool/login
void adminLoginPost(App& app, Req& req, Res& res);       // POST /admintool/login
void adminLogout(App& app, Req& req, Res& res);          // POST /admintool/logout
void adminUsers(App& app, Req& req, Res& res);           // GET /admintool
void adminUserForm(App& app, Req& req, Res& res);        // GET /admintool/user/{id}
void adminUserSave(App& app, Req& req, Res& res);        // POST /admintool/user/save
void adminUserInit(App& app, Req& req, Res& res);        // POST /admintool/user/init
void adminConfig(App& app, Req& req, Res& res);          // GET /admintool/config
void adminConfigGeneral(App& app, Req& req, Res& res);   // POST /admintool/config/general
void adminConfigDesks(App& app, Req& req, Res& res);     // POST /admintool/config/desks
void adminConfigConn(App& app, Req& req, Res& res);      // POST /admintool/config/conn
void adminConfigSQL(App& app, Req& req, Res& res);       // POST /admintool/config/sql
void adminConfigPassword(App& app, Req& req, Res& res);  // POST /admintool/config/password

// In the main program, "GET /admintool/open" (right "settings"): starts the
// tool on the same data folder as a process of its own and returns to the
// settings page.
void openAdminTool(App& app, Req& req, Res& res);
// The command that starts the tool.
std::vector<std::string> adminToolArgv(const std::string& exe, const std::string& dataDir);
