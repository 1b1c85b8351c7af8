// The picture the passport scanner's test mode stores instead of a scan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform {

// Draws the test scan into `out` as a JPEG of 1240 × 880 pixels: a warm grey
// background (236, 232, 222), a frame 1160 × 800 at (40, 40) of width 6 in
// brown (120, 60, 40), the heading in Arial 34 pt bold dark red at (80, 90),
// and each line in Arial 22 pt black at x 80, the first at y 200 and each
// next 44 pixels lower (points at 96 dots per inch, as a .NET bitmap draws
// them). The lines are also stored as the file's JPEG comment, one a line,
// so what the picture says can be read back without reading the picture.
Status drawTestScan(const std::string& out, std::string_view heading,
                    const std::vector<std::string>& lines);

}  // namespace platform
