// Arbitrary bytes as a run of Sparkplug B messages through one decoder state:
// each message is a topic kind (one byte), a length (two bytes) and that many
// payload bytes. Besides not crashing or throwing: every reading kept is
// finite and dated in range, a rebirth is asked only on the edge node's NCMD
// topic, and the state after each message is one the next can start from. A
// message on a host's state topic is read as a host's state too.
#include <chrono>
#include <cmath>
#include <string>

#include "core/io/timestamps.h"
#include "fuzz/fuzz_common.h"
#include "live/sparkplug.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const TOPICS[] = {
      "spBv1.0/g/NBIRTH/e",   "spBv1.0/g/NDATA/e", "spBv1.0/g/NDEATH/e", "spBv1.0/g/DBIRTH/e/d", "spBv1.0/g/DDATA/e/d",
      "spBv1.0/g/DDEATH/e/d", "spBv1.0/g/NCMD/e",  "spBv1.0/STATE/h",    "spBv1.0/g/NDATA/e2",   "wells/w1/amps"};
  const rvlt::PayloadRules rules = rvlt::payload_rules("W-1", nullptr, 4096);
  const rvlt::Instant now = rvlt::_parse_timestamp("2026-12-18T08:00:00+00:00", 0);
  rvlt::SparkplugState state;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const char* topic = TOPICS[data[at] % (sizeof TOPICS / sizeof TOPICS[0])];
    const std::size_t length = std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    const std::string_view payload(reinterpret_cast<const char*>(data + at + 3), length);
    at += 3 + length;
    // A host's state topic: what says offline there is answered, and nothing else.
    if (std::string_view(topic).starts_with("spBv1.0/STATE/")) (void)rvlt::host_state_says_offline(payload);
    const rvlt::SparkplugStep step = rvlt::read_sparkplug(state, topic, payload, rules, now);
    for (const rvlt::LiveReading& r : step.batch.readings) {
      require(std::isfinite(r.value), "a kept value is finite");
      require(r.time >= rvlt::Instant{} && r.time <= now + std::chrono::hours(24), "a reading is dated in range");
    }
    if (step.rebirth_topic)
      require(step.rebirth_topic->starts_with("spBv1.0/g/NCMD/e"), "a rebirth is asked of the edge node");
  }
  return 0;
}
