#include "documents/barcode.h"

#include <zint.h>

#include <charconv>
#include <limits>
#include <memory>

#include "core/funcs.h"
#include "core/log.h"
#include "core/units.h"

namespace {

struct SymbolDeleter {
  void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};

// The first row of the encoder's pattern; empty when it refuses the input.
std::vector<bool> encode(int symbology, std::string_view data) {
  std::unique_ptr<zint_symbol, SymbolDeleter> s(ZBarcode_Create());
  if (!s) return {};
  s->symbology = symbology;
  s->input_mode = UNICODE_MODE;
  int rc = ZBarcode_Encode(s.get(), reinterpret_cast<const unsigned char*>(data.data()),
                           static_cast<int>(data.size()));
  if (rc >= ZINT_ERROR || s->rows < 1 || s->width < 1) return {};
  std::vector<bool> out(static_cast<size_t>(s->width));
  for (int x = 0; x < s->width; ++x) {
    out[static_cast<size_t>(x)] = (s->encoded_data[0][x >> 3] >> (x & 7)) & 1;
  }
  return out;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The shortest plain decimal that reads back as v: "30", "28.5", never an
// exponent.
std::string shortest(double v) {
  char buf[512];  // a fixed double needs at most 309 digits before the point
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

}  // namespace

bool eanValid(std::string_view code) {
  if ((code.size() != 8 && code.size() != 13) || !allDigits(code)) return false;
  // Weights 3 and 1 from the digit next to the check digit leftwards.
  int sum = 0;
  int weight = 3;
  for (size_t i = code.size() - 1; i-- > 0;) {
    sum += (code[i] - '0') * weight;
    weight = 4 - weight;
  }
  return (10 - sum % 10) % 10 == code.back() - '0';
}

std::vector<bool> barcodeModules(std::string_view code) {
  if (code.empty()) return {};
  if (eanValid(code)) {
    // Without its check digit the encoder adds the one just verified; it
    // never sees an add-on or anything else that is no plain EAN.
    std::vector<bool> ean = encode(BARCODE_EANX, code.substr(0, code.size() - 1));
    if (!ean.empty()) return ean;
  }
  return encode(BARCODE_CODE128, code);
}

std::string barcodeSVG(std::string_view code, double height) {
  code = trimSpace(code);
  std::vector<bool> modules = barcodeModules(code);
  if (modules.empty()) return {};
  const std::string h = shortest(height);
  std::string out = "<svg class=\"bcsvg\" viewBox=\"0 0 " + std::to_string(modules.size()) + " " +
                    h + "\" preserveAspectRatio=\"none\" xmlns=\"http://www.w3.org/2000/svg\">";
  for (size_t x = 0; x < modules.size();) {
    if (!modules[x]) {
      ++x;
      continue;
    }
    size_t run = x;
    while (run < modules.size() && modules[run]) ++run;
    out += "<rect x=\"" + std::to_string(x) + "\" width=\"" + std::to_string(run - x) +
           "\" height=\"" + h + "\"/>";
    x = run;
  }
  out += "</svg><div class=\"bctext\">" + escapeHTML(code) + "</div>";
  return out;
}

void barcodeFuncs(tpl::FuncMap& funcs) {
  tpl::Func f = [](std::span<const tpl::Val> a) -> Result<tpl::Val> {
    if (a.size() != 2) return Error::internal("barcode: want 2 arguments, got " + std::to_string(a.size()));
    if (a[0].kind() != tpl::Val::Kind::Text) return Error::internal("barcode: argument 1: want text");
    if (!a[1].isNumber()) return Error::internal("barcode: argument 2: want number");
    double height = a[1].asDouble();
    if (!(height >= 0) || height > std::numeric_limits<float>::max()) {
      return Error::internal("barcode: argument 2: out of range");
    }
    return tpl::Val::trustedHTML(barcodeSVG(a[0].str(), height));
  };
  if (Status st = setFunc(funcs, "barcode", std::move(f)); !st) logLine(st.error());
}
