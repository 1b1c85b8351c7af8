// What the escaper (escape.cc) uses of the tokenizer (transition.cc) and
// the contexts (context.cc). Nothing outside core/tpl/ includes this file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/tpl/internal.h"

namespace tpl::detail {

inline constexpr size_t npos = std::string_view::npos;

// The context after (a prefix of) `s`, starting from `c`; returns how much
// of `s` it consumed.
size_t contextAfterText(Context& c, std::string_view s);
// The context an action sees where a tag or attribute name is still open.
Context nudge(Context c);

const char* stateName(State s);
bool isComment(State s);
bool isInScriptLiteral(State s);
// "<script" or "</script" in any case, which a script's literal must not hold.
bool containsSpecialScriptTag(std::string_view s);
std::string escapeSpecialScriptTags(std::string_view s);

// Makes `c` the error context with the message.
void setErr(Context& c, std::string msg);
// `s` quoted for a message, cut after `max` bytes.
std::string quoted(std::string_view s, size_t max = 32);
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tpl::detail
