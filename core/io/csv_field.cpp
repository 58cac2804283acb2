/*
 * Appends one cell to the caller's string, raw or quoted, so rows can be built in place; the
 * value-returning form wraps the appending one.
 */
#include "core/io/csv_field.h"

namespace rvlt {

void append_csv_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string csv_field(std::string_view text) {
  std::string out;
  append_csv_field(out, text);
  return out;
}

}  // namespace rvlt
