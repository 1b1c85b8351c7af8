// Draws the side-panel and button icons into static/icons/ as PNG files.
// The PNGs are committed; run this only to change them:
//   c++ -std=c++20 -O2 scripts/make_icons.cc -lz -o /tmp/make_icons && /tmp/make_icons static/icons
//
// Every shape is a predicate over a 44 × 44 design grid (scaled to the
// icon's size); each pixel is sampled 5 × 5 times for smooth edges.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Shape = std::function<bool(double, double)>;

// Colour channels run from 0 to 1. Alpha defaults to 1, so a Color built without it is fully
// opaque.
struct Color {
  double r, g, b, a = 1;
};

// Splits a 0xRRGGBB value into bytes by shifting 16, 8 and 0 bits and masking with 255, then
// divides each byte by 255. For example, 0x3a3a3a gives 58/255 ≈ 0.227 in every channel.
Color hex(uint32_t rgb, double a = 1) {
  return {((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0, a};
}

const Color kWhite = hex(0xffffff);
const Color kInk = hex(0x3a3a3a);

// Holds a w × h RGBA image as doubles with straight (not premultiplied) alpha, four values per
// pixel, starting fully transparent. fill composites shapes onto it in the order they are called,
// and writePNG encodes the result.
class Canvas {
 public:
  // scale_ is pixels per design unit, so shape coordinates stay the same whatever the output size.
  // A 70-pixel canvas over a 44-unit grid gives 70/44 ≈ 1.59.
  Canvas(int w, int h, double grid) : w_(w), h_(h), scale_(w / grid), px_(size_t(w) * h * 4, 0.0) {}

  // Paints colour c wherever shape s holds, weighted by how many sample points the shape covers.
  // Each call lands on top of the earlier ones, so the order of calls is the stacking order.
  void fill(const Shape& s, Color c) {
    constexpr int kSub = 5;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        int hits = 0;
        // The samples sit at the centres of a 5 × 5 subgrid inside the pixel and are divided by
        // scale_ to get design units. At scale 1, pixel x = 0 samples 0.1, 0.3, 0.5, 0.7 and 0.9.
        for (int sy = 0; sy < kSub; ++sy)
          for (int sx = 0; sx < kSub; ++sx)
            if (s((x + (sx + 0.5) / kSub) / scale_, (y + (sy + 0.5) / kSub) / scale_)) ++hits;
        // A pixel the shape misses completely is left untouched, so an untouched background keeps
        // alpha 0.
        if (hits == 0) continue;
        // Coverage is multiplied by the colour's own alpha. For example, 10 hits of 25 with a
        // 0.25-alpha colour gives 0.25 × 10 / 25 = 0.1.
        double a = c.a * hits / double(kSub * kSub);
        double* p = &px_[(size_t(y) * w_ + x) * 4];
        // Straight-alpha "over".
        double outA = a + p[3] * (1 - a);
        for (int k = 0; k < 3; ++k) {
          double src = k == 0 ? c.r : k == 1 ? c.g : c.b;
          // Each channel is weighted by its alpha and divided by the result alpha, which keeps the
          // stored colour unpremultiplied. When both alphas are 0, the channel becomes 0 instead
          // of dividing by zero. An opaque source gives outA = 1 and p[k] = src.
          p[k] = outA > 0 ? (src * a + p[k] * p[3] * (1 - a)) / outA : 0;
        }
        p[3] = outA;
      }
    }
  }

  // Writes a minimal PNG: the signature, then IHDR, a single IDAT and IEND. Returns false if
  // compression fails or the file cannot be opened, written or closed.
  bool writePNG(const std::string& path) const {
    std::vector<unsigned char> raw;
    raw.reserve(size_t(h_) * (w_ * 4 + 1));
    for (int y = 0; y < h_; ++y) {
      // Every scanline starts with filter byte 0, meaning no filter. That is why a row takes w × 4
      // + 1 bytes, as reserved above.
      raw.push_back(0);
      // Each value from 0 to 1 is rounded to a byte from 0 to 255; for example, 0.5 becomes 128.
      for (int x = 0; x < w_ * 4; ++x)
        raw.push_back(static_cast<unsigned char>(std::lround(px_[size_t(y) * w_ * 4 + x] * 255)));
    }
    // compressBound gives zlib's worst-case output size. compress2 then lowers zlen to the real
    // length, compressing at the maximum level 9.
    uLongf zlen = compressBound(raw.size());
    std::vector<unsigned char> z(zlen);
    if (compress2(z.data(), &zlen, raw.data(), raw.size(), 9) != Z_OK) return false;
    z.resize(zlen);

    // The fixed eight-byte PNG signature.
    std::vector<unsigned char> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Appends n most significant byte first, as PNG's lengths, dimensions and CRCs require.
    auto be32 = [](std::vector<unsigned char>& v, uint32_t n) {
      for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<unsigned char>(n >> s));
    };
    // A chunk is its data length, then the type and the data, then a CRC-32 of type plus data
    // only. The length is not covered by the CRC, which is why body is assembled separately.
    auto chunk = [&](const char* type, const std::vector<unsigned char>& data) {
      be32(out, static_cast<uint32_t>(data.size()));
      std::vector<unsigned char> body(type, type + 4);
      body.insert(body.end(), data.begin(), data.end());
      out.insert(out.end(), body.begin(), body.end());
      be32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    };
    std::vector<unsigned char> ihdr;
    be32(ihdr, w_);
    be32(ihdr, h_);
    // The five bytes are bit depth 8, colour type 6 (RGBA), then compression, filter and interlace
    // method 0.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
    chunk("IHDR", ihdr);
    chunk("IDAT", z);
    chunk("IEND", {});

    // Opened in binary mode so bytes pass through unchanged; an existing file is replaced, and the
    // folder must already exist.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose runs even after a short fwrite, so the handle is always released, and a failed close
    // also makes the call return false.
    return std::fclose(f) == 0 && ok;
  }

 private:
  int w_, h_;
  // Pixels per design unit, equal to w / grid.
  double scale_;
  // Stored row by row; a channel of pixel (x, y) is at index (y × w + x) × 4 + channel.
  std::vector<double> px_;
};

