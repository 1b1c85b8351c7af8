// Lexer and parser of the template language: text and {{actions}} into trees.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/tpl/internal.h"
#include "core/utf8.h"

namespace tpl::detail {
namespace {

// Deeper nesting of blocks or parentheses is refused, so that the recursive
// parser, escaper and executor stay far from the end of the stack.
constexpr int kMaxNesting = 100;

enum class Tok : uint8_t {
  Text, Left, Right, Space, Ident, Field, Var, String, RawString, Char, Number, Bool, Dot,
  LParen, RParen, Pipe, Declare, Assign, Other,
  Block, Break, Continue, Define, Else, End, If, Nil, Range, Template, With,
  Eof,
};

struct Token {
  Tok t = Tok::Eof;
  std::string_view v;
  int line = 1;
  size_t pos = 0;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlnum(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         u >= 0x80;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* tokName(Tok t) {
  switch (t) {
    case Tok::Text: return "text";
    case Tok::Left: return "{{";
    case Tok::Right: return "}}";
    case Tok::Space: return "space";
    case Tok::Ident: return "identifier";
    case Tok::Field: return "field";
    case Tok::Var: return "variable";
    case Tok::String: case Tok::RawString: return "string";
    case Tok::Char: return "character constant";
    case Tok::Number: return "number";
    case Tok::Bool: return "bool";
    case Tok::Dot: return "<.>";
    case Tok::LParen: return "(";
    case Tok::RParen: return ")";
    case Tok::Pipe: return "|";
    case Tok::Declare: return ":=";
    case Tok::Assign: return "=";
    case Tok::Other: return "character";
    case Tok::Block: return "<block>";
    case Tok::Break: return "<break>";
    case Tok::Continue: return "<continue>";
    case Tok::Define: return "<define>";
    case Tok::Else: return "<else>";
    case Tok::End: return "<end>";
    case Tok::If: return "<if>";
    case Tok::Nil: return "<nil>";
    case Tok::Range: return "<range>";
    case Tok::Template: return "<template>";
    case Tok::With: return "<with>";
    case Tok::Eof: return "EOF";
  }
  return "?";
}

struct Keyword {
  const char* word;
  Tok tok;
};
constexpr Keyword kKeywords[] = {
    {"block", Tok::Block}, {"break", Tok::Break}, {"continue", Tok::Continue},
    {"define", Tok::Define}, {"else", Tok::Else}, {"end", Tok::End}, {"if", Tok::If},
    {"nil", Tok::Nil}, {"range", Tok::Range}, {"template", Tok::Template}, {"with", Tok::With},
    {"true", Tok::Bool}, {"false", Tok::Bool},
};

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // Fills `toks`; on an error returns false with `err` and `errLine`.
  bool run(std::vector<Token>& toks) {
    toks_ = &toks;
    while (true) {
      size_t i = in_.find("{{", pos_);
      if (i == std::string_view::npos) {
        emitText(in_.size(), false);
        emit(Tok::Eof, in_.size(), in_.size());
        return true;
      }
      bool trimLeft = i + 3 < in_.size() && in_[i + 2] == '-' && isSpace(in_[i + 3]);
      emitText(i, trimLeft);
      advance(i);
      pos_ = i + 2 + (trimLeft ? 2 : 0);
      if (in_.substr(pos_, 2) == "/*") {
        if (!lexComment()) return false;
        continue;
      }
      emit(Tok::Left, i, pos_);
      if (!lexInside()) return false;
    }
  }

  std::string err;
  int errLine = 1;

 private:
  void advance(size_t to) {
    for (size_t k = linePos_; k < to; ++k)
      if (in_[k] == '\n') ++line_;
    if (to > linePos_) linePos_ = to;
  }
  void emit(Tok t, size_t start, size_t end) {
    advance(start);
    toks_->push_back(Token{t, in_.substr(start, end - start), line_, start});
  }
  void emitText(size_t end, bool trimRight) {
    size_t start = pos_;
    if (trimNext_) {
      while (start < end && isSpace(in_[start])) ++start;
      trimNext_ = false;
    }
    if (trimRight)
      while (end > start && isSpace(in_[end - 1])) --end;
    if (end > start) emit(Tok::Text, start, end);
  }
  bool fail(std::string msg) {
    advance(pos_ < in_.size() ? pos_ : in_.size());
    err = std::move(msg);
    errLine = line_;
    return false;
  }
  // At "}}" or at " -}}" (the space already eaten).
  bool atRightDelim() const { return in_.substr(pos_, 2) == "}}"; }

  bool lexComment() {
    size_t end = in_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) return fail("unclosed comment");
    pos_ = end + 2;
    if (in_.substr(pos_, 2) == "}}") {
      pos_ += 2;
      return true;
    }
    if (pos_ < in_.size() && isSpace(in_[pos_]) && in_.substr(pos_ + 1, 3) == "-}}") {
      pos_ += 4;
      trimNext_ = true;
      return true;
    }
    return fail("comment ends before closing delimiter");
  }

