// Reading timestamp texts and writing instants.
#include "core/io/text.h"
#include "core/io/timestamps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "core/model/errors.h"

namespace rvlt {
namespace {

using std::chrono::microseconds;

// Timestamp texts are turned into instants, and instants back into text, day numbers and calendar
// dates. This helper parses a text and writes the result with iso_text, so the tables compare
// readable UTC strings, and a fault in either function can fail a row. Random instants are then
// sent the opposite way, written first and read back. The remaining tests cover the writers on
// both sides of 1970, the day taken from a text as written, the current time and the trimming of
// blanks.
std::string parsed(std::string_view text, std::size_t index = 0) {
  return iso_text(_parse_timestamp(text, index));
}

// A text without an offset is read as UTC, and an offset is subtracted: 10:00 at +02:00 is 08:00.
// Digits past the sixth of a fraction are cut, never rounded, so .9999999 stays within its second.
// Week dates follow ISO 8601, where week 1 holds 4 January: in 2026 it starts on 29 December 2025,
// which puts 2026-W02-1 on 5 January.
TEST(ParseTimestamp, ReadsIsoForms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2026-01-05T10:00:00+02:00", "2026-01-05T08:00:00+00:00"},
      {"2026-01-05T10:00:00Z", "2026-01-05T10:00:00+00:00"},
      {"2026-01-05T10:00:00+00:00", "2026-01-05T10:00:00+00:00"},
      {"2026-01-05 10:00:00", "2026-01-05T10:00:00+00:00"},
      {"2026-01-05 10:00", "2026-01-05T10:00:00+00:00"},
      {"2026-01-05T10", "2026-01-05T10:00:00+00:00"},
      {"2026-01-05", "2026-01-05T00:00:00+00:00"},
      {"2026-01-05T23:30:00-01:00", "2026-01-06T00:30:00+00:00"},   // offset crosses midnight
      {"2026-01-05T10:00:00-05:30", "2026-01-05T15:30:00+00:00"},
      {"2026-01-05T10:00:00+0200", "2026-01-05T08:00:00+00:00"},
      {"2026-01-05T10:00:00+02", "2026-01-05T08:00:00+00:00"},
      {"2026-01-05T10:00:00.5", "2026-01-05T10:00:00.500000+00:00"},
      {"2026-01-05T10:00:00,25", "2026-01-05T10:00:00.250000+00:00"},
      {"2026-01-05T10:00:00.000500Z", "2026-01-05T10:00:00.000500+00:00"},
      {"2026-01-05T10:00:00.1234567", "2026-01-05T10:00:00.123456+00:00"},  // truncated
      {"2026-01-05T10:00:00.9999999+01:00", "2026-01-05T09:00:00.999999+00:00"},
      {"2026-01-05X10:00", "2026-01-05T10:00:00+00:00"},          // any separator character
      {"2026-01-05\xC2\xB7" "10:00", "2026-01-05T10:00:00+00:00"},  // one character, two bytes
      {"2026-01-05 10:00:00 +02:00", "2026-01-05T08:00:00+00:00"},
      {"20260105T100000", "2026-01-05T10:00:00+00:00"},
      {"20260105T1030", "2026-01-05T10:30:00+00:00"},
      {"20260105", "2026-01-05T00:00:00+00:00"},
      {"2026-W02-1", "2026-01-05T00:00:00+00:00"},
      {"2026-W02-7T06:00", "2026-01-11T06:00:00+00:00"},
      {"2026W021", "2026-01-05T00:00:00+00:00"},
      {"2026-W53-1", "2026-12-28T00:00:00+00:00"},  // 2026 starts on a Thursday: 53 weeks
      {"2024-02-29T12:00:00", "2024-02-29T12:00:00+00:00"},
      {"0001-01-01T00:00:00", "0001-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999+00:00"},
      {"  2026-01-05T10:00:00Z \t", "2026-01-05T10:00:00+00:00"},
      {"\xC2\xA0" "2026-01-05\xE3\x80\x80", "2026-01-05T00:00:00+00:00"},  // Unicode blanks
  };
  for (auto [text, want] : cases) EXPECT_EQ(parsed(text), want) << text;
}

// These texts miss the strict ISO forms by a single-digit field, a run of blanks or slashes.
// 05/01/2026 is valid both ways and becomes 5 January, while 02/29/2024 has no month 29 and so
// falls through to month first. Swapping the two orders would silently change every date whose day
// is 12 or less, unless day and month are equal.
TEST(ParseTimestamp, ReadsTheFixedPatternsDayFirstBeforeMonthFirst) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2026-1-5 3:04:05", "2026-01-05T03:04:05+00:00"},
      {"2026-01-05   10:00:00", "2026-01-05T10:00:00+00:00"},  // a run of blanks
      {"2026-01-05\t10:00:00", "2026-01-05T10:00:00+00:00"},
      {"2026-1-5", "2026-01-05T00:00:00+00:00"},
      {"05/01/2026 10:00", "2026-01-05T10:00:00+00:00"},  // day first wins
      {"01/13/2026 10:00", "2026-01-13T10:00:00+00:00"},  // day first fails on month 13
      {"5/1/2026 9:05", "2026-01-05T09:05:00+00:00"},
      {"31/12/2025  23:59", "2025-12-31T23:59:00+00:00"},
      {"02/29/2024 10:00", "2024-02-29T10:00:00+00:00"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parsed(text), want) << text;
}

