// Number texts and the telemetry number-cell reader.
#include "core/io/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace rvlt {
namespace {

// Checks both directions between numbers and text: writing doubles as text, and reading telemetry
// cells, typed whole numbers and plain digit runs back. Most tests walk a table of inputs and
// expected results, each row holding one rule or one boundary of a range. Two tests instead draw
// values from random engines with fixed seeds, so every run checks the same values. One of them
// reads the text back and compares bits, the other compares it with a second, slower construction
// in positional_from_scientific. NaN equals nothing, so numeric results that should be NaN go
// through std::isnan instead of EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The positional range is 1e-4 up to but not including 1e16, by magnitude. Inside it a whole
// number still gets ".0", so 110 becomes "110.0". Outside it no ".0" is added and the exponent has
// at least two digits, as in "1e+16" and "1e-05".
TEST(ShortestReal, WritesPositionalInsideTheRangeAndScientificOutside) {
  const std::pair<double, std::string_view> cases[] = {
      {110.0, "110.0"},
      {0.8, "0.8"},
      {5.62, "5.62"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},                         // lower end of the positional range
      {0.00012345, "0.00012345"},
      {9.999999999999999e-05, "9.999999999999999e-05"},
      {1e-05, "1e-05"},
      {9999999999999998.0, "9999999999999998.0"},  // largest double below 1e16
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {-2.5e-07, "-2.5e-07"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {-72.5, "-72.5"},
  };
  for (auto [value, want] : cases) EXPECT_EQ(shortest_real(value), want) << want;
}

// "nan" and "inf" are the CSV spelling. The JSON writer uses other words for the same values, such
// as NaN, so the two must not be mixed up.
TEST(ShortestReal, NonFiniteValuesUseTheCsvWords) {
  EXPECT_EQ(shortest_real(kNaN), "nan");
  EXPECT_EQ(shortest_real(kInf), "inf");
  EXPECT_EQ(shortest_real(-kInf), "-inf");
}

TEST(ShortestReal, ReadsBackToTheSameBits) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Taking random bits as a double spreads the values over the whole exponent range, both signs
    // included. A uniform draw between two limits would almost never give a tiny value.
    const double value = std::bit_cast<double>(random());
    // About one pattern in 2048 has all exponent bits set and is an infinity or a NaN. Those are
    // written as words, and a NaN's payload bits could not come back from "nan".
    if (!std::isfinite(value)) continue;
    const std::string text = shortest_real(value);
    double back = 0.0;
    // The result of from_chars is not looked at. If it read nothing, back would stay 0.0 and the
    // bit comparison below would fail for a nonzero value.
    std::from_chars(text.data(), text.data() + text.size(), back);
    // Comparing bits is stricter than ==, which takes -0.0 and 0.0 as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

// The rule itself, spelled out the long way: the shortest round-trip digits
// of the scientific form, placed positionally.
std::string positional_from_scientific(double value) {
  // The longest shortest-form scientific text of a double has 24 characters, such as
  // "-2.2250738585072014e-308", so 64 leaves ample room.
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that still read back to the
  // same double.
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const std::string text(buf, end);
  const std::size_t e = text.find('e');
  // std::stoi takes the sign and leading zeros, so "+06" gives 6 and "-04" gives -4.
  const int exponent = std::stoi(text.substr(e + 1));
  const bool negative = text[0] == '-';
  std::string digits;
  // Collects the digits without sign and point: "-1.25e+02" gives "125".
  for (std::size_t i = negative ? 1 : 0; i < e; ++i)
    if (text[i] != '.') digits += text[i];
  std::string out = negative ? "-" : "";
  if (exponent >= 0) {
    // The integer part has exponent + 1 digits. 1.2e+06 has the digits "12" and needs 7, so five
    // zeros and ".0" follow: "1200000.0". 1.23456789125e+08 needs 9 of its 12 digits, which gives
    // "123456789.125".
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len)
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    else
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
  } else {
    // For a negative exponent, -exponent - 1 zeros stand between the point and the first digit:
    // 1.23e-04 gets three and becomes "0.000123".
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

// Inside the positional range the text is built two ways (whole numbers and
// round values whose shortest plain form is scientific, the largest exact
// integers and the doubles just past them); both must agree everywhere.
TEST(ShortestReal, PositionalRangeMatchesTheScientificDigits) {
  std::vector<double> values = {1e-4,  1e+10, 1200000.0, 1e15,   123456789012345.0, 4503599627370496.5,
                                9007199254740991.0,      9007199254740992.0,        9007199254740994.0,
                                9007199254740996.0,      1234567890123456.2,        0.000123, 100.0, 7e5};
  std::mt19937_64 random(11);
  // Drawing the power of ten and not the value gives every decade from 1e-4 to 1e16 the same
  // share. Drawn directly, nearly all values would lie in the top few decades.
  std::uniform_real_distribution<double> power(-4.0, 16.0);
  std::uniform_int_distribution<int> digits(1, 17);
  for (int i = 0; i < 50000; ++i) {
    const double raw = std::pow(10.0, power(random));
    // Rounded to a few digits as telemetry is, and left at full precision.
    const double scale = std::pow(10.0, digits(random) - 1 - std::floor(std::log10(raw)));
    // Even rounds keep the raw value, odd ones round it to the drawn count of digits. With raw
    // 1234.56 and 3 digits, scale is 10^(3 - 1 - 3) = 0.1, so 123.456 rounds to 123 and the value
    // becomes 1230.
    values.push_back(i % 2 == 0 ? raw : std::round(raw * scale) / scale);
  }
  for (const double value : values) {
    // Rounding can lift a value to 1e16, for example 9.96e15 at two digits. Values outside the
    // range are written in scientific form, which the helper does not build.
    if (value >= 1e16 || value < 1e-4) continue;
    ASSERT_EQ(shortest_real(value), positional_from_scientific(value)) << std::bit_cast<std::uint64_t>(value);
    ASSERT_EQ(shortest_real(-value), positional_from_scientific(-value)) << std::bit_cast<std::uint64_t>(value);
  }
}

// The second call must go on where the first ended, and the "x=" already there must stay.
TEST(AppendShortestReal, AppendsWithoutDisturbingTheText) {
  std::string out = "x=";
  append_shortest_real(out, 1.5);
  append_shortest_real(out, kNaN);
  EXPECT_EQ(out, "x=1.5nan");
}

// Rounding works on the value the double really holds, not on the decimal typed in the source.
// Only exact ties such as 0.125 or 2.5 go to the even digit, so 2.5 gives "2" and 3.5 gives "4".
TEST(FixedText, RoundsTheExactDoubleWithTiesToEven) {
  struct Case {
    double value;
    int decimals;
    std::string_view want;
  };
  const Case cases[] = {
      {0.125, 2, "0.12"},   // exact tie, even digit kept
      {0.375, 2, "0.38"},   // exact tie, rounds up to even
      {0.015, 2, "0.01"},   // the double lies just below the half
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {72.5, 0, "72"},
      {-0.04, 1, "-0.0"},   // the sign survives rounding to zero
      {-0.001, 2, "-0.00"},
      {4.1, 2, "4.10"},
      {1234.567, 2, "1234.57"},
      {12345.6, 0, "12346"},
      {0.0, 3, "0.000"},
      {1e20, 1, "100000000000000000000.0"},
      {-3, -1, "-3"},       // a negative count means no decimals
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_text(c.value, c.decimals), c.want) << c.value << " " << c.decimals;
}

// The count of decimals has no effect on these words.
TEST(FixedText, NonFiniteValuesUseTheCsvWords) {
  EXPECT_EQ(fixed_text(kNaN, 2), "nan");
  EXPECT_EQ(fixed_text(kInf, 2), "inf");
  EXPECT_EQ(fixed_text(-kInf, 0), "-inf");
}

// The order matters: the product is a double and is rounded again as text. 0.725 gives the tie
// 72.5, which goes to the even 72, where rounding half up would give 73.
TEST(PercentText, MultipliesInDoubleThenRounds) {
  EXPECT_EQ(percent_text(0.725, 0), "72%");  // 0.725 * 100 is exactly 72.5
  EXPECT_EQ(percent_text(0.7234, 1), "72.3%");
  EXPECT_EQ(percent_text(1.0, 0), "100%");
  EXPECT_EQ(percent_text(0.0, 1), "0.0%");
}

// Commas are placed after rounding: 999.995 has three integer digits but becomes "1,000.00". The
// sign does not count as a digit, so -123456 starts "-123," and not "-,123".
TEST(GroupedFixedText, PutsACommaBetweenEveryThreeIntegerDigits) {
  struct Case {
    double value;
    int decimals;
    std::string_view want;
  };
  const Case cases[] = {
      {12345.6, 2, "12,345.60"},  {1234.567, 2, "1,234.57"}, {-1234.0, 2, "-1,234.00"},
      {123.0, 0, "123"},          {1234567.0, 0, "1,234,567"}, {-123456.0, 1, "-123,456.0"},
      {999.995, 2, "1,000.00"},   // 999.995 lies just above the half
      {-0.001, 2, "-0.00"},       {0.5, 2, "0.50"},
  };
  for (const auto& c : cases) EXPECT_EQ(grouped_fixed_text(c.value, c.decimals), c.want) << c.value;
  EXPECT_EQ(grouped_fixed_text(kNaN, 2), "nan");
}

// Unlike fixed_text this returns a number. Ties go to the even digit here too: 2.25 gives 2.2 and
// 2.75 gives 2.8.
TEST(RoundToDecimals, GivesTheDoubleNearestTheRoundedDecimal) {
  struct Case {
    double value;
    int decimals;
    double want;
  };
  const Case cases[] = {
      {2.25, 1, 2.2},    {2.75, 1, 2.8},   {12.35, 1, 12.3},  // 12.35 lies just below the half
      {1.23456, 4, 1.2346}, {0.04, 1, 0.0}, {-7.05, 1, -7.0}, {41.66666, 1, 41.7}, {5.5, 0, 6.0},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_decimals(c.value, c.decimals), c.want) << c.value;
  EXPECT_TRUE(std::isnan(round_to_decimals(kNaN, 1)));
  EXPECT_EQ(round_to_decimals(-kInf, 1), -kInf);
}

// An underscore may stand only between two digits, the exponent included. Digits may be absent on
// one side of the point, the words ignore case, and a number too large for a double becomes an
// infinity and is not refused.
TEST(ReadNumberCell, ReadsTheNumberGrammar) {
  const std::pair<std::string_view, double> cases[] = {
      {"1.5e3", 1500.0}, {"+2", 2.0},       {".5", 0.5},        {"5.", 5.0},        {"-.5", -0.5},
      {"1_000", 1000.0}, {"1_000.2_5", 1000.25}, {"1e1_0", 1e10}, {"-3", -3.0},    {"0", 0.0},
      {"7E-2", 0.07},    {"2e+3", 2000.0},  {"00012", 12.0},    {"1e400", kInf},    {"-1e400", -kInf},
      {"1e-320", 1e-320},
      {"inf", kInf},     {"-inf", -kInf},   {"+Infinity", kInf}, {"INFINITY", kInf}, {"-iNf", -kInf},
  };
  for (auto [cell, want] : cases) {
    // The ASSERT ends the test on an empty result, before *got would read it.
    const auto got = read_number_cell(cell);
    ASSERT_TRUE(got.has_value()) << cell;
    EXPECT_EQ(*got, want) << cell;
  }
  // The value is too small for a double. Since -0.0 == 0.0, only the sign bit shows that the minus
  // was kept.
  EXPECT_TRUE(std::signbit(*read_number_cell("-1e-400")));
  for (std::string_view cell : {"nan", "-nan", "NaN", "+NAN"}) {
    const auto got = read_number_cell(cell);
    ASSERT_TRUE(got.has_value()) << cell;
    EXPECT_TRUE(std::isnan(*got)) << cell;
  }
}

// Blanks count as faults here: " 5" and "5 " are refused, so a caller that wants them accepted has
// to trim first.
TEST(ReadNumberCell, RejectsEverythingElse) {
  const std::string_view cells[] = {
      "",     "12,5", "5 psi", "0x10", "1__000", "n/a", "_1",   "1_",  "1_.5", "1._5", "1e", "1e+",
      "e5",   ".",    "-",     "+",    "--1",    "+-1", "1.2.3", "nanx", "infinit", "infinityy", "1 000",
      "1,000", "$5",  "5%",    " 5",   "5 ",     "1e_5", "1_e5", "0b1",  "\xe2\x88\x92" "5",  // U+2212 minus
  };
  for (auto cell : cells) {
    EXPECT_FALSE(read_number_cell(cell).has_value()) << cell;
    // parse_number_cell returns NaN for an unreadable cell, the same as for the cell "nan". Only
    // read_number_cell can tell the two apart.
    EXPECT_TRUE(std::isnan(parse_number_cell(cell))) << cell;
  }
}

// The cell has 81 characters, of which 41 are digits: a 1 and forty zeros, so 1e40. Its length
// must not cut off the reading.
TEST(ReadNumberCell, LongCellsWithUnderscoresStillRead) {
  std::string cell = "1";
  for (int i = 0; i < 40; ++i) cell += "_0";
  EXPECT_EQ(read_number_cell(cell), 1e40);
}

TEST(ParseNumberCell, ReadsLikeReadNumberCell) {
  EXPECT_EQ(parse_number_cell("42.5"), 42.5);
  EXPECT_EQ(parse_number_cell("-Infinity"), -kInf);
}

// The cap holds for both signs and replaces the value instead of refusing it: with a cap of
// 1,000,000,000, "-12_345_678_901" gives -1,000,000,000. Even a number too long for long long is
// capped. "4.0" is refused although its value is whole.
TEST(WholeNumber, ReadsWhatAUserTypesAndCapsTheMagnitude) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  const std::tuple<std::string_view, long long, std::optional<long long>> cases[] = {
      {" 42\t", kMax, 42},
      {"+1_000", kMax, 1000},
      {"-7", kMax, -7},
      {"99999999999999999999", kMax, kMax},
      {"12345678901", 1'000'000'000, 1'000'000'000},
      {"-12_345_678_901", 1'000'000'000, -1'000'000'000},
      {"1__0", kMax, std::nullopt},
      {"_1", kMax, std::nullopt},
      {"1_", kMax, std::nullopt},
      {"+", kMax, std::nullopt},
      {"", kMax, std::nullopt},
      {"4.0", kMax, std::nullopt},
      {"\u00a08", kMax, std::nullopt},  // only ASCII blanks are trimmed
  };
  for (const auto& [text, cap, want] : cases) EXPECT_EQ(read_whole_number(text, cap), want) << text;
}

// The two flags separate "not a number" from "too large": "1.0" gives false, false, while "18"
// against a bound of 17 gives true, false. Leading zeros do not count towards the size.
TEST(ReadDigits, TakesDigitsOnlyAndTellsWhetherTheyFitTheBound) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view text;
    std::uint64_t max;
    Digits want;
  };
  const Case cases[] = {
      {"0", 0, {true, true, 0}},
      {"17", 17, {true, true, 17}},
      {"18", 17, {true, false, 0}},
      {"007", 7, {true, true, 7}},
      {"0000000000000000000000000001", 1, {true, true, 1}},  // zeros past any width
      {"10000009", 10'000'009, {true, true, 10'000'009}},
      {"10000010", 10'000'009, {true, false, 0}},
      {"18446744073709551615", kMax, {true, true, kMax}},
      {"18446744073709551616", kMax, {true, false, 0}},  // one past: no wrap-around
      {"99999999999999999999999999", kMax, {true, false, 0}},
      {"", kMax, {false, false, 0}},
      {"+5", kMax, {false, false, 0}},
      {"-0", kMax, {false, false, 0}},
      {" 5", kMax, {false, false, 0}},
      {"5 ", kMax, {false, false, 0}},
      {"1_000", kMax, {false, false, 0}},
      {"1.0", kMax, {false, false, 0}},
      {"0x10", kMax, {false, false, 0}},
      {"\xd9\xa1", kMax, {false, false, 0}},  // an Arabic-Indic one
  };
  for (const auto& [text, max, want] : cases) {
    const Digits got = read_digits(text, max);
    // All three members are compared, so value is also held to 0 whenever the text is refused or
    // beyond the bound.
    EXPECT_EQ(std::tuple(got.digits, got.within, got.value), std::tuple(want.digits, want.within, want.value)) << text;
  }
}

}  // namespace
}  // namespace rvlt