  bool lexInside() {
    int parens = 0;
    while (true) {
      if (atRightDelim()) {
        if (parens > 0) return fail("unclosed left paren");
        emit(Tok::Right, pos_, pos_ + 2);
        pos_ += 2;
        return true;
      }
      if (pos_ >= in_.size()) return fail("unclosed action");
      char c = in_[pos_];
      size_t start = pos_;
      if (isSpace(c)) {
        while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
        emit(Tok::Space, start, pos_);
        if (in_.substr(pos_, 3) == "-}}") {
          if (parens > 0) return fail("unclosed left paren");
          emit(Tok::Right, pos_, pos_ + 3);
          pos_ += 3;
          trimNext_ = true;
          return true;
        }
        continue;
      }
      switch (c) {
        case '=':
          ++pos_;
          emit(Tok::Assign, start, pos_);
          continue;
        case ':':
          if (in_.substr(pos_, 2) != ":=") return fail("expected :=");
          pos_ += 2;
          emit(Tok::Declare, start, pos_);
          continue;
        case '|':
          ++pos_;
          emit(Tok::Pipe, start, pos_);
          continue;
        case '"':
          if (!lexQuote('"', Tok::String, "unterminated quoted string")) return false;
          continue;
        case '`': {
          size_t end = in_.find('`', pos_ + 1);
          if (end == std::string_view::npos) return fail("unterminated raw quoted string");
          pos_ = end + 1;
          emit(Tok::RawString, start, pos_);
          continue;
        }
        case '\'':
          if (!lexQuote('\'', Tok::Char, "unterminated character constant")) return false;
          continue;
        case '$':
          ++pos_;
          while (pos_ < in_.size() && isAlnum(in_[pos_])) ++pos_;
          if (!atTerminator()) return badChar();
          emit(Tok::Var, start, pos_);
          continue;
        case '(':
          ++pos_;
          if (++parens > kMaxNesting) return fail("parentheses nested too deeply");
          emit(Tok::LParen, start, pos_);
          continue;
        case ')':
          ++pos_;
          if (--parens < 0) return fail("unexpected right paren");
          emit(Tok::RParen, start, pos_);
          continue;
        default:
          break;
      }
      if (c == '.') {
        if (pos_ + 1 < in_.size() && isDigit(in_[pos_ + 1])) {
          if (!lexNumber()) return false;
          continue;
        }
        ++pos_;
        while (pos_ < in_.size() && isAlnum(in_[pos_])) ++pos_;
        if (!atTerminator()) return badChar();
        emit(pos_ - start == 1 ? Tok::Dot : Tok::Field, start, pos_);
        continue;
      }
      if (c == '+' || c == '-' || isDigit(c)) {
        if (!lexNumber()) return false;
        continue;
      }
      if (isAlnum(c)) {
        while (pos_ < in_.size() && isAlnum(in_[pos_])) ++pos_;
        if (!atTerminator()) return badChar();
        std::string_view word = in_.substr(start, pos_ - start);
        Tok t = Tok::Ident;
        for (const auto& k : kKeywords)
          if (word == k.word) t = k.tok;
        emit(t, start, pos_);
        continue;
      }
      if (c > ' ' && c < 0x7f) {
        ++pos_;
        emit(Tok::Other, start, pos_);
        continue;
      }
      return fail("unrecognized character in action: " + charName(c));
    }
  }