// A blank text is not an error: the index becomes that many hours after the epoch, so 49 gives two
// days and one hour.
TEST(ParseTimestamp, EmptyTextCountsHoursFromTheEpochByIndex) {
  EXPECT_EQ(parsed("", 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(parsed("   ", 3), "1970-01-01T03:00:00+00:00");
  EXPECT_EQ(parsed("\t", 49), "1970-01-03T01:00:00+00:00");
}

TEST(ParseTimestamp, RejectsWithTheTrimmedText) {
  const std::string_view cases[] = {
      "2026-02-30",            // no such day
      "2025-02-29 10:00:00",   // not a leap year
      "2026-01-05T24:00:00",   // hour 24
      "2026-01-05T10:60",
      "2026-01-05 10:00:60",   // leap seconds are not instants here
      "2026-01-05T10:00:00.",  // a point without digits
      "2026-01-05T",
      "2026-01-05T10:00:00+24:00",
      "2026-01-05T10:00:00+05:30.5",  // offsets are whole
      "2026-01-31 23:59.59",          // a fraction belongs to the seconds only
      "2026-01-05T10.5",
      "20260105T10000004",            // digits after the seconds without a point
      "0000-01-01",
      "10000-01-01",
      "2026-01",               // reduced precision
      "2026-005",              // ordinal date
      "2026-W54-1",
      "2025-W53-1",            // 2025 has 52 weeks
      "2026-W02-8",
      "10:00",
      "13/13/2026 10:00",
      "05/01/2026",
      "2026/01/05",
      "yesterday",
      "2026-01-05T10:00:00 UTC",
      "2026-01-05T10:00:00Z junk",
  };
  // None of these texts has blanks at its ends, so the message must quote each one unchanged.
  for (std::string_view text : cases) {
    try {
      const std::string got = parsed(text);
      ADD_FAILURE() << text << " read as " << got;
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), "Timestamp '" + std::string(text) + "' is not recognized.");
    }
  }
  // Here the blanks and the line end around the text must be gone from the message, while the
  // blank between the words stays.
  try {
    _parse_timestamp("  next tuesday \r\n", 0);
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "Timestamp 'next tuesday' is not recognized.");
  }
}

