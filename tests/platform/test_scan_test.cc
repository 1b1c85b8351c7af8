/*
 * Checks that drawTestScan writes a JPEG of the expected size, comment text and colours. decode
 * reads the file back through libjpeg into a packed RGB buffer and keeps the text of its COM
 * marker. near compares a pixel with a colour, allowing some drift per channel. count tallies the
 * pixels of a box that pass a colour test. The first test samples the background, the frame's
 * sides, the heading and the caption boxes; the second expects an error for a path in a folder
 * that does not exist.
 */
#include "platform/test_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "harness/harness.h"

namespace {

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::string comment;

  struct Px {
    int r, g, b;
  };
  // Pixels are packed three bytes each, row after row: (2, 1) in a picture 4 wide starts at (1 * 4
  // + 2) * 3 = 18. Nothing checks x and y against the size.
  Px at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

Picture decode(const std::string& path) {
  Picture p;
  FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives a picture of 0 by 0, which the size assertions then catch.
  if (!f) return p;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  // Markers are kept only if asked for before jpeg_read_header, so this call must come first.
  jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    // Where there are several COM markers, the last one wins.
    if (m->marker == JPEG_COM) p.comment.assign(reinterpret_cast<const char*>(m->data), m->data_length);
  }
  // Set before jpeg_start_decompress so each pixel comes out as three bytes, matching the layout
  // that at reads.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  p.width = static_cast<int>(cinfo.output_width);
  p.height = static_cast<int>(cinfo.output_height);
  p.rgb.resize(static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = p.rgb.data() + static_cast<size_t>(cinfo.output_scanline) * static_cast<size_t>(p.width) * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return p;
}

bool near(Picture::Px got, Picture::Px want) {
  // A tolerance of 12 per channel absorbs JPEG's colour drift: (240, 230, 220) still counts as the
  // background (236, 232, 222).
  return std::abs(got.r - want.r) <= 12 && std::abs(got.g - want.g) <= 12 && std::abs(got.b - want.b) <= 12;
}

// How many pixels of the box match the test.
template <class Test>
int count(const Picture& p, int x0, int y0, int x1, int y1, Test test) {
  // The box is half open: x0 up to x1 - 1 and y0 up to y1 - 1.
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += test(p.at(x, y)) ? 1 : 0;
  }
  return n;
}

TEST(TestScan, DrawsTheFramedHeadingAndTheCaptionLines) {
  testing_zz::TempDir dir;
  std::string out = dir.path() + "/scan.jpg";
  const std::vector<std::string> lines = {"Паспорт: Иванов Иван Иванович", "Телефон: +7 (912) 345-67-89",
                                          "14.03.2025 09:30", "Оформил: boss"};
  ASSERT_TRUE(platform::drawTestScan(out, "ТЕСТОВЫЙ СКАН: сканер не подключён", lines).ok());
  Picture p = decode(out);
  ASSERT_EQ(p.width, 1240);
  ASSERT_EQ(p.height, 880);
  EXPECT_EQ(p.comment,
            "Паспорт: Иванов Иван Иванович\nТелефон: +7 (912) 345-67-89\n14.03.2025 09:30\nОформил: boss\n");

  const Picture::Px background{236, 232, 222}, frame{120, 60, 40};
  EXPECT_TRUE(near(p.at(10, 10), background));
  EXPECT_TRUE(near(p.at(1230, 870), background));
  EXPECT_TRUE(near(p.at(700, 700), background));  // inside, below the text
  // The frame's four sides, 6 pixels wide around x 40 … 1200, y 40 … 840.
  for (auto [x, y] : {std::pair{40, 400}, std::pair{1200, 400}, std::pair{600, 40}, std::pair{600, 840}}) {
    EXPECT_TRUE(near(p.at(x, y), frame)) << x << "," << y;
  }
  EXPECT_TRUE(near(p.at(46, 400), background));

  // The heading in dark red from (80, 90); the caption lines in black, one
  // every 44 pixels from y 200.
  // (The frame's brown is no dark red: it has green and blue in it.)
  auto red = [](Picture::Px c) { return c.r > 100 && c.g < 30 && c.b < 30; };
  auto black = [](Picture::Px c) { return c.r < 60 && c.g < 60 && c.b < 60; };
  EXPECT_GT(count(p, 80, 90, 1100, 150, red), 500);
  EXPECT_EQ(count(p, 0, 0, 1240, 85, red), 0);
  EXPECT_EQ(count(p, 80, 90, 1100, 150, black), 0);
  for (int i = 0; i < 4; ++i) {
    // The boxes start at 200, 244, 288 and 332, each 40 rows tall, so the last ends at 372, above
    // the empty box checked below.
    int top = 200 + 44 * i;
    EXPECT_GT(count(p, 80, top, 700, top + 40, black), 200) << "line " << i;
    EXPECT_EQ(count(p, 80, top, 700, top + 40, red), 0) << "line " << i;
  }
  EXPECT_EQ(count(p, 60, 380, 1180, 820, black), 0);  // nothing below the four lines
  EXPECT_EQ(count(p, 50, 150, 78, 380, black), 0);    // nothing left of x 80
}

TEST(TestScan, AnUnwritablePathIsAnError) {
  EXPECT_FALSE(platform::drawTestScan("/no/such/dir/scan.jpg", "x", {"y"}).ok());
}

}  // namespace
