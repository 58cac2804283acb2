// core/io/timestamps.cpp
//
// The ISO-8601 reader follows the grammar of the widely used "fromisoformat"
// readers closely (including their handling of basic and week dates, of any
// single separator character and of fractions longer than six digits, which
// are truncated), so that files written by common tools read the same here.
// The patterns, the canonical reader's four and the import's, behave like
// strptime: one- or two-digit fields within their ranges, a four-digit year,
// any run of white space for a blank.

#include "core/io/timestamps.h"

#include <date/date.h>
#include <date/iso_week.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/model/errors.h"
#include "core/io/text.h"

namespace rvlt {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// ------------------------------------------------------------------- digits

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at text[pos...]; a position past the end reads as NUL,
// as in the C readers this grammar comes from.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  char at(std::size_t i) const { return i < text.size() ? text[i] : '\0'; }
  char peek() const { return at(pos); }
  bool digits(std::size_t count, int& value) {
    for (std::size_t i = 0; i < count; ++i) {
      const char c = at(pos);
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
      ++pos;
    }
    return true;
  }
};

// ----------------------------------------------------------------- ISO-8601

struct IsoFields {
  date::sys_days day;
  microseconds time_of_day{0};
  microseconds offset{0};  // local time minus UTC
};

// Where the date ends and the separator stands. The date forms differ in
// length (YYYY-MM-DD 10, YYYYMMDD 8, YYYY-Www 8, YYYYWww 7, YYYY-Www-D 10,
// YYYYWwwD 8), and characters 4 and 5 tell them apart.
std::size_t date_length(std::string_view s) {
  const Cursor c{s};
  const std::size_t n = s.size();
  if (n == 7) return 7;
  if (c.at(4) == '-') {
    if (c.at(5) != 'W') return 10;
    if (n > 8 && c.at(8) == '-') {
      if (n > 10 && is_digit(c.at(10))) return 8;  // YYYY-Www, then "-" as separator
      return 10;
    }
    return 8;
  }
  if (c.at(4) == 'W') {
    std::size_t idx = 7;
    while (idx < n && is_digit(s[idx])) ++idx;
    if (idx < 9) return idx;
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;
}

std::optional<date::sys_days> parse_iso_date(std::string_view s, std::size_t length) {
  Cursor c{s};
  int year = 0;
  if (!c.digits(4, year)) return std::nullopt;
  const bool dashed = c.peek() == '-';
  if (dashed) ++c.pos;
  if (c.peek() == 'W') {
    ++c.pos;
    int week = 0;
    int weekday = 1;
    if (!c.digits(2, week)) return std::nullopt;
    if (c.pos < length) {
      if (dashed && s[c.pos++] != '-') return std::nullopt;
      weekday = 0;
      if (!c.digits(1, weekday)) return std::nullopt;
    }
    if (year < 1) return std::nullopt;
    const iso_week::year_weeknum_weekday ywd{iso_week::year{year},
                                             iso_week::weeknum{static_cast<unsigned>(week)},
                                             iso_week::weekday{static_cast<unsigned>(weekday)}};
    if (!ywd.ok()) return std::nullopt;
    const date::sys_days day{ywd};
    const date::year_month_day ymd{day};
    if (ymd.year() < date::year{1} || ymd.year() > date::year{9999}) return std::nullopt;
    return day;
  }
  int month = 0;
  int day = 0;
  if (!c.digits(2, month)) return std::nullopt;
  if (dashed && c.at(c.pos++) != '-') return std::nullopt;
  if (!c.digits(2, day)) return std::nullopt;
  if (year < 1) return std::nullopt;
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd};
}

