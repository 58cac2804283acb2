// Arbitrary bytes into the JSON reader. Whatever it accepts, the writer must
// write in a form the reader reads back to the same text, in both layouts.
#include <string>

#include "core/model/errors.h"
#include "core/io/json.h"
#include "fuzz/fuzz_common.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rvlt::Json value;
  try {
    value = rvlt::parse_json(text);
  } catch (const rvlt::InputError&) {
    return 0;
  }
  const std::string compact = rvlt::to_json_compact(value);
  for (const unsigned char c : compact) require(c >= 0x20 && c < 0x7f, "written JSON is printable ASCII");
  require(rvlt::to_json_compact(rvlt::parse_json(compact)) == compact, "compact text reads back unchanged");
  const std::string indented = rvlt::to_json_indented(value);
  require(rvlt::to_json_compact(rvlt::parse_json(indented)) == compact, "indented text reads back unchanged");
  return 0;
}
