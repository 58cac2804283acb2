// core/io/text.h
//
// The text helpers every reader shares: white space as Unicode defines it,
// the one reader of UTF-8 byte sequences (for the JSON writer and the
// telemetry readers alike; well-formed means no overlong forms, no
// surrogates, nothing past U+10FFFF), and the width a text takes on a
// terminal. Texts are taken as UTF-8.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace rvlt {

// ------------------------------------------------------------ white space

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

// ------------------------------------------------------------------ UTF-8

// Decodes the sequence starting at s[i] (i < s.size()) into cp; returns its
// length, or 0 when the bytes there are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, unsigned& cp);

// Index of the first byte that does not start a well-formed sequence, or
// nothing when the whole text is UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Appends the code point `cp` (at most 0x10FFFF) as UTF-8.
void append_utf8(std::string& out, unsigned cp);

// Throws InputError "The CSV file is not UTF-8 text: byte 0x.. at position N
// cannot be decoded." for the first byte of `text` that does not start a
// well-formed UTF-8 sequence.
void check_utf8_text(std::string_view text);

// -------------------------------------------------------------- encodings

// The encodings a field export may come in, by their names in an import
// object: "utf-8", "utf-16le", "utf-16be", "windows-1252".
bool is_text_encoding(std::string_view name);

// The encoding of a file's bytes: UTF-16 by its byte-order mark, UTF-8 when
// the bytes are well-formed UTF-8 (with or without a mark), Windows-1252
// otherwise, the code page Excel writes "CSV" in on most Windows systems.
std::string_view detect_text_encoding(std::string_view bytes);

// The bytes as UTF-8 text without a byte-order mark. A UTF-16 mark wins over
// `encoding`, since no other encoding starts that way. Throws InputError for
// bytes that are not of the encoding: UTF-8 with check_utf8_text's message,
// UTF-16 "The file is not UTF-16 text: ..." naming the position.
std::string decode_text(std::string_view bytes, std::string_view encoding);

// ---------------------------------------------------------- display width

// The number of characters a terminal shows for `text`: one per code point,
// none for combining marks, and one per byte that is not UTF-8, so a table
// padded by it stays aligned whatever the names hold.
std::size_t display_width(std::string_view text);

}  // namespace rvlt
