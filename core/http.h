// Requests, the router and the HTTP server under every page.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/user.h"

using Res = httplib::Response;

// An uploaded file part. Parts beyond the memory limit of the request live in
// a temporary file, removed with the request.
struct Upload {
  std::string field;
  std::string filename;
  std::string contentType;
  std::string data;      // the bytes, when kept in memory
  std::string tempPath;  // else the temporary file holding them
  int64_t size = 0;

  // The whole content (read from the temporary file when spilled).
  Result<std::string> bytes() const;
  // Copies the content to a new file; fails when the file exists.
  Status saveAs(const std::string& path) const;
};

// The parsed body of a request.
struct Body {
  std::multimap<std::string, std::string> fields;
  std::vector<Upload> uploads;
  std::string error;  // set when the body could not be read or was too large

  Body() = default;
  Body(Body&&) = default;
  Body& operator=(Body&&) = default;
  Body(const Body&) = delete;  // a copy would remove the temporary files twice
  ~Body();
};

// The menu section a page belongs to: which top menu entry is lit and which
// side panel the frame shows.
enum class Section { Docs, Refs, Reports, Settings };
// "docs", "refs", "reports", "settings", as the frame template compares them.
std::string_view sectionName(Section s);

// One request as the handlers see it.
class Req {
 public:
  Req(const httplib::Request& raw, Body body);

  const httplib::Request& raw() const { return raw_; }
  const std::string& method() const { return raw_.method; }
  // The URL path, percent-decoded.
  const std::string& path() const { return path_; }
  // The query as sent (without "?"), empty when there is none.
  const std::string& rawQuery() const { return rawQuery_; }

  // A {name} segment of the matched pattern.
  std::string param(std::string_view name) const;
  // First value of a query field; empty when missing.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  const std::multimap<std::string, std::string>& queryAll() const { return query_; }
  // First value of a field from the body (url-encoded or multipart), else from
  // the query.
  std::string form(std::string_view name) const;
  // Every value of a field, body values first.
  std::vector<std::string> formValues(std::string_view name) const;
  bool hasForm(std::string_view name) const;
  // Only the body's fields.
  const std::multimap<std::string, std::string>& postForm() const { return body_.fields; }
  // Uploaded files of a multipart field, in the order sent.
  std::vector<const Upload*> files(std::string_view name) const;
  // Set when the body was refused (too large, too many files, unreadable).
  const std::string& bodyError() const { return body_.error; }
  // The body, once it has been read (the request was decided without it).
  void setBody(Body body) { body_ = std::move(body); }

  std::string header(std::string_view name) const;
  std::string cookie(std::string_view name) const;
  // The client's Accept-Encoding. The server takes it off the raw headers so
  // that the library never compresses an answer by itself.
  const std::string& acceptEncoding() const { return acceptEncoding_; }
  void setAcceptEncoding(std::string v) { acceptEncoding_ = std::move(v); }
  // Whether the client takes "gzip" (listed without q=0).
  bool acceptsGzip() const;

  // The signed-in user; null for the public paths.
  const User* user() const { return user_ ? &*user_ : nullptr; }
  void setUser(User u) { user_ = std::move(u); }
  void setParams(std::map<std::string, std::string, std::less<>> p) { params_ = std::move(p); }
  // The menu section of the matched route (Refs before one matched).
  Section section() const { return section_; }
  void setSection(Section s) { section_ = s; }

 private:
  const httplib::Request& raw_;
  std::string path_;
  std::string rawQuery_;
  std::multimap<std::string, std::string> query_;
  Body body_;
  std::map<std::string, std::string, std::less<>> params_;
  std::optional<User> user_;
  Section section_ = Section::Refs;
  std::string acceptEncoding_;
};

// Percent-encoding of a query component (as url.QueryEscape: space as "+").
std::string queryEscape(std::string_view s);
// Percent-decoding ("+" as space when `plusSpace`).
std::string unescape(std::string_view s, bool plusSpace);
// Parses "a=1&b=2" into a multimap.
std::multimap<std::string, std::string> parseQuery(std::string_view q);

// Whether a return address taken from the request may be followed: it begins
// with "/", not with "//" or "/\", and holds no control characters.
bool safeTarget(std::string_view target);
// Whether a peer address (as the server reports it, without the port) is
// this computer.
bool isLocalAddress(std::string_view remoteAddress);
bool isLocal(const Req& req);
// Appends a field to an address, with "?" or "&" as the address needs.
std::string withField(std::string_view url, std::string_view name, std::string_view value);

void redirect(Res& res, std::string_view url, int status = 302);

using Handler = std::function<void(Req&, Res&)>;

// What the server does with a request's body, decided from the request line
// and headers before a byte of the body is read.
enum class BodyUse {
  Refused,  // answered as it stands (sign-in, 404/405, cross-site, right):
            // the body is never read and the connection closes
  Public,   // form values of a request nobody is signed in for, up to the
            // small public limit; the frame answers a body over it
  Form,     // form values, up to the form limit; the frame answers a body
            // over it, or one that is no readable form
  Page,     // files too, up to the upload limit; the page answers a body
            // over a limit, or one that is no readable form, in its words
};

