// Errors as values: every helper that can fail returns Result<T> (or Status,
// a result without a value), and the caller either answers the error or
// passes it up with TRY:
//
//   Result<Doc> loadDoc(App& app, const User& u, int64_t id) {
//     Doc d = TRY(doc(app.db, id));
//     if (!u.Can(d.Type)) return Error::forbidden("нет прав");
//     return d;
//   }
//
// The kind says what went wrong for the one place that maps errors to
// answers (404 page, 400 page, redirect with a message); the message is the
// text shown or logged. Never compare messages to decide what happened.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

enum class ErrorKind {
  Internal,   // the database, a file, a peer: not the user's fault
  NotFound,   // the row or file asked for is not there (or not the user's)
  Invalid,    // the input breaks a rule; the message says which
  Conflict,   // the state changed under the request (posted twice, stale)
  Forbidden,  // the user lacks a right
};

// Made only by the factory of its kind, so every site that fails says whose
// fault it is: a user's mistake is never shown or logged as the program's.
struct Error {
  ErrorKind kind;
  std::string message;

  static Error internal(std::string msg) { return {ErrorKind::Internal, std::move(msg)}; }
  static Error notFound(std::string msg) { return {ErrorKind::NotFound, std::move(msg)}; }
  static Error invalid(std::string msg) { return {ErrorKind::Invalid, std::move(msg)}; }
  static Error conflict(std::string msg) { return {ErrorKind::Conflict, std::move(msg)}; }
  static Error forbidden(std::string msg) { return {ErrorKind::Forbidden, std::move(msg)}; }

  bool is(ErrorKind k) const { return kind == k; }
  // "context: message", keeping the kind.
  Error wrap(std::string_view context) const& {
    return {kind, std::string(context) + ": " + message};
  }

 private:
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}

  explicit operator bool() const { return v_.index() == 0; }
  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // By value on a temporary, so `for (auto& r : *db.query(...))` stays valid.
  T operator*() && { return std::move(value()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The message of a failed result.
  const std::string& error() const { return std::get<1>(v_).message; }
  const Error& err() const { return std::get<1>(v_); }
  ErrorKind kind() const { return std::get<1>(v_).kind; }
  bool is(ErrorKind k) const { return !ok() && kind() == k; }
  Error takeError() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// A result without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)), failed_(true) {}

  explicit operator bool() const { return !failed_; }
  bool ok() const { return !failed_; }
  const std::string& error() const { return err_.message; }
  const Error& err() const { return err_; }
  ErrorKind kind() const { return err_.kind; }
  bool is(ErrorKind k) const { return failed_ && err_.kind == k; }
  Error takeError() && { return std::move(err_); }
  void value() && {}

 private:
  Error err_ = Error::internal({});
  bool failed_ = false;
};

// Unwraps a Result (its value) or a Status, or returns its error from the
// enclosing function, which returns a Result or a Status.
//   Goods g = TRY(goodsByID(tx, id));
//   TRY(tx.exec("UPDATE …", {…}));
// A statement expression (GCC and Clang), as SerenityOS does it.
#define TRY(expr)                                            \
  ({                                                         \
    auto&& _try_result = (expr);                             \
    if (!_try_result) return std::move(_try_result).takeError(); \
    std::move(_try_result).value();                          \
  })
