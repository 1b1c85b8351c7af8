// The template function set every page is parsed with.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/tpl/template.h"

// All 38 functions by name. Each takes its arguments by reference
// (std::span<const tpl::Val>), so a call copies nothing; an argument of the
// wrong type (or the wrong number of arguments) is an error, which stops the
// page.
//
// "sumWords", "barcode", "sqty", "qty2" and the document vocabulary's
// names ("docTypeName", "stateName", "settleName", "payName", "filterName",
// "docIcon") belong to other parts of the program; until those replace them
// with setFunc they answer "<name>: not set by its part of the program". The
// barcode's replacement returns its SVG as tpl::Val::trustedHTML, the one
// value a page writes unescaped.
tpl::FuncMap funcMap();

// Replaces a function of the set before the templates are parsed. Only
// names already in the set are accepted, so a misspelt name fails here and
// not on some page much later.
Status setFunc(tpl::FuncMap& funcs, std::string_view name, tpl::Func f);

// A template function of one text, with the set's messages for a wrong
// argument: for the parts of the program that set their own functions.
tpl::Func textFunc(const char* fn, std::string (*f)(std::string_view));