  static std::string charName(char c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned char>(c));
    return buf;
  }
  bool badChar() {
    if (pos_ >= in_.size()) return fail("unclosed action");
    return fail("bad character " + charName(in_[pos_]));
  }
  bool atTerminator() const {
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    if (isSpace(c)) return true;
    switch (c) {
      case '.': case ',': case '|': case ':': case ')': case '(':
        return true;
      default:
        return atRightDelim();
    }
  }

  bool lexQuote(char q, Tok t, const char* unterminated) {
    size_t start = pos_++;
    while (true) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') return fail(unterminated);
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size() || in_[pos_] == '\n') return fail(unterminated);
        ++pos_;
      } else if (c == q) {
        break;
      }
    }
    emit(t, start, pos_);
    return true;
  }

  bool lexNumber() {
    size_t start = pos_;
    auto accept = [&](const char* set) {
      if (pos_ < in_.size() && in_[pos_] != '\0' && std::strchr(set, in_[pos_])) {
        ++pos_;
        return true;
      }
      return false;
    };
    auto acceptRun = [&](const char* set) {
      size_t n = 0;
      while (accept(set)) ++n;
      return n;
    };
    accept("+-");
    const char* digits = "0123456789_";
    size_t count = 0;
    if (accept("0")) {
      ++count;
      if (accept("xX")) digits = "0123456789abcdefABCDEF_";
      else if (accept("oO")) digits = "01234567_";
      else if (accept("bB")) digits = "01_";
    }
    count += acceptRun(digits);
    if (accept(".")) count += acceptRun(digits);
    bool decimal = std::strlen(digits) == 11;
    bool hex = std::strlen(digits) == 23;
    if (decimal && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (hex && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    accept("i");
    if (count == 0 || (pos_ < in_.size() && isAlnum(in_[pos_]))) {
      if (pos_ < in_.size()) ++pos_;
      return fail("bad number syntax: \"" + std::string(in_.substr(start, pos_ - start)) + "\"");
    }
    emit(Tok::Number, start, pos_);
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t linePos_ = 0;
  int line_ = 1;
  bool trimNext_ = false;
  std::vector<Token>* toks_ = nullptr;
};

// ---- Literals ----------------------------------------------------------------


int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.Unquote of a "…" or '…' literal.
bool unquote(std::string_view lit, std::string& out) {
  char q = lit.front();
  std::string_view s = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == q) return false;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (++i >= s.size()) return false;
    c = s[i++];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': case '\'':
        if (c != q) return false;
        out += c;
        break;
      case 'x': case 'u': case 'U': {
        size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        if (i + n > s.size()) return false;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = hexVal(s[i + k]);
          if (h < 0) return false;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (c == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
          appendUTF8(v, out);
        }
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        if (i + 2 > s.size()) return false;
        uint32_t v = static_cast<uint32_t>(c - '0');
        for (size_t k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return false;
        i += 2;
        out += static_cast<char>(v);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Decodes one UTF-8 rune of a character literal's body.
bool singleRune(std::string_view s, uint32_t& r) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || s.size() != n) return false;
  r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[k]);
    if ((d >> 6) != 2) return false;
    r = (r << 6) | (d & 0x3F);
  }
  return true;
}

