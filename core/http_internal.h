// What the request, body and server files of the HTTP layer share; no other
// folder includes it.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/http.h"

// ASCII case-insensitive equality (header names and tokens).
bool equalsNoCase(std::string_view a, std::string_view b);

// How the body of one request is to be taken, decided from its headers
// before the library reads anything.
enum class Framing {
  Read,       // Content-Length within the route's limit, or chunked
  Empty,      // no Content-Length and not chunked: there is no body
  Malformed,  // a length that is not a number, or conflicting framing: 400
  TooLarge,   // a declared length over the route's limit: refused unread
  Refused,    // the admission answered the request: its body is never read
  Unwanted,   // a body declared on a method that takes none: refused unread
};

// What the headers of one request decided about its body and connection.
struct BodyFrame {
  Framing framing = Framing::Read;
  BodyUse use = BodyUse::Form;  // how the route takes the body
  uint64_t declared = 0;        // the Content-Length given (0 when chunked)
  std::string acceptEncoding;   // taken off the headers (Req::acceptEncoding)
  bool closeAfter = false;      // the connection ends after this answer
};

// Runs on the parsed headers, before the library reads a body: Read, Empty
// or Malformed, or Unwanted for a method that takes no body (GET, HEAD,
// OPTIONS) but declares one. The library would wait for a body without
// Content-Length until the client goes away, read a negative or absurd
// length as a huge one, and take the body of a GET for the next request.
void frameBody(httplib::Request& r, BodyFrame& f);

// Once the route's use is known: a length over its limit is TooLarge. A
// body that is not to be read (Empty, Malformed, TooLarge, Refused, Unwanted) is
// taken off the headers, so the library reads none of it and sends no
// "100 Continue"; after one that was sent the connection ends with the
// answer. Every body the library reads has a length we accept.
void settleBody(httplib::Request& r, BodyFrame& f);

// The most a body framed so may keep in memory: its length, within what
// its route's use keeps (`memLimit` of file parts on a page that takes
// files, and the form values).
uint64_t bodyMemory(const httplib::Request& r, const BodyFrame& f, size_t memLimit);

// The error a body declared over the limits reaches its page with.
std::string tooLargeError(const httplib::Request& r);

struct BodyRead {
  Body body;
  bool complete = true;  // false: the connection failed or the body is malformed
};

// Reads a framed body: url-encoded fields, or multipart values and files
// (file parts past `memLimit` spill to temporary files). Past a limit of
// the route's use (size, number of files) the rest is read and dropped and
// the body holds the error.
BodyRead readBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t memLimit,
                  BodyUse use);
