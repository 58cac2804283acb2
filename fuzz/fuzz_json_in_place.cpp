// Arbitrary bytes into the in-place JSON reader, which the server runs on
// every request body. It must read each text as the copying reader does: the
// same failure message, or the same value once the lifted `csv` text is put
// back in its member.
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/model/errors.h"
#include "core/io/json.h"
#include "fuzz/fuzz_common.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string want;
  try {
    want = rvlt::to_json_compact(rvlt::parse_json(text));
  } catch (const rvlt::InputError& error) {
    want = std::string("failure: ") + error.what();
  }

  // Exactly the bytes and the padding after them, so that reading past it is caught.
  std::unique_ptr<char[]> buffer(new char[size + rvlt::JSON_IN_PLACE_PADDING]);
  if (size > 0) std::memcpy(buffer.get(), data, size);
  std::memset(buffer.get() + size, 0, rvlt::JSON_IN_PLACE_PADDING);
  std::optional<std::string_view> lifted;
  std::string got;
  try {
    rvlt::Json value = rvlt::parse_json_in_place(std::span<char>(buffer.get(), size), "csv", lifted);
    if (lifted) {
      require(lifted->data() >= buffer.get() && lifted->data() + lifted->size() <= buffer.get() + size,
              "the lifted text lies inside the body");
      for (auto& [key, member] : value.object)
        if (key == "csv") {
          require(member.is_string() && member.text.empty(), "a lifted member is left as an empty string");
          member.text = std::string(*lifted);
        }
    }
    got = rvlt::to_json_compact(value);
  } catch (const rvlt::InputError& error) {
    require(!lifted, "a failure lifts nothing");
    got = std::string("failure: ") + error.what();
  }
  require(got == want, "in place reads as the copying reader does");
  return 0;
}