// Hours, minutes and seconds with a fraction, between pos and `end`.
// Returns -1 for malformed text, 0 when the fields end exactly at `end`, 1 when
// a character remains there (the offset reader decides whether that matters).
int parse_hms(Cursor& c, std::size_t end, int (&hms)[3], int& micros) {
  hms[0] = hms[1] = hms[2] = 0;
  micros = 0;
  bool colons = true;
  for (int i = 0; i < 3; ++i) {
    if (!c.digits(2, hms[i])) return -1;
    const char ch = c.at(c.pos++);
    if (i == 0) colons = ch == ':';
    if (c.pos >= end) return ch != '\0' ? 1 : 0;
    if (ch == '.' || ch == ',') {
      // Only seconds take a fraction here: the readers this grammar follows
      // would put "10.5" into microseconds, which no writer means.
      if (i != 2) return -1;
      break;
    }
    if (i == 2) return -1;
    if (colons) {
      if (ch == ':') continue;
      return -1;
    }
    --c.pos;  // basic form: the next field follows without a colon
  }
  const std::size_t remaining = end > c.pos ? end - c.pos : 0;
  const std::size_t take = remaining < 6 ? remaining : 6;
  if (take == 0) return -1;
  if (!c.digits(take, micros)) return -1;
  for (std::size_t i = take; i < 6; ++i) micros *= 10;
  while (is_digit(c.peek())) ++c.pos;  // digits beyond microseconds are dropped
  return c.peek() != '\0' ? 1 : 0;
}

std::optional<IsoFields> parse_iso(std::string_view s) {
  if (s.size() < 7) return std::nullopt;
  const std::size_t length = date_length(s);
  const auto day = parse_iso_date(s, length);
  if (!day) return std::nullopt;
  IsoFields out{*day};
  if (s.size() <= length) return out;

  // The separator is any one character, which may take several UTF-8 bytes.
  std::size_t start = length;
  const auto lead = static_cast<unsigned char>(s[start]);
  if (lead < 0x80) start += 1;
  else if ((lead & 0xF0) == 0xE0) start += 3;
  else if ((lead & 0xF0) == 0xF0) start += 4;
  else start += 2;

  const std::size_t n = s.size();
  std::size_t zone = start;
  while (zone < n && s[zone] != 'Z' && s[zone] != '+' && s[zone] != '-') ++zone;
  if (start >= n) return std::nullopt;

  Cursor c{s, start};
  int hms[3];
  int micros = 0;
  const int rv = parse_hms(c, zone, hms, micros);
  if (rv < 0) return std::nullopt;
  if (zone >= n && rv == 1) return std::nullopt;
  if (hms[0] > 23 || hms[1] > 59 || hms[2] > 59) return std::nullopt;
  out.time_of_day = hours{hms[0]} + minutes{hms[1]} + seconds{hms[2]} + microseconds{micros};
  if (zone >= n) return out;

  if (s[zone] == 'Z') {
    if (zone + 1 != n) return std::nullopt;
    return out;
  }
  const bool west = s[zone] == '-';
  Cursor z{s, zone + 1};
  int offset_hms[3];
  int offset_micros = 0;
  // An offset is whole seconds at most; a fraction there is a typing slip.
  if (parse_hms(z, n, offset_hms, offset_micros) != 0 || offset_micros != 0) return std::nullopt;
  const microseconds offset = hours{offset_hms[0]} + minutes{offset_hms[1]} + seconds{offset_hms[2]};
  if (offset >= hours{24}) return std::nullopt;
  out.offset = west ? -offset : offset;
  return out;
}

// ------------------------------------------------------------ fixed patterns

struct PatternFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long micros = 0;
  int meridiem = -1;  // 0 AM, 1 PM
};

// strptime's field expressions, tried in their order: two-digit forms within
// range first, then one digit, and (when the rules allow) for the day a
// blank and one digit.
bool match_field(char field, std::string_view s, std::size_t pos, std::size_t& len, int& value,
                 int alternative) {
  auto d = [&](std::size_t i) { return pos + i < s.size() && is_digit(s[pos + i]); };
  auto v = [&](std::size_t i) { return s[pos + i] - '0'; };
  const bool two = d(0) && d(1);
  const int two_value = two ? v(0) * 10 + v(1) : -1;
  if (field == 'Y') {
    if (alternative != 0 || !(two && d(2) && d(3))) return false;
    len = 4;
    value = two_value * 100 + v(2) * 10 + v(3);
    return true;
  }
  int lo2 = 0, hi2 = 0, lo1 = 0;
  switch (field) {
    case 'm': lo2 = 1; hi2 = 12; lo1 = 1; break;
    case 'd': lo2 = 1; hi2 = 31; lo1 = 1; break;
    case 'H': lo2 = 0; hi2 = 23; lo1 = 0; break;
    case 'I': lo2 = 1; hi2 = 12; lo1 = 1; break;
    case 'M': lo2 = 0; hi2 = 59; lo1 = 0; break;
    case 'S': lo2 = 0; hi2 = 61; lo1 = 0; break;
    default: return false;
  }
  switch (alternative) {
    case 0:
      if (!two || two_value < lo2 || two_value > hi2) return false;
      len = 2;
      value = two_value;
      return true;
    case 1:
      if (!d(0) || v(0) < lo1) return false;
      len = 1;
      value = v(0);
      return true;
    case 2:
      if (field != 'd' || pos >= s.size() || s[pos] != ' ' || !d(1) || v(1) < 1) return false;
      len = 2;
      value = v(1);
      return true;
  }
  return false;
}

