// The barcode picture of price tags: which encoder a code gets, the exact
// SVG, the escaped caption, and bars that a barcode reader decodes.
#include "documents/barcode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/funcs.h"
#include "harness/funcs.h"
#include "harness/harness.h"
#include "harness/text.h"
#include "platform/process.h"

namespace {

using testing_zz::TempDir;

using testing_zz::has;

std::string pattern(const std::vector<bool>& modules) {
  std::string s;
  for (bool m : modules) s += m ? '1' : '0';
  return s;
}

// What the bars of a pattern are: the guards of EAN and the start and stop
// of Code 128 tell them apart.
std::string kindOf(const std::vector<bool>& modules) {
  std::string s = pattern(modules);
  if (s.empty()) return "none";
  if (s.size() == 95 && s.starts_with("101") && s.substr(45, 5) == "01010" && s.ends_with("101"))
    return "ean13";
  if (s.size() == 67 && s.starts_with("101") && s.substr(31, 5) == "01010" && s.ends_with("101"))
    return "ean8";
  if (s.starts_with("11010") && s.ends_with("1100011101011")) return "code128";
  return "unknown " + s;
}

TEST(Barcode, EachCodeGetsItsEncoder) {
  struct Case {
    const char* code;
    const char* kind;
  };
  const Case cases[] = {
      {"4006381333931", "ean13"},
      {"2000000000176", "ean13"},
      {"96385074", "ean8"},
      {"12345670", "ean8"},
      // A wrong check digit, a length that is no EAN, letters: Code 128.
      {"4006381333932", "code128"},
      {"96385075", "code128"},
      {"400638133393", "code128"},
      {"1234567", "code128"},
      {"ABC-12", "code128"},
      {"1234567A", "code128"},
      {"12345+12", "code128"},
      {"400638133393+1", "code128"},
      {"café", "code128"},
      // Nothing Code 128 can carry, or nothing at all.
      {"Чехол", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kindOf(barcodeModules(c.code)), c.kind) << c.code;
  }
}

TEST(Barcode, CheckDigitRule) {
  struct Case {
    const char* code;
    bool valid;
  };
  const Case cases[] = {
      {"4006381333931", true}, {"4006381333930", false}, {"0000000000000", true},
      {"96385074", true},      {"96385070", false},      {"00000000", true},
      {"400638133393", false}, {"40063813339a1", false}, {"", false},
      {"4006381333931 ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(eanValid(c.code), c.valid) << "[" << c.code << "]";
}

TEST(Barcode, ExactPictureOfAnEan13) {
  const std::string want =
      "<svg class=\"bcsvg\" viewBox=\"0 0 95 30\" preserveAspectRatio=\"none\" "
      "xmlns=\"http://www.w3.org/2000/svg\">"
      "<rect x=\"0\" width=\"1\" height=\"30\"/><rect x=\"2\" width=\"1\" height=\"30\"/>"
      "<rect x=\"6\" width=\"2\" height=\"30\"/><rect x=\"9\" width=\"1\" height=\"30\"/>"
      "<rect x=\"11\" width=\"1\" height=\"30\"/><rect x=\"14\" width=\"3\" height=\"30\"/>"
      "<rect x=\"18\" width=\"1\" height=\"30\"/><rect x=\"20\" width=\"4\" height=\"30\"/>"
      "<rect x=\"25\" width=\"4\" height=\"30\"/><rect x=\"30\" width=\"1\" height=\"30\"/>"
      "<rect x=\"34\" width=\"1\" height=\"30\"/><rect x=\"37\" width=\"1\" height=\"30\"/>"
      "<rect x=\"39\" width=\"2\" height=\"30\"/><rect x=\"43\" width=\"2\" height=\"30\"/>"
      "<rect x=\"46\" width=\"1\" height=\"30\"/><rect x=\"48\" width=\"1\" height=\"30\"/>"
      "<rect x=\"50\" width=\"1\" height=\"30\"/><rect x=\"55\" width=\"1\" height=\"30\"/>"
      "<rect x=\"57\" width=\"1\" height=\"30\"/><rect x=\"62\" width=\"1\" height=\"30\"/>"
      "<rect x=\"64\" width=\"1\" height=\"30\"/><rect x=\"69\" width=\"1\" height=\"30\"/>"
      "<rect x=\"71\" width=\"3\" height=\"30\"/><rect x=\"75\" width=\"1\" height=\"30\"/>"
      "<rect x=\"78\" width=\"1\" height=\"30\"/><rect x=\"83\" width=\"1\" height=\"30\"/>"
      "<rect x=\"85\" width=\"2\" height=\"30\"/><rect x=\"89\" width=\"2\" height=\"30\"/>"
      "<rect x=\"92\" width=\"1\" height=\"30\"/><rect x=\"94\" width=\"1\" height=\"30\"/>"
      "</svg><div class=\"bctext\">4006381333931</div>";
  EXPECT_EQ(barcodeSVG("4006381333931", 30), want);
  // The code is trimmed first.
  EXPECT_EQ(barcodeSVG("  4006381333931\t", 30), want);
}

TEST(Barcode, HeightCaptionAndEmptyCodes) {
  struct Case {
    const char* code;
    double height;
    std::vector<std::string> parts;  // empty: the empty text
  };
  const Case cases[] = {
      {"96385074", 28, {"viewBox=\"0 0 67 28\"", "height=\"28\"/>", ">96385074</div>"}},
      {"96385074", 28.5, {"viewBox=\"0 0 67 28.5\"", "height=\"28.5\"/>"}},
      {"96385074", 0.1, {"viewBox=\"0 0 67 0.1\""}},
      {"96385074", 1e21, {"viewBox=\"0 0 67 1000000000000000000000\""}},
      {"96385074", 0.000001, {"viewBox=\"0 0 67 0.000001\""}},
      {"<b>&\"'", 30, {"<div class=\"bctext\">&lt;b&gt;&amp;&#34;&#39;</div>"}},
      {"", 30, {}},
      {"   ", 30, {}},
      {"Чехол", 30, {}},
  };
  for (const Case& c : cases) {
    std::string svg = barcodeSVG(c.code, c.height);
    if (c.parts.empty()) {
      EXPECT_EQ(svg, "") << c.code;
      continue;
    }
    for (const std::string& p : c.parts) EXPECT_TRUE(has(svg, p)) << c.code << ": " << svg;
    EXPECT_FALSE(has(svg, "<b>")) << svg;
    EXPECT_FALSE(has(svg, " y=")) << svg;
  }
}

TEST(Barcode, TemplateFunctionGivesTrustedHtml) {
  tpl::FuncMap funcs = funcMap();
  barcodeFuncs(funcs);
  const tpl::Func& f = funcs.at("barcode");
  auto ok = testing_zz::callFunc(f, {"96385074", 30});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->html);
  EXPECT_TRUE(ok->j.get<std::string>().starts_with("<svg class=\"bcsvg\""));
  auto none = testing_zz::callFunc(f, {"", 30});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->j.get<std::string>(), "");

  const std::vector<std::vector<nlohmann::json>> wrong = {
      {"96385074"}, {"96385074", "30"}, {1, 30}, {"96385074", 30, 1}, {"96385074", -1}};
  for (const auto& args : wrong) EXPECT_FALSE(testing_zz::callFunc(f, args)) << nlohmann::json(args).dump();
}

// The bars drawn as a picture (3 pixels a module, quiet zones of 12
// modules) and read back by zbarimg.
std::string decoded(const std::string& code, const std::string& dir) {
  std::vector<bool> modules = barcodeModules(code);
  const int scale = 3, quiet = 12, height = 60;
  const int width = (static_cast<int>(modules.size()) + 2 * quiet) * scale;
  std::string image = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::string row;
  for (int x = 0; x < width; ++x) {
    int m = x / scale - quiet;
    bool dark = m >= 0 && m < static_cast<int>(modules.size()) && modules[static_cast<size_t>(m)];
    row += static_cast<char>(dark ? 0 : 255);
  }
  for (int y = 0; y < height; ++y) image += row;
  const std::string file = dir + "/bars.pgm";
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return "<no file>";
  std::fwrite(image.data(), 1, image.size(), out);
  std::fclose(out);
  auto run = platform::runChild({"zbarimg", "--raw", "-q", file},
                                testing_zz::scaled(std::chrono::seconds(30)));
  return run.out;
}

TEST(Barcode, ReaderDecodesTheBars) {
  TempDir dir;
  for (const char* code : {"4006381333931", "2000000000176", "96385074", "4006381333932",
                           "ABC-12", "400638133393", "1234567"}) {
    EXPECT_EQ(decoded(code, dir.path()), code);
  }
}

}  // namespace
