#include "harness/golden.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace testing_zz {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdateVariable = "ZZ_UPDATE_GOLDEN";
// The file of a page named without an extension.
constexpr const char* kSuffix = ".html";
// How much of a long line the report shows.
constexpr size_t kShownBefore = 80;
constexpr size_t kShownAfter = 120;

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The part of a line around `column`, marked where it was cut.
std::string around(std::string_view line, size_t column) {
  size_t from = column > kShownBefore ? column - kShownBefore : 0;
  size_t to = std::min(line.size(), column + kShownAfter);
  std::string out = from > 0 ? "…" : "";
  out.append(line.substr(from, to - from));
  if (to < line.size()) out += "…";
  return out;
}

std::string readAll(const fs::path& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

MaskRule maskText(std::string name, std::string_view text, std::string replacement) {
  return {std::move(name), RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())),
          std::move(replacement)};
}

GoldenPages::GoldenPages(std::string folder, std::vector<MaskRule> rules)
    : folder_(std::string(ZZ_SOURCE_DIR) + "/" + std::move(folder)), rules_(std::move(rules)) {}

bool GoldenPages::updating() {
  const char* v = std::getenv(kUpdateVariable);
  return v && std::string_view(v) == "1";
}

std::string GoldenPages::masked(std::string body) const {
  for (const MaskRule& r : rules_) {
    RE2 re(r.pattern);
    EXPECT_TRUE(re.ok()) << r.name << ": " << re.error();
    RE2::GlobalReplace(&body, re, r.replacement);
  }
  return body;
}

::testing::AssertionResult GoldenPages::matches(const std::string& name, const std::string& body) {
  const std::string fileName = name.find('.') == std::string::npos ? name + kSuffix : name;
  asked_.insert(fileName);
  const fs::path file = fs::path(folder_) / fileName;
  const std::string actual = masked(body);
  if (updating()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << actual;
    if (!out) return ::testing::AssertionFailure() << "cannot write " << file.string();
    return ::testing::AssertionSuccess();
  }
  bool found = false;
  const std::string expected = readAll(file, found);
  if (!found) {
    return ::testing::AssertionFailure()
           << "no golden file " << file.string() << "; write it with " << kUpdateVariable << "=1";
  }
  if (expected == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "page " << name << " differs from " << file.string() << " (" << kUpdateVariable
         << "=1 rewrites it)\n"
         << firstDifference(expected, actual);
}

std::vector<std::string> GoldenPages::unasked() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder_, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string file = e.path().filename().string();
    if (asked_.count(file)) continue;
    out.push_back(file);
    if (updating()) fs::remove(e.path(), ec);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string firstDifference(std::string_view expected, std::string_view actual, size_t context) {
  const auto want = linesOf(expected), got = linesOf(actual);
  size_t line = 0;
  while (line < want.size() && line < got.size() && want[line] == got[line]) ++line;
  std::ostringstream out;
  out << "first difference at line " << line + 1 << " (the file has " << want.size()
      << " lines, the page " << got.size() << ")";
  size_t column = 0;
  if (line < want.size() && line < got.size()) {
    const std::string_view a = want[line], b = got[line];
    while (column < a.size() && column < b.size() && a[column] == b[column]) ++column;
    out << ", byte " << column + 1 << " of the line";
  } else if (line == want.size() && line == got.size()) {
    out << ": only the final line break";
  }
  out << "\n";
  for (size_t i = line > context ? line - context : 0; i < line; ++i) {
    out << "  " << i + 1 << "  " << around(want[i], 0) << "\n";
  }
  auto side = [&](const char* mark, const std::vector<std::string_view>& lines) {
    for (size_t i = line; i < std::min(lines.size(), line + context + 1); ++i) {
      out << mark << " " << i + 1 << "  " << around(lines[i], i == line ? column : 0) << "\n";
    }
  };
  side("-", want);
  side("+", got);
  return out.str();
}

std::set<std::string> RecordingTemplates::rendered() const {
  std::lock_guard lock(mu_);
  return rendered_;
}

Status RecordingTemplates::run(std::string_view name, const tpl::Val& data, std::string& out,
                               tpl::Stream* stream) const {
  {
    std::lock_guard lock(mu_);
    rendered_.emplace(name);
  }
  return stream ? inner_->stream(name, data, out, *stream) : inner_->execute(name, data, out);
}

RecordingTemplates& recordTemplates(App& app) {
  auto recording = std::make_unique<RecordingTemplates>(std::move(app.tpl));
  RecordingTemplates& r = *recording;
  app.tpl = std::move(recording);
  return r;
}

std::set<std::string> templateFiles() {
  std::set<std::string> out;
  std::error_code ec;
  for (const fs::directory_entry& e :
       fs::directory_iterator(std::string(ZZ_SOURCE_DIR) + "/templates", ec)) {
    if (e.is_regular_file()) out.insert(e.path().filename().string());
  }
  return out;
}

}  // namespace testing_zz
