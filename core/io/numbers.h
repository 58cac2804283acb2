// core/io/numbers.h
//
// Number texts. Every fixed-point text is correctly rounded from the exact
// double, an exact half going to the even digit; a negative value that rounds
// to zero keeps its sign ("-0.0").
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace rvlt {

// Shortest text that reads back to the same double, always with a point or an
// exponent: positional for magnitudes in [1e-4, 1e16) (110.0, 0.8, 5.62, 0.0,
// -0.0), scientific otherwise with a sign and at least two exponent digits
// (1e-05, 1e+16, 1.5e+16). Non-finite values give "nan", "inf", "-inf".
std::string shortest_real(double value);

// shortest_real of a finite value written at `out`, which has room for
// SHORTEST_REAL_MAX characters; returns the end of what was written.
constexpr int SHORTEST_REAL_MAX = 32;
char* put_shortest_real(char* out, double value);

// shortest_real appended to `out`, for writers that emit many values.
void append_shortest_real(std::string& out, double value);

// Fixed-point text with `decimals` digits after the point (none and no point
// for 0), no grouping. Non-finite values give "nan", "inf", "-inf".
std::string fixed_text(double value, int decimals);

// fixed_text(value * 100, decimals) + "%", the product taken in double.
std::string percent_text(double fraction, int decimals);

// fixed_text with thousands separators: 12345.6, 2 -> "12,345.60".
std::string grouped_fixed_text(double value, int decimals);

// The double nearest to `value` correctly rounded to `decimals` digits, ties
// to even (2.25 -> 2.2, 2.75 -> 2.8 for one decimal).
double round_to_decimals(double value, int decimals);

// The telemetry number-cell grammar on an already trimmed cell: optional sign,
// digits with optional point and fraction or a point and digits, optional
// exponent, single underscores between digits ignored; or nan / inf /
// infinity in any case with an optional sign. Returns nothing for any other
// text (a decimal comma, a unit, n/a, 0x10, 1__000 ...).
std::optional<double> read_number_cell(std::string_view trimmed);

// A decimal whole number as a user types it: ASCII blanks around, an optional
// sign, digits with single underscores between them. A magnitude beyond `cap`
// reads as `cap`, so that a range check, not the parser, refuses it.
std::optional<long long> read_whole_number(std::string_view text,
                                           long long cap = std::numeric_limits<long long>::max());

// A text of decimal digits only, as a program writes one (a header, a query
// value, a variable, a folder name): not empty, no sign, no blank, no
// underscore; leading zeros count for nothing. `digits` says whether the
// text is one; `within`, whether its number is also at most `max`, and only
// then `value` holds it. A number a user types is read_whole_number's.
struct Digits {
  bool digits = false;
  bool within = false;
  std::uint64_t value = 0;
};
Digits read_digits(std::string_view text, std::uint64_t max);

// read_number_cell, with NaN for an unreadable cell.
double parse_number_cell(std::string_view trimmed);

// A cell of at most 15 digits with an optional decimal mark and minus sign,
// the form of nearly every logged reading, without the general reader: the
// digits and the power of ten are exact doubles, so one correctly rounded
// division gives the very double the general reader gives. False for any
// other form, which the caller then hands to the general reader. Inline, as
// the telemetry readers call it for every cell.
[[gnu::always_inline]] inline bool read_plain_decimal(std::string_view cell, char point_mark, double& out) {
  static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = cell.data();
  const char* const end = p + cell.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int point = -1;
  for (; p != end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - '0';
    if (digit < 10) {
      if (++digits > 15) return false;
      mantissa = mantissa * 10 + digit;
    } else if (*p == point_mark && point < 0) {
      point = digits;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  const double value = static_cast<double>(mantissa) / powers_of_ten[point < 0 ? 0 : digits - point];
  out = negative ? -value : value;
  return true;
}

}  // namespace rvlt
