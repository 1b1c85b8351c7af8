// The page template engine: Go-template syntax over the page's data, with escaping
// chosen at parse time from where each action stands in the HTML.
//
// Data: typed records or a JSON tree, read through tpl::Val (value.h).
//
// Syntax: {{.Field.Sub}}, {{$var := pipeline}}, {{$x = …}}, if / else if / else,
// range (with $i, $v := , else, break, continue), with / else with, define /
// template / block, pipelines "a | f b", function calls with arguments,
// parenthesised sub-pipelines, the builtins eq ne lt le gt ge and or not len
// index slice printf print println html js urlquery, comments {{/* … */}} and
// {{- -}} trimming. A missing key or a null prints as empty text, and a field
// of either is again no value; an int and a float compare by value.
//
// Contexts: HTML text, quoted and unquoted attribute values (an empty
// unquoted one becomes "ZgotmplZ"), attribute names (only plain attributes:
// type, rel, content, value, on*, src, … become "ZgotmplZ"), URL attributes
// (href, src, action, … : unsafe schemes become "#ZgotmplZ", query parts are
// percent-encoded; srcset image by image), <script> and on* attributes
// (values JSON-encoded), <style> and style attributes (unsafe values become
// "ZgotmplZ"). A value marked as
// trusted HTML (Val::html) is written unescaped in HTML text; anywhere else
// it is escaped like any text. HTML, script and style comments of the
// templates are not sent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/tpl/value.h"

namespace tpl {

// A template function; an error stops the rendering of the page. It takes
// its arguments by reference, borrowed for the call:
//   Result<tpl::Val> f(std::span<const tpl::Val> args)
//
// A function whose result is always text (money, quantities) may be made a
// writer instead: it appends its text to a buffer. Where a page prints the
// call's result straight away, the engine lets it write into a buffer of
// the rendering, so the text never becomes a value of its own; anywhere
// else (an argument, a variable, a comparison) it is the value it wrote.
//   tpl::Func::writer([](std::span<const tpl::Val> args, std::string& out) -> Status { … })
class Func {
 public:
  using Fn = std::function<Result<Val>(std::span<const Val>)>;
  using Writer = std::function<Status(std::span<const Val>, std::string& out)>;

  Func() = default;
  static Func writer(Writer w);

  template <class F>
    requires std::is_invocable_r_v<Result<Val>, const F&, std::span<const Val>>
  Func(F f) : fn_(std::move(f)) {}

  Result<Val> operator()(std::span<const Val> args) const { return fn_(args); }
  // A writer's text, appended to `out`; only for a writer (writes()).
  Status write(std::span<const Val> args, std::string& out) const { return write_(args, out); }
  bool writes() const { return static_cast<bool>(write_); }

  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
  Writer write_;  // set for a writer, which fn_ then calls
};

using FuncMap = std::map<std::string, Func, std::less<>>;

// Bounds of one rendering, so that a template that recurses or loops without
// end fails with an error instead of running away. A streamed rendering
// counts output and steps from the last element it read from a Source:
// its output is bounded by its records, not by the whole, and what a
// template does between two records is bounded as ever.
struct Limits {
  int depth = 100;                // nested {{template}} calls
  size_t output = 64u << 20;      // bytes one rendering (or one record of a stream) may append
  uint64_t steps = 50'000'000;    // nodes and commands it may evaluate
};

// A rendering that hands its text on in parts while it runs (a page sent
// as it renders): whenever what it appended holds `chunk` bytes or more,
// they go to `flush` and leave the output. The caller sends what is left
// at the end. A flush that returns false (no one reads any more) stops the
// rendering with an error.
//
// Once the rendering has read an element of a Source, a part ends where
// the page stood then (in HTML text, where a report's rows start), unless
// that is where the part starts; and when the rendering fails, what is left
// in the output is cut back to that point if it has not left yet, so the
// caller can close the page with words of its own.
struct Stream {
  Stream(size_t chunk, std::function<bool(std::string_view part)> flush)
      : chunk(chunk), flush(std::move(flush)) {}

  size_t chunk;
  std::function<bool(std::string_view part)> flush;

  // Set by a rendering that failed: what stopped it and, for a source
  // that could not be read, the source's own message.
  enum class Stop : uint8_t { None, Template, Limit, Read, Gone };
  Stop stopped = Stop::None;
  std::string cause;
};

class Set {
 public:
  virtual ~Set() = default;
  // Parses every file (name → text) into one set; each file is a template
  // known by its name, and {{define}} blocks are shared by all of them.
  static Result<std::unique_ptr<Set>> parse(const std::map<std::string, std::string>& files,
                                            FuncMap funcs);
  // Renders the named template with the data, appending to `out`. On an error
  // `out` keeps what was written before it. The data is borrowed for the call.
  Status execute(std::string_view name, const Val& data, std::string& out) const {
    return run(name, data, out);
  }
  Status execute(std::string_view name, const nlohmann::json& data, std::string& out) const {
    return run(name, Val::of(data), out);
  }
  // The same, handing the text on in parts (Stream).
  Status stream(std::string_view name, const Val& data, std::string& out, Stream& s) const {
    return run(name, data, out, &s);
  }
  virtual bool has(std::string_view name) const = 0;

  // Set once, before the set is shared between threads.
  void setLimits(Limits limits) { limits_ = limits; }

 protected:
  virtual Status run(std::string_view name, const Val& data, std::string& out,
                     Stream* stream = nullptr) const = 0;

  Limits limits_;
};

}  // namespace tpl
