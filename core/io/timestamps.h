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
// read. Throws ValueError "Timestamp '{raw}' is not recognized." with the
// trimmed text.
Instant _parse_timestamp(std::string_view text, std::size_t index);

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

// The text without surrounding white space, white space being what Unicode
// calls so (ASCII blanks and controls \t \n \v \f \r, the separators
// \x1c-\x1f, and the Unicode space characters such as U+00A0 and U+3000).
// The text is taken as UTF-8.
std::string_view trim_space(std::string_view text);

// The text without the given ASCII characters at either end: for texts whose
// grammar names its blanks (an HTTP header's spaces and tabs, a JSON text's
// ASCII white space), where trim_space would accept too much.
inline std::string_view trim_chars(std::string_view text, std::string_view chars) {
  const std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// trim_space, without its work for the usual cell that starts and ends with
// a visible ASCII character; inline, as the readers call it for every cell.
inline std::string_view trim_cell(std::string_view cell) {
  if (!cell.empty()) {
    const auto first = static_cast<unsigned char>(cell.front());
    const auto last = static_cast<unsigned char>(cell.back());
    if (first > 0x20 && first < 0x80 && last > 0x20 && last < 0x80) return cell;
  }
  return trim_space(cell);
}

// Length of the white-space character at the start of `text` (0 when none).
std::size_t space_length_at(std::string_view text);

}  // namespace rvlt