// Method-and-path patterns: "GET /docs/{id}", "GET /{$}", "GET /static/".
// {name} matches one segment; "{$}" anchors the end; a trailing "/" matches
// the subtree; the most specific pattern wins; GET patterns answer HEAD.
//
// A route carries its facts and the router enforces them before the handler
// runs, in this order: sign-in (unless public), 404/405, the cross-site guard
// (a route that changes data), the right.
class Router {
 public:
  // Whether a route changes data. A request that is not GET or HEAD always
  // counts as changing; a GET route that changes data (it creates a draft,
  // opens a dialog) gets the same cross-site guard as a POST.
  enum class Kind { Reads, Changes };
  // Public routes are served without a sign-in and without a user.
  enum class Access { SignedIn, Public };
  // Who answers a body over its limit, or one that arrived but is no
  // readable form (a broken multipart body): the frame, with its plain 413
  // or 400, or the page, which then finds the cause in Req::bodyError() and
  // nothing of the body. Only a Page route takes files beyond the form
  // limit (BodyUse::Page).
  enum class BodyErrors { Frame, Page };
  struct Facts {
    Section section = Section::Refs;
    std::string right = {};  // the right the user must hold; empty: none
    Kind kind = Kind::Reads;
    Access access = Access::SignedIn;
    BodyErrors body = BodyErrors::Frame;
    // Decides from the record the path names, before a byte of the body is
    // read, what the handler would refuse (another user's draft, another
    // shop's record); false: answered as the handler answers. Unset: the
    // route's other facts decide alone.
    std::function<bool(Req&, Res&)> admit = {};
  };

  void handle(std::string_view pattern, Handler h, Facts facts);
  // A route with the default facts: signed in, no right, section Refs.
  void handle(std::string_view pattern, Handler h);

  // Resolves the request's user for a route that is not public; false: the
  // request is answered (the sign-in redirect). Unset: no sign-in is asked.
  void setSignIn(std::function<bool(Req&, Res&)> signIn) { signIn_ = std::move(signIn); }
  // Runs before every handler of a route that changes data; false: refused
  // and answered by the guard.
  void setGuard(std::function<bool(Req&, Res&)> guard) { guard_ = std::move(guard); }
  // Answers a user who lacks the route's right.
  void setForbidden(std::function<void(Req&, Res&)> forbidden) { forbidden_ = std::move(forbidden); }

  // Finds the route, applies its facts, fills the request's params and
  // section and runs the handler; 404/405 as plain text when none matches.
  // A request that already holds its user was signed in by admit().
  void serve(Req& req, Res& res) const;
  // Applies the facts of the request's route as serve() does, without its
  // handler, and its own admission: Refused when that answered the request,
  // else how the route takes a body.
  BodyUse admit(Req& req, Res& res) const;
  // Whether a GET of `path` (percent-decoded, without its query) runs a
  // route that changes nothing.
  bool reads(std::string_view path) const;

  // A registered route, for tests that walk the whole table.
  struct Entry {
    std::string pattern;
    Facts facts;
  };
  std::vector<Entry> entries() const;

 private:
  struct Route {
    std::string pattern;
    std::string method;  // empty: any
    std::vector<std::string> segs;  // "{name}" for wildcards
    bool subtree = false;           // pattern ended in "/"
    Facts facts;
    Handler h;
  };
  struct Match {
    const Route* route = nullptr;  // the most specific route for the method
    bool pathKnown = false;        // some route has this path
    bool pathPublic = false;       // some public route has this path
  };
  Match match(const std::string& method, const std::vector<std::string>& segs) const;
  // The route that is to run, its facts applied; null when they answered.
  const Route* pass(Req& req, Res& res) const;
  std::vector<Route> routes_;
  std::function<bool(Req&, Res&)> signIn_;
  std::function<bool(Req&, Res&)> guard_;
  std::function<void(Req&, Res&)> forbidden_;
};

// The memory of all requests in flight together: the bodies being read
// (what a body may keep in memory, taken before a byte of it is read) and
// the streamed answers waiting for their readers (a batch of rows, the
// reader's statement and page cache, the part being sent). Past the
// budget a new request is answered 503 at once, and so is a body or a
// streamed page that would not fit in what is left of it.
class RequestMemory {
 public:
  static constexpr size_t kBudget = size_t{256} << 20;
  // What one streamed answer holds at most while its reader is slow.
  static constexpr size_t kStreamed = size_t{4} << 20;

  // A share of the budget, given back when it goes.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(size_t bytes);
    Hold(Hold&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class RequestMemory;
    size_t bytes_ = 0;
  };
  // A share taken whatever is left (the request was let in already).
  static Hold take(size_t bytes) { return Hold(bytes); }
  // Nullopt when the share would take the budget past its end.
  static std::optional<Hold> tryTake(size_t bytes);
  static size_t used();
  static bool full() { return used() >= budget(); }
  static size_t budget();
  // For tests: another budget; 0 restores kBudget.
  static void setBudget(size_t bytes);
};

