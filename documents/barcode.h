// Barcodes of price tags and stickers: EAN-13, EAN-8 and Code 128, drawn as
// inline SVG bars with the code as a caption under them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/tpl/template.h"

// Whether the code is 8 or 13 digits whose last is the right EAN check digit.
bool eanValid(std::string_view code);

// The modules of the code from the left, true for a dark one: EAN-8 or
// EAN-13 for a valid EAN of that length, else Code 128. Empty when no
// encoder takes the code (or it is empty).
std::vector<bool> barcodeModules(std::string_view trimmedCode);

// The picture and its caption as HTML: an "svg" of one "rect" per run of
// dark modules, stretched to its box, then a "div.bctext" with the code
// escaped. The empty text for an empty code or one no encoder takes.
std::string barcodeSVG(std::string_view code, double height);

// Puts the template function "barcode" (code, height) into the set in place
// of its placeholder; its result is trusted HTML.
void barcodeFuncs(tpl::FuncMap& funcs);
