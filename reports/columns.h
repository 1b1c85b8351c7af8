// The texts of report columns the reports share: quantities to two
// decimals, short time stamps and goods codes, and the template function
// qty2 that the pages print quantities with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/tpl/template.h"

// 1500 → "1,50", −2000 → "-2,00", 333 → "0,33"; the third decimal rounds
// half away from zero (1555 → "1,56").
std::string qty2(int64_t thousandths);
// "2025-03-09 14:05:33" → "09.03.2025 14:05"; a shorter text through ruDate.
std::string dtShort(std::string_view stamp);
// The legacy code of a goods item brought by the legacy import
// ("klavor-g-123" → "123"), else the id.
std::string goodsCode(int64_t id, std::string_view uuid);
// A goods code read as a whole number for ordering; 0 when it is none.
int64_t codeNumber(std::string_view code);

// Replaces the placeholder "qty2" of the template function set.
void reportFuncs(tpl::FuncMap& funcs);