// ---- shapes ----

Shape rect(double x0, double y0, double x1, double y1) {
  // A box test with the edges counted as inside.
  return [=](double x, double y) { return x >= x0 && x <= x1 && y >= y0 && y <= y1; };
}
// Clamps the point into the box shrunk by r on every side, which finds the centre of the nearest
// corner arc. Points away from the corners clamp onto themselves, give distance 0 and pass; corner
// points must lie within r of the arc centre.
Shape rrect(double x0, double y0, double x1, double y1, double r) {
  return [=](double x, double y) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    double cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
}
// The boundary counts as inside.
Shape circle(double cx, double cy, double r) {
  return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}
// Divides the offsets by the radii so the test becomes the unit circle; rx = ry gives an ordinary
// circle.
Shape ellipse(double cx, double cy, double rx, double ry) {
  return [=](double x, double y) {
    double dx = (x - cx) / rx, dy = (y - cy) / ry;
    return dx * dx + dy * dy <= 1;
  };
}
// The band grows inward from the outer radius r. For example, ring(14, 15, 11, 3.2) covers
// distances from 7.8 to 11 from the centre.
Shape ring(double cx, double cy, double r, double width) {
  return [=](double x, double y) {
    double d = std::hypot(x - cx, y - cy);
    return d <= r && d >= r - width;
  };
}
// A stroke with round ends.
Shape line(double x0, double y0, double x1, double y1, double w) {
  // Projects the point onto the segment and clamps t to 0..1, so a point past an end is measured
  // to that endpoint, which makes the ends round. The point is inside within w/2 of that nearest
  // point. A zero-length segment becomes a dot of diameter w.
  return [=](double x, double y) {
    double dx = x1 - x0, dy = y1 - y0;
    double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? std::clamp(((x - x0) * dx + (y - y0) * dy) / len2, 0.0, 1.0) : 0;
    double px = x0 + t * dx - x, py = y0 + t * dy - y;
    return px * px + py * py <= w * w / 4;
  };
}
using Points = std::vector<std::pair<double, double>>;
// Even-odd point-in-polygon test: a ray running right from the point toggles `in` at each edge it
// crosses. It handles concave outlines, and self-crossing outlines fill by the even-odd rule.
Shape poly(Points pts) {
  return [pts = std::move(pts)](double x, double y) {
    bool in = false;
    // j trails i by one vertex and starts at the last one, so the closing edge from the last
    // vertex to the first is tested too.
    for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
      auto [xi, yi] = pts[i];
      auto [xj, yj] = pts[j];
      // The straddle check skips horizontal edges, so the division by yj − yi never has a zero
      // denominator. The second test checks whether the edge's x at height y lies right of the
      // point.
      if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
  };
}
// A polyline stroke.
Shape path(const Points& pts, double w) {
  // Makes one round-ended line per consecutive pair of points, so the overlapping ends round off
  // the joints. Fewer than two points gives a shape that matches nothing.
  std::vector<Shape> parts;
  for (size_t i = 1; i < pts.size(); ++i)
    parts.push_back(line(pts[i - 1].first, pts[i - 1].second, pts[i].first, pts[i].second, w));
  return [parts](double x, double y) {
    for (const Shape& s : parts)
      if (s(x, y)) return true;
    return false;
  };
}
// Holds as soon as any part holds; an empty list matches nothing.
Shape unite(std::vector<Shape> parts) {
  return [parts = std::move(parts)](double x, double y) {
    for (const Shape& s : parts)
      if (s(x, y)) return true;
    return false;
  };
}
// Points of a that are not in b, used to cut holes and notches.
Shape minus(Shape a, Shape b) {
  return [=](double x, double y) { return a(x, y) && !b(x, y); };
}
// Points inside both shapes; person() uses this to trim a circle.
Shape both(Shape a, Shape b) {
  return [=](double x, double y) { return a(x, y) && b(x, y); };
}
// The points of a regular star or polygon.
Points star(double cx, double cy, double outer, double inner, int tips, double turn = -M_PI / 2) {
  // Makes 2 × tips vertices that alternate between the outer and inner radius, each π / tips
  // apart, starting at angle turn. Since y grows downward, the default −π/2 puts the first outer
  // tip straight up. Passing inner = outer gives a regular polygon with 2 × tips corners.
  Points p;
  for (int i = 0; i < tips * 2; ++i) {
    double r = i % 2 == 0 ? outer : inner;
    double a = turn + i * M_PI / tips;
    p.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
  }
  return p;
}
// Makes a triangle pointing along (dirX, dirY) with its tip at (tipX, tipY). The direction is
// normalised, the base centre is size back from the tip, and the base corners sit 0.7 × size to
// each side along the perpendicular. For example, (15, 31, 0, 1, 9) gives base corners (8.7, 22)
// and (21.3, 22).
Shape arrowHead(double tipX, double tipY, double dirX, double dirY, double size) {
  double len = std::hypot(dirX, dirY);
  dirX /= len;
  dirY /= len;
  double bx = tipX - dirX * size, by = tipY - dirY * size;
  return poly({{tipX, tipY}, {bx - dirY * size * 0.7, by + dirX * size * 0.7},
               {bx + dirY * size * 0.7, by - dirX * size * 0.7}});
}

