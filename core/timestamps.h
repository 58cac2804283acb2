// core/timestamps.h
//
// Reading and writing instants. Every instant is UTC at microsecond
// resolution; its text form is 2026-01-01T00:00:00+00:00, with a six-digit
// fraction only when the microseconds are not zero.
//
// All functions are pure (now_utc reads the clock) and safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace rvlt {

// The one reader of timestamp texts, shared by the telemetry CSV and the
// project file. An empty (trimmed) text gives index hours after 1970-01-01.
// Throws ValueError "Timestamp '{raw}' is not recognized." with the trimmed text.
Instant _parse_timestamp(std::string_view text, std::size_t index);

// ISO-8601 form with "+00:00".
std::string iso_text(Instant t);

// "YYYY-MM-DD" of the instant's UTC calendar date.
std::string date_text(Instant t);

// "%Y-%m-%d %H:%M" of the instant (seconds dropped, not rounded).
std::string minute_text(Instant t);

// Days since 1970-01-01 of the calendar date an ISO-8601 date or date-time
// text names, as written (an offset does not shift it); nothing when the text
// is not a valid ISO-8601 date.
std::optional<long long> iso_calendar_day(std::string_view text);

// Days since 1970-01-01 of the instant's UTC calendar date.
long long utc_calendar_day(Instant t);

Instant now_utc();

}  // namespace rvlt