// Raises the soft limit of open files to the hard one (done once at start);
// returns the soft limit now in force.
size_t raiseFileLimit();

// The listening HTTP server: every connection on a thread of its own, Nagle
// off. A handler may take as long as it needs (a long poll, a scan, the
// fiscal register), but a peer that takes no byte of an answer, or sends no
// byte of its request, for the peer time-out is dropped, and so is one that
// takes an answer slower than the minimum rate over a whole rate window.
// One peer holds at most its share of a cap on open connections (derived
// from the file limit). To make room, a connection that waits idle for its
// next request, else one still sending it, else one whose body arrives
// slower than the minimum rate, else one whose peer holds its answer back
// (else one still writing it) is closed: of the peer that holds the most,
// for a newcomer whose peer holds fewer; else, the writers only once under
// the minimum rate for a tenth of the window, oldest first. So neither a flood of sockets nor
// slow readers from a few addresses lock the shop out, and an upload that
// keeps its pace is never cut; while no room can be made new connections
// are closed at once and the log says so once a minute, as it says when a
// connection could not be accepted. An answer's peer must take it within
// the answer deadline.
//
// A request's line and headers are bounded (kMaxHeadBytes, kMaxHeaders):
// past either it is answered 431 at once and its connection closed, and a
// method no route serves is answered 400 the same way.
//
// A request body is framed strictly: without Content-Length (and not
// chunked) it is empty; a malformed length answers 400 at once. Before a
// byte of a body is read (and before "100 Continue"), the admission decides
// from the request line and headers whether it is served at all and how its
// route takes a body (BodyUse); a length over the route's limit is never
// read either. A body cut short is never acted on: it answers 400; a body
// that arrived but is no readable form answers 400 too, unless its page
// answers it.
class Server {
 public:
  Server();
  ~Server();
  // Binds the address ("host:port"); the error text on failure.
  Status bind(const std::string& addr);
  int port() const;
  // Every request goes through `entry` (middleware + router).
  void setEntry(std::function<void(Req&, Res&)> entry);
  // Memory kept for the file parts of one request, by path; the rest spills
  // to temporary files.
  void setUploadMemory(std::function<size_t(const std::string& path)> limit);
  // Decides a request that carries a body before any of it is read; on
  // Refused `res` holds the answer. Without one every body is a Form.
  void setAdmission(std::function<BodyUse(Req&, Res&)> admit);
  // At most this many open connections (default: capForFiles of the file
  // limit).
  void setMaxConnections(size_t n);
  // The cap a file limit allows: room for what the program keeps open
  // (kFilesKept: standard streams, the log, the database writer and the
  // readers kept idle, two files each, the listening socket, pipes), then
  // a few files for each connection (kFilesPerConnection: its socket, its
  // thread's reader, a file it sends or an upload it spills), at least one
  // and at most kMaxConnections.
  static constexpr size_t kFilesKept = 48;
  static constexpr size_t kFilesPerConnection = 4;
  static constexpr size_t kMaxConnections = 8192;
  static size_t capForFiles(size_t files);
  // How long a peer may take no byte of an answer, or send no byte of its
  // request, before it is dropped.
  static constexpr std::chrono::seconds kPeerTimeout{60};
  void setPeerTimeout(std::chrono::milliseconds t);
  // The least a peer must take of an answer it holds back, in bytes a
  // second, over every rate window. A body that arrives slower than this
  // may be closed to make room; one that keeps it never is.
  static constexpr uint64_t kMinAnswerRate = 1024;
  static constexpr std::chrono::seconds kRateWindow{30};
  void setRateWindow(std::chrono::milliseconds w);
  // How long one answer may take its peer to take, whatever its pace:
  // a large page read just above the minimum rate holds its connection no
  // longer than this.
  static constexpr std::chrono::hours kAnswerDeadline{1};
  void setAnswerDeadline(std::chrono::milliseconds d);
  // What one peer (an address; an IPv6 peer's /64 network) may hold: a
  // quarter of the cap, at least kMinAddressShare (a browser's parallel
  // connections and its long poll), at most the cap. A peer at its share
  // makes room among its own connections alone; at the cap a new client
  // whose peer holds fewer takes a connection of the peer that holds the
  // most.
  static constexpr size_t kAddressShare = 4;
  static constexpr size_t kMinAddressShare = 8;
  // The kernel's send buffer of each new connection; 0 (the default): the
  // kernel's own, which grows to megabytes before a writer waits for its
  // peer. Tests make it small to see a slow link with a small page.
  void setSendBuffer(int bytes);
  // The request line and headers of one request, at most.
  static constexpr size_t kMaxHeadBytes = 64 << 10;
  static constexpr size_t kMaxHeaders = 100;
  size_t maxConnections() const;
  size_t openConnections() const;
  // Of those, the ones running a handler or writing its answer: closed to
  // make room only once their peer is under the minimum rate.
  size_t busyConnections() const;
  // Serves until stop(); returns an error text when serving fails. A stop
  // that was asked for is no failure, whenever it comes.
  Status serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