// ".ddd" after the seconds: its length at s[pos...] (0 when none) and its
// microseconds, digits past the sixth dropped.
std::size_t fraction_at(std::string_view s, std::size_t pos, long& micros) {
  if (pos + 1 >= s.size() || s[pos] != '.' || !is_digit(s[pos + 1])) return 0;
  std::size_t end = pos + 1;
  long scale = 100000;
  micros = 0;
  for (; end < s.size() && is_digit(s[end]); ++end) {
    micros += (s[end] - '0') * scale;
    scale /= 10;
  }
  return end - pos;
}

// `fmt` against s[pos...], then `after` (the pattern that follows an
// optional part being tried); backtracks over the field alternatives and
// over taking or skipping an optional part.
bool match_pattern(std::string_view fmt, std::string_view after, std::string_view s, std::size_t pos,
                   PatternFields& f, const TimePatternRules& rules) {
  if (fmt.empty()) return after.empty() ? pos == s.size() : match_pattern(after, {}, s, pos, f, rules);
  if (fmt[0] == '[') {
    const std::size_t close = fmt.find(']');
    if (close == std::string_view::npos || !after.empty()) return false;
    const std::string_view inner = fmt.substr(1, close - 1), rest = fmt.substr(close + 1);
    PatternFields tried = f;
    if (match_pattern(inner, rest, s, pos, tried, rules)) {
      f = tried;
      return true;
    }
    return match_pattern(rest, {}, s, pos, f, rules);
  }
  if (fmt[0] == ' ') {
    std::size_t p = pos;
    while (std::size_t len = space_length_at(s.substr(p))) p += len;
    return p > pos && match_pattern(fmt.substr(1), after, s, p, f, rules);
  }
  if (fmt[0] != '%' || fmt.size() < 2) {
    return pos < s.size() && s[pos] == fmt[0] && match_pattern(fmt.substr(1), after, s, pos + 1, f, rules);
  }
  const char field = fmt[1];
  if (field == 'p') {
    if (pos + 2 > s.size()) return false;
    const char a = static_cast<char>(s[pos] | 0x20), m = static_cast<char>(s[pos + 1] | 0x20);
    if (m != 'm' || (a != 'a' && a != 'p')) return false;
    f.meridiem = a == 'p' ? 1 : 0;
    return match_pattern(fmt.substr(2), after, s, pos + 2, f, rules);
  }
  int* slot = field == 'Y' ? &f.year : field == 'm' ? &f.month : field == 'd' ? &f.day
            : field == 'H' || field == 'I' ? &f.hour : field == 'M' ? &f.minute : &f.second;
  for (int alternative = 0; alternative < (rules.blank_padded_day ? 3 : 2); ++alternative) {
    std::size_t len = 0;
    int value = 0;
    if (!match_field(field, s, pos, len, value, alternative)) continue;
    *slot = value;
    if (field == 'S' && rules.seconds_fraction) len += fraction_at(s, pos + len, f.micros);
    if (match_pattern(fmt.substr(2), after, s, pos + len, f, rules)) return true;
  }
  return false;
}

