// Arbitrary bytes as one JSON message of an MQTT source. An input whose
// first line is a JSON object sends that object as the well's import and the
// rest as the message. Besides not crashing or throwing: every reading kept
// is finite, of the well, under a channel name, and dated from 1970 to a day
// past the receiving clock.
#include <chrono>
#include <cmath>
#include <string>

#include "core/io/json.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "fuzz/fuzz_common.h"
#include "live/mqtt_payload.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  rvlt::Json import;
  if (const std::size_t line = text.find('\n');
      !text.empty() && text.front() == '{' && line != std::string_view::npos) {
    try {
      import = rvlt::parse_json(text.substr(0, line));
      text.remove_prefix(line + 1);
    } catch (const rvlt::InputError&) {
    }
  }
  rvlt::PayloadRules rules;
  try {
    rules = rvlt::payload_rules("W-1", &import, 8192);
  } catch (const rvlt::InputError&) {
    rules = rvlt::payload_rules("W-1", nullptr, 8192);
  }
  const rvlt::Instant now = rvlt::_parse_timestamp("2026-12-18T08:00:00+00:00", 0);
  const rvlt::LiveBatch batch = rvlt::read_json_payload(text, rules, now);
  for (const rvlt::LiveReading& r : batch.readings) {
    require(std::isfinite(r.value), "a kept value is finite");
    require(r.well == "W-1", "a reading is of the well");
    require(!r.channel.empty() && r.channel != "timestamp", "a reading names a channel");
    require(r.time >= rvlt::Instant{} && r.time <= now + std::chrono::hours(24), "a reading is dated in range");
  }
  for (const std::string& e : batch.errors) require(!e.empty(), "an error is a sentence");
  return 0;
}
