#include "platform/test_scan.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace platform {

namespace {

constexpr int kWidth = 1240;
constexpr int kHeight = 880;
constexpr int kQuality = 85;
constexpr double kDpi = 96;  // the resolution a .NET bitmap draws its points at

struct Rgb {
  int r, g, b;
};
constexpr Rgb kBackground{236, 232, 222};
constexpr Rgb kFrame{120, 60, 40};
constexpr Rgb kDarkRed{139, 0, 0};
constexpr Rgb kBlack{0, 0, 0};

void setColour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void drawText(cairo_t* cr, std::string_view text, const char* font, Rgb colour, double x, double y) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_cairo_context_set_resolution(pango_layout_get_context(layout), kDpi);
  pango_layout_context_changed(layout);
  PangoFontDescription* desc = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  setColour(cr, colour);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to the writer with the message.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// The surface's pixels as a JPEG in `file`, with the comment. Nothing with
// a destructor lives in this function, so the jump out of libjpeg is safe.
bool writeJpeg(FILE* file, cairo_surface_t* surface, const char* comment, size_t commentSize,
               char* error) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJpegError;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::strcpy(error, err.message);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = kWidth;
  cinfo.image_height = kHeight;
  // Cairo's RGB24 keeps each pixel as a native 32-bit word 0x00RRGGBB.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  cinfo.in_color_space = JCS_EXT_BGRX;
#else
  cinfo.in_color_space = JCS_EXT_XRGB;
#endif
  cinfo.input_components = 4;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  if (commentSize > 0) {
    jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(comment),
                      static_cast<unsigned>(commentSize));
  }
  unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = data + static_cast<size_t>(cinfo.next_scanline) * static_cast<size_t>(stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Status drawTestScan(const std::string& out, std::string_view heading,
                    const std::vector<std::string>& lines) {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight), cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return Error::internal(cairo_status_to_string(cairo_surface_status(surface.get())));
  {
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
    setColour(cr.get(), kBackground);
    cairo_paint(cr.get());
    setColour(cr.get(), kFrame);
    cairo_set_line_width(cr.get(), 6);
    cairo_rectangle(cr.get(), 40, 40, 1160, 800);
    cairo_stroke(cr.get());
    drawText(cr.get(), heading, "Arial Bold 34", kDarkRed, 80, 90);
    for (size_t i = 0; i < lines.size(); ++i) {
      drawText(cr.get(), lines[i], "Arial 22", kBlack, 80, 200 + 44.0 * static_cast<double>(i));
    }
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
      return Error::internal(cairo_status_to_string(cairo_status(cr.get())));
  }
  cairo_surface_flush(surface.get());

  std::string comment;
  for (const std::string& line : lines) comment += line + "\n";
  // A marker holds at most 65533 bytes.
  if (comment.size() > 60000) comment.resize(60000);

  FILE* file = std::fopen(out.c_str(), "wb");
  if (!file) return Error::internal(out + ": " + std::strerror(errno));
  char error[JMSG_LENGTH_MAX] = "";
  bool written = writeJpeg(file, surface.get(), comment.data(), comment.size(), error);
  bool closed = std::fclose(file) == 0;
  if (!written) return Error::internal(std::string("JPEG: ") + error);
  if (!closed) return Error::internal(out + ": " + std::strerror(errno));
  return {};
}

}  // namespace platform

// Fontconfig, under Pango, keeps its configuration and font caches for the
// life of the process and never frees them; a sanitizer build should not
// count that as a leak of ours.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif
