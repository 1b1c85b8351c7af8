// Requests, the router and the HTTP server under every page.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // Set when the body was refused (too large, unreadable).
  const std::string& bodyError() const { return body_.error; }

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

 private:
  const httplib::Request& raw_;
  std::string path_;
  std::string rawQuery_;
  std::multimap<std::string, std::string> query_;
  Body body_;
  std::map<std::string, std::string, std::less<>> params_;
  std::optional<User> user_;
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
// Appends a field to an address, with "?" or "&" as the address needs.
std::string withField(std::string_view url, std::string_view name, std::string_view value);

void redirect(Res& res, std::string_view url, int status = 302);

using Handler = std::function<void(Req&, Res&)>;

// Method-and-path patterns: "GET /docs/{id}", "GET /{$}", "GET /static/".
// {name} matches one segment; "{$}" anchors the end; a trailing "/" matches
// the subtree; the most specific pattern wins; GET patterns answer HEAD.
class Router {
 public:
  // A GET route that changes data gets the same cross-site guard as a POST.
  enum class Kind { Reads, Changes };
  // Who answers a body that arrived but is no readable form (a broken
  // multipart body): the frame, with its plain 400, or the page, which then
  // finds the cause in Req::bodyError() and nothing of the body.
  enum class BodyErrors { Frame, Page };
  void handle(std::string_view pattern, Handler h, Kind kind = Kind::Reads,
              BodyErrors body = BodyErrors::Frame);
  void handle(std::string_view pattern, Handler h, BodyErrors body) {
    handle(pattern, std::move(h), Kind::Reads, body);
  }
  // Whether the route a request of this method and path reaches answers a
  // broken body with its own page.
  bool pageAnswersBodyErrors(const std::string& method, const std::string& path) const;
  // Runs before every handler of a POST (or a Changes route); false: refused
  // and answered by the guard.
  void setGuard(std::function<bool(Req&, Res&)> guard) { guard_ = std::move(guard); }
  // Finds the handler, fills the request's params and runs it; 404/405 as
  // plain text otherwise.
  void serve(Req& req, Res& res) const;

 private:
  struct Route {
    std::string method;  // empty: any
    std::vector<std::string> segs;  // "{name}" for wildcards
    bool subtree = false;           // pattern ended in "/"
    Kind kind = Kind::Reads;
    BodyErrors body = BodyErrors::Frame;
    Handler h;
  };
  const Route* match(const std::string& method, const std::vector<std::string>& segs,
                     std::map<std::string, std::string, std::less<>>& params,
                     bool& pathKnown) const;
  std::vector<Route> routes_;
  std::function<bool(Req&, Res&)> guard_;
};

// Raises the soft limit of open files to the hard one (done once at start);
// returns the soft limit now in force.
size_t raiseFileLimit();

// The listening HTTP server: every connection on a thread of its own, no read
// or write time-outs, Nagle off. Above a cap on open connections (well under
// the file limit) the connections that wait idle for their next request are
// closed, oldest first, so a flood of idle sockets never locks the shop out.
// A request body is framed strictly: without Content-Length (and not
// chunked) it is empty; a malformed length answers 400 at once; a declared
// length over the limits reaches the handler at once with its error. A body
// cut short is never acted on: it answers 400. A body that arrived but is
// no readable form answers 400 too, unless its page answers it (see
// setBodyErrorPages).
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
  // The requests (by method and path) whose pages answer a body that is no
  // readable form themselves; by default none.
  void setBodyErrorPages(std::function<bool(const std::string& method, const std::string& path)> pages);
  // At most this many open connections (default: a quarter of the file
  // limit, between 64 and 8192).
  void setMaxConnections(size_t n);
  size_t maxConnections() const;
  size_t openConnections() const;
  // Serves until stop(); returns an error text when serving fails. A stop
  // that was asked for is no failure, whenever it comes.
  Status serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