TEST(ParseTimestamp, ReadsBackEveryInstantItWrites) {
  // The fixed seed gives the same engine sequence on each run, so a failure can be repeated.
  std::mt19937_64 random(3);
  std::uniform_int_distribution<long long> micros(-62'135'596'800'000'000LL, 253'402'300'799'999'999LL);  // years 1 to 9999
  for (int i = 0; i < 20000; ++i) {
    Instant t{microseconds{micros(random)}};
    // Rounding down, not toward zero, keeps instants before 1970 in the second that their written
    // text shows.
    if (i % 2 == 0) t = std::chrono::floor<std::chrono::seconds>(t);  // the form without fraction
    const std::string text = iso_text(t);
    ASSERT_EQ(_parse_timestamp(text, 0), t) << text;
    // The first 19 characters leave out both the fraction and the +00:00, so the text read back
    // has no offset and relies on UTC being assumed. For the same reason the expected instant is
    // rounded down to its second.
    std::string blank = text.substr(0, 19);  // "YYYY-MM-DD HH:MM:SS"
    blank[10] = ' ';
    ASSERT_EQ(_parse_timestamp(blank, 0), std::chrono::floor<std::chrono::seconds>(t)) << blank;
  }
}

// The instants one microsecond before a boundary show that the writers round down. Division toward
// zero would put -1 microsecond on day 0, but it belongs to 31 December 1969, day -1. Day 20454 is
// 56 years of 365 days plus the 14 leap days from 1972 to 2024.
TEST(InstantTexts, WriteUtcForms) {
  const Instant start{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
  EXPECT_EQ(iso_text(start), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_text(start + microseconds{500}), "2026-01-01T00:00:00.000500+00:00");
  EXPECT_EQ(iso_text(start - microseconds{1}), "2025-12-31T23:59:59.999999+00:00");
  EXPECT_EQ(iso_text(Instant{microseconds{-1}}), "1969-12-31T23:59:59.999999+00:00");
  EXPECT_EQ(date_text(start - microseconds{1}), "2025-12-31");
  // The 59 seconds are dropped, not rounded up to 11:00.
  EXPECT_EQ(minute_text(start + std::chrono::hours{10} + std::chrono::seconds{59} +
                        std::chrono::minutes{59}),
            "2026-01-01 10:59");
  EXPECT_EQ(utc_calendar_day(start), 20454);
  EXPECT_EQ(utc_calendar_day(start - microseconds{1}), 20453);
  EXPECT_EQ(utc_calendar_day(Instant{microseconds{-1}}), -1);
}

// The offset is checked but not applied: 00:30 at +02:00 is 22:30 UTC on the 4th, yet the day
// stays the 5th, 20458. A bad time such as 25:00 voids the whole text even though its date is
// good. Failure is an empty optional here, not an exception, and an empty text has no day, unlike
// in _parse_timestamp.
TEST(IsoCalendarDay, TakesTheDateAsWritten) {
  const std::pair<std::string_view, std::optional<long long>> cases[] = {
      {"2026-01-05", 20458},
      {"2026-01-05T23:00:00-05:00", 20458},  // 04:00 UTC the next day, still the 5th
      {"2026-01-05T00:30:00+02:00", 20458},
      {"2026-01-05T10:00:00Z", 20458},
      {"1970-01-01", 0},
      {"2026-W02-1", 20458},
      {"", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"05/01/2026", std::nullopt},
      {"2026-01-05T25:00", std::nullopt},
      {"soon", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(iso_calendar_day(text), want) << text;
}

TEST(NowUtc, IsCloseToTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const Instant now = now_utc();
  // The system clock may tick finer than a microsecond, so the earlier reading is rounded down
  // first. Otherwise a reading of 5.7 microseconds could look later than an instant of 5 taken
  // just after it.
  EXPECT_LE(std::chrono::floor<microseconds>(before), now);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

// Only the ends are trimmed, so the blank inside "a b" stays, and a text of nothing but blanks
// becomes empty. The control character 0x1f counts as a blank too.
TEST(TrimSpace, RemovesAsciiAndUnicodeBlanks) {
  EXPECT_EQ(trim_space(" \t\r\n\v\f a b \x1f"), "a b");
  EXPECT_EQ(trim_space("\xC2\xA0x\xE2\x80\x83"), "x");  // no-break space, em space
  EXPECT_EQ(trim_space("\xC3\xA9"), "\xC3\xA9");        // é is not a blank
  EXPECT_EQ(trim_space("   "), "");
}

}  // namespace
}  // namespace rvlt
