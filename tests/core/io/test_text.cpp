// Encodings of field exports and the text helpers the readers share.
#include "core/io/text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/model/errors.h"

namespace rvlt {
namespace {

// These tests fix how the bytes of an export become UTF-8 text and how wide such text is on
// display. One table pairs bytes with the encoding detected and the text decoded from them, and a
// second holds bytes that must end in an InputError with an exact message. The last test measures
// width in characters.
TEST(TextEncoding, DetectsAndDecodesEachEncoding) {
  const struct {
    std::string bytes;
    std::string_view encoding;
    std::string text;
  } cases[] = {
      {"a,b\n", "utf-8", "a,b\n"},
      {"\xEF\xBB\xBF" "T (\xC2\xB0" "C)", "utf-8", "T (\xC2\xB0" "C)"},   // the mark goes
      {"T (\xB0" "C)", "windows-1252", "T (\xC2\xB0" "C)"},                // degree sign as one byte
      {"\x80\x81\x9F", "windows-1252", "\xE2\x82\xAC\xC2\x81\xC5\xB8"},    // euro, an undefined byte, Y diaeresis
      {std::string("\xFF\xFE" "a\0\xB0\0\n\0", 8), "utf-16le", "a\xC2\xB0\n"},
      {std::string("\xFE\xFF\0a\xD8\x3D\xDE\x00", 8), "utf-16be", "a\xF0\x9F\x98\x80"},  // a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_text_encoding(c.bytes), c.encoding) << c.text;
    // Decoding is given the expected name, not the detected one, so a wrong detection does not
    // also fail this check.
    EXPECT_EQ(decode_text(c.bytes, c.encoding), c.text) << c.text;
  }
}

// Positions count bytes from the start of the file, mark included: in FF FE 00 DC the lone low
// surrogate is at 2. The five-byte case is passed as utf-8 yet fails as UTF-16, so the mark
// outweighs the name given.
TEST(TextEncoding, RefusesBytesNotOfTheEncoding) {
  const struct {
    std::string bytes;
    std::string_view encoding;
    std::string message;
  } cases[] = {
      {"a\xB0", "utf-8", "The CSV file is not UTF-8 text: byte 0xb0 at position 1 cannot be decoded."},
      {std::string("\xFF\xFE" "a\0b", 5), "utf-8", "The file is not UTF-16 text: an odd byte at position 4."},
      {std::string("\xFF\xFE\x00\xDC", 4), "utf-16le", "The file is not UTF-16 text: an unpaired surrogate at position 2."},
      {std::string("\xFF\xFE\x3D\xD8" "a\0", 6), "utf-16le",
       "The file is not UTF-16 text: an unpaired surrogate at position 2."},
  };
  for (const auto& c : cases) {
    try {
      decode_text(c.bytes, c.encoding);
      // Without this, bytes that decode without an error would pass unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(DisplayWidth, CountsCharactersNotBytes) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"ESP-07", 6}, {"Bohrung S\xC3\xBC" "d", 11}, {"e\xCC\x81", 1}, {"a\xFF", 2},
  };
  // A combining accent adds no width, so e with U+0301 is 1, while a byte that is not UTF-8 counts
  // as one character.
  for (auto [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;
}

}  // namespace
}  // namespace rvlt
