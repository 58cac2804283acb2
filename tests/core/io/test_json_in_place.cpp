// Parsing in place with one lifted member must read every text exactly as
// the copying parser does: the same values (the lifted text put back), the
// same failures with the same messages.
#include <gtest/gtest.h>

#include <string>

#include "core/io/json.h"

namespace rvlt {
namespace {

struct Outcome {
  Json value;
  std::string failure;
};

Outcome copying(std::string_view text) {
  try {
    return {parse_json(text), ""};
  } catch (const std::exception& error) {
    return {Json(), error.what()};
  }
}

// Parses a private copy in place and puts the lifted text back into the tree.
Outcome in_place(std::string_view text, std::string_view key, bool& lifted_any) {
  std::string buffer(text);
  buffer.append(JSON_IN_PLACE_PADDING, '\0');
  std::optional<std::string_view> lifted;
  try {
    Json value = parse_json_in_place(std::span<char>(buffer.data(), text.size()), key, lifted);
    lifted_any = lifted.has_value();
    if (lifted) {
      for (auto& [name, member] : value.object)
        if (name == key) {
          EXPECT_EQ(member, Json::from_string("")) << text;
          member.text = std::string(*lifted);
        }
    }
    return {std::move(value), ""};
  } catch (const std::exception& error) {
    EXPECT_FALSE(lifted.has_value()) << text;
    return {Json(), error.what()};
  }
}

TEST(JsonInPlace, ReadsEveryTextAsTheCopyingParser) {
  const struct {
    std::string text;
    bool lifts;
  } cases[] = {
      {R"({"csv": "a,b\r\nc\u00e9\"d\"\\", "demo": false})", true},
      {R"({"asset": {"csv": "nested"}, "csv": ""})", true},
      {R"({"csv": "first", "csv": 5})", false},         // the last occurrence wins
      {R"({"csv": 5, "csv": "second"})", true},
      {R"({"csv": "first", "csv": {"x": "y"}})", false},
      {R"({"csv": "text", "big": 1e400, "n": -1e999})", true},  // numbers beyond the double range
      {R"({"csv": "1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000", "v": 1e5})", true},
      {R"(["csv", "x"])", false},
      {R"("csv")", false},
      {R"({"x": NaN, "y": -Infinity, "z": [1, 2.5, -0.0, 12345678901234567890]})", false},
      {R"({})", false},
      {"{\"csv\": \"a\xff\"}", false},                   // not UTF-8
      {"\"cc'v\xe3", false},                             // a lead byte at the very end
      {"{\"csv\": \"a\"} x", false},                    // stray content
      {std::string("{\"csv\": \"a\"}\0{", 14), false},  // a NUL inside the text
      {R"({"csv": "unterminated)", false},
      {R"({"csv": "bad \q escape"})", false},
      {"", false},
      {std::string(600, '[') + std::string(600, ']'), false},  // too deep
      // Long strings, which are scanned 16 bytes at a time: escapes, quotes
      // and multi-byte characters at every offset, and the faults found there.
      {"{\"csv\": \"" + std::string(37, 'x') + "\\r\\n" + std::string(50, 'y') + "\\\"q\\\"\xc3\xa9\xe2\x80\xa6" +
           std::string(15, 'z') + "\"}",
       true},
      {"{\"k\": \"" + std::string(100, 'k') + "\", \"csv\": \"" + std::string(31, 'c') + "\"}", true},
      {"{\"csv\": \"" + std::string(40, 'x') + "\x01" + "\"}", false},       // a control character
      {"{\"csv\": \"" + std::string(40, 'x') + "\x1e" + "\"}", false},       // and one the fast scan misses
      {"\"{c" + std::string(17, '$') + "\x1e[\"$csv", false},
      {"{\"csv\": \"" + std::string(40, 'x') + "\xed\xa0\x80" + "\"}", false},  // an encoded surrogate
      {"{\"a\": x, \"csv\": \"" + std::string(40, 'x') + "\xff\"}", false},    // a syntax fault comes first
      {"{\"csv\": \"" + std::string(40, 'x') + "\"}   " + std::string(20, ' '), true},
  };
  for (const auto& c : cases) {
    bool lifted = false;
    const Outcome want = copying(c.text);
    const Outcome got = in_place(c.text, "csv", lifted);
    EXPECT_EQ(got.failure, want.failure) << c.text;
    // (Text, not value equality: NaN equals nothing.)
    EXPECT_EQ(to_json_compact(got.value), to_json_compact(want.value)) << c.text;
    EXPECT_EQ(lifted, c.lifts) << c.text;
  }
}

TEST(JsonInPlace, AnEmptyKeyLiftsNothing) {
  std::string text = R"({"": "kept"})";
  const std::size_t size = text.size();
  text.append(JSON_IN_PLACE_PADDING, '\0');
  std::optional<std::string_view> lifted;
  const Json value = parse_json_in_place(std::span<char>(text.data(), size), "", lifted);
  EXPECT_FALSE(lifted.has_value());
  EXPECT_EQ(value, parse_json(R"({"": "kept"})"));
}

}  // namespace
}  // namespace rvlt
