// Golden pages: a page's body compared byte for byte with a file checked in
// under the source tree, and the record of which templates the program
// rendered as pages, so that a test can ask for a page of every template.
//
// ZZ_UPDATE_GOLDEN=1 writes the bodies into the files instead of comparing
// (and removes the files no page asks for); review the change with git diff.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/tpl/template.h"

namespace testing_zz {

// A part of a page that differs from run to run, replaced before the
// comparison: every match of `pattern` (RE2) becomes `replacement`.
struct MaskRule {
  std::string name;  // said in the failure message of a page that it changed
  std::string pattern;
  std::string replacement;
};
// A rule replacing one exact text.
MaskRule maskText(std::string name, std::string_view text, std::string replacement);

class GoldenPages {
 public:
  // The files live in ZZ_SOURCE_DIR/`folder`, one a page: "<name>.html", or
  // the name itself when it has an extension ("state.json").
  GoldenPages(std::string folder, std::vector<MaskRule> rules);

  // Whether the variable asks to rewrite the files.
  static bool updating();

  // The body with the rules applied, in their order.
  std::string masked(std::string body) const;
  // Compares the masked body with the page's file (or writes it, when
  // updating); a difference names the file and shows its first differing
  // line with the lines around it.
  ::testing::AssertionResult matches(const std::string& name, const std::string& body);
  // The files of the folder that no call of matches asked for: pages gone
  // from the test. When updating they are removed.
  std::vector<std::string> unasked();

 private:
  std::string folder_;
  std::vector<MaskRule> rules_;
  std::set<std::string> asked_;
};

// The first difference of two texts as a short report: the line number,
// the differing line of each with the column, and a few lines around it.
std::string firstDifference(std::string_view expected, std::string_view actual,
                            size_t context = 3);

// The template set of an App with a record of every template rendered as a
// page (the named templates a page calls inside are not counted).
class RecordingTemplates final : public tpl::Set {
 public:
  explicit RecordingTemplates(std::unique_ptr<tpl::Set> inner) : inner_(std::move(inner)) {}
  bool has(std::string_view name) const override { return inner_->has(name); }
  std::set<std::string> rendered() const;

 protected:
  Status run(std::string_view name, const tpl::Val& data, std::string& out,
             tpl::Stream* stream) const override;

 private:
  std::unique_ptr<tpl::Set> inner_;
  mutable std::mutex mu_;
  mutable std::set<std::string> rendered_;  // guarded by mu_
};

// Puts a recording set in place of the app's templates, before the server
// serves (TestServer's route hook runs then); the app owns it.
RecordingTemplates& recordTemplates(App& app);

// The file names of the source tree's templates folder.
std::set<std::string> templateFiles();

}  // namespace testing_zz
