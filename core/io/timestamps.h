// core/io/timestamps.h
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

#include "core/model/records.h"

namespace rvlt {

// The one reader of timestamp texts, shared by the telemetry CSV and the
// project file. An empty (trimmed) text gives index hours after 1970-01-01.
// Otherwise the text is read as ISO-8601 (calendar, basic and week dates; a
// time of hours, minutes, seconds with a fraction of which digits beyond the
// sixth are dropped; an offset converts to UTC; "Z" means +00:00), and failing
// that by "%Y-%m-%d %H:%M:%S", "%Y-%m-%d", "%d/%m/%Y %H:%M", "%m/%d/%Y %H:%M"
// in that order. Years outside 1..9999, impossible dates and hour 24 are not
// read. Throws InputError "Timestamp '{raw}' is not recognized." with the
// trimmed text.
Instant _parse_timestamp(std::string_view text, std::size_t index);

// _parse_timestamp for a caller that tries the text: nothing where it throws.
std::optional<Instant> read_timestamp(std::string_view text, std::size_t index);

// What read_time_pattern allows beyond the pattern itself.
struct TimePatternRules {
  bool blank_padded_day = false;  // "%d" also reads " 5", as strptime does
  bool seconds_fraction = false;  // "%S" may be followed by a fraction ".250"
};

// The whole (trimmed) text by a strftime-style pattern: %Y (four digits),
// %m %d %H %I %M %S (one or two digits within range), %p (AM or PM, any
// case, with %I), a blank for any run of white space, a part in brackets
// ("[:%S]") read when it fits, other characters as they stand. Nothing when
// the text does not fit or names an impossible date.
std::optional<Instant> read_time_pattern(std::string_view text, std::string_view pattern,
                                         TimePatternRules rules = {});

// ISO-8601 form with "+00:00".
std::string iso_text(Instant t);

// iso_text appended to `out`, for writers that emit many instants.
void append_iso_text(std::string& out, Instant t);

// "YYYY-MM-DD" of the instant's UTC calendar date.
std::string date_text(Instant t);

// "%Y-%m-%d %H:%M" of the instant (seconds dropped, not rounded).
std::string minute_text(Instant t);

// Days since 1970-01-01 of the calendar date an ISO-8601 date or date-time
// text names, as written (an offset does not shift it); nothing when the text
// is not a valid ISO-8601 date. The text is taken as it stands (not trimmed).
std::optional<long long> iso_calendar_day(std::string_view text);

// Days since 1970-01-01 of the instant's UTC calendar date.
long long utc_calendar_day(Instant t);

Instant now_utc();

}  // namespace rvlt
