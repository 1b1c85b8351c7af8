// Dates and time stamps as the program writes them.
//
//  Date        "YYYY-MM-DD", the local date.
//  Time stamp  "YYYY-MM-DD HH:MM:SS".
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The moment the program takes for now: the system clock, unless fixClock
// has stopped it, so that a test comparing whole pages gets the same dates
// and times in them on every run.
std::time_t clockNow();
// Stops the clock at `t`; 0 lets it run again.
void fixClock(std::time_t t);
// The local date, "YYYY-MM-DD".
std::string today();
// "2024-03-05…" → "05.03.2024"; anything else comes back unchanged.
std::string ruDate(std::string_view text);
// The moment `t` in local time, written by strftime's `format` (at most 63
// bytes of text): localTime("%Y-%m-%d %H:%M:%S").
std::string localTime(const char* format, std::time_t t = clockNow());
