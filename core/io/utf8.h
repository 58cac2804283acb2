// core/io/utf8.h
//
// The one reader of UTF-8 byte sequences, for the JSON writer and the
// telemetry reader alike. Well-formed means: no overlong forms, no
// surrogates, nothing past U+10FFFF. Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace rvlt {

// Decodes the sequence starting at s[i] (i < s.size()) into cp; returns its
// length, or 0 when the bytes there are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, unsigned& cp);

// Index of the first byte that does not start a well-formed sequence, or
// nothing when the whole text is UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

}  // namespace rvlt
