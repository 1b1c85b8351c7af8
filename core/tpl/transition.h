// What the escaper (escape.cc) uses of the tokenizer (transition.cc) and
// the contexts (context.cc). Nothing outside core/tpl/ includes this file.
#pragma once

#include <cstddef>
#include <cstdint>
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
// The Tail bits of a text node's end: `c` is the context after it, `raw` its text.
uint8_t textTail(const Context& c, std::string_view raw);
// Whether the text `s`, standing right after a node that ended in `c.tail`,
// would go on with the token that node's end began.
bool continuesTail(const Context& c, std::string_view s);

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