// ---- icons ----

// The coloured tile every side-panel icon sits on.
void tile(Canvas& c, Color color) {
  // Draws three layers in order. A translucent dark copy one unit lower leaves a one-unit shadow
  // along the bottom edge. The tile colour goes on next, then a translucent light band over the
  // top 13 units.
  c.fill(rrect(2, 2, 42, 42, 7), hex(0x000000, 0.25));
  c.fill(rrect(2, 1, 42, 41, 7), color);
  c.fill(rrect(2, 1, 42, 14, 7), hex(0xffffff, 0.12));
}

// A stroke for the handle and the basket's lower edge, the filled basket, and two wheels.
Shape cart() {
  return unite({path({{8, 12}, {13, 12}, {17, 27}, {32, 27}}, 2.6), poly({{14, 15}, {35, 15}, {32, 25}, {17, 25}}),
                circle(19, 32, 2.6), circle(30, 32, 2.6)});
}
Shape sheet() { return rrect(11, 8, 33, 36, 2); }
// A head circle on top of shoulders. The shoulders are a circle of radius 10s cut to the band from
// 11.5s to 21s below top, which is its upper half. The rect spans the whole 44-unit width, so only
// its vertical limits matter.
Shape person(double cx, double top, double s) {
  return unite({circle(cx, top + 5 * s, 5 * s),
                both(ellipse(cx, top + 21 * s, 10 * s, 10 * s), rect(0, top + 11.5 * s, 44, top + 21 * s))});
}
// A disc of radius 10 with eight teeth 45° apart, and a hole of radius 4.5 cut through the result.
// Each tooth is a trapezoid from 8 to 14 units out, narrowing from 6 to 4.6 units across.
Shape gear(double cx, double cy) {
  std::vector<Shape> parts = {circle(cx, cy, 10)};
  for (int i = 0; i < 8; ++i) {
    double a = i * M_PI / 4;
    double ca = std::cos(a), sa = std::sin(a);
    // Maps (along, across) in the current tooth's rotated frame to grid coordinates.
    auto at = [&](double along, double across) {
      return std::make_pair(cx + along * ca - across * sa, cy + along * sa + across * ca);
    };
    parts.push_back(poly({at(8, -3), at(14, -2.3), at(14, 2.3), at(8, 3)}));
  }
  return minus(unite(parts), circle(cx, cy, 4.5));
}
// The body has its lower middle cut away. Added to it are a block on top, a two-unit-wide frame
// below the body, and two thin bars inside that frame.
Shape printerShape() {
  return unite({minus(rrect(7, 16, 37, 31, 3), rect(12, 26, 32, 40)), rect(13, 8, 31, 15),
                minus(rect(13, 25, 31, 37), rect(15, 27, 29, 35)), rect(17, 29, 27, 30), rect(17, 32, 25, 33)});
}

