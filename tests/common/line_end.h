// tests/common/line_end.h
//
// The line end the program writes to its console and to files it opens as
// text: "\n" on Linux, "\r\n" on Windows. Tests compare against it.
#pragma once

#include <string>
#include <string_view>

namespace rvlt::testing {

#if defined(_WIN32)
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr std::string_view LINE_END = "\n";
#endif

// `text` with each "\n" as this system's line end.
inline std::string with_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += LINE_END;
    else out += c;
  }
  return out;
}

}  // namespace rvlt::testing