// A number literal as Go reads it: integers stay integers, anything with a
// fraction or an exponent is a float.
bool parseNumber(std::string_view text, json& out) {
  std::string t;
  for (char c : text)
    if (c != '_') t += c;
  if (t.empty() || t.back() == 'i') return false;
  std::string body = t;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.erase(0, 1);
  }
  if (body.empty()) return false;
  bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  bool isFloat = hex ? body.find_first_of(".pP") != std::string::npos
                     : body.find_first_of(".eE") != std::string::npos;
  if (!isFloat) {
    int base = 10;
    std::string digits = body;
    if (body.size() > 1 && body[0] == '0') {
      char p = body[1];
      if (p == 'x' || p == 'X') base = 16, digits = body.substr(2);
      else if (p == 'o' || p == 'O') base = 8, digits = body.substr(2);
      else if (p == 'b' || p == 'B') base = 2, digits = body.substr(2);
      else base = 8, digits = body.substr(1);
    }
    if (digits.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long u = std::strtoull(digits.c_str(), &end, base);
    if (*end != '\0') return false;
    if (errno == 0) {
      if (!neg && u <= static_cast<unsigned long long>(INT64_MAX)) {
        out = static_cast<int64_t>(u);
        return true;
      }
      if (!neg) {
        out = static_cast<uint64_t>(u);
        return true;
      }
      if (u <= static_cast<unsigned long long>(INT64_MAX) + 1ULL) {
        out = u == static_cast<unsigned long long>(INT64_MAX) + 1ULL ? INT64_MIN
                                                                     : -static_cast<int64_t>(u);
        return true;
      }
    }
    // Too large for an integer: Go keeps it as a float constant.
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (*end != '\0' || end == t.c_str()) return false;
  out = d;
  return true;
}

// ---- Parser ------------------------------------------------------------------

struct ParseError {};

class Parser {
 public:
  Parser(const std::string& file, std::string_view text, const FuncMap& funcs,
         std::vector<std::unique_ptr<Tmpl>>& out)
      : file_(file), text_(text), funcs_(funcs), out_(out) {}

  Status run() {
    Lexer lex(text_);
    if (!lex.run(toks_)) return Error::internal(where(lex.errLine) + lex.err);
    try {
      auto top = std::make_unique<Tmpl>();
      top->name = file_;
      top->file = file_;
      tmpl_ = top.get();
      vars_ = {"$"};
      out_.push_back(std::move(top));
      parseTop(out_.front().get());
    } catch (const ParseError&) {
      return Error::internal(err_);
    }
    return {};
  }

 private:
  std::string where(int line) const { return "template: " + file_ + ":" + std::to_string(line) + ": "; }

  [[noreturn]] void error(const std::string& msg, int line = -1) {
    err_ = where(line < 0 ? cur().line : line) + msg;
    throw ParseError{};
  }

  // The token list always ends with Eof; reading past it keeps giving Eof.
  const Token& at(size_t k) const { return toks_[k < toks_.size() ? k : toks_.size() - 1]; }
  const Token& cur() const { return at(i_ > 0 ? i_ - 1 : 0); }
  const Token& next() { return at(i_++); }
  const Token& peek() const { return at(i_); }
  const Token& nextNonSpace() {
    while (peek().t == Tok::Space) next();
    return next();
  }
  const Token& peekNonSpace() {
    while (peek().t == Tok::Space) next();
    return peek();
  }
  void backup() { --i_; }

  [[noreturn]] void unexpected(const Token& t, const std::string& context) {
    if (t.t == Tok::Eof) error("unexpected EOF", t.line);
    std::string what = tokName(t.t);
    if (t.t == Tok::Ident || t.t == Tok::Field || t.t == Tok::Var || t.t == Tok::Number ||
        t.t == Tok::String || t.t == Tok::RawString || t.t == Tok::Other || t.t == Tok::Char)
      what = "\"" + std::string(t.v) + "\"";
    error("unexpected " + what + " in " + context, t.line);
  }

  std::unique_ptr<Node> newNode(Node::Kind k, int line) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->line = line;
    n->id = tmpl_->nodes++;
    return n;
  }

  static bool isEmptyList(const List& l) {
    for (const auto& n : l) {
      if (n->kind != Node::Kind::Text) return false;
      for (char c : n->text)
        if (!isSpace(c)) return false;
    }
    return true;
  }

  void parseTop(Tmpl* top) {
    while (peek().t != Tok::Eof) {
      if (peek().t == Tok::Left) {
        size_t save = i_;
        next();
        if (nextNonSpace().t == Tok::Define) {
          parseDefinition();
          continue;
        }
        i_ = save;
      }
      bool term = false;
      auto n = textOrAction(term);
      if (term) error(std::string("unexpected {{") + (termElse_ ? "else" : "end") + "}}", termLine_);
      if (n) top->root.push_back(std::move(n));
    }
    top->empty = isEmptyList(top->root);
  }

  // {{define "name"}} … {{end}}: a template of its own in this file.
  void parseDefinition() {
    const Token& nameTok = nextNonSpace();
    std::string name = templateName(nameTok, "define clause");
    const Token& r = nextNonSpace();
    if (r.t != Tok::Right) unexpected(r, "define clause");
    parseSubTemplate(name, nameTok.line, "define");
  }

  // Parses a list up to {{end}} as a new template (define and block bodies).
  void parseSubTemplate(const std::string& name, int line, const char* context) {
    auto t = std::make_unique<Tmpl>();
    t->name = name;
    t->file = file_;
    t->line = line;
    Tmpl* saveTmpl = tmpl_;
    auto saveVars = std::move(vars_);
    int saveRange = rangeDepth_;
    tmpl_ = t.get();
    vars_ = {"$"};
    rangeDepth_ = 0;
    if (itemList(t->root) != Term::End)
      error(std::string("unexpected {{else}} in ") + context, termLine_);
    t->empty = isEmptyList(t->root);
    tmpl_ = saveTmpl;
    vars_ = std::move(saveVars);
    rangeDepth_ = saveRange;
    out_.push_back(std::move(t));
  }

  enum class Term { End, Else };

  // Parses nodes up to {{end}} or {{else}}.
  Term itemList(List& list) {
    if (++nesting_ > kMaxNesting) error("template nested too deeply");
    while (true) {
      if (peek().t == Tok::Eof) error("unexpected EOF", peek().line);
      bool term = false;
      auto n = textOrAction(term);
      if (term) {
        --nesting_;
        return termElse_ ? Term::Else : Term::End;
      }
      if (n) list.push_back(std::move(n));
    }
  }

  // A text or an action; `term` is set (with no node) at {{end}} or {{else}}.
  std::unique_ptr<Node> textOrAction(bool& term) {
    const Token& t = nextNonSpace();
    if (t.t == Tok::Text) {
      auto n = newNode(Node::Kind::Text, t.line);
      n->text = std::string(t.v);
      return n;
    }
    if (t.t == Tok::Left) return action(term);
    unexpected(t, "input");
  }

  std::unique_ptr<Node> action(bool& term) {
    const Token& t = nextNonSpace();
    switch (t.t) {
      case Tok::Block: return blockControl(t.line);
      case Tok::Break: return breakControl(t.line, Node::Kind::Break, "break");
      case Tok::Continue: return breakControl(t.line, Node::Kind::Continue, "continue");
      case Tok::Else: {
        termLine_ = t.line;
        termElse_ = true;
        term = true;
        // "else if" and "else with" leave the keyword for the enclosing control.
        Tok p = peekNonSpace().t;
        if (p == Tok::If || p == Tok::With) return nullptr;
        const Token& r = nextNonSpace();
        if (r.t != Tok::Right) unexpected(r, "else");
        return nullptr;
      }
      case Tok::End: {
        termLine_ = t.line;
        termElse_ = false;
        term = true;
        const Token& r = nextNonSpace();
        if (r.t != Tok::Right) unexpected(r, "end");
        return nullptr;
      }
      case Tok::If: return control(Node::Kind::If, t.line, "if");
      case Tok::Range: return control(Node::Kind::Range, t.line, "range");
      case Tok::With: return control(Node::Kind::With, t.line, "with");
      case Tok::Template: return templateControl(t.line);
      default:
        break;
    }
    backup();
    auto n = newNode(Node::Kind::Action, t.line);
    n->pipe = pipeline("command", Tok::Right);
    return n;
  }

  std::unique_ptr<Node> breakControl(int line, Node::Kind k, const char* word) {
    const Token& r = nextNonSpace();
    if (r.t != Tok::Right) unexpected(r, std::string("{{") + word + "}}");
    if (rangeDepth_ == 0) error(std::string("{{") + word + "}} outside {{range}}", line);
    return newNode(k, line);
  }

  std::unique_ptr<Node> control(Node::Kind kind, int line, const char* context) {
    size_t mark = vars_.size();
    auto n = newNode(kind, line);
    n->pipe = pipeline(context, Tok::Right);
    if (kind == Node::Kind::Range) ++rangeDepth_;
    Term term = itemList(n->list);
    if (kind == Node::Kind::Range) --rangeDepth_;
    if (term == Term::Else) {
      Tok p = peekNonSpace().t;
      if ((kind == Node::Kind::If && p == Tok::If) || (kind == Node::Kind::With && p == Tok::With)) {
        // {{else if x}} is {{else}}{{if x}}…{{end}}{{end}} with one {{end}} for both.
        const Token& kw = next();
        if (++nesting_ > kMaxNesting) error("template nested too deeply");
        n->elseList.push_back(control(kind, kw.line, context));
        --nesting_;
      } else {
        if (p == Tok::If || p == Tok::With) unexpected(peekNonSpace(), context);
        if (itemList(n->elseList) != Term::End) error("expected end; found {{else}}", termLine_);
      }
    }
    vars_.resize(mark);
    return n;
  }

  std::string templateName(const Token& t, const std::string& context) {
    if (t.t != Tok::String && t.t != Tok::RawString) unexpected(t, context);
    return stringValue(t);
  }

  std::string stringValue(const Token& t) {
    if (t.t == Tok::RawString) {
      std::string s;
      for (char c : t.v.substr(1, t.v.size() - 2))
        if (c != '\r') s += c;
      return s;
    }
    std::string s;
    if (!unquote(t.v, s)) error("invalid syntax: " + std::string(t.v), t.line);
    return s;
  }

  std::unique_ptr<Node> templateControl(int line) {
    const Token& nameTok = nextNonSpace();
    auto n = newNode(Node::Kind::Template, line);
    n->text = templateName(nameTok, "template clause");
    if (nextNonSpace().t != Tok::Right) {
      backup();
      n->pipe = pipeline("template clause", Tok::Right);
    }
    return n;
  }

  // {{block "name" pipeline}} … {{end}}: defines "name" and calls it here.
  std::unique_ptr<Node> blockControl(int line) {
    const Token& nameTok = nextNonSpace();
    auto n = newNode(Node::Kind::Template, line);
    n->text = templateName(nameTok, "block clause");
    n->pipe = pipeline("block clause", Tok::Right);
    if (++nesting_ > kMaxNesting) error("template nested too deeply");
    parseSubTemplate(n->text, line, "block");
    --nesting_;
    return n;
  }

  std::unique_ptr<Pipe> pipeline(const std::string& context, Tok end) {
    auto pipe = std::make_unique<Pipe>();
    size_t startPos = peekNonSpace().pos;
    pipe->line = peek().line;
    // Declarations: "$x :=", "$x =", "$i, $v :=" (range only).
    while (peekNonSpace().t == Tok::Var) {
      size_t save = i_;
      const Token& v = next();
      const Token& after = nextNonSpace();
      if (after.t == Tok::Declare || after.t == Tok::Assign) {
        pipe->isAssign = after.t == Tok::Assign;
        pipe->decl.emplace_back(v.v);
        break;
      }
      if (after.t == Tok::Other && after.v == ",") {
        pipe->decl.emplace_back(v.v);
        if (context == "range" && pipe->decl.size() < 2) {
          Tok p = peekNonSpace().t;
          if (p == Tok::Var) continue;
          error("range can only initialize variables", after.line);
        }
        error("too many declarations in " + context, after.line);
      }
      i_ = save;
      if (!pipe->decl.empty()) error("missing := in " + context);
      break;
    }
    if (!pipe->decl.empty()) {
      if (pipe->isAssign) {
        for (const auto& d : pipe->decl)
          if (!hasVar(d)) error("undefined variable \"" + d + "\"", pipe->line);
      } else {
        for (const auto& d : pipe->decl) vars_.push_back(d);
      }
    }
    while (true) {
      const Token& t = nextNonSpace();
      if (t.t == end) {
        if (pipe->cmds.empty()) error("missing value for " + context, t.line);
        for (size_t k = 1; k < pipe->cmds.size(); ++k) {
          Arg::Kind first = pipe->cmds[k].args[0]->kind;
          if (first == Arg::Kind::Literal || first == Arg::Kind::Dot || first == Arg::Kind::Nil)
            error("non executable command in pipeline stage " + std::to_string(k + 1), t.line);
        }
        pipe->src = std::string(text_.substr(startPos, t.pos - startPos));
        while (!pipe->src.empty() && isSpace(pipe->src.back())) pipe->src.pop_back();
        return pipe;
      }
      switch (t.t) {
        case Tok::Bool: case Tok::Char: case Tok::Dot: case Tok::Field: case Tok::Ident:
        case Tok::Number: case Tok::Nil: case Tok::RawString: case Tok::String: case Tok::Var:
        case Tok::LParen:
          backup();
          pipe->cmds.push_back(command(end));
          break;
        default:
          unexpected(t, context);
      }
    }
  }

  Command command(Tok end) {
    Command cmd;
    cmd.line = peekNonSpace().line;
    size_t start = peek().pos;
    size_t stop = start;
    while (true) {
      peekNonSpace();
      auto a = operand();
      if (a) {
        cmd.args.push_back(std::move(a));
        stop = peek().pos;
      }
      const Token& t = next();
      if (t.t == Tok::Space) continue;
      if (t.t == Tok::Right || t.t == Tok::RParen) {
        if (t.t != end) unexpected(t, "operand");
        backup();
        break;
      }
      if (t.t == Tok::Pipe) {
        Tok n = peekNonSpace().t;
        if (n == end || n == Tok::Pipe) error("missing command after |", t.line);
        break;
      }
      unexpected(t, "operand");
    }
    if (cmd.args.empty()) error("empty command", cmd.line);
    cmd.src = std::string(text_.substr(start, stop - start));
    return cmd;
  }

  std::unique_ptr<Arg> operand() {
    size_t start = peek().pos;
    auto a = term();
    if (!a) return nullptr;
    if (peek().t == Tok::Field) {
      std::vector<FieldName> fields;
      while (peek().t == Tok::Field) fields.emplace_back(next().v.substr(1));
      switch (a->kind) {
        case Arg::Kind::Field:
        case Arg::Kind::Variable:
          for (auto& f : fields) a->fields.push_back(std::move(f));
          break;
        case Arg::Kind::Literal: case Arg::Kind::Nil: case Arg::Kind::Dot:
          error("unexpected . after term \"" + a->src + "\"");
        default: {
          auto c = std::make_unique<Arg>();
          c->kind = Arg::Kind::Chain;
          c->fields = std::move(fields);
          c->base = std::move(a);
          a = std::move(c);
        }
      }
      a->src = std::string(text_.substr(start, peek().pos - start));
    }
    return a;
  }

  bool hasVar(std::string_view name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (*it == name) return true;
    return false;
  }

  static Builtin builtinOf(std::string_view name) {
    static const std::pair<const char*, Builtin> kBuiltins[] = {
        {"and", Builtin::And}, {"or", Builtin::Or}, {"not", Builtin::Not},
        {"len", Builtin::Len}, {"index", Builtin::Index}, {"slice", Builtin::Slice},
        {"eq", Builtin::Eq}, {"ne", Builtin::Ne}, {"lt", Builtin::Lt}, {"le", Builtin::Le},
        {"gt", Builtin::Gt}, {"ge", Builtin::Ge}, {"print", Builtin::Print},
        {"printf", Builtin::Printf}, {"println", Builtin::Println}, {"html", Builtin::Html},
        {"js", Builtin::Js}, {"urlquery", Builtin::Urlquery},
    };
    for (const auto& [n, b] : kBuiltins)
      if (name == n) return b;
    return Builtin::None;
  }

  std::unique_ptr<Arg> term() {
    const Token& t = nextNonSpace();
    auto a = std::make_unique<Arg>();
    a->src = std::string(t.v);
    switch (t.t) {
      case Tok::Ident: {
        a->kind = Arg::Kind::Function;
        a->name = std::string(t.v);
        auto f = funcs_.find(a->name);
        if (f != funcs_.end()) a->func = &f->second;
        else a->builtin = builtinOf(a->name);
        if (!a->func && a->builtin == Builtin::None)
          error("function \"" + a->name + "\" not defined", t.line);
        return a;
      }
      case Tok::Dot:
        a->kind = Arg::Kind::Dot;
        return a;
      case Tok::Nil:
        a->kind = Arg::Kind::Nil;
        return a;
      case Tok::Var:
        a->kind = Arg::Kind::Variable;
        a->name = std::string(t.v);
        if (!hasVar(a->name)) error("undefined variable \"" + a->name + "\"", t.line);
        return a;
      case Tok::Field: {
        a->kind = Arg::Kind::Field;
        a->fields.emplace_back(t.v.substr(1));
        return a;
      }
      case Tok::Bool:
        a->kind = Arg::Kind::Literal;
        a->literal = t.v == "true";
        return a;
      case Tok::Number:
        a->kind = Arg::Kind::Literal;
        if (!parseNumber(t.v, a->literal)) error("illegal number syntax: \"" + a->src + "\"", t.line);
        return a;
      case Tok::Char: {
        a->kind = Arg::Kind::Literal;
        std::string s;
        uint32_t r = 0;
        if (!unquote(t.v, s) || !singleRune(s, r))
          error("malformed character constant: " + a->src, t.line);
        a->literal = static_cast<int64_t>(r);
        return a;
      }
      case Tok::String: case Tok::RawString:
        a->kind = Arg::Kind::Literal;
        a->literal = stringValue(t);
        return a;
      case Tok::LParen: {
        if (++nesting_ > kMaxNesting) error("parentheses nested too deeply", t.line);
        a->kind = Arg::Kind::Pipe;
        size_t start = t.pos;
        a->pipe = pipeline("parenthesized pipeline", Tok::RParen);
        --nesting_;
        a->src = std::string(text_.substr(start, cur().pos + 1 - start));
        return a;
      }
      default:
        backup();
        return nullptr;
    }
  }

  const std::string& file_;
  std::string_view text_;
  const FuncMap& funcs_;
  std::vector<std::unique_ptr<Tmpl>>& out_;
  std::vector<Token> toks_;
  size_t i_ = 0;
  Tmpl* tmpl_ = nullptr;
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  int nesting_ = 0;
  int termLine_ = 0;
  bool termElse_ = false;
  std::string err_;
};

}  // namespace

Status parseFile(const std::string& file, std::string_view text, const FuncMap& funcs,
                 std::vector<std::unique_ptr<Tmpl>>& out) {
  std::vector<std::unique_ptr<Tmpl>> parsed;
  Parser p(file, text, funcs, parsed);
  Status st = p.run();
  if (!st) return st;
  for (auto& t : parsed) out.push_back(std::move(t));
  return {};
}

}  // namespace tpl::detail