// name gives the output file <name>.png, w and h are its pixel size, and draw paints it on a
// canvas scaled by w / grid.
struct Icon {
  const char* name;
  int w, h;
  double grid;  // design units across the width
  std::function<void(Canvas&)> draw;
};

// Every tiled icon is 44 pixels over a 44-unit grid, so one design unit is one pixel.
std::vector<Icon> icons() {
  return {
      {"journal", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x3b73a8);
         tile(c, bg);
         c.fill(rrect(11, 8, 33, 36, 2), kWhite);
         // A tinted strip down the left edge of the sheet.
         c.fill(rect(11, 8, 15, 36), hex(0xc9d8ea));
         // Bars in the tile colour, so they look cut out of the white sheet.
         for (double y : {15.0, 20.0, 25.0, 30.0}) c.fill(rect(18, y, 30, y + 1.8), bg);
       }},
      {"cash", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x2f9a5b);
         tile(c, bg);
         c.fill(rrect(13, 9, 31, 18, 1.5), kWhite);
         c.fill(rect(15, 11, 29, 16), hex(0x9fe0b8));
         c.fill(rrect(8, 20, 36, 35, 2), kWhite);
         // Two rows of four keys, 6.2 units apart.
         for (int r = 0; r < 2; ++r)
           for (int k = 0; k < 4; ++k) c.fill(rrect(11 + k * 6.2, 23 + r * 5, 15 + k * 6.2, 26 + r * 5, 0.8), bg);
         c.fill(rect(10, 31.5, 34, 33), bg);
       }},
      {"sale", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0xe0782f));
         c.fill(cart(), kWhite);
       }},
      {"return", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0xc9463d));
         // Three quarters of a circle ending in an arrow: back the way it came.
         c.fill(minus(ring(24, 21, 11, 4), rect(0, 21, 24, 44)), kWhite);
         // The arrow points down, with its base centre at x 15, the middle of the ring band at the
         // arc's left end (24 − 11 + 2).
         c.fill(arrowHead(15, 31, 0, 1, 9), kWhite);
       }},
      {"supply", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0x2e8b57));
         c.fill(rect(6, 13, 26, 29), kWhite);
         c.fill(poly({{27, 17}, {34, 17}, {38, 23}, {38, 29}, {27, 29}}), kWhite);
         // Shapes in the tile colour cut the window and the wheel hubs back out of the white.
         c.fill(rect(29, 19, 33, 23), hex(0x2e8b57));
         c.fill(circle(12, 31, 4), kWhite);
         c.fill(circle(12, 31, 1.8), hex(0x2e8b57));
         c.fill(circle(32, 31, 4), kWhite);
         c.fill(circle(32, 31, 1.8), hex(0x2e8b57));
       }},
      {"buyers", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0x7a5cb8));
         // The smaller, lighter figure is drawn first so the front figure covers it.
         c.fill(person(29, 11, 0.8), hex(0xd8cdf0));
         c.fill(person(18, 9, 1.0), kWhite);
       }},
      {"reval", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x3f7fd0);
         tile(c, bg);
         c.fill(poly({{8, 22}, {20, 9}, {35, 9}, {35, 35}, {20, 35}}), kWhite);
         c.fill(circle(14, 22, 2), bg);
         c.fill(ring(23, 16, 3.2, 1.8), bg);
         c.fill(ring(30, 28, 3.2, 1.8), bg);
         c.fill(line(31, 14, 22, 30, 2), bg);
       }},
      {"writeoff", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0xb8403a);
         tile(c, bg);
         c.fill(rrect(10, 10, 34, 14, 1), kWhite);
         c.fill(rect(18, 7, 26, 10), kWhite);
         c.fill(poly({{12, 16}, {32, 16}, {30, 36}, {14, 36}}), kWhite);
         for (double x : {17.5, 22.0, 26.5}) c.fill(line(x, 19, x, 33, 1.8), bg);
       }},
      {"kit", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x7b4fb0);
         tile(c, bg);
         c.fill(rect(8, 23, 21, 36), kWhite);
         c.fill(rect(23, 23, 36, 36), kWhite);
         c.fill(rect(15.5, 8, 28.5, 21), kWhite);
         // Three notches, each 3 units wide and 5 deep, cut down from the top edge of each box.
         for (auto [x, y] : {std::pair{14.5, 23.0}, {29.5, 23.0}, {22.0, 8.0}})
           c.fill(rect(x - 1.5, y, x + 1.5, y + 5), bg);
       }},
      {"template", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0x3d6fb5));
         std::vector<Shape> dashes;
         // Four dashes along each side make a dashed frame; a = 10, 16.5, 23 and 29.5.
         for (int i = 0; i < 4; ++i) {
           double a = 10 + i * 6.5;
           dashes.push_back(rect(a, 9, a + 4, 12));
           dashes.push_back(rect(a, 32, a + 4, 35));
           dashes.push_back(rect(9, a, 12, a + 4));
           dashes.push_back(rect(32, a, 35, a + 4));
         }
         c.fill(unite(dashes), kWhite);
         c.fill(rect(16, 17, 28, 19.5), kWhite);
         c.fill(rect(16, 22, 28, 24.5), kWhite);
         c.fill(rect(16, 27, 24, 29.5), kWhite);
       }},
      {"inventory", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x1f8f8a);
         tile(c, bg);
         c.fill(rrect(10, 9, 34, 37, 2), kWhite);
         c.fill(rrect(16, 6, 28, 12, 2), hex(0xcfe9e7));
         c.fill(path({{15, 24}, {20, 29}, {29, 17}}, 3.2), bg);
       }},
      {"shifts", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x5d6d7e);
         tile(c, bg);
         c.fill(circle(22, 22, 13), kWhite);
         c.fill(path({{22, 13}, {22, 22}, {29, 26}}, 2.6), bg);
         c.fill(circle(22, 22, 2), bg);
       }},
      {"goods", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0xc08a2e));
         c.fill(poly({{22, 7}, {36, 14}, {22, 21}, {8, 14}}), hex(0xfff3da));
         c.fill(poly({{8, 15.5}, {21, 22.5}, {21, 37}, {8, 30}}), kWhite);
         c.fill(poly({{36, 15.5}, {23, 22.5}, {23, 37}, {36, 30}}), hex(0xf1dcb2));
       }},
      {"units", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x8a6d3b);
         tile(c, bg);
         c.fill(rrect(6, 15, 38, 29, 1.5), kWhite);
         for (int i = 0; i < 7; ++i) {
           double x = 10 + i * 4;
           // Ticks alternate in length: even i reach y 24, odd i reach y 20.
           c.fill(rect(x - 0.7, 15, x + 0.7, i % 2 == 0 ? 24 : 20), bg);
         }
       }},
      {"warranty", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x2f7d4f);
         tile(c, bg);
         c.fill(poly({{22, 7}, {35, 12}, {34, 24}, {22, 37}, {10, 24}, {9, 12}}), kWhite);
         c.fill(path({{15.5, 22}, {20, 27}, {28.5, 16}}, 3.2), bg);
       }},
      {"markup", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0xd3543a));
         c.fill(ring(14, 14, 5.5, 2.8), kWhite);
         c.fill(ring(30, 30, 5.5, 2.8), kWhite);
         c.fill(line(32, 9, 12, 35, 3.2), kWhite);
       }},
      {"groups", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0x4f86c6));
         c.fill(rrect(7, 7, 19, 15, 1.5), kWhite);
         c.fill(rrect(22, 18, 37, 26, 1.5), kWhite);
         c.fill(rrect(22, 30, 37, 38, 1.5), kWhite);
         c.fill(path({{12, 15}, {12, 34}, {22, 34}}, 2), kWhite);
         c.fill(line(12, 22, 22, 22, 2), kWhite);
       }},
      {"suppliers", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x566fa0);
         tile(c, bg);
         c.fill(rect(9, 10, 26, 36), kWhite);
         c.fill(rect(26, 18, 36, 36), hex(0xdfe6f3));
         for (int r = 0; r < 4; ++r)
           for (int k = 0; k < 2; ++k) c.fill(rect(12.5 + k * 7, 13 + r * 5.5, 15.5 + k * 7, 16 + r * 5.5), bg);
         c.fill(rect(29, 22, 33, 25), bg);
         c.fill(rect(29, 28, 33, 31), bg);
       }},
      {"myorg", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0xc0632e);
         tile(c, bg);
         c.fill(poly({{22, 7}, {38, 21}, {6, 21}}), kWhite);
         c.fill(rect(10, 20, 34, 36), kWhite);
         c.fill(rect(19, 26, 25, 36), bg);
       }},
      {"labels", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0xd0a020);
         tile(c, bg);
         c.fill(poly({{7, 20}, {19, 8}, {36, 8}, {36, 32}, {19, 32}}), kWhite);
         c.fill(circle(14, 20, 2.4), bg);
         c.fill(rect(22, 14, 32, 16.5), bg);
         c.fill(rect(22, 19, 32, 21.5), bg);
         c.fill(rect(22, 24, 29, 26.5), bg);
       }},
      {"pricelist", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x3a8f6f);
         tile(c, bg);
         c.fill(sheet(), kWhite);
         // Five rows, each a longer bar and a shorter bar, 4.5 units apart.
         for (int i = 0; i < 5; ++i) {
           double y = 13 + i * 4.5;
           c.fill(rect(14, y, 23, y + 1.8), bg);
           c.fill(rect(26, y, 30, y + 1.8), bg);
         }
       }},
      {"stock", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x8d6e4a);
         tile(c, bg);
         c.fill(rect(7, 8, 9.5, 37), kWhite);
         c.fill(rect(34.5, 8, 37, 37), kWhite);
         c.fill(rect(7, 21, 37, 23), kWhite);
         c.fill(rect(7, 34, 37, 36), kWhite);
         c.fill(rect(12, 13, 20, 21), hex(0xf4e3c8));
         c.fill(rect(22, 16, 31, 21), hex(0xf4e3c8));
         c.fill(rect(12, 27, 18, 34), hex(0xf4e3c8));
         c.fill(rect(20, 25, 31, 34), hex(0xf4e3c8));
       }},
      {"invlist", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x2a8a86);
         tile(c, bg);
         c.fill(sheet(), kWhite);
         for (int i = 0; i < 4; ++i) {
           double y = 13 + i * 5.5;
           // A 4 × 4 square with its 2 × 2 middle removed leaves an empty box outline.
           c.fill(minus(rect(14, y, 18, y + 4), rect(15, y + 1, 17, y + 3)), bg);
           c.fill(rect(20, y + 1.2, 30, y + 2.8), bg);
         }
       }},
      {"sales", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0x3f7fd0));
         c.fill(rect(9, 24, 15, 35), kWhite);
         c.fill(rect(19, 17, 25, 35), kWhite);
         c.fill(rect(29, 10, 35, 35), kWhite);
         c.fill(rect(7, 36, 37, 37.5), kWhite);
       }},
      {"cashrep", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x2f9a5b);
         tile(c, bg);
         // Coins stacked upward at y 31, 26, 21 and 16; each one's lighter copy 1.5 units lower
         // shows as its edge.
         for (int i = 0; i < 4; ++i) {
           double y = 31 - i * 5;
           c.fill(ellipse(19, y + 1.5, 10, 3.2), hex(0xbde8cc));
           c.fill(ellipse(19, y, 10, 3.2), kWhite);
         }
         c.fill(circle(31, 28, 6.5), kWhite);
         c.fill(ring(31, 28, 4.8, 1.2), bg);
       }},
      {"minstock", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0xd3543a));
         c.fill(rect(7, 33, 37, 36), kWhite);
         c.fill(rect(19.5, 8, 24.5, 20), kWhite);
         c.fill(arrowHead(22, 30, 0, 1, 10), kWhite);
       }},
      {"need", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0xe0782f));
         c.fill(cart(), kWhite);
         c.fill(circle(33, 11, 7), hex(0xc9463d));
         c.fill(rect(31.8, 6.5, 34.2, 12.5), kWhite);
         c.fill(circle(33, 15, 1.3), kWhite);
       }},
      {"stale", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x7f8c8d);
         tile(c, bg);
         c.fill(rect(11, 7, 33, 10), kWhite);
         c.fill(rect(11, 34, 33, 37), kWhite);
         // An hourglass: two triangles meeting at (22, 22), closed by bars at the top and bottom.
         c.fill(poly({{13, 10}, {31, 10}, {23.5, 22}, {31, 34}, {13, 34}, {20.5, 22}}), kWhite);
         c.fill(poly({{17, 33}, {27, 33}, {22, 26}}), hex(0xd8b35a));
         c.fill(poly({{17, 12}, {27, 12}, {22, 17}}), hex(0xd8b35a));
       }},
      {"rating", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0xd0a020));
         // A five-pointed star with outer radius 15 and inner radius 6.5.
         c.fill(poly(star(22, 23, 15, 6.5, 5)), kWhite);
       }},
      {"movement", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0x4f86c6));
         c.fill(rect(8, 14, 28, 18), kWhite);
         c.fill(arrowHead(37, 16, 1, 0, 9), kWhite);
         c.fill(rect(16, 26, 36, 30), kWhite);
         c.fill(arrowHead(7, 28, -1, 0, 9), kWhite);
       }},
      {"settings", 44, 44, 44, [](Canvas& c) {
         tile(c, hex(0x5d6d7e));
         c.fill(gear(22, 22), kWhite);
       }},
      {"equipment", 44, 44, 44, [](Canvas& c) {
         Color bg = hex(0x566573);
         tile(c, bg);
         c.fill(printerShape(), kWhite);
         c.fill(circle(33, 20, 1.3), bg);
       }},
      // Button icons without a tile.
      {"magnifier", 35, 40, 35, [](Canvas& c) {
         c.fill(circle(14, 15, 9.5), hex(0xffffff, 0.7));
         c.fill(ring(14, 15, 11, 3.2), kInk);
         c.fill(line(22, 24, 31, 35, 5), kInk);
       }},
      {"printer", 45, 45, 44, [](Canvas& c) {
         // After the shape is drawn in ink, its lower frame is whitened and its two bars are drawn
         // again.
         c.fill(printerShape(), kInk);
         c.fill(rect(15, 27, 29, 35), kWhite);
         c.fill(rect(17, 29, 27, 30), kInk);
         c.fill(rect(17, 32, 25, 33), kInk);
         c.fill(circle(33, 20, 1.3), hex(0x7ed957));
       }},
      {"cash-switch", 70, 70, 44, [](Canvas& c) {
         // A shadow 0.6 units below the disc.
         c.fill(circle(22, 22.6, 20), hex(0x000000, 0.25));
         c.fill(circle(22, 22, 20), hex(0x2f9a5b));
         c.fill(ring(22, 22, 20, 2), hex(0x1f6e40));
         c.fill(rrect(9, 13, 35, 31, 2), kWhite);
         c.fill(circle(22, 22, 5), hex(0x2f9a5b));
         c.fill(circle(22, 22, 3), kWhite);
         c.fill(circle(13, 17, 1.5), hex(0x2f9a5b));
         c.fill(circle(31, 27, 1.5), hex(0x2f9a5b));
       }},
  };
}

}  // namespace

// Takes the output folder from the first argument, defaulting to static/icons. Each icon is drawn
// on a fresh canvas. A failed write is reported and counted, the remaining icons are still
// written, and the exit status is 1 if any write failed.
int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "static/icons";
  int failed = 0;
  for (const Icon& icon : icons()) {
    Canvas c(icon.w, icon.h, icon.grid);
    icon.draw(c);
    std::string path = dir + "/" + icon.name + ".png";
    if (!c.writePNG(path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      ++failed;
    }
  }
  return failed ? 1 : 0;
}
