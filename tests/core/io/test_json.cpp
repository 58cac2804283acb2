// JSON values: the writer's text conventions and the reader's rules.
#include "core/io/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/model/errors.h"

namespace rvlt {
namespace {

// Holds the writer and the reader of JSON to exact results. Values built with the Json factories
// are written and compared with literal text, and literal texts are parsed and compared with built
// values or with the expected error. The round trips join both directions, so a change to how
// numbers, escapes or the bare NaN and Infinity tokens are written has to be matched in the
// reader. Where NaN takes part, the tests use isnan or compare text, because NaN is not equal to
// itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Members go in one by one through set, so the order of the list is the order in the object, and a
// key listed twice would replace the first value instead of adding a second member.
Json object_of(std::initializer_list<std::pair<std::string, Json>> members) {
  Json out = Json::make_object();
  for (const auto& [k, v] : members) out.set(k, v);
  return out;
}

Json array_of(std::initializer_list<Json> elements) {
  Json out = Json::make_array();
  for (const auto& e : elements) out.push(e);
  return out;
}

TEST(JsonWriter, WritesRealsInShortestFormWithPointOrExponent) {
  const std::pair<double, std::string_view> cases[] = {
      {110.0, "110.0"}, {0.8, "0.8"},     {5.62, "5.62"},       {0.0, "0.0"},   {-0.0, "-0.0"},
      {1e-05, "1e-05"}, {1e16, "1e+16"},  {1.5e16, "1.5e+16"},  {0.0001, "0.0001"},
      {kNaN, "NaN"},    {kInf, "Infinity"}, {-kInf, "-Infinity"},
  };
  for (auto [value, want] : cases) EXPECT_EQ(to_json_compact(Json::from_real(value)), want) << want;
}

TEST(JsonWriter, WritesIntegersAndOtherScalarsPlainly) {
  EXPECT_EQ(to_json_compact(Json::from_int(180)), "180");
  EXPECT_EQ(to_json_compact(Json::from_int(-42)), "-42");
  // The magnitude of this number does not fit in an int64, so it cannot be written by negating it
  // first and printing the digits.
  EXPECT_EQ(to_json_compact(Json::from_int(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_json_compact(Json::from_bool(true)), "true");
  EXPECT_EQ(to_json_compact(Json::from_bool(false)), "false");
  EXPECT_EQ(to_json_compact(Json::null()), "null");
}

TEST(JsonWriter, EscapesEverythingOutsidePrintableAscii) {
  // U+1F600 shows the surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
  // d83d and lower ten bits 0x200 give de00. Literals such as "\xb0" "C" are split because C is a
  // hex digit and would be taken into the escape. The NUL case needs its explicit length, or the
  // view would be empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text", R"("plain text")"},
      {"120 \xc2\xb0" "C", R"("120 \u00b0C")"},                 // degree sign
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xe2\x82\xac", R"("\u20ac")"},                          // lower-case hex digits
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},                // beyond U+FFFF: surrogate pair
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"/", R"("/")"},
      {"\xff" "a", R"("\ufffda")"},                              // a stray byte becomes U+FFFD
      {"\xc3", R"("\ufffd")"},                                   // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},               // encoded surrogate is not UTF-8
  };
  for (auto [text, want] : cases) EXPECT_EQ(json_quote(text), want) << want;
}

TEST(JsonWriter, CompactLayoutUsesCommaBlankAndColonBlank) {
  // Empty containers are written without a blank inside, and no separator follows the last
  // element.
  const Json value = object_of({{"a", Json::from_int(1)},
                                {"b", array_of({Json::from_real(1.5), Json::from_string("x"), Json::null()})},
                                {"c", Json::make_object()},
                                {"d", Json::make_array()},
                                {"e", object_of({{"f", Json::from_bool(false)}})}});
  EXPECT_EQ(to_json_compact(value), R"({"a": 1, "b": [1.5, "x", null], "c": {}, "d": [], "e": {"f": false}})");
}

TEST(JsonWriter, IndentedLayoutPutsEachMemberOnItsOwnLine) {
  // The empty array sits inside another array to show that empty containers stay on one line at
  // depth too. The text ends at the closing brace, with no line break.
  const Json value = object_of({{"a", Json::from_int(1)},
                                {"b", array_of({Json::from_real(kNaN), array_of({})})},
                                {"c", Json::make_object()},
                                {"d", object_of({{"e", Json::from_string("\xc2\xb0")}})}});
  EXPECT_EQ(to_json_indented(value),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    NaN,\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": {\n"
            "    \"e\": \"\\u00b0\"\n"
            "  }\n"
            "}");
  // The second argument replaces the line break alone; the indent of two blanks stays the same.
  EXPECT_EQ(to_json_indented(object_of({{"a", Json::from_int(1)}, {"b", Json::from_int(2)}}), "\r\n"),
            "{\r\n  \"a\": 1,\r\n  \"b\": 2\r\n}");
  EXPECT_EQ(to_json_indented(Json::make_object()), "{}");
  EXPECT_EQ(to_json_indented(Json::from_real(2.0)), "2.0");
}

// A fraction or an exponent makes a real even of a whole value, so 1e2 is 100.0. An integer has no
// negative zero, so "-0" gives plain 0. One past the int64 maximum is 2 to the power 63, which a
// double holds exactly.
TEST(JsonReader, KeepsIntegersApartFromReals) {
  struct Case {
    std::string_view text;
    Json want;
  };
  const Case cases[] = {
      {"1", Json::from_int(1)},
      {"-0", Json::from_int(0)},
      {"1.0", Json::from_real(1.0)},
      {"1e2", Json::from_real(100.0)},
      {"-2.5E-3", Json::from_real(-0.0025)},
      {"9223372036854775807", Json::from_int(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Json::from_int(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Json::from_real(9223372036854775808.0)},  // beyond int64: a real
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text), c.want) << c.text;
}

TEST(JsonReader, ReadsRealsBackToTheSameBits) {
  // The list takes in the ends of the double range: the smallest normal and subnormal values and
  // the largest finite one. 0.30000000000000004 needs all 17 digits, and a writer that stopped at
  // 15 would give back 0.3.
  const double values[] = {0.1, 5.62, 0.30000000000000004, 2.2250738585072014e-308, 5e-324, 1.7976931348623157e308,
                           9007199254740993.0, 123456.789e-3, 0.8, 1e-05};
  for (double value : values) {
    const Json back = parse_json(to_json_compact(Json::from_real(value)));
    ASSERT_EQ(back.kind, Json::Kind::Real);
    // Bits are stricter than ==, which would let 0.0 pass for -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.real), std::bit_cast<std::uint64_t>(value)) << value;
  }
  // Digits beyond what a double holds still round correctly.
  EXPECT_EQ(parse_json("2.22507385850720113605740979670913197593481954635164564e-308").real,
            2.2250738585072011e-308);
}

// These tokens are outside standard JSON, but the writer emits them, so the reader has to take
// them. The spelling is exact: "nan", "inf" and "NaNx" are refused further down.
TEST(JsonReader, AcceptsTheBareNonFiniteTokens) {
  const Json value = parse_json("[NaN, Infinity, -Infinity]");
  ASSERT_EQ(value.array.size(), 3u);
  EXPECT_TRUE(std::isnan(value.array[0].real));
  EXPECT_EQ(value.array[1].real, kInf);
  EXPECT_EQ(value.array[2].real, -kInf);
  EXPECT_EQ(value.array[0].kind, Json::Kind::Real);
}

TEST(JsonReader, LastRepeatedKeyWinsAtThePlaceOfTheFirst) {
  // The repeat of "a" comes after "b", so a reader that dropped the first member and appended the
  // new one would give the order b, a, c. The nested "x" also changes from a number to an array.
  const Json value = parse_json(R"({"a": 1, "b": 2, "a": 3, "c": {"x": 1, "x": [2]}})");
  const Json want = object_of({{"a", Json::from_int(3)},
                               {"b", Json::from_int(2)},
                               {"c", object_of({{"x", array_of({Json::from_int(2)})}})}});
  EXPECT_EQ(value, want);
}

// A key the writer cannot write as it is (a lone surrogate) is read as the
// writer writes it, so two keys that differ only there are one key from the
// first reading on, and the written text reads back to itself.
TEST(JsonReader, KeysThatWriteAlikeAreOneKey) {
  const Json value = parse_json(R"({"a\ude00": 1, "b": 2, "a\ude01": 3})");
  ASSERT_EQ(value.object.size(), 2u);
  // A lone surrogate becomes three U+FFFD, one for each byte it would take in UTF-8, just as the
  // writer treats \xed\xa0\x80.
  EXPECT_EQ(value.object[0].first, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(value.object[0].second, Json::from_int(3));
  const std::string compact = to_json_compact(value);
  EXPECT_EQ(to_json_compact(parse_json(compact)), compact);
}

TEST(JsonReader, LastRepeatedKeyWinsInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // The loop leaves a comma after k99, which this last member makes valid. It repeats k5, so the
  // count stays at 100 and the new value lands at index 5.
  text += "\"k5\": -1}";
  const Json value = parse_json(text);
  ASSERT_EQ(value.object.size(), 100u);
  EXPECT_EQ(value.object[5].first, "k5");
  EXPECT_EQ(value.object[5].second, Json::from_int(-1));
  EXPECT_EQ(value.object[99].first, "k99");
}

TEST(JsonReader, NumbersBeyondTheDoubleRangeReadAsInfinitiesOrZero) {
  // "1e400" also appears as a key, and "-1e400" as a string, so out-of-range numbers cannot be
  // handled by replacing text blindly. The 400 nines are an integer too large for int64 and for a
  // double alike.
  const Json value = parse_json(R"({"1e400": [1e400, -1e400, 1E+999, "-1e400"], "tiny": -1e-400, "big": )" +
                                std::string(400, '9') + "}");
  const Json& huge = *value.find("1e400");
  EXPECT_EQ(huge.array[0], Json::from_real(kInf));
  EXPECT_EQ(huge.array[1], Json::from_real(-kInf));
  EXPECT_EQ(huge.array[2], Json::from_real(kInf));
  EXPECT_EQ(huge.array[3], Json::from_string("-1e400"));  // texts are left alone
  EXPECT_EQ(value.find("tiny")->real, 0.0);
  // -0.0 compares equal to 0.0, so the sign kept through the underflow needs its own check.
  EXPECT_TRUE(std::signbit(value.find("tiny")->real));
  EXPECT_EQ(*value.find("big"), Json::from_real(kInf));
  // A number out of range must not hide the syntax fault behind it.
  EXPECT_THROW(parse_json("[1e400, ]"), InputError);
}

TEST(JsonReader, KeepsMemberOrderAndDecodesEscapes) {
  // The keys are not in alphabetical order, so storage that sorted them would fail here.
  const Json value = parse_json(R"({"z": "\u00b0C", "a": "\ud83d\ude00", "m": "a\nb\u0000c", "b": true})");
  ASSERT_EQ(value.object.size(), 4u);
  EXPECT_EQ(value.object[0].first, "z");
  EXPECT_EQ(value.object[1].first, "a");
  EXPECT_EQ(value.object[2].first, "m");
  EXPECT_EQ(value.find("z")->text, "\xc2\xb0" "C");
  EXPECT_EQ(value.find("a")->text, "\xf0\x9f\x98\x80");
  EXPECT_EQ(value.find("m")->text, std::string("a\nb\0c", 5));
  EXPECT_EQ(value.find("b")->boolean, true);
  EXPECT_EQ(value.find("absent"), nullptr);
}

TEST(JsonReader, RejectsInvalidTextWithAnInputError) {
  const std::string_view texts[] = {
      "",           "{",         "[1,]",          "{'a': 1}",   "nan",        "NaNx",       "{\"a\" 1}",
      "01",         "1.",        "[1] [2]",       "tru",        "\"\t\"",     "inf",        "+1",
      "\xef\xbb\xbf{}",           // a byte-order mark is not accepted
      "\"\xff\"",                 // not UTF-8
      "\"\xc0\xaf\"",             // overlong form
  };
  for (auto text : texts) EXPECT_THROW(parse_json(text), InputError) << text;
  // The length is given so that the NUL and the second pair of braces belong to the text; cut at
  // the NUL, it would be a valid "{}".
  EXPECT_THROW(parse_json(std::string("{}\0{}", 5)), InputError);
}

TEST(JsonReader, NamesTheProblemInTheMessage) {
  try {
    parse_json("\"\xff\"");
    // Without this the test would pass if nothing were thrown.
    FAIL();
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "JSON text is not valid UTF-8.");
  }
  try {
    parse_json("[1,]");
    FAIL();
  } catch (const InputError& e) {
    // Offsets count from 0: the bracket is 0, the digit 1, the comma 2, and the closing bracket
    // where a value was due is 3.
    EXPECT_STREQ(e.what(), "Invalid JSON at offset 3: Invalid value.");
  }
}

TEST(JsonReader, RefusesAbsurdNestingInsteadOfCrashing) {
  EXPECT_THROW(parse_json(std::string(100000, '[')), InputError);
  // 200 levels must still be read, so a nesting limit may not be set below that.
  std::string deep_but_fine(200, '[');
  deep_but_fine += std::string(200, ']');
  EXPECT_NO_THROW(parse_json(deep_but_fine));
}

TEST(JsonRoundTrip, WrittenTextReadsBackEqual) {
  // Infinity can be in this tree but NaN cannot, since the comparison of whole trees would then
  // fail; the next test covers NaN.
  const Json value = object_of({{"name", Json::from_string("Motor \xc2\xb0" "C \xf0\x9f\x98\x80 \"q\"")},
                                {"count", Json::from_int(720)},
                                {"values", array_of({Json::from_real(0.1), Json::from_real(-1e-07), Json::from_real(kInf)})},
                                {"none", Json::null()},
                                {"nested", object_of({{"empty", Json::make_array()}})}});
  EXPECT_EQ(parse_json(to_json_compact(value)), value);
  EXPECT_EQ(parse_json(to_json_indented(value)), value);
  EXPECT_EQ(parse_json(to_json_indented(value, "\r\n")), value);
}

TEST(JsonRoundTrip, NaNInsideAMapIsWrittenAsTheTokenAndReadBackAsNaN) {
  const Json value = object_of({{"risk", array_of({Json::from_real(0.5), Json::from_real(kNaN)})}});
  const std::string text = to_json_compact(value);
  EXPECT_EQ(text, R"({"risk": [0.5, NaN]})");
  EXPECT_TRUE(std::isnan(parse_json(text).find("risk")->array[1].real));
}

TEST(JsonBuilders, SetReplacesAnExistingMemberInPlace) {
  Json value = Json::make_object();
  value.set("a", Json::from_int(1));
  value.set("b", Json::from_int(2));
  value.set("a", Json::from_int(3));
  EXPECT_EQ(to_json_compact(value), R"({"a": 3, "b": 2})");
  // Looking up a member in a value that is not an object gives a null pointer, not an error.
  EXPECT_EQ(Json::from_int(4).find("a"), nullptr);
  EXPECT_EQ(Json::from_int(4).as_double(), 4.0);
}

}  // namespace
}  // namespace rvlt
