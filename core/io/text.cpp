// core/io/text.cpp
#include "core/io/text.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/model/errors.h"

namespace rvlt {
namespace {

// ---------------------------------------------------------------- white space

std::size_t space_prefix_of(std::string_view s) {
  // Gives the byte length of the white-space character that starts `s`, so callers can skip it
  // whole. Empty text gives 0, which is what ends the loops in trim_space.
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || (b0 >= 0x1C && b0 <= 0x20)) return 1;
  // U+0085 and U+00A0, the two white-space characters that take two bytes. A lone 0xC2 falls
  // through to the length check below and gives 0.
  if (b0 == 0xC2 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE2) {
    if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
  }
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Length of a white-space character that ends `s` (0 when none). UTF-8 is
// self-synchronising, so a complete sequence at the end is the last character.
std::size_t space_suffix(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return space_prefix_of(s.substr(s.size() - 1));
  // The match must fill the whole tail. For a blank followed by the two bytes of "é", the
  // three-byte tail starts with a space of length 1, and without the comparison the letter would
  // be cut off with it.
  for (std::size_t len : {std::size_t{2}, std::size_t{3}})
    if (s.size() >= len && space_prefix_of(s.substr(s.size() - len)) == len) return len;
  return 0;
}

std::string hex_byte(unsigned char b) {
  static constexpr char digits[] = "0123456789abcdef";
  return {'0', 'x', digits[b >> 4], digits[b & 15]};
}

}  // namespace

std::size_t space_length_at(std::string_view text) { return space_prefix_of(text); }

// The result is a view into the caller's bytes, so it lives only as long as they do. Text that is
// all white space comes back empty.
std::string_view trim_space(std::string_view text) {
  while (std::size_t len = space_prefix_of(text)) text.remove_prefix(len);
  while (std::size_t len = space_suffix(text)) text.remove_suffix(len);
  return text;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not well-formed UTF-8 (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view s, std::size_t i, unsigned& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(i);
  std::size_t len = 0;
  unsigned min = 0;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0xF5 upwards would pass U+10FFFF,
  // so these fall to the last branch together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads `len` bytes without checking the end again.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must
  // reach. `cp` has been written by then, so it means nothing when the result is 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Whole words of ASCII, the common case, at once: four at a time while
    // the text lasts, as a telemetry file is megabytes of it.
    while (i + 32 <= n) {
      std::uint64_t words[4];
      std::memcpy(words, text.data() + i, 32);
      // A byte outside ASCII has its top bit set, so one mask tests all 32 bytes, whatever the
      // byte order of the machine. `i` stays put on a hit, and the narrower loops below find the
      // place.
      if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    unsigned cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    // `i` still points at the lead byte, so a sequence broken in its third byte is reported where
    // it starts.
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

void check_utf8_text(std::string_view text) {
  // Tests whether a position is present, not its value, so a bad byte at position 0 is reported
  // too.
  if (const auto bad = first_invalid_utf8(text)) {
    throw InputError("The CSV file is not UTF-8 text: byte " +
                     hex_byte(static_cast<unsigned char>(text[*bad])) + " at position " +
                     std::to_string(*bad) + " cannot be decoded.");
  }
}

void append_utf8(std::string& out, unsigned cp) {
  // Surrogates are not refused here and would be written as three bytes; decode_utf16 rejects
  // unpaired ones before it calls this.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Bytes 0x80 to 0x9F of Windows-1252; the five it leaves undefined keep the
// control character of the same number, as browsers decode them.
constexpr unsigned short kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() / 2 + bytes.size() / 8);
  const auto unit_at = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (unsigned{a} << 8 | b) : (unsigned{b} << 8 | a);
  };
  const auto fail = [](std::size_t at, const char* what) {
    throw InputError("The file is not UTF-16 text: " + std::string(what) + " at position " + std::to_string(at) + ".");
  };
  // An even size is what lets unit_at read bytes i and i + 1 in the loop without a check of its
  // own.
  if (bytes.size() % 2 != 0) fail(bytes.size() - 1, "an odd byte");
  // Starts at 2 to step over the byte-order mark, which the caller has already found.
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    unsigned cp = unit_at(i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 4 > bytes.size()) fail(i, "an unpaired surrogate");
      const unsigned low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) fail(i, "an unpaired surrogate");
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step below skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      fail(i, "an unpaired surrogate");
    }
    append_utf8(out, cp);
  }
  return out;
}

bool utf16_mark(std::string_view bytes, bool& big_endian) {
  // The assignment sets the byte order and its negation returns true; `big_endian` is left alone
  // when there is no mark.
  if (bytes.starts_with("\xFF\xFE")) return !(big_endian = false);
  if (bytes.starts_with("\xFE\xFF")) return big_endian = true;
  return false;
}

}  // namespace

bool is_text_encoding(std::string_view name) {
  return name == "utf-8" || name == "utf-16le" || name == "utf-16be" || name == "windows-1252";
}

std::string_view detect_text_encoding(std::string_view bytes) {
  bool big_endian = false;
  if (utf16_mark(bytes, big_endian)) return big_endian ? "utf-16be" : "utf-16le";
  // Pure ASCII is well-formed UTF-8 and so is reported as "utf-8".
  return first_invalid_utf8(bytes) ? "windows-1252" : "utf-8";
}

std::string decode_text(std::string_view bytes, std::string_view encoding) {
  bool big_endian = false;
  if (utf16_mark(bytes, big_endian)) return decode_utf16(bytes, big_endian);
  if (encoding == "windows-1252") {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      // Only 0x80 to 0x9F need the table, as 0x80 becomes U+20AC; other bytes equal their code
      // points, as 0xE9 is U+00E9.
      append_utf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
    }
    return out;
  }
  check_utf8_text(bytes);
  // Removed only after the check, so positions in its error message count from the start of the
  // file, mark included.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return std::string(bytes);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    unsigned cp = 0;
    // The ASCII shortcut leaves `cp` at 0, which is why the test for combining marks below asks
    // for `len > 1` first.
    const std::size_t len = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_utf8(text, i, cp);
    if (len == 0) {
      ++width, ++i;
      continue;
    }
    // Combining diacritical marks sit on the character before them.
    if (!(len > 1 && cp >= 0x300 && cp <= 0x36F)) ++width;
    i += len;
  }
  return width;
}

}  // namespace rvlt
