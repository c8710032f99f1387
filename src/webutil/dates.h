#pragma once

// Internet dates: the parser of the three HTTP date layouts and the formatter used in Date,
// Expires and Last-Modified lines. All times are UTC, whole seconds. Safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

using DateTime = std::chrono::sys_seconds;

// Parses "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" or
// "Sun Nov  6 08:49:37 1994"; text after ";" is ignored and the zone text is not read (the time
// is taken as UTC). Never throws: a missing day gives 1, a missing or two-digit year the current
// year, a missing time 00:00:00; an unknown month or a value out of range gives `now`.
DateTime parsedate(std::string_view text, DateTime now);
// The same with the current time.
DateTime parsedate(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37" (no zone; callers append " GMT").
std::string internetdate(DateTime t);

// "Sun, 06-Nov-1994 08:49:37" (no zone), the layout of a cookie's expires attribute.
std::string cookiedate(DateTime t);

// The current time in whole seconds.
DateTime now_seconds();