std::optional<Instant> parse_patterns(std::string_view s) {
  static constexpr std::array<std::string_view, 4> patterns = {
      "%Y-%m-%d %H:%M:%S", "%Y-%m-%d", "%d/%m/%Y %H:%M", "%m/%d/%Y %H:%M"};
  for (std::string_view pattern : patterns)
    if (const auto t = read_time_pattern(s, pattern, {.blank_padded_day = true})) return t;
  return std::nullopt;
}

// ------------------------------------------------------------ fast path

int two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

bool digits_at(std::string_view s, std::initializer_list<std::size_t> positions) {
  for (std::size_t i : positions)
    if (!is_digit(s[i])) return false;
  return true;
}

// The forms that this system and most loggers write, read without the general
// machinery: YYYY-MM-DD[T ]HH:MM:SS[.f{1,6}][Z|+00:00|±HH:MM]. Gives exactly
// what the general reader gives, or nothing to hand the text on to it.
std::optional<Instant> parse_common(std::string_view s) {
  if (s.size() < 19 || (s[10] != 'T' && s[10] != ' ') || s[4] != '-' || s[7] != '-' ||
      s[13] != ':' || s[16] != ':' ||
      !digits_at(s, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}))
    return std::nullopt;
  const int year = two_digits(s.data()) * 100 + two_digits(s.data() + 2);
  const int month = two_digits(s.data() + 5);
  const int day = two_digits(s.data() + 8);
  const int hour = two_digits(s.data() + 11);
  const int minute = two_digits(s.data() + 14);
  const int second = two_digits(s.data() + 17);
  if (year < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  std::size_t pos = 19;
  int micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t digits = 0;
    while (pos + 1 + digits < s.size() && is_digit(s[pos + 1 + digits])) {
      if (digits == 6) return std::nullopt;
      micros = micros * 10 + (s[pos + 1 + digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
    pos += 1 + digits;
  }
  microseconds offset{0};
  const std::size_t rest = s.size() - pos;
  if (rest == 1 && s[pos] == 'Z') {
  } else if (rest == 6 && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':' &&
             digits_at(s, {pos + 1, pos + 2, pos + 4, pos + 5})) {
    const int oh = two_digits(s.data() + pos + 1);
    const int om = two_digits(s.data() + pos + 4);
    offset = hours{oh} + minutes{om};
    if (offset >= hours{24}) return std::nullopt;
    if (s[pos] == '-') offset = -offset;
  } else if (rest != 0) {
    return std::nullopt;
  }
  return Instant{date::sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second} +
         microseconds{micros} - offset;
}

// ------------------------------------------------------------ formatting

void put_digits(std::string& out, long long value, int width) {
  char buf[24];
  int n = 0;
  unsigned long long v = value < 0 ? static_cast<unsigned long long>(-value)
                                   : static_cast<unsigned long long>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

void put_date(std::string& out, date::sys_days day) {
  const date::year_month_day ymd{day};
  put_digits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  put_digits(out, static_cast<unsigned>(ymd.day()), 2);
}

}  // namespace

std::optional<Instant> read_time_pattern(std::string_view text, std::string_view pattern, TimePatternRules rules) {
  PatternFields f;
  if (!match_pattern(pattern, {}, text, 0, f, rules)) return std::nullopt;
  if (f.meridiem >= 0) f.hour = f.hour % 12 + 12 * f.meridiem;
  const date::year_month_day ymd{date::year{f.year}, date::month{static_cast<unsigned>(f.month)},
                                 date::day{static_cast<unsigned>(f.day)}};
  if (f.year < 1 || !ymd.ok() || f.second > 59) return std::nullopt;
  return Instant{date::sys_days{ymd}} + hours{f.hour} + minutes{f.minute} + seconds{f.second} +
         microseconds{f.micros};
}

// An offset can carry an instant written in year 9999 or 1 over the edge of
// the years that the ISO text (and so the CSV writer and the project file)
// can hold; such a text is not read rather than turned into one that no
// reader accepts back.
static std::optional<Instant> _within_years(std::optional<Instant> t) {
  if (!t) return t;
  const date::year y = date::year_month_day{date::floor<date::days>(*t)}.year();
  if (y < date::year{1} || y > date::year{9999}) return std::nullopt;
  return t;
}

Instant _parse_timestamp(std::string_view text, std::size_t index) {
  if (const auto instant = read_timestamp(text, index)) return *instant;
  throw InputError("Timestamp '" + std::string(trim_space(text)) + "' is not recognized.");
}

std::optional<Instant> read_timestamp(std::string_view text, std::size_t index) {
  const std::string_view trimmed = trim_space(text);
  if (trimmed.empty()) return Instant{hours{static_cast<long long>(index)}};
  if (const auto fast = parse_common(trimmed)) return _within_years(fast);

  std::optional<IsoFields> iso;
  if (trimmed.find('Z') == std::string_view::npos) {
    iso = parse_iso(trimmed);
  } else {
    std::string replaced;
    replaced.reserve(trimmed.size() + 8);
    for (char c : trimmed) {
      if (c == 'Z') replaced += "+00:00";
      else replaced.push_back(c);
    }
    iso = parse_iso(replaced);
  }
  if (iso) return _within_years(Instant{iso->day} + iso->time_of_day - iso->offset);
  return parse_patterns(trimmed);
}

namespace {

// `width` decimal digits of `value`, which has no more of them.
char* fixed_digits(char* at, unsigned long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

void append_iso_text(std::string& out, Instant t) {
  const auto day = date::floor<days>(t);
  const date::hh_mm_ss<microseconds> tod{t - day};
  // Answers write one of these per row, so the common four-digit year is
  // formed in a local buffer and appended once; other years take the general
  // path below, which writes the same characters.
  const date::year_month_day ymd{day};
  if (const int year = static_cast<int>(ymd.year()); year >= 0 && year <= 9999) {
    char text[40];
    char* at = fixed_digits(text, static_cast<unsigned long>(year), 4);
    *at++ = '-';
    at = fixed_digits(at, static_cast<unsigned>(ymd.month()), 2);
    *at++ = '-';
    at = fixed_digits(at, static_cast<unsigned>(ymd.day()), 2);
    *at++ = 'T';
    at = fixed_digits(at, static_cast<unsigned long>(tod.hours().count()), 2);
    *at++ = ':';
    at = fixed_digits(at, static_cast<unsigned long>(tod.minutes().count()), 2);
    *at++ = ':';
    at = fixed_digits(at, static_cast<unsigned long>(tod.seconds().count()), 2);
    if (tod.subseconds().count() != 0) {
      *at++ = '.';
      at = fixed_digits(at, static_cast<unsigned long>(tod.subseconds().count()), 6);
    }
    for (const char c : {'+', '0', '0', ':', '0', '0'}) *at++ = c;
    out.append(text, static_cast<std::size_t>(at - text));
    return;
  }
  put_date(out, day);
  out.push_back('T');
  put_digits(out, tod.hours().count(), 2);
  out.push_back(':');
  put_digits(out, tod.minutes().count(), 2);
  out.push_back(':');
  put_digits(out, tod.seconds().count(), 2);
  if (tod.subseconds().count() != 0) {
    out.push_back('.');
    put_digits(out, tod.subseconds().count(), 6);
  }
  out += "+00:00";
}

std::string iso_text(Instant t) {
  std::string out;
  out.reserve(32);
  append_iso_text(out, t);
  return out;
}

std::string date_text(Instant t) {
  std::string out;
  put_date(out, date::floor<days>(t));
  return out;
}

std::string minute_text(Instant t) {
  const auto day = date::floor<days>(t);
  const date::hh_mm_ss<microseconds> tod{t - day};
  std::string out;
  put_date(out, day);
  out.push_back(' ');
  put_digits(out, tod.hours().count(), 2);
  out.push_back(':');
  put_digits(out, tod.minutes().count(), 2);
  return out;
}

std::optional<long long> iso_calendar_day(std::string_view text) {
  const auto iso = parse_iso(text);
  if (!iso) return std::nullopt;
  return iso->day.time_since_epoch().count();
}

long long utc_calendar_day(Instant t) {
  return date::floor<days>(t).time_since_epoch().count();
}

Instant now_utc() {
  return date::floor<microseconds>(std::chrono::system_clock::now());
}

}  // namespace rvlt
