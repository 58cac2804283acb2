// Arbitrary texts into the one timestamp reader. It either reads an instant
// whose ISO text reads back to the same instant, or fails with the user's
// message naming the trimmed text.
#include <string>

#include "core/model/errors.h"
#include "core/io/timestamps.h"
#include "fuzz/fuzz_common.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rvlt::fuzz::Bytes bytes(data, size);
  // A row position; sixteen million rows of empty timestamps already reach
  // the year 3900, and real files stay far below that.
  const std::size_t index = bytes.raw<std::uint32_t>() & 0xffffff;
  const std::string_view text = bytes.rest();
  rvlt::Instant instant;
  try {
    instant = rvlt::_parse_timestamp(text, index);
  } catch (const rvlt::InputError& error) {
    // what() ends at the first NUL, so a text holding one is cut short there.
    const std::string message = error.what();
    const bool whole = text.find('\0') == std::string_view::npos;
    require(message.starts_with("Timestamp '") && (!whole || message.ends_with("' is not recognized.")),
            "an unreadable timestamp fails with the user's message");
    return 0;
  }
  const std::string iso = rvlt::iso_text(instant);
  require(iso.ends_with("+00:00"), "ISO text carries the UTC offset");
  require(rvlt::_parse_timestamp(iso, 0) == instant, "ISO text reads back to the same instant");
  return 0;
}
